// The phone page's pure parts, run in node: resampling, audio frames, the
// pairing address, back-off, and the coalescing and pacing of remote input.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
let m;
before(async () => {
  // The file is a browser module without a package.json of its own: load it
  // from its text so node reads it as a module.
  const src = await readFile(path.resolve(HERE, '../../resources/smartmic/smartmic.js'), 'utf8');
  m = await import(`data:text/javascript;base64,${Buffer.from(src).toString('base64')}`);
});

function sine(freq, rate, seconds, amp = 0.5) {
  const out = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < out.length; i += 1) out[i] = amp * Math.sin((2 * Math.PI * freq * i) / rate);
  return out;
}

// Amplitude of `freq` in `x` (16 kHz), by correlation with a sine and a cosine.
function amplitudeAt(x, freq, rate = 16000) {
  let s = 0;
  let c = 0;
  for (let i = 0; i < x.length; i += 1) {
    s += x[i] * Math.sin((2 * Math.PI * freq * i) / rate);
    c += x[i] * Math.cos((2 * Math.PI * freq * i) / rate);
  }
  return (2 * Math.hypot(s, c)) / x.length / 32767;
}

function runInBlocks(resampler, input, sizes) {
  const parts = [];
  let at = 0;
  let k = 0;
  while (at < input.length) {
    const n = Math.min(sizes[k % sizes.length], input.length - at);
    parts.push(...resampler.process(input.subarray(at, at + n)));
    at += n;
    k += 1;
  }
  return Int16Array.from(parts);
}

describe('resampling to 16 kHz', () => {
  for (const rate of [48000, 44100, 16000, 8000]) {
    test(`${rate} Hz: one second gives 16,000 samples, a 440 Hz tone stays 440 Hz`, () => {
      const out = runInBlocks(new m.Resampler(rate), sine(440, rate, 1), [128]);
      assert.ok(Math.abs(out.length - 16000) <= 2, `${out.length} samples`);
      const body = out.subarray(200); // past the filter's start-up
      assert.ok(Math.abs(amplitudeAt(body, 440) - 0.5) < 0.02, `440 Hz amplitude ${amplitudeAt(body, 440)}`);
      assert.ok(amplitudeAt(body, 460) < 0.05, 'no energy beside the tone');
    });
  }

  test('tones above 8 kHz are filtered out instead of folding into speech', () => {
    // 12 kHz at 48 kHz would alias to 4 kHz without the low-pass.
    const out = runInBlocks(new m.Resampler(48000), sine(12000, 48000, 1), [128]).subarray(200);
    assert.ok(amplitudeAt(out, 4000) < 0.01, `alias at 4 kHz: ${amplitudeAt(out, 4000)}`);
  });

  test('the output does not depend on how the input is cut into blocks', () => {
    const input = sine(1000, 48000, 0.5);
    const whole = runInBlocks(new m.Resampler(48000), input, [input.length]);
    const ragged = runInBlocks(new m.Resampler(48000), input, [1, 7, 128, 3, 500, 31]);
    assert.deepEqual(ragged, whole);
  });

  test('full scale clips to the 16-bit range and NaN becomes silence', () => {
    const out = new m.Resampler(16000).process(Float32Array.from([2, -2, 1, -1, NaN, 0.5, 0]));
    assert.deepEqual(Array.from(out), [32767, -32767, 32767, -32767, 0, 16384]);
  });
});

describe('audio frames', () => {
  test('marker 1 then little-endian signed 16-bit samples', () => {
    const frame = new Uint8Array(m.encodeAudioFrame(Int16Array.from([1, -2, 0x1234, -32768])));
    assert.deepEqual(Array.from(frame), [1, 0x01, 0x00, 0xfe, 0xff, 0x34, 0x12, 0x00, 0x80]);
  });

  test('a full frame stays far under the 65,536-byte frame limit', () => {
    assert.equal(m.encodeAudioFrame(new Int16Array(m.FRAME_SAMPLES)).byteLength, 1 + 2 * m.FRAME_SAMPLES);
    assert.ok(1 + 2 * m.FRAME_SAMPLES <= 65536);
  });
});

describe('pairing address', () => {
  const cases = [
    ['https://192.168.1.20:4801/?lang=fr#token=abc-123', { token: 'abc-123', lang: 'fr' }, 'wss://192.168.1.20:4801/ws'],
    ['https://192.168.1.20:4801/#token=abc', { token: 'abc', lang: null }, 'wss://192.168.1.20:4801/ws'],
    ['https://relay.example/m-42/?x=1&lang=en#token=t%20k', { token: 't k', lang: 'en' }, 'wss://relay.example/m-42/ws'],
    ['https://h:1/?lang=de#token=', { token: null, lang: null }, 'wss://h:1/ws'],
    ['https://h:1/', { token: null, lang: null }, 'wss://h:1/ws'],
    ['http://127.0.0.1:5000/#other=1&token=z', { token: 'z', lang: null }, 'ws://127.0.0.1:5000/ws'],
  ];
  for (const [href, pairing, ws] of cases) {
    test(href, () => {
      assert.deepEqual(m.readPairing(href), pairing);
      assert.equal(m.socketUrl(href), ws);
    });
  }

  test('language: the link wins, then the browser, else English', () => {
    assert.equal(m.pickLanguage('fr', ['en-US']), 'fr');
    assert.equal(m.pickLanguage(null, ['fr-CA', 'en']), 'fr');
    assert.equal(m.pickLanguage(null, ['de-DE']), 'en');
    assert.equal(m.pickLanguage(null, []), 'en');
  });

  test('both catalogs have the same texts', () => {
    assert.deepEqual([...m.catalogKeys.fr].sort(), [...m.catalogKeys.en].sort());
  });
});

describe('reconnecting', () => {
  test('back-off doubles from one second to thirty, within a quarter either way', () => {
    const mid = [0, 1, 2, 3, 4, 5, 6, 12].map((a) => m.backoffDelay(a, () => 0.5));
    assert.deepEqual(mid, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.equal(m.backoffDelay(0, () => 0), 750);
    assert.equal(m.backoffDelay(9, () => 0.9999), 37499);
  });
});

describe('remote input', () => {
  test('moves and scrolls go out as whole units; the fractions add up', () => {
    const c = new m.InputCoalescer();
    const sent = [];
    for (let i = 0; i < 10; i += 1) {
      c.move(0.4, -0.3);
      c.addScroll(0.25);
      sent.push(...c.take());
    }
    const dx = sent.filter((s) => s.type === 'mouse_move').reduce((a, s) => a + s.dx, 0);
    const dy = sent.filter((s) => s.type === 'mouse_move').reduce((a, s) => a + s.dy, 0);
    const wheel = sent.filter((s) => s.type === 'scroll').reduce((a, s) => a + s.dy, 0);
    assert.deepEqual([dx, dy, wheel], [4, -3, 2]);
    for (const s of sent) for (const v of [s.dx, s.dy]) if (v !== undefined) assert.ok(Number.isInteger(v));
    assert.deepEqual(c.take(), [], 'nothing due without new motion');
  });

  test('the rate window holds text frames under the desktop limit per second', () => {
    const w = new m.RateWindow(60, 1000);
    let taken = 0;
    for (let t = 0; t < 1000; t += 5) if (w.tryTake(t)) taken += 1;
    assert.equal(taken, 60);
    assert.equal(w.tryTake(999), false);
    assert.equal(w.tryTake(1000), true, 'the oldest frame left the window');
    assert.ok(m.TEXT_FRAMES_PER_SECOND < 100);
  });
});
