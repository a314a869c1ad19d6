// A whole dictation with the Windows build under Wine, the way a user's voice
// travels: quorril.exe on an Xvfb desktop with openbox, a PulseAudio server of
// its own whose microphone hears speech played at its real pace (the monitor
// of a sink of its own: Wine's capture hears nothing of a pipe source), read
// through WASAPI, Ctrl+Space held and released through XTest as a person
// does (its Space kept from Notepad), and the text pasted into Wine's Notepad
// and nothing else, read back through the clipboard the way a user would copy
// it, with the user's clipboard content back in between.
//
//   QUORRIL_WINE_RUN=tests/windows/wine-run QUORRIL_WINE_PREFIX=<prefix> \
//   QUORRIL_EXE=build-windows/bin/quorril.exe node --test tests/windows/wine-dictation.test.mjs
//
// QUORRIL_DICTATION_SHOT=<file.png> keeps a picture of the screen once the
// text is in Notepad.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { DICTATION_SETTINGS, holdCtrlSpace, readJson, sleep, startDesktop, until, wordEdits, words } from '../ui/desktop-session.mjs';

const WINE_RUN = process.env.QUORRIL_WINE_RUN;
const PREFIX = process.env.QUORRIL_WINE_PREFIX;
const EXE = process.env.QUORRIL_EXE;
// A sentence in words the demo speech model knows, not one it was trained on.
const SENTENCE = 'it is only with the heart one can see clearly';

// A sound server of the desktop's own: the program plays into the null sink
// "out" and records the monitor of the null sink "voice", into which
// speak(wavFile) plays speech at its real pace (resolving at its end). Start
// it before the program.
async function startVoice(desktop) {
  desktop.spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--log-target=stderr',
    '-L', 'module-native-protocol-unix', '-L', 'module-null-sink sink_name=out',
    '-L', 'module-null-sink sink_name=voice', '-L', 'module-always-sink'], { capture: true });
  const logs = () => desktop.log;
  await until('the sound server', () => desktop.run('pactl', 'info'), 20000, logs);
  desktop.run('pactl', 'set-default-sink', 'out');
  desktop.run('pactl', 'set-default-source', 'voice.monitor');
  await until('the microphone', () => desktop.run('pactl', 'get-default-source') === 'voice.monitor', 10000, logs);
  return {
    speak(wavFile) {
      return new Promise((resolve) => desktop.spawn('paplay', ['-d', 'voice', wavFile]).on('exit', resolve));
    },
  };
}

// The prefix's Wine processes: waited for before the test (a server left by
// an earlier run belongs to a display that is gone), ended after it.
function wineserver(env, flag) {
  spawnSync('wineserver', [flag], { env: { ...env, WINEPREFIX: PREFIX }, stdio: 'ignore', timeout: 30000 });
}

test('a sentence spoken while Ctrl+Space is held is pasted into Notepad under Wine', {
  skip: !(WINE_RUN && PREFIX && EXE) && 'QUORRIL_WINE_RUN, QUORRIL_WINE_PREFIX or QUORRIL_EXE not set',
  timeout: 240000,
}, async () => {
  const desktop = await startDesktop({ prefix: 'quorril-wine-dictation-', settings: {} });
  desktop.env = { ...desktop.env, QUORRIL_WINE_DISPLAY: desktop.env.DISPLAY };
  const logs = () => desktop.log;
  const xdotool = (...args) => desktop.run('xdotool', ...args);
  // The clipboard's text as it is (desktop.run trims what it reads).
  const clipboard = () => {
    try {
      return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env: desktop.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';
    }
  };
  wineserver(desktop.env, '-w');
  try {
    const wav = path.join(desktop.root, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, `${SENTENCE}.`]);
    const mic = await startVoice(desktop);

    // The user's application data folder as Windows names it, on the
    // prefix's drive C:, with the settings of a user past the onboarding.
    const appData = execFileSync(WINE_RUN, [PREFIX, 'cmd', '/c', 'echo %APPDATA%'], { env: desktop.env, encoding: 'utf8' }).trim();
    assert.match(appData, /^C:\\/, `the roaming application data folder: ${appData}`);
    const dataDir = path.join(PREFIX, 'drive_c', ...appData.slice(3).split('\\'), 'com.tandrel.quorril');
    rmSync(dataDir, { recursive: true, force: true });
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(DICTATION_SETTINGS, null, 2));

    desktop.spawn(WINE_RUN, [PREFIX, EXE], { capture: true });
    await until('the program to start', () => logs().includes('Showing main window'), 60000, logs);
    await until('the speech model', () => logs().includes('Transcription engine initialized and ready'), 60000, logs);

    desktop.spawn(WINE_RUN, [PREFIX, 'notepad']);
    const notepad = await until('Notepad', () => xdotool('search', '--onlyvisible', '--name', 'Notepad').split('\n')[0], 30000, logs);
    // Clicked into, as a user does before dictating.
    xdotool('windowactivate', '--sync', notepad);
    xdotool('mousemove', '--window', notepad, '200', '150', 'click', '1');
    await sleep(500);

    // What the user had copied before dictating.
    const userCopy = path.join(desktop.root, 'user-copy.txt');
    writeFileSync(userCopy, "the user's clipboard");
    desktop.spawn('xclip', ['-selection', 'clipboard', '-i', userCopy]);
    await until('the user copy', () => clipboard() === "the user's clipboard", 5000, logs);

    // Speech a moment after the chord is down; Space released a moment
    // after the last word, then Ctrl.
    await holdCtrlSpace(xdotool, async () => {
      await sleep(500);
      await mic.speak(wav);
      await sleep(500);
    });

    const historyFile = path.join(dataDir, 'history.json');
    const entry = await until('the transcript in the history', () => readJson(historyFile)?.entries?.[0], 60000, logs);
    const heard = entry.text;
    console.log(`heard "${heard}"`);
    assert.ok(wordEdits(words(heard), words(SENTENCE)) <= 2, `heard "${heard}" for "${SENTENCE}"`);

    // The paste is done and the user's clipboard is back.
    await until("the user's clipboard back", () => clipboard() === "the user's clipboard", 10000,
      () => `clipboard: ${JSON.stringify(clipboard())}\n${logs()}`);
    const shot = process.env.QUORRIL_DICTATION_SHOT;
    if (shot) desktop.run('import', '-window', 'root', shot);
    // Notepad's text, copied out of it as a user would.
    xdotool('windowactivate', '--sync', notepad);
    const pasted = await until('the text in Notepad', () => {
      xdotool('key', '--clearmodifiers', 'ctrl+a', 'ctrl+c');
      const text = clipboard();
      return text !== "the user's clipboard" && text;
    }, 10000, logs);
    // The transcript whole, at the caret, and nothing else: the held chord's
    // Space and its repeats never reached Notepad.
    assert.equal(pasted, heard, 'the transcript alone reached Notepad');
  } finally {
    wineserver(desktop.env, '-k');
    await desktop.close();
  }
});
