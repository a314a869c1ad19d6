// Shared set-up of the phone page's browser tests: Debian's chromium with a
// fake microphone that plays a WAV file, and phone-sized pages that record
// console errors, page errors and content-security-policy violations.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CHROMIUM } from './harness.mjs';

export const PHONE = { width: 390, height: 844 };

// A WAV the fake microphone plays in a loop: a 440 Hz tone at 48 kHz, or
// espeak-ng speech when `speech` is given.
export function makeAudioFile({ speech = null } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quorril-phone-'));
  const file = path.join(dir, 'mic.wav');
  if (speech) {
    const raw = path.join(dir, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', raw, speech]);
    // Two seconds of silence first: the page opens the microphone on press.
    execFileSync('sox', [raw, '-r', '48000', '-c', '1', '-b', '16', file, 'pad', '0.3', '3']);
  } else {
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '5', 'sine', '440', 'vol', '0.5']);
  }
  return { file, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function launchPhoneBrowser(audioFile, { ignoreCertificateErrors = false } = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`chromium not found at ${CHROMIUM} (scripts/bootstrap installs it)`);
  const args = [
    '--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${audioFile}`,
    '--autoplay-policy=no-user-gesture-required',
  ];
  if (ignoreCertificateErrors) args.push('--ignore-certificate-errors');
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Opens the phone page at `url` in a new phone-sized context.
export async function openPhone(browser, url, { colorScheme = 'light', locale = 'en-US', hasTouch = false, context = null } = {}) {
  const ctx = context || await browser.newContext({
    viewport: PHONE, colorScheme, locale, hasTouch, isMobile: hasTouch, ignoreHTTPSErrors: true,
  });
  ctx.setDefaultTimeout(15000);
  const page = await ctx.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/WebSocket connection to .* failed/.test(msg.text()) && !/Failed to load resource/.test(msg.text())) {
      problems.push(`console: ${msg.text()}`);
    }
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
  return { page, context: ctx, problems };
}

export function linkState(page) {
  return page.$eval('#link', (el) => el.dataset.state);
}

export async function waitForLink(page, state, timeout = 10000) {
  await page.waitForSelector(`#link[data-state="${state}"]`, { timeout });
}

// Holds the microphone button for `ms` as a finger would.
export async function holdMic(page, ms) {
  const box = await (await page.$('#mic')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(ms);
  await page.mouse.up();
}

export async function tapMic(page) {
  const box = await (await page.$('#mic')).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { delay: 60 });
}

// Frequency of the strongest tone in 16 kHz samples, by zero crossings of
// the part after the first and before the last tenth.
export function toneFrequency(pcm, rate = 16000) {
  const a = Math.floor(pcm.length * 0.1);
  const b = Math.floor(pcm.length * 0.9);
  let crossings = 0;
  for (let i = a + 1; i < b; i += 1) if ((pcm[i - 1] < 0) !== (pcm[i] < 0)) crossings += 1;
  return crossings / 2 / ((b - a) / rate);
}
