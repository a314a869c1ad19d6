// The streaming preview: provisional and frozen text per chunk, and the
// highlighted words inside them.
//
// Highlight spans count Unicode scalar values (code points), not the UTF-16
// units that JavaScript strings index by: an emoji before a word moves it by
// one, not two.

// Splits `text` into runs [{ text, marked }] following `highlights`
// ([{ start, end }], scalar indices, end exclusive). Spans out of range are
// clipped; overlapping or reversed ones are ignored.
export function highlightRuns(text, highlights) {
  const chars = Array.from(text ?? '');
  const spans = (Array.isArray(highlights) ? highlights : [])
    .map((s) => ({ start: Math.max(0, Math.floor(Number(s?.start))), end: Math.min(chars.length, Math.floor(Number(s?.end))) }))
    .filter((s) => Number.isFinite(s.start) && Number.isFinite(s.end) && s.start < s.end)
    .sort((a, b) => a.start - b.start);
  const runs = [];
  let pos = 0;
  for (const span of spans) {
    if (span.start < pos) continue;
    if (span.start > pos) runs.push({ text: chars.slice(pos, span.start).join(''), marked: false });
    runs.push({ text: chars.slice(span.start, span.end).join(''), marked: true });
    pos = span.end;
  }
  if (pos < chars.length) runs.push({ text: chars.slice(pos).join(''), marked: false });
  return runs;
}

// Segments of the current recording, keyed by chunk `seq`. A frozen segment
// is final; a provisional one is replaced by newer text of the same seq.
export class PreviewSegments {
  constructor() {
    this.segments = new Map();
  }

  reset() {
    this.segments.clear();
  }

  provisional({ seq, text, highlights } = {}) {
    const key = Number(seq);
    if (!Number.isFinite(key)) return false;
    const existing = this.segments.get(key);
    if (existing?.frozen) return false;
    this.segments.set(key, { text: String(text ?? ''), highlights: highlights ?? [], frozen: false });
    return true;
  }

  freeze({ seq, text, highlights } = {}) {
    const key = Number(seq);
    if (!Number.isFinite(key)) return false;
    this.segments.set(key, { text: String(text ?? ''), highlights: highlights ?? [], frozen: true });
    return true;
  }

  // Segments in chunk order, empty ones left out.
  ordered() {
    return [...this.segments.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([seq, s]) => ({ seq, ...s }))
      .filter((s) => s.text.trim() !== '');
  }

  get empty() {
    return this.ordered().length === 0;
  }
}
