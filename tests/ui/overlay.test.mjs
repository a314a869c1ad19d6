// The recording overlay page against the development harness.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, lastCall, launch, openPage, waitForCalls } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env?.close(); });

const OVERLAY = 'src/overlay/index.html';
const VIEWPORT = { width: 450, height: 200 };

function open(init = {}) {
  return openPage(env, OVERLAY, { init, viewport: VIEWPORT });
}

function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__harness.emit(e, p), [event, payload]);
}

// The marked text of each preview segment, in order.
function marks(page) {
  return page.$$eval('#preview-text mark', (els) => els.map((e) => e.textContent));
}

describe('recording overlay', () => {
  test('highlights count Unicode scalar values, not UTF-16 units', async () => {
    const { page, context, problems } = await open();
    await emit(page, 'recording-mode', 'standard');
    const cases = [
      // [text, highlights, the marked texts]
      ['Hi 😀 Kubernetes rocks', [{ start: 5, end: 15 }], ['Kubernetes']],
      ['😀😀 deploy on Kubernetes.', [{ start: 13, end: 24 }], ['Kubernetes.']],
      ['Le 🇫🇷 Café est ouvert', [{ start: 6, end: 10 }], ['Café']],
      ['Famille 👨‍👩‍👧 chez Jovrek', [{ start: 19, end: 25 }], ['Jovrek']],
      ['ok by the way', [{ start: 3, end: 5 }, { start: 6, end: 9 }, { start: 10, end: 13 }], ['by', 'the', 'way']],
      ['no marks here', [], []],
      ['out of range 😀', [{ start: 13, end: 40 }, { start: 9, end: 2 }], ['😀']],
    ];
    for (const [text, highlights, expected] of cases) {
      await emit(page, 'preview-provisional', { seq: 0, text, highlights });
      await page.waitForFunction((t) => document.querySelector('#preview-text').textContent === t, text);
      assert.deepEqual(await marks(page), expected, text);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('provisional text is replaced by the frozen segment of the same chunk', async () => {
    const { page, context, problems } = await open();
    await emit(page, 'recording-mode', 'standard');
    await page.waitForSelector('#pill:not([hidden])');
    assert.equal(await page.textContent('#pill-label'), 'Listening');
    await emit(page, 'preview-provisional', { seq: 0, text: 'hello wor', highlights: [] });
    await emit(page, 'freeze-segment', { seq: 0, text: 'Hello world.', highlights: [{ start: 6, end: 12 }] });
    await emit(page, 'preview-provisional', { seq: 0, text: 'stale text', highlights: [] });
    await emit(page, 'preview-provisional', { seq: 1, text: 'and 😀 Jovrek', highlights: [{ start: 6, end: 12 }] });
    await page.waitForSelector('.ov-seg[data-seq="1"]');
    const segs = await page.$$eval('.ov-seg', (els) => els.map((e) => [e.dataset.seq, e.className.includes('is-frozen'), e.textContent]));
    assert.deepEqual(segs, [['0', true, 'Hello world.'], ['1', false, 'and 😀 Jovrek']]);
    assert.deepEqual(await marks(page), ['world.', 'Jovrek']);

    await emit(page, 'preview-reset', null);
    await page.waitForSelector('#preview', { state: 'hidden' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('recording modes, level, processing, notices and flashes', async () => {
    const { page, context, problems } = await open({ activePromptName: 'Formal email' });
    await emit(page, 'recording-mode', 'llm');
    await page.waitForFunction(() => document.querySelector('#pill-label').textContent === 'Formal email');
    await waitForCalls(page, 'get_active_llm_prompt_name');
    assert.ok(await page.$('#pill.mode-llm'));

    // Quiet speech still moves the bars: a level of 0.09 lifts the middle bar to 0.3.
    await emit(page, 'mic-level', 0.09);
    await page.waitForFunction(() => document.querySelectorAll('.ov-bar')[3].style.transform === 'scaleY(0.3)');
    await emit(page, 'mic-level', 1);
    await page.waitForFunction(() => document.querySelectorAll('.ov-bar')[3].style.transform === 'scaleY(1)');

    await emit(page, 'recording-mode', 'command');
    await page.waitForFunction(() => document.querySelector('#pill-label').textContent === 'Command');
    await emit(page, 'llm-processing-start', null);
    await page.waitForFunction(() => document.querySelector('#pill').dataset.state === 'processing');
    // The stop's processing has ended but its text is not delivered yet (a
    // paste waits for the user's keys): the pill does not say "Listening".
    await emit(page, 'llm-processing-end', null);
    await page.waitForTimeout(100);
    assert.equal(await page.textContent('#pill-label'), 'Processing…');
    await emit(page, 'mic-level', 0);
    await emit(page, 'preview-reset', null);
    await page.waitForSelector('#pill', { state: 'hidden' });

    // The keys were still held: the overlay is presented again for the
    // notice, which shows alone.
    await emit(page, 'recording-mode', 'standard');
    await page.waitForSelector('#pill:not([hidden])');
    await emit(page, 'paste-modifiers-held', null);
    await page.waitForFunction(() => document.querySelector('#notice .ov-notice-text')?.textContent.startsWith('Keys were still held'));
    assert.equal(await page.isVisible('#pill'), false, 'no recording pill under the notice');

    await emit(page, 'mode-flash', 'Prompt mode 2: Translate');
    await page.waitForFunction(() => document.querySelector('#flash').textContent === 'Prompt mode 2: Translate');
    await emit(page, 'recording-error', 'USB Audio Device');
    await page.waitForFunction(() => document.querySelector('#notice').textContent === 'Microphone unavailable: USB Audio Device');
    await emit(page, 'transcription-chunk-error', null);
    await page.waitForFunction(() => document.querySelector('#notice').textContent === 'Part of the recording could not be transcribed');

    await emit(page, 'overlay-size-changed', 'large');
    await page.waitForSelector('body.size-large');
    await emit(page, 'streaming-text-settings-changed', { text_width: 380, font_size: 16, max_lines: 2 });
    await page.waitForFunction(() => document.body.style.getPropertyValue('--ov-font-size') === '16pt');
    assert.equal(await page.evaluate(() => document.body.style.getPropertyValue('--ov-lines')), '2');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the shortcut guards\' notices say what is missing, in place of an empty recording pill', async () => {
    const { page, context, problems } = await open();
    const cases = [
      ['command-disabled', null, 'Command mode is turned off', 'Turn it on in Quorril → Language models'],
      ['command-not-configured', null, 'Command mode has no model yet', 'Set it up in Quorril → Language models'],
      ['llm-connect-disabled', null, 'Prompt modes are turned off', 'Turn it on in Quorril → Language models'],
      ['llm-mode-not-configured', { mode: 3 }, 'Prompt mode 3 is not set up', 'Set it up in Quorril → Language models'],
    ];
    for (const [event, payload, text, hint] of cases) {
      // The guard presents the overlay as for a recording, then sends its notice.
      await emit(page, 'recording-mode', 'standard');
      await page.waitForSelector('#pill:not([hidden])');
      await emit(page, event, payload);
      await page.waitForFunction((t) => document.querySelector('#notice .ov-notice-text')?.textContent === t, text);
      assert.equal(await page.textContent('#notice .ov-notice-detail'), hint, event);
      assert.equal(await page.isVisible('#pill'), false, `${event}: no recording pill`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a flash alone hands the window back when it ends; during a recording it does not', async () => {
    const { page, context } = await open();
    await emit(page, 'mode-flash', 'Quorril overlay');
    await page.waitForSelector('#flash:not([hidden])');
    await waitForCalls(page, 'hide_overlay_if_idle');
    assert.equal(await page.isVisible('#flash'), false);

    await emit(page, 'recording-mode', 'standard');
    await emit(page, 'mic-level', 0.4);
    await emit(page, 'mode-flash', 'Email');
    await page.waitForSelector('#flash:not([hidden])');
    await page.waitForSelector('#flash', { state: 'hidden' });
    assert.equal((await callsOf(page, 'hide_overlay_if_idle')).length, 1);
    await context.close();
  });

  test('without a compositor the page draws for an opaque window, and follows a compositor that starts', async () => {
    const { page, context, problems } = await open({ showsTransparency: false });
    await page.waitForSelector('body.is-opaque');
    await emit(page, 'recording-mode', 'standard');
    await page.waitForSelector('#pill:not([hidden])');
    assert.equal(await page.$eval('#pill', (el) => getComputedStyle(el).borderTopLeftRadius), '0px');
    await page.evaluate(() => { window.__harness.state.showsTransparency = true; });
    await emit(page, 'compositor-changed', true);
    await page.waitForFunction(() => !document.body.classList.contains('is-opaque'));
    assert.notEqual(await page.$eval('#pill', (el) => getComputedStyle(el).borderTopLeftRadius), '0px');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('with overlay_mode "always" the pill waits as "Ready" and a recording starts with its levels', async () => {
    const { page, context, problems } = await open({ settings: { overlay_mode: 'always' } });
    await page.waitForSelector('#pill:not([hidden])');
    assert.equal(await page.textContent('#pill-label'), 'Ready');
    // The present that follows an option change also sends the mode.
    await emit(page, 'recording-mode', 'standard');
    await waitForCalls(page, 'get_all_settings', 2);
    await page.waitForTimeout(100);
    assert.equal(await page.textContent('#pill-label'), 'Ready');
    await emit(page, 'mic-level', 0);
    await page.waitForFunction(() => document.querySelector('#pill-label').textContent === 'Listening');
    await emit(page, 'llm-processing-start', null);
    await emit(page, 'llm-processing-end', null);
    await emit(page, 'mic-level', 0);
    await emit(page, 'preview-reset', null);
    await page.waitForFunction(() => document.querySelector('#pill-label').textContent === 'Ready');
    assert.equal(await page.isVisible('#pill'), true);

    // Switched back to "recording": the next recording shows at once, and the idle pill goes.
    await page.evaluate(() => { window.__harness.state.settings.overlay_mode = 'recording'; });
    await emit(page, 'recording-mode', 'command');
    await page.waitForFunction(() => document.querySelector('#pill-label').textContent === 'Command');
    await emit(page, 'llm-processing-start', null);
    await emit(page, 'llm-processing-end', null);
    await emit(page, 'preview-reset', null);
    await page.waitForSelector('#pill', { state: 'hidden' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('result panel: shown, acknowledged, made clickable, copied, and handed back', async () => {
    const { page, context, problems } = await open();
    await waitForCalls(page, 'set_overlay_input_region');
    assert.deepEqual((await lastCall(page, 'set_overlay_input_region')).args, { rects: [] }, 'click-through while nothing is interactive');

    await emit(page, 'final-result', { text: 'Summarised: ship it on Friday.', promptName: 'Summary', mode: 'llm' });
    await page.waitForSelector('#panel:not([hidden])');
    assert.equal(await page.textContent('#panel-title'), 'Result · Summary');
    assert.equal(await page.textContent('#panel-text'), 'Summarised: ship it on Friday.');
    await waitForCalls(page, 'ack_result_panel_shown');

    // The panel's rectangle, in physical pixels, is the window's one interactive region.
    await page.waitForFunction(() => window.__harness.state.inputRegion.length === 1);
    const [rect] = await page.evaluate(() => window.__harness.state.inputRegion);
    const box = await page.$eval('#panel', (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    assert.ok(Number.isInteger(rect.x) && Number.isInteger(rect.width));
    assert.ok(Math.abs(rect.x - box.x) <= 1 && Math.abs(rect.y - box.y) <= 1, JSON.stringify({ rect, box }));
    assert.ok(rect.width >= box.w && rect.width <= box.w + 2 && rect.height >= box.h && rect.height <= box.h + 2);
    assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= VIEWPORT.width && rect.y + rect.height <= VIEWPORT.height);

    await page.click('#panel-copy');
    assert.deepEqual((await lastCall(page, 'copy_result_text')).args, { text: 'Summarised: ship it on Friday.' });
    await page.waitForFunction(() => document.querySelector('#panel-copy').textContent === 'Copied');

    await page.evaluate(() => window.__harness.fail('copy_result_text', 'Failed to write to clipboard: no display'));
    await page.click('#panel-copy');
    await page.waitForFunction(() => document.querySelector('#panel-error').textContent === 'Failed to write to clipboard: no display');

    await page.click('#panel-close');
    await page.waitForSelector('#panel', { state: 'hidden' });
    await waitForCalls(page, 'hide_overlay_if_idle');
    await page.waitForFunction(() => window.__harness.state.inputRegion.length === 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('result panel hides itself after the configured time; a new recording replaces it', async () => {
    const { page, context } = await open({ settings: { result_panel_duration_secs: 1 } });
    // 1 is below the allowed range and counts as 2 seconds.
    await emit(page, 'final-result', { text: 'Done.', promptName: null, mode: 'command' });
    await page.waitForSelector('#panel:not([hidden])');
    assert.equal(await page.textContent('#panel-title'), 'Command result');
    const shownAt = Date.now();
    await page.waitForSelector('#panel', { state: 'hidden', timeout: 4000 });
    const elapsed = Date.now() - shownAt;
    assert.ok(elapsed >= 1700, `hidden after ${elapsed} ms`);
    await waitForCalls(page, 'hide_overlay_if_idle');

    await emit(page, 'result-panel-settings-changed', { durationSecs: 15 });
    await emit(page, 'final-result', { text: 'Second.', promptName: null, mode: 'transform' });
    await page.waitForSelector('#panel:not([hidden])');
    assert.equal(await page.textContent('#panel-title'), 'Transformed text');
    await emit(page, 'recording-mode', 'standard');
    await page.waitForSelector('#panel', { state: 'hidden' });
    assert.equal((await callsOf(page, 'hide_overlay_if_idle')).length, 1, 'a new recording hides the panel without asking to hide the overlay');
    await context.close();
  });

  test('a page created late takes the pending flash and the pending result', async () => {
    const { page, context, problems } = await open({
      pendingFlash: 'Prompt mode 1: Email',
      pendingResult: { text: 'Waiting result', promptName: null, mode: 'standard' },
      settings: { language: 'fr' },
    });
    await waitForCalls(page, 'consume_pending_mode_flash');
    await waitForCalls(page, 'consume_pending_result');
    await page.waitForFunction(() => document.querySelector('#flash').textContent === 'Prompt mode 1: Email');
    await page.waitForSelector('#panel:not([hidden])');
    assert.equal(await page.textContent('#panel-text'), 'Waiting result');
    assert.equal(await page.textContent('#panel-title'), 'Résultat');
    assert.equal(await page.textContent('#panel-copy'), 'Copier');
    assert.equal((await callsOf(page, 'ack_result_panel_shown')).length, 0, 'taking the result already tells the native side');
    assert.equal(await page.evaluate(() => window.__harness.state.pendingResult), null);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
