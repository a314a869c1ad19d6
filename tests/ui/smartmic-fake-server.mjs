// A stand-in for the desktop's SmartMic server, for the phone page's browser
// tests: it serves resources/smartmic/ at the seven routes and speaks the
// "/ws" protocol (token as subprotocol or query, one phone in the slot,
// takeover on "force_connect", the greeting, recording replies, revocation).
// Plain HTTP on 127.0.0.1: the page is a secure context there, so the
// microphone and the worklet work as over HTTPS.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const PHONE_ROOT = path.resolve(HERE, '../../resources/smartmic');

const ROUTES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/manifest.json': ['manifest.json', 'application/manifest+json'],
  '/sw.js': ['sw.js', 'application/javascript'],
  '/smartmic.js': ['smartmic.js', 'application/javascript'],
  '/smartmic.css': ['smartmic.css', 'text/css'],
  '/icon-192.png': ['icon-192.png', 'image/png'],
  '/icon-512.png': ['icon-512.png', 'image/png'],
};

function deviceName(token) {
  return `SmartMic-${token.slice(0, 8)}`;
}

// Starts the fake; resolves with its controls. `tokens` are the paired ones.
export async function startFakeSmartMic({ tokens = [], modes = ['General'], transcribe = null } = {}) {
  const devices = new Set(tokens);
  const sessions = new Set();
  let slot = null; // the session that holds the device
  const log = []; // every text message from a phone: { session, msg }
  let reply = transcribe || ((rec) => ({ type: 'transcription', text: `heard ${rec.samples} samples` }));
  let down = false;

  const http = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const route = ROUTES[url.pathname];
    if (down) {
      req.socket.destroy();
      return;
    }
    if (!route || (req.method !== 'GET' && req.method !== 'HEAD')) {
      res.writeHead(route ? 405 : 404, route ? { Allow: 'GET, HEAD' } : {});
      res.end();
      return;
    }
    const body = await readFile(path.join(PHONE_ROOT, route[0]));
    res.writeHead(200, { 'Content-Type': route[1], 'x-frame-options': 'DENY', 'x-content-type-options': 'nosniff' });
    res.end(req.method === 'HEAD' ? undefined : body);
  });

  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: 131072,
    handleProtocols: (protocols) => {
      const first = [...protocols][0];
      return first && devices.has(first) ? first : false;
    },
  });

  http.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://localhost');
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    if (down || url.pathname !== '/ws') {
      socket.destroy();
      return;
    }
    const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
    const token = offered[0] ?? url.searchParams.get('token');
    if (token === null || token === undefined) return refuse('400 Bad Request', 'Missing token');
    if (!devices.has(token)) return refuse('401 Unauthorized', 'Invalid token');
    wss.handleUpgrade(req, socket, head, (ws) => runSession(ws, token, offered.length > 0 ? 'subprotocol' : 'query'));
  });

  function runSession(ws, token, presented) {
    const session = { ws, token, presented, name: deviceName(token), active: false, recording: null, frames: 0, recordings: [] };
    sessions.add(session);
    const send = (msg) => {
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg));
    };
    session.send = send;
    const claim = () => {
      slot = session;
      session.active = true;
      send({ type: 'status', recording: false });
      send({ type: 'modes', modes });
    };
    if (slot && slot !== session && slot.ws.readyState === slot.ws.OPEN) {
      send({ type: 'device_already_connected', device_name: slot.name });
    } else {
      claim();
    }
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        const bytes = Buffer.from(data);
        session.frames += 1;
        if (!session.active || !session.recording || bytes.length === 0 || bytes[0] !== 1) return;
        const n = Math.floor((bytes.length - 1) / 2);
        for (let i = 0; i < n; i += 1) session.recording.pcm.push(bytes.readInt16LE(1 + i * 2));
        session.recording.samples += n;
        session.recording.frameSizes.push(bytes.length);
        const now = Date.now();
        if (now - (session.levelAt || 0) >= 100) {
          session.levelAt = now;
          const tail = session.recording.pcm.slice(-1600);
          const rms = Math.sqrt(tail.reduce((a, v) => a + (v / 32767) ** 2, 0) / Math.max(1, tail.length));
          send({ type: 'mic_level', level: Math.min(1, rms) });
        }
        return;
      }
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      log.push({ session, msg, at: Date.now() });
      if (!session.active) {
        if (msg.type === 'force_connect') {
          const old = slot;
          slot = null;
          if (old && old !== session) {
            old.active = false;
            old.send({ type: 'force_disconnect' });
          }
          claim();
        }
        return;
      }
      if (msg.type === 'rec_start') {
        session.recording = { mode: msg.mode, paste: msg.paste, lang_a: msg.lang_a, lang_b: msg.lang_b, samples: 0, pcm: [], frameSizes: [] };
        send({ type: 'status', recording: true });
      } else if (msg.type === 'rec_stop') {
        const rec = session.recording;
        session.recording = null;
        send({ type: 'status', recording: false });
        if (rec) session.recordings.push(rec);
        if (rec && rec.samples > 0) {
          Promise.resolve(reply(rec, session)).then((out) => {
            if (out) send(out);
          });
        }
      } else if (msg.type === 'rec_cancel') {
        session.recording = null;
        send({ type: 'status', recording: false });
      }
    });
    ws.on('close', () => {
      sessions.delete(session);
      if (slot === session) slot = null;
    });
  }

  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  const port = http.address().port;
  const base = `http://127.0.0.1:${port}/`;

  return {
    base,
    port,
    log,
    sessions,
    get slot() {
      return slot;
    },
    messages: (type) => log.filter((e) => e.msg.type === type).map((e) => e.msg),
    pairingUrl: (token, lang = null) => `${base}${lang ? `?lang=${lang}` : ''}#token=${token}`,
    setReply(fn) {
      reply = fn;
    },
    addDevice(token) {
      devices.add(token);
    },
    // Removal on the desktop: the phone that holds the token is told and loses the slot.
    revoke(token, message = 'Device removed') {
      devices.delete(token);
      for (const s of sessions) {
        if (s.token === token) {
          s.send({ type: 'error', message });
          s.active = false;
          if (slot === s) slot = null;
          setTimeout(() => s.ws.close(), 50);
        }
      }
    },
    // The computer goes away: open sockets drop and new requests fail.
    goDown() {
      down = true;
      for (const s of sessions) s.ws.terminate();
    },
    comeBack() {
      down = false;
    },
    async close() {
      for (const s of sessions) s.ws.terminate();
      wss.close();
      http.closeAllConnections?.();
      await new Promise((resolve) => http.close(() => resolve()));
    },
  };
}
