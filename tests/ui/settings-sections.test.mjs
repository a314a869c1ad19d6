// The shortcut, voice-mode, language-model, local-API and configuration
// sections of the main window against the development harness.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, lastCall, launch, openPage, waitForCalls } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env?.close(); });

const DONE = { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true };

async function open(section, init = {}) {
  const opened = await openPage(env, 'index.html', { init: { ...init, settings: { onboarding: DONE, ...(init.settings || {}) } } });
  await opened.page.click(`.nav-item[data-section="${section}"]`);
  await opened.page.waitForSelector(`#section-${section}:not([hidden])`);
  return opened;
}

const row = (key) => `.row[data-binding="${key}"]`;
const keysOf = (page, key) => page.$$eval(`${row(key)} kbd`, (els) => els.map((e) => e.textContent));
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__harness.emit(e, p), [event, payload]);

function noProblems(problems) {
  assert.deepEqual(problems, [], 'console errors, page errors or CSP violations');
}

describe('shortcuts', () => {
  test('a chord captured by the native side is saved with Enter; Space and Escape do not act on the page', async () => {
    const { page, context, problems } = await open('shortcut');
    await page.click(`${row('record_shortcut')} .binding-change`);
    await waitForCalls(page, 'start_shortcut_capture');
    await page.waitForSelector(`${row('record_shortcut')}.is-capturing .capture-prompt`);
    // Save stays off until a key came in.
    assert.equal(await page.isDisabled(`${row('record_shortcut')} .binding-save`), true);
    await page.keyboard.press('Enter');
    assert.equal((await callsOf(page, 'set_record_shortcut')).length, 0);

    await emit(page, 'shortcut-capture-update', { keys: 'ctrl' });
    await emit(page, 'shortcut-capture-update', { keys: 'ctrl+alt+k' });
    await page.waitForFunction(() => document.querySelectorAll('.row[data-binding="record_shortcut"] kbd').length === 3);
    assert.deepEqual(await keysOf(page, 'record_shortcut'), ['Ctrl', 'Alt', 'K']);
    // Space while a button has the focus must not press it.
    await page.keyboard.press('Space');
    assert.ok(await page.isVisible(`${row('record_shortcut')}.is-capturing`));
    await page.keyboard.press('Enter');
    assert.deepEqual((await lastCall(page, 'set_record_shortcut')).args, { binding: 'ctrl+alt+k' });
    await waitForCalls(page, 'stop_shortcut_capture');
    await page.waitForFunction(() => !document.querySelector('.row.is-capturing'));
    assert.equal(await page.evaluate(() => window.__harness.state.settings.record_shortcut), 'ctrl+alt+k');
    assert.deepEqual(await keysOf(page, 'record_shortcut'), ['Ctrl', 'Alt', 'K']);

    // Escape leaves the binding as it was.
    await page.click(`${row('llm_transform_2_shortcut')} .binding-change`);
    await waitForCalls(page, 'start_shortcut_capture', 2);
    await emit(page, 'shortcut-capture-update', { keys: 'f9' });
    await page.waitForFunction(() => document.querySelector('.row[data-binding="llm_transform_2_shortcut"] kbd')?.textContent === 'F9');
    await page.keyboard.press('Escape');
    await waitForCalls(page, 'stop_shortcut_capture', 2);
    assert.equal((await callsOf(page, 'set_llm_transform_shortcut')).length, 0);
    assert.deepEqual(await keysOf(page, 'llm_transform_2_shortcut'), ['Ctrl', 'Alt', 'Shift', '2']);

    // A transform binding goes through the shared setter with its index.
    await page.click(`${row('llm_transform_3_shortcut')} .binding-change`);
    await emit(page, 'shortcut-capture-update', { keys: 'ctrl+alt+t' });
    await page.click(`${row('llm_transform_3_shortcut')} .binding-save`);
    assert.deepEqual((await lastCall(page, 'set_llm_transform_shortcut')).args, { index: 2, binding: 'ctrl+alt+t' });
    noProblems(problems);
    await context.close();
  });

  test('a refused chord shows the command\'s error in its row; no running poller means no capture', async () => {
    const { page, context } = await open('shortcut');
    await page.evaluate(() => window.__harness.fail('set_command_shortcut', 'Invalid shortcut'));
    await page.click(`${row('command_shortcut')} .binding-change`);
    await emit(page, 'shortcut-capture-update', { keys: 'key92' });
    await page.waitForSelector(`${row('command_shortcut')} .binding-save:not([disabled])`);
    await page.click(`${row('command_shortcut')} .binding-save`);
    await page.waitForSelector(`${row('command_shortcut')} .field-error`);
    assert.match(await page.textContent(`${row('command_shortcut')} .field-error`), /Invalid shortcut/);
    assert.deepEqual(await keysOf(page, 'command_shortcut'), ['Ctrl', 'Shift', 'X'], 'the stored chord stays');

    await page.evaluate(() => { window.__harness.state.pollingStarted = false; });
    await page.click(`${row('cancel_shortcut')} .binding-change`);
    await waitForCalls(page, 'stop_shortcut_capture', 2);
    await page.waitForSelector(`${row('cancel_shortcut')} .field-error`);
    assert.equal(await page.isVisible(`${row('cancel_shortcut')}.is-capturing`), false);
    await context.close();
  });

  test('two bindings on one chord are flagged, as is a chord that fires while typing', async () => {
    const { page, context } = await open('shortcut', { settings: { command_shortcut: 'Space + Ctrl', cancel_shortcut: 'k' } });
    assert.match(await page.textContent(`${row('record_shortcut')} .binding-conflict`), /Command mode/);
    assert.match(await page.textContent(`${row('command_shortcut')} .binding-conflict`), /Dictate/);
    assert.equal(await page.$(`${row('last_transcript_shortcut')} .binding-conflict`), null, 'an extra modifier makes another chord');
    assert.ok(await page.isVisible(`${row('cancel_shortcut')} .binding-typing`));
    assert.equal(await page.$(`${row('record_shortcut')} .binding-typing`), null);
    await context.close();
  });
});

describe('voice mode', () => {
  test('the toggle request flips voice mode; the listening state follows the events; a refused phrase shows why', async () => {
    const { page, context, problems } = await open('voice');
    assert.equal(await page.textContent('#voice-state'), 'Off');
    assert.match(await page.textContent('#voice-toggle-help'), /Ctrl\+Shift\+0/);
    await emit(page, 'voice-mode-toggle-requested', null);
    assert.deepEqual((await lastCall(page, 'set_wake_word_enabled')).args, { enabled: true });
    await page.waitForFunction(() => document.querySelector('#voice-enabled').checked);
    await emit(page, 'wake-word-listening', false);
    await page.waitForFunction(() => document.querySelector('#voice-state').textContent === 'Paused while recording');
    await emit(page, 'wake-word-listening', true);
    await page.waitForFunction(() => document.querySelector('#voice-state').textContent === 'Listening');
    await emit(page, 'voice-mode-toggle-requested', null);
    await waitForCalls(page, 'set_wake_word_enabled', 2);
    assert.deepEqual((await lastCall(page, 'set_wake_word_enabled')).args, { enabled: false });
    await page.waitForFunction(() => !document.querySelector('#voice-enabled').checked);

    // The record phrase in other letters is still the record phrase.
    await page.fill('#voice-wake_word_command', '  OK   Jovrek ');
    await page.press('#voice-wake_word_command', 'Enter');
    await page.waitForSelector('.row.has-error #voice-wake_word_command');
    assert.match(await page.textContent('#voice-phrases .field-error'), /already used by another action/);
    assert.equal(await page.$eval('#voice-wake_word_command', (e) => e.value), '  OK   Jovrek ', 'the text stays for the user to fix');
    assert.equal(await page.evaluate(() => window.__harness.state.settings.wake_word_command), 'jovrek command');
    noProblems(problems.filter((p) => !p.includes('already used')));
    await context.close();
  });
});

describe('language models', () => {
  test('switch, templates, modes and the remote provider behind the privacy agreement', async () => {
    const { page, context, problems } = await open('llm');
    const stored = () => page.evaluate(() => window.__harness.state.llm);
    await page.click('#llm-enabled');
    await waitForCalls(page, 'set_llm_connect_settings');
    assert.equal((await stored()).enabled, true);
    assert.equal((await stored()).onboarding_completed, true, 'turning it on completes the set-up');

    await page.fill('#llm-mode-0-prompt', 'Fix: {{TRANSCRIPT}}');
    await page.fill('#llm-mode-0-model', 'llama3.2');
    await waitForCalls(page, 'set_llm_connect_settings', 2);
    await page.click('#llm-add-mode');
    await page.waitForSelector('#llm-mode-1-name');
    const modes = (await stored()).modes;
    assert.equal(modes.length, 2);
    assert.equal(modes[0].prompt, 'Fix: {{TRANSCRIPT}}');
    assert.equal(modes[0].model, 'llama3.2');
    await page.check('#llm-mode-1-active');
    await page.waitForFunction(() => window.__harness.state.llm.active_mode_index === 1);

    // The remote provider waits for the agreement.
    const saves = (await callsOf(page, 'set_llm_connect_settings')).length;
    await page.selectOption('#llm-mode-1-provider', 'remote');
    await page.waitForSelector('.mode-card[data-index="1"] .field-error, .mode-card[data-index="1"] .has-error, #toasts .toast-error');
    assert.equal((await callsOf(page, 'set_llm_connect_settings')).length, saves);
    assert.equal(await page.$eval('#llm-mode-1-provider', (e) => e.value), 'local');
    await page.click('#llm-privacy');
    await page.waitForFunction(() => window.__harness.state.llm.remote_privacy_acknowledged);
    await page.selectOption('#llm-mode-1-provider', 'remote');
    await page.waitForFunction(() => window.__harness.state.llm.modes[1].provider === 'remote');

    // Four modes at most.
    await page.click('#llm-add-mode');
    await page.waitForSelector('#llm-mode-2-name');
    await page.click('#llm-add-mode');
    await page.waitForSelector('#llm-mode-3-name');
    assert.equal(await page.isDisabled('#llm-add-mode'), true);
    await page.click('.mode-card[data-index="3"] .mode-remove');
    await page.waitForFunction(() => window.__harness.state.llm.modes.length === 3);

    // Another window changed the record.
    await page.evaluate(() => {
      const next = JSON.parse(JSON.stringify(window.__harness.state.llm));
      next.modes[0].name = 'Email';
      window.__harness.emit('llm-settings-updated', next);
    });
    await page.waitForFunction(() => document.querySelector('#llm-mode-0-name').value === 'Email');
    assert.match(await page.textContent('#llm-transforms'), /Prompt mode 1: Email/);
    noProblems(problems.filter((p) => !p.includes('Agree to send')));
    await context.close();
  });

  test('server checks show their results, the download shows its progress, the key is only shown masked', async () => {
    const { page, context } = await open('llm', { llmServer: { reachable: true, models: ['llama3.2'], pullStepMs: 150 } });
    await page.click('#llm-test');
    await page.waitForFunction(() => document.querySelector('#llm-test-result').textContent === 'The server answers.');
    await page.click('#llm-local-models');
    await page.waitForFunction(() => /1 models: llama3.2/.test(document.querySelector('#llm-local-models-result').textContent));
    assert.deepEqual(await page.$$eval('#llm-models-local option', (els) => els.map((e) => e.value)), ['llama3.2']);

    await page.fill('#llm-pull-model', 'mistral');
    await page.click('#llm-pull');
    await page.waitForFunction(() => /pulling mistral: 50 %/.test(document.querySelector('#llm-pull-status').textContent));
    assert.equal(await page.$eval('#llm-pull-bar', (e) => e.value), 0.5);
    await page.waitForFunction(() => document.querySelector('#llm-pull-status').textContent === 'mistral is ready.');
    assert.deepEqual((await lastCall(page, 'pull_ollama_model')).args, { url: 'http://127.0.0.1:11434/api', model: 'mistral' });

    await page.evaluate(() => { window.__harness.state.llmServer.reachable = false; });
    await page.click('#llm-test');
    await page.waitForFunction(() => document.querySelector('#llm-test-result').classList.contains('text-error'));
    assert.match(await page.textContent('#llm-test-result'), /^Connection failed: /);

    await page.fill('#llm-key', 'sk-abcdefghijkl');
    await page.click('#llm-key-save');
    await page.waitForFunction(() => /••••••••ijkl/.test(document.querySelector('#llm-key-masked').textContent));
    assert.equal(await page.$eval('#llm-key', (e) => e.value), '', 'the key leaves the field once stored');
    assert.ok(!(await page.textContent('#section-llm')).includes('sk-abcdefghijkl'));
    await context.close();
  });

  test('an origin brought by an import is asked about before the key goes there', async () => {
    const { page, context } = await open('llm', { pendingRemoteOrigin: 'https://llm.example.test' });
    await page.waitForSelector('#llm-origin:not([hidden])');
    assert.match(await page.textContent('#llm-origin-text'), /https:\/\/llm\.example\.test/);
    await page.click('#llm-origin-allow');
    assert.deepEqual((await lastCall(page, 'confirm_remote_origin')).args, { origin: 'https://llm.example.test' });
    await page.waitForSelector('#llm-origin', { state: 'hidden' });
    await context.close();
  });
});

describe('local API', () => {
  test('status, a busy port, a refused port and the address to post to', async () => {
    const { page, context } = await open('api', { apiPortBusy: true });
    assert.equal(await page.textContent('#api-status'), 'Stopped');
    await page.click('#api-start');
    await page.waitForFunction(() => document.querySelector('#api-status').textContent === 'Port in use');
    assert.equal(await page.textContent('#api-status-message'), 'Port 4800 is already in use');

    await page.fill('#api-port', '80');
    await page.press('#api-port', 'Tab');
    await page.waitForSelector('.row.has-error #api-port');
    assert.match(await page.textContent('#section-api .field-error'), /Port must be between 1024 and 65535/);
    await page.waitForFunction(() => document.querySelector('#api-port').value === '4800');

    await page.evaluate(() => { window.__harness.state.apiPortBusy = false; });
    await page.fill('#api-port', '5123');
    await page.press('#api-port', 'Tab');
    await page.waitForFunction(() => window.__harness.state.settings.api_port === 5123);
    await page.click('#api-start');
    await page.waitForFunction(() => document.querySelector('#api-status').textContent === 'Running');
    assert.equal(await page.textContent('#api-address'), 'http://127.0.0.1:5123/api/transcribe');
    assert.equal(await page.textContent('#api-curl'), 'curl -F "audio=@recording.wav" http://127.0.0.1:5123/api/transcribe');
    assert.ok(await page.isVisible('#api-stop'));
    await context.close();
  });
});

describe('configuration', () => {
  test('an export reads back through the preview and a merge import applies it', async () => {
    const { page, context, problems } = await open('config', {
      dialogPath: '/home/me/setup',
      settings: { record_shortcut: 'ctrl+alt+r', sound_volume: 70, wake_word_record: 'hey jovrek' },
      dictionary: ['Kubernetes', 'Paris'],
    });
    // Only some parts.
    await page.uncheck('#config-export-smartmic');
    await page.uncheck('#config-export-formatting_rules');
    await page.click('#config-export');
    const write = await lastCall(page, 'write_quorril_file');
    assert.equal(write.args.filePath, '/home/me/setup.quorril', 'the extension is added');
    const file = JSON.parse(write.args.content);
    assert.equal(file.version, 1);
    assert.deepEqual(Object.keys(file.categories), ['settings', 'shortcuts', 'voice_mode', 'llm_connect', 'dictionary']);
    assert.equal(file.categories.shortcuts.record_shortcut, 'ctrl+alt+r');
    assert.equal(file.categories.settings.sound_volume, 70);
    assert.equal(file.categories.settings.record_shortcut, undefined, 'each field sits in its own category');
    await page.waitForFunction(() => document.querySelector('#config-export-result').classList.contains('text-ok'));

    // The installation changes, then the file comes back.
    await page.evaluate(() => {
      const st = window.__harness.state;
      st.settings.record_shortcut = 'ctrl+space';
      st.settings.sound_volume = 50;
      st.settings.wake_word_command = 'hey jovrek';
      st.settings.wake_word_record = 'ok jovrek';
      st.dictionary = ['paris', 'Lyon'];
      st.dialogPath = '/home/me/setup.quorril';
    });
    await page.click('#config-open');
    await page.waitForSelector('#config-preview:not([hidden])');
    assert.deepEqual(await page.$$eval('#config-preview-list li', (els) => els.map((e) => e.dataset.category)),
      ['settings', 'shortcuts', 'voice_mode', 'llm_connect', 'dictionary']);
    assert.match(await page.textContent('#config-preview-list li[data-category="dictionary"]'), /2 words/);
    await page.check('input[name="config-strategy"][value="merge"]');
    await page.click('#config-apply');
    await page.waitForFunction(() => /Configuration imported/.test(document.querySelector('#config-import-result').textContent));
    const st = await page.evaluate(() => window.__harness.state);
    assert.equal(st.settings.record_shortcut, 'ctrl+alt+r');
    assert.equal(st.settings.sound_volume, 70);
    // Swapped phrases: neither setter saw a conflict on the way.
    assert.equal(st.settings.wake_word_record, 'hey jovrek');
    assert.equal(st.settings.wake_word_command, 'jovrek command');
    assert.deepEqual(st.dictionary, ['paris', 'Lyon', 'Kubernetes'], 'a merge adds only new words, ignoring case');
    assert.match(await page.textContent('#config-import-result'), /Updated: General settings, Shortcuts, Voice mode, Prompt modes, Dictionary\./);
    assert.equal((await callsOf(page, 'set_persist_history')).length, 0, 'unchanged values are not set again');
    assert.equal(await page.isVisible('#config-preview'), false);
    noProblems(problems);
    await context.close();
  });

  test('a damaged file, a newer format and a refused value are reported; nothing is applied from a bad file', async () => {
    const files = {
      '/c/bad.quorril': '{"version": 1, "categories": ',
      '/c/new.quorril': JSON.stringify({ version: 2, app_version: 'x', exported_at: 'y', categories: {} }),
      '/c/typed.quorril': JSON.stringify({ version: 1, app_version: 'x', exported_at: 'y', categories: { settings: { sound_volume: 300 } } }),
      '/c/port.quorril': JSON.stringify({ version: 1, app_version: 'x', exported_at: 'y', categories: { settings: { api_port: 80, language: 'fr' } } }),
    };
    const { page, context } = await open('config', { files });
    const openFile = async (path) => {
      await page.evaluate((p) => { window.__harness.state.dialogPath = p; }, path);
      await page.click('#config-open');
    };
    await openFile('/c/bad.quorril');
    await page.waitForFunction(() => /not a Quorril configuration/.test(document.querySelector('#config-import-result').textContent));
    assert.equal(await page.isVisible('#config-preview'), false);
    await openFile('/c/new.quorril');
    await page.waitForFunction(() => /format version 2/.test(document.querySelector('#config-import-result').textContent));
    await openFile('/c/typed.quorril');
    await page.waitForFunction(() => /not a Quorril configuration/.test(document.querySelector('#config-import-result').textContent));
    await openFile('/c/missing.quorril');
    await page.waitForFunction(() => /No such file/.test(document.querySelector('#config-import-result').textContent));

    await openFile('/c/port.quorril');
    await page.waitForSelector('#config-preview:not([hidden])');
    await page.click('#config-apply');
    await page.waitForFunction(() => /not accepted/.test(document.querySelector('#config-import-result').textContent));
    assert.match(await page.textContent('#config-import-result'), /api_port.*Port must be between 1024 and 65535/);
    assert.equal(await page.evaluate(() => window.__harness.state.settings.language), 'fr', 'the other values are applied');
    await page.waitForFunction(() => document.documentElement.lang === 'fr');
    await context.close();
  });
});
