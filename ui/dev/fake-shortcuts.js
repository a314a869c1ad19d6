// Development stand-in for the shortcut and voice-mode commands: the thirteen
// binding getters and setters (normalised as the native side stores them),
// the chord capture, and the wake-phrase settings with their checks.
//
// Scripting: __harness.state.pollingStarted (false: capture cannot start),
// __harness.state.capturing, __harness.emit('shortcut-capture-update', { keys }).
(function () {
  'use strict';

  const NAMES = {
    ctrl: 'ctrl', control: 'ctrl', shift: 'shift', alt: 'alt', menu: 'alt',
    win: 'win', super: 'win', cmd: 'win', command: 'win', meta: 'win',
    space: 'space', enter: 'enter', return: 'enter', escape: 'escape', esc: 'escape', tab: 'tab',
    backspace: 'backspace', delete: 'delete', del: 'delete', insert: 'insert', ins: 'insert',
    home: 'home', end: 'end', pageup: 'pageup', pagedown: 'pagedown',
    arrowup: 'arrowup', up: 'arrowup', arrowdown: 'arrowdown', down: 'arrowdown',
    arrowleft: 'arrowleft', left: 'arrowleft', arrowright: 'arrowright', right: 'arrowright',
    pause: 'pause', scrolllock: 'scrolllock', minus: 'minus', '-': 'minus', equal: 'equal', '=': 'equal',
    comma: 'comma', ',': 'comma', period: 'period', '.': 'period', slash: 'slash', '/': 'slash',
  };
  function keyName(part) {
    const k = part.trim().toLowerCase();
    if (NAMES[k]) return NAMES[k];
    if (/^[a-z0-9]$/.test(k)) return k;
    if (/^f([1-9]|1[0-9]|20)$/.test(k)) return k;
    if (/^kp[0-9]$/.test(k) || /^mousebutton[1-5]$/.test(k)) return k;
    return null;
  }
  // The stored form of a binding text, or null when it names no key.
  function normaliseBinding(text) {
    const keys = [];
    for (const part of String(text).split('+')) {
      const k = keyName(part);
      if (k && !keys.includes(k)) keys.push(k);
    }
    if (keys.length === 0 && String(text).trim() !== '') return null;
    return keys.join('+');
  }

  function normalisePhrase(text) {
    return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
      .replace(/[^\p{L}\p{N}\s]/gu, ' ').replace(/\s+/g, ' ').trim();
  }
  const PHRASE_KEYS = ['wake_word_record', 'wake_word_command', 'wake_word_cancel', 'wake_word_validate', 'wake_word_submit'];

  const harness = window.__harness;
  if (!harness || typeof harness.define !== 'function') return;
  const { state, emit } = harness;
  const setSetting = (key, value) => {
    state.settings[key] = value;
    return null;
  };
  const area = (() => {
    if (state.pollingStarted === undefined) state.pollingStarted = true;
    if (state.capturing === undefined) state.capturing = false;
    const s = () => state.settings;

    function binding(key) {
      return [{ binding: 'string' }, ({ binding: text }) => {
        const stored = normaliseBinding(text);
        if (stored === null) throw 'Invalid shortcut';
        setSetting(key, stored);
        return stored;
      }];
    }

    function otherPhrases(except) {
      const llmModes = (state.llm && state.llm.modes) || [];
      return [
        ...PHRASE_KEYS.filter((k) => k !== except).map((k) => s()[k]),
        ...llmModes.filter((m, i) => `mode:${i}` !== except).map((m) => m.wake_word),
      ];
    }
    function checkPhrase(word, except) {
      const p = normalisePhrase(word);
      if (Array.from(p).length > 50) throw 'Wake word is too long (max 50 characters)';
      if (p && otherPhrases(except).some((o) => o && normalisePhrase(o) === p)) throw 'This trigger word is already used by another action';
      return p;
    }
    function phrase(key) {
      return [{ word: 'string' }, ({ word }) => setSetting(key, checkPhrase(word, key))];
    }

    const commands = {
      get_llm_mode_1_shortcut: [{}, () => s().llm_mode_1_shortcut],
      get_llm_mode_2_shortcut: [{}, () => s().llm_mode_2_shortcut],
      get_llm_mode_3_shortcut: [{}, () => s().llm_mode_3_shortcut],
      get_llm_mode_4_shortcut: [{}, () => s().llm_mode_4_shortcut],
      get_voice_mode_toggle_shortcut: [{}, () => s().voice_mode_toggle_shortcut],
      get_llm_transform_shortcut: [{ index: 'u64' }, ({ index }) => {
        if (index > 3) throw 'Invalid mode index';
        return s()[`llm_transform_${index + 1}_shortcut`];
      }],
      set_record_shortcut: binding('record_shortcut'),
      set_last_transcript_shortcut: binding('last_transcript_shortcut'),
      set_command_shortcut: binding('command_shortcut'),
      set_cancel_shortcut: binding('cancel_shortcut'),
      set_llm_mode_1_shortcut: binding('llm_mode_1_shortcut'),
      set_llm_mode_2_shortcut: binding('llm_mode_2_shortcut'),
      set_llm_mode_3_shortcut: binding('llm_mode_3_shortcut'),
      set_llm_mode_4_shortcut: binding('llm_mode_4_shortcut'),
      set_voice_mode_toggle_shortcut: binding('voice_mode_toggle_shortcut'),
      set_llm_transform_shortcut: [{ index: 'u64', binding: 'string' }, ({ index, binding: text }) => {
        if (index > 3) throw 'Invalid mode index';
        return binding(`llm_transform_${index + 1}_shortcut`)[1]({ binding: text });
      }],
      start_shortcut_capture: [{}, () => {
        state.capturing = true;
        return state.pollingStarted;
      }],
      stop_shortcut_capture: [{}, () => { state.capturing = false; return null; }],
      suspend_transcription: [{}, () => null],
      resume_transcription: [{}, () => null],

      get_wake_word_enabled: [{}, () => s().wake_word_enabled],
      set_wake_word_enabled: [{ enabled: 'bool' }, ({ enabled }) => {
        if (enabled && !s().wake_word_enabled && String(s().language).startsWith('fr') && s().wake_word_submit === 'thank you jovrek') {
          s().wake_word_submit = 'merci jovrek';
        }
        setSetting('wake_word_enabled', enabled);
        emit('wake-word-enabled-changed', enabled);
        return null;
      }],
      get_wake_word_record: [{}, () => s().wake_word_record],
      get_wake_word_command: [{}, () => s().wake_word_command],
      get_wake_word_cancel: [{}, () => s().wake_word_cancel],
      get_wake_word_validate: [{}, () => s().wake_word_validate],
      get_wake_word_submit: [{}, () => s().wake_word_submit],
      set_wake_word_record: phrase('wake_word_record'),
      set_wake_word_command: phrase('wake_word_command'),
      set_wake_word_cancel: phrase('wake_word_cancel'),
      set_wake_word_validate: phrase('wake_word_validate'),
      set_wake_word_submit: phrase('wake_word_submit'),
      get_llm_mode_wake_word: [{ index: 'u64' }, ({ index }) => {
        const mode = state.llm && state.llm.modes[index];
        if (!mode) throw `Prompt ${index} not found`;
        return mode.wake_word;
      }],
      set_llm_mode_wake_word: [{ index: 'u64', word: 'string' }, ({ index, word }) => {
        const p = checkPhrase(word, `mode:${index}`);
        const mode = state.llm && state.llm.modes[index];
        if (!mode) throw `Prompt ${index} not found`;
        mode.wake_word = p;
        return null;
      }],
      get_silence_timeout_ms: [{}, () => s().silence_timeout_ms],
      set_silence_timeout_ms: [{ value: 'u64' }, ({ value }) => setSetting('silence_timeout_ms', value === 0 ? 0 : Math.min(5000, Math.max(500, value)))],
      get_auto_enter_after_wake_word: [{}, () => s().auto_enter_after_wake_word],
      set_auto_enter_after_wake_word: [{ enabled: 'bool' }, ({ enabled }) => setSetting('auto_enter_after_wake_word', enabled)],
    };
    return commands;
  })();
  for (const [name, [schema, fn]] of Object.entries(area)) harness.define(name, schema, fn);
}());
