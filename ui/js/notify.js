// Feedback to the user: short confirmations, and errors that stay until the
// user dismisses them. Every failure of a command ends up here.
import { h, $ } from './dom.js';
import { t } from './i18n.js';

function region() {
  return $('#toasts');
}

function toast(kind, message, timeoutMs) {
  const box = region();
  if (!box) return null;
  const close = h('button', { type: 'button', class: 'toast-close', 'aria-label': t('common.dismiss') }, '×');
  const el = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'toast-text' }, message), close);
  close.addEventListener('click', () => el.remove());
  box.append(el);
  // Keep the stack short: the oldest messages go first.
  while (box.children.length > 4) box.firstElementChild.remove();
  if (timeoutMs) setTimeout(() => el.remove(), timeoutMs);
  return el;
}

export function info(message) {
  return toast('info', message, 2500);
}

// Shows an error. With `anchor` (a control), the error is also written under
// the control's row until the next success clears it.
export function error(message, anchor = null) {
  console.warn('[quorril]', message);
  if (anchor) setFieldError(anchor, message);
  return toast('error', message, 12000);
}

function rowOf(el) {
  return el.closest('.row, .rule, .inline-form') || el.parentElement;
}

export function setFieldError(control, message) {
  const row = rowOf(control);
  if (!row) return;
  let note = row.querySelector(':scope > .field-error');
  if (!note) {
    note = h('p', { class: 'field-error', role: 'alert' });
    row.append(note);
  }
  note.textContent = message;
  row.classList.add('has-error');
  control.setAttribute('aria-invalid', 'true');
}

export function clearFieldError(control) {
  const row = rowOf(control);
  if (!row) return;
  row.querySelector(':scope > .field-error')?.remove();
  row.classList.remove('has-error');
  control.removeAttribute('aria-invalid');
}
