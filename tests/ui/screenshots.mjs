// Screenshots of both pages in the light and dark themes, for looking at
// them while working on the pages (not part of the test suite).
//
//   node tests/ui/screenshots.mjs [output-dir]   (default: /tmp/quorril-ui-shots)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, openPage } from './harness.mjs';

const out = path.resolve(process.argv[2] || '/tmp/quorril-ui-shots');
const sections = (process.env.SECTIONS || 'start,general,audio,shortcut,dictionary,formatting,overlay,history,stats').split(',');
await mkdir(out, { recursive: true });
const env = await launch();
try {
  for (const scheme of ['light', 'dark']) {
    const init = process.env.UI_LANG ? { settings: { language: process.env.UI_LANG } } : null;
    const { page, context, problems } = await openPage(env, 'index.html', { init, colorScheme: scheme, viewport: { width: 940, height: Number(process.env.HEIGHT || 1100) } });
    for (const name of sections) {
      await page.click(`.nav-item[data-section="${name}"]`);
      await page.waitForTimeout(150);
      await page.screenshot({ path: path.join(out, `main-${name}-${scheme}.png`) });
    }
    await context.close();

    const ov = await openPage(env, 'src/overlay/index.html', { colorScheme: scheme, viewport: { width: 450, height: 200 } });
    await ov.page.evaluate(() => {
      const h = window.__harness;
      h.emit('recording-mode', 'standard');
      for (const v of [0.2, 0.5, 0.7, 0.4, 0.6, 0.3, 0.5]) h.emit('mic-level', v);
      h.emit('freeze-segment', { seq: 0, text: 'Deploying the release on Kubernetes today.', highlights: [{ start: 25, end: 36 }] });
      h.emit('preview-provisional', { seq: 1, text: 'Then 🚀 tell Jovrek', highlights: [{ start: 12, end: 18 }] });
    });
    await ov.page.waitForTimeout(200);
    await ov.page.screenshot({ path: path.join(out, `overlay-recording-${scheme}.png`) });
    await ov.page.evaluate(() => window.__harness.emit('final-result', { text: 'Deploying the release on Kubernetes today. Then tell Jovrek.', promptName: null, mode: 'command' }));
    await ov.page.waitForTimeout(200);
    await ov.page.screenshot({ path: path.join(out, `overlay-result-${scheme}.png`) });
    await ov.context.close();
    for (const p of [...problems, ...ov.problems]) console.log(`[${scheme}] ${p}`);
  }
} finally {
  await env.close();
}
console.log(`screenshots in ${out}`);
