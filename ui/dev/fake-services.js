// Development stand-in for the language-model, local-API and
// configuration-file commands, and the overlay window's own shell operations.
//
// Scripting through __harness.state:
//   llm                  the language-model settings record
//   llmServer            { reachable, models: [names], pullSteps: [progress lines] }
//   remoteService        { reachable, models: [ids], authFails }
//   apiKey               the stored remote key ('' for none)
//   pendingRemoteOrigin  null, or the origin an import brought
//   apiStatus, apiPortBusy
//   files                path -> text (shared with the dictionary commands)
(function () {
  'use strict';

  function defaultLlm() {
    return {
      url: 'http://127.0.0.1:11434/api',
      modes: [{ name: 'General', prompt: '<role>\nCorrect the transcription.\n</role>\n\n<input>{{TRANSCRIPT}}</input>\n', model: '', provider: 'local', wake_word: '' }],
      active_mode_index: 0,
      onboarding_completed: false,
      enabled: false,
      remote_url: '',
      remote_privacy_acknowledged: false,
      command: { provider: 'local', model: '', enabled: false },
    };
  }

  function hasQuorrilExtension(path) {
    const name = String(path).split(/[\\/]/).filter(Boolean).pop() || '';
    const dot = name.lastIndexOf('.');
    return dot > 0 && name.slice(dot + 1) === 'quorril';
  }

  function checkUrl(url) {
    let u;
    try {
      u = new URL(url);
    } catch (e) {
      throw `Invalid URL: ${url}`;
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') throw 'URL must use http or https';
  }

  const harness = window.__harness;
  if (!harness || typeof harness.define !== 'function') return;
  const { state, emit } = harness;
  const setSetting = (key, value) => {
    state.settings[key] = value;
    return null;
  };
  const fileError = () => 'No such file or directory (os error 2)';
  const area = (() => {
    if (!state.llm) state.llm = defaultLlm();
    if (!state.llmServer) state.llmServer = { reachable: true, models: ['llama3.2', 'mistral'], pullSteps: null };
    if (!state.remoteService) state.remoteService = { reachable: true, models: ['gpt-4o-mini', 'gpt-4o'], authFails: false };
    if (state.apiKey === undefined) state.apiKey = '';
    if (state.pendingRemoteOrigin === undefined) state.pendingRemoteOrigin = null;
    if (!state.apiStatus) state.apiStatus = { state: 'stopped', port: 0, message: null };
    if (state.apiPortBusy === undefined) state.apiPortBusy = false;
    if (!state.files) state.files = {};
    const s = () => state.settings;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

    function localServer(url) {
      checkUrl(url);
      if (!state.llmServer.reachable) throw 'Connection failed: error sending request for url (' + url.replace(/\/+$/, '') + '/tags)';
    }
    function remoteService(url) {
      checkUrl(url);
      if (!state.remoteService.reachable) throw 'Connection failed: error sending request';
      if (state.remoteService.authFails) throw 'Authentication failed. Check your API key.';
    }

    return {
      get_llm_connect_settings: [{}, () => state.llm],
      set_llm_connect_settings: [{ settings: 'object' }, ({ settings }) => {
        if (!Array.isArray(settings.modes)) throw 'invalid type: expected a sequence for `modes`';
        for (const m of settings.modes) {
          for (const k of ['name', 'prompt', 'model']) if (typeof m[k] !== 'string') throw `missing field \`${k}\``;
          if (m.provider !== undefined && m.provider !== 'local' && m.provider !== 'remote') throw `unknown variant \`${m.provider}\`, expected \`local\` or \`remote\``;
        }
        state.llm = JSON.parse(JSON.stringify(settings));
        emit('llm-settings-updated', state.llm);
        return null;
      }],
      store_remote_api_key: [{ apiKey: 'string' }, ({ apiKey }) => { state.apiKey = apiKey; return null; }],
      has_remote_api_key: [{}, () => state.apiKey !== ''],
      get_remote_api_key_masked: [{}, () => {
        const chars = Array.from(state.apiKey);
        if (chars.length === 0) return '';
        return chars.length <= 8 ? '••••••••' : `••••••••${chars.slice(-4).join('')}`;
      }],
      test_llm_connection: [{ url: 'string' }, ({ url }) => { localServer(url); return true; }],
      fetch_ollama_models: [{ url: 'string' }, ({ url }) => {
        localServer(url);
        return state.llmServer.models.map((name) => ({ name }));
      }],
      pull_ollama_model: [{ url: 'string', model: 'string' }, async ({ url, model }) => {
        localServer(url);
        const steps = state.llmServer.pullSteps || [
          { status: 'pulling manifest', digest: null, total: null, completed: null },
          { status: `pulling ${model}`, digest: 'sha256:1', total: 100, completed: 50 },
          { status: `pulling ${model}`, digest: 'sha256:1', total: 100, completed: 100 },
          { status: 'success', digest: null, total: null, completed: null },
        ];
        for (const step of steps) {
          emit('llm-pull-progress', step);
          await sleep(state.llmServer.pullStepMs ?? 20);
        }
        if (!state.llmServer.models.includes(model)) state.llmServer.models.push(model);
        return null;
      }],
      test_remote_connection: [{ url: 'string' }, ({ url }) => { remoteService(url); return state.remoteService.models.length; }],
      fetch_remote_models: [{ url: 'string' }, ({ url }) => {
        remoteService(url);
        return state.remoteService.models.map((name) => ({ name }));
      }],
      get_pending_remote_origin: [{}, () => (state.pendingRemoteOrigin ? { origin: state.pendingRemoteOrigin } : null)],
      confirm_remote_origin: [{ origin: 'string' }, ({ origin }) => {
        if (origin !== state.pendingRemoteOrigin) throw 'No confirmation is pending for this origin';
        state.pendingRemoteOrigin = null;
        return null;
      }],

      get_api_enabled: [{}, () => s().api_enabled],
      set_api_enabled: [{ enabled: 'bool' }, ({ enabled }) => setSetting('api_enabled', enabled)],
      get_api_port: [{}, () => s().api_port],
      set_api_port: [{ port: 'u16' }, ({ port }) => {
        if (port < 1024) throw 'Port must be between 1024 and 65535';
        return setSetting('api_port', port);
      }],
      start_http_api_server: [{}, () => {
        if (state.apiStatus.state === 'running') return null;
        const port = s().api_port;
        if (state.apiPortBusy) {
          state.apiStatus = { state: 'port_in_use', port, message: `Port ${port} is already in use` };
          throw state.apiStatus.message;
        }
        state.apiStatus = { state: 'running', port, message: null };
        return null;
      }],
      stop_http_api_server: [{}, () => {
        if (state.apiStatus.state === 'running') state.apiStatus = { state: 'stopped', port: state.apiStatus.port, message: null };
        return null;
      }],
      get_http_api_status: [{}, () => state.apiStatus],

      read_quorril_file: [{ filePath: 'string' }, ({ filePath }) => {
        if (!hasQuorrilExtension(filePath)) throw 'File must have a .quorril extension';
        if (!(filePath in state.files)) throw fileError();
        return state.files[filePath];
      }],
      write_quorril_file: [{ filePath: 'string', content: 'string' }, ({ filePath, content }) => {
        if (!hasQuorrilExtension(filePath)) throw 'File must have a .quorril extension';
        state.files[filePath] = content;
        return null;
      }],

      // The overlay's own window: state.showsTransparency (false: no compositor).
      'shell:window_shows_transparency': [{}, () => state.showsTransparency !== false],
    };
  })();
  for (const [name, [schema, fn]] of Object.entries(area)) harness.define(name, schema, fn);
}());
