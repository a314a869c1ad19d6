// The last transcripts, newest first, each with a copy button.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { formatDateTime, t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, settings } from '../settings.js';

let entries = [];

async function load() {
  try {
    entries = await invoke('get_recent_transcriptions');
  } catch (err) {
    entries = [];
    notify.error(err.message);
  }
  render();
}

async function copy(entry, button) {
  try {
    await invoke('copy_result_text', { text: entry.text });
  } catch (err) {
    notify.error(err.message);
    return;
  }
  button.textContent = t('common.copied');
  button.classList.add('is-done');
  setTimeout(() => {
    button.textContent = t('common.copy');
    button.classList.remove('is-done');
  }, 1500);
}

export function render() {
  const list = $('#history-list');
  clear(list);
  for (const entry of entries) {
    const button = h('button', { type: 'button', class: 'btn btn-quiet history-copy' }, t('common.copy'));
    button.addEventListener('click', () => copy(entry, button));
    list.append(h('li', { class: 'history-item card' },
      h('div', { class: 'history-body' },
        h('time', { class: 'muted', datetime: new Date(entry.timestamp * 1000).toISOString() }, formatDateTime(entry.timestamp)),
        h('p', { class: 'history-text' }, entry.text)),
      button));
  }
  $('#history-empty').hidden = entries.length > 0;
  $('#history-clear').disabled = entries.length === 0;
  const s = settings();
  if (s) $('#history-storage').textContent = t(s.persist_history ? 'history.onDisk' : 'history.memoryOnly');
}

export async function init() {
  $('#history-clear').addEventListener('click', async () => {
    try {
      await invoke('clear_history');
      notify.info(t('history.cleared'));
    } catch (err) {
      notify.error(err.message);
    }
    await load();
  });
  listen('history-updated', load);
  onSettings(() => render());
  await load();
}

export function show() {
  load();
}
