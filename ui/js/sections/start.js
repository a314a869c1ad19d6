// Getting started: the three first steps, the closing congratulation and the
// platform notices.
import { invoke, listen } from '../bridge.js';
import { $, $$ } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, settings } from '../settings.js';
import { chordKeys } from './shortcut.js';
import { modelState } from './general.js';

const STEPS = ['used_home_shortcut', 'transcribed_outside_app', 'added_dictionary_word'];
let state = null;
let sessionType = null;
let accessibilityOk = true;

async function load() {
  try {
    state = await invoke('get_onboarding_state');
  } catch (err) {
    notify.error(err.message);
  }
  render();
}

export function render() {
  const s = settings();
  const shortcut = s ? chordKeys(s.record_shortcut).join('+') : '';
  $('#step1-text').textContent = t('start.step1.body', { shortcut });
  if (state) {
    for (const li of $$('#onboarding-steps > .step')) {
      const done = Boolean(state[li.dataset.step]);
      li.classList.toggle('is-done', done);
      const badge = li.querySelector('.step-state');
      badge.textContent = done ? t('start.done') : t('start.todo');
      badge.className = `badge step-state ${done ? 'badge-ok' : ''}`;
      li.querySelector('.step-skip').hidden = done;
    }
    const allDone = STEPS.every((k) => state[k]);
    $('#congrats').hidden = !(allDone && !state.congrats_dismissed);
  }
  $('#notice-wayland').hidden = !(sessionType === 'wayland' && s && !s.wayland_notice_dismissed);
  $('#notice-wayland-clipboard').hidden = !(sessionType === 'wayland' && s && !s.wayland_clipboard_fallback_dismissed);
  $('#notice-accessibility').hidden = accessibilityOk;
  const model = modelState();
  const status = $('#model-status');
  if (model) {
    status.textContent = model.available ? t('start.model.ok') : `${t('start.model.missing')}${model.error ? ` — ${model.error}` : ''}`;
    status.className = `model-status ${model.available ? 'text-ok' : 'text-error'}`;
  }
}

async function platformChecks() {
  try {
    sessionType = await invoke('get_linux_session_type');
    accessibilityOk = (await invoke('check_accessibility_permission')) !== false;
  } catch (err) {
    notify.error(err.message);
  }
}

export async function init({ showSection }) {
  for (const button of $$('#onboarding-steps .step-skip')) {
    button.addEventListener('click', async () => {
      try {
        state = await invoke(button.dataset.command);
      } catch (err) {
        notify.error(err.message);
      }
      render();
    });
  }
  $('#dismiss-congrats').addEventListener('click', async () => {
    try {
      await invoke('set_onboarding_congrats_dismissed');
    } catch (err) {
      notify.error(err.message);
    }
    await load();
  });
  $('#goto-dictionary').addEventListener('click', () => {
    showSection('dictionary');
    $('#dictionary-word').focus();
  });
  const dismiss = (button, command) => button.addEventListener('click', async () => {
    try {
      await invoke(command);
      await reloadSettings();
    } catch (err) {
      notify.error(err.message);
    }
    render();
  });
  dismiss($('#dismiss-wayland'), 'dismiss_wayland_notice');
  dismiss($('#dismiss-wayland-clipboard'), 'dismiss_wayland_clipboard_fallback');
  $('#open-accessibility').addEventListener('click', () => {
    invoke('open_accessibility_settings').catch((err) => notify.error(err.message));
  });
  // Step one is done once dictated text has reached the practice area.
  const practice = $('#practice');
  practice.addEventListener('input', async () => {
    if (!practice.value.trim() || state?.used_home_shortcut) return;
    try {
      state = await invoke('set_onboarding_used_home_shortcut');
    } catch (err) {
      notify.error(err.message);
    }
    render();
  });
  listen('history-updated', load);
  listen('dictionary:updated', load);
  onSettings(() => render());
  await Promise.all([load(), platformChecks()]);
  render();
}

export function show() {
  load();
}
