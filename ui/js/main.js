// Main window: navigation between the sections and their start-up.
import { connected, invoke, listen } from './bridge.js';
import { $, $$ } from './dom.js';
import { setLanguage, t, translate } from './i18n.js';
import * as notify from './notify.js';
import { bindSettingControls, reloadSettings } from './settings.js';
import * as start from './sections/start.js';
import * as general from './sections/general.js';
import * as audio from './sections/audio.js';
import * as shortcut from './sections/shortcut.js';
import * as voice from './sections/voice.js';
import * as llm from './sections/llm.js';
import * as api from './sections/api.js';
import * as config from './sections/config.js';
import * as dictionary from './sections/dictionary.js';
import * as formatting from './sections/formatting.js';
import * as overlay from './sections/overlay.js';
import * as history from './sections/history.js';
import * as stats from './sections/stats.js';
import * as smartmic from './sections/smartmic.js';

const sections = { start, general, audio, shortcut, voice, llm, api, dictionary, formatting, overlay, smartmic, history, stats, config };
const DEFAULT_SECTION = 'general';
let active = null;

function showSection(name, { focus = false } = {}) {
  if (!sections[name]) name = DEFAULT_SECTION;
  active = name;
  for (const page of $$('.page')) page.hidden = page.dataset.section !== name;
  // One tab stop for the whole list: the current section's entry.
  for (const item of $$('.nav-item')) {
    const current = item.dataset.section === name;
    if (current) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
    item.tabIndex = current ? 0 : -1;
  }
  if (location.hash !== `#${name}`) history_replace(name);
  sections[name].show?.();
  if (focus) $(`#section-${name} h1`)?.focus();
}

function history_replace(name) {
  try {
    window.history.replaceState(null, '', `#${name}`);
  } catch {
    // Some custom schemes refuse history changes; the section still shows.
  }
}

function bindNavigation() {
  const items = $$('.nav-item');
  for (const item of items) {
    item.addEventListener('click', () => showSection(item.dataset.section));
    item.addEventListener('keydown', (e) => {
      const i = items.indexOf(item);
      let next = null;
      if (e.key === 'ArrowDown') next = items[(i + 1) % items.length];
      else if (e.key === 'ArrowUp') next = items[(i - 1 + items.length) % items.length];
      else if (e.key === 'Home') next = items[0];
      else if (e.key === 'End') next = items[items.length - 1];
      if (next) {
        e.preventDefault();
        next.focus();
        showSection(next.dataset.section);
      }
    });
  }
  for (const h1 of $$('.page h1')) h1.tabIndex = -1;
  window.addEventListener('hashchange', () => showSection(location.hash.slice(1)));
}

// The tray menu is native; it takes its item texts from the page so that it
// speaks the same language.
async function sendTrayLabels() {
  try {
    await invoke('set_tray_menu_labels', {
      show: t('tray.show'),
      copyLastTranscript: t('tray.copyLastTranscript'),
      quit: t('tray.quit'),
    });
  } catch (err) {
    notify.error(err.message);
  }
}

// Called after the language setting changed.
export async function applyLanguage(setting) {
  setLanguage(setting);
  translate(document);
  for (const section of Object.values(sections)) section.render?.();
  await sendTrayLabels();
}

// Reads everything again, as after an import of a configuration.
async function reloadAll() {
  try {
    const s = await reloadSettings();
    await applyLanguage(s.language);
  } catch (err) {
    notify.error(err.message);
  }
  for (const section of Object.values(sections)) section.show?.();
}

// A new user lands on the getting-started steps until they are done.
function firstSection(record) {
  const o = record?.onboarding;
  if (!o) return DEFAULT_SECTION;
  const done = o.used_home_shortcut && o.transcribed_outside_app && o.added_dictionary_word;
  return done && o.congrats_dismissed ? DEFAULT_SECTION : 'start';
}

async function boot() {
  bindNavigation();
  if (!connected()) {
    setLanguage('default');
    translate(document);
    $('#connection-banner').hidden = false;
    showSection(location.hash.slice(1) || DEFAULT_SECTION);
    document.body.dataset.ready = 'true';
    return;
  }
  let record = null;
  try {
    record = await reloadSettings();
  } catch (err) {
    // Without the stored values the controls would show made-up ones.
    notify.error(err.message);
    const banner = $('#settings-banner');
    banner.querySelector('.mono').textContent = err.message;
    banner.hidden = false;
    for (const el of $$('[data-setting], #language, #mic, [data-streaming]')) el.disabled = true;
  }
  setLanguage(record ? record.language : 'default');
  translate(document);
  bindSettingControls(document);
  const ctx = { showSection, applyLanguage, reloadAll };
  for (const section of Object.values(sections)) {
    try {
      await section.init?.(ctx);
    } catch (err) {
      notify.error(err.message);
    }
  }
  for (const section of Object.values(sections)) section.render?.();
  await sendTrayLabels();
  // An imported configuration replaces settings, dictionary and rules at once.
  listen('config-imported', reloadAll);
  showSection(location.hash.slice(1) || firstSection(record));
  document.body.dataset.ready = 'true';
}

boot();
