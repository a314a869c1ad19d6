// Development stand-in for the SmartMic commands, added to the fake native
// side of fake-bridge.js (loaded right after it). It keeps the paired phones
// in memory as the desktop does: empty until a server start loads them and
// issues the first token; the pairing address follows the relay, bind
// address and detected-address rules, and the QR code is a placeholder SVG
// (a pattern, not a readable code).
//
// window.__HARNESS_INIT__.smartmic is merged into the starting data, e.g.
//   { smartmic: { devices: [...], running: true, interfaces: [], hostname: 'x' } }
(function () {
  'use strict';

  const harness = window.__harness;
  if (!harness || typeof harness.define !== 'function') return;
  const state = harness.state;

  function defaults() {
    return {
      running: false,
      loaded: false, // whether a start has filled the device list
      stored: [], // smartmic_devices.json
      devices: [], // the in-memory list
      interfaces: [
        { name: 'Wi-Fi', ip: '192.168.1.42' },
        { name: 'Ethernet', ip: '10.0.0.7' },
      ],
      hostname: 'quorril-desk',
      detectedIp: '192.168.1.42',
      nextToken: 1,
    };
  }
  // fake-bridge.js has already merged __HARNESS_INIT__ (or the tab's saved
  // data) into the state; fill in what it did not name.
  state.smartmic = Object.assign(defaults(), state.smartmic || {});
  const sm = state.smartmic;
  const s = () => state.settings;

  function newToken() {
    const n = String(sm.nextToken).padStart(12, '0');
    sm.nextToken += 1;
    return `5f0c2b7e-9d41-4c1a-8e3f-${n}`;
  }

  function now() {
    return new Date().toISOString().replace('Z', '+00:00');
  }

  function initialDevice() {
    return { token: newToken(), name: 'Initial pairing token', last_connected: '', created_at: now() };
  }

  function save() {
    sm.stored = JSON.parse(JSON.stringify(sm.devices));
  }

  function loadDevices() {
    sm.devices = JSON.parse(JSON.stringify(sm.stored));
    sm.loaded = true;
    if (sm.devices.length === 0) {
      sm.devices.push(initialDevice());
      save();
    }
  }

  function trimmed(v) {
    return typeof v === 'string' ? v.trim() : '';
  }

  // The address the QR code carries.
  function pairingUrl() {
    if (sm.devices.length === 0) throw 'No paired device token available';
    const token = sm.devices[0].token;
    const lang = s().language === 'en' || s().language === 'fr' ? s().language : null;
    let base;
    if (s().smartmic_relay_enabled && trimmed(s().smartmic_relay_url) !== '') {
      const relay = trimmed(s().smartmic_relay_url).replace(/\/+$/, '');
      const id = trimmed(s().smartmic_machine_id);
      base = s().smartmic_machine_id_enabled && id !== '' ? `${relay}/${id}/` : `${relay}/`;
    } else {
      const bind = trimmed(s().smartmic_bind_address);
      let host = bind;
      if (host === '') {
        if (!sm.detectedIp) throw 'Failed to get local IP: Failed to detect local IP address';
        host = sm.detectedIp;
      }
      base = `https://${host}:${s().smartmic_port}/`;
    }
    let url = base;
    if (lang) url += `${base.includes('?') ? '&' : '?'}lang=${lang}`;
    return `${url}#token=${token}`;
  }

  // A QR-looking pattern seeded by the address: enough to see a code change.
  function placeholderSvg(text) {
    let seed = 0;
    for (const c of text) seed = (seed * 31 + c.codePointAt(0)) >>> 0;
    const n = 29;
    const cells = [];
    const finder = (r, c) => [[0, 0], [0, n - 7], [n - 7, 0]].some(([fr, fc]) => {
      const y = r - fr;
      const x = c - fc;
      if (y < 0 || y > 6 || x < 0 || x > 6) return false;
      return y === 0 || y === 6 || x === 0 || x === 6 || (y >= 2 && y <= 4 && x >= 2 && x <= 4);
    });
    const inFinderZone = (r, c) => [[0, 0], [0, n - 8], [n - 8, 0]].some(([fr, fc]) => r >= fr && r < fr + 8 && c >= fc && c < fc + 8);
    for (let r = 0; r < n; r += 1) {
      for (let c = 0; c < n; c += 1) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        const dark = inFinderZone(r, c) ? finder(r, c) : (seed >>> 16) % 2 === 0;
        if (dark) cells.push(`M${(c + 4) * 8} ${(r + 4) * 8}h8v8h-8z`);
      }
    }
    const size = (n + 8) * 8;
    const svg = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/><path fill="#000" d="${cells.join('')}"/></svg>`;
    return `data:image/svg+xml;base64,${btoa(svg)}`;
  }

  function setter(key, argKey, type) {
    return [{ [argKey]: type }, (args) => {
      state.settings[key] = args[argKey];
      return null;
    }];
  }

  // An optional argument: missing and null both clear the setting.
  function optionalSetter(key, argKey, check) {
    return [{}, (args) => {
      const v = argKey in args ? args[argKey] : null;
      if (v !== null && !check(v)) throw `invalid args \`${argKey}\` for command \`${key}\`: invalid type`;
      state.settings[key] = v;
      return null;
    }];
  }

  const isText = (v) => typeof v === 'string';
  const isHours = (v) => Number.isInteger(v) && v >= 0;

  const commands = {
    start_smartmic_server: [{}, () => {
      loadDevices();
      if (sm.running) throw 'SmartMic server is already running';
      sm.running = true;
      return `SmartMic HTTPS server starting on port ${s().smartmic_port}`;
    }],
    stop_smartmic_server: [{}, () => {
      sm.running = false;
      return null;
    }],
    get_paired_devices: [{}, () => sm.devices.map((d) => ({ token: d.token, name: d.name, last_connected: d.last_connected, created_at: d.created_at }))],
    remove_paired_device: [{ token: 'string' }, ({ token }) => {
      sm.devices = sm.devices.filter((d) => d.token !== token);
      save();
      return null;
    }],
    reset_smartmic_tokens: [{}, () => {
      sm.devices = [initialDevice()];
      save();
      return null;
    }],
    get_smartmic_qr_code: [{}, () => placeholderSvg(pairingUrl())],
    get_smartmic_pairing_url: [{}, () => pairingUrl()],

    get_smartmic_enabled: [{}, () => s().smartmic_enabled],
    set_smartmic_enabled: setter('smartmic_enabled', 'enabled', 'bool'),
    get_smartmic_port: [{}, () => s().smartmic_port],
    set_smartmic_port: [{ port: 'u16' }, ({ port }) => {
      if (port < 1024) throw 'Port must be between 1024 and 65535';
      state.settings.smartmic_port = port;
      return null;
    }],
    get_smartmic_relay_enabled: [{}, () => s().smartmic_relay_enabled],
    set_smartmic_relay_enabled: setter('smartmic_relay_enabled', 'enabled', 'bool'),
    get_smartmic_relay_url: [{}, () => s().smartmic_relay_url],
    set_smartmic_relay_url: optionalSetter('smartmic_relay_url', 'url', isText),
    get_smartmic_machine_id: [{}, () => s().smartmic_machine_id],
    set_smartmic_machine_id: optionalSetter('smartmic_machine_id', 'id', isText),
    get_smartmic_machine_id_enabled: [{}, () => s().smartmic_machine_id_enabled],
    set_smartmic_machine_id_enabled: setter('smartmic_machine_id_enabled', 'enabled', 'bool'),
    get_smartmic_token_ttl_hours: [{}, () => s().smartmic_token_ttl_hours],
    set_smartmic_token_ttl_hours: optionalSetter('smartmic_token_ttl_hours', 'hours', isHours),
    get_smartmic_bind_address: [{}, () => s().smartmic_bind_address],
    set_smartmic_bind_address: optionalSetter('smartmic_bind_address', 'address', isText),
    list_smartmic_network_interfaces: [{}, () => sm.interfaces],
    get_smartmic_hostname: [{}, () => sm.hostname],
  };
  for (const [name, [schema, fn]] of Object.entries(commands)) harness.define(name, schema, fn);

  // A phone connecting, as the desktop records it.
  harness.smartmicConnect = (index = 0) => {
    const d = sm.devices[index];
    if (!d) return;
    d.name = `SmartMic-${d.token.slice(0, 8)}`;
    d.last_connected = now();
    save();
  };
}());
