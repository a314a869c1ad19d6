// Plays a phone against the SmartMic server: connects to "/ws", runs the
// steps of a script and prints every event as one JSON line on standard
// output. Usage: node phone.mjs URL SCRIPT.json
//
// Script: { protocols?: [..], origin?: "...", autoPong?: bool, steps: [..] }
// Steps:
//   {send: "text"}                     one text frame
//   {sendRepeat: "text", times: n}     n text frames
//   {sendFragmented: "text", parts: n} one text message in n frames
//   {binary: [bytes...]}               one binary frame
//   {audio: n, value?: v}              marker 1 and n samples of value v
//   {rawAudio: "file", frame: n, paceMs?: ms}
//                                      a raw s16le 16 kHz file in frames of n samples
//   {expect: "type", timeoutMs?: ms}   waits for a message of that type
//   {expectClose: true, timeoutMs?}    waits for the connection to close
//   {sleep: ms}
//   {close: true}
// A refused handshake prints {event: "refused", status, body, headers}.
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';

const [url, scriptPath] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, 'utf8'));
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const received = [];
const waiters = [];
let closed = false;

const ws = new WebSocket(url, script.protocols ?? [], {
  rejectUnauthorized: false,
  perMessageDeflate: false,
  autoPong: script.autoPong ?? true,
  maxPayload: 1 << 24,
  ...(script.origin ? { origin: script.origin } : {}),
});

function settle() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i].test()) waiters.splice(i, 1)[0].resolve(true);
  }
}

function waitFor(test, timeoutMs) {
  if (test()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const w = { test, resolve };
    waiters.push(w);
    setTimeout(() => {
      const i = waiters.indexOf(w);
      if (i >= 0) {
        waiters.splice(i, 1);
        resolve(false);
      }
    }, timeoutMs ?? 5000);
  });
}

ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (d) => (body += d));
  res.on('end', () => {
    out({ event: 'refused', status: res.statusCode, body, headers: res.headers });
    process.exit(0);
  });
});
ws.on('upgrade', (res) => out({ event: 'upgrade', headers: res.headers }));
ws.on('ping', () => out({ event: 'ping' }));
ws.on('message', (data, isBinary) => {
  const text = data.toString();
  let type = null;
  try { type = JSON.parse(text).type; } catch { }
  received.push(type);
  out({ event: 'message', type, data: text });
  settle();
});
ws.on('close', (code) => {
  closed = true;
  out({ event: 'close', code });
  settle();
});
ws.on('error', (e) => out({ event: 'error', message: e.message }));

ws.on('open', async () => {
  out({ event: 'open', protocol: ws.protocol });
  let seen = 0;
  for (const step of script.steps ?? []) {
    if (closed && !step.expectClose) break;
    if (step.send !== undefined) ws.send(step.send);
    else if (step.sendRepeat !== undefined) {
      for (let i = 0; i < step.times; i++) ws.send(step.sendRepeat);
    } else if (step.sendFragmented !== undefined) {
      const s = step.sendFragmented;
      const size = Math.ceil(s.length / step.parts);
      for (let i = 0; i < step.parts; i++) {
        ws.send(s.slice(i * size, (i + 1) * size), { fin: i === step.parts - 1 });
      }
    } else if (step.binary !== undefined) ws.send(Buffer.from(step.binary), { binary: true });
    else if (step.audio !== undefined) {
      const b = Buffer.alloc(1 + 2 * step.audio);
      b[0] = 1;
      for (let i = 0; i < step.audio; i++) b.writeInt16LE(step.value ?? 1000, 1 + 2 * i);
      ws.send(b, { binary: true });
    } else if (step.rawAudio !== undefined) {
      const pcm = readFileSync(step.rawAudio);
      const bytes = 2 * step.frame;
      for (let off = 0; off < pcm.length; off += bytes) {
        const chunk = pcm.subarray(off, Math.min(pcm.length, off + bytes));
        ws.send(Buffer.concat([Buffer.from([1]), chunk]), { binary: true });
        if (step.paceMs) await new Promise((r) => setTimeout(r, step.paceMs));
      }
    } else if (step.expect !== undefined) {
      const from = seen;
      const ok = await waitFor(() => received.slice(from).includes(step.expect), step.timeoutMs);
      if (!ok) out({ event: 'timeout', waiting: step.expect });
      else seen = from + received.slice(from).indexOf(step.expect) + 1;
    } else if (step.expectClose) {
      const ok = await waitFor(() => closed, step.timeoutMs);
      if (!ok) out({ event: 'timeout', waiting: 'close' });
    } else if (step.sleep !== undefined) await new Promise((r) => setTimeout(r, step.sleep));
    else if (step.close) ws.close();
  }
  if (!closed) {
    ws.close();
    await waitFor(() => closed, 2000);
  }
  process.exit(0);
});
