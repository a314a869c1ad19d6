// The main window's sections in the real desktop shell, used with the
// keyboard as a person would: a new dictation chord captured and used, voice
// mode turned on with its shortcut, and a configuration exported and imported
// again through the desktop's file dialogs.
//
//   node --test tests/ui/shell-sections-x11.test.mjs   (QUORRIL_BIN: the executable)
//   QUORRIL_SHELL_SHOT_DIR=<dir> keeps a picture of the screen after each step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { sleep, startDesktop, startProgram, until } from './desktop-session.mjs';

const BIN = process.env.QUORRIL_BIN;

function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// A sound server of the desktop's own, with a microphone that hears silence.
async function startSound(desktop) {
  desktop.spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--log-target=stderr',
    '-L', 'module-native-protocol-unix', '-L', 'module-null-sink sink_name=out', '-L', 'module-always-sink']);
  const pactl = (...args) => execFileSync('pactl', args, { env: desktop.env, stdio: 'ignore' });
  await until('the sound server', () => {
    try {
      pactl('info');
      return true;
    } catch {
      return false;
    }
  }, 10000);
  pactl('load-module', 'module-null-source', 'source_name=mic', 'rate=16000', 'channels=1');
  pactl('set-default-source', 'mic');
}

const DONE = { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true };

test('capture a dictation chord, use it, turn voice mode on, export and import the configuration', { skip: !BIN && 'QUORRIL_BIN not set', timeout: 170000 }, async () => {
  const desktop = await startDesktop({
    prefix: 'quorril-shell-sections-',
    settings: { onboarding: DONE, language: 'en', sound_enabled: false, overlay_mode: 'recording', log_level: 'debug' },
  });
  const s = {
    root: desktop.root,
    settingsFile: desktop.settingsFile,
    log: () => desktop.log,
    run: (...args) => desktop.run(...args),
    xdotool: (...args) => desktop.run('xdotool', ...args),
    shot: (file) => desktop.run('import', '-window', 'root', file),
  };
  try {
    await startSound(desktop);
    s.window = await startProgram(desktop, BIN);
  } catch (err) {
    await desktop.close();
    throw err;
  }
  await sleep(1000);
  const key = (...keys) => s.xdotool('key', '--delay', '150', ...keys);
  const step = (name) => {
    if (process.env.QUORRIL_SHELL_SHOT_DIR) {
      mkdirSync(process.env.QUORRIL_SHELL_SHOT_DIR, { recursive: true });
      s.shot(path.join(process.env.QUORRIL_SHELL_SHOT_DIR, `${name}.png`));
    }
  };
  const settings = () => readJson(s.settingsFile) || {};
  const fail = (what) => `${what}\nsettings.json: ${JSON.stringify(settings())}\n${s.log().slice(-4000)}`;
  // Opens a section from the navigation: a click on "General", then the arrow keys.
  const openSection = async (downs, end = false) => {
    s.xdotool('windowactivate', '--sync', s.window);
    s.xdotool('mousemove', '--window', s.window, '90', '142', 'click', '1');
    await sleep(400);
    if (end) key('End');
    else for (let i = 0; i < downs; i += 1) key('Down');
    await sleep(400);
  };
  const chord = async (keys, holdMs) => {
    for (const k of keys) {
      s.xdotool('keydown', k);
      await sleep(120);
    }
    await sleep(holdMs);
    for (const k of [...keys].reverse()) {
      s.xdotool('keyup', k);
      await sleep(60);
    }
  };
  try {
    // Shortcuts: General, Microphone & sound, Shortcuts. Tab reaches the
    // dictation chord's Change button.
    await openSection(2);
    key('Tab', 'Return');
    await sleep(500);
    // The chord as a person presses it: Ctrl, then Alt, then K, released in reverse.
    await chord(['ctrl', 'alt', 'k'], 300);
    await sleep(400);
    step('1-captured');
    key('Return');
    await until('the captured chord in settings.json', () => settings().record_shortcut === 'ctrl+alt+k', 8000)
      .catch((err) => { step('1-failed'); throw new Error(fail(err.message)); });

    // The new chord records; the old one no longer does. A click on the
    // heading takes the focus off the page's buttons first (Space would press
    // the focused one).
    s.xdotool('mousemove', '--window', s.window, '600', '30', 'click', '1');
    await sleep(300);
    const started = () => (s.log().match(/Started Standard recording/g) || []).length;
    const holding = chord(['ctrl', 'alt', 'k'], 1500);
    await until('a recording from the new chord', () => started() === 1, 5000)
      .catch((err) => { throw new Error(fail(err.message)); });
    step('2-recording');
    // No compositor here: the overlay takes the screen's usual visual (depth
    // 24), which draws opaque, instead of an alpha visual that shows black.
    const overlay = await until('the overlay', () => s.xdotool('search', '--onlyvisible', '--name', '^Recording$').split('\n')[0], 5000)
      .catch((err) => { throw new Error(fail(err.message)); });
    assert.match(s.run('xwininfo', '-id', overlay), /Depth: 24\b/);
    await holding;
    await until('the recording to stop', () => /Stopped recording/.test(s.log()), 10000)
      .catch((err) => { throw new Error(fail(err.message)); });
    await chord(['ctrl', 'space'], 600);
    await sleep(400);
    assert.equal(started(), 1, 'Ctrl+Space is no longer the dictation chord');

    // Voice mode: the page answers the shortcut by turning it on.
    assert.notEqual(settings().wake_word_enabled, true);
    await chord(['ctrl', 'shift', '0'], 300);
    await until('voice mode on', () => settings().wake_word_enabled === true, 8000)
      .catch((err) => { throw new Error(fail(err.message)); });

    // Export: Configuration is the last section; Tab passes the seven
    // categories to the Export button. The save dialog takes a whole path.
    const file = path.join(s.root, 'exported.quorril');
    await openSection(0, true);
    key('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
    await sleep(1500);
    step('3-save-dialog');
    key('ctrl+a');
    s.xdotool('type', '--delay', '20', file);
    key('Return');
    await until('the exported file', () => existsSync(file), 8000)
      .catch((err) => { step('3-failed'); throw new Error(fail(err.message)); });
    const exported = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(exported.version, 1);
    assert.equal(exported.categories.shortcuts.record_shortcut, 'ctrl+alt+k');
    assert.equal(exported.categories.voice_mode.wake_word_enabled, true);

    // Something else changes the dictation chord and the sound; the import
    // puts back what the file holds.
    const changed = settings();
    changed.record_shortcut = 'ctrl+shift+r';
    changed.sound_enabled = true;
    writeFileSync(s.settingsFile, JSON.stringify(changed, null, 2));
    await sleep(300);
    await openSection(0, true);
    key('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
    await sleep(1500);
    step('4-open-dialog');
    key('ctrl+l');
    await sleep(300);
    s.xdotool('type', '--delay', '20', file);
    await sleep(500);
    // The first Return may only close the location's completion.
    for (let i = 0; i < 3 && s.xdotool('search', '--onlyvisible', '--name', '^Import a configuration$'); i += 1) {
      key('Return');
      await sleep(800);
    }
    await sleep(700);
    step('4-preview');
    // The preview takes the focus on its Import button.
    key('Return');
    await until('the imported values in settings.json', () => settings().record_shortcut === 'ctrl+alt+k' && settings().sound_enabled === false, 10000)
      .catch((err) => { step('4-failed'); throw new Error(fail(err.message)); });
    step('5-imported');
  } finally {
    await desktop.close();
  }
});
