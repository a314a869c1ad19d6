// Formatting settings: the built-in options and the user's replacement rules.
// Every change writes the whole record with set_formatting_settings; a regular
// expression is checked with validate_regex before a rule that uses it is
// saved.
import { invoke } from '../bridge.js';
import { $, $$, h, clear, debounce } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { writeControl } from '../settings.js';

const MODES = ['smart', 'exact', 'regex'];
let fmt = null; // the stored FormattingSettings

// Line breaks and tabs of a replacement are shown and typed as \n and \t.
export function showReplacement(text) {
  return text.replace(/\n/g, '\\n').replace(/\t/g, '\\t');
}

export function readReplacement(text) {
  return text.replace(/\\n/g, '\n').replace(/\\t/g, '\t');
}

function copy(value) {
  return JSON.parse(JSON.stringify(value));
}

function newRuleId() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  return `rule-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

// A rule in the form the native side reads: `name` only when it has one.
function cleanRule(rule) {
  const out = {
    id: rule.id,
    trigger: rule.trigger,
    replacement: rule.replacement,
    enabled: rule.enabled,
    match_mode: rule.match_mode,
  };
  if (rule.name !== undefined && rule.name !== null) out.name = rule.name;
  return out;
}

async function persist(next, anchor) {
  const record = { built_in: next.built_in, rules: next.rules.map(cleanRule) };
  try {
    await invoke('set_formatting_settings', { settings: record });
  } catch (err) {
    notify.error(err.message, anchor);
    return false;
  }
  notify.clearFieldError(anchor);
  fmt = record;
  return true;
}

// Checks a pattern; returns null when it compiles, else the error text.
async function regexError(pattern) {
  try {
    await invoke('validate_regex', { pattern });
    return null;
  } catch (err) {
    return err.message;
  }
}

async function load() {
  const banner = $('#formatting-load-error');
  try {
    fmt = await invoke('get_formatting_settings');
  } catch (err) {
    fmt = null;
    banner.hidden = false;
    $('#formatting-load-error-text').textContent = err.message;
    $('#formatting-editor').disabled = true;
    notify.error(err.message);
    return;
  }
  banner.hidden = true;
  $('#formatting-editor').disabled = false;
  render();
}

function readBuiltIn(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.dataset.type === 'int') {
    const n = Number(el.value);
    return Number.isInteger(n) && n >= 0 ? n : null;
  }
  if (el.dataset.type === 'float') {
    const n = Number(el.value);
    return el.value.trim() !== '' && Number.isFinite(n) ? n : null;
  }
  return el.value;
}

function renderBuiltIn() {
  for (const el of $$('[data-builtin]')) writeControl(el, fmt.built_in[el.dataset.builtin]);
}

function ruleRow(rule, index, count) {
  const prefix = `rule-${index}`;
  const trigger = h('input', { type: 'text', id: `${prefix}-trigger`, class: 'rule-trigger', value: rule.trigger, autocomplete: 'off', spellcheck: 'false' });
  const replacement = h('input', { type: 'text', id: `${prefix}-replacement`, class: 'rule-replacement', value: showReplacement(rule.replacement), autocomplete: 'off', spellcheck: 'false' });
  const mode = h('select', { id: `${prefix}-mode`, class: 'rule-mode' },
    MODES.map((m) => h('option', { value: m }, t(`formatting.rule.mode.${m}`))));
  mode.value = rule.match_mode;
  const enabled = h('input', { type: 'checkbox', role: 'switch', class: 'switch', id: `${prefix}-enabled`, checked: rule.enabled });
  const triggerLabel = h('label', { for: trigger.id }, t(rule.match_mode === 'regex' ? 'formatting.rule.triggerRegex' : 'formatting.rule.trigger'));

  const row = h('li', { class: 'rule card', dataset: { index: String(index) } },
    h('div', { class: 'rule-head' },
      h('span', { class: 'rule-number' }, t('formatting.rule.number', { n: index + 1 })),
      h('label', { class: 'rule-enabled', for: enabled.id }, enabled, h('span', {}, t('formatting.rule.enabled'))),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'btn btn-icon rule-up', disabled: index === 0, 'aria-label': t('formatting.rule.up'), title: t('formatting.rule.up'), onclick: () => move(index, -1) }, '↑'),
      h('button', { type: 'button', class: 'btn btn-icon rule-down', disabled: index === count - 1, 'aria-label': t('formatting.rule.down'), title: t('formatting.rule.down'), onclick: () => move(index, 1) }, '↓'),
      h('button', { type: 'button', class: 'btn btn-icon btn-danger rule-remove', 'aria-label': t('common.remove'), title: t('common.remove'), onclick: () => remove(index) }, '×')),
    h('div', { class: 'rule-fields' },
      h('div', { class: 'field' }, triggerLabel, trigger),
      h('div', { class: 'field' }, h('label', { for: replacement.id }, t('formatting.rule.replacement')), replacement),
      h('div', { class: 'field field-narrow' }, h('label', { for: mode.id }, t('formatting.rule.mode')), mode)));

  const showRegexCheck = debounce(async () => {
    if (mode.value !== 'regex') return notify.clearFieldError(trigger);
    const err = await regexError(trigger.value);
    if (err) notify.setFieldError(trigger, t('formatting.rule.invalidRegex', { error: err }));
    else notify.clearFieldError(trigger);
  }, 250);

  const commit = async (field, value, anchor) => {
    const next = copy(fmt);
    next.rules[index][field] = value;
    const r = next.rules[index];
    if (r.match_mode === 'regex' && r.trigger !== '') {
      const err = await regexError(r.trigger);
      if (err) {
        notify.setFieldError(trigger, t('formatting.rule.invalidRegex', { error: err }));
        return 'invalid';
      }
    }
    return persist(next, anchor);
  };

  trigger.addEventListener('input', showRegexCheck);
  trigger.addEventListener('change', async () => {
    // An invalid pattern stays in the field so that it can be corrected.
    if ((await commit('trigger', trigger.value, trigger)) === false) trigger.value = fmt.rules[index].trigger;
  });
  replacement.addEventListener('change', async () => {
    if ((await commit('replacement', readReplacement(replacement.value), replacement)) !== true) replacement.value = showReplacement(fmt.rules[index].replacement);
  });
  enabled.addEventListener('change', async () => {
    if ((await commit('enabled', enabled.checked, enabled)) !== true) enabled.checked = fmt.rules[index].enabled;
  });
  mode.addEventListener('change', async () => {
    triggerLabel.textContent = t(mode.value === 'regex' ? 'formatting.rule.triggerRegex' : 'formatting.rule.trigger');
    if ((await commit('match_mode', mode.value, mode)) === true) {
      if (mode.value !== 'regex') notify.clearFieldError(trigger);
    } else {
      mode.value = fmt.rules[index].match_mode;
      triggerLabel.textContent = t(mode.value === 'regex' ? 'formatting.rule.triggerRegex' : 'formatting.rule.trigger');
    }
  });
  return row;
}

function renderRules() {
  const list = $('#rules');
  clear(list);
  fmt.rules.forEach((rule, i) => list.append(ruleRow(rule, i, fmt.rules.length)));
  $('#rules-empty').hidden = fmt.rules.length > 0;
}

export function render() {
  if (!fmt) return;
  renderBuiltIn();
  renderRules();
}

async function move(index, delta) {
  const next = copy(fmt);
  const [rule] = next.rules.splice(index, 1);
  next.rules.splice(index + delta, 0, rule);
  if (await persist(next, $('#add-rule'))) {
    renderRules();
    $(`#rules > li:nth-child(${index + delta + 1}) .${delta < 0 ? 'rule-up' : 'rule-down'}`)?.focus();
  }
}

async function remove(index) {
  const next = copy(fmt);
  next.rules.splice(index, 1);
  if (await persist(next, $('#add-rule'))) renderRules();
}

export async function init() {
  for (const el of $$('[data-builtin]')) {
    el.addEventListener('change', async () => {
      const value = readBuiltIn(el);
      if (value === null) {
        writeControl(el, fmt.built_in[el.dataset.builtin]);
        return;
      }
      const next = copy(fmt);
      next.built_in[el.dataset.builtin] = value;
      if (!(await persist(next, el))) writeControl(el, fmt.built_in[el.dataset.builtin]);
    });
  }
  $('#add-rule').addEventListener('click', async () => {
    const next = copy(fmt);
    next.rules.push({ id: newRuleId(), trigger: '', replacement: '', enabled: true, match_mode: 'smart' });
    if (await persist(next, $('#add-rule'))) {
      renderRules();
      $(`#rule-${next.rules.length - 1}-trigger`)?.focus();
    }
  });
  $('#formatting-retry').addEventListener('click', load);
  await load();
}

export function show() {
  load();
}
