// Configuration export and import. The page builds and reads the file itself
// (config-file.js); the native side only moves the text to and from the disk.
// An import is applied through the same commands the other sections use, so
// every value goes through the checks of its setter.
import { invoke } from '../bridge.js';
import { $, $$, h, clear } from '../dom.js';
import { formatDateTime, t } from '../i18n.js';
import * as notify from '../notify.js';
import {
  CATEGORIES, FileFormatError, buildExport, keepRemoteTrust, mergeDictionary, mergeFormatting,
  mergeLlm, normalizeResultPanelMode, readExport, replaceLlm,
} from '../config-file.js';

const FILTERS = () => [{ name: t('config.fileFilter'), extensions: ['quorril'] }];

// Field -> [setter, argument key], in the order they are applied. The paste
// method comes before auto_insert: an older file's "none" turns it off.
const SETTING_SETTERS = [
  ['record_mode', 'set_record_mode', 'mode'],
  ['overlay_mode', 'set_overlay_mode', 'mode'],
  ['overlay_position', 'set_overlay_position', 'position'],
  ['api_enabled', 'set_api_enabled', 'enabled'],
  ['api_port', 'set_api_port', 'port'],
  ['copy_to_clipboard', 'set_copy_to_clipboard', 'enabled'],
  ['paste_method', 'set_paste_method', 'method'],
  ['auto_insert', 'set_auto_insert', 'enabled'],
  ['persist_history', 'set_persist_history', 'enabled'],
  ['language', 'set_current_language', 'lang'],
  ['sound_enabled', 'set_sound_enabled', 'enabled'],
  ['sound_volume', 'set_sound_volume', 'percent'],
  ['lower_output_while_recording', 'set_lower_output_while_recording', 'enabled'],
  ['output_volume_while_recording', 'set_output_volume_while_recording', 'percent'],
  ['log_level', 'set_log_level', 'level'],
  ['show_in_dock', 'set_show_in_dock', 'show'],
  ['streaming_preview', 'set_streaming_preview', 'enabled'],
  ['overlay_size', 'set_overlay_size', 'size'],
  ['result_panel_mode', 'set_result_panel_mode', 'mode'],
  ['result_panel_duration_secs', 'set_result_panel_duration', 'secs'],
];
const SHORTCUT_SETTERS = [
  ['record_shortcut', 'set_record_shortcut'],
  ['last_transcript_shortcut', 'set_last_transcript_shortcut'],
  ['command_shortcut', 'set_command_shortcut'],
  ['llm_mode_1_shortcut', 'set_llm_mode_1_shortcut'],
  ['llm_mode_2_shortcut', 'set_llm_mode_2_shortcut'],
  ['llm_mode_3_shortcut', 'set_llm_mode_3_shortcut'],
  ['llm_mode_4_shortcut', 'set_llm_mode_4_shortcut'],
  ['voice_mode_toggle_shortcut', 'set_voice_mode_toggle_shortcut'],
  ['cancel_shortcut', 'set_cancel_shortcut'],
];
const PHRASE_SETTERS = [
  ['wake_word_record', 'set_wake_word_record'],
  ['wake_word_command', 'set_wake_word_command'],
  ['wake_word_cancel', 'set_wake_word_cancel'],
  ['wake_word_validate', 'set_wake_word_validate'],
  ['wake_word_submit', 'set_wake_word_submit'],
];
const SMARTMIC_SETTERS = [
  ['smartmic_enabled', 'set_smartmic_enabled', 'enabled'],
  ['smartmic_port', 'set_smartmic_port', 'port'],
  ['smartmic_relay_enabled', 'set_smartmic_relay_enabled', 'enabled'],
  ['smartmic_relay_url', 'set_smartmic_relay_url', 'url'],
  ['smartmic_machine_id_enabled', 'set_smartmic_machine_id_enabled', 'enabled'],
  ['smartmic_machine_id', 'set_smartmic_machine_id', 'id'],
  ['smartmic_token_ttl_hours', 'set_smartmic_token_ttl_hours', 'hours'],
  ['smartmic_bind_address', 'set_smartmic_bind_address', 'address'],
];

let loaded = null; // { path, data } of the file being previewed
let reloadAll = async () => {};

function categoryName(key) {
  return t(`config.category.${key}`);
}

async function chooseFile(kind) {
  try {
    const path = kind === 'save'
      ? await invoke('shell:dialog_save', { title: t('config.chooseExport'), defaultPath: 'quorril-configuration.quorril', filters: FILTERS() })
      : await invoke('shell:dialog_open', { title: t('config.chooseImport'), multiple: false, directory: false, filters: FILTERS() });
    return typeof path === 'string' && path !== '' ? path : null;
  } catch (err) {
    notify.error(err.message);
    return null;
  }
}

function chosenCategories() {
  return $$('#config-export-categories input[type="checkbox"]').filter((el) => el.checked).map((el) => el.value);
}

async function exportConfiguration() {
  const chosen = chosenCategories();
  const result = $('#config-export-result');
  if (chosen.length === 0) {
    result.textContent = t('config.export.none');
    result.className = 'help text-error';
    return;
  }
  let path = await chooseFile('save');
  if (!path) return;
  if (!/\.quorril$/.test(path)) path = `${path}.quorril`;
  try {
    const stored = {
      settings: await invoke('get_all_settings'),
      formatting: chosen.includes('formatting_rules') ? await invoke('get_formatting_settings') : null,
      llm: chosen.includes('llm_connect') ? await invoke('get_llm_connect_settings') : null,
      dictionary: chosen.includes('dictionary') ? await invoke('get_dictionary') : null,
    };
    await invoke('write_quorril_file', { filePath: path, content: buildExport(stored, chosen) });
  } catch (err) {
    result.textContent = err.message;
    result.className = 'help text-error';
    return;
  }
  result.textContent = t('config.export.done', { path, names: chosen.map(categoryName).join(', ') });
  result.className = 'help text-ok';
}

function describe(key, value) {
  switch (key) {
    case 'formatting_rules': return t('config.detail.rules', { n: value.rules.length });
    case 'llm_connect': return t('config.detail.modes', { n: value.record.modes.length, names: value.record.modes.map((m) => m.name).join(', ') || '—' });
    case 'dictionary': return t('config.detail.words', { n: value.length });
    case 'voice_mode': return value.wake_word_enabled ? t('config.detail.voiceOn') : t('config.detail.voiceOff');
    case 'shortcuts': return t('config.detail.shortcuts', { record: value.record_shortcut });
    default: return '';
  }
}

function renderPreview() {
  const box = $('#config-preview');
  const list = $('#config-preview-list');
  clear(list);
  box.hidden = !loaded;
  if (!loaded) return;
  const { data, path } = loaded;
  $('#config-preview-file').textContent = path;
  const when = Date.parse(data.exportedAt);
  const date = Number.isFinite(when) ? formatDateTime(when / 1000) : data.exportedAt || '—';
  $('#config-preview-meta').textContent = data.appVersion
    ? t('config.preview.meta', { version: data.appVersion, date })
    : t('config.preview.metaNoVersion', { date });
  const keys = CATEGORIES.filter((k) => k in data.categories);
  for (const key of keys) {
    list.append(h('li', { dataset: { category: key } }, h('strong', {}, categoryName(key)), ' ', h('span', { class: 'muted' }, describe(key, data.categories[key]))));
  }
  $('#config-preview-empty').hidden = keys.length > 0;
  $('#config-apply').disabled = keys.length === 0;
}

async function openFile() {
  const result = $('#config-import-result');
  result.textContent = '';
  const path = await chooseFile('open');
  if (!path) return;
  let text;
  try {
    text = await invoke('read_quorril_file', { filePath: path });
  } catch (err) {
    loaded = null;
    renderPreview();
    result.textContent = err.message;
    result.className = 'help text-error';
    return;
  }
  try {
    loaded = { path, data: readExport(text) };
    renderPreview();
    // The next step is the import itself.
    $('#config-apply').focus();
    return;
  } catch (err) {
    loaded = null;
    result.textContent = err instanceof FileFormatError && err.unsupported !== undefined
      ? t('config.import.unsupported', { version: err.unsupported })
      : t('config.import.invalid');
    result.className = 'help text-error';
  }
  renderPreview();
}

// Calls one setter unless the stored value is already the one to set.
async function set(failures, category, current, key, command, args) {
  if (current && Object.is(current[key], Object.values(args).at(-1))) return;
  try {
    await invoke(command, args);
  } catch (err) {
    failures.push({ category, key, message: err.message });
  }
}

async function applySettingsLike(cats, failures) {
  const current = await invoke('get_all_settings');
  if (cats.settings) {
    const s = { ...cats.settings, result_panel_mode: normalizeResultPanelMode(cats.settings.result_panel_mode) };
    for (const [key, command, arg] of SETTING_SETTERS) await set(failures, 'settings', current, key, command, { [arg]: s[key] });
    const text = ['streaming_text_width', 'streaming_font_size', 'streaming_max_lines'];
    if (text.some((k) => current[k] !== s[k])) {
      await set(failures, 'settings', null, 'streaming_text', 'set_streaming_text_settings', {
        textWidth: s.streaming_text_width, fontSize: s.streaming_font_size, maxLines: s.streaming_max_lines,
      });
    }
  }
  if (cats.shortcuts) {
    const sc = cats.shortcuts;
    for (const [key, command] of SHORTCUT_SETTERS) await set(failures, 'shortcuts', current, key, command, { binding: sc[key] });
    for (let i = 0; i < 4; i += 1) {
      const key = `llm_transform_${i + 1}_shortcut`;
      if (current[key] !== sc[key]) await set(failures, 'shortcuts', null, key, 'set_llm_transform_shortcut', { index: i, binding: sc[key] });
    }
  }
  if (cats.voice_mode) {
    const v = cats.voice_mode;
    // Phrases must stay distinct at every step: the changed ones are cleared
    // first, then set.
    const changed = PHRASE_SETTERS.filter(([key]) => current[key] !== v[key]);
    for (const [key, command] of changed) await set(failures, 'voice_mode', null, key, command, { word: '' });
    for (const [key, command] of changed) if (v[key] !== '') await set(failures, 'voice_mode', null, key, command, { word: v[key] });
    await set(failures, 'voice_mode', current, 'auto_enter_after_wake_word', 'set_auto_enter_after_wake_word', { enabled: v.auto_enter_after_wake_word });
    await set(failures, 'voice_mode', current, 'silence_timeout_ms', 'set_silence_timeout_ms', { value: v.silence_timeout_ms });
    await set(failures, 'voice_mode', current, 'wake_word_enabled', 'set_wake_word_enabled', { enabled: v.wake_word_enabled });
  }
  if (cats.smartmic) {
    for (const [key, command, arg] of SMARTMIC_SETTERS) await set(failures, 'smartmic', current, key, command, { [arg]: cats.smartmic[key] });
  }
}

async function applyImport() {
  if (!loaded) return;
  const strategy = $('input[name="config-strategy"]:checked')?.value === 'merge' ? 'merge' : 'replace';
  const cats = loaded.data.categories;
  const failures = [];
  const notes = [];
  const button = $('#config-apply');
  button.disabled = true;
  try {
    if (cats.settings || cats.shortcuts || cats.voice_mode || cats.smartmic) await applySettingsLike(cats, failures);
    if (cats.formatting_rules) {
      try {
        const next = strategy === 'merge' ? mergeFormatting(await invoke('get_formatting_settings'), cats.formatting_rules) : cats.formatting_rules;
        await invoke('set_formatting_settings', { settings: next });
      } catch (err) {
        failures.push({ category: 'formatting_rules', message: err.message });
      }
    }
    if (cats.llm_connect) {
      try {
        const current = await invoke('get_llm_connect_settings');
        const next = strategy === 'merge' ? mergeLlm(current, cats.llm_connect) : replaceLlm(cats.llm_connect);
        const { record, withheld } = keepRemoteTrust(current, next);
        await invoke('set_llm_connect_settings', { settings: record });
        if (withheld) notes.push(t('config.import.remoteWithheld', { url: withheld }));
      } catch (err) {
        failures.push({ category: 'llm_connect', message: err.message });
      }
    }
    if (cats.dictionary) {
      try {
        const next = strategy === 'merge' ? mergeDictionary(await invoke('get_dictionary'), cats.dictionary) : cats.dictionary;
        await invoke('set_dictionary', { dictionary: next });
      } catch (err) {
        failures.push({ category: 'dictionary', message: err.message });
      }
    }
  } catch (err) {
    failures.push({ category: null, message: err.message });
  }
  showSummary(cats, failures, notes);
  loaded = null;
  renderPreview();
  await reloadAll();
}

function showSummary(cats, failures, notes) {
  const box = $('#config-import-result');
  clear(box);
  const failed = new Set(failures.map((f) => f.category));
  const applied = CATEGORIES.filter((k) => k in cats && !failed.has(k));
  box.className = `help ${failures.length ? 'text-error' : 'text-ok'}`;
  box.append(h('p', {}, applied.length ? t('config.import.done', { names: applied.map(categoryName).join(', ') }) : t('config.import.nothing')));
  for (const note of notes) box.append(h('p', { class: 'config-note' }, note));
  if (failures.length) {
    box.append(h('p', {}, t('config.import.failures')));
    box.append(h('ul', { class: 'config-failures' }, failures.map((f) => h('li', {}, `${f.category ? categoryName(f.category) : ''}${f.key ? ` (${f.key})` : ''}: ${f.message}`))));
  }
}

export function render() {
  const box = $('#config-export-categories');
  const checked = new Set(box.children.length ? chosenCategories() : CATEGORIES);
  clear(box);
  for (const key of CATEGORIES) {
    const id = `config-export-${key}`;
    box.append(h('label', { class: 'check', for: id },
      h('input', { type: 'checkbox', id, value: key, checked: checked.has(key) }), categoryName(key)));
  }
  renderPreview();
}

export async function init(ctx) {
  reloadAll = ctx.reloadAll || reloadAll;
  render();
  $('#config-export').addEventListener('click', exportConfiguration);
  $('#config-open').addEventListener('click', openFile);
  $('#config-apply').addEventListener('click', applyImport);
  $('#config-cancel').addEventListener('click', () => {
    loaded = null;
    renderPreview();
  });
}
