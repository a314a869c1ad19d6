// A private desktop for the tests that run the real program: a temporary
// home with the data folder, an Xvfb on a display of its own choosing,
// openbox, a sound server with a speaking microphone when asked for, and the
// processes started in it, all stopped by process id.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The lower-case words of a text, for comparing what the model heard.
// The settings of a dictation test: onboarding done, English, the text
// pasted with Ctrl+V, the user's clipboard given back, the history kept.
export const DICTATION_SETTINGS = {
  onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true },
  language: 'en',
  auto_insert: true,
  paste_method: 'ctrl_v',
  copy_to_clipboard: false,
  persist_history: true,
};

export function words(text) {
  return text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);
}

// The word-level edit distance between two lists of words.
export function wordEdits(a, b) {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const cur = [i];
    for (let j = 1; j <= b.length; j += 1) {
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    prev = cur;
  }
  return prev[b.length];
}

// Holds the dictation chord Ctrl+Space as a person does (Ctrl first, Space
// 120 ms later), runs `during` while both are down, then lets go of
// `release[0]` and, `gap` ms later, of `release[1]`. `xdotool` runs one
// xdotool command on the desktop under test.
export async function holdCtrlSpace(xdotool, during, { release = ['space', 'ctrl'], gap = 60 } = {}) {
  xdotool('keydown', 'ctrl');
  await sleep(120);
  xdotool('keydown', 'space');
  const result = await during();
  xdotool('keyup', release[0]);
  await sleep(gap);
  xdotool('keyup', release[1]);
  return result;
}

// A JSON file's content, or null while it is missing or half written.
export function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Polls `fn` (sync or async) until it returns something truthy.
export async function until(what, fn, timeoutMs, log = () => '') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${log()}`);
    await sleep(200);
  }
}

function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, proc });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

export function stop(proc) {
  if (proc && proc.exitCode === null && proc.signalCode === null) {
    try {
      process.kill(proc.pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  }
}

// Starts the desktop; `settings` is written to settings.json first.
export async function startDesktop({ prefix, settings, screen = '1280x800x24' }) {
  const root = mkdtempSync(path.join(tmpdir(), prefix));
  const runtime = path.join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const dataDir = path.join(root, 'data', 'com.tandrel.quorril');
  mkdirSync(dataDir, { recursive: true });
  const settingsFile = path.join(dataDir, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
  const procs = [];
  const session = {
    root,
    dataDir,
    settingsFile,
    env: null,
    log: '',
    // Starts a program in the desktop and stops it with the rest; `input`
    // gives it a pipe as standard input.
    spawn(cmd, args, { capture = false, input = false } = {}) {
      const stdio = capture ? [input ? 'pipe' : 'ignore', 'pipe', 'pipe'] : 'ignore';
      const proc = spawn(cmd, args, { env: session.env, stdio });
      if (capture) {
        proc.stdout.on('data', (d) => { session.log += d; });
        proc.stderr.on('data', (d) => { session.log += d; });
      }
      procs.push(proc);
      return proc;
    },
    // Runs a tool in the desktop; '' when it fails.
    run(cmd, ...args) {
      try {
        return execFileSync(cmd, args, { env: session.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
      } catch {
        return '';
      }
    },
    async close() {
      for (const p of procs.reverse()) stop(p);
      await sleep(300);
      if (existsSync(root)) rmSync(root, { recursive: true, force: true });
    },
  };
  try {
    const xvfb = await startXvfb(screen);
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
    session.env = env;
    session.spawn('openbox', []);
    await sleep(500);
  } catch (err) {
    await session.close();
    throw err;
  }
  return session;
}

// Starts the program and waits for its main window and its page: the page
// reads the usage statistics as the last step of its start, and the first
// reading writes stats_aggregated.json. Resolves with the window id.
export async function startProgram(session, bin) {
  session.spawn(bin, [], { capture: true });
  const logs = () => session.log;
  const win = await until('the main window', () => session.run('xdotool', 'search', '--onlyvisible', '--name', '^Quorril$').split('\n')[0], 30000, logs);
  await until('the page to start', () => existsSync(path.join(session.dataDir, 'stats_aggregated.json')), 30000, logs);
  return win;
}

// A sound server of the desktop's own (a null sink "out" as the output) and a
// microphone "mic", the default source, that speaks at the pace of a real one
// (tests/audio/paced_mic.py feeding a pipe source). Start it before the
// program. Resolves with speak(rawFile): queues 16 kHz mono s16le speech and
// resolves once its last block has gone into the microphone.
export async function startMicrophone(session) {
  session.spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--log-target=stderr',
    '-L', 'module-native-protocol-unix', '-L', 'module-null-sink sink_name=out', '-L', 'module-always-sink'], { capture: true });
  const logs = () => session.log;
  await until('the sound server', () => session.run('pactl', 'info'), 20000, logs);
  const fifo = path.join(session.root, 'mic.fifo');
  session.run('pactl', 'load-module', 'module-pipe-source', 'source_name=mic', `file=${fifo}`,
    'format=s16le', 'rate=16000', 'channels=1');
  session.run('pactl', 'set-default-source', 'mic');
  session.run('pactl', 'set-default-sink', 'out');
  await until('the microphone', () => session.run('pactl', 'get-default-source') === 'mic', 10000, logs);
  const feeder = session.spawn('/usr/bin/python3', [new URL('../audio/paced_mic.py', import.meta.url).pathname, fifo],
    { capture: true, input: true });
  const waiting = new Map();
  let pending = '';
  feeder.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const spoken = line.startsWith('spoken ') ? line.slice(7) : null;
      if (spoken !== null && waiting.has(spoken)) {
        waiting.get(spoken).shift()?.();
      }
    }
  });
  return {
    speak(rawFile) {
      return new Promise((resolve) => {
        if (!waiting.has(rawFile)) waiting.set(rawFile, []);
        waiting.get(rawFile).push(resolve);
        feeder.stdin.write(`${rawFile}\n`);
      });
    },
  };
}
