// Quorril SmartMic: the phone side of the remote microphone, translator and
// touchpad. The desktop serves this file; it runs twice:
//   - as the page's module, where it reads the pairing token, holds the
//     WebSocket to "ws" and drives the page;
//   - as the AudioWorklet module of a recording, where it registers the
//     capture processor that turns the microphone into 16 kHz 16-bit frames.
// Plain JavaScript, no build step, no other files.

export const TARGET_RATE = 16000;
// Samples per audio frame: 100 ms at 16 kHz, 3,201 bytes with the marker,
// far under the server's 65,536-byte frame limit.
export const FRAME_SAMPLES = 1600;
export const AUDIO_MARKER = 1;

// ---- Audio: resampling and framing -------------------------------------------

// Streaming resampler from the capture rate to 16 kHz: a windowed-sinc
// low-pass below the target's Nyquist frequency, then linear interpolation at
// the output instants. Keeps its state between blocks, so any block length
// gives the same stream. Self-contained: it is also sent to the audio worklet.
export class Resampler {
  constructor(inRate, outRate = 16000, halfTaps = 16) {
    if (!(inRate > 0) || !(outRate > 0)) throw new RangeError('sample rates must be positive');
    this.step = inRate / outRate; // input samples per output sample
    const taps = [];
    if (inRate > outRate) {
      const fc = (0.45 * outRate) / inRate; // cut-off, cycles per input sample
      const n = 2 * halfTaps + 1;
      let sum = 0;
      for (let i = 0; i < n; i += 1) {
        const k = i - halfTaps;
        const sinc = k === 0 ? 2 * fc : Math.sin(2 * Math.PI * fc * k) / (Math.PI * k);
        const w = 0.42 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)) + 0.08 * Math.cos((4 * Math.PI * i) / (n - 1));
        taps.push(sinc * w);
        sum += sinc * w;
      }
      for (let i = 0; i < n; i += 1) taps[i] /= sum;
    } else {
      taps.push(1);
    }
    this.taps = Float64Array.from(taps);
    this.history = new Float64Array(this.taps.length - 1); // last inputs of the previous block
    this.t = 0; // position of the next output, in filtered samples of the current block
    this.last = 0; // last filtered sample of the previous block (index -1)
  }

  // Takes a block of float samples (-1..1); returns the 16-bit samples due.
  process(input) {
    const taps = this.taps;
    const m = taps.length - 1;
    const len = input.length;
    if (len === 0) return new Int16Array(0);
    // A NaN from a broken input would spread through the filter: take it as silence.
    const x = Float64Array.from(input, (v) => (v === v ? v : 0));
    const filtered = new Float64Array(len);
    for (let i = 0; i < len; i += 1) {
      let acc = 0;
      for (let j = 0; j <= m; j += 1) {
        const idx = i - j; // input index, negative ones come from the history
        acc += taps[j] * (idx >= 0 ? x[idx] : this.history[m + idx]);
      }
      filtered[i] = acc;
    }
    // The output lags the input by the filter's half length; at 16 taps and
    // 48 kHz that is a third of a millisecond, which nobody hears.
    const out = [];
    let t = this.t;
    while (t < len - 1) {
      const i = Math.floor(t);
      const frac = t - i;
      const a = i < 0 ? this.last : filtered[i];
      const b = filtered[i + 1];
      out.push(Resampler.toInt16(frac === 0 ? a : a + (b - a) * frac));
      t += this.step;
    }
    this.t = t - len;
    this.last = filtered[len - 1];
    if (m > 0) {
      if (len >= m) {
        for (let k = 0; k < m; k += 1) this.history[k] = x[len - m + k];
      } else {
        this.history.copyWithin(0, len);
        for (let k = 0; k < len; k += 1) this.history[m - len + k] = x[k];
      }
    }
    return Int16Array.from(out);
  }

  static toInt16(x) {
    if (!(x === x)) return 0; // NaN
    const c = x > 1 ? 1 : x < -1 ? -1 : x;
    return Math.round(c * 32767);
  }
}

// One binary WebSocket frame: the marker byte, then little-endian samples.
export function encodeAudioFrame(samples) {
  const buf = new ArrayBuffer(1 + samples.length * 2);
  const view = new DataView(buf);
  view.setUint8(0, AUDIO_MARKER);
  for (let i = 0; i < samples.length; i += 1) view.setInt16(1 + i * 2, samples[i], true);
  return buf;
}

// ---- Pairing address ----------------------------------------------------------

// Reads the token from the fragment ("#token=…") and the language from the
// query ("?lang=fr"). The fragment never reaches the server with a request.
export function readPairing(href) {
  const url = new URL(href);
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  const token = fragment.get('token');
  const lang = url.searchParams.get('lang');
  return {
    token: token ? token : null,
    lang: lang === 'en' || lang === 'fr' ? lang : null,
  };
}

// The WebSocket address beside the page: "ws" in the page's own folder, so a
// page served under a relay's path prefix reaches its own desktop.
export function socketUrl(href) {
  const url = new URL('ws', href);
  url.protocol = url.protocol === 'http:' ? 'ws:' : 'wss:';
  url.hash = '';
  url.search = '';
  return url.toString();
}

// Delay before reconnect attempt `attempt` (0-based): 1 s doubling to 30 s,
// with a quarter of jitter either way so that phones do not retry in step.
export function backoffDelay(attempt, random = Math.random) {
  const base = Math.min(30000, 1000 * 2 ** Math.min(attempt, 5));
  return Math.round(base * (0.75 + random() * 0.5));
}

// ---- Remote input ---------------------------------------------------------------

// Text frames the phone may send per second. The desktop drops frames beyond
// 100 in a window; staying well under leaves room for recording commands.
export const TEXT_FRAMES_PER_SECOND = 60;
export const INPUT_INTERVAL_MS = 33;

// Sliding one-second window of sent text frames.
export class RateWindow {
  constructor(limit = TEXT_FRAMES_PER_SECOND, windowMs = 1000) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.sent = [];
  }

  tryTake(now) {
    while (this.sent.length && now - this.sent[0] >= this.windowMs) this.sent.shift();
    if (this.sent.length >= this.limit) return false;
    this.sent.push(now);
    return true;
  }
}

// Collects pointer motion and scrolling and hands out whole pixels and whole
// wheel notches; the fractions stay for the next flush, so slow strokes add
// up instead of being truncated away.
export class InputCoalescer {
  constructor() {
    this.dx = 0;
    this.dy = 0;
    this.scroll = 0;
  }

  move(dx, dy) {
    this.dx += dx;
    this.dy += dy;
  }

  addScroll(notches) {
    this.scroll += notches;
  }

  // Returns the messages due now (at most one move and one scroll).
  take() {
    const out = [];
    // Whole units, without losing one to rounding noise (ten moves of 0.3
    // add up to 2.9999…, which is 3).
    const whole = (v) => Math.trunc(v + Math.sign(v) * 1e-9);
    const mx = whole(this.dx);
    const my = whole(this.dy);
    if (mx !== 0 || my !== 0) {
      out.push({ type: 'mouse_move', dx: mx, dy: my });
      this.dx -= mx;
      this.dy -= my;
    }
    const s = whole(this.scroll);
    if (s !== 0) {
      out.push({ type: 'scroll', dy: s });
      this.scroll -= s;
    }
    return out;
  }
}

// Language codes the desktop can name in a translation request.
export const LANGUAGES = ['bg', 'hr', 'cs', 'da', 'nl', 'en', 'et', 'fi', 'fr', 'de', 'el', 'hu', 'it',
  'lv', 'lt', 'mt', 'pl', 'pt', 'ro', 'ru', 'sk', 'sl', 'es', 'sv', 'uk'];

// ---- Texts ------------------------------------------------------------------------

const TEXTS = {
  en: {
    'app.title': 'SmartMic',
    'link.connecting': 'Connecting…',
    'link.connected': 'Connected',
    'link.waiting': 'Waiting',
    'link.reconnecting': 'Reconnecting in {s} s…',
    'link.offline': 'Computer unreachable',
    'link.refused': 'Pairing refused',
    'link.revoked': 'Pairing removed',
    'link.replaced': 'Disconnected',
    'link.notoken': 'Not paired',
    'notice.waiting.title': 'Another phone is using SmartMic',
    'notice.waiting.body': '{name} is connected to this computer. Take over to use this phone instead.',
    'notice.waiting.action': 'Use this phone',
    'notice.replaced.title': 'Another phone took over',
    'notice.replaced.body': 'This phone is no longer connected to the computer.',
    'notice.replaced.action': 'Use this phone again',
    'notice.refused.title': 'This pairing link does not work any more',
    'notice.refused.body': 'The computer refused it: it has expired or was removed. Scan the QR code in Quorril’s SmartMic settings again.',
    'notice.refused.action': 'Try again',
    'notice.removed.title': 'This phone was removed',
    'notice.removed.body': 'The computer removed this phone from its paired devices. Scan the QR code in Quorril’s SmartMic settings to pair it again.',
    'notice.reset.title': 'Pairing codes were reset',
    'notice.reset.body': 'All phones were disconnected on the computer. Scan the new QR code in Quorril’s SmartMic settings.',
    'notice.notoken.title': 'Scan the QR code first',
    'notice.notoken.body': 'Open Quorril on your computer, go to SmartMic and scan the QR code with this phone.',
    'notice.offline.body': 'Check that the phone and the computer are on the same network and that SmartMic is started in Quorril.',
    'notice.nomic.title': 'No microphone access',
    'notice.nomic.body': 'This browser does not let the page use the microphone: {error}',
    'tabs.label': 'SmartMic functions',
    'tabs.dictate': 'Dictate',
    'tabs.translate': 'Translate',
    'tabs.pad': 'Touchpad',
    'dictate.mode': 'Mode',
    'dictate.mode.plain': 'Plain dictation',
    'dictate.paste': 'Paste on the computer',
    'dictate.empty': 'Hold the microphone and speak: the text appears here and on the computer.',
    'translate.langA': 'I speak',
    'translate.langB': 'Or',
    'translate.swap': 'Swap the languages',
    'translate.help': 'Speak either language: Quorril detects which one and translates into the other.',
    'translate.empty': 'Your translations appear here.',
    'pad.label': 'Touchpad',
    'pad.hint': 'Slide to move · tap to click · two fingers to scroll',
    'pad.left': 'Left click',
    'pad.right': 'Right click',
    'pad.keys': 'Keys',
    'key.escape': 'Esc',
    'key.tab': 'Tab',
    'key.space': 'Space',
    'key.backspace': 'Backspace',
    'key.delete': 'Del',
    'key.return': 'Enter',
    'rec.label': 'Microphone',
    'rec.cancel': 'Cancel the recording',
    'rec.hint': 'Hold to talk, or tap to start and tap again to finish',
    'rec.hintLatched': 'Tap to finish',
    'rec.starting': 'Opening the microphone…',
    'rec.recording': 'Listening…',
    'rec.processing': 'Transcribing on the computer…',
    'rec.cancelled': 'Recording cancelled',
    'rec.limit': 'The computer ended the recording (20-minute limit).',
    'rec.notConnected': 'Not connected to the computer',
    'result.copy': 'Copy',
    'result.copied': 'Copied',
    'result.dictation': 'Dictation',
    'result.pasted': 'Sent to the computer',
    'result.noText': 'Nothing was recognised.',
    'result.error': 'The computer reported: {message}',
    'result.detected': '{from} → {to}',
    'result.untranslated': 'No translation (the language model was not available)',
  },
  fr: {
    'app.title': 'SmartMic',
    'link.connecting': 'Connexion…',
    'link.connected': 'Connecté',
    'link.waiting': 'En attente',
    'link.reconnecting': 'Nouvelle tentative dans {s} s…',
    'link.offline': 'Ordinateur injoignable',
    'link.refused': 'Appairage refusé',
    'link.revoked': 'Appairage supprimé',
    'link.replaced': 'Déconnecté',
    'link.notoken': 'Non appairé',
    'notice.waiting.title': 'Un autre téléphone utilise SmartMic',
    'notice.waiting.body': '{name} est connecté à cet ordinateur. Prenez la main pour utiliser ce téléphone à sa place.',
    'notice.waiting.action': 'Utiliser ce téléphone',
    'notice.replaced.title': 'Un autre téléphone a pris la main',
    'notice.replaced.body': 'Ce téléphone n’est plus connecté à l’ordinateur.',
    'notice.replaced.action': 'Reprendre la main',
    'notice.refused.title': 'Ce lien d’appairage ne fonctionne plus',
    'notice.refused.body': 'L’ordinateur l’a refusé : il a expiré ou a été supprimé. Scannez à nouveau le QR code dans les réglages SmartMic de Quorril.',
    'notice.refused.action': 'Réessayer',
    'notice.removed.title': 'Ce téléphone a été retiré',
    'notice.removed.body': 'L’ordinateur a retiré ce téléphone de ses appareils appairés. Scannez le QR code dans les réglages SmartMic de Quorril pour l’appairer à nouveau.',
    'notice.reset.title': 'Les codes d’appairage ont été réinitialisés',
    'notice.reset.body': 'Tous les téléphones ont été déconnectés sur l’ordinateur. Scannez le nouveau QR code dans les réglages SmartMic de Quorril.',
    'notice.notoken.title': 'Scannez d’abord le QR code',
    'notice.notoken.body': 'Ouvrez Quorril sur votre ordinateur, allez dans SmartMic et scannez le QR code avec ce téléphone.',
    'notice.offline.body': 'Vérifiez que le téléphone et l’ordinateur sont sur le même réseau et que SmartMic est démarré dans Quorril.',
    'notice.nomic.title': 'Pas d’accès au micro',
    'notice.nomic.body': 'Ce navigateur ne laisse pas la page utiliser le micro : {error}',
    'tabs.label': 'Fonctions SmartMic',
    'tabs.dictate': 'Dicter',
    'tabs.translate': 'Traduire',
    'tabs.pad': 'Pavé tactile',
    'dictate.mode': 'Mode',
    'dictate.mode.plain': 'Dictée simple',
    'dictate.paste': 'Coller sur l’ordinateur',
    'dictate.empty': 'Maintenez le micro et parlez : le texte apparaît ici et sur l’ordinateur.',
    'translate.langA': 'Je parle',
    'translate.langB': 'Ou',
    'translate.swap': 'Inverser les langues',
    'translate.help': 'Parlez l’une ou l’autre langue : Quorril la reconnaît et traduit dans l’autre.',
    'translate.empty': 'Vos traductions apparaissent ici.',
    'pad.label': 'Pavé tactile',
    'pad.hint': 'Glissez pour déplacer · touchez pour cliquer · deux doigts pour défiler',
    'pad.left': 'Clic gauche',
    'pad.right': 'Clic droit',
    'pad.keys': 'Touches',
    'key.escape': 'Échap',
    'key.tab': 'Tab',
    'key.space': 'Espace',
    'key.backspace': 'Retour arrière',
    'key.delete': 'Suppr',
    'key.return': 'Entrée',
    'rec.label': 'Micro',
    'rec.cancel': 'Annuler l’enregistrement',
    'rec.hint': 'Maintenez pour parler, ou touchez pour commencer et touchez à nouveau pour finir',
    'rec.hintLatched': 'Touchez pour finir',
    'rec.starting': 'Ouverture du micro…',
    'rec.recording': 'À l’écoute…',
    'rec.processing': 'Transcription sur l’ordinateur…',
    'rec.cancelled': 'Enregistrement annulé',
    'rec.limit': 'L’ordinateur a arrêté l’enregistrement (limite de 20 minutes).',
    'rec.notConnected': 'Pas connecté à l’ordinateur',
    'result.copy': 'Copier',
    'result.copied': 'Copié',
    'result.dictation': 'Dictée',
    'result.pasted': 'Envoyé à l’ordinateur',
    'result.noText': 'Rien n’a été reconnu.',
    'result.error': 'L’ordinateur signale : {message}',
    'result.detected': '{from} → {to}',
    'result.untranslated': 'Pas de traduction (le modèle de langage n’était pas disponible)',
  },
};

export const catalogKeys = { en: Object.keys(TEXTS.en), fr: Object.keys(TEXTS.fr) };

// The page's language: the pairing URL's "lang", else the browser's.
export function pickLanguage(lang, browserLanguages = []) {
  if (lang === 'en' || lang === 'fr') return lang;
  const first = (browserLanguages.find(Boolean) || 'en').toLowerCase();
  return first.startsWith('fr') ? 'fr' : 'en';
}

// ---- The audio worklet side ---------------------------------------------------------

// Runs inside AudioWorkletGlobalScope: mixes the input to mono, resamples it
// to 16 kHz and posts 16-bit frames of FRAME_SAMPLES to the page. "flush"
// posts what is left (possibly nothing) and then "flushed".
function defineCaptureProcessor(scope) {
  class CaptureProcessor extends scope.AudioWorkletProcessor {
    constructor() {
      super();
      this.resampler = new Resampler(scope.sampleRate, TARGET_RATE);
      this.frame = new Int16Array(FRAME_SAMPLES);
      this.fill = 0;
      this.running = true;
      this.port.onmessage = (e) => {
        if (e.data === 'flush') {
          this.post();
          this.port.postMessage('flushed');
        } else if (e.data === 'stop') {
          this.running = false;
        }
      };
    }

    post() {
      if (this.fill === 0) return;
      const out = this.frame.slice(0, this.fill);
      this.port.postMessage(out, [out.buffer]);
      this.fill = 0;
    }

    process(inputs) {
      const channels = inputs[0];
      if (channels && channels.length > 0 && channels[0].length > 0) {
        const n = channels[0].length;
        let mono = channels[0];
        if (channels.length > 1) {
          mono = new Float32Array(n);
          for (const ch of channels) for (let i = 0; i < n; i += 1) mono[i] += ch[i] / channels.length;
        }
        const samples = this.resampler.process(mono);
        for (let i = 0; i < samples.length; i += 1) {
          this.frame[this.fill] = samples[i];
          this.fill += 1;
          if (this.fill === FRAME_SAMPLES) this.post();
        }
      }
      return this.running;
    }
  }
  scope.registerProcessor('quorril-capture', CaptureProcessor);
}

const IN_WORKLET = typeof globalThis.registerProcessor === 'function' && typeof globalThis.document === 'undefined';
if (IN_WORKLET) defineCaptureProcessor(globalThis);

// ---- The page -----------------------------------------------------------------------------

const STORE_TOKEN = 'quorril-smartmic-token';
const STORE_PREFS = 'quorril-smartmic-prefs';
const HOLD_MS = 400; // a press shorter than this latches the recording (tap to talk)
const STABLE_MS = 10000; // a connection that lasted this long resets the back-off
const TERMINAL_ERRORS = { 'Device removed': 'removed', 'Token reset': 'reset' };

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null; // private modes may refuse storage; the page works without it
  }
}

function loadPrefs() {
  try {
    return JSON.parse(storage()?.getItem(STORE_PREFS) || '{}') || {};
  } catch {
    return {};
  }
}

function savePrefs(prefs) {
  try {
    storage()?.setItem(STORE_PREFS, JSON.stringify(prefs));
  } catch {
    // Not kept then.
  }
}

class Page {
  constructor() {
    this.$ = (id) => document.getElementById(id);
    const pairing = readPairing(location.href);
    this.lang = pickLanguage(pairing.lang, navigator.languages || [navigator.language]);
    this.prefs = loadPrefs();
    // The fragment wins; a phone that opens the installed app (no fragment)
    // uses the token it was paired with.
    this.token = pairing.token || storage()?.getItem(STORE_TOKEN) || null;
    if (pairing.token) {
      try {
        storage().setItem(STORE_TOKEN, pairing.token);
        // Kept: the secret need not stay in the address bar, the history or
        // a shared link.
        history.replaceState(null, '', location.pathname + location.search);
      } catch {
        // Not kept then: the address keeps it for a reload.
      }
    }
    this.freshPairing = Boolean(pairing.token);

    this.ws = null;
    this.state = 'connecting';
    this.attempt = 0;
    this.retryTimer = null;
    this.countdownTimer = null;
    this.retryAt = 0;
    this.otherDevice = '';
    this.modes = [];

    this.rec = null; // the recording in progress
    this.pending = []; // kinds of the finished recordings awaiting their result
    this.serverRecording = false;
    this.rate = new RateWindow();
    this.coalescer = new InputCoalescer();
    this.queued = []; // clicks and keys waiting for room in the rate window
    this.pane = 'dictate';
  }

  t(key, params = {}) {
    const text = TEXTS[this.lang][key] ?? TEXTS.en[key] ?? key;
    return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
  }

  translate(root = document) {
    document.documentElement.lang = this.lang;
    for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = this.t(el.dataset.i18n);
    for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = this.t(el.dataset.i18nTitle);
    for (const el of root.querySelectorAll('[data-i18n-aria-label]')) el.setAttribute('aria-label', this.t(el.dataset.i18nAriaLabel));
  }

  start() {
    this.translate();
    this.bindTabs();
    this.bindOptions();
    this.bindMic();
    this.bindPad();
    this.showPane(this.prefs.pane || 'dictate');
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.retrySoon();
    });
    window.addEventListener('online', () => this.retrySoon());
    if (!this.token) {
      this.setState('notoken');
    } else {
      this.connect();
    }
    registerServiceWorker();
    document.body.dataset.ready = 'true';
  }

  // ---- Connection ----

  connect() {
    clearTimeout(this.retryTimer);
    clearInterval(this.countdownTimer);
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.close();
    }
    this.setState('connecting');
    const url = socketUrl(location.href);
    let ws;
    try {
      // The token travels as the subprotocol, which keeps it out of the
      // address; a token that is not a valid subprotocol goes in the query.
      ws = new WebSocket(url, [this.token]);
    } catch {
      ws = new WebSocket(`${url}?token=${encodeURIComponent(this.token)}`);
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    let opened = false;
    let openedAt = 0;
    ws.onopen = () => {
      opened = true;
      openedAt = Date.now();
    };
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if (msg && typeof msg.type === 'string') this.onMessage(msg);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.abandonRecording();
      this.pending = [];
      this.updateDock();
      if (['removed', 'reset', 'replaced', 'refused'].includes(this.state)) return;
      if (opened && Date.now() - openedAt >= STABLE_MS) this.attempt = 0;
      if (!opened) {
        this.probe();
        return;
      }
      this.scheduleRetry('reconnecting');
    };
  }

  // A handshake that failed: when the page's own server still answers, it
  // refused the token (the browser hides the status); otherwise the computer
  // is out of reach and the page keeps trying.
  async probe() {
    let reachable = false;
    try {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 5000);
      const res = await fetch(new URL('manifest.json', location.href), { cache: 'no-store', signal: ctl.signal });
      clearTimeout(timer);
      reachable = res.ok;
    } catch {
      reachable = false;
    }
    if (this.ws) return; // a new attempt started meanwhile
    if (reachable) {
      this.setState('refused');
    } else {
      this.scheduleRetry('offline');
    }
  }

  scheduleRetry(state) {
    const delay = backoffDelay(this.attempt);
    this.attempt += 1;
    this.retryAt = Date.now() + delay;
    this.setState(state);
    clearTimeout(this.retryTimer);
    clearInterval(this.countdownTimer);
    this.retryTimer = setTimeout(() => this.connect(), delay);
    this.countdownTimer = setInterval(() => this.renderLink(), 1000);
  }

  // The page came back to the front or the network returned: try now rather
  // than at the end of a long back-off.
  retrySoon() {
    if (this.state === 'offline' || this.state === 'reconnecting') this.connect();
  }

  send(msg) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN || this.state !== 'connected') return false;
    if (!this.rate.tryTake(performance.now())) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  onMessage(msg) {
    switch (msg.type) {
      case 'device_already_connected':
        this.otherDevice = typeof msg.device_name === 'string' ? msg.device_name : '';
        this.setState('waiting');
        break;
      case 'status':
        if (this.state !== 'connected') {
          this.setState('connected');
          if (this.freshPairing) {
            this.freshPairing = false;
            this.send({ type: 'pair', token: this.token });
          }
        }
        this.onServerStatus(msg.recording === true);
        break;
      case 'modes':
        this.modes = Array.isArray(msg.modes) ? msg.modes.filter((m) => typeof m === 'string') : [];
        this.renderModes();
        break;
      case 'mic_level':
        // Levels of the last frames can arrive after the release.
        if (this.rec && !this.rec.stopping) this.showLevel(Number(msg.level) || 0);
        break;
      case 'transcription':
        this.onTranscription(msg);
        break;
      case 'error':
        this.onError(typeof msg.message === 'string' ? msg.message : '');
        break;
      case 'force_disconnect':
        this.setState('replaced');
        this.abandonRecording();
        this.ws?.close();
        break;
      default:
        break;
    }
  }

  onError(message) {
    const terminal = TERMINAL_ERRORS[message];
    if (terminal) {
      try {
        storage()?.removeItem(STORE_TOKEN);
      } catch {
        // Nothing stored then.
      }
      this.setState(terminal);
      this.abandonRecording();
      this.ws?.close();
      return;
    }
    // A failed transcription answers the oldest finished recording.
    const kind = this.pending.shift() || this.pane;
    this.addResult(kind === 'translate' ? 'translate' : 'dictate', { error: message });
    this.updateDock();
  }

  setState(state) {
    this.state = state;
    if (state !== 'offline' && state !== 'reconnecting') {
      clearTimeout(this.retryTimer);
      clearInterval(this.countdownTimer);
    }
    this.renderLink();
    this.renderNotice();
    this.updateDock();
  }

  renderLink() {
    const el = this.$('link');
    el.dataset.state = this.state;
    let text;
    if (this.state === 'reconnecting' || this.state === 'offline') {
      const s = Math.max(0, Math.ceil((this.retryAt - Date.now()) / 1000));
      text = this.state === 'offline' ? `${this.t('link.offline')} · ${this.t('link.reconnecting', { s })}` : this.t('link.reconnecting', { s });
    } else {
      text = this.t(`link.${this.state}`);
    }
    this.$('link-text').textContent = text;
  }

  renderNotice() {
    const box = this.$('notice');
    const title = this.$('notice-title');
    const body = this.$('notice-body');
    const action = this.$('notice-action');
    const show = (kind, { titleKey, bodyKey, actionKey = null, params = {}, onAction = null }) => {
      box.hidden = false;
      box.dataset.kind = kind;
      title.textContent = titleKey ? this.t(titleKey) : '';
      title.hidden = !titleKey;
      body.textContent = this.t(bodyKey, params);
      action.hidden = !actionKey;
      if (actionKey) action.textContent = this.t(actionKey);
      action.onclick = onAction;
    };
    switch (this.state) {
      case 'waiting':
        show('waiting', {
          titleKey: 'notice.waiting.title',
          bodyKey: 'notice.waiting.body',
          actionKey: 'notice.waiting.action',
          params: { name: this.otherDevice || '?' },
          onAction: () => {
            if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ type: 'force_connect' }));
          },
        });
        break;
      case 'replaced':
        show('replaced', { titleKey: 'notice.replaced.title', bodyKey: 'notice.replaced.body', actionKey: 'notice.replaced.action', onAction: () => this.connect() });
        break;
      case 'refused':
        show('refused', { titleKey: 'notice.refused.title', bodyKey: 'notice.refused.body', actionKey: 'notice.refused.action', onAction: () => this.connect() });
        break;
      case 'removed':
        show('removed', { titleKey: 'notice.removed.title', bodyKey: 'notice.removed.body' });
        break;
      case 'reset':
        show('reset', { titleKey: 'notice.reset.title', bodyKey: 'notice.reset.body' });
        break;
      case 'notoken':
        show('notoken', { titleKey: 'notice.notoken.title', bodyKey: 'notice.notoken.body' });
        break;
      case 'offline':
        show('offline', { titleKey: null, bodyKey: 'notice.offline.body' });
        break;
      default:
        if (this.micError) {
          show('nomic', { titleKey: 'notice.nomic.title', bodyKey: 'notice.nomic.body', params: { error: this.micError } });
        } else {
          box.hidden = true;
          delete box.dataset.kind;
        }
    }
  }

  // ---- Tabs and options ----

  bindTabs() {
    const tabs = Array.from(document.querySelectorAll('.tab'));
    for (const tab of tabs) {
      tab.addEventListener('click', () => this.showPane(tab.dataset.pane));
      tab.addEventListener('keydown', (e) => {
        const i = tabs.indexOf(tab);
        let next = null;
        if (e.key === 'ArrowRight') next = tabs[(i + 1) % tabs.length];
        else if (e.key === 'ArrowLeft') next = tabs[(i - 1 + tabs.length) % tabs.length];
        if (next) {
          e.preventDefault();
          next.focus();
          this.showPane(next.dataset.pane);
        }
      });
    }
  }

  showPane(name) {
    if (!['dictate', 'translate', 'pad'].includes(name)) name = 'dictate';
    // A recording belongs to the tab it started on.
    if (this.rec && name !== this.rec.kind) this.cancelRecording();
    this.pane = name;
    for (const pane of document.querySelectorAll('.pane')) pane.hidden = pane.dataset.pane !== name;
    for (const tab of document.querySelectorAll('.tab')) {
      const on = tab.dataset.pane === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
    }
    this.$('dock').hidden = name === 'pad';
    this.prefs.pane = name;
    savePrefs(this.prefs);
  }

  bindOptions() {
    const paste = this.$('paste');
    paste.checked = this.prefs.paste !== false;
    paste.addEventListener('change', () => {
      this.prefs.paste = paste.checked;
      savePrefs(this.prefs);
    });
    const mode = this.$('mode');
    mode.addEventListener('change', () => {
      this.prefs.mode = mode.value;
      this.prefs.modeName = mode.selectedOptions[0]?.textContent || '';
      savePrefs(this.prefs);
    });

    const names = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames([this.lang], { type: 'language' }) : null;
    this.languageName = (code) => {
      try {
        const name = names?.of(code);
        return name ? name.charAt(0).toLocaleUpperCase(this.lang) + name.slice(1) : code;
      } catch {
        return code;
      }
    };
    const a = this.$('lang-a');
    const b = this.$('lang-b');
    const sorted = [...LANGUAGES].sort((x, y) => this.languageName(x).localeCompare(this.languageName(y), this.lang));
    for (const select of [a, b]) {
      for (const code of sorted) select.add(new Option(this.languageName(code), code));
    }
    const defA = LANGUAGES.includes(this.prefs.langA) ? this.prefs.langA : this.lang;
    let defB = LANGUAGES.includes(this.prefs.langB) ? this.prefs.langB : (this.lang === 'en' ? 'fr' : 'en');
    if (defB === defA) defB = defA === 'en' ? 'fr' : 'en';
    a.value = defA;
    b.value = defB;
    const store = () => {
      this.prefs.langA = a.value;
      this.prefs.langB = b.value;
      savePrefs(this.prefs);
    };
    a.addEventListener('change', store);
    b.addEventListener('change', store);
    this.$('swap').addEventListener('click', () => {
      [a.value, b.value] = [b.value, a.value];
      store();
    });
  }

  // The desktop's prompt modes, by their position in its list.
  renderModes() {
    const select = this.$('mode');
    const wanted = this.prefs.mode || select.value;
    const wantedName = this.prefs.modeName;
    while (select.options.length > 1) select.remove(1);
    this.modes.forEach((name, i) => select.add(new Option(name, `llm_${i}`)));
    // Keep the choice when the same mode is still there; a renamed or
    // reordered list falls back to plain dictation rather than guessing.
    const match = Array.from(select.options).find((o) => o.value === wanted && (wanted === 'stt' || !wantedName || o.textContent === wantedName));
    select.value = match ? match.value : 'stt';
  }

  // ---- Recording ----

  bindMic() {
    const mic = this.$('mic');
    let downAt = 0;
    let stopOnUp = false;
    mic.addEventListener('contextmenu', (e) => e.preventDefault());
    mic.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      try {
        mic.setPointerCapture(e.pointerId);
      } catch {
        // Synthetic pointers have nothing to capture.
      }
      if (this.rec) {
        stopOnUp = this.rec.latched;
        return;
      }
      stopOnUp = false;
      downAt = performance.now();
      this.startRecording();
    });
    const release = (cancelled) => {
      if (!this.rec) return;
      if (stopOnUp) {
        stopOnUp = false;
        this.stopRecording();
        return;
      }
      if (this.rec.latched) return;
      if (!cancelled && performance.now() - downAt < HOLD_MS) {
        this.rec.latched = true; // a tap: keep listening until the next tap
        this.updateDock();
      } else {
        this.stopRecording();
      }
    };
    mic.addEventListener('pointerup', () => release(false));
    mic.addEventListener('pointercancel', () => release(true));
    // Keyboards and switch access: Enter or Space toggles.
    mic.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      if (e.repeat) return;
      if (this.rec) this.stopRecording();
      else {
        this.startRecording();
        if (this.rec) this.rec.latched = true;
        this.updateDock();
      }
    });
    this.$('cancel').addEventListener('click', () => this.cancelRecording());
  }

  recordingRequest(kind) {
    if (kind === 'translate') {
      return { type: 'rec_start', mode: 'translation', paste: false, lang_a: this.$('lang-a').value, lang_b: this.$('lang-b').value };
    }
    return { type: 'rec_start', mode: this.$('mode').value || 'stt', paste: this.$('paste').checked };
  }

  startRecording() {
    if (this.rec) return;
    if (this.state !== 'connected') {
      this.flashDock(this.t('rec.notConnected'));
      return;
    }
    const kind = this.pane === 'translate' ? 'translate' : 'dictate';
    if (!this.send(this.recordingRequest(kind))) {
      this.flashDock(this.t('rec.notConnected'));
      return;
    }
    const rec = { kind, latched: false, samples: 0, stopping: false, capture: null, stopped: false };
    this.rec = rec;
    this.micError = null;
    this.renderNotice();
    navigator.vibrate?.(15);
    this.updateDock();
    openCapture((frame) => {
      if (this.rec !== rec || rec.stopping) return;
      rec.samples += frame.length;
      if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(encodeAudioFrame(frame));
    }).then((capture) => {
      if (this.rec !== rec || rec.stopped) {
        capture.close();
        return;
      }
      rec.capture = capture;
      this.updateDock();
    }, (err) => {
      if (this.rec !== rec) return;
      this.micError = err && err.message ? err.message : String(err);
      this.cancelRecording();
      this.renderNotice();
    });
  }

  async stopRecording() {
    const rec = this.rec;
    if (!rec || rec.stopping) return;
    rec.stopping = true;
    this.updateDock();
    // The last samples are still in the worklet: take them before the stop.
    if (rec.capture) {
      const rest = await rec.capture.flush();
      for (const frame of rest) {
        rec.samples += frame.length;
        if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(encodeAudioFrame(frame));
      }
    }
    this.closeCapture(rec);
    if (this.rec !== rec) return; // the connection went away meanwhile
    this.rec = null;
    // Stop is a recording command the desktop must see even in a busy second.
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.rate.tryTake(performance.now());
      this.ws.send(JSON.stringify({ type: 'rec_stop' }));
      // An empty recording gets no answer from the desktop.
      if (rec.samples > 0) this.pending.push(rec.kind);
    }
    this.updateDock();
  }

  cancelRecording() {
    const rec = this.rec;
    if (!rec) return;
    this.rec = null;
    this.closeCapture(rec);
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.rate.tryTake(performance.now());
      this.ws.send(JSON.stringify({ type: 'rec_cancel' }));
    }
    this.flashDock(this.t('rec.cancelled'));
    this.updateDock();
  }

  // The connection ended or was taken: the desktop discards the samples itself.
  abandonRecording() {
    const rec = this.rec;
    if (!rec) return;
    this.rec = null;
    this.closeCapture(rec);
    this.updateDock();
  }

  closeCapture(rec) {
    rec.stopped = true;
    rec.capture?.close();
    rec.capture = null;
    this.showLevel(0);
  }

  // "status" false while this phone is still recording: the desktop ended
  // the recording by itself (its length limit).
  onServerStatus(recording) {
    const was = this.serverRecording;
    this.serverRecording = recording;
    if (!recording && was && this.rec && !this.rec.stopping) {
      const rec = this.rec;
      this.rec = null;
      this.closeCapture(rec);
      this.pending.push(rec.kind);
      this.flashDock(this.t('rec.limit'), 8000);
      this.updateDock();
    }
  }

  showLevel(level) {
    const v = Math.max(0, Math.min(1, level));
    this.$('mic-level').style.transform = `scale(${1 + Math.sqrt(v) * 0.6})`;
    this.$('mic-level').style.opacity = String(v > 0 ? 0.35 + v * 0.5 : 0);
  }

  flashDock(text, ms = 3000) {
    this.dockFlash = text;
    clearTimeout(this.dockFlashTimer);
    this.dockFlashTimer = setTimeout(() => {
      this.dockFlash = null;
      this.updateDock();
    }, ms);
    this.updateDock();
  }

  updateDock() {
    const mic = this.$('mic');
    const rec = this.rec;
    const dock = this.$('dock');
    dock.dataset.rec = rec ? (rec.stopping ? 'stopping' : 'on') : 'off';
    mic.setAttribute('aria-pressed', rec ? 'true' : 'false');
    mic.disabled = this.state !== 'connected' && !rec;
    this.$('cancel').hidden = !rec;
    let text = '';
    if (this.dockFlash) text = this.dockFlash;
    else if (rec && !rec.capture && !rec.stopping) text = this.t('rec.starting');
    else if (rec && !rec.stopping) text = this.t('rec.recording');
    else if (this.pending.length > 0 || (rec && rec.stopping)) text = this.t('rec.processing');
    this.$('dock-state').textContent = text;
    this.$('dock-hint').textContent = rec && rec.latched ? this.t('rec.hintLatched') : this.t('rec.hint');
  }

  // ---- Results ----

  onTranscription(msg) {
    const kind = this.pending.shift() || (msg.translated_text !== undefined ? 'translate' : 'dictate');
    this.addResult(kind, {
      text: typeof msg.text === 'string' ? msg.text : '',
      detected: typeof msg.detected_lang === 'string' ? msg.detected_lang : null,
      target: typeof msg.target_lang === 'string' ? msg.target_lang : null,
      translation: typeof msg.translated_text === 'string' ? msg.translated_text : null,
    });
    this.updateDock();
  }

  addResult(kind, r) {
    const list = this.$(`results-${kind}`);
    const item = this.$('result-template').content.firstElementChild.cloneNode(true);
    this.translate(item);
    const meta = item.querySelector('.result-meta');
    const text = item.querySelector('.result-text');
    const translation = item.querySelector('.result-translation');
    const copy = item.querySelector('.result-copy');
    let copyText = '';
    if (r.error !== undefined) {
      item.classList.add('result-error');
      text.textContent = this.t('result.error', { message: r.error });
      copy.hidden = true;
    } else if (kind === 'translate') {
      text.textContent = r.text || this.t('result.noText');
      if (r.detected && r.target) {
        meta.textContent = this.t('result.detected', { from: this.languageName(r.detected), to: this.languageName(r.target) });
      }
      if (r.translation) {
        translation.hidden = false;
        translation.textContent = r.translation;
        copyText = r.translation;
      } else if (r.text.trim()) {
        translation.hidden = false;
        translation.classList.add('muted');
        translation.textContent = this.t('result.untranslated');
        copyText = r.text;
      }
    } else {
      text.textContent = r.text || this.t('result.noText');
      meta.textContent = this.$('paste').checked && r.text ? this.t('result.pasted') : this.t('result.dictation');
      copyText = r.text;
    }
    if (!copyText) copy.hidden = true;
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(copyText);
        copy.textContent = this.t('result.copied');
        setTimeout(() => { copy.textContent = this.t('result.copy'); }, 1500);
      } catch {
        // No clipboard access (an untrusted certificate, an old browser): select the text instead.
        const range = document.createRange();
        range.selectNodeContents(r.translation ? translation : text);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      }
    });
    list.prepend(item);
    while (list.children.length > 30) list.lastElementChild.remove();
    this.$(`empty-${kind}`).hidden = true;
  }

  // ---- Touchpad and keys ----

  bindPad() {
    const pad = this.$('pad');
    const pointers = new Map(); // id -> { x, y, startX, startY }
    let gesture = null; // { fingers, startedAt, moved }
    const SPEED = 1.6; // pointer pixels per finger pixel
    const SCROLL_STEP = 28; // finger pixels per wheel notch
    const TAP_MS = 250;
    const TAP_SLOP = 10;

    pad.addEventListener('contextmenu', (e) => e.preventDefault());
    pad.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      try {
        pad.setPointerCapture(e.pointerId);
      } catch {
        // Synthetic pointers have nothing to capture.
      }
      pointers.set(e.pointerId, { x: e.clientX, y: e.clientY, startX: e.clientX, startY: e.clientY });
      if (!gesture) gesture = { fingers: 1, startedAt: performance.now(), moved: false };
      else gesture.fingers = Math.max(gesture.fingers, pointers.size);
      pad.classList.add('is-active');
    });
    pad.addEventListener('pointermove', (e) => {
      const p = pointers.get(e.pointerId);
      if (!p || !gesture) return;
      const dx = e.clientX - p.x;
      const dy = e.clientY - p.y;
      p.x = e.clientX;
      p.y = e.clientY;
      if (Math.hypot(e.clientX - p.startX, e.clientY - p.startY) > TAP_SLOP) gesture.moved = true;
      if (pointers.size >= 2) {
        // Two fingers scroll, as content follows the fingers on a touch screen.
        this.coalescer.addScroll(-dy / SCROLL_STEP / pointers.size);
      } else if (gesture.fingers === 1) {
        this.coalescer.move(dx * SPEED, dy * SPEED);
      }
    });
    const end = (e) => {
      if (!pointers.delete(e.pointerId) || !gesture) return;
      if (pointers.size > 0) return;
      const g = gesture;
      gesture = null;
      pad.classList.remove('is-active');
      if (e.type === 'pointerup' && !g.moved && performance.now() - g.startedAt < TAP_MS) {
        this.sendInput({ type: 'click', button: g.fingers >= 2 ? 'right' : 'left' });
      }
    };
    pad.addEventListener('pointerup', end);
    pad.addEventListener('pointercancel', end);

    this.$('click-left').addEventListener('click', () => this.sendInput({ type: 'click', button: 'left' }));
    this.$('click-right').addEventListener('click', () => this.sendInput({ type: 'click', button: 'right' }));
    for (const key of document.querySelectorAll('[data-key]')) {
      key.addEventListener('click', () => this.sendInput({ type: 'key_press', key: key.dataset.key }));
    }
    setInterval(() => this.pumpInput(), INPUT_INTERVAL_MS);
  }

  // Clicks and keys go out at once unless the rate window is full; then they
  // wait, in order, for the next pump.
  sendInput(msg) {
    if (this.queued.length > 0 || !this.send(msg)) {
      if (this.state === 'connected') this.queued.push(msg);
    }
    navigator.vibrate?.(8);
  }

  pumpInput() {
    if (this.state !== 'connected') {
      this.queued = [];
      this.coalescer.take();
      return;
    }
    while (this.queued.length > 0 && this.send(this.queued[0])) this.queued.shift();
    if (this.queued.length > 0) return;
    // Motion that cannot go now stays in the coalescer and goes with the next.
    const due = this.coalescer.take();
    for (const msg of due) {
      if (!this.send(msg)) {
        if (msg.type === 'mouse_move') this.coalescer.move(msg.dx, msg.dy);
        else this.coalescer.addScroll(msg.dy);
      }
    }
  }
}

// ---- Microphone capture ---------------------------------------------------------------------

// Opens the microphone and the capture worklet; resolves with
// { flush() -> Promise<frames>, close() }. Frames reach `onFrame` as Int16Array.
async function openCapture(onFrame) {
  if (!navigator.mediaDevices?.getUserMedia) throw new Error('getUserMedia is not available (the page needs HTTPS)');
  if (typeof AudioWorkletNode !== 'function') throw new Error('AudioWorklet is not available');
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  });
  let ctx = null;
  try {
    // The context runs at the device's rate (Firefox refuses to mix rates);
    // the worklet resamples to 16 kHz itself.
    ctx = new AudioContext();
    await ctx.audioWorklet.addModule(import.meta.url);
    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, 'quorril-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
    let flushing = null;
    node.port.onmessage = (e) => {
      if (e.data === 'flushed') {
        flushing?.resolve();
        return;
      }
      if (e.data instanceof Int16Array) {
        if (flushing) flushing.frames.push(e.data);
        else onFrame(e.data);
      }
    };
    source.connect(node);
    if (ctx.state === 'suspended') await ctx.resume();
    return {
      flush() {
        return new Promise((resolve) => {
          const timer = setTimeout(() => done(), 500);
          const frames = [];
          const done = () => {
            clearTimeout(timer);
            flushing = null;
            resolve(frames);
          };
          flushing = { frames, resolve: done };
          node.port.postMessage('flush');
        });
      },
      close() {
        node.port.postMessage('stop');
        source.disconnect();
        node.disconnect();
        for (const track of stream.getTracks()) track.stop();
        ctx.close().catch(() => {});
      },
    };
  } catch (err) {
    for (const track of stream.getTracks()) track.stop();
    ctx?.close().catch(() => {});
    throw err;
  }
}

// Browsers refuse service workers on an untrusted certificate, which is the
// usual case here: the page works the same without one.
function registerServiceWorker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('sw.js').catch((err) => {
    console.info('SmartMic: no service worker:', err && err.message ? err.message : err);
  });
}

if (!IN_WORKLET && typeof document !== 'undefined') {
  const page = new Page();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => page.start());
  else page.start();
}
