// The main window against the development harness, in headless chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, lastCall, launch, openPage, waitForCalls } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env?.close(); });

async function open(init, options = {}) {
  const opened = await openPage(env, 'index.html', { init, ...options });
  return opened;
}

async function section(page, name) {
  await page.click(`.nav-item[data-section="${name}"]`);
  await page.waitForSelector(`#section-${name}:not([hidden])`);
}

// Sets a range or a select and fires the events a user's change fires.
async function setValue(page, selector, value) {
  await page.$eval(selector, (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

function noProblems(problems) {
  assert.deepEqual(problems, [], 'console errors, page errors or CSP violations');
}

describe('main window', () => {
  test('every section renders its controls from the stored values, in English and French', async () => {
    const { page, context, problems } = await open({
      settings: { sound_volume: 70, overlay_mode: 'always', record_shortcut: 'ctrl+alt+d', log_level: 'DEBUG' },
    });
    const sections = {
      start: ['#onboarding-steps .step', '#practice'],
      general: ['#language', '#auto-insert', '#paste-method', '#copy-to-clipboard', '#remove-hesitations', '#persist-history', '#keep-recordings', '#log-level', '#show-in-dock'],
      audio: ['#mic', '#mic-meter', '#sound-enabled', '#sound-volume', '#lower-output', '#output-volume'],
      shortcut: ['.row[data-binding="record_shortcut"] kbd', '.row[data-binding="llm_transform_4_shortcut"] .binding-change', '#record-mode', '#cancel-recording'],
      voice: ['#voice-enabled', '#voice-state', '#voice-wake_word_record', '#voice-wake_word_submit', '#voice-mode-0', '#voice-auto-enter', '#voice-silence'],
      llm: ['#llm-enabled', '#llm-url', '#llm-test', '#llm-pull-model', '#llm-privacy', '#llm-remote-url', '#llm-key', '#llm-modes .mode-card', '#llm-command-enabled', '#llm-transforms .row'],
      api: ['#api-enabled', '#api-port', '#api-status', '#api-start', '#api-address', '#api-curl'],
      config: ['#config-export-categories input', '#config-export', '#config-open'],
      dictionary: ['#dictionary-word', '#dictionary-list .chip', '#dictionary-path', '#dictionary-import', '#dictionary-export'],
      formatting: ['#fmt-short-text', '#fmt-space-punct', '#fmt-trailing-space', '#fmt-numbers', '#fmt-numbers-lang', '#rules .rule'],
      overlay: ['#overlay-mode', '#overlay-position', '#overlay-size', '#streaming-preview', '#streaming-width', '#result-panel-mode', '#result-panel-duration'],
      history: ['#history-list .history-item', '#history-clear'],
      stats: ['#stat-speed', '#stat-words', '#stat-audio', '#stat-saved'],
    };
    for (const [name, selectors] of Object.entries(sections)) {
      await section(page, name);
      const heading = await page.textContent(`#section-${name} h1`);
      assert.ok(heading.trim().length > 0, `${name} has a heading`);
      for (const sel of selectors) assert.ok(await page.isVisible(sel), `${name}: ${sel} is visible`);
      const others = await page.$$eval('.page:not([hidden])', (els) => els.map((e) => e.dataset.section));
      assert.deepEqual(others, [name]);
    }

    // Stored values are shown as they are.
    assert.equal(await page.$eval('#sound-volume', (e) => e.value), '70');
    assert.equal(await page.$eval('#overlay-mode', (e) => e.value), 'always');
    assert.equal(await page.$eval('#log-level', (e) => e.value), 'debug', 'a level stored in capitals selects its option');
    assert.deepEqual(await page.$$eval('.row[data-binding="record_shortcut"] kbd', (els) => els.map((e) => e.textContent)), ['Ctrl', 'Alt', 'D']);
    assert.equal(await page.$$eval('#section-shortcut .binding-row', (els) => els.length), 13);
    assert.equal(await page.textContent('#stat-words'), '3,218');
    assert.equal(await page.$$eval('#dictionary-list .chip', (els) => els.length), 4);

    // Every text key the page names exists in both catalogs.
    const missing = await page.evaluate(async () => {
      const { catalogKeys } = await import('/js/i18n.js');
      const used = new Set();
      for (const attr of ['i18n', 'i18nPlaceholder', 'i18nTitle', 'i18nAriaLabel']) {
        for (const el of document.querySelectorAll('*')) if (el.dataset[attr]) used.add(el.dataset[attr]);
      }
      const en = new Set(catalogKeys.en);
      const fr = new Set(catalogKeys.fr);
      return {
        en: [...used].filter((k) => !en.has(k)),
        fr: [...used].filter((k) => !fr.has(k)),
        onlyEn: catalogKeys.en.filter((k) => !fr.has(k)),
        onlyFr: catalogKeys.fr.filter((k) => !en.has(k)),
      };
    });
    assert.deepEqual(missing, { en: [], fr: [], onlyEn: [], onlyFr: [] });

    // The tray menu speaks the page's language.
    assert.deepEqual((await lastCall(page, 'set_tray_menu_labels')).args,
      { show: 'Show Quorril', copyLastTranscript: 'Copy the last transcript', quit: 'Quit' });

    // Switching to French stores the code, translates the page and the tray.
    await section(page, 'general');
    await page.selectOption('#language', 'fr');
    assert.deepEqual((await lastCall(page, 'set_current_language')).args, { lang: 'fr' });
    await page.waitForFunction(() => document.querySelector('#h-general').textContent === 'Général');
    assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    assert.equal(await page.textContent('.nav-item[data-section="history"]'), 'Historique');
    await page.waitForFunction(() => window.__harness.callsOf('set_tray_menu_labels').length >= 2);
    assert.deepEqual((await lastCall(page, 'set_tray_menu_labels')).args,
      { show: 'Afficher Quorril', copyLastTranscript: 'Copier la dernière transcription', quit: 'Quitter' });
    noProblems(problems);
    await context.close();
  });

  test('a new user lands on the getting-started steps; the steps call their commands', async () => {
    const { page, context, problems } = await open({});
    assert.ok(await page.isVisible('#section-start'));
    assert.match(await page.textContent('#step1-text'), /Ctrl\+Space/);
    // Text arriving in the practice area (a paste, as a dictation makes) completes step one.
    assert.equal(await page.$('.step[data-step="used_home_shortcut"].is-done'), null);
    await page.focus('#practice');
    await page.keyboard.insertText('Hello from a dictation');
    await waitForCalls(page, 'set_onboarding_used_home_shortcut');
    await page.waitForSelector('.step[data-step="used_home_shortcut"].is-done');
    await page.click('.step[data-step="transcribed_outside_app"] .step-skip');
    await waitForCalls(page, 'set_onboarding_transcribed_outside_app');
    await page.waitForSelector('.step[data-step="transcribed_outside_app"].is-done');

    await page.evaluate(() => {
      window.__harness.state.settings.onboarding = { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: false };
      window.__harness.emit('history-updated', null);
    });
    await page.waitForSelector('#congrats:not([hidden])');
    await page.click('#dismiss-congrats');
    await waitForCalls(page, 'set_onboarding_congrats_dismissed');
    await page.waitForSelector('#congrats', { state: 'hidden' });
    noProblems(problems);
    await context.close();

    // The platform notices, each dismissed for good.
    const wayland = await open({ linuxSessionType: 'wayland', accessibility: false });
    await wayland.page.waitForSelector('#notice-wayland:not([hidden])');
    await wayland.page.click('#dismiss-wayland');
    await waitForCalls(wayland.page, 'dismiss_wayland_notice');
    await wayland.page.waitForSelector('#notice-wayland', { state: 'hidden' });
    await wayland.page.click('#dismiss-wayland-clipboard');
    await waitForCalls(wayland.page, 'dismiss_wayland_clipboard_fallback');
    await wayland.page.waitForSelector('#notice-wayland-clipboard', { state: 'hidden' });
    await wayland.page.click('#open-accessibility');
    await waitForCalls(wayland.page, 'open_accessibility_settings');
    await wayland.context.close();
  });

  test('each control calls its command with the right arguments and shows the stored value', async () => {
    const { page, context, problems } = await open({ settings: { onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true } } });
    const mic = (await page.evaluate(() => window.__harness.state.mics))[1];
    const cases = [
      ['general', () => page.click('#auto-insert'), 'set_auto_insert', { enabled: false }],
      ['general', () => page.selectOption('#paste-method', 'ctrl_shift_v'), 'set_paste_method', { method: 'ctrl_shift_v' }],
      ['general', () => page.click('#copy-to-clipboard'), 'set_copy_to_clipboard', { enabled: true }],
      ['general', () => page.click('#remove-hesitations'), 'set_remove_hesitations', { enabled: true }],
      ['general', () => page.click('#persist-history'), 'set_persist_history', { enabled: true }],
      ['general', () => page.click('#keep-recordings'), 'set_keep_recordings', { enabled: true }],
      ['general', () => page.selectOption('#log-level', 'trace'), 'set_log_level', { level: 'trace' }],
      ['general', () => page.click('#show-in-dock'), 'set_show_in_dock', { show: false }],
      ['audio', () => page.selectOption('#mic', mic.id), 'set_current_mic_id', { micId: mic.id, micLabel: mic.label }],
      ['audio', () => page.selectOption('#mic', ''), 'set_current_mic_id', { micId: null, micLabel: null }],
      ['audio', () => page.click('#sound-enabled'), 'set_sound_enabled', { enabled: false }],
      ['audio', () => setValue(page, '#sound-volume', 85), 'set_sound_volume', { percent: 85 }],
      ['audio', () => page.click('#lower-output'), 'set_lower_output_while_recording', { enabled: true }],
      ['audio', () => setValue(page, '#output-volume', 30), 'set_output_volume_while_recording', { percent: 30 }],
      ['shortcut', () => page.selectOption('#record-mode', 'toggle_to_talk'), 'set_record_mode', { mode: 'toggle_to_talk' }],
      ['shortcut', () => page.click('#cancel-recording'), 'cancel_recording', {}],
      ['shortcut', () => page.click('.row[data-binding="cancel_shortcut"] .binding-clear'), 'set_cancel_shortcut', { binding: '' }],
      ['voice', () => page.click('#voice-enabled'), 'set_wake_word_enabled', { enabled: true }],
      ['voice', () => page.click('#voice-auto-enter'), 'set_auto_enter_after_wake_word', { enabled: true }],
      ['voice', () => page.fill('#voice-silence', '2500').then(() => page.press('#voice-silence', 'Tab')), 'set_silence_timeout_ms', { value: 2500 }],
      ['voice', () => page.fill('#voice-wake_word_cancel', 'Stop That').then(() => page.press('#voice-wake_word_cancel', 'Enter')), 'set_wake_word_cancel', { word: 'Stop That' }],
      ['voice', () => page.fill('#voice-mode-0', 'jovrek general').then(() => page.press('#voice-mode-0', 'Enter')), 'set_llm_mode_wake_word', { index: 0, word: 'jovrek general' }],
      ['llm', () => page.click('#llm-test'), 'test_llm_connection', { url: 'http://127.0.0.1:11434/api' }],
      ['llm', () => page.click('#llm-local-models'), 'fetch_ollama_models', { url: 'http://127.0.0.1:11434/api' }],
      ['llm', () => page.fill('#llm-remote-url', 'https://api.example.test/v1').then(() => page.click('#llm-remote-test')), 'test_remote_connection', { url: 'https://api.example.test/v1' }],
      ['llm', () => page.click('#llm-remote-models'), 'fetch_remote_models', { url: 'https://api.example.test/v1' }],
      ['llm', () => page.fill('#llm-key', 'sk-test-123456789').then(() => page.click('#llm-key-save')), 'store_remote_api_key', { apiKey: 'sk-test-123456789' }],
      ['llm', () => page.click('#llm-key-remove'), 'store_remote_api_key', { apiKey: '' }],
      ['api', () => page.click('#api-enabled'), 'set_api_enabled', { enabled: true }],
      ['api', () => page.fill('#api-port', '4900').then(() => page.press('#api-port', 'Tab')), 'set_api_port', { port: 4900 }],
      ['api', () => page.click('#api-start'), 'start_http_api_server', {}],
      ['api', () => page.click('#api-stop'), 'stop_http_api_server', {}],
      ['api', () => page.click('#api-copy'), 'copy_result_text', { text: 'curl -F "audio=@recording.wav" http://127.0.0.1:4900/api/transcribe' }],
      ['overlay', () => page.selectOption('#overlay-mode', 'hidden'), 'set_overlay_mode', { mode: 'hidden' }],
      ['overlay', () => page.selectOption('#overlay-position', 'top'), 'set_overlay_position', { position: 'top' }],
      ['overlay', () => page.selectOption('#overlay-size', 'large'), 'set_overlay_size', { size: 'large' }],
      ['overlay', () => page.click('#streaming-preview'), 'set_streaming_preview', { enabled: false }],
      ['overlay', () => setValue(page, '#streaming-width', 600), 'set_streaming_text_settings', { textWidth: 600, fontSize: 11, maxLines: 5 }],
      ['overlay', () => setValue(page, '#streaming-lines', 3), 'set_streaming_text_settings', { textWidth: 600, fontSize: 11, maxLines: 3 }],
      ['overlay', () => page.selectOption('#result-panel-mode', 'command_llm'), 'set_result_panel_mode', { mode: 'command_llm' }],
      ['overlay', () => setValue(page, '#result-panel-duration', 9), 'set_result_panel_duration', { secs: 9 }],
      ['overlay', () => page.click('#overlay-test'), 'flash_text_in_overlay', { text: 'Quorril overlay' }],
    ];
    for (const [name, act, command, args] of cases) {
      await section(page, name);
      const before = (await callsOf(page, command)).length;
      await act();
      const calls = await waitForCalls(page, command, before + 1);
      assert.deepEqual(calls[calls.length - 1].args, args, command);
    }
    const stored = await page.evaluate(() => window.__harness.state.settings);
    assert.equal(stored.mic_id, null);
    assert.equal(stored.streaming_max_lines, 3);
    assert.equal(stored.result_panel_duration_secs, 9);
    assert.equal(stored.wake_word_cancel, 'stop that', 'the phrase is shown as stored');
    assert.equal(await page.$eval('#voice-wake_word_cancel', (e) => e.value), 'stop that');

    // A setter that stores another value than the one sent: the control follows the store.
    await page.evaluate(() => window.__harness.reply('set_sound_volume', ({ percent }, state) => { state.settings.sound_volume = Math.min(percent, 40); return null; }));
    await section(page, 'audio');
    await setValue(page, '#sound-volume', 90);
    await page.waitForFunction(() => document.querySelector('#sound-volume').value === '40');
    assert.equal(await page.textContent('output[for="sound-volume"]'), '40 %');
    noProblems(problems);
    await context.close();
  });

  test('a failing command is shown to the user and the control keeps the stored value', async () => {
    const { page, context, problems } = await open({ settings: { onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true } } });
    await section(page, 'general');
    await page.evaluate(() => window.__harness.fail('set_auto_insert', 'Failed to write settings.json: No space left on device (os error 28)'));
    await page.click('#auto-insert');
    await page.waitForSelector('.toast-error');
    assert.match(await page.textContent('.toast-error'), /No space left on device/);
    assert.match(await page.$eval('#auto-insert', (e) => e.closest('.row').querySelector('.field-error')?.textContent), /No space left on device/);
    assert.equal(await page.isChecked('#auto-insert'), true, 'switch back to the stored value');
    assert.equal(await page.evaluate(() => window.__harness.state.settings.auto_insert), true);

    // The next success clears the row's error.
    await page.click('#auto-insert');
    await page.waitForFunction(() => !document.querySelector('#auto-insert').closest('.row').querySelector('.field-error'));
    assert.equal(await page.isChecked('#auto-insert'), false);

    // The native side's own refusal reaches the user unchanged.
    await section(page, 'overlay');
    await page.evaluate(() => window.__harness.fail('set_overlay_mode', 'Invalid overlay mode'));
    await page.selectOption('#overlay-mode', 'always');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((t) => t.textContent.includes('Invalid overlay mode')));
    assert.equal(await page.$eval('#overlay-mode', (e) => e.value), 'recording');

    // A failed language change leaves the page in its language.
    await section(page, 'general');
    await page.evaluate(() => window.__harness.fail('set_current_language', 'Failed to save settings: read-only file system'));
    await page.selectOption('#language', 'fr');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((t) => t.textContent.includes('read-only')));
    assert.equal(await page.$eval('#language', (e) => e.value), 'default');
    assert.equal(await page.textContent('#h-general'), 'General');
    noProblems(problems);
    await context.close();

    // Failures while the page loads are shown too.
    const loading = await open({ fail: {
      get_usage_stats: 'Failed to read stats_aggregated.json: invalid type: null, expected f64',
      get_recent_transcriptions: 'expected value at line 1 column 1',
    } });
    await loading.page.waitForFunction(() => document.querySelectorAll('.toast-error').length >= 2);
    const texts = await loading.page.$$eval('.toast-error', (els) => els.map((e) => e.textContent).join('\n'));
    assert.match(texts, /expected f64/);
    assert.match(texts, /line 1 column 1/);
    assert.equal(await loading.page.textContent('#stat-speed'), '–');
    await loading.context.close();

    // Settings that cannot be read are not replaced by made-up values.
    const unreadable = await open({ fail: { get_all_settings: 'Command get_all_settings is not available in this build' } });
    await unreadable.page.waitForSelector('#settings-banner:not([hidden])');
    assert.match(await unreadable.page.textContent('#settings-banner'), /not available in this build/);
    assert.equal(await unreadable.page.isDisabled('#auto-insert'), true);
    assert.equal(await unreadable.page.isDisabled('#language'), true);
    await unreadable.context.close();
  });

  test('without the native side the page says so', async () => {
    const { page, context } = await open(null, { query: '?bridge=none' });
    await page.waitForSelector('#connection-banner:not([hidden])');
    assert.equal(await page.textContent('#connection-banner'), 'Not connected to Quorril');
    await context.close();
  });

  test('dictionary: add, refuse a duplicate, remove, import and export', async () => {
    const { page, context, problems } = await open({ dictionary: ['Kubernetes', 'Quorril'], files: { '/home/me/words.txt': 'Zanzibar\nkubernetes\n\nOcéane\n', '/home/me/bad.txt': 'fine\nArea 51\n' } });
    await section(page, 'dictionary');
    await page.fill('#dictionary-word', '  Jovrek ');
    await page.press('#dictionary-word', 'Enter');
    assert.deepEqual((await lastCall(page, 'set_dictionary')).args, { dictionary: ['Kubernetes', 'Quorril', 'Jovrek'] });
    await page.waitForFunction(() => document.querySelectorAll('#dictionary-list .chip').length === 3);
    assert.equal(await page.inputValue('#dictionary-word'), '');

    await page.fill('#dictionary-word', 'Quorril');
    await page.click('#dictionary-add button[type="submit"]');
    await page.waitForSelector('#dictionary-add .field-error');
    assert.equal((await callsOf(page, 'set_dictionary')).length, 1, 'a duplicate is not sent');

    await page.click('.chip-remove[aria-label="Remove Kubernetes"]');
    await waitForCalls(page, 'set_dictionary', 2);
    assert.deepEqual((await lastCall(page, 'set_dictionary')).args, { dictionary: ['Quorril', 'Jovrek'] });

    await page.fill('#dictionary-search', 'jov');
    assert.deepEqual(await page.$$eval('#dictionary-list .chip-text', (els) => els.map((e) => e.textContent)), ['Jovrek']);
    await page.fill('#dictionary-search', '');

    // Without a path, a file is asked for; cancelling imports nothing.
    await page.click('#dictionary-import');
    const dialog = await lastCall(page, 'shell:dialog_open');
    assert.deepEqual(dialog.args.filters, [{ name: 'Word lists', extensions: ['txt', 'csv'] }]);
    await page.waitForTimeout(100);
    assert.equal((await callsOf(page, 'import_dictionary')).length, 0, 'no import when the dialog is cancelled');
    await page.evaluate(() => { window.__harness.state.dialogPath = '/home/me/chosen.txt'; });
    await page.click('#dictionary-export');
    assert.deepEqual((await lastCall(page, 'export_dictionary')).args, { filePath: '/home/me/chosen.txt' });
    assert.equal((await lastCall(page, 'shell:dialog_save')).args.defaultPath, 'quorril-dictionary.txt');
    assert.equal(await page.inputValue('#dictionary-path'), '/home/me/chosen.txt');

    await page.fill('#dictionary-path', '/home/me/words.txt');
    await page.click('#dictionary-import');
    assert.deepEqual((await lastCall(page, 'import_dictionary')).args, { filePath: '/home/me/words.txt' });
    await waitForCalls(page, 'set_onboarding_added_dictionary_word');
    await page.waitForFunction(() => document.querySelectorAll('#dictionary-list .chip').length === 5);

    await page.fill('#dictionary-path', '/home/me/bad.txt');
    await page.click('#dictionary-import');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((t) => t.textContent.includes('Invalid word format: Area 51')));

    await page.fill('#dictionary-path', '/home/me/out.txt');
    await page.click('#dictionary-export');
    assert.deepEqual((await lastCall(page, 'export_dictionary')).args, { filePath: '/home/me/out.txt' });
    const exported = await page.evaluate(() => window.__harness.state.files['/home/me/out.txt']);
    assert.equal(exported.split('\n').length, 6);
    noProblems(problems);
    await context.close();
  });

  test('formatting: built-in options, rules, and the regular-expression check', async () => {
    const { page, context, problems } = await open({});
    await section(page, 'formatting');
    const settingsSent = async () => (await lastCall(page, 'set_formatting_settings')).args.settings;

    await page.click('#fmt-space-punct');
    let sent = await settingsSent();
    assert.equal(sent.built_in.space_before_punctuation, true);
    assert.deepEqual(sent.rules.map((r) => Object.keys(r)), [
      ['id', 'trigger', 'replacement', 'enabled', 'match_mode'],
      ['id', 'trigger', 'replacement', 'enabled', 'match_mode'],
    ]);
    await page.fill('#fmt-short-text', '5');
    await page.press('#fmt-short-text', 'Tab');
    await waitForCalls(page, 'set_formatting_settings', 2);
    assert.equal((await settingsSent()).built_in.short_text_correction, 5);

    // The line break of the first rule is shown and typed as \n.
    assert.equal(await page.inputValue('#rule-0-replacement'), '\\n');
    await page.fill('#rule-0-replacement', 'one\\ntwo');
    await page.press('#rule-0-replacement', 'Tab');
    await waitForCalls(page, 'set_formatting_settings', 3);
    assert.equal((await settingsSent()).rules[0].replacement, 'one\ntwo');

    await page.click('#add-rule');
    await waitForCalls(page, 'set_formatting_settings', 4);
    sent = await settingsSent();
    assert.equal(sent.rules.length, 3);
    assert.equal(sent.rules[2].match_mode, 'smart');
    assert.notEqual(sent.rules[2].id, sent.rules[1].id);

    // An invalid pattern is refused before it is saved.
    await page.selectOption('#rule-2-mode', 'regex');
    await waitForCalls(page, 'set_formatting_settings', 5);
    await page.fill('#rule-2-trigger', '(');
    await page.press('#rule-2-trigger', 'Tab');
    await page.waitForFunction(() => window.__harness.callsOf('validate_regex').some((c) => c.args.pattern === '('));
    await page.waitForSelector('#rule-2-trigger[aria-invalid="true"]');
    assert.match(await page.textContent('.rule[data-index="2"] .field-error'), /Invalid pattern: regex parse error/);
    assert.equal((await callsOf(page, 'set_formatting_settings')).length, 5, 'nothing saved with an invalid pattern');
    assert.equal(await page.inputValue('#rule-2-trigger'), '(', 'the pattern stays to be corrected');

    await page.fill('#rule-2-trigger', '\\d+');
    await page.fill('#rule-2-replacement', '#');
    await page.click('#rule-2-enabled');
    await waitForCalls(page, 'set_formatting_settings', 6);
    await page.waitForFunction(() => window.__harness.state.formatting.rules[2].trigger === '\\d+');
    await page.waitForSelector('#rule-2-trigger:not([aria-invalid])');

    await page.click('.rule[data-index="2"] .rule-up');
    await page.waitForFunction(() => window.__harness.state.formatting.rules[1].trigger === '\\d+');
    await page.click('.rule[data-index="0"] .rule-remove');
    await page.waitForFunction(() => window.__harness.state.formatting.rules.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__harness.state.formatting.rules.map((r) => r.trigger)), ['\\d+', 'btw']);
    noProblems(problems);
    await context.close();

    // Rules that cannot be read: the error is shown and nothing can overwrite them.
    const broken = await open({});
    const p = broken.page;
    await p.evaluate(() => window.__harness.fail('get_formatting_settings', 'Failed to parse formatting settings: missing field `enabled`', { times: Infinity }));
    await section(p, 'formatting');
    await p.waitForSelector('#formatting-load-error:not([hidden])');
    assert.match(await p.textContent('#formatting-load-error-text'), /missing field `enabled`/);
    assert.equal(await p.$eval('#formatting-editor', (e) => e.disabled), true);
    await p.evaluate(() => window.__harness.clearOverrides());
    await p.click('#formatting-retry');
    await p.waitForSelector('#formatting-load-error', { state: 'hidden' });
    assert.equal(await p.$eval('#formatting-editor', (e) => e.disabled), false);
    await broken.context.close();
  });

  test('history: copy, clear, and refresh on "history-updated"; statistics refresh on "stats_updated"', async () => {
    const { page, context, problems } = await open({});
    await section(page, 'history');
    const first = await page.textContent('.history-item .history-text');
    await page.click('.history-item .history-copy');
    assert.deepEqual((await lastCall(page, 'copy_result_text')).args, { text: first });
    await page.waitForSelector('.history-copy.is-done');

    await page.evaluate(() => {
      const h = window.__harness;
      h.state.history.unshift({ id: 9, timestamp: 1766000000, text: 'A brand new dictation' });
      h.emit('history-updated', null);
    });
    await page.waitForFunction(() => document.querySelector('.history-item .history-text').textContent === 'A brand new dictation');

    await page.click('#history-clear');
    await waitForCalls(page, 'clear_history');
    await page.waitForSelector('#history-empty:not([hidden])');
    assert.equal(await page.isDisabled('#history-clear'), true);

    await section(page, 'stats');
    await page.evaluate(() => {
      const h = window.__harness;
      h.state.stats = { writing_speed_wpm: 150, words_current_month: 1000, local_audio_mb: 1.5, time_saved_seconds: 1100 };
      h.emit('stats_updated', null);
    });
    await page.waitForFunction(() => document.querySelector('#stat-words').textContent === '1,000');
    assert.equal(await page.textContent('#stat-speed'), '150 words/min');
    assert.equal(await page.textContent('#stat-audio'), '1.5 MB');
    assert.equal(await page.textContent('#stat-saved'), '18 min');
    noProblems(problems);
    await context.close();
  });

  test('microphone: the live level moves the meter; a chosen microphone that is missing stays shown', async () => {
    const { page, context, problems } = await open({ settings: { mic_id: 'wasapi:{gone}', mic_label: 'Old USB mic' } });
    await section(page, 'audio');
    assert.equal(await page.$eval('#mic', (e) => e.value), 'wasapi:{gone}');
    assert.match(await page.$eval('#mic', (e) => e.selectedOptions[0].textContent), /Old USB mic \(not connected\)/);
    await page.evaluate(() => window.__harness.emit('mic-level', 0.5));
    await page.waitForFunction(() => document.querySelector('#mic-meter').getAttribute('aria-valuenow') === '50');
    await page.evaluate(() => window.__harness.emit('mic-level', 0));
    await page.waitForFunction(() => document.querySelector('#mic-meter').getAttribute('aria-valuenow') === '0');
    noProblems(problems);
    await context.close();
  });

  test('an imported configuration is shown at once', async () => {
    const { page, context, problems } = await open({});
    await section(page, 'dictionary');
    await page.evaluate(() => {
      const h = window.__harness;
      h.state.settings.language = 'fr';
      h.state.settings.paste_method = 'direct';
      h.state.dictionary = ['Imported'];
      h.emit('config-imported', null);
    });
    await page.waitForFunction(() => document.querySelector('#h-dictionary').textContent === 'Dictionnaire');
    await page.waitForFunction(() => document.querySelectorAll('#dictionary-list .chip').length === 1);
    assert.equal(await page.$eval('#paste-method', (e) => e.value), 'direct');
    assert.equal(await page.$eval('#language', (e) => e.value), 'fr');
    noProblems(problems);
    await context.close();
  });

  test('keyboard: the sections are reached with the arrow keys', async () => {
    const { page, context } = await open({});
    await page.focus('.nav-item[data-section="start"]');
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.isVisible('#section-general'));
    await page.keyboard.press('End');
    assert.ok(await page.isVisible('#section-config'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.section), 'config');
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.isVisible('#section-start'));
    await context.close();
  });
});
