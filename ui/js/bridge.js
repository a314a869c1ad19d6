// The one place where the pages talk to the native side.
//
// The desktop shell defines `window.__QUORRIL__` before any page script runs:
//   invoke(command, args) -> Promise resolving with the command's reply, or
//                            rejecting with its error text;
//   listen(event, callback) -> a function that removes the listener.
// The development harness defines the same object with fake replies.

function host() {
  const h = globalThis.window ? window.__QUORRIL__ : undefined;
  if (!h || typeof h.invoke !== 'function' || typeof h.listen !== 'function') {
    return null;
  }
  return h;
}

// Turns whatever the native side rejected with into a plain message.
export function errorText(err) {
  if (err === undefined || err === null) return 'Unknown error';
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (typeof err.message === 'string') return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export function connected() {
  return host() !== null;
}

// Calls a native command. Rejects with an Error whose message is the
// command's error text, so callers can show it as it is.
export async function invoke(command, args = {}) {
  const h = host();
  if (!h) throw new Error('Not connected to Quorril');
  try {
    return await h.invoke(command, args);
  } catch (err) {
    throw new Error(errorText(err));
  }
}

// Subscribes to a native event; returns the unsubscribe function. Without a
// host nothing is ever delivered and the returned function does nothing.
export function listen(event, callback) {
  const h = host();
  if (!h) return () => {};
  const off = h.listen(event, (payload) => {
    try {
      callback(payload);
    } catch (err) {
      console.error(`listener for "${event}" failed:`, err);
    }
  });
  return typeof off === 'function' ? off : () => {};
}
