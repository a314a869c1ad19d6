// Shared set-up of the browser tests: the development server, Debian's
// chromium driven headless by playwright-core, and pages that record every
// console error, page error and content-security-policy violation.
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from '../../ui/dev/server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(HERE, '../../ui');

export const CHROMIUM = process.env.QUORRIL_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  if (!existsSync(CHROMIUM)) throw new Error(`chromium not found at ${CHROMIUM} (scripts/bootstrap installs it)`);
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none'];
  // Chromium refuses to start its sandbox as root.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const server = await startServer({ port: 0 });
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens `page` (a path under ui/) with the fake native side started from
// `init` (merged into its default data). Returns { page, problems } where
// problems collects console errors, uncaught errors and CSP violations.
export async function openPage(env, pagePath, { init = null, colorScheme = 'light', viewport = { width: 940, height: 768 }, query = '' } = {}) {
  const context = await env.browser.newContext({ colorScheme, viewport, locale: 'en-US' });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (init) await page.addInitScript((data) => { window.__HARNESS_INIT__ = data; }, init);
  await page.goto(`${env.server.url}${pagePath}${query}`);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 }).catch(() => {});
  return { page, context, problems };
}

// The calls the page made to one command.
export function callsOf(page, command) {
  return page.evaluate((c) => window.__harness.callsOf(c), command);
}

// Waits until `command` has been called at least `count` times; returns the calls.
export async function waitForCalls(page, command, count = 1) {
  await page.waitForFunction(([c, n]) => window.__harness.callsOf(c).length >= n, [command, count], { timeout: 15000 });
  return callsOf(page, command);
}

export async function lastCall(page, command) {
  const calls = await waitForCalls(page, command);
  return calls[calls.length - 1];
}
