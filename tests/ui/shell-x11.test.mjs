// The main window in the real desktop shell: a setting changed in the page
// lands in settings.json, and the part of the window that the recording
// overlay covered is drawn again once the overlay hides, on a screen that
// does not composite windows. Starts its own Xvfb and openbox, runs the
// quorril executable with a private home, drives it with the keyboard through
// xdotool, and stops everything it started by process id.
//
//   node --test tests/ui/shell-x11.test.mjs   (QUORRIL_BIN: the executable)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { holdCtrlSpace, sleep, startDesktop, startProgram, until } from './desktop-session.mjs';

const BIN = process.env.QUORRIL_BIN;

function readSettings(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

test('a setting changed in the main window lands in settings.json', { skip: !BIN && 'QUORRIL_BIN not set' }, async () => {
  // A user past the first steps, so the window opens on the general options.
  const desktop = await startDesktop({
    prefix: 'quorril-shell-ui-',
    settings: {
      onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true },
      auto_insert: true,
      language: 'en',
      sound_enabled: false,
    },
  });
  try {
    const win = await startProgram(desktop, BIN);
    await sleep(1000);

    // From the section heading, Tab reaches the language, then the
    // automatic-insertion switch; Space turns it off. Should the keys be lost
    // (focus not yet in the window), try again from the heading.
    let changed = false;
    for (let attempt = 0; attempt < 6 && !changed; attempt += 1) {
      desktop.run('xdotool', 'windowactivate', '--sync', win);
      desktop.run('xdotool', 'mousemove', '--window', win, '300', '38', 'click', '1');
      await sleep(300);
      desktop.run('xdotool', 'key', '--delay', '120', 'Tab', 'Tab', 'space');
      const end = Date.now() + 3000;
      while (Date.now() < end && !changed) {
        await sleep(200);
        changed = readSettings(desktop.settingsFile)?.auto_insert === false;
      }
    }
    // QUORRIL_SHELL_SHOT=<file.png> keeps a picture of the screen for debugging.
    if (process.env.QUORRIL_SHELL_SHOT) desktop.run('import', '-window', 'root', process.env.QUORRIL_SHELL_SHOT);
    const stored = readSettings(desktop.settingsFile);
    assert.equal(stored?.auto_insert, false, `settings.json after the change:\n${JSON.stringify(stored)}\n${desktop.log}`);
    assert.equal(stored.sound_enabled, false, 'the other stored values are kept');
    assert.equal(stored.language, 'en');
  } finally {
    await desktop.close();
  }
});

// A window's position and size on the screen.
function geometry(desktop, win) {
  const info = desktop.run('xwininfo', '-id', win);
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s*(-?\\d+)`))?.[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

// How many pixels of `area` differ between two screenshots.
function differingPixels(a, b, area) {
  const crop = `${area.width}x${area.height}+${area.x}+${area.y}`;
  const out = spawnSync('compare', ['-metric', 'AE', '-fuzz', '1%', '-extract', crop, a, b, 'null:'], { encoding: 'utf8' });
  const count = Number.parseFloat(out.stderr);
  if (!Number.isFinite(count)) throw new Error(`compare: ${out.stderr}`);
  return count;
}

// The spread of the grey levels in `area` of a screenshot, from 0 (a flat
// block) to 1.
function spread(file, area) {
  const out = spawnSync('convert', [file, '-crop', `${area.width}x${area.height}+${area.x}+${area.y}`, '+repage',
    '-colorspace', 'gray', '-format', '%[standard-deviation]', 'info:'], { encoding: 'utf8' });
  const value = Number.parseFloat(out.stdout) / 65535;
  return Number.isFinite(value) ? value : 0;  // ImageMagick prints "-nan" for a flat block
}

test('the main window is drawn again where the overlay was, without a compositor', {
  skip: !BIN && 'QUORRIL_BIN not set',
  timeout: 120000,
}, async () => {
  const desktop = await startDesktop({
    prefix: 'quorril-shell-repaint-',
    settings: {
      onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true },
      language: 'en',
      sound_enabled: false,
    },
  });
  let shots = 0;
  const shot = () => {
    const file = path.join(desktop.root, `shot-${(shots += 1)}.png`);
    desktop.run('import', '-window', 'root', file);
    return file;
  };
  const overlayShown = () => desktop.run('xdotool', 'search', '--onlyvisible', '--classname', '^recording_overlay$');
  try {
    // No sound server: the dictation chord cannot open the microphone, and
    // the overlay shows its notice over the main window for a moment.
    desktop.env.PULSE_SERVER = `unix:${path.join(desktop.root, 'no-sound-server')}`;
    const win = await startProgram(desktop, BIN);
    const main = geometry(desktop, win);
    // The page has drawn its section (the right-hand side is no flat block
    // any more) and stays still.
    const content = { x: main.x + Math.floor(main.width / 2), y: main.y, width: Math.floor(main.width / 2), height: main.height };
    let previous = shot();
    const before = await until('the page drawn and still', async () => {
      await sleep(500);
      const next = shot();
      const settled = spread(next, content) > 0.02 && differingPixels(previous, next, main) === 0;
      previous = next;
      return settled && next;
    }, 30000, () => desktop.log);

    const overlay = await holdCtrlSpace((...args) => desktop.run('xdotool', ...args), async () => {
      const shown = await until('the overlay', overlayShown, 10000, () => desktop.log);
      await sleep(400);
      return shown;
    });
    const area = geometry(desktop, overlay);
    assert.ok(area.x >= main.x && area.y >= main.y && area.x + area.width <= main.x + main.width &&
      area.y + area.height <= main.y + main.height, `the overlay ${JSON.stringify(area)} lies on the main window ${JSON.stringify(main)}`);
    await until('the overlay to hide', () => !overlayShown(), 15000, () => desktop.log);
    await sleep(700);
    const after = shot();
    // QUORRIL_SHELL_SHOT=<file.png> keeps the picture after the hide for debugging.
    if (process.env.QUORRIL_SHELL_SHOT) desktop.run('cp', after, process.env.QUORRIL_SHELL_SHOT);

    // Where the overlay was, the screen shows what it showed before (an
    // undrawn block would be the window's plain background).
    const differing = differingPixels(before, after, area);
    assert.ok(differing < area.width * area.height * 0.02,
      `${differing} of ${area.width * area.height} pixels where the overlay was differ after it hid`);
  } finally {
    await desktop.close();
  }
});
