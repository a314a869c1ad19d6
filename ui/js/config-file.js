// The configuration-export file (".quorril"): building its text from the
// stored records, and reading one back as strictly as the command-line import
// does, so that what the page previews is what an import would take.
// No DOM and no native calls here.

export const FORMAT_VERSION = 1;
export const CATEGORIES = ['settings', 'shortcuts', 'voice_mode', 'smartmic', 'formatting_rules', 'llm_connect', 'dictionary'];

// The general settings the file carries, with the defaults a missing key takes.
export const SYSTEM_DEFAULTS = {
  record_mode: 'push_to_talk',
  overlay_mode: 'recording',
  overlay_position: 'bottom',
  api_enabled: false,
  api_port: 4800,
  copy_to_clipboard: false,
  paste_method: 'ctrl_v',
  auto_insert: true,
  persist_history: false,
  language: 'default',
  sound_enabled: true,
  sound_volume: 50,
  lower_output_while_recording: false,
  output_volume_while_recording: 50,
  log_level: 'info',
  show_in_dock: true,
  streaming_preview: false,
  overlay_size: 'small',
  streaming_text_width: 450,
  streaming_font_size: 11,
  streaming_max_lines: 5,
  result_panel_mode: 'command',
  result_panel_duration_secs: 5,
};
const SYSTEM_TYPES = {
  record_mode: 'text', overlay_mode: 'text', overlay_position: 'text', api_enabled: 'flag', api_port: 'u16',
  copy_to_clipboard: 'flag', paste_method: 'paste', auto_insert: 'flag', persist_history: 'flag', language: 'text',
  sound_enabled: 'flag', sound_volume: 'u8', lower_output_while_recording: 'flag', output_volume_while_recording: 'u8',
  log_level: 'text', show_in_dock: 'flag', streaming_preview: 'flag', overlay_size: 'text',
  streaming_text_width: 'u32', streaming_font_size: 'u32', streaming_max_lines: 'u32', result_panel_mode: 'text',
  result_panel_duration_secs: 'u64',
};

export const SHORTCUT_DEFAULTS = {
  record_shortcut: 'ctrl+space',
  last_transcript_shortcut: 'ctrl+shift+space',
  command_shortcut: 'ctrl+shift+x',
  llm_mode_1_shortcut: 'ctrl+shift+1',
  llm_mode_2_shortcut: 'ctrl+shift+2',
  llm_mode_3_shortcut: 'ctrl+shift+3',
  llm_mode_4_shortcut: 'ctrl+shift+4',
  llm_transform_1_shortcut: 'ctrl+alt+shift+1',
  llm_transform_2_shortcut: 'ctrl+alt+shift+2',
  llm_transform_3_shortcut: 'ctrl+alt+shift+3',
  llm_transform_4_shortcut: 'ctrl+alt+shift+4',
  voice_mode_toggle_shortcut: 'ctrl+shift+0',
  cancel_shortcut: 'ctrl+backspace',
};

export const VOICE_DEFAULTS = {
  wake_word_enabled: false,
  wake_word_record: 'ok jovrek',
  wake_word_command: 'jovrek command',
  wake_word_cancel: 'jovrek cancel',
  wake_word_validate: 'jovrek validate',
  wake_word_submit: 'thank you jovrek',
  auto_enter_after_wake_word: false,
  silence_timeout_ms: 1500,
};
const VOICE_TYPES = {
  wake_word_enabled: 'flag', wake_word_record: 'text', wake_word_command: 'text', wake_word_cancel: 'text',
  wake_word_validate: 'text', wake_word_submit: 'text', auto_enter_after_wake_word: 'flag', silence_timeout_ms: 'u64',
};

export const SMARTMIC_DEFAULTS = {
  smartmic_enabled: false,
  smartmic_port: 4801,
  smartmic_relay_enabled: false,
  smartmic_relay_url: null,
  smartmic_machine_id_enabled: false,
  smartmic_machine_id: null,
  smartmic_token_ttl_hours: null,
  smartmic_bind_address: null,
};
const SMARTMIC_TYPES = {
  smartmic_enabled: 'flag', smartmic_port: 'u16', smartmic_relay_enabled: 'flag', smartmic_relay_url: 'text?',
  smartmic_machine_id_enabled: 'flag', smartmic_machine_id: 'text?', smartmic_token_ttl_hours: 'u64?',
  smartmic_bind_address: 'text?',
};

export const LLM_DEFAULTS = {
  url: 'http://127.0.0.1:11434/api',
  model: '',
  prompt: '',
  modes: [],
  active_mode_index: 0,
  onboarding_completed: false,
  enabled: false,
  remote_url: '',
  remote_privacy_acknowledged: false,
  command: { provider: 'local', model: '', enabled: false },
};

export class FileFormatError extends Error {}

function pick(record, keys) {
  const out = {};
  for (const k of keys) if (k in record) out[k] = record[k];
  return out;
}

// The text of an export file. `stored` holds what the page read:
// { settings, formatting, llm, dictionary }; `chosen` the category keys.
export function buildExport(stored, chosen, { appVersion = '', now = new Date() } = {}) {
  const categories = {};
  const want = new Set(chosen);
  if (want.has('settings')) categories.settings = pick(stored.settings, Object.keys(SYSTEM_DEFAULTS));
  if (want.has('shortcuts')) categories.shortcuts = pick(stored.settings, Object.keys(SHORTCUT_DEFAULTS));
  if (want.has('voice_mode')) categories.voice_mode = pick(stored.settings, Object.keys(VOICE_DEFAULTS));
  if (want.has('smartmic')) categories.smartmic = pick(stored.settings, Object.keys(SMARTMIC_DEFAULTS));
  if (want.has('formatting_rules')) categories.formatting_rules = stored.formatting;
  if (want.has('llm_connect')) categories.llm_connect = stored.llm;
  if (want.has('dictionary')) categories.dictionary = stored.dictionary;
  const data = { version: FORMAT_VERSION, app_version: appVersion, exported_at: now.toISOString(), categories };
  return `${JSON.stringify(data, null, 2)}\n`;
}

// ---- Reading -----------------------------------------------------------------

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isUint = (v, max) => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= max;
const PASTE = new Set(['ctrl_v', 'ctrl_shift_v', 'direct', 'CtrlV', 'CtrlShiftV', 'Direct']);
const PASTE_NAMES = { CtrlV: 'ctrl_v', CtrlShiftV: 'ctrl_shift_v', Direct: 'direct' };

function fail() {
  throw new FileFormatError('invalid');
}

function readValue(type, v) {
  switch (type) {
    case 'text': if (typeof v !== 'string') fail(); return v;
    case 'text?': if (v !== null && typeof v !== 'string') fail(); return v;
    case 'flag': if (typeof v !== 'boolean') fail(); return v;
    case 'u8': if (!isUint(v, 255)) fail(); return v;
    case 'u16': if (!isUint(v, 65535)) fail(); return v;
    case 'u32': if (!isUint(v, 4294967295)) fail(); return v;
    case 'u64': if (!isUint(v, Number.MAX_SAFE_INTEGER)) fail(); return v;
    case 'u64?': if (v !== null && !isUint(v, Number.MAX_SAFE_INTEGER)) fail(); return v;
    case 'paste': {
      let name = v;
      if (isObject(v)) {
        const keys = Object.keys(v);
        if (keys.length !== 1 || v[keys[0]] !== null) fail();
        [name] = keys;
      }
      if (typeof name !== 'string' || !PASTE.has(name)) fail();
      return PASTE_NAMES[name] || name;
    }
    default: return fail();
  }
}

// A record in object or array form; missing fields take the defaults.
function readRecord(value, defaults, types) {
  const keys = Object.keys(defaults);
  const out = clone(defaults);
  if (Array.isArray(value)) {
    if (value.length > keys.length) fail();
    value.forEach((v, i) => { out[keys[i]] = readValue(types ? types[keys[i]] : 'text', v); });
  } else if (isObject(value)) {
    for (const k of keys) if (k in value) out[k] = readValue(types ? types[k] : 'text', value[k]);
  } else {
    fail();
  }
  return out;
}

function readProvider(v) {
  if (v === 'local' || v === 'remote') return v;
  if (isObject(v)) {
    const keys = Object.keys(v);
    if (keys.length === 1 && (keys[0] === 'local' || keys[0] === 'remote') && v[keys[0]] === null) return keys[0];
  }
  return fail();
}

function readMode(v) {
  const keys = ['name', 'prompt', 'model', 'provider', 'wake_word'];
  const raw = {};
  if (Array.isArray(v)) {
    if (v.length < 3 || v.length > 5) fail();
    v.forEach((x, i) => { raw[keys[i]] = x; });
  } else if (isObject(v)) {
    for (const k of keys) if (k in v) raw[k] = v[k];
  } else {
    fail();
  }
  for (const k of ['name', 'prompt', 'model']) if (typeof raw[k] !== 'string') fail();
  return {
    name: raw.name,
    prompt: raw.prompt,
    model: raw.model,
    provider: 'provider' in raw ? readProvider(raw.provider) : 'local',
    wake_word: 'wake_word' in raw ? readValue('text', raw.wake_word) : '',
  };
}

function readLlm(value) {
  const keys = Object.keys(LLM_DEFAULTS);
  const raw = {};
  if (Array.isArray(value)) {
    if (value.length > keys.length) fail();
    value.forEach((x, i) => { raw[keys[i]] = x; });
  } else if (isObject(value)) {
    for (const k of keys) if (k in value) raw[k] = value[k];
  } else {
    fail();
  }
  const out = clone(LLM_DEFAULTS);
  for (const k of ['url', 'model', 'prompt', 'remote_url']) if (k in raw) out[k] = readValue('text', raw[k]);
  for (const k of ['onboarding_completed', 'enabled', 'remote_privacy_acknowledged']) if (k in raw) out[k] = readValue('flag', raw[k]);
  if ('active_mode_index' in raw) out.active_mode_index = readValue('u64', raw.active_mode_index);
  if ('modes' in raw) {
    if (!Array.isArray(raw.modes)) fail();
    out.modes = raw.modes.map(readMode);
  }
  if ('command' in raw) {
    const c = raw.command;
    const ck = ['provider', 'model', 'enabled'];
    const cr = {};
    if (Array.isArray(c)) {
      if (c.length > 3) fail();
      c.forEach((x, i) => { cr[ck[i]] = x; });
    } else if (isObject(c)) {
      for (const k of ck) if (k in c) cr[k] = c[k];
    } else {
      fail();
    }
    out.command = {
      provider: 'provider' in cr ? readProvider(cr.provider) : 'local',
      model: 'model' in cr ? readValue('text', cr.model) : '',
      enabled: 'enabled' in cr ? readValue('flag', cr.enabled) : false,
    };
  }
  // What the merge needs to know of the raw category.
  const hasKeys = isObject(value) ? { command: 'command' in value, enabled: 'enabled' in value } : { command: false, enabled: false };
  return { record: out, hasKeys };
}

function readDictionary(value) {
  if (Array.isArray(value)) {
    if (!value.every((w) => typeof w === 'string')) fail();
    return value.slice();
  }
  if (isObject(value)) {
    for (const list of Object.values(value)) {
      if (!Array.isArray(list) || !list.every((w) => typeof w === 'string')) fail();
    }
    return Object.keys(value);
  }
  return fail();
}

function readFormatting(value) {
  if (!isObject(value) || !('built_in' in value) || !('rules' in value) || !Array.isArray(value.rules) || !isObject(value.built_in)) fail();
  for (const rule of value.rules) {
    if (!isObject(rule) || typeof rule.id !== 'string' || typeof rule.trigger !== 'string' || typeof rule.replacement !== 'string' || typeof rule.enabled !== 'boolean') fail();
  }
  return clone(value);
}

function clone(v) {
  return JSON.parse(JSON.stringify(v));
}

// Reads the text of an export file. Returns { version, appVersion, exportedAt,
// categories } where categories maps each present key to its read record.
// Throws FileFormatError with `unsupported` set for a version above 1.
export function readExport(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    fail();
  }
  // An older exporter wrote "none" as the paste method: paste with Ctrl+V then,
  // but do not insert.
  const rawSettings = isObject(data) && isObject(data.categories) ? data.categories.settings : undefined;
  if (isObject(rawSettings) && (rawSettings.paste_method === 'none' || rawSettings.paste_method === 'None')) {
    rawSettings.paste_method = 'ctrl_v';
    rawSettings.auto_insert = false;
  }
  let top;
  if (Array.isArray(data)) {
    if (data.length !== 4) fail();
    top = { version: data[0], app_version: data[1], exported_at: data[2], categories: data[3] };
  } else if (isObject(data)) {
    for (const k of ['version', 'app_version', 'exported_at', 'categories']) if (!(k in data)) fail();
    top = data;
  } else {
    fail();
  }
  const version = readValue('u32', top.version);
  const appVersion = readValue('text', top.app_version);
  const exportedAt = readValue('text', top.exported_at);
  let cats = top.categories;
  if (Array.isArray(cats)) {
    if (cats.length > CATEGORIES.length) fail();
    cats = Object.fromEntries(cats.map((v, i) => [CATEGORIES[i], v]));
  } else if (!isObject(cats)) {
    fail();
  }
  const categories = {};
  const present = (k) => k in cats && cats[k] !== null;
  if (present('settings')) categories.settings = readRecord(cats.settings, SYSTEM_DEFAULTS, SYSTEM_TYPES);
  if (present('shortcuts')) categories.shortcuts = readRecord(cats.shortcuts, SHORTCUT_DEFAULTS, null);
  if (present('voice_mode')) categories.voice_mode = readRecord(cats.voice_mode, VOICE_DEFAULTS, VOICE_TYPES);
  if (present('smartmic')) categories.smartmic = readRecord(cats.smartmic, SMARTMIC_DEFAULTS, SMARTMIC_TYPES);
  if (present('formatting_rules')) categories.formatting_rules = readFormatting(cats.formatting_rules);
  if (present('llm_connect')) categories.llm_connect = readLlm(cats.llm_connect);
  if (present('dictionary')) categories.dictionary = readDictionary(cats.dictionary);
  if (version > FORMAT_VERSION) {
    const err = new FileFormatError('unsupported');
    err.unsupported = version;
    throw err;
  }
  return { version, appVersion, exportedAt, categories };
}

// ---- Merging -------------------------------------------------------------------

export function normalizeResultPanelMode(mode) {
  return ['off', 'all', 'command_llm'].includes(mode) ? mode : 'command';
}

// Rules of the file replace the current rules of the same id in place; new
// ids are appended. Built-in options come from the file.
export function mergeFormatting(current, incoming) {
  const rules = clone(current.rules || []);
  for (const rule of incoming.rules) {
    const at = rules.findIndex((r) => r.id === rule.id);
    if (at >= 0) rules[at] = clone(rule);
    else rules.push(clone(rule));
  }
  return { ...clone(current), built_in: clone(incoming.built_in), rules };
}

// Prompt modes of the file whose names are new are appended while fewer than
// four modes exist; the server addresses of the file win when they are set.
export function mergeLlm(current, { record: incoming, hasKeys }) {
  const known = new Set((current.modes || []).map((m) => m.name.toLowerCase()));
  const modes = clone(current.modes || []);
  for (const mode of incoming.modes) {
    if (known.has(mode.name.toLowerCase())) continue;
    if (modes.length >= 4) break;
    modes.push(clone(mode));
  }
  return {
    ...clone(current),
    url: incoming.url !== '' ? incoming.url : current.url,
    modes,
    onboarding_completed: incoming.onboarding_completed,
    enabled: hasKeys.enabled || incoming.modes.length > 0 ? incoming.enabled : current.enabled,
    remote_url: incoming.remote_url !== '' ? incoming.remote_url : current.remote_url,
    remote_privacy_acknowledged: incoming.remote_privacy_acknowledged,
    command: hasKeys.command ? clone(incoming.command) : clone(current.command),
  };
}

export function replaceLlm({ record }) {
  return { ...clone(record), model: '', prompt: '' };
}

function originOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

// What an import may not decide for the user: whether text may go to a
// remote service at all, and a remote address on another server (the stored
// API key would follow it there). Both stay as they are; the address the file
// named is returned for the user to set by hand if they trust it.
export function keepRemoteTrust(current, next) {
  const out = { ...clone(next), remote_privacy_acknowledged: Boolean(current.remote_privacy_acknowledged) };
  let withheld = null;
  if (next.remote_url !== current.remote_url && originOf(next.remote_url) !== originOf(current.remote_url)) {
    withheld = next.remote_url;
    out.remote_url = current.remote_url;
  }
  return { record: out, withheld };
}

// Words of the file not yet present (ignoring the case of A to Z) are appended.
export function mergeDictionary(current, incoming) {
  const fold = (w) => w.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const out = current.slice();
  const seen = new Set(out.map(fold));
  for (const w of incoming) {
    if (seen.has(fold(w))) continue;
    seen.add(fold(w));
    out.push(w);
  }
  return out;
}
