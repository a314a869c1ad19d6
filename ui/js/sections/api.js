// The local API: whether it starts with Quorril, its port, whether it runs,
// and the address other programs post their audio to.
import { invoke } from '../bridge.js';
import { $ } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, settings, writeControl } from '../settings.js';

let status = null; // { state, port, message }

export function curlExample(port) {
  return `curl -F "audio=@recording.wav" http://127.0.0.1:${port}/api/transcribe`;
}

async function loadStatus() {
  try {
    status = await invoke('get_http_api_status');
  } catch (err) {
    status = null;
    notify.error(err.message);
  }
  render();
}

export function render() {
  const s = settings();
  const badge = $('#api-status');
  const running = status?.state === 'running';
  const key = ['stopped', 'running', 'port_in_use', 'failed'].includes(status?.state) ? status.state : 'unknown';
  badge.textContent = t(`api.state.${key}`);
  badge.className = `badge ${running ? 'badge-ok' : key === 'port_in_use' || key === 'failed' ? 'badge-warn' : ''}`;
  const message = $('#api-status-message');
  message.textContent = status?.message ? status.message : running ? t('api.runningOn', { port: status.port }) : '';
  message.className = `help ${status?.message ? 'text-error' : ''}`;
  $('#api-start').hidden = running;
  $('#api-stop').hidden = !running;
  // The address of the server that runs, else the one the next start uses.
  const port = running ? status.port : s?.api_port ?? 4800;
  $('#api-address').textContent = `http://127.0.0.1:${port}/api/transcribe`;
  $('#api-curl').textContent = curlExample(port);
  if (s && document.activeElement !== $('#api-port')) writeControl($('#api-port'), s.api_port);
}

export async function init() {
  onSettings(() => render());
  const port = $('#api-port');
  port.addEventListener('change', async () => {
    const value = Number(port.value);
    if (!Number.isInteger(value) || value < 0 || value > 65535) {
      notify.error(t('api.port.invalid'), port);
      return;
    }
    try {
      await invoke('set_api_port', { port: value });
      notify.clearFieldError(port);
    } catch (err) {
      notify.error(err.message, port);
    }
    await reloadSettings().catch((err) => notify.error(err.message));
  });
  $('#api-start').addEventListener('click', async () => {
    try {
      await invoke('start_http_api_server');
    } catch (err) {
      notify.error(err.message, $('#api-start'));
    }
    await loadStatus();
  });
  $('#api-stop').addEventListener('click', async () => {
    const button = $('#api-stop');
    button.disabled = true;
    try {
      await invoke('stop_http_api_server');
    } catch (err) {
      notify.error(err.message);
    }
    button.disabled = false;
    await loadStatus();
  });
  $('#api-copy').addEventListener('click', async () => {
    const button = $('#api-copy');
    try {
      await invoke('copy_result_text', { text: $('#api-curl').textContent });
    } catch (err) {
      notify.error(err.message);
      return;
    }
    button.textContent = t('common.copied');
    setTimeout(() => { button.textContent = t('common.copy'); }, 1500);
  });
  await loadStatus();
}

export function show() {
  loadStatus();
}
