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
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchPhoneBrowser, openPhone, waitForLink } from './smartmic-harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const BIN = process.env.QUORRIL_BIN;
const ENTRY_APP = process.env.QUORRIL_ENTRY_APP;
const SENTENCE = readFileSync(path.join(ROOT, 'models/demo/sample.txt'), 'utf8').trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs, log = () => '') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${log()}`);
    await sleep(200);
  }
}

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

function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, proc });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

function stop(proc) {
  if (proc && proc.exitCode === null && proc.signalCode === null) {
    try {
      process.kill(proc.pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  }
}

function run(cmd, args, env) {
  try {
    return execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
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
  const root = mkdtempSync(path.join(tmpdir(), 'quorril-smartmic-e2e-'));
  const runtime = path.join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const dataDir = path.join(root, 'data', 'com.tandrel.quorril');
  mkdirSync(dataDir, { recursive: true });
  const port = await freePort();
  writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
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
  }, null, 2));

  const procs = [];
  let browser = null;
  let log = '';
  try {
    const xvfb = await startXvfb();
    procs.push(xvfb.proc);
    const env = {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: path.join(root, 'home'),
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_STATE_HOME: path.join(root, 'state'),
      XDG_CACHE_HOME: path.join(root, 'cache'),
      XDG_RUNTIME_DIR: runtime,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      LANG: 'C.UTF-8',
    };
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    mkdirSync(env.HOME, { recursive: true });
    procs.push(spawn('openbox', [], { env, stdio: 'ignore' }));
    await sleep(500);

    const app = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    procs.push(app);
    app.stdout.on('data', (d) => { log += d; });
    app.stderr.on('data', (d) => { log += d; });
    const logs = () => log;

    const win = await until('the main window', () => run('xdotool', ['search', '--onlyvisible', '--name', '^Quorril$'], env).split('\n')[0], 30000, logs);
    await until('the SmartMic server', () => serves(port), 30000, logs);
    await until('the page to start', () => existsSync(path.join(dataDir, 'stats_aggregated.json')), 30000, logs);
    await sleep(800);

    // To the SmartMic section by the keyboard: the first Tab reaches the
    // current section's entry (General), the arrow keys walk the list.
    const html = readFileSync(path.join(ROOT, 'ui/index.html'), 'utf8');
    const order = [...html.matchAll(/class="nav-item" data-section="([a-z_-]+)"/g)].map((m) => m[1]);
    const steps = order.indexOf('smartmic') - order.indexOf('general');
    assert.ok(steps > 0, `navigation order ${order}`);
    const shot = path.join(root, 'screen.png');
    let url = '';
    for (let attempt = 0; attempt < 5 && !url; attempt += 1) {
      run('xdotool', ['windowactivate', '--sync', win], env);
      run('xdotool', ['mousemove', '--window', win, '60', '30', 'click', '1'], env);
      await sleep(300);
      run('xdotool', ['key', '--delay', '120', 'Tab', ...Array(steps).fill('Down')], env);
      await sleep(1500);
      run('import', ['-window', 'root', shot], env);
      url = run('zbarimg', ['-q', '--raw', shot], env).split('\n')[0];
    }
    assert.match(url, new RegExp(`^https://127\\.0\\.0\\.1:${port}/\\?lang=en#token=[0-9a-f-]{36}$`), `the code on screen carries the pairing address\n${log}`);

    const audio = speechFile(root);
    browser = await launchPhoneBrowser(audio, { ignoreCertificateErrors: true });
    const one = await openPhone(browser, url);
    await waitForLink(one.page, 'connected', 15000);

    // A target for the paste: a GTK text field that takes the focus and
    // writes its text to a file.
    const typed = path.join(root, 'typed.txt');
    const entry = spawn(ENTRY_APP, [typed], { env, stdio: 'ignore' });
    procs.push(entry);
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
    const before = run('xdotool', ['getmouselocation', '--shell'], env);
    const pad = await (await one.page.$('#pad')).boundingBox();
    await one.page.mouse.move(pad.x + 40, pad.y + 40);
    await one.page.mouse.down();
    for (let i = 1; i <= 25; i += 1) {
      await one.page.mouse.move(pad.x + 40 + 4 * i, pad.y + 40 + 2 * i);
      await sleep(16);
    }
    await one.page.mouse.up();
    await sleep(500);
    const after = run('xdotool', ['getmouselocation', '--shell'], env);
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
    // From the section's first control, Tab walks to the first device's
    // Remove button (enabled, start, stop, port, network, refresh, copy,
    // lifetime, reset, remove).
    let removed = false;
    for (let attempt = 0; attempt < 3 && !removed; attempt += 1) {
      run('xdotool', ['windowactivate', '--sync', win], env);
      run('xdotool', ['mousemove', '--window', win, '60', '30', 'click', '1'], env);
      await sleep(300);
      run('xdotool', ['key', '--delay', '120', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return'], env);
      removed = await two.page.waitForSelector('#link[data-state="removed"]', { timeout: 6000 }).then(() => true, () => false);
    }
    if (process.env.QUORRIL_SHELL_SHOT) run('import', ['-window', 'root', process.env.QUORRIL_SHELL_SHOT], env);
    assert.ok(removed, `the phone shows that it was removed\n${log}`);
    assert.equal(await two.page.textContent('#notice-title'), 'This phone was removed');
    const stored = JSON.parse(readFileSync(path.join(dataDir, 'smartmic_devices.json'), 'utf8'));
    assert.equal(JSON.stringify(stored).includes(new URL(url).hash.slice('#token='.length)), false, 'the token left smartmic_devices.json');
  } finally {
    await browser?.close().catch(() => {});
    for (const p of procs.reverse()) stop(p);
    await sleep(300);
    if (existsSync(root)) rmSync(root, { recursive: true, force: true });
  }
});
