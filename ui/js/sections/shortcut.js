// The shortcuts as stored (shown only), the recording mode, and a way to
// cancel a recording that is running.
import { invoke } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import * as notify from '../notify.js';
import { onSettings } from '../settings.js';

const KEY_NAMES = {
  ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', alt: 'Alt', win: 'Win', super: 'Super', meta: 'Meta',
  space: 'Space', backspace: 'Backspace', enter: 'Enter', escape: 'Esc', esc: 'Esc', tab: 'Tab',
};

// "ctrl+shift+space" -> ["Ctrl", "Shift", "Space"]
export function chordKeys(chord) {
  if (!chord) return [];
  return String(chord).split('+').filter(Boolean).map((part) => {
    const k = part.trim().toLowerCase();
    return KEY_NAMES[k] ?? (k.length === 1 ? k.toUpperCase() : k.charAt(0).toUpperCase() + k.slice(1));
  });
}

export function renderChord(el, chord) {
  clear(el);
  chordKeys(chord).forEach((key, i) => {
    if (i) el.append(h('span', { class: 'key-sep', 'aria-hidden': 'true' }, '+'));
    el.append(h('kbd', {}, key));
  });
}

export function init() {
  onSettings((s) => {
    renderChord($('#record-shortcut'), s.record_shortcut);
    renderChord($('#cancel-shortcut'), s.cancel_shortcut);
    renderChord($('#last-transcript-shortcut'), s.last_transcript_shortcut);
  });
  $('#cancel-recording').addEventListener('click', async () => {
    try {
      await invoke('cancel_recording');
    } catch (err) {
      notify.error(err.message);
    }
  });
}
