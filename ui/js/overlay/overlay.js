// Recording overlay page ("recording_overlay").
//
// The window is click-through except over the rectangles this page declares
// with set_overlay_input_region (physical pixels of the client area); only
// the result panel takes the mouse. Results arrive with "final-result"; the
// page acknowledges them, hides the panel after the configured time and then
// asks the native side to hide the overlay when it is idle.
import { invoke, listen } from '../bridge.js';
import { $, $$, h, clear } from '../dom.js';
import { setLanguage, t, translate } from '../i18n.js';
import { PreviewSegments, highlightRuns } from './preview.js';

const BAR_COUNT = 7;
const FLASH_MS = 1800;
const NOTICE_MS = 2500;
// The native side hides the overlay 4 s after a guard's notice.
const NOTICE_GUARD_MS = 4000;
// A "preview-reset" this long after the recording started ends it (a cancel);
// the one sent as the preview starts comes earlier.
const RESET_ENDS_AFTER_MS = 1500;

const state = {
  // With overlay_mode "always" the window is presented at start and on every
  // option change too, each time with "recording-mode": a recording is only
  // taken as started once its levels flow. The pill then stays as "Ready".
  always: false,
  armed: false,
  mode: 'standard',
  promptName: null,
  recording: false,
  recordingSince: 0,
  stopping: false,
  processing: false,
  transforming: false,
  panelSecs: 5,
  result: null,
  levels: new Array(BAR_COUNT).fill(0),
};
const segments = new PreviewSegments();
let panelTimer = null;
let flashTimer = null;
let noticeTimer = null;
let lastRegion = null;

function clampPanelSecs(secs) {
  const n = Math.floor(Number(secs));
  if (!Number.isFinite(n)) return 5;
  return Math.min(15, Math.max(2, n));
}

function report(err) {
  console.warn('[quorril overlay]', err?.message ?? err);
}

// ---- Settings that shape the page ----------------------------------------
function applySize(size) {
  const body = document.body;
  body.classList.remove('size-small', 'size-medium', 'size-large');
  body.classList.add(`size-${['small', 'medium', 'large'].includes(size) ? size : 'small'}`);
}

function applyTextSettings({ text_width, font_size, max_lines }) {
  const style = document.body.style;
  if (Number.isFinite(Number(font_size)) && Number(font_size) > 0) style.setProperty('--ov-font-size', `${Number(font_size)}pt`);
  if (Number.isFinite(Number(max_lines)) && Number(max_lines) > 0) style.setProperty('--ov-lines', String(Number(max_lines)));
  if (Number.isFinite(Number(text_width)) && Number(text_width) > 0) $('#preview').style.width = `min(100%, ${Number(text_width)}px)`;
}

async function loadSettings() {
  try {
    const s = await invoke('get_all_settings');
    setLanguage(s.language);
    translate(document);
    applySize(s.overlay_size);
    document.body.classList.toggle('pos-top', s.overlay_position === 'top');
    state.always = s.overlay_mode === 'always';
    renderPill();
    applyTextSettings({ text_width: s.streaming_text_width, font_size: s.streaming_font_size, max_lines: s.streaming_max_lines });
    state.panelSecs = clampPanelSecs(s.result_panel_duration_secs);
  } catch (err) {
    report(err);
  }
}

// ---- Input region ---------------------------------------------------------
// Rectangles of the visible interactive elements, in physical pixels.
export function interactiveRects() {
  const scale = window.devicePixelRatio || 1;
  return $$('[data-interactive]')
    .filter((el) => el && !el.hidden && el.getClientRects().length > 0)
    .map((el) => {
      const r = el.getBoundingClientRect();
      const x = Math.floor(r.left * scale);
      const y = Math.floor(r.top * scale);
      return { x, y, width: Math.ceil(r.right * scale) - x, height: Math.ceil(r.bottom * scale) - y };
    })
    .filter((r) => r.width > 0 && r.height > 0);
}

// ---- Drawing without a compositor ----------------------------------------------
// Where the window cannot show transparency it is painted opaque in the
// overlay's colour; the page then draws its boxes square and solid.
async function checkTransparency() {
  let opaque = false;
  try {
    opaque = (await invoke('shell:window_shows_transparency')) === false;
  } catch (err) {
    report(err);
  }
  document.body.classList.toggle('is-opaque', opaque);
}

function updateInputRegion() {
  const rects = interactiveRects();
  const key = JSON.stringify(rects);
  if (key === lastRegion) return;
  lastRegion = key;
  invoke('set_overlay_input_region', { rects }).catch((err) => {
    lastRegion = null;
    report(err);
  });
}

// ---- Pill: mode and level --------------------------------------------------
function renderPill() {
  const pill = $('#pill');
  pill.classList.remove('mode-standard', 'mode-llm', 'mode-command');
  pill.classList.add(`mode-${state.mode}`);
  const busy = state.processing || state.transforming;
  pill.classList.toggle('is-processing', busy);
  let label;
  if (state.transforming) label = t('ov.transforming');
  else if (state.processing) label = t('ov.processing');
  else if (state.mode === 'llm') label = state.promptName || t('ov.prompt');
  else if (state.mode === 'command') label = t('ov.command');
  else label = t('ov.listening');
  const idle = !state.recording && !busy;
  if (idle) label = t('ov.ready');
  pill.classList.toggle('is-idle', idle);
  $('#pill-label').textContent = label;
  pill.hidden = idle && !state.always;
  pill.dataset.state = busy ? 'processing' : state.recording ? 'recording' : 'idle';
}

export function barHeight(level, age = 0) {
  return Math.max(0.12, Math.min(1, Math.sqrt(Math.max(0, level)) * (1 - age * 0.12)));
}

function renderBars() {
  const bars = $$('.ov-bar');
  const mid = Math.floor(BAR_COUNT / 2);
  bars.forEach((bar, i) => {
    const age = Math.abs(i - mid);
    const level = state.levels[state.levels.length - 1 - age] ?? 0;
    // Speech sits low on the linear level: the square root lifts it so that
    // the bars move with a voice, not only with shouting.
    bar.style.transform = `scaleY(${barHeight(level, age)})`;
  });
}

function onLevel(level) {
  const value = Math.max(0, Math.min(1, Number(level) || 0));
  state.levels.push(value);
  if (state.levels.length > BAR_COUNT) state.levels.shift();
  if ((value > 0 || state.armed) && !state.recording && !state.stopping && !state.processing) {
    // Levels only flow while a recording runs.
    state.armed = false;
    state.recording = true;
    state.recordingSince = performance.now();
    renderPill();
  }
  renderBars();
}

async function onRecordingMode(mode) {
  // Fresh options first: this may be the present that follows a change of
  // overlay_mode, position or size.
  await loadSettings();
  state.mode = ['llm', 'command'].includes(mode) ? mode : 'standard';
  state.armed = state.always;
  state.recording = !state.always;
  state.recordingSince = performance.now();
  state.stopping = false;
  state.processing = false;
  hidePanel({ notify: false });
  hideNotice();
  segments.reset();
  renderPreview();
  renderPill();
  if (state.mode === 'llm') {
    try {
      state.promptName = await invoke('get_active_llm_prompt_name');
    } catch (err) {
      state.promptName = null;
      report(err);
    }
    renderPill();
  }
}

function endRecording() {
  state.armed = false;
  state.recording = false;
  state.stopping = false;
  state.levels.fill(0);
  renderBars();
  renderPill();
}

// ---- Preview ---------------------------------------------------------------
function renderPreview() {
  const box = $('#preview');
  const out = $('#preview-text');
  clear(out);
  for (const seg of segments.ordered()) {
    const span = h('span', { class: `ov-seg ${seg.frozen ? 'is-frozen' : 'is-provisional'}`, dataset: { seq: String(seg.seq) } });
    for (const run of highlightRuns(seg.text, seg.highlights)) {
      span.append(run.marked ? h('mark', {}, run.text) : document.createTextNode(run.text));
    }
    out.append(span);
  }
  box.hidden = segments.empty;
  updateInputRegion();
}

// ---- Result panel ----------------------------------------------------------
function panelTitle(result) {
  switch (result.mode) {
    case 'llm': return result.promptName ? t('ov.resultLlm', { name: result.promptName }) : t('ov.result');
    case 'command': return t('ov.resultCommand');
    case 'transform': return t('ov.resultTransform');
    default: return t('ov.result');
  }
}

function armPanelTimer() {
  clearTimeout(panelTimer);
  panelTimer = setTimeout(() => hidePanel({ notify: true }), state.panelSecs * 1000);
}

function showPanel(result) {
  if (!result || typeof result.text !== 'string') return;
  state.result = result;
  $('#panel-title').textContent = panelTitle(result);
  $('#panel-text').textContent = result.text;
  $('#panel-error').hidden = true;
  const copy = $('#panel-copy');
  copy.textContent = t('ov.copy');
  copy.classList.remove('is-done');
  $('#panel').hidden = false;
  // The recording is over once its result is shown.
  segments.reset();
  renderPreview();
  endRecording();
  armPanelTimer();
  updateInputRegion();
}

function hidePanel({ notify }) {
  clearTimeout(panelTimer);
  panelTimer = null;
  const wasShown = !$('#panel').hidden;
  $('#panel').hidden = true;
  state.result = null;
  updateInputRegion();
  if (notify && wasShown) invoke('hide_overlay_if_idle').catch(report);
}

async function copyResult() {
  if (!state.result) return;
  const button = $('#panel-copy');
  try {
    await invoke('copy_result_text', { text: state.result.text });
  } catch (err) {
    const box = $('#panel-error');
    box.textContent = err.message;
    box.hidden = false;
    updateInputRegion();
    return;
  }
  button.textContent = t('ov.copied');
  button.classList.add('is-done');
  armPanelTimer();
}

// ---- Notices and flashes -----------------------------------------------------
function hideNotice() {
  clearTimeout(noticeTimer);
  $('#notice').hidden = true;
}

function showNotice(text, { error = false, ms = NOTICE_MS, detail = '' } = {}) {
  const el = $('#notice');
  clear(el);
  el.append(h('span', { class: 'ov-notice-text' }, text));
  if (detail) el.append(h('span', { class: 'ov-notice-detail' }, detail));
  el.classList.toggle('is-error', error);
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    hideNotice();
    releaseWhenIdle();
  }, ms);
  updateInputRegion();
}

function showFlash(text) {
  if (typeof text !== 'string' || text === '') return;
  const el = $('#flash');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => {
    el.hidden = true;
    releaseWhenIdle();
  }, FLASH_MS);
  updateInputRegion();
}

// A flash or a notice that was the only thing on screen has gone: the native
// side hides the window unless it is still needed (overlay_mode "always", a
// recording, a transform), so that a test message does not linger.
function releaseWhenIdle() {
  if (state.recording || state.processing || state.transforming || state.result) return;
  if (!$('#notice').hidden || !$('#flash').hidden) return;
  invoke('hide_overlay_if_idle').catch(report);
}

// The shortcut guards present the overlay as for a recording and send their
// notice half a second later: what shows is the notice, not a recording.
function showGuardNotice(text, hint) {
  if (!state.stopping && !state.processing) endRecording();
  segments.reset();
  renderPreview();
  showNotice(text, { ms: NOTICE_GUARD_MS, detail: t(hint) });
}

// ---- Start -----------------------------------------------------------------
function bindEvents() {
  listen('recording-mode', onRecordingMode);
  listen('mic-level', onLevel);
  listen('preview-reset', () => {
    segments.reset();
    renderPreview();
    if (state.stopping || (state.recording && performance.now() - state.recordingSince > RESET_ENDS_AFTER_MS)) {
      state.processing = false;
      endRecording();
    }
  });
  listen('preview-provisional', (p) => { if (segments.provisional(p)) renderPreview(); });
  listen('freeze-segment', (p) => { if (segments.freeze(p)) renderPreview(); });
  listen('transcription-chunk-error', () => showNotice(t('ov.chunkError'), { error: true }));
  listen('llm-processing-start', () => {
    state.processing = true;
    state.stopping = true;
    renderPill();
  });
  listen('llm-processing-end', () => {
    // The recording this pill showed is over, but its text is still on its
    // way (a rewrite, a paste waiting for the user's keys): the pill goes on
    // saying so, not "Listening", until the stop resets the overlay.
    if (!(state.recording && state.stopping)) state.processing = false;
    renderPill();
  });
  listen('transform-processing-start', () => { state.transforming = true; renderPill(); });
  listen('transform-processing-end', () => { state.transforming = false; renderPill(); });
  listen('transform-selection-empty', () => showNotice(t('ov.selectionEmpty')));
  listen('paste-modifiers-held', () => {
    // Presented as for a recording, like the guards' notices: the notice
    // shows alone, without a recording pill.
    if (!state.stopping && !state.processing) endRecording();
    showNotice(t('ov.modifiersHeld'), { ms: 4000 });
  });
  listen('final-result', (result) => {
    showPanel(result);
    invoke('ack_result_panel_shown').catch(report);
  });
  listen('mode-flash', showFlash);
  listen('command-disabled', () => showGuardNotice(t('ov.commandDisabled'), 'ov.noticeHint.enable'));
  listen('command-not-configured', () => showGuardNotice(t('ov.commandNotConfigured'), 'ov.noticeHint.setup'));
  listen('llm-connect-disabled', () => showGuardNotice(t('ov.llmConnectDisabled'), 'ov.noticeHint.enable'));
  listen('llm-mode-not-configured', (p) => showGuardNotice(t('ov.llmModeNotConfigured', { n: Number.isInteger(p?.mode) ? p.mode : '?' }), 'ov.noticeHint.setup'));
  listen('recording-error', (label) => {
    endRecording();
    showNotice(label ? t('ov.micError', { label }) : t('ov.micErrorNoLabel'), { error: true });
  });
  listen('recording-limit-reached', (text) => showNotice(String(text ?? '')));
  listen('llm-error', (message) => showNotice(t('ov.llmError', { error: String(message ?? '') }), { error: true, ms: 4000 }));
  listen('overlay-size-changed', (size) => { applySize(size); updateInputRegion(); });
  listen('streaming-text-settings-changed', (s) => { applyTextSettings(s ?? {}); updateInputRegion(); });
  listen('result-panel-settings-changed', (s) => { state.panelSecs = clampPanelSecs(s?.durationSecs); });
  listen('config-imported', loadSettings);
  listen('compositor-changed', checkTransparency);

  $('#panel-copy').addEventListener('click', copyResult);
  $('#panel-close').addEventListener('click', () => hidePanel({ notify: true }));
  const panel = $('#panel');
  // While the pointer rests on the panel it stays; it leaves with the pointer.
  panel.addEventListener('mouseenter', () => clearTimeout(panelTimer));
  panel.addEventListener('mouseleave', () => { if (state.result) armPanelTimer(); });
  window.addEventListener('resize', () => { lastRegion = null; updateInputRegion(); });
  new ResizeObserver(() => updateInputRegion()).observe($('#stack'));
}

async function boot() {
  const bars = $('#bars');
  for (let i = 0; i < BAR_COUNT; i += 1) bars.append(h('span', { class: 'ov-bar' }));
  applySize('small');
  bindEvents();
  await checkTransparency();
  await loadSettings();
  renderPill();
  try {
    const mode = await invoke('get_recording_mode');
    state.mode = ['llm', 'command'].includes(mode) ? mode : 'standard';
    state.transforming = Boolean(await invoke('is_transform_processing'));
    renderPill();
  } catch (err) {
    report(err);
  }
  // What the native side kept for a page that was not there yet.
  try {
    const flash = await invoke('consume_pending_mode_flash');
    if (flash) showFlash(flash);
  } catch (err) {
    report(err);
  }
  try {
    const result = await invoke('consume_pending_result');
    if (result) showPanel(result);
  } catch (err) {
    report(err);
  }
  updateInputRegion();
  document.body.dataset.ready = 'true';
}

boot();
