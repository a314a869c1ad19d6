// Quorril SmartMic service worker: lets the installed app open its page when
// the computer cannot be reached, so that it can say so and retry. The page
// itself always comes from the computer when it answers; the socket and
// everything else are never touched.
const CACHE = 'quorril-smartmic-1';
// The manifest stays out: the page fetches it to tell an absent computer from
// a refused pairing.
const SHELL = ['./', 'smartmic.js', 'smartmic.css', 'icon-192.png', 'icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  const scope = new URL(self.registration.scope);
  const relative = url.pathname.startsWith(scope.pathname) ? url.pathname.slice(scope.pathname.length) : null;
  const key = relative === '' ? './' : relative;
  if (key === null || !SHELL.includes(key)) return;
  // Network first: a newer page from the computer replaces the cached one.
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok) {
          const copy = response.clone();
          caches.open(CACHE).then((cache) => cache.put(key === './' ? scope.href : request, copy));
        }
        return response;
      })
      .catch(() => caches.match(key === './' ? scope.href : request).then((hit) => hit || Response.error())),
  );
});
