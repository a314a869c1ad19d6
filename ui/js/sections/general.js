// General options: language, insertion, text, history and recordings, log.
// The plain switches and lists are bound by settings.js; this module handles
// the language (which changes the page itself) and the read-only facts.
import { invoke } from '../bridge.js';
import { $ } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, runSetter, writeControl } from '../settings.js';

let model = null; // { available, path | error }

export async function init({ applyLanguage }) {
  const select = $('#language');
  onSettings((s) => writeControl(select, s.language));
  select.addEventListener('change', async () => {
    const lang = select.value;
    if (!(await runSetter(select, 'set_current_language', { lang }))) {
      const s = await reloadSettings().catch(() => null);
      if (s) writeControl(select, s.language);
      return;
    }
    const s = await reloadSettings().catch((err) => notify.error(err.message));
    await applyLanguage(s ? s.language : lang);
  });

  await Promise.all([loadRecordingsDir(), loadModel()]);
}

async function loadRecordingsDir() {
  const el = $('#recordings-dir');
  try {
    el.textContent = await invoke('get_recordings_dir');
  } catch (err) {
    el.textContent = err.message;
    el.classList.add('text-error');
  }
}

async function loadModel() {
  try {
    const available = await invoke('is_model_available');
    model = { available };
    if (available) model.path = await invoke('get_model_path');
    else await invoke('get_model_path').catch((err) => { model.error = err.message; });
  } catch (err) {
    model = { available: false, error: err.message };
  }
  render();
}

export function render() {
  if (!model) return;
  const badge = $('#model-badge');
  badge.textContent = model.available ? t('general.model.available') : t('general.model.missing');
  badge.className = `badge ${model.available ? 'badge-ok' : 'badge-warn'}`;
  $('#model-path').textContent = model.available ? model.path : (model.error || '');
}

export function modelState() {
  return model;
}

export function show() {
  loadModel();
}
