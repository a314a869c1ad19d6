// Voice mode: the wake-word listener on or off, its phrases, the automatic
// Enter and the silence time-out. The page also answers the voice-mode
// shortcut: the native side only asks ("voice-mode-toggle-requested"), and the
// page flips the stored setting.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, settings, writeControl } from '../settings.js';
import { chordKeys } from './shortcut.js';

export const PHRASES = [
  { key: 'wake_word_record', setter: 'set_wake_word_record' },
  { key: 'wake_word_command', setter: 'set_wake_word_command' },
  { key: 'wake_word_cancel', setter: 'set_wake_word_cancel' },
  { key: 'wake_word_validate', setter: 'set_wake_word_validate' },
  { key: 'wake_word_submit', setter: 'set_wake_word_submit' },
];

let modes = []; // the prompt modes of the language-model settings
let listening = null; // last "wake-word-listening", null before the first one
let toggling = false;

function phraseRow(id, label, help, value, onCommit) {
  const input = h('input', {
    type: 'text', id, class: 'phrase-input', autocomplete: 'off', spellcheck: 'false', maxlength: '80',
    value: value ?? '', placeholder: t('voice.phrase.none'),
  });
  input.addEventListener('change', () => onCommit(input));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') input.blur();
  });
  return h('div', { class: 'row' },
    h('div', { class: 'row-text' }, h('label', { for: id }, label), help ? h('p', { class: 'help' }, help) : null),
    h('div', { class: 'row-control row-control-wide' }, input));
}

async function commitSetting(p, input) {
  input.dataset.busy = 'true';
  try {
    await invoke(p.setter, { word: input.value });
    notify.clearFieldError(input);
    await reloadSettings();
  } catch (err) {
    notify.error(err.message, input);
  } finally {
    delete input.dataset.busy;
  }
}

async function commitMode(index, input) {
  try {
    await invoke('set_llm_mode_wake_word', { index, word: input.value });
    notify.clearFieldError(input);
  } catch (err) {
    notify.error(err.message, input);
    return;
  }
  await loadModes();
}

function renderPhrases() {
  const box = $('#voice-phrases');
  const focused = document.activeElement?.id;
  const s = settings();
  // Rows whose input holds an edit the user has not committed keep it.
  const pending = new Map();
  for (const input of box.querySelectorAll('input')) {
    if (input.getAttribute('aria-invalid') === 'true' || input.id === focused) pending.set(input.id, input.value);
  }
  const errors = new Map();
  for (const row of box.querySelectorAll('.row.has-error')) {
    const input = row.querySelector('input');
    errors.set(input.id, row.querySelector('.field-error')?.textContent || '');
  }
  clear(box);
  for (const p of PHRASES) {
    const id = `voice-${p.key}`;
    box.append(phraseRow(id, t(`voice.${p.key}`), t(`voice.${p.key}.help`), pending.has(id) ? pending.get(id) : s?.[p.key],
      (input) => commitSetting(p, input)));
  }
  modes.forEach((m, index) => {
    const id = `voice-mode-${index}`;
    const label = t('voice.modePhrase', { n: index + 1, name: m.name });
    box.append(phraseRow(id, label, t('voice.modePhrase.help'), pending.has(id) ? pending.get(id) : m.wake_word,
      (input) => commitMode(index, input)));
  });
  for (const [id, message] of errors) {
    const input = box.querySelector(`#${id}`);
    if (input) notify.setFieldError(input, message);
  }
  if (focused && box.querySelector(`#${focused}`)) box.querySelector(`#${focused}`).focus();
}

function renderState() {
  const s = settings();
  const badge = $('#voice-state');
  const on = Boolean(s?.wake_word_enabled);
  let text;
  let cls = 'badge';
  if (!on) text = t('voice.state.off');
  else if (listening === false) text = t('voice.state.paused');
  else {
    text = t('voice.state.listening');
    cls += ' badge-ok';
  }
  badge.textContent = text;
  badge.className = cls;
  const chord = s ? chordKeys(s.voice_mode_toggle_shortcut).join('+') : '';
  $('#voice-toggle-help').textContent = chord ? t('voice.enabled.help', { shortcut: chord }) : t('voice.enabled.helpNoShortcut');
  writeControl($('#voice-silence'), s?.silence_timeout_ms);
}

export function render() {
  renderState();
  renderPhrases();
}

async function loadModes() {
  try {
    const llm = await invoke('get_llm_connect_settings');
    modes = Array.isArray(llm?.modes) ? llm.modes : [];
  } catch (err) {
    modes = [];
    notify.error(err.message);
  }
  renderPhrases();
}

// Flips voice mode, as the voice-mode shortcut or "--voice-mode" asks.
export async function toggleVoiceMode() {
  if (toggling) return;
  toggling = true;
  try {
    const current = settings() ?? (await reloadSettings());
    const enabled = !current.wake_word_enabled;
    await invoke('set_wake_word_enabled', { enabled });
    await reloadSettings();
    notify.info(enabled ? t('voice.toggled.on') : t('voice.toggled.off'));
  } catch (err) {
    notify.error(err.message);
  } finally {
    toggling = false;
  }
}

export async function init() {
  onSettings(() => render());
  listen('voice-mode-toggle-requested', () => toggleVoiceMode());
  listen('wake-word-listening', (value) => {
    listening = Boolean(value);
    renderState();
  });
  listen('wake-word-enabled-changed', (value) => {
    if (value === false) listening = null;
    reloadSettings().catch((err) => notify.error(err.message));
  });
  listen('llm-settings-updated', (record) => {
    modes = Array.isArray(record?.modes) ? record.modes : [];
    renderPhrases();
  });
  const silence = $('#voice-silence');
  silence.addEventListener('change', async () => {
    const value = Number(silence.value);
    if (!Number.isInteger(value) || value < 0) {
      notify.error(t('voice.silence.invalid'), silence);
      return;
    }
    try {
      await invoke('set_silence_timeout_ms', { value });
      notify.clearFieldError(silence);
    } catch (err) {
      notify.error(err.message, silence);
    }
    await reloadSettings().catch((err) => notify.error(err.message));
  });
  await loadModes();
}

export function show() {
  loadModes();
}
