#!/usr/bin/env node
// Development server for the Quorril pages: serves ui/ as the desktop shell
// would, under a strict content security policy, and loads the fake native
// side (dev/fake-bridge.js) into every page before its modules run.
//
//   node ui/dev/server.mjs [--port 5178] [--host 127.0.0.1]
//
// Add ?bridge=none to a page's address to load it without the fake bridge.
// Node 20 standard library only.
import { createServer } from 'node:http';
import { readdirSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(HERE, '..');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json; charset=utf-8',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

// What the pages must live with inside the shell: their own origin only.
export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self'",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

// The fake native side: the bridge, then one script per further area
// (dev/fake-<area>.js), each adding its commands through __harness.define.
// All are modules, so they run in this order and before the page's own.
const BRIDGE_TAG = [
  'fake-bridge.js',
  ...readdirSync(path.join(UI_ROOT, 'dev')).filter((f) => /^fake-.+\.js$/.test(f) && f !== 'fake-bridge.js').sort(),
].map((f) => `<script type="module" src="/__dev__/${f}"></script>`).join('\n  ');

// Maps a request path to a file under `root`, or null when it leaves it.
function resolveFile(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const file = path.resolve(root, `.${decoded}`);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  return file;
}

async function serve(req, res, root) {
  const url = new URL(req.url, 'http://localhost');
  let pathname = url.pathname;
  if (pathname === '/') pathname = '/index.html';
  if (pathname.startsWith('/__dev__/')) pathname = `/dev/${pathname.slice('/__dev__/'.length)}`;
  let file = resolveFile(root, pathname);
  if (!file) return send(res, 403, 'Forbidden');
  try {
    if ((await stat(file)).isDirectory()) file = path.join(file, 'index.html');
    let body = await readFile(file);
    const type = CONTENT_TYPES[path.extname(file)] || 'application/octet-stream';
    if (type.startsWith('text/html') && url.searchParams.get('bridge') !== 'none') {
      body = Buffer.from(body.toString('utf8').replace(/<head>/i, `<head>\n  ${BRIDGE_TAG}`));
    }
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  } catch (err) {
    send(res, err.code === 'ENOENT' || err.code === 'ENOTDIR' ? 404 : 500, err.code === 'ENOENT' ? 'Not found' : 'Server error');
  }
}

function send(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Security-Policy': CSP });
  res.end(text);
}

// Starts the server; resolves with { url, port, close() }.
export function startServer({ port = 0, host = '127.0.0.1', root = UI_ROOT } = {}) {
  const server = createServer((req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, 'Method not allowed');
    serve(req, res, root).catch(() => send(res, 500, 'Server error'));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const actual = server.address().port;
      resolve({
        url: `http://${host}:${actual}/`,
        port: actual,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(argValue('--port', process.env.QUORRIL_UI_PORT || 5178));
  const host = argValue('--host', '127.0.0.1');
  const { url } = await startServer({ port, host });
  console.log(`Quorril UI harness: ${url}`);
  console.log(`  main window:       ${url}index.html`);
  console.log(`  recording overlay: ${url}src/overlay/index.html  (run __harness.demo() in its console)`);
}
