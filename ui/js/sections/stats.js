// Usage statistics.
import { invoke, listen } from '../bridge.js';
import { $ } from '../dom.js';
import { formatNumber, t } from '../i18n.js';
import * as notify from '../notify.js';

let stats = null;

async function load() {
  try {
    stats = await invoke('get_usage_stats');
  } catch (err) {
    stats = null;
    notify.error(err.message);
  }
  render();
}

export function formatDuration(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  if (h > 0) return t('stats.duration.h', { h, m });
  if (m > 0) return t('stats.duration.m', { m });
  return t('stats.duration.s', { s: total });
}

export function render() {
  const ids = ['#stat-speed', '#stat-words', '#stat-audio', '#stat-saved'];
  if (!stats) {
    for (const id of ids) $(id).textContent = '–';
    return;
  }
  $('#stat-speed').textContent = t('stats.speed.value', { n: formatNumber(Math.round(stats.writing_speed_wpm)) });
  $('#stat-words').textContent = formatNumber(stats.words_current_month);
  $('#stat-audio').textContent = t('stats.audio.value', { n: formatNumber(stats.local_audio_mb, { maximumFractionDigits: 1 }) });
  $('#stat-saved').textContent = formatDuration(stats.time_saved_seconds);
}

export async function init() {
  listen('stats_updated', load);
  await load();
}

export function show() {
  load();
}
