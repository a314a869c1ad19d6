// Microphone choice with the live input level, start and stop sounds, and
// the output volume while recording.
import { invoke, listen } from '../bridge.js';
import { $, h, clear } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, runSetter, settings } from '../settings.js';

// The select's value for "no choice": the system default input.
const DEFAULT_MIC = '';
let mics = [];

function renderMics() {
  const select = $('#mic');
  const s = settings();
  const storedId = s ? s.mic_id : null;
  clear(select);
  select.append(h('option', { value: DEFAULT_MIC }, t('audio.mic.default')));
  for (const mic of mics) select.append(h('option', { value: mic.id }, mic.label));
  if (storedId && !mics.some((m) => m.id === storedId)) {
    // The chosen microphone is not plugged in: keep showing the choice.
    const label = s.mic_label || storedId;
    select.append(h('option', { value: storedId }, t('audio.mic.missing', { label })));
  }
  select.value = storedId ?? DEFAULT_MIC;
}

async function loadMics() {
  try {
    mics = await invoke('get_mic_list');
  } catch (err) {
    mics = [];
    notify.error(err.message, $('#mic'));
  }
  renderMics();
}

function showLevel(level) {
  const value = Math.max(0, Math.min(1, Number(level) || 0));
  $('#mic-meter-fill').style.transform = `scaleX(${value})`;
  $('#mic-meter').setAttribute('aria-valuenow', String(Math.round(value * 100)));
}

async function loadVolumeSupport() {
  try {
    const reason = await invoke('get_output_volume_unsupported_reason');
    const unsupported = reason !== null && reason !== undefined;
    $('#no-volume-control').hidden = !unsupported;
    $('#lower-output').disabled = unsupported && !settings()?.lower_output_while_recording;
  } catch (err) {
    notify.error(err.message);
  }
}

export async function init() {
  const select = $('#mic');
  select.addEventListener('change', async () => {
    const micId = select.value === DEFAULT_MIC ? null : select.value;
    const mic = mics.find((m) => m.id === micId);
    const micLabel = micId === null ? null : (mic ? mic.label : settings()?.mic_label ?? null);
    await runSetter(select, 'set_current_mic_id', { micId, micLabel });
    await reloadSettings().catch((err) => notify.error(err.message));
    renderMics();
  });
  $('#mic-refresh').addEventListener('click', loadMics);
  onSettings(() => renderMics());
  listen('mic-level', showLevel);
  showLevel(0);
  await Promise.all([loadMics(), loadVolumeSupport()]);
}

export function render() {
  renderMics();
}

export function show() {
  loadMics();
}
