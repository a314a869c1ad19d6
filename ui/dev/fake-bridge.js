// Development stand-in for the native side of the pages.
//
// The dev server loads this module before the page's own (module scripts run
// in document order). It
// defines window.__QUORRIL__ = { invoke, listen } with in-memory data that
// behaves like the native commands (the same argument keys, checks, clamps and
// error texts), and window.__harness for tests and for poking by hand:
//
//   __harness.calls                  every invoke: { command, args, ok, reply | error }
//   __harness.callsOf(name)          the calls of one command
//   __harness.state                  the live fake data (settings, history, ...)
//   __harness.emit(event, payload)   deliver an event to this page (and, through
//                                    a BroadcastChannel, to the other harness tabs)
//   __harness.fail(name, message, { times })  make a command fail (default: once;
//                                    times: Infinity keeps failing)
//   __harness.reply(name, valueOrFn) replace a command's reply (fn gets the args)
//   __harness.clearOverrides()
//   __harness.demo()                 play a short dictation on the overlay page
//   __harness.define(name, schema, fn) add a command (dev/fake-smartmic.js does)
//
// Before the page loads, a test may set window.__HARNESS_INIT__ to an object
// that is merged into the starting data (for example { settings: {...},
// history: [] }); its member `fail` ({ command: message }) makes the first
// call of each named command fail. By hand, the data lasts for the tab (sessionStorage) until
// __harness.reset().
import { SHORTCUT_DEFAULTS, SMARTMIC_DEFAULTS, SYSTEM_DEFAULTS, VOICE_DEFAULTS } from '../js/config-file.js';

(function () {
  'use strict';

  const STORAGE_KEY = 'quorril-harness-state';

  // The settings record with every default. The categories a configuration
  // file carries take the defaults of the page's own file reader; only the
  // live preview starts on here while a file that leaves it out turns it off.
  function defaultSettings() {
    return {
      ...SHORTCUT_DEFAULTS,
      ...SYSTEM_DEFAULTS,
      ...VOICE_DEFAULTS,
      ...SMARTMIC_DEFAULTS,
      streaming_preview: true,
      dictionary: [],
      onboarding: { used_home_shortcut: false, transcribed_outside_app: false, added_dictionary_word: false, congrats_dismissed: false },
      mic_id: null,
      mic_label: null,
      keep_recordings: false,
      remove_hesitations: false,
      wayland_notice_dismissed: false,
      wayland_clipboard_fallback_dismissed: false,
    };
  }

  function defaultState() {
    const now = Math.floor(Date.now() / 1000);
    return {
      settings: defaultSettings(),
      mics: [
        { id: 'wasapi:{0.0.1.00000000}.{6f1d2c3e-8b4a-4e59-9a1f-2c7d5e8b0a11}', label: 'Microphone (USB Audio Device)' },
        { id: 'wasapi:{0.0.1.00000000}.{b2a4c6e8-1d3f-4a5b-8c7d-9e0f1a2b3c4d}', label: 'Headset Microphone (Bluetooth Hands-Free)' },
        { id: 'wasapi:{0.0.1.00000000}.{0a9b8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d}', label: 'Line In (Realtek High Definition Audio)' },
      ],
      history: [
        { id: 3, timestamp: now - 120, text: 'Remind me to send the quarterly report to Jovrek before Friday.' },
        { id: 2, timestamp: now - 3600, text: 'The deployment on Kubernetes went fine, no rollback needed.' },
        { id: 1, timestamp: now - 86400, text: 'Bonjour à tous, la réunion est déplacée à quinze heures.' },
      ],
      nextHistoryId: 4,
      stats: { writing_speed_wpm: 142.6, words_current_month: 3218, local_audio_mb: 48.27, time_saved_seconds: 2739.5 },
      dictionary: ['Kubernetes', 'Quorril', 'Jovrek', 'PostgreSQL'],
      formatting: {
        built_in: {
          short_text_correction: 3,
          space_before_punctuation: false,
          trailing_space: true,
          convert_text_numbers: false,
          text_numbers_language: 'en',
          text_numbers_threshold: 0.0,
        },
        rules: [
          { id: 'rule-1', trigger: 'new line', replacement: '\n', enabled: true, match_mode: 'smart' },
          { id: 'rule-2', trigger: 'btw', replacement: 'by the way', enabled: true, match_mode: 'exact' },
        ],
      },
      files: {}, // path -> text, the fake file system of import and export
      recordingsDir: '/tmp/quorril_recordings',
      model: { available: true, path: '/opt/quorril/resources/parakeet-tdt-0.6b-v3-int8' },
      linuxSessionType: null,
      accessibility: true,
      outputVolumeUnsupported: null,
      recordingMode: 'standard',
      activePromptName: null,
      transformProcessing: false,
      pendingResult: null,
      pendingFlash: null,
      overlayGeneration: 0,
      inputRegion: [],
      clipboard: null,
      dialogPath: null,
      trayLabels: null,
      cancelled: 0,
      latencyMs: 0,
    };
  }

  function merge(target, patch) {
    for (const [k, v] of Object.entries(patch || {})) {
      if (v && typeof v === 'object' && !Array.isArray(v) && target[k] && typeof target[k] === 'object' && !Array.isArray(target[k])) {
        merge(target[k], v);
      } else {
        target[k] = v;
      }
    }
    return target;
  }

  function loadState() {
    const init = window.__HARNESS_INIT__;
    if (init) {
      const data = JSON.parse(JSON.stringify(init));
      delete data.fail;
      return merge(defaultState(), data);
    }
    try {
      const saved = sessionStorage.getItem(STORAGE_KEY);
      if (saved) return JSON.parse(saved);
    } catch (e) {
      // No storage: start from the defaults.
    }
    return defaultState();
  }

  const state = loadState();
  function persist() {
    if (window.__HARNESS_INIT__) return;
    try {
      sessionStorage.setItem(STORAGE_KEY, JSON.stringify(state));
    } catch (e) {
      // Not kept across reloads then.
    }
  }

  // ---- Events ---------------------------------------------------------------
  const listeners = new Map();
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('quorril-harness') : null;

  function deliver(event, payload) {
    for (const cb of Array.from(listeners.get(event) || [])) {
      setTimeout(() => cb(JSON.parse(JSON.stringify(payload === undefined ? null : payload))), 0);
    }
  }
  function emit(event, payload) {
    deliver(event, payload);
    if (channel) channel.postMessage({ event, payload: payload === undefined ? null : payload });
  }
  if (channel) channel.onmessage = (m) => deliver(m.data.event, m.data.payload);

  // ---- Argument checks, as the command surface makes them -----------------
  function isInt(v) { return typeof v === 'number' && Number.isInteger(v); }
  const TYPES = {
    bool: (v) => typeof v === 'boolean',
    string: (v) => typeof v === 'string',
    'string?': (v) => v === null || typeof v === 'string',
    u8: (v) => isInt(v) && v >= 0 && v <= 255,
    u16: (v) => isInt(v) && v >= 0 && v <= 65535,
    u32: (v) => isInt(v) && v >= 0 && v <= 4294967295,
    u64: (v) => isInt(v) && v >= 0,
    'u64?': (v) => v === null || (isInt(v) && v >= 0),
    'string[]': (v) => Array.isArray(v) && v.every((x) => typeof x === 'string'),
    object: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
    rects: (v) => Array.isArray(v) && v.every((r) => {
      if (Array.isArray(r)) return r.length === 4 && isInt(r[0]) && isInt(r[1]) && isInt(r[2]) && r[2] >= 0 && isInt(r[3]) && r[3] >= 0;
      return r !== null && typeof r === 'object' && ['x', 'y', 'width', 'height'].every((k) => isInt(r[k])) && r.width >= 0 && r.height >= 0;
    }),
  };

  function checkArgs(command, args, schema) {
    for (const [key, type] of Object.entries(schema)) {
      if (!(key in args)) throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
      if (!TYPES[type](args[key])) throw `invalid args \`${key}\` for command \`${command}\`: invalid type, expected ${type}`;
    }
  }

  // ---- Commands ----------------------------------------------------------------
  const s = () => state.settings;
  function setSetting(key, value) {
    state.settings[key] = value;
    return null;
  }
  function settingsReply() {
    const out = JSON.parse(JSON.stringify(state.settings));
    if (Array.isArray(out.dictionary) && out.dictionary.length === 0) delete out.dictionary;
    return out;
  }
  function onboarding() {
    return { ...state.settings.onboarding };
  }
  function setOnboarding(flag) {
    state.settings.onboarding[flag] = true;
    return onboarding();
  }
  function fileError() {
    return 'No such file or directory (os error 2)';
  }
  function clampPanel(secs) {
    return Math.min(15, Math.max(2, secs));
  }

  const commands = {
    get_all_settings: [{}, () => settingsReply()],
    get_current_language: [{}, () => s().language],
    set_current_language: [{ lang: 'string' }, ({ lang }) => {
      if (!['en', 'fr', 'default'].includes(lang)) throw `Unsupported language code: ${lang}`;
      return setSetting('language', lang);
    }],
    set_copy_to_clipboard: [{ enabled: 'bool' }, ({ enabled }) => setSetting('copy_to_clipboard', enabled)],
    set_auto_insert: [{ enabled: 'bool' }, ({ enabled }) => setSetting('auto_insert', enabled)],
    set_keep_recordings: [{ enabled: 'bool' }, ({ enabled }) => setSetting('keep_recordings', enabled)],
    set_remove_hesitations: [{ enabled: 'bool' }, ({ enabled }) => setSetting('remove_hesitations', enabled)],
    set_show_in_dock: [{ show: 'bool' }, ({ show }) => setSetting('show_in_dock', show)],
    set_paste_method: [{ method: 'string' }, ({ method }) => {
      const m = method.toLowerCase();
      if (m === 'none') state.settings.auto_insert = false;
      const stored = m === 'direct' ? 'direct' : (m === 'ctrl_shift_v' || m === 'ctrlshiftv') ? 'ctrl_shift_v' : 'ctrl_v';
      return setSetting('paste_method', stored);
    }],
    set_log_level: [{ level: 'string' }, ({ level }) => {
      if (!['off', 'error', 'warn', 'info', 'debug', 'trace'].includes(level.toLowerCase())) throw `Invalid log level: ${level}`;
      return setSetting('log_level', level);
    }],
    set_persist_history: [{ enabled: 'bool' }, ({ enabled }) => {
      setSetting('persist_history', enabled);
      if (!enabled) {
        state.history = [];
        emit('history-updated', null);
      }
      return null;
    }],
    get_recent_transcriptions: [{}, () => state.history],
    clear_history: [{}, () => {
      state.history = [];
      emit('history-updated', null);
      return null;
    }],
    get_usage_stats: [{}, () => state.stats],

    get_onboarding_state: [{}, () => onboarding()],
    set_onboarding_used_home_shortcut: [{}, () => setOnboarding('used_home_shortcut')],
    set_onboarding_transcribed_outside_app: [{}, () => setOnboarding('transcribed_outside_app')],
    set_onboarding_added_dictionary_word: [{}, () => setOnboarding('added_dictionary_word')],
    set_onboarding_congrats_dismissed: [{}, () => { setOnboarding('congrats_dismissed'); return null; }],
    get_layout_fallback_state: [{}, () => null],
    get_linux_session_type: [{}, () => state.linuxSessionType],
    get_linux_distro_info: [{}, () => null],
    is_pacman_managed: [{}, () => false],
    dismiss_wayland_notice: [{}, () => setSetting('wayland_notice_dismissed', true)],
    dismiss_wayland_clipboard_fallback: [{}, () => setSetting('wayland_clipboard_fallback_dismissed', true)],
    get_output_volume_unsupported_reason: [{}, () => state.outputVolumeUnsupported],
    check_accessibility_permission: [{}, () => state.accessibility],
    open_accessibility_settings: [{}, () => null],

    is_model_available: [{}, () => state.model.available],
    get_model_path: [{}, () => {
      if (!state.model.available) throw "Model 'parakeet-tdt-0.6b-v3-int8' not found in any expected location. Please ensure the model is in the resources folder.";
      return state.model.path;
    }],

    get_mic_list: [{}, () => state.mics],
    get_current_mic_id: [{}, () => s().mic_id],
    get_current_mic_label: [{}, () => s().mic_label],
    set_current_mic_id: [{ micId: 'string?', micLabel: 'string?' }, ({ micId, micLabel }) => {
      state.settings.mic_id = micId;
      state.settings.mic_label = micLabel;
      return null;
    }],
    set_record_mode: [{ mode: 'string' }, ({ mode }) => setSetting('record_mode', mode)],
    set_sound_enabled: [{ enabled: 'bool' }, ({ enabled }) => setSetting('sound_enabled', enabled)],
    set_sound_volume: [{ percent: 'u8' }, ({ percent }) => setSetting('sound_volume', Math.min(100, Math.max(10, percent)))],
    set_lower_output_while_recording: [{ enabled: 'bool' }, ({ enabled }) => setSetting('lower_output_while_recording', enabled)],
    set_output_volume_while_recording: [{ percent: 'u8' }, ({ percent }) => setSetting('output_volume_while_recording', Math.min(80, percent))],
    get_recordings_dir: [{}, () => state.recordingsDir],

    get_dictionary: [{}, () => state.dictionary.slice()],
    set_dictionary: [{ dictionary: 'string[]' }, ({ dictionary }) => {
      if (dictionary.length > 0) state.settings.onboarding.added_dictionary_word = true;
      state.dictionary = dictionary.filter((w, i) => dictionary.indexOf(w) === i);
      emit('dictionary:updated', null);
      return null;
    }],
    export_dictionary: [{ filePath: 'string' }, ({ filePath }) => {
      state.files[filePath] = state.dictionary.map((w) => `${w}\n`).join('');
      return null;
    }],
    import_dictionary: [{ filePath: 'string' }, ({ filePath }) => {
      if (!(filePath in state.files)) throw fileError();
      const entries = state.files[filePath].replace(/^\uFEFF/, '').split('\n').map((l) => l.trim()).filter(Boolean);
      if (entries.length === 0) throw 'Dictionary import must contain at least one valid word';
      for (const e of entries) {
        if (/[0-9]/.test(e) || (e.match(/ /g) || []).length > 1) throw `Invalid word format: ${e}. Words must not contain digits and may contain at most one space`;
      }
      for (const e of entries) {
        if (!state.dictionary.some((w) => w.toLowerCase() === e.toLowerCase())) state.dictionary.push(e);
      }
      emit('dictionary:updated', null);
      return null;
    }],
    get_formatting_settings: [{}, () => state.formatting],
    set_formatting_settings: [{ settings: 'object' }, ({ settings }) => {
      for (const key of ['built_in', 'rules']) if (!(key in settings)) throw `invalid args \`settings\` for command \`set_formatting_settings\`: missing field \`${key}\``;
      for (const rule of settings.rules) {
        for (const key of ['id', 'trigger', 'replacement', 'enabled']) if (!(key in rule)) throw `invalid args \`settings\` for command \`set_formatting_settings\`: missing field \`${key}\``;
        if (rule.match_mode !== undefined && rule.match_mode !== null && !['smart', 'exact', 'regex'].includes(rule.match_mode)) throw `invalid args \`settings\` for command \`set_formatting_settings\`: unknown variant \`${rule.match_mode}\``;
      }
      state.formatting = settings;
      return null;
    }],
    validate_regex: [{ pattern: 'string' }, ({ pattern }) => {
      try {
        new RegExp(pattern, 'u');
      } catch (e) {
        throw `regex parse error: ${e.message}`;
      }
      return null;
    }],

    cancel_recording: [{}, () => { state.cancelled += 1; return null; }],

    set_overlay_mode: [{ mode: 'string' }, ({ mode }) => {
      if (!['hidden', 'always', 'recording'].includes(mode)) throw 'Invalid overlay mode';
      return setSetting('overlay_mode', mode);
    }],
    set_overlay_position: [{ position: 'string' }, ({ position }) => {
      if (!['top', 'bottom'].includes(position)) throw 'Invalid overlay position';
      return setSetting('overlay_position', position);
    }],
    set_overlay_size: [{ size: 'string' }, ({ size }) => {
      if (!['small', 'medium', 'large'].includes(size)) throw 'Invalid overlay size';
      setSetting('overlay_size', size);
      emit('overlay-size-changed', size);
      return null;
    }],
    get_streaming_preview: [{}, () => s().streaming_preview],
    set_streaming_preview: [{ enabled: 'bool' }, ({ enabled }) => setSetting('streaming_preview', enabled)],
    set_streaming_text_settings: [{ textWidth: 'u32', fontSize: 'u32', maxLines: 'u32' }, ({ textWidth, fontSize, maxLines }) => {
      Object.assign(state.settings, { streaming_text_width: textWidth, streaming_font_size: fontSize, streaming_max_lines: maxLines });
      emit('streaming-text-settings-changed', { text_width: textWidth, font_size: fontSize, max_lines: maxLines });
      return null;
    }],
    get_recording_mode: [{}, () => state.recordingMode],
    get_active_llm_prompt_name: [{}, () => state.activePromptName],
    set_overlay_input_region: [{ rects: 'rects' }, ({ rects }) => {
      state.inputRegion = rects.map((r) => (Array.isArray(r) ? { x: r[0], y: r[1], width: r[2], height: r[3] } : { x: r.x, y: r.y, width: r.width, height: r.height }));
      return null;
    }],
    hide_overlay_if_idle: [{}, () => { state.overlayGeneration += 1; state.pendingResult = null; return null; }],
    is_transform_processing: [{}, () => state.transformProcessing],
    consume_pending_mode_flash: [{}, () => { const f = state.pendingFlash; state.pendingFlash = null; return f; }],
    consume_pending_result: [{}, () => { state.overlayGeneration += 1; const r = state.pendingResult; state.pendingResult = null; return r; }],
    ack_result_panel_shown: [{}, () => { state.overlayGeneration += 1; return null; }],
    copy_result_text: [{ text: 'string' }, ({ text }) => { state.clipboard = text; return null; }],
    set_result_panel_mode: [{ mode: 'string' }, ({ mode }) => setSetting('result_panel_mode', ['command_llm', 'off', 'all'].includes(mode) ? mode : 'command')],
    set_result_panel_duration: [{ secs: 'u64' }, ({ secs }) => {
      setSetting('result_panel_duration_secs', clampPanel(secs));
      emit('result-panel-settings-changed', { durationSecs: clampPanel(secs) });
      return null;
    }],
    flash_text_in_overlay: [{ text: 'string' }, ({ text }) => { emit('mode-flash', text); return null; }],
    set_tray_menu_labels: [{ show: 'string', copyLastTranscript: 'string', quit: 'string' }, (labels) => {
      state.trayLabels = { show: labels.show, copyLastTranscript: labels.copyLastTranscript, quit: labels.quit };
      return null;
    }],

    // Services of the desktop shell itself. The dialogs answer what the test
    // put in state.dialogPath (null: the user cancelled).
    'shell:dialog_open': [{}, () => state.dialogPath],
    'shell:dialog_save': [{}, () => state.dialogPath],

    get_record_shortcut: [{}, () => s().record_shortcut],
    get_last_transcript_shortcut: [{}, () => s().last_transcript_shortcut],
    get_cancel_shortcut: [{}, () => s().cancel_shortcut],
    get_command_shortcut: [{}, () => s().command_shortcut],
  };

  // ---- Scripting ---------------------------------------------------------------
  const failures = new Map(); // command -> { message, times }
  // __HARNESS_INIT__.fail: { command: message } fails each command's first call.
  for (const [command, message] of Object.entries((window.__HARNESS_INIT__ && window.__HARNESS_INIT__.fail) || {})) {
    failures.set(command, { message, times: 1 });
  }
  const replies = new Map(); // command -> value or function
  const calls = [];

  async function invoke(command, args) {
    const a = args === undefined ? {} : args;
    const record = { command, args: JSON.parse(JSON.stringify(a)) };
    calls.push(record);
    if (state.latencyMs) await new Promise((r) => setTimeout(r, state.latencyMs));
    else await Promise.resolve();
    try {
      const entry = commands[command];
      if (!entry && !replies.has(command)) throw `Command ${command} not found`;
      if (entry) checkArgs(command, a, entry[0]);
      const failure = failures.get(command);
      if (failure) {
        failure.times -= 1;
        if (failure.times <= 0) failures.delete(command);
        throw failure.message;
      }
      let reply;
      if (replies.has(command)) {
        const r = replies.get(command);
        reply = typeof r === 'function' ? r(a, state) : r;
      } else {
        reply = await entry[1](a);
      }
      persist();
      const value = reply === undefined ? null : JSON.parse(JSON.stringify(reply));
      record.ok = true;
      record.reply = value;
      return value;
    } catch (err) {
      record.ok = false;
      record.error = typeof err === 'string' ? err : String(err && err.message ? err.message : err);
      throw record.error;
    }
  }

  function listen(event, callback) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  }

  function sleep(ms) {
    return new Promise((r) => setTimeout(r, ms));
  }

  // A short dictation as the native side would send it to the overlay.
  async function demo() {
    emit('recording-mode', 'standard');
    const words = ['Deploying', 'the', 'new', 'release', 'on', 'Kubernetes', 'today', '🚀', 'then', 'tell', 'Jovrek'];
    let text = '';
    for (let i = 0; i < 40; i += 1) {
      emit('mic-level', Math.abs(Math.sin(i / 3)) * 0.8);
      if (i % 4 === 3 && words.length) {
        text += (text ? ' ' : '') + words.shift();
        emit('preview-provisional', { seq: 0, text, highlights: highlightsOf(text, ['kubernetes', 'jovrek']) });
      }
      await sleep(60);
    }
    emit('freeze-segment', { seq: 0, text: `${text}.`, highlights: highlightsOf(`${text}.`, ['kubernetes', 'jovrek']) });
    emit('llm-processing-start', null);
    await sleep(500);
    emit('llm-processing-end', null);
    emit('mic-level', 0);
    emit('preview-reset', null);
    state.pendingResult = { text: `${text}.`, promptName: null, mode: 'standard' };
    emit('final-result', state.pendingResult);
  }

  // Highlight spans (scalar indices) of the given lower-case words.
  function highlightsOf(text, words) {
    const chars = Array.from(text);
    const spans = [];
    let i = 0;
    while (i < chars.length) {
      if (/\s/.test(chars[i])) { i += 1; continue; }
      let j = i;
      while (j < chars.length && !/\s/.test(chars[j])) j += 1;
      const word = chars.slice(i, j).join('').replace(/[!"',.:;?\u2019\u201D]+$/u, '').toLowerCase();
      if (words.includes(word)) spans.push({ start: i, end: j });
      i = j;
    }
    return spans;
  }

  window.__QUORRIL__ = { invoke, listen };
  window.__harness = {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command),
    state,
    emit,
    fail(command, message, { times = 1 } = {}) { failures.set(command, { message, times }); },
    reply(command, value) { replies.set(command, value); },
    clearOverrides() { failures.clear(); replies.clear(); },
    reset() { sessionStorage.removeItem(STORAGE_KEY); location.reload(); },
    listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
    // Adds fake commands from another script (dev/fake-*.js): checked and
    // recorded like the ones above.
    define(command, schema, fn) { commands[command] = [schema, fn]; },
    persist,
    highlightsOf,
    demo,
  };
}());
