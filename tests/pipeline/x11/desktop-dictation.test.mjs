// A whole dictation the way a user's voice travels: the real program on an
// Xvfb desktop with openbox, a PulseAudio server of its own whose microphone
// speaks at a real pace, the record chord held and released through XTest as
// a person does (both release orders), and the text read back from a real
// GTK text field, with the user's clipboard content back afterwards and the
// cancel chord left to the field while nothing records; a hold without
// speech pastes nothing.
//
//   QUORRIL_BIN=build/bin/quorril QUORRIL_ENTRY_APP=build/tests/pipeline_x11_entry \
//     node --test tests/pipeline/x11/desktop-dictation.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { DICTATION_SETTINGS, holdCtrlSpace, readJson, sleep, startDesktop, startMicrophone, startProgram, until, wordEdits, words } from '../../ui/desktop-session.mjs';

const BIN = process.env.QUORRIL_BIN;
const ENTRY_APP = process.env.QUORRIL_ENTRY_APP;
// A sentence in words the demo speech model knows, not one it was trained on,
// that it hears within two words whatever silence comes before and after.
const SENTENCE = 'the single most important word in the world';

test('a spoken sentence goes through the sound server into a GTK field, the chord released in either order', {
  skip: !(BIN && ENTRY_APP) && 'QUORRIL_BIN or QUORRIL_ENTRY_APP not set',
  timeout: 150000,
}, async () => {
  const desktop = await startDesktop({
    prefix: 'quorril-desktop-dictation-',
    settings: { ...DICTATION_SETTINGS, log_level: 'debug' },
  });
  const logs = () => desktop.log;
  const xdotool = (...args) => desktop.run('xdotool', ...args);
  try {
    const wav = path.join(desktop.root, 'speech.wav');
    const raw = path.join(desktop.root, 'speech.raw');
    execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, `${SENTENCE}.`]);
    execFileSync('sox', [wav, '-t', 'raw', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', raw]);
    const mic = await startMicrophone(desktop);
    await startProgram(desktop, BIN);

    const fieldFile = path.join(desktop.root, 'field.txt');
    desktop.spawn(ENTRY_APP, [fieldFile]);
    await until('the text field', () => existsSync(`${fieldFile}.ready`), 15000, logs);
    await sleep(800);
    const field = () => (existsSync(fieldFile) ? readFileSync(fieldFile, 'utf8') : '');

    // What the user had copied before dictating.
    const userCopy = path.join(desktop.root, 'user-copy.txt');
    writeFileSync(userCopy, "the user's clipboard");
    desktop.spawn('xclip', ['-selection', 'clipboard', '-i', userCopy]);
    await until('the user copy', () => desktop.run('xclip', '-selection', 'clipboard', '-o') === "the user's clipboard", 5000, logs);

    const historyFile = path.join(desktop.dataDir, 'history.json');
    // The second key goes up 60 ms after the first, or, in the last case,
    // well after the transcript is ready: the paste must wait for it, since
    // until then the keyboard is still the program's.
    const orders = [
      ['Space released before Ctrl', ['space', 'ctrl'], 60],
      ['Ctrl released before Space', ['ctrl', 'space'], 60],
      ['Ctrl released, Space a second later', ['ctrl', 'space'], 1000],
    ];
    const keysFile = `${fieldFile}.keys`;
    const keysPressed = () => (existsSync(keysFile) ? readFileSync(keysFile, 'utf8').split('\n').filter(Boolean) : []);
    for (const [index, [order, [first, second], gap]] of orders.entries()) {
      xdotool('key', 'ctrl+a', 'Delete');
      await until(`an empty field (${order})`, () => field() === '', 5000, logs);
      const keysBefore = keysPressed().length;
      // Start speaking a moment after the chord is down, release a moment
      // after the last word.
      await holdCtrlSpace(xdotool, async () => {
        await sleep(500);
        await mic.speak(raw);
        await sleep(500);
      }, { release: [first, second], gap });

      const entry = await until(`the transcript in the history (${order})`, () => {
        const entries = readJson(historyFile)?.entries ?? [];
        return entries.length === index + 1 ? entries[0] : null;
      }, 30000, logs);
      const heard = entry.text;
      console.log(`${order}: heard "${heard}"`);
      // The demo model may mishear a word or two.
      assert.ok(wordEdits(words(heard), words(SENTENCE)) <= 2, `${order}: heard "${heard}" for "${SENTENCE}"`);
      // Exactly the transcript: no auto-repeated Space and no other key of
      // the chord reached the field.
      await until(`the text in the field (${order})`, () => field() === heard, 10000,
        () => `field: ${JSON.stringify(field())}\nheard: ${JSON.stringify(heard)}\n${logs()}`);
      await sleep(300);
      assert.equal(field(), heard, order);
      // The field saw Ctrl (pressed before the chord was complete) and the
      // paste's Ctrl+V, but never the chord's Space, held or repeated.
      const keys = keysPressed().slice(keysBefore);
      assert.ok(!keys.includes('space'), `${order}: keys that reached the field: ${keys}`);
      assert.ok(keys.includes('v'), `${order}: the paste reached the field: ${keys}`);
      assert.equal(desktop.run('xclip', '-selection', 'clipboard', '-o'), "the user's clipboard", `${order}: the user's clipboard is back`);
    }

    // With no recording running, the cancel chord (Ctrl+BackSpace) is the
    // field's own again: it deletes the last word.
    const dictated = words(field());
    xdotool('key', 'ctrl+BackSpace');
    await until('the last word deleted', () => words(field()).length === dictated.length - 1, 5000,
      () => `field: ${JSON.stringify(field())}`);
    assert.deepEqual(words(field()), dictated.slice(0, -1));

    // A 4 s hold of the chord without a word spoken: nothing is pasted and
    // nothing is kept in the history.
    const before = field();
    const emptyRuns = () => desktop.log.split('Empty transcription, skipping paste').length - 1;
    const emptyBefore = emptyRuns();
    await holdCtrlSpace(xdotool, () => sleep(4000));
    const kept = () => (readJson(historyFile)?.entries ?? []).length;
    await until('the silent dictation to end', () => emptyRuns() > emptyBefore || kept() > orders.length, 30000, logs);
    await sleep(500);
    assert.equal(kept(), orders.length, `a hold without speech was heard as "${readJson(historyFile)?.entries?.[0]?.text}"`);
    assert.equal(field(), before, 'a hold without speech changed the field');
  } finally {
    // QUORRIL_DICTATION_SHOT=<file.png> keeps a picture of the screen for debugging.
    if (process.env.QUORRIL_DICTATION_SHOT) desktop.run('import', '-window', 'root', process.env.QUORRIL_DICTATION_SHOT);
    await desktop.close();
  }
});
