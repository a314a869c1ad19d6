// The settings record as the native side stores it, and the controls bound
// to single fields of it.
//
// A bound control names its field and its setter:
//   <input type="checkbox" data-setting="auto_insert"
//          data-command="set_auto_insert" data-arg="enabled">
// A change calls the setter with { [data-arg]: value }. On success the record
// is read again, so every control shows what was really stored (several
// setters clamp or rewrite their value); on failure the error is shown and the
// control goes back to the stored value.
import { invoke } from './bridge.js';
import { $$ } from './dom.js';
import { t } from './i18n.js';
import * as notify from './notify.js';

let current = null;
const listeners = new Set();

export function settings() {
  return current;
}

export function onSettings(fn) {
  listeners.add(fn);
  if (current) fn(current);
  return () => listeners.delete(fn);
}

export async function reloadSettings() {
  current = await invoke('get_all_settings');
  for (const fn of listeners) fn(current);
  return current;
}

function readControl(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.dataset.type === 'number' || el.type === 'range' || el.type === 'number') return Number(el.value);
  return el.value;
}

// Shows `value` in a select even when it is not one of its options (a value
// written by hand or by an older version); a case-only difference picks the
// matching option.
function selectValue(select, value) {
  const text = value === null || value === undefined ? '' : String(value);
  const options = Array.from(select.options);
  let match = options.find((o) => o.value === text);
  if (!match) match = options.find((o) => o.value.toLowerCase() === text.toLowerCase() && !o.dataset.extra);
  if (!match) {
    options.filter((o) => o.dataset.extra).forEach((o) => o.remove());
    match = new Option(text, text);
    match.dataset.extra = 'true';
    select.add(match);
  }
  select.value = match.value;
}

export function showRangeValue(el) {
  const out = el.parentElement?.querySelector(`output[for="${el.id}"]`);
  if (!out) return;
  const unit = el.dataset.unit;
  if (unit === 's') out.textContent = t('common.seconds', { n: el.value });
  else out.textContent = unit ? `${el.value} ${unit}` : el.value;
}

export function writeControl(el, value) {
  if (el.type === 'checkbox') el.checked = Boolean(value);
  else if (el.tagName === 'SELECT') selectValue(el, value);
  else el.value = value === null || value === undefined ? '' : String(value);
  if (el.type === 'range') showRangeValue(el);
}

function syncBound(root, record) {
  for (const el of $$('[data-setting]', root)) {
    if (el.dataset.busy) continue;
    writeControl(el, record[el.dataset.setting]);
  }
}

// Calls a setter and reports its failure. Returns true on success.
export async function runSetter(control, command, args) {
  try {
    await invoke(command, args);
    notify.clearFieldError(control);
    return true;
  } catch (err) {
    notify.error(err.message, control);
    return false;
  }
}

export function bindSettingControls(root = document) {
  for (const el of $$('[data-setting][data-command]', root)) {
    if (el.type === 'range') el.addEventListener('input', () => showRangeValue(el));
    el.addEventListener('change', async () => {
      const key = el.dataset.setting;
      const before = current ? current[key] : undefined;
      el.dataset.busy = 'true';
      const ok = await runSetter(el, el.dataset.command, { [el.dataset.arg]: readControl(el) });
      delete el.dataset.busy;
      if (!ok) {
        writeControl(el, before);
        return;
      }
      try {
        await reloadSettings();
      } catch (err) {
        notify.error(err.message);
      }
    });
  }
  onSettings((record) => syncBound(root, record));
}
