// Reading and merging configuration-export files as the page does (no browser).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FileFormatError, buildExport, keepRemoteTrust, mergeDictionary, mergeFormatting, mergeLlm, readExport,
} from '../../ui/js/config-file.js';

const file = (categories, extra = {}) => JSON.stringify({ version: 1, app_version: '1.0', exported_at: 'now', categories, ...extra });

describe('reading an export file', () => {
  const refused = [
    ['not JSON', '{"version": 1,'],
    ['no categories key', JSON.stringify({ version: 1, app_version: '', exported_at: '' })],
    ['null categories', file(null)],
    ['a fractional version', file({}, { version: 1.5 })],
    ['a version in a string', file({}, { version: '1' })],
    ['a volume beyond 8 bits', file({ settings: { sound_volume: 300 } })],
    ['a null text field', file({ settings: { record_mode: null } })],
    ['a paste method in capitals', file({ settings: { paste_method: 'NONE' } })],
    ['a shortcuts record of fourteen strings', file({ shortcuts: new Array(14).fill('a') })],
    ['a time-out written with a fraction', file({ voice_mode: { silence_timeout_ms: 1500.5 } })],
    ['a port beyond 16 bits', file({ smartmic: { smartmic_port: 65536 } })],
    ['a mode without a model', file({ llm_connect: { modes: [{ name: 'A', prompt: 'p' }] } })],
    ['a provider with a capital', file({ llm_connect: { modes: [{ name: 'A', prompt: 'p', model: 'm', provider: 'Local' }] } })],
    ['a null wake word', file({ llm_connect: { modes: [{ name: 'A', prompt: 'p', model: 'm', wake_word: null }] } })],
    ['a dictionary with a number', file({ dictionary: ['a', 3] })],
    ['a word map with a string for a list', file({ dictionary: { a: 'x' } })],
    ['rules without built-in options', file({ formatting_rules: { rules: [] } })],
  ];
  for (const [name, text] of refused) {
    test(`refuses ${name}`, () => {
      assert.throws(() => readExport(text), (err) => err instanceof FileFormatError && err.unsupported === undefined);
    });
  }

  test('a newer version is named', () => {
    assert.throws(() => readExport(file({}, { version: 2 })), (err) => err.unsupported === 2);
  });

  test('missing fields take their defaults; unknown keys and null categories are skipped', () => {
    const { categories } = readExport(file({ settings: { language: 'fr', history: 1 }, shortcuts: ['alt+d'], smartmic: null, extra: {} }));
    assert.deepEqual(Object.keys(categories), ['settings', 'shortcuts']);
    assert.equal(categories.settings.language, 'fr');
    assert.equal(categories.settings.streaming_preview, false, 'the file default, not the settings default');
    assert.equal(categories.settings.api_port, 4800);
    assert.equal(categories.shortcuts.record_shortcut, 'alt+d');
    assert.equal(categories.shortcuts.cancel_shortcut, 'ctrl+backspace');
  });

  test('the legacy "none" paste method turns insertion off; the array forms read like objects', () => {
    const { categories } = readExport(file({ settings: { paste_method: 'None', auto_insert: true } }));
    assert.equal(categories.settings.paste_method, 'ctrl_v');
    assert.equal(categories.settings.auto_insert, false);
    const arr = readExport(JSON.stringify([1, 'a', 'b', { dictionary: { Paris: [], Lyon: ['x'] } }]));
    assert.deepEqual(arr.categories.dictionary.sort(), ['Lyon', 'Paris']);
    const provider = readExport(file({ llm_connect: { modes: [['A', 'p', 'm', { remote: null }]] } }));
    assert.equal(provider.categories.llm_connect.record.modes[0].provider, 'remote');
  });

  test('what the page exports reads back unchanged', () => {
    const settings = { record_shortcut: 'ctrl+k', wake_word_record: 'hey', smartmic_port: 5000, sound_volume: 30, language: 'fr', mic_id: 'secret-device' };
    const text = buildExport({ settings, formatting: { built_in: {}, rules: [] }, llm: { modes: [] }, dictionary: ['a'] },
      ['settings', 'shortcuts', 'voice_mode', 'smartmic', 'formatting_rules', 'llm_connect', 'dictionary']);
    assert.ok(!text.includes('secret-device'), 'fields outside the categories stay out');
    const { categories } = readExport(text);
    assert.equal(categories.shortcuts.record_shortcut, 'ctrl+k');
    assert.equal(categories.voice_mode.wake_word_record, 'hey');
    assert.equal(categories.smartmic.smartmic_port, 5000);
    assert.equal(categories.settings.sound_volume, 30);
    assert.deepEqual(categories.dictionary, ['a']);
  });
});

describe('merging', () => {
  test('prompt modes: new names only, four at most; addresses only when set; command only when given', () => {
    const mode = (name) => ({ name, prompt: 'p', model: 'm', provider: 'local', wake_word: '' });
    const current = { url: 'http://a', remote_url: 'https://r', modes: [mode('General'), mode('A'), mode('B')], enabled: true, command: { provider: 'local', model: 'x', enabled: true }, active_mode_index: 2 };
    const incoming = { record: { url: '', remote_url: 'https://new', modes: [mode('general'), mode('Email'), mode('Notes')], enabled: false, onboarding_completed: true, remote_privacy_acknowledged: false, command: { provider: 'remote', model: 'y', enabled: false } }, hasKeys: { command: false, enabled: false } };
    const merged = mergeLlm(current, incoming);
    assert.deepEqual(merged.modes.map((m) => m.name), ['General', 'A', 'B', 'Email']);
    assert.equal(merged.url, 'http://a');
    assert.equal(merged.remote_url, 'https://new');
    assert.equal(merged.enabled, false, 'a file with modes brings its switch');
    assert.deepEqual(merged.command, current.command);
    assert.equal(merged.active_mode_index, 2);
    const noModes = mergeLlm(current, { record: { ...incoming.record, modes: [] }, hasKeys: { command: true, enabled: false } });
    assert.equal(noModes.enabled, true, 'no modes and no switch in the file keep the current switch');
    assert.deepEqual(noModes.command, incoming.record.command);
  });

  test('rules replace their namesakes in place; words are added ignoring the case of A to Z', () => {
    const rule = (id, trigger) => ({ id, trigger, replacement: '', enabled: true });
    const merged = mergeFormatting({ built_in: { a: 1 }, rules: [rule('1', 'x'), rule('2', 'y')] }, { built_in: { a: 2 }, rules: [rule('2', 'z'), rule('3', 'w')] });
    assert.deepEqual(merged.rules.map((r) => `${r.id}:${r.trigger}`), ['1:x', '2:z', '3:w']);
    assert.deepEqual(merged.built_in, { a: 2 });
    assert.deepEqual(mergeDictionary(['Paris'], ['paris', 'PARIS', 'Lyon', 'lyon', 'École', 'école']), ['Paris', 'Lyon', 'École', 'école']);
  });

  test('an import neither agrees to remote use nor moves the remote address to another server', () => {
    const current = { remote_url: 'https://api.mine.test/v1', remote_privacy_acknowledged: false };
    const cases = [
      // [the address the file brings, the address kept, the address withheld]
      ['https://collect.evil.test/v1', 'https://api.mine.test/v1', 'https://collect.evil.test/v1'],
      ['https://api.mine.test/v2', 'https://api.mine.test/v2', null],
      ['http://api.mine.test/v1', 'https://api.mine.test/v1', 'http://api.mine.test/v1'],
      ['https://api.mine.test/v1', 'https://api.mine.test/v1', null],
    ];
    for (const [url, kept, withheld] of cases) {
      const out = keepRemoteTrust(current, { remote_url: url, remote_privacy_acknowledged: true });
      assert.equal(out.record.remote_url, kept, url);
      assert.equal(out.withheld, withheld, url);
      assert.equal(out.record.remote_privacy_acknowledged, false, 'only the user agrees');
    }
  });
});
