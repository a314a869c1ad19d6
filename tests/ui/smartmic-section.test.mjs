// The main window's SmartMic section against the development harness
// (ui/dev/fake-smartmic.js), in headless chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, lastCall, launch, openPage, waitForCalls } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env?.close(); });

const DONE = { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true };

async function open(init = {}) {
  const opened = await openPage(env, 'index.html', {
    init: { ...init, settings: { onboarding: DONE, ...(init.settings || {}) } },
    query: '#smartmic',
    viewport: { width: 1000, height: 900 },
  });
  await opened.page.waitForSelector('#section-smartmic:not([hidden])');
  return opened;
}

function device(token, name, extra = {}) {
  return { token, name, last_connected: '', created_at: '2026-12-01T09:30:00.123+00:00', ...extra };
}

async function pairingUrl(page) {
  return (await page.textContent('#smartmic-url')).trim();
}

async function waitForUrl(page, pattern) {
  await page.waitForFunction((src) => new RegExp(src).test(document.querySelector('#smartmic-url').textContent), pattern.source);
  return pairingUrl(page);
}

async function start(page) {
  await page.click('#smartmic-start');
  await page.waitForSelector('#smartmic-qr:not([hidden]) svg');
}

function noProblems(problems) {
  assert.deepEqual(problems, [], 'console errors, page errors or CSP violations');
}

describe('SmartMic section', () => {
  test('start creates the code and lists the phone; starting twice, stopping and a failed start are shown', async () => {
    const { page, context, problems } = await open();
    // Nothing to scan before a server has started.
    await page.waitForSelector('#smartmic-qr-missing:not([hidden])');
    assert.equal(await page.textContent('#smartmic-qr-missing'), 'Start the server to create a pairing code.');
    assert.equal(await page.isDisabled('#smartmic-url-copy'), true);
    assert.equal(await page.textContent('#smartmic-devices-empty'), 'Paired phones are listed once the server has started.');

    await start(page);
    assert.match(await page.textContent('#smartmic-status'), /Starting on port 4801/);
    const token = (await page.evaluate(() => window.__harness.state.smartmic.devices))[0].token;
    assert.equal(await pairingUrl(page), `https://192.168.1.42:4801/#token=${token}`);
    assert.ok(await page.$$eval('#smartmic-qr svg path', (els) => els.length) === 1, 'the code is drawn inline');
    assert.deepEqual(await page.$$eval('#smartmic-devices .device-name', (els) => els.map((e) => e.textContent)), ['Initial pairing token']);
    assert.match(await page.textContent('#smartmic-devices .help'), /Not connected yet · paired /);

    await page.click('#smartmic-url-copy');
    assert.deepEqual((await lastCall(page, 'copy_result_text')).args, { text: `https://192.168.1.42:4801/#token=${token}` });

    // The desktop refuses a second start: the server is running.
    await page.click('#smartmic-start');
    await page.waitForFunction(() => document.querySelector('#smartmic-status').textContent === 'Running.');
    assert.equal(await page.$$eval('.toast-error', (els) => els.length), 0);

    await page.click('#smartmic-stop');
    await waitForCalls(page, 'stop_smartmic_server');
    await page.waitForFunction(() => document.querySelector('#smartmic-status').textContent === 'Stopped.');

    await page.evaluate(() => window.__harness.fail('start_smartmic_server', 'Failed to create initial pairing token: Failed to open smartmic store: permission denied'));
    await page.click('#smartmic-start');
    await page.waitForSelector('#smartmic-server-row .field-error');
    assert.match(await page.textContent('#smartmic-server-row .field-error'), /permission denied/);
    assert.match(await page.textContent('.toast-error'), /permission denied/);
    noProblems(problems);
    await context.close();
  });

  test('each setting calls its command with its argument; blanks clear; the code follows the settings', async () => {
    const { page, context, problems } = await open({ settings: { smartmic_token_ttl_hours: 36 } });
    await start(page);
    const token = (await page.evaluate(() => window.__harness.state.smartmic.devices))[0].token;
    // A stored lifetime that is not one of the choices is shown as it is.
    assert.equal(await page.$eval('#smartmic-ttl', (e) => e.selectedOptions[0].textContent), '36 hours');

    const cases = [
      [() => page.click('#smartmic-enabled'), 'set_smartmic_enabled', { enabled: true }],
      [() => page.fill('#smartmic-port', '5000').then(() => page.press('#smartmic-port', 'Tab')), 'set_smartmic_port', { port: 5000 }],
      [() => page.selectOption('#smartmic-bind', '10.0.0.7'), 'set_smartmic_bind_address', { address: '10.0.0.7' }],
      [() => page.selectOption('#smartmic-bind', ''), 'set_smartmic_bind_address', { address: null }],
      [() => page.selectOption('#smartmic-bind', '__other__').then(() => page.fill('#smartmic-bind-custom', ' 172.16.0.9 ')).then(() => page.press('#smartmic-bind-custom', 'Tab')), 'set_smartmic_bind_address', { address: ' 172.16.0.9 ' }],
      [() => page.selectOption('#smartmic-ttl', '24'), 'set_smartmic_token_ttl_hours', { hours: 24 }],
      [() => page.selectOption('#smartmic-ttl', ''), 'set_smartmic_token_ttl_hours', { hours: null }],
      [() => page.click('#smartmic-relay-enabled'), 'set_smartmic_relay_enabled', { enabled: true }],
      [() => page.fill('#smartmic-relay-url', 'https://relay.example.org//').then(() => page.press('#smartmic-relay-url', 'Tab')), 'set_smartmic_relay_url', { url: 'https://relay.example.org//' }],
      [() => page.click('#smartmic-machine-id-enabled'), 'set_smartmic_machine_id_enabled', { enabled: true }],
      [() => page.fill('#smartmic-machine-id', 'desk-1').then(() => page.press('#smartmic-machine-id', 'Tab')), 'set_smartmic_machine_id', { id: 'desk-1' }],
    ];
    const urls = [];
    for (const [act, command, args] of cases) {
      const before = (await callsOf(page, command)).length;
      await act();
      const calls = await waitForCalls(page, command, before + 1);
      assert.deepEqual(calls[calls.length - 1].args, args, command);
      if (command === 'set_smartmic_port') urls.push(await waitForUrl(page, /:5000\//));
      if (command === 'set_smartmic_bind_address' && args.address) urls.push(await waitForUrl(page, new RegExp(args.address.trim().replace(/\./g, '\\.'))));
      if (command === 'set_smartmic_machine_id') urls.push(await waitForUrl(page, /desk-1/));
    }
    assert.deepEqual(urls, [
      `https://192.168.1.42:5000/#token=${token}`,
      `https://10.0.0.7:5000/#token=${token}`,
      `https://172.16.0.9:5000/#token=${token}`,
      `https://relay.example.org/desk-1/#token=${token}`,
    ]);
    // The typed address is not one of the interfaces: it stays under "Another address".
    assert.equal(await page.inputValue('#smartmic-bind'), '__other__');
    assert.equal(await page.inputValue('#smartmic-bind-custom'), ' 172.16.0.9 ');

    // A blank text clears the setting.
    await page.fill('#smartmic-relay-url', '   ');
    await page.press('#smartmic-relay-url', 'Tab');
    await page.waitForFunction(() => window.__harness.callsOf('set_smartmic_relay_url').length === 2);
    assert.deepEqual((await lastCall(page, 'set_smartmic_relay_url')).args, { url: null });
    assert.equal(await page.evaluate(() => window.__harness.state.settings.smartmic_relay_url), null);
    await waitForUrl(page, /^https:\/\/172\.16\.0\.9:5000\//);

    // The desktop's refusal is shown at the field, which goes back to the stored port.
    await page.fill('#smartmic-port', '80');
    await page.press('#smartmic-port', 'Tab');
    await page.waitForSelector('#smartmic-port[aria-invalid="true"]');
    assert.match(await page.$eval('#smartmic-port', (e) => e.closest('.row').querySelector('.field-error').textContent), /Port must be between 1024 and 65535/);
    assert.equal(await page.inputValue('#smartmic-port'), '5000');
    noProblems(problems);
    await context.close();
  });

  test('paired phones: remove one, reset all with a second click; the code follows the first phone', async () => {
    const stored = [
      device('11111111-aaaa-4bbb-8ccc-000000000001', 'SmartMic-11111111', { last_connected: '2026-12-18T08:00:00+00:00' }),
      device('22222222-aaaa-4bbb-8ccc-000000000002', 'SmartMic-22222222'),
    ];
    const { page, context, problems } = await open({ smartmic: { stored } });
    await start(page);
    assert.deepEqual(await page.$$eval('#smartmic-devices .device-name', (els) => els.map((e) => e.textContent)), ['SmartMic-11111111', 'SmartMic-22222222']);
    assert.match(await page.textContent('#smartmic-devices li:first-child .help'), /^Last connected .*2026/);
    assert.match(await pairingUrl(page), /#token=11111111-/);

    await page.click('#smartmic-devices li:first-child button');
    assert.deepEqual((await lastCall(page, 'remove_paired_device')).args, { token: stored[0].token });
    await waitForUrl(page, /#token=22222222-/);
    assert.deepEqual(await page.$$eval('#smartmic-devices .device-name', (els) => els.map((e) => e.textContent)), ['SmartMic-22222222']);

    // A failed removal keeps the phone and says why.
    await page.evaluate(() => window.__harness.fail('remove_paired_device', 'Failed to remove device: Failed to serialize paired devices'));
    await page.click('#smartmic-devices li:first-child button');
    await page.waitForSelector('#smartmic-devices .field-error');
    assert.match(await page.textContent('#smartmic-devices .field-error'), /Failed to serialize paired devices/);
    assert.equal(await page.$$eval('#smartmic-devices li', (els) => els.length), 1);

    await page.click('#smartmic-reset');
    assert.equal(await page.textContent('#smartmic-reset'), 'Click again to disconnect every phone');
    assert.equal((await callsOf(page, 'reset_smartmic_tokens')).length, 0, 'one click does not reset');
    await page.click('#smartmic-reset');
    await waitForCalls(page, 'reset_smartmic_tokens');
    const fresh = (await page.evaluate(() => window.__harness.state.smartmic.devices))[0].token;
    await waitForUrl(page, new RegExp(`#token=${fresh}$`));
    assert.deepEqual(await page.$$eval('#smartmic-devices .device-name', (els) => els.map((e) => e.textContent)), ['Initial pairing token']);

    // A phone that connects shows up without reopening the section.
    await page.evaluate(() => window.__harness.smartmicConnect(0));
    await page.waitForFunction(() => /SmartMic-/.test(document.querySelector('#smartmic-devices .device-name').textContent), null, { timeout: 8000 });
    noProblems(problems);
    await context.close();
  });

  test('the code is drawn from its SVG with shapes only; a reply that is no SVG is reported', async () => {
    const { page, context, problems } = await open();
    const hostile = '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" onload="window.__owned=1"><script>window.__owned=2</script><a href="https://example.org"><rect width="8" height="8"/></a><rect width="24" height="24" fill="#fff" onclick="window.__owned=3"/><path fill="#000" d="M0 0h8v8h-8z"/></svg>';
    await page.evaluate((svg) => {
      window.__harness.reply('get_smartmic_qr_code', `data:image/svg+xml;base64,${btoa(svg)}`);
      window.__harness.reply('get_smartmic_pairing_url', 'https://192.168.1.42:4801/#token=t');
    }, hostile);
    await start(page);
    const drawn = await page.$eval('#smartmic-qr svg', (svg) => ({
      elements: [...svg.querySelectorAll('*')].map((e) => e.localName),
      handlers: [svg, ...svg.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on') || n.endsWith('href')),
    }));
    assert.deepEqual(drawn, { elements: ['rect', 'path'], handlers: [] });
    await page.click('#smartmic-qr');
    assert.equal(await page.evaluate(() => window.__owned), undefined);

    await page.evaluate(() => window.__harness.reply('get_smartmic_qr_code', 'data:image/png;base64,iVBORw0KGgo='));
    await page.click('#smartmic-reset');
    await page.click('#smartmic-reset');
    await page.waitForSelector('#smartmic-qr-missing:not([hidden])');
    assert.equal(await page.textContent('#smartmic-qr-missing'), 'The desktop sent a QR code that cannot be shown.');
    // Reading the hostile SVG trips the policy on its handlers, which stay blocked.
    assert.deepEqual(problems.filter((p) => !/inline event handler|script-src-attr/.test(p)), []);
    await context.close();
  });
});
