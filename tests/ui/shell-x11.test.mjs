// The main window in the real desktop shell: a setting changed in the page
// lands in settings.json. Starts its own Xvfb and openbox, runs the quorril
// executable with a private home, drives the page with the keyboard through
// xdotool, and stops everything it started by process id.
//
//   node --test tests/ui/shell-x11.test.mjs   (QUORRIL_BIN: the executable)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const BIN = process.env.QUORRIL_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// Starts Xvfb on a free display; resolves with { display, proc }.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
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

function xdotool(env, ...args) {
  try {
    return execFileSync('xdotool', args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

function readSettings(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

test('a setting changed in the main window lands in settings.json', { skip: !BIN && 'QUORRIL_BIN not set' }, async () => {
  const root = mkdtempSync(path.join(tmpdir(), 'quorril-shell-ui-'));
  const runtime = path.join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const dataDir = path.join(root, 'data', 'com.tandrel.quorril');
  mkdirSync(dataDir, { recursive: true });
  const settingsFile = path.join(dataDir, 'settings.json');
  // A user past the first steps, so the window opens on the general options.
  writeFileSync(settingsFile, JSON.stringify({
    onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true },
    auto_insert: true,
    language: 'en',
    sound_enabled: false,
  }, null, 2));

  const procs = [];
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
    const wm = spawn('openbox', [], { env, stdio: 'ignore' });
    procs.push(wm);
    await sleep(500);

    let log = '';
    const app = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    procs.push(app);
    app.stdout.on('data', (d) => { log += d; });
    app.stderr.on('data', (d) => { log += d; });

    const win = await until('the main window', () => xdotool(env, 'search', '--onlyvisible', '--name', '^Quorril$').split('\n')[0], 30000)
      .catch((err) => { throw new Error(`${err.message}\n${log}`); });
    // The page reads the usage statistics as the last step of its start,
    // and the first reading writes stats_aggregated.json: then it is ready.
    await until('the page to start', () => existsSync(path.join(dataDir, 'stats_aggregated.json')), 30000)
      .catch((err) => { throw new Error(`${err.message}\n${log}`); });
    await sleep(1000);

    // From the section heading, Tab reaches the language, then the
    // automatic-insertion switch; Space turns it off. Should the keys be lost
    // (focus not yet in the window), try again from the heading.
    let changed = false;
    for (let attempt = 0; attempt < 6 && !changed; attempt += 1) {
      xdotool(env, 'windowactivate', '--sync', win);
      xdotool(env, 'mousemove', '--window', win, '300', '38', 'click', '1');
      await sleep(300);
      xdotool(env, 'key', '--delay', '120', 'Tab', 'Tab', 'space');
      const end = Date.now() + 3000;
      while (Date.now() < end && !changed) {
        await sleep(200);
        changed = readSettings(settingsFile)?.auto_insert === false;
      }
    }
    // QUORRIL_SHELL_SHOT=<file.png> keeps a picture of the screen for debugging.
    if (process.env.QUORRIL_SHELL_SHOT) execFileSync('import', ['-window', 'root', process.env.QUORRIL_SHELL_SHOT], { env });
    const stored = readSettings(settingsFile);
    assert.equal(stored?.auto_insert, false, `settings.json after the change:\n${JSON.stringify(stored)}\n${log}`);
    assert.equal(stored.sound_enabled, false, 'the other stored values are kept');
    assert.equal(stored.language, 'en');
  } finally {
    for (const p of procs.reverse()) stop(p);
    await sleep(300);
    if (existsSync(root)) rmSync(root, { recursive: true, force: true });
  }
});
