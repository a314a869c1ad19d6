#!/usr/bin/env node
// Screenshots of the SmartMic phone page at a phone's size (390x844) in
// light and dark, English and French, against the stand-in server, and of
// the main window's SmartMic section. Writes PNGs to the folder given
// (default /tmp/quorril-smartmic-shots).
//
//   node tests/ui/smartmic-screenshots.mjs [folder]
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launch, openPage } from './harness.mjs';
import { startFakeSmartMic } from './smartmic-fake-server.mjs';
import { holdMic, launchPhoneBrowser, makeAudioFile, openPhone, waitForLink } from './smartmic-harness.mjs';

const out = process.argv[2] || '/tmp/quorril-smartmic-shots';
mkdirSync(out, { recursive: true });
const T1 = '0f8e7d6c-1111-4222-8333-944455556666';
const T2 = 'a1b2c3d4-2222-4333-8444-a55566667777';
const SAID = {
  en: ['Remind me to send the quarterly report before Friday.', 'Can we move the meeting to three o’clock?', 'Thanks, see you tomorrow.'],
  fr: ['Rappelle-moi d’envoyer le rapport trimestriel avant vendredi.', 'Peut-on déplacer la réunion à quinze heures ?', 'Merci, à demain.'],
};

const audio = makeAudioFile();
const browser = await launchPhoneBrowser(audio.file);
try {
  for (const lang of ['en', 'fr']) {
    for (const scheme of ['light', 'dark']) {
      const said = [...SAID[lang]];
      const fake = await startFakeSmartMic({
        tokens: [T1, T2],
        modes: ['General', 'Email', 'Slack'],
        transcribe: (rec) => (rec.mode === 'translation'
          ? { type: 'transcription', text: 'Bonjour, je cherche la gare.', detected_lang: 'fr', translated_text: 'Hello, I am looking for the station.', target_lang: 'en' }
          : { type: 'transcription', text: said.shift() || '' }),
      });
      const shot = (page, name) => page.screenshot({ path: path.join(out, `phone-${name}-${lang}-${scheme}.png`) });
      const { page, context } = await openPhone(browser, fake.pairingUrl(T1, lang), { colorScheme: scheme, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
      await waitForLink(page, 'connected');
      await holdMic(page, 600);
      await page.waitForSelector('#results-dictate .result');
      await holdMic(page, 600);
      await page.waitForFunction(() => document.querySelectorAll('#results-dictate .result').length === 2);
      // Recording, with the level ring up.
      const box = await (await page.$('#mic')).boundingBox();
      await page.mouse.move(box.x + 48, box.y + 48);
      await page.mouse.down();
      await page.waitForTimeout(700);
      await shot(page, 'dictate');
      await page.mouse.up();
      await page.waitForTimeout(300);

      await page.click('#tab-translate');
      await page.selectOption('#lang-a', 'fr');
      await page.selectOption('#lang-b', 'en');
      await holdMic(page, 600);
      await page.waitForSelector('#results-translate .result');
      await page.waitForTimeout(400); // the level ring fades out
      await shot(page, 'translate');
      await page.click('#tab-pad');
      await shot(page, 'pad');
      await page.click('#tab-dictate');

      // A second phone waits for the slot.
      const other = await openPhone(browser, fake.pairingUrl(T2, lang), { colorScheme: scheme, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
      await waitForLink(other.page, 'waiting');
      await other.page.screenshot({ path: path.join(out, `phone-waiting-${lang}-${scheme}.png`) });
      await other.page.click('#notice-action');
      await waitForLink(page, 'replaced');
      await shot(page, 'replaced');
      await other.context.close();
      await context.close();

      const refused = await openPhone(browser, fake.pairingUrl('expired-token', lang), { colorScheme: scheme, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
      await waitForLink(refused.page, 'refused');
      await refused.page.screenshot({ path: path.join(out, `phone-refused-${lang}-${scheme}.png`) });
      await refused.context.close();
      await fake.close();
    }
  }
} finally {
  await browser.close();
  audio.cleanup();
}

// The main window's section, with a phone that has connected.
const env = await launch();
try {
  for (const lang of ['en', 'fr']) {
    for (const scheme of ['light', 'dark']) {
      const { page, context } = await openPage(env, 'index.html', {
        init: {
          settings: { language: lang, onboarding: { used_home_shortcut: true, transcribed_outside_app: true, added_dictionary_word: true, congrats_dismissed: true } },
          smartmic: { stored: [{ token: '7c1e9a52-3b8d-4f60-a2e4-5d9b0c7f1a38', name: 'SmartMic-7c1e9a52', last_connected: new Date(Date.now() - 600000).toISOString(), created_at: '2026-12-01T09:30:00+00:00' }] },
        },
        query: '#smartmic',
        colorScheme: scheme,
        viewport: { width: 1100, height: 1500 },
      });
      await page.waitForSelector('#section-smartmic:not([hidden])');
      await page.click('#smartmic-start');
      await page.waitForSelector('#smartmic-qr:not([hidden]) svg');
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, `section-${lang}-${scheme}.png`), fullPage: true });
      await context.close();
    }
  }
} finally {
  await env.close();
}
console.log(`screenshots in ${out}`);
