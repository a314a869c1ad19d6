// The thirteen key bindings with a chord editor, the recording mode, and a way
// to cancel a recording that is running.
//
// A new chord is captured by the native keyboard poller, not by the page: the
// page starts the capture, shows each "shortcut-capture-update", and hands the
// captured text to the binding's setter, which stores the normalised form or
// refuses it. Enter and Escape never reach a capture (the poller skips them),
// so they confirm and cancel here.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, settings } from '../settings.js';

const KEY_NAMES = {
  ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', alt: 'Alt', menu: 'Alt', win: 'Win', super: 'Win',
  meta: 'Win', cmd: 'Win', command: 'Win', space: 'Space', backspace: 'Backspace', enter: 'Enter',
  return: 'Enter', escape: 'Esc', esc: 'Esc', tab: 'Tab', delete: 'Delete', del: 'Delete',
  insert: 'Insert', ins: 'Insert', home: 'Home', end: 'End', pageup: 'Page Up', pagedown: 'Page Down',
  arrowup: '↑', up: '↑', arrowdown: '↓', down: '↓', arrowleft: '←', left: '←', arrowright: '→',
  right: '→', pause: 'Pause', scrolllock: 'Scroll Lock', minus: '-', equal: '=', bracketleft: '[',
  bracketright: ']', semicolon: ';', quote: "'", backquote: '`', backslash: '\\', comma: ',',
  period: '.', slash: '/', intlbackslash: '<', kpmultiply: 'Num *', kpplus: 'Num +',
  kpminus: 'Num -', kpdivide: 'Num /',
  mousebutton1: 'Mouse 1', mousebutton2: 'Mouse 2', mousebutton3: 'Mouse 3', mousebutton4: 'Mouse 4',
  mousebutton5: 'Mouse 5',
};
const MODIFIERS = new Set(['ctrl', 'control', 'shift', 'alt', 'menu', 'win', 'super', 'meta', 'cmd', 'command']);

function keyLabel(part) {
  const k = part.trim().toLowerCase();
  if (KEY_NAMES[k]) return KEY_NAMES[k];
  if (/^kp[0-9]$/.test(k)) return `Num ${k.slice(2)}`;
  if (/^f[0-9]{1,2}$/.test(k)) return k.toUpperCase();
  return k.length === 1 ? k.toUpperCase() : k.charAt(0).toUpperCase() + k.slice(1);
}

// "ctrl+shift+space" -> ["Ctrl", "Shift", "Space"]
export function chordKeys(chord) {
  if (!chord) return [];
  return String(chord).split('+').filter((p) => p.trim()).map(keyLabel);
}

export function renderChord(el, chord) {
  clear(el);
  chordKeys(chord).forEach((key, i) => {
    if (i) el.append(h('span', { class: 'key-sep', 'aria-hidden': 'true' }, '+'));
    el.append(h('kbd', {}, key));
  });
}

// The bindings in the order they are shown. `index` is the mode index the
// transform setter takes.
export const BINDINGS = [
  { key: 'record_shortcut', group: 'dictation', setter: 'set_record_shortcut' },
  { key: 'cancel_shortcut', group: 'dictation', setter: 'set_cancel_shortcut' },
  { key: 'last_transcript_shortcut', group: 'dictation', setter: 'set_last_transcript_shortcut' },
  { key: 'command_shortcut', group: 'dictation', setter: 'set_command_shortcut' },
  { key: 'voice_mode_toggle_shortcut', group: 'dictation', setter: 'set_voice_mode_toggle_shortcut' },
  ...[1, 2, 3, 4].map((n) => ({ key: `llm_mode_${n}_shortcut`, group: 'modes', setter: `set_llm_mode_${n}_shortcut`, mode: n })),
  ...[1, 2, 3, 4].map((n) => ({ key: `llm_transform_${n}_shortcut`, group: 'transforms', setter: 'set_llm_transform_shortcut', index: n - 1, mode: n })),
];

// A chord's identity for the conflict check: its key names as the setters
// store them, in any order (the poller needs all of them down, whatever the
// order).
function chordId(chord) {
  const parts = String(chord || '').toLowerCase().split('+').map((p) => p.trim()).filter(Boolean);
  const canon = parts.map((p) => ({ control: 'ctrl', menu: 'alt', super: 'win', meta: 'win', cmd: 'win', command: 'win', return: 'enter', esc: 'escape' }[p] || p));
  return [...new Set(canon)].sort().join('+');
}

// Bindings that share their chord with another one: key -> [other keys].
export function conflicts(record) {
  const byChord = new Map();
  for (const b of BINDINGS) {
    const id = chordId(record[b.key]);
    if (!id) continue;
    if (!byChord.has(id)) byChord.set(id, []);
    byChord.get(id).push(b.key);
  }
  const out = new Map();
  for (const keys of byChord.values()) {
    if (keys.length < 2) continue;
    for (const k of keys) out.set(k, keys.filter((o) => o !== k));
  }
  return out;
}

// A chord without Ctrl, Alt or Win fires on a key the user also types with.
export function firesWhileTyping(chord) {
  const parts = String(chord || '').toLowerCase().split('+').map((p) => p.trim()).filter(Boolean);
  if (parts.length === 0) return false;
  const strong = parts.some((p) => MODIFIERS.has(p) && p !== 'shift');
  const mouse = parts.some((p) => p.startsWith('mousebutton'));
  const fkey = parts.some((p) => /^f[0-9]{1,2}$/.test(p) || p === 'pause' || p === 'scrolllock');
  return !strong && !mouse && !fkey;
}

let capture = null; // { binding, keys, row }
let modeNames = [];

function bindingLabel(b) {
  if (b.group === 'modes') return t('shortcut.llmMode', { n: b.mode });
  if (b.group === 'transforms') return t('shortcut.transform', { n: b.mode });
  return t(`shortcut.${b.key}`);
}

function bindingHelp(b) {
  if (b.mode) {
    const name = modeNames[b.mode - 1];
    const base = b.group === 'modes' ? t('shortcut.llmMode.help') : t('shortcut.transform.help');
    return name ? `${base} ${t('shortcut.modeName', { name })}` : `${base} ${t('shortcut.modeMissing')}`;
  }
  return t(`shortcut.${b.key}.help`);
}

function rowOf(key) {
  return $(`#section-shortcut .row[data-binding="${key}"]`);
}

function renderRow(b, record, clash) {
  const row = rowOf(b.key);
  if (!row) return;
  const capturing = capture && capture.binding === b;
  row.classList.toggle('is-capturing', Boolean(capturing));
  const labelId = `binding-label-${b.key}`;
  const text = h('div', { class: 'row-text' },
    h('span', { class: 'label', id: labelId }, bindingLabel(b)),
    h('p', { class: 'help' }, bindingHelp(b)));
  const keys = h('span', { class: 'keys', 'aria-live': capturing ? 'polite' : null });
  const control = h('div', { class: 'row-control' }, keys);
  if (capturing) {
    if (capture.keys) renderChord(keys, capture.keys);
    else keys.append(h('span', { class: 'muted capture-prompt' }, t('shortcut.capture.prompt')));
    control.append(
      h('button', { type: 'button', class: 'btn btn-primary binding-save', disabled: !capture.keys, onclick: () => finishCapture(true) }, t('shortcut.capture.save')),
      h('button', { type: 'button', class: 'btn binding-cancel', onclick: () => finishCapture(false) }, t('shortcut.capture.cancel')));
  } else {
    const chord = record ? record[b.key] : '';
    if (chord) renderChord(keys, chord);
    else keys.append(h('span', { class: 'muted' }, t('shortcut.none')));
    control.append(
      h('button', { type: 'button', class: 'btn binding-change', 'aria-describedby': labelId, disabled: Boolean(capture), onclick: () => startCapture(b) }, t('shortcut.change')),
      h('button', { type: 'button', class: 'btn btn-quiet binding-clear', 'aria-describedby': labelId, hidden: !chord, disabled: Boolean(capture), onclick: () => store(b, '') }, t('shortcut.clear')));
  }
  const notes = [];
  const chord = capturing ? capture.keys : record?.[b.key];
  const others = capturing ? conflictsWith(b, capture.keys, record) : (clash.get(b.key) || []);
  if (others.length) {
    const names = others.map((k) => bindingLabel(BINDINGS.find((x) => x.key === k))).join(', ');
    notes.push(h('p', { class: 'field-warning binding-conflict' }, t('shortcut.conflict', { names })));
  }
  if (firesWhileTyping(chord)) notes.push(h('p', { class: 'field-warning binding-typing' }, t('shortcut.typingWarning')));
  const error = row.querySelector(':scope > .field-error');
  clear(row);
  row.append(text, control, ...notes);
  if (error) row.append(error);
}

function conflictsWith(b, chord, record) {
  const id = chordId(chord);
  if (!id || !record) return [];
  return BINDINGS.filter((o) => o !== b && chordId(record[o.key]) === id).map((o) => o.key);
}

export function render() {
  const record = settings();
  const clash = record ? conflicts(record) : new Map();
  for (const b of BINDINGS) renderRow(b, record, clash);
}

function buildRows() {
  for (const group of ['dictation', 'modes', 'transforms']) {
    const box = $(`#bindings-${group}`);
    clear(box);
    for (const b of BINDINGS.filter((x) => x.group === group)) {
      box.append(h('div', { class: 'row binding-row', dataset: { binding: b.key } }));
    }
  }
}

async function startCapture(b) {
  if (capture) return;
  let polling;
  try {
    polling = await invoke('start_shortcut_capture');
  } catch (err) {
    notify.error(err.message, rowOf(b.key));
    return;
  }
  if (polling === false) {
    await invoke('stop_shortcut_capture').catch(() => {});
    notify.error(t('shortcut.capture.notRunning'), rowOf(b.key));
    return;
  }
  capture = { binding: b, keys: '' };
  notify.clearFieldError(rowOf(b.key));
  render();
  rowOf(b.key).querySelector('.binding-cancel')?.focus();
}

async function finishCapture(save) {
  if (!capture) return;
  const { binding, keys } = capture;
  capture = null;
  try {
    await invoke('stop_shortcut_capture');
  } catch (err) {
    notify.error(err.message);
  }
  render();
  if (save && keys) await store(binding, keys);
  rowOf(binding.key)?.querySelector('.binding-change')?.focus();
}

// Stores a chord through the binding's setter; the reply is the stored text.
async function store(b, chord) {
  const args = b.index === undefined ? { binding: chord } : { index: b.index, binding: chord };
  const row = rowOf(b.key);
  try {
    await invoke(b.setter, args);
    notify.clearFieldError(row);
  } catch (err) {
    notify.error(t('shortcut.refused', { keys: chordKeys(chord).join('+'), error: err.message }), row);
  }
  try {
    await reloadSettings();
  } catch (err) {
    notify.error(err.message);
  }
  render();
}

async function loadModeNames() {
  try {
    const llm = await invoke('get_llm_connect_settings');
    modeNames = (llm?.modes || []).map((m) => m.name);
  } catch {
    modeNames = [];
  }
  render();
}

export async function init() {
  buildRows();
  onSettings(() => render());
  listen('shortcut-capture-update', (payload) => {
    if (!capture) return;
    capture.keys = typeof payload?.keys === 'string' ? payload.keys : '';
    render();
    rowOf(capture.binding.key)?.querySelector(capture.keys ? '.binding-save' : '.binding-cancel')?.focus();
  });
  listen('llm-settings-updated', (record) => {
    modeNames = (record?.modes || []).map((m) => m.name);
    render();
  });
  // While a chord is captured, keys pressed in the page must not act on it
  // (Space would press the focused button): only Enter, Escape and Tab do.
  document.addEventListener('keydown', (e) => {
    if (!capture) return;
    if (e.key === 'Tab') return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Enter' && capture.keys) finishCapture(true);
    else if (e.key === 'Escape') finishCapture(false);
  }, true);
  $('#cancel-recording').addEventListener('click', async () => {
    try {
      await invoke('cancel_recording');
    } catch (err) {
      notify.error(err.message);
    }
  });
  await loadModeNames();
}

export function show() {
  loadModeNames();
}
