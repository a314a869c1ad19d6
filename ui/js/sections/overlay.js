// Overlay options. Mode, position, size, preview switch and result panel are
// plain bound controls; the three text settings go through one command.
import { invoke } from '../bridge.js';
import { $, $$ } from '../dom.js';
import { t } from '../i18n.js';
import * as notify from '../notify.js';
import { onSettings, reloadSettings, runSetter, settings, showRangeValue, writeControl } from '../settings.js';

function streamingControls() {
  return $$('[data-streaming]');
}

export function init() {
  onSettings((s) => {
    for (const el of streamingControls()) writeControl(el, s[el.dataset.streaming]);
  });
  for (const el of streamingControls()) {
    el.addEventListener('input', () => showRangeValue(el));
    el.addEventListener('change', async () => {
      const value = (key) => Number($(`[data-streaming="${key}"]`).value);
      const ok = await runSetter(el, 'set_streaming_text_settings', {
        textWidth: value('streaming_text_width'),
        fontSize: value('streaming_font_size'),
        maxLines: value('streaming_max_lines'),
      });
      if (!ok) {
        const s = settings();
        if (s) for (const c of streamingControls()) writeControl(c, s[c.dataset.streaming]);
        return;
      }
      await reloadSettings().catch((err) => notify.error(err.message));
    });
  }
  $('#overlay-test').addEventListener('click', async () => {
    try {
      await invoke('flash_text_in_overlay', { text: t('overlay.testText') });
    } catch (err) {
      notify.error(err.message);
    }
  });
}
