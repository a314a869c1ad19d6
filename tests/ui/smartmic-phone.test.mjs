// The SmartMic phone page in headless chromium against a stand-in for the
// desktop's server (smartmic-fake-server.mjs), with a fake microphone that
// plays a 440 Hz tone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeSmartMic } from './smartmic-fake-server.mjs';
import { holdMic, launchPhoneBrowser, linkState, makeAudioFile, openPhone, tapMic, toneFrequency, waitForLink } from './smartmic-harness.mjs';

const T1 = '0f8e7d6c-1111-4222-8333-944455556666';
const T2 = 'a1b2c3d4-2222-4333-8444-a55566667777';

let audio;
let browser;
before(async () => {
  audio = makeAudioFile();
  browser = await launchPhoneBrowser(audio.file);
});
after(async () => {
  await browser?.close();
  audio?.cleanup();
});

async function withFake(options, fn) {
  const fake = await startFakeSmartMic({ tokens: [T1, T2], modes: ['General', 'Email'], ...options });
  try {
    await fn(fake);
  } finally {
    await fake.close();
  }
}

function sessionsOf(fake, token) {
  return [...fake.sessions].filter((s) => s.token === token);
}

async function waitUntil(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function noProblems(problems) {
  assert.deepEqual(problems, [], 'console errors, page errors or CSP violations');
}

describe('phone page', () => {
  test('pairs from the link: token as subprotocol, "pair" once, the desktop\'s modes, French from "lang"', async () => {
    await withFake({}, async (fake) => {
      const { page, context, problems } = await openPhone(browser, fake.pairingUrl(T1, 'fr'));
      await waitForLink(page, 'connected');
      assert.equal(await page.textContent('#link-text'), 'Connecté');
      assert.equal(await page.getAttribute('html', 'lang'), 'fr');
      assert.equal(sessionsOf(fake, T1)[0].presented, 'subprotocol');
      assert.equal(await page.evaluate(() => location.href), `${fake.base}?lang=fr`, 'the token leaves the address bar');
      await waitUntil(() => fake.messages('pair').length === 1, '"pair"');
      assert.deepEqual(fake.messages('pair'), [{ type: 'pair', token: T1 }]);
      const modes = await page.$$eval('#mode option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(modes, [['stt', 'Dictée simple'], ['llm_0', 'General'], ['llm_1', 'Email']]);
      // The page asks for its own manifest and icons only.
      assert.equal(await page.$eval('link[rel="manifest"]', (l) => new URL(l.href).pathname), '/manifest.json');
      noProblems(problems);
      await context.close();
    });
  });

  test('hold to talk and tap to talk stream 16 kHz frames and show the transcripts; cancel discards; the desktop may end a recording', async () => {
    await withFake({}, async (fake) => {
      const { page, context, problems } = await openPhone(browser, fake.pairingUrl(T1));
      await waitForLink(page, 'connected');
      await page.selectOption('#mode', 'llm_1');

      // Hold: recording while pressed, stopped on release.
      const box = await (await page.$('#mic')).boundingBox();
      await page.mouse.move(box.x + 48, box.y + 48);
      await page.mouse.down();
      await page.waitForSelector('#dock[data-rec="on"]');
      await page.waitForFunction(() => Number(document.getElementById('mic-level').style.opacity) > 0, null, { timeout: 5000 });
      await page.waitForTimeout(1500);
      await page.mouse.up();
      await page.waitForSelector('#results-dictate .result');
      const session = sessionsOf(fake, T1)[0];
      const first = session.recordings[0];
      assert.deepEqual(fake.messages('rec_start')[0], { type: 'rec_start', mode: 'llm_1', paste: true });
      assert.ok(first.samples > 16000 * 0.8 && first.samples < 16000 * 2, `${first.samples} samples for a 1.5 s hold`);
      assert.ok(first.frameSizes.every((n) => n % 2 === 1 && n <= 3201), 'frames are the marker and whole samples, at most 100 ms');
      const freq = toneFrequency(first.pcm);
      assert.ok(Math.abs(freq - 440) < 12, `the 440 Hz tone arrives at ${freq.toFixed(1)} Hz`);
      assert.match(await page.textContent('#results-dictate .result-text'), new RegExp(`heard ${first.samples} samples`));
      assert.equal(await page.textContent('#results-dictate .result-meta'), 'Sent to the computer');

      // Tap: stays on after the release, stops at the next tap.
      await page.uncheck('#paste');
      await tapMic(page);
      await page.waitForTimeout(700);
      assert.equal(await page.getAttribute('#mic', 'aria-pressed'), 'true', 'a tap latches the recording');
      assert.equal(await page.textContent('#dock-hint'), 'Tap to finish');
      await tapMic(page);
      await waitUntil(() => session.recordings.length === 2, 'the second recording');
      assert.equal(fake.messages('rec_start')[1].paste, false);
      await page.waitForFunction(() => document.querySelectorAll('#results-dictate .result').length === 2);
      assert.equal(await page.textContent('#results-dictate .result-meta'), 'Dictation');

      // Cancel: the desktop is told, nothing is transcribed.
      await tapMic(page);
      await page.waitForTimeout(400);
      await page.click('#cancel');
      await waitUntil(() => fake.messages('rec_cancel').length === 1, '"rec_cancel"');
      assert.equal(await page.getAttribute('#mic', 'aria-pressed'), 'false');
      assert.equal(await page.textContent('#dock-state'), 'Recording cancelled');
      await page.waitForTimeout(300);
      assert.equal(await page.$$eval('#results-dictate .result', (els) => els.length), 2);
      assert.equal(fake.messages('rec_stop').length, 2);

      // The desktop ends a recording at its length limit: the phone stops
      // sending, says so and shows the result that follows.
      await tapMic(page);
      await waitUntil(() => session.recording && session.recording.samples > 0, 'audio of the third recording');
      const rec = session.recording;
      session.recording = null;
      session.send({ type: 'status', recording: false });
      await page.waitForFunction(() => document.getElementById('mic').getAttribute('aria-pressed') === 'false');
      assert.equal(await page.textContent('#dock-state'), 'The computer ended the recording (20-minute limit).');
      session.send({ type: 'transcription', text: `limit after ${rec.samples} samples` });
      await page.waitForFunction(() => document.querySelectorAll('#results-dictate .result').length === 3);
      assert.match(await page.textContent('#results-dictate .result-text'), /^limit after/);
      assert.equal(fake.messages('rec_stop').length, 2, 'no stop of its own');
      noProblems(problems);
      await context.close();
    });
  });

  test('translation: both languages go with the recording; detected language, translation and failures are shown', async () => {
    const replies = [
      { type: 'transcription', text: 'bonjour tout le monde', detected_lang: 'fr', translated_text: 'hello everyone', target_lang: 'en' },
      { type: 'transcription', text: 'merci' },
      { type: 'error', message: 'Transcription failed' },
    ];
    await withFake({ transcribe: () => replies.shift() }, async (fake) => {
      const { page, context, problems } = await openPhone(browser, fake.pairingUrl(T1));
      await waitForLink(page, 'connected');
      await page.click('#tab-translate');
      assert.equal(await page.isVisible('#pane-dictate'), false);
      await page.selectOption('#lang-a', 'en');
      await page.selectOption('#lang-b', 'fr');
      await page.click('#swap');
      assert.deepEqual([await page.inputValue('#lang-a'), await page.inputValue('#lang-b')], ['fr', 'en']);

      await holdMic(page, 900);
      await page.waitForSelector('#results-translate .result');
      assert.deepEqual(fake.messages('rec_start')[0], { type: 'rec_start', mode: 'translation', paste: false, lang_a: 'fr', lang_b: 'en' });
      const card = '#results-translate .result';
      assert.equal(await page.textContent(`${card} .result-meta`), 'French → English');
      assert.equal(await page.textContent(`${card} .result-text`), 'bonjour tout le monde');
      assert.equal(await page.textContent(`${card} .result-translation`), 'hello everyone');

      await holdMic(page, 700);
      await page.waitForFunction(() => document.querySelectorAll('#results-translate .result').length === 2);
      assert.equal(await page.textContent(`${card} .result-translation`), 'No translation (the language model was not available)');

      await holdMic(page, 700);
      await page.waitForSelector('#results-translate .result-error');
      assert.equal(await page.textContent('#results-translate .result-error .result-text'), 'The computer reported: Transcription failed');
      assert.equal(await page.$$eval('#results-dictate .result', (els) => els.length), 0, 'nothing lands in the dictation list');
      noProblems(problems);
      await context.close();
    });
  });

  test('a second phone takes over with force-connect; the first one shows it lost the slot and stays off', async () => {
    await withFake({}, async (fake) => {
      const one = await openPhone(browser, fake.pairingUrl(T1));
      await waitForLink(one.page, 'connected');
      const two = await openPhone(browser, fake.pairingUrl(T2));
      await waitForLink(two.page, 'waiting');
      assert.match(await two.page.textContent('#notice-body'), new RegExp(`SmartMic-${T1.slice(0, 8)} is connected`));
      assert.equal(await two.page.isDisabled('#mic'), true, 'no recording while waiting');
      assert.equal(fake.messages('rec_start').length, 0);

      await two.page.click('#notice-action');
      await waitForLink(two.page, 'connected');
      await waitForLink(one.page, 'replaced');
      assert.equal(await one.page.textContent('#notice-title'), 'Another phone took over');
      assert.equal(fake.slot.token, T2);
      await one.page.waitForTimeout(2500);
      assert.equal(await linkState(one.page), 'replaced', 'no reconnect loop between two phones');
      assert.equal(sessionsOf(fake, T1).length, 0);

      // Taking it back asks again rather than stealing the slot at once.
      await one.page.click('#notice-action');
      await waitForLink(one.page, 'waiting');
      assert.equal(await linkState(two.page), 'connected');
      noProblems(one.problems);
      noProblems(two.problems);
      await one.context.close();
      await two.context.close();
    });
  });

  test('a removed or reset pairing, a refused link and a missing token each say why and stop retrying', async () => {
    const cases = [
      { name: 'removed on the desktop', token: T1, revoke: 'Device removed', state: 'removed', title: 'This phone was removed' },
      { name: 'all tokens reset', token: T2, revoke: 'Token reset', state: 'reset', title: 'Pairing codes were reset' },
      { name: 'unknown token', token: 'not-a-paired-token', state: 'refused', title: 'This pairing link does not work any more' },
      { name: 'no token', token: null, state: 'notoken', title: 'Scan the QR code first' },
    ];
    await withFake({}, async (fake) => {
      for (const c of cases) {
        const url = c.token ? fake.pairingUrl(c.token) : fake.base;
        const { page, context, problems } = await openPhone(browser, url);
        if (c.revoke) {
          await waitForLink(page, 'connected');
          fake.revoke(c.token, c.revoke);
        }
        await waitForLink(page, c.state);
        assert.equal(await page.textContent('#notice-title'), c.title, c.name);
        const before = fake.sessions.size;
        await page.waitForTimeout(2500);
        assert.equal(await linkState(page), c.state, `${c.name}: still ${c.state}`);
        assert.equal(fake.sessions.size, before, `${c.name}: no new attempt`);
        if (c.revoke) {
          assert.equal(await page.evaluate(() => localStorage.getItem('quorril-smartmic-token')), null, `${c.name}: the token is forgotten`);
        }
        noProblems(problems);
        await context.close();
      }
    });
  });

  test('the installed app reconnects with the stored token; an unreachable computer is retried with back-off', async () => {
    await withFake({}, async (fake) => {
      const { page, context, problems } = await openPhone(browser, fake.pairingUrl(T1));
      await waitForLink(page, 'connected');
      // Opened again from the home screen: the start address has no fragment.
      await page.goto(fake.base);
      await waitForLink(page, 'connected');
      assert.equal(fake.messages('pair').length, 1, 'no second "pair" for a known token');

      fake.goDown();
      await page.waitForFunction(() => ['reconnecting', 'offline'].includes(document.getElementById('link').dataset.state));
      assert.match(await page.textContent('#link-text'), /Reconnecting in \d+ s/);
      await page.waitForTimeout(1500);
      fake.comeBack();
      await waitForLink(page, 'connected', 15000);
      noProblems(problems);
      await context.close();
    });
  });

  test('touchpad: moves coalesced under the rate limit, taps click, two fingers scroll, keys by name', async () => {
    await withFake({}, async (fake) => {
      const { page, context, problems } = await openPhone(browser, fake.pairingUrl(T1), { hasTouch: true });
      await waitForLink(page, 'connected');
      await page.click('#tab-pad');
      assert.equal(await page.isVisible('#dock'), false, 'no microphone over the touchpad');
      const pad = await (await page.$('#pad')).boundingBox();
      const cdp = await context.newCDPSession(page);
      const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
      const x0 = pad.x + 60;
      const y0 = pad.y + 60;
      const settle = () => page.waitForTimeout(200);

      // One finger: 100 px right and 50 px down in 40 small steps.
      await touch('touchStart', [{ x: x0, y: y0, id: 1 }]);
      for (let i = 1; i <= 40; i += 1) {
        await touch('touchMove', [{ x: x0 + (100 * i) / 40, y: y0 + (50 * i) / 40, id: 1 }]);
      }
      await touch('touchEnd', []);
      await settle();
      const moves = fake.messages('mouse_move');
      assert.ok(moves.length > 1 && moves.length < 40, `${moves.length} coalesced moves`);
      assert.ok(moves.every((mv) => Number.isInteger(mv.dx) && Number.isInteger(mv.dy)));
      const sum = moves.reduce((a, mv) => [a[0] + mv.dx, a[1] + mv.dy], [0, 0]);
      assert.ok(Math.abs(sum[0] - 160) <= 2 && Math.abs(sum[1] - 80) <= 2, `moved by ${sum}`);
      assert.equal(fake.messages('click').length, 0, 'a stroke is not a tap');

      // One-finger tap: left click; two-finger tap: right click.
      await touch('touchStart', [{ x: x0, y: y0, id: 2 }]);
      await touch('touchEnd', []);
      await touch('touchStart', [{ x: x0, y: y0, id: 3 }, { x: x0 + 40, y: y0, id: 4 }]);
      await touch('touchEnd', []);
      await settle();
      assert.deepEqual(fake.messages('click').map((c) => c.button), ['left', 'right']);

      // Two fingers up by 120 px: the page scrolls down, as on a touch screen.
      await touch('touchStart', [{ x: x0, y: y0 + 150, id: 5 }, { x: x0 + 40, y: y0 + 150, id: 6 }]);
      for (let i = 1; i <= 20; i += 1) {
        const y = y0 + 150 - (120 * i) / 20;
        await touch('touchMove', [{ x: x0, y, id: 5 }, { x: x0 + 40, y, id: 6 }]);
      }
      await touch('touchEnd', []);
      await settle();
      const wheel = fake.messages('scroll').reduce((a, s) => a + s.dy, 0);
      assert.ok(wheel >= 3 && wheel <= 5, `scrolled ${wheel} notches`);
      assert.ok(fake.messages('scroll').every((s) => Number.isInteger(s.dy)));
      assert.equal(fake.messages('click').length, 2, 'scrolling is not a click');

      // Buttons and named keys.
      await page.click('#click-right');
      for (const key of ['Escape', 'Tab', 'Space', 'Backspace', 'Delete', 'Return']) await page.click(`[data-key="${key}"]`);
      await settle();
      assert.deepEqual(fake.messages('key_press').map((k) => k.key), ['Escape', 'Tab', 'Space', 'Backspace', 'Delete', 'Return']);
      assert.equal(fake.messages('click').at(-1).button, 'right');

      // A burst of 150 key presses all arrive, in order, never more than
      // 100 text frames in a second.
      await page.evaluate(() => {
        const enter = document.querySelector('[data-key="Return"]');
        for (let i = 0; i < 150; i += 1) enter.click();
      });
      await waitUntil(() => fake.messages('key_press').length === 156, 'all 156 key presses', 15000);
      const times = fake.log.map((e) => e.at);
      for (let i = 0; i < times.length; i += 1) {
        const inWindow = times.filter((t) => t >= times[i] && t < times[i] + 1000).length;
        assert.ok(inWindow <= 100, `${inWindow} text frames within one second`);
      }
      noProblems(problems);
      await context.close();
    });
  });
});
