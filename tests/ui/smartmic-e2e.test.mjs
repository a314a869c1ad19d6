// SmartMic end to end: the real program under its own Xvfb and openbox with
// the SmartMic server started at launch on 127.0.0.1, its main window's
// SmartMic section showing the pairing code, and the phone page in headless
// chromium with a fake microphone that speaks. The phone pairs from the
// address that zbarimg reads off the screen, dictates (the demo model's
// transcript comes back and, with paste on, lands in a GTK field), takes over
// from a second phone, moves the X pointer with the touchpad, and is cut off
// when the section removes it. Everything started here is stopped by
// process id.
//
//   QUORRIL_BIN=build/bin/quorril QUORRIL_ENTRY_APP=build/tests/pipeline_x11_entry \
//     node --test tests/ui/smartmic-e2e.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { request } from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, startDesktop, startProgram, stop, until } from './desktop-session.mjs';
import { launchPhoneBrowser, openPhone, waitForLink } from './smartmic-harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const BIN = process.env.QUORRIL_BIN;
const ENTRY_APP = process.env.QUORRIL_ENTRY_APP;
const SENTENCE = readFileSync(path.join(ROOT, 'models/demo/sample.txt'), 'utf8').trim();

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whether the server answers a page route (its certificate is its own).
function serves(port) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, path: '/manifest.json', rejectUnauthorized: false, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => req.destroy());
    req.end();
  });
}

// The speech the fake microphone plays: the demo model's sample between
// silences, at 48 kHz as a phone records.
function speechFile(dir) {
  const file = path.join(dir, 'speech.wav');
  execFileSync('sox', [path.join(ROOT, 'models/demo/sample.wav'), '-r', '48000', '-c', '1', '-b', '16', file, 'pad', '0.6', '4']);
  return file;
}

function words(text) {
  return text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);
}

test('a phone pairs from the QR code, dictates, pastes, takes over, moves the pointer and is removed', { skip: !(BIN && ENTRY_APP) && 'QUORRIL_BIN or QUORRIL_ENTRY_APP not set', timeout: 170000 }, async () => {
  const port = await freePort();
  const desktop = await startDesktop({
    prefix: 'quorril-smartmic-e2e-',
    screen: '1280x1024x24',
    settings: {
      onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true },
      language: 'en',
      sound_enabled: false,
      auto_insert: true,
      paste_method: 'ctrl_v',
      copy_to_clipboard: false,
      overlay_mode: 'hidden',
      smartmic_enabled: true,
      smartmic_port: port,
      smartmic_bind_address: '127.0.0.1',
    },
  });
  const { root, dataDir } = desktop;
  const run = (cmd, args) => desktop.run(cmd, ...args);
  const logs = () => desktop.log;
  let browser = null;
  try {
    const win = await startProgram(desktop, BIN);
    await until('the SmartMic server', () => serves(port), 30000, logs);
    await sleep(800);

    // To the SmartMic section by the keyboard: the first Tab reaches the
    // current section's entry, Home the first one, the arrow keys the rest.
    const html = readFileSync(path.join(ROOT, 'ui/index.html'), 'utf8');
    const order = [...html.matchAll(/class="nav-item" data-section="([a-z_-]+)"/g)].map((m) => m[1]);
    const steps = order.indexOf('smartmic');
    assert.ok(steps > 0, `navigation order ${order}`);
    const shot = path.join(root, 'screen.png');
    let url = '';
    // Tall enough for the pairing code to show without scrolling.
    run('xdotool', ['windowsize', '--sync', win, '1200', '1000']);
    for (let attempt = 0; attempt < 5 && !url; attempt += 1) {
      run('xdotool', ['windowactivate', '--sync', win]);
      run('xdotool', ['mousemove', '--window', win, '60', '30', 'click', '1']);
      await sleep(300);
      run('xdotool', ['key', '--delay', '120', 'Tab', 'Home', ...Array(steps).fill('Down')]);
      await sleep(1500);
      run('import', ['-window', 'root', shot]);
      url = run('zbarimg', ['-q', '--raw', shot]).split('\n')[0];
    }
    assert.match(url, new RegExp(`^https://127\\.0\\.0\\.1:${port}/\\?lang=en#token=[0-9a-f-]{36}$`), `the code on screen carries the pairing address\n${desktop.log}`);

    const audio = speechFile(root);
    browser = await launchPhoneBrowser(audio, { ignoreCertificateErrors: true });
    const one = await openPhone(browser, url);
    await waitForLink(one.page, 'connected', 15000);

    // A target for the paste: a GTK text field that takes the focus and
    // writes its text to a file.
    const typed = path.join(root, 'typed.txt');
    const entry = desktop.spawn(ENTRY_APP, [typed]);
    await until('the text field', () => existsSync(`${typed}.ready`), 15000, logs);
    await sleep(500);

    // Dictation with paste: the transcript on the phone and in the field.
    const mic = await (await one.page.$('#mic')).boundingBox();
    await one.page.mouse.move(mic.x + 48, mic.y + 48);
    await one.page.mouse.down();
    await sleep(4200);
    await one.page.mouse.up();
    await one.page.waitForSelector('#results-dictate .result', { timeout: 30000 });
    const heard = await one.page.textContent('#results-dictate .result-text');
    const expected = words(SENTENCE);
    const got = words(heard);
    const common = expected.filter((w) => got.includes(w)).length;
    assert.ok(common >= expected.length - 2, `the phone shows the transcript: "${heard}" for "${SENTENCE}"`);
    const pasted = await until('the pasted text', () => {
      const text = existsSync(typed) ? readFileSync(typed, 'utf8') : '';
      return words(text).length >= expected.length - 2 ? text : null;
    }, 15000, logs);
    assert.ok(words(pasted).filter((w) => expected.includes(w)).length >= expected.length - 2, `pasted: "${pasted}"`);
    stop(entry); // it takes the focus back all the time

    // Touchpad: a stroke moves the X pointer by about 1.6 times its length.
    await one.page.click('#tab-pad');
    const before = run('xdotool', ['getmouselocation', '--shell']);
    const pad = await (await one.page.$('#pad')).boundingBox();
    await one.page.mouse.move(pad.x + 40, pad.y + 40);
    await one.page.mouse.down();
    for (let i = 1; i <= 25; i += 1) {
      await one.page.mouse.move(pad.x + 40 + 4 * i, pad.y + 40 + 2 * i);
      await sleep(16);
    }
    await one.page.mouse.up();
    await sleep(500);
    const after = run('xdotool', ['getmouselocation', '--shell']);
    const pos = (s) => Object.fromEntries(s.split('\n').map((l) => l.split('=')).filter((kv) => kv.length === 2).map(([k, v]) => [k, Number(v)]));
    const [b, a] = [pos(before), pos(after)];
    const moved = [a.X - b.X, a.Y - b.Y];
    assert.ok(Math.abs(moved[0] - 160) <= 8 && Math.abs(moved[1] - 80) <= 8, `pointer moved by ${moved} (from ${before} to ${after})`);

    // A second phone takes over; the first one is told.
    const two = await openPhone(browser, url);
    await waitForLink(two.page, 'waiting', 15000);
    await two.page.click('#notice-action');
    await waitForLink(two.page, 'connected', 15000);
    await waitForLink(one.page, 'replaced', 15000);

    // Removed in the main window: the remaining phone is cut off and says why.
    // From the section's entry, Tab walks to the first device's Remove
    // button: enabled, start, stop, port, network, refresh, the typed address
    // (127.0.0.1 is no interface of the list), copy, lifetime, reset, remove.
    let removed = false;
    for (let attempt = 0; attempt < 3 && !removed; attempt += 1) {
      run('xdotool', ['windowactivate', '--sync', win]);
      run('xdotool', ['mousemove', '--window', win, '60', '30', 'click', '1']);
      await sleep(300);
      run('xdotool', ['key', '--delay', '120', ...Array(12).fill('Tab'), 'Return']);
      removed = await two.page.waitForSelector('#link[data-state="removed"]', { timeout: 6000 }).then(() => true, () => false);
    }
    if (process.env.QUORRIL_SHELL_SHOT) run('import', ['-window', 'root', process.env.QUORRIL_SHELL_SHOT]);
    assert.ok(removed, `the phone shows that it was removed\n${desktop.log}`);
    assert.equal(await two.page.textContent('#notice-title'), 'This phone was removed');
    // A removal is on disk before the phone is told, so the file is read at once.
    const stored = JSON.parse(readFileSync(path.join(dataDir, 'smartmic_devices.json'), 'utf8'));
    assert.equal(JSON.stringify(stored).includes(new URL(url).hash.slice('#token='.length)), false, 'the token left smartmic_devices.json');
  } finally {
    await browser?.close().catch(() => {});
    await desktop.close();
  }
});
