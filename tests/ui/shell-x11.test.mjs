// The main window in the real desktop shell: a setting changed in the page
// lands in settings.json. Starts its own Xvfb and openbox, runs the quorril
// executable with a private home, drives the page with the keyboard through
// xdotool, and stops everything it started by process id.
//
//   node --test tests/ui/shell-x11.test.mjs   (QUORRIL_BIN: the executable)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { sleep, startDesktop, startProgram } from './desktop-session.mjs';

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
