// SmartMic: the phone server (start at launch, start and stop now, port,
// network), the pairing code with its address, the pairing lifetime, the
// paired phones and the relay settings. The plain switches and the port are
// bound by settings.js; this module handles the optional texts, the
// lifetime, the network list, the pairing code and the devices.
import { invoke } from '../bridge.js';
import { $, $$, clear, debounce, h } from '../dom.js';
import { language, t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, runSetter, writeControl } from '../settings.js';

const OTHER = '__other__';
const DEVICE_POLL_MS = 5000; // a phone that connects updates its entry

let record = null; // the settings record
let interfaces = []; // [{ name, ip }]
let interfacesError = null;
let hostname = '';
let devices = null; // null until the desktop has a list to show
let status = 'unknown';
let startedPort = null;
let pairing = { qr: null, url: '', error: null };
let resetArmed = null;

const visible = () => !$('#section-smartmic').hidden;

// An optional text setting: blank clears it (null), anything else is stored
// as typed.
function optionalValue(text) {
  return text.trim() === '' ? null : text;
}

async function saveThenReload(control, command, args) {
  const ok = await runSetter(control, command, args);
  try {
    await reloadSettings();
  } catch (err) {
    notify.error(err.message);
  }
  return ok;
}

// ---- Network ----

async function loadNetwork() {
  try {
    interfaces = await invoke('list_smartmic_network_interfaces');
    interfacesError = null;
  } catch (err) {
    interfaces = [];
    interfacesError = err.message;
  }
  try {
    hostname = await invoke('get_smartmic_hostname');
  } catch (err) {
    hostname = '';
    notify.error(err.message);
  }
  renderBind();
}

function renderBind() {
  const select = $('#smartmic-bind');
  const stored = record?.smartmic_bind_address ?? null;
  const custom = $('#smartmic-bind-custom');
  const customRow = $('#smartmic-bind-custom-row');
  clear(select);
  select.add(new Option(t('smartmic.bind.auto'), ''));
  for (const entry of interfaces) select.add(new Option(t('smartmic.bind.interface', entry), entry.ip));
  select.add(new Option(t('smartmic.bind.other'), OTHER));
  const blank = stored === null || stored.trim() === '';
  const listed = !blank && interfaces.some((entry) => entry.ip === stored);
  if (blank && !select.dataset.choosingOther) select.value = '';
  else if (listed) select.value = stored;
  else select.value = OTHER;
  customRow.hidden = select.value !== OTHER;
  if (document.activeElement !== custom) custom.value = !blank && !listed ? stored : '';
  const help = $('#smartmic-bind-help');
  help.textContent = interfacesError
    ? t('smartmic.bind.listFailed', { error: interfacesError })
    : t('smartmic.bind.help', { host: hostname || '?' });
  help.classList.toggle('text-error', Boolean(interfacesError));
}

function bindNetwork() {
  const select = $('#smartmic-bind');
  const custom = $('#smartmic-bind-custom');
  select.addEventListener('change', async () => {
    if (select.value === OTHER) {
      // Nothing is stored until an address is typed.
      select.dataset.choosingOther = 'true';
      $('#smartmic-bind-custom-row').hidden = false;
      custom.focus();
      return;
    }
    delete select.dataset.choosingOther;
    await saveThenReload(select, 'set_smartmic_bind_address', { address: select.value === '' ? null : select.value });
  });
  custom.addEventListener('change', async () => {
    const address = optionalValue(custom.value);
    if (address === null) delete select.dataset.choosingOther;
    await saveThenReload(custom, 'set_smartmic_bind_address', { address });
  });
  $('#smartmic-bind-refresh').addEventListener('click', loadNetwork);
}

// ---- Server ----

function renderStatus() {
  const el = $('#smartmic-status');
  el.textContent = status === 'starting' ? t('smartmic.status.starting', { port: startedPort }) : t(`smartmic.status.${status}`);
}

function bindServer() {
  const start = $('#smartmic-start');
  const stop = $('#smartmic-stop');
  start.addEventListener('click', async () => {
    start.disabled = true;
    try {
      const text = await invoke('start_smartmic_server');
      notify.clearFieldError(start);
      notify.info(text);
      status = 'starting';
      startedPort = record?.smartmic_port ?? '';
    } catch (err) {
      // Starting twice is refused with this text: the server is there.
      if (/already running/i.test(err.message)) {
        status = 'running';
        notify.info(err.message);
      } else {
        notify.error(err.message, start);
      }
    } finally {
      start.disabled = false;
    }
    renderStatus();
    // Starting loads the paired phones and creates the first code.
    await Promise.all([loadDevices(), loadPairing()]);
  });
  stop.addEventListener('click', async () => {
    stop.disabled = true;
    try {
      await invoke('stop_smartmic_server');
      notify.clearFieldError(start);
      status = 'stopped';
    } catch (err) {
      notify.error(err.message, start);
    } finally {
      stop.disabled = false;
    }
    renderStatus();
  });
}

// ---- Pairing code ----

async function loadPairing() {
  let qr = null;
  let url = '';
  let error = null;
  try {
    qr = await invoke('get_smartmic_qr_code');
  } catch (err) {
    error = err.message;
  }
  if (qr) {
    try {
      url = await invoke('get_smartmic_pairing_url');
    } catch (err) {
      url = '';
      error = t('smartmic.pairing.urlFailed', { error: err.message });
    }
  }
  pairing = { qr, url, error };
  renderPairing();
}

const SVG_PREFIX = 'data:image/svg+xml;base64,';
const SVG_ELEMENTS = new Set(['svg', 'g', 'rect', 'path']);

// The pages may not load data: images, so the code's SVG is drawn inline.
// Only shapes are kept: no scripts, links, styles or event attributes.
export function qrSvg(dataUrl) {
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith(SVG_PREFIX)) return null;
  let text;
  try {
    const bytes = Uint8Array.from(atob(dataUrl.slice(SVG_PREFIX.length)), (c) => c.charCodeAt(0));
    text = new TextDecoder().decode(bytes);
  } catch {
    return null;
  }
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length > 0) return null;
  for (const el of Array.from(root.querySelectorAll('*'))) {
    if (!SVG_ELEMENTS.has(el.localName)) el.remove();
  }
  for (const el of [root, ...root.querySelectorAll('*')]) {
    for (const attr of Array.from(el.attributes)) {
      if (/^on/i.test(attr.name) || /href$/i.test(attr.name) || attr.name === 'style') el.removeAttribute(attr.name);
    }
  }
  const svg = document.importNode(root, true);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  return svg;
}

function renderPairing() {
  const box = $('#smartmic-qr');
  const missing = $('#smartmic-qr-missing');
  clear(box);
  const svg = pairing.qr ? qrSvg(pairing.qr) : null;
  if (svg) box.append(svg);
  else if (pairing.qr) pairing.error = t('smartmic.pairing.badCode');
  box.setAttribute('aria-label', t('smartmic.pairing.qrLabel'));
  box.hidden = !svg;
  missing.hidden = Boolean(svg);
  // Before any start there is no token yet: say how to get one.
  const notStarted = !pairing.qr && /No paired device token/i.test(pairing.error || '');
  missing.textContent = notStarted ? t('smartmic.pairing.notStarted') : (pairing.error || '');
  missing.classList.toggle('text-error', Boolean(pairing.error) && !notStarted);
  const url = $('#smartmic-url');
  url.textContent = pairing.url;
  $('#smartmic-url-copy').disabled = !pairing.url;
  const note = pairing.qr && pairing.error ? pairing.error : null;
  if (note) notify.setFieldError(url, note);
  else notify.clearFieldError(url);
}

function bindPairing() {
  const copy = $('#smartmic-url-copy');
  copy.addEventListener('click', async () => {
    try {
      await invoke('copy_result_text', { text: pairing.url });
    } catch (err) {
      notify.error(err.message, copy);
      return;
    }
    copy.textContent = t('common.copied');
    copy.classList.add('is-done');
    setTimeout(() => {
      copy.textContent = t('common.copy');
      copy.classList.remove('is-done');
    }, 1500);
  });

  const ttl = $('#smartmic-ttl');
  ttl.addEventListener('change', async () => {
    const hours = ttl.value === '' ? null : Number(ttl.value);
    await saveThenReload(ttl, 'set_smartmic_token_ttl_hours', { hours });
  });
}

function renderTtl() {
  const ttl = $('#smartmic-ttl');
  const hours = record?.smartmic_token_ttl_hours ?? null;
  // 0 never expires, like no value.
  writeControl(ttl, hours === null || hours === 0 ? '' : String(hours));
  const extra = ttl.querySelector('option[data-extra]');
  if (extra) extra.textContent = t('smartmic.ttl.hours', { n: extra.value });
}

// ---- Paired phones ----

async function loadDevices() {
  try {
    devices = await invoke('get_paired_devices');
  } catch (err) {
    devices = null;
    notify.error(err.message);
  }
  renderDevices();
}

function when(text) {
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return text || '';
  return new Intl.DateTimeFormat(language(), { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

function renderDevices() {
  const list = $('#smartmic-devices');
  clear(list);
  for (const device of devices || []) {
    const remove = h('button', {
      type: 'button',
      class: 'btn btn-danger',
      'aria-label': t('smartmic.device.removeLabel', { name: device.name }),
    }, t('smartmic.device.remove'));
    remove.addEventListener('click', () => removeDevice(device, remove));
    const facts = [
      device.last_connected ? t('smartmic.device.lastConnected', { when: when(device.last_connected) }) : t('smartmic.device.neverConnected'),
      device.created_at ? t('smartmic.device.created', { when: when(device.created_at) }) : null,
    ].filter(Boolean).join(' · ');
    list.append(h('li', { class: 'row device' },
      h('div', { class: 'row-text' },
        h('span', { class: 'label device-name' }, device.name),
        h('p', { class: 'help' }, facts)),
      h('div', { class: 'row-control' }, remove)));
  }
  const empty = $('#smartmic-devices-empty');
  empty.hidden = Boolean(devices && devices.length > 0);
  // The desktop lists its phones once a server has started.
  empty.textContent = t(devices && devices.length === 0 && status !== 'unknown' ? 'smartmic.devices.empty' : 'smartmic.devices.notLoaded');
}

async function removeDevice(device, button) {
  button.disabled = true;
  try {
    await invoke('remove_paired_device', { token: device.token });
    notify.info(t('smartmic.device.removed'));
  } catch (err) {
    notify.error(err.message, button);
    button.disabled = false;
    return;
  }
  // The code shows the first phone's token, which may just have changed.
  await Promise.all([loadDevices(), loadPairing()]);
}

function bindReset() {
  const reset = $('#smartmic-reset');
  reset.addEventListener('click', async () => {
    // Disconnecting every phone takes a second click.
    if (!resetArmed) {
      reset.textContent = t('smartmic.reset.confirm');
      resetArmed = setTimeout(() => {
        resetArmed = null;
        reset.textContent = t('smartmic.reset');
      }, 4000);
      return;
    }
    clearTimeout(resetArmed);
    resetArmed = null;
    reset.textContent = t('smartmic.reset');
    reset.disabled = true;
    try {
      await invoke('reset_smartmic_tokens');
      notify.clearFieldError(reset);
      notify.info(t('smartmic.reset.done'));
    } catch (err) {
      notify.error(err.message, reset);
    } finally {
      reset.disabled = false;
    }
    await Promise.all([loadDevices(), loadPairing()]);
  });
}

// ---- Relay texts ----

function bindOptionalTexts() {
  for (const input of $$('#section-smartmic [data-optional-setting]')) {
    input.addEventListener('change', async () => {
      input.dataset.busy = 'true';
      await saveThenReload(input, input.dataset.command, { [input.dataset.arg]: optionalValue(input.value) });
      delete input.dataset.busy;
      writeControl(input, record?.[input.dataset.optionalSetting]);
    });
  }
}

function renderOptionalTexts() {
  for (const input of $$('#section-smartmic [data-optional-setting]')) {
    if (input.dataset.busy || document.activeElement === input) continue;
    writeControl(input, record?.[input.dataset.optionalSetting]);
  }
}

// ---- Section ----

// Settings that change the pairing address.
const PAIRING_KEYS = ['smartmic_port', 'smartmic_bind_address', 'smartmic_relay_enabled', 'smartmic_relay_url',
  'smartmic_machine_id_enabled', 'smartmic_machine_id', 'language'];
const refreshPairingSoon = debounce(() => loadPairing(), 150);

export async function init() {
  bindServer();
  bindNetwork();
  bindPairing();
  bindReset();
  bindOptionalTexts();
  onSettings((next) => {
    const changed = !record || PAIRING_KEYS.some((k) => record[k] !== next[k]);
    record = next;
    renderBind();
    renderTtl();
    renderOptionalTexts();
    if (changed && visible()) refreshPairingSoon();
  });
  setInterval(() => {
    if (visible() && !document.hidden) loadDevices();
  }, DEVICE_POLL_MS);
  renderStatus();
  renderDevices();
}

export function render() {
  renderStatus();
  renderBind();
  renderTtl();
  renderPairing();
  renderDevices();
  const reset = $('#smartmic-reset');
  if (!resetArmed) reset.textContent = t('smartmic.reset');
}

export function show() {
  loadNetwork();
  loadPairing();
  loadDevices();
}
