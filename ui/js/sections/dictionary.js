// The user dictionary: list, add, remove, search, import and export.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { language, t } from '../i18n.js';
import * as notify from '../notify.js';

let words = [];
let loadError = null;

async function load() {
  try {
    words = await invoke('get_dictionary');
    loadError = null;
  } catch (err) {
    loadError = err.message;
    notify.error(err.message);
  }
  render();
}

function sorted(list) {
  const collator = new Intl.Collator(language(), { sensitivity: 'base' });
  return [...list].sort(collator.compare);
}

export function render() {
  const list = $('#dictionary-list');
  const query = $('#dictionary-search').value.trim().toLocaleLowerCase();
  clear(list);
  const shown = sorted(words).filter((w) => !query || w.toLocaleLowerCase().includes(query));
  for (const word of shown) {
    list.append(h('li', { class: 'chip' },
      h('span', { class: 'chip-text' }, word),
      h('button', {
        type: 'button',
        class: 'chip-remove',
        'aria-label': `${t('common.remove')} ${word}`,
        title: t('common.remove'),
        onclick: () => save(words.filter((w) => w !== word), $('#dictionary-search')),
      }, '×')));
  }
  const empty = $('#dictionary-empty');
  empty.hidden = shown.length > 0 || loadError !== null;
  empty.textContent = words.length === 0 ? t('dictionary.empty') : t('dictionary.noMatch');
  $('#dictionary-count').textContent = words.length === 1 ? t('dictionary.count.one') : t('dictionary.count', { n: words.length });
}

async function save(next, anchor) {
  try {
    await invoke('set_dictionary', { dictionary: next });
    notify.clearFieldError(anchor);
  } catch (err) {
    notify.error(err.message, anchor);
    return false;
  }
  await load();
  return true;
}

// Asks the desktop for a file; resolves with its path, or null when the
// user cancels (or the dialog cannot be shown, which is reported).
async function chooseFile(kind) {
  const filters = [{ name: t('dictionary.fileFilter'), extensions: ['txt', 'csv'] }];
  try {
    const path = kind === 'save'
      ? await invoke('shell:dialog_save', { title: t('dictionary.chooseExport'), defaultPath: 'quorril-dictionary.txt', filters })
      : await invoke('shell:dialog_open', { title: t('dictionary.chooseImport'), multiple: false, directory: false, filters });
    return typeof path === 'string' && path !== '' ? path : null;
  } catch (err) {
    notify.error(err.message, $('#dictionary-path'));
    return null;
  }
}

// The path typed in the field, or else one chosen in a dialog.
async function filePath(kind) {
  const input = $('#dictionary-path');
  let path = input.value.trim();
  if (!path) {
    path = await chooseFile(kind);
    if (!path) return null;
    input.value = path;
  }
  notify.clearFieldError(input);
  return path;
}

export async function init() {
  const input = $('#dictionary-word');
  $('#dictionary-add').addEventListener('submit', async (e) => {
    e.preventDefault();
    const word = input.value.trim();
    if (!word) return;
    if (words.includes(word)) {
      notify.setFieldError(input, t('dictionary.duplicate', { word }));
      return;
    }
    if (await save([...words, word], input)) {
      input.value = '';
      input.focus();
    }
  });
  input.addEventListener('input', () => notify.clearFieldError(input));
  $('#dictionary-search').addEventListener('input', render);

  $('#dictionary-browse').addEventListener('click', async () => {
    const path = await chooseFile('open');
    if (path) $('#dictionary-path').value = path;
  });
  $('#dictionary-import').addEventListener('click', async () => {
    const path = await filePath('open');
    if (!path) return;
    const anchor = $('#dictionary-path');
    try {
      await invoke('import_dictionary', { filePath: path });
    } catch (err) {
      notify.error(err.message, anchor);
      return;
    }
    notify.info(t('dictionary.imported'));
    await load();
    // Importing words counts as adding a word for the getting-started steps,
    // which the import itself does not record.
    if (words.length > 0) {
      await invoke('set_onboarding_added_dictionary_word').catch((err) => notify.error(err.message));
    }
  });
  $('#dictionary-export').addEventListener('click', async () => {
    const path = await filePath('save');
    if (!path) return;
    try {
      await invoke('export_dictionary', { filePath: path });
      notify.info(t('dictionary.exported'));
    } catch (err) {
      notify.error(err.message, $('#dictionary-path'));
    }
  });

  listen('dictionary:updated', load);
  await load();
}

export function show() {
  load();
}
