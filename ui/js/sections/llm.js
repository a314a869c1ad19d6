// Language models: the switch, the local server and the remote service with
// their checks, model lists and the model download, the remote key (kept in
// the system's credential store and never shown back in full), the four prompt
// modes with their templates, command mode and the selection transforms.
//
// The page holds one copy of the language-model settings record and writes it
// back whole after every change; "llm-settings-updated" replaces the copy.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, settings } from '../settings.js';
import { chordKeys } from './shortcut.js';

export const MAX_MODES = 4;

let record = null;
const models = { local: [], remote: [] };
let pulling = false;
let pendingOrigin = null;

function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

// Writes a changed copy of the record; resolves true when it was stored.
async function save(change, anchor = null) {
  if (!record) return false;
  const next = clone(record);
  change(next);
  try {
    await invoke('set_llm_connect_settings', { settings: next });
  } catch (err) {
    notify.error(err.message, anchor);
    render();
    return false;
  }
  if (anchor) notify.clearFieldError(anchor);
  record = next;
  render();
  return true;
}

export function currentRecord() {
  return record;
}

async function load() {
  try {
    record = await invoke('get_llm_connect_settings');
    $('#llm-editor').disabled = false;
  } catch (err) {
    record = null;
    $('#llm-editor').disabled = true;
    notify.error(err.message);
  }
  render();
  await Promise.all([loadKey(), loadPendingOrigin()]);
}

async function loadKey() {
  let masked = '';
  try {
    masked = (await invoke('has_remote_api_key')) ? await invoke('get_remote_api_key_masked') : '';
  } catch (err) {
    notify.error(err.message);
  }
  $('#llm-key-masked').textContent = masked ? t('llm.key.stored', { masked }) : t('llm.key.none');
  $('#llm-key-remove').hidden = !masked;
}

// A configuration import can bring a remote address that the stored key has
// never been sent to; the key goes there only once the user agrees.
async function loadPendingOrigin() {
  try {
    const pending = await invoke('get_pending_remote_origin');
    pendingOrigin = pending && typeof pending.origin === 'string' ? pending.origin : null;
  } catch {
    pendingOrigin = null;
  }
  const banner = $('#llm-origin');
  banner.hidden = !pendingOrigin;
  if (pendingOrigin) $('#llm-origin-text').textContent = t('llm.origin.ask', { origin: pendingOrigin });
}

function fillDatalist(id, names) {
  const list = $(`#${id}`);
  clear(list);
  for (const name of names) list.append(h('option', { value: name }));
}

function showResult(el, ok, text) {
  el.textContent = text;
  el.className = `help check-result ${ok ? 'text-ok' : 'text-error'}`;
}

function modeCard(mode, index) {
  const id = (name) => `llm-mode-${index}-${name}`;
  const active = record.active_mode_index === index;
  const field = (name, label, control) => h('div', { class: 'field' }, h('label', { for: id(name) }, label), control);
  const name = h('input', { type: 'text', id: id('name'), class: 'mode-name', value: mode.name, autocomplete: 'off' });
  const provider = h('select', { id: id('provider'), class: 'mode-provider' },
    h('option', { value: 'local' }, t('llm.provider.local')),
    h('option', { value: 'remote' }, t('llm.provider.remote')));
  provider.value = mode.provider === 'remote' ? 'remote' : 'local';
  const model = h('input', { type: 'text', id: id('model'), class: 'mode-model', value: mode.model, autocomplete: 'off', spellcheck: 'false', list: `llm-models-${provider.value}` });
  const prompt = h('textarea', { id: id('prompt'), class: 'mode-prompt mono', rows: '6', spellcheck: 'false' });
  prompt.value = mode.prompt;
  const radio = h('input', { type: 'radio', name: 'llm-active', id: id('active'), class: 'mode-active', checked: active });
  const remove = h('button', { type: 'button', class: 'btn btn-quiet btn-danger mode-remove' }, t('llm.mode.remove'));

  const card = h('li', { class: 'card rule mode-card', dataset: { index: String(index) } },
    h('div', { class: 'rule-head' },
      h('span', { class: 'rule-number' }, t('llm.mode.number', { n: index + 1 })),
      h('label', { class: 'rule-enabled', for: id('active') }, radio, t('llm.mode.active')),
      h('span', { class: 'spacer' }),
      remove),
    h('div', { class: 'rule-fields' },
      field('name', t('llm.mode.name'), name),
      field('model', t('llm.mode.model'), model),
      field('provider', t('llm.mode.provider'), provider)),
    field('prompt', t('llm.mode.prompt'), prompt));

  const set = (key, value, anchor) => save((r) => { r.modes[index][key] = value; }, anchor);
  name.addEventListener('change', () => set('name', name.value, name));
  model.addEventListener('change', () => set('model', model.value.trim(), model));
  prompt.addEventListener('change', () => set('prompt', prompt.value, prompt));
  provider.addEventListener('change', () => {
    if (provider.value === 'remote' && !record.remote_privacy_acknowledged) {
      notify.error(t('llm.privacy.required'), provider);
      provider.value = 'local';
      return;
    }
    set('provider', provider.value, provider);
  });
  radio.addEventListener('change', () => {
    if (radio.checked) save((r) => { r.active_mode_index = index; }, radio);
  });
  remove.addEventListener('click', () => save((r) => {
    r.modes.splice(index, 1);
    if (r.active_mode_index >= r.modes.length) r.active_mode_index = 0;
  }));
  return card;
}

function renderModes() {
  const list = $('#llm-modes');
  const focused = document.activeElement && list.contains(document.activeElement) ? document.activeElement.id : null;
  clear(list);
  const modes = record?.modes || [];
  modes.forEach((m, i) => list.append(modeCard(m, i)));
  $('#llm-modes-empty').hidden = modes.length > 0;
  $('#llm-add-mode').disabled = !record || modes.length >= MAX_MODES;
  if (focused) document.getElementById(focused)?.focus();
}

function renderTransforms() {
  const box = $('#llm-transforms');
  clear(box);
  const s = settings();
  for (let n = 1; n <= MAX_MODES; n += 1) {
    const mode = record?.modes?.[n - 1];
    const chord = s ? s[`llm_transform_${n}_shortcut`] : '';
    const keys = chordKeys(chord).join('+');
    box.append(h('div', { class: 'row' },
      h('div', { class: 'row-text' },
        h('span', { class: 'label' }, mode ? t('llm.transform.mode', { n, name: mode.name }) : t('llm.transform.noMode', { n })),
        h('p', { class: 'help' }, keys ? t('llm.transform.help', { keys }) : t('llm.transform.noShortcut'))),
      h('div', { class: 'row-control' }, h('span', { class: `badge ${mode && mode.prompt.trim() ? 'badge-ok' : ''}` },
        mode && mode.prompt.trim() ? t('llm.transform.ready') : t('llm.transform.notReady')))));
  }
}

export function render() {
  if (!record) return;
  const keep = (el, value) => {
    if (document.activeElement !== el) el.value = value ?? '';
  };
  $('#llm-enabled').checked = Boolean(record.enabled && record.onboarding_completed);
  keep($('#llm-url'), record.url);
  keep($('#llm-remote-url'), record.remote_url);
  $('#llm-privacy').checked = Boolean(record.remote_privacy_acknowledged);
  $('#llm-command-enabled').checked = Boolean(record.command?.enabled);
  $('#llm-command-provider').value = record.command?.provider === 'remote' ? 'remote' : 'local';
  keep($('#llm-command-model'), record.command?.model);
  $('#llm-command-model').setAttribute('list', `llm-models-${$('#llm-command-provider').value}`);
  renderModes();
  renderTransforms();
}

async function listModels(kind) {
  const url = (kind === 'local' ? $('#llm-url') : $('#llm-remote-url')).value.trim();
  const out = $(`#llm-${kind}-models-result`);
  try {
    const list = await invoke(kind === 'local' ? 'fetch_ollama_models' : 'fetch_remote_models', { url });
    models[kind] = (Array.isArray(list) ? list : []).map((m) => m.name);
    fillDatalist(`llm-models-${kind}`, models[kind]);
    showResult(out, true, models[kind].length ? t('llm.models.found', { n: models[kind].length, names: models[kind].join(', ') }) : t('llm.models.none'));
  } catch (err) {
    showResult(out, false, err.message);
  }
}

async function pull() {
  const input = $('#llm-pull-model');
  const model = input.value.trim();
  if (!model) {
    notify.setFieldError(input, t('llm.pull.noModel'));
    return;
  }
  notify.clearFieldError(input);
  const bar = $('#llm-pull-bar');
  const status = $('#llm-pull-status');
  pulling = true;
  $('#llm-pull').disabled = true;
  bar.hidden = false;
  bar.removeAttribute('value');
  status.className = 'help';
  status.textContent = t('llm.pull.starting', { model });
  try {
    await invoke('pull_ollama_model', { url: $('#llm-url').value.trim(), model });
    bar.value = 1;
    showResult(status, true, t('llm.pull.done', { model }));
    await listModels('local');
  } catch (err) {
    bar.hidden = true;
    showResult(status, false, err.message);
  } finally {
    pulling = false;
    $('#llm-pull').disabled = false;
  }
}

function onPullProgress(p) {
  if (!pulling || !p) return;
  const bar = $('#llm-pull-bar');
  const status = $('#llm-pull-status');
  if (Number.isFinite(p.total) && p.total > 0 && Number.isFinite(p.completed)) {
    bar.max = 1;
    bar.value = Math.min(1, p.completed / p.total);
    status.textContent = t('llm.pull.progress', { status: p.status, percent: Math.floor((p.completed / p.total) * 100) });
  } else {
    status.textContent = String(p.status ?? '');
  }
}

export async function init() {
  $('#llm-enabled').addEventListener('change', (e) => {
    const on = e.target.checked;
    save((r) => {
      r.enabled = on;
      if (on) r.onboarding_completed = true;
    }, e.target);
  });
  $('#llm-url').addEventListener('change', (e) => save((r) => { r.url = e.target.value.trim(); }, e.target));
  $('#llm-remote-url').addEventListener('change', (e) => save((r) => { r.remote_url = e.target.value.trim(); }, e.target));
  $('#llm-privacy').addEventListener('change', (e) => save((r) => { r.remote_privacy_acknowledged = e.target.checked; }, e.target));
  $('#llm-command-enabled').addEventListener('change', (e) => save((r) => { r.command.enabled = e.target.checked; }, e.target));
  $('#llm-command-model').addEventListener('change', (e) => save((r) => { r.command.model = e.target.value.trim(); }, e.target));
  $('#llm-command-provider').addEventListener('change', (e) => {
    if (e.target.value === 'remote' && !record?.remote_privacy_acknowledged) {
      notify.error(t('llm.privacy.required'), e.target);
      e.target.value = 'local';
      return;
    }
    save((r) => { r.command.provider = e.target.value; }, e.target);
  });

  $('#llm-test').addEventListener('click', async () => {
    const out = $('#llm-test-result');
    try {
      await invoke('test_llm_connection', { url: $('#llm-url').value.trim() });
      showResult(out, true, t('llm.test.ok'));
    } catch (err) {
      showResult(out, false, err.message);
    }
  });
  $('#llm-remote-test').addEventListener('click', async () => {
    const out = $('#llm-remote-test-result');
    try {
      const n = await invoke('test_remote_connection', { url: $('#llm-remote-url').value.trim() });
      showResult(out, true, t('llm.remoteTest.ok', { n }));
    } catch (err) {
      showResult(out, false, err.message);
    }
  });
  $('#llm-local-models').addEventListener('click', () => listModels('local'));
  $('#llm-remote-models').addEventListener('click', () => listModels('remote'));
  $('#llm-pull').addEventListener('click', pull);
  listen('llm-pull-progress', onPullProgress);

  $('#llm-key-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('#llm-key');
    if (!input.value) {
      notify.setFieldError(input, t('llm.key.empty'));
      return;
    }
    try {
      await invoke('store_remote_api_key', { apiKey: input.value });
      input.value = '';
      notify.clearFieldError(input);
      notify.info(t('llm.key.saved'));
    } catch (err) {
      notify.error(err.message, input);
    }
    await loadKey();
  });
  $('#llm-key-remove').addEventListener('click', async () => {
    try {
      await invoke('store_remote_api_key', { apiKey: '' });
    } catch (err) {
      notify.error(err.message);
    }
    await loadKey();
  });

  $('#llm-origin-allow').addEventListener('click', async () => {
    if (!pendingOrigin) return;
    try {
      await invoke('confirm_remote_origin', { origin: pendingOrigin });
    } catch (err) {
      notify.error(err.message);
    }
    await loadPendingOrigin();
  });

  $('#llm-add-mode').addEventListener('click', () => save((r) => {
    if (r.modes.length >= MAX_MODES) return;
    r.modes.push({ name: t('llm.mode.newName', { n: r.modes.length + 1 }), prompt: '', model: '', provider: 'local', wake_word: '' });
  }).then((ok) => {
    if (ok) $(`#llm-mode-${record.modes.length - 1}-name`)?.focus();
  }));

  listen('llm-settings-updated', (next) => {
    if (next && typeof next === 'object') {
      record = next;
      render();
    }
  });
  // Sent at once, without the overlay, when a prompt-mode shortcut names a
  // mode that has no prompt: say so here too, where it is set up.
  listen('llm-mode-not-configured', (p) => {
    notify.info(t('ov.llmModeNotConfigured', { n: Number.isInteger(p?.mode) ? p.mode : '?' }));
  });
  onSettings(() => renderTransforms());
  await load();
}

export function show() {
  load();
}
