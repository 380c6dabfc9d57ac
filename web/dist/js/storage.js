// What the page keeps in the browser over a reload, shared by the pages of
// one server (its host and port), or kept by one tab: one key per kind of
// thing kept. Storage
// that is full or refused keeps nothing, and the page goes on without it.

const keyOf = (name) => `quillspar-${name}:${window.location.host}`;

// The value kept under `name`, or `fallback` when none (or none readable).
export function readStored(name, fallback = null) {
  return parseStored(window.localStorage.getItem(keyOf(name)), fallback);
}

// A kept text (as a storage event gives it) read as readStored reads it.
export function parseStored(text, fallback = null) {
  try {
    return JSON.parse(text ?? "null") ?? fallback;
  } catch {
    return fallback;
  }
}

// What this tab keeps over its own reload (another tab keeps its own).
export function readTabStored(name, fallback = null) {
  try {
    return parseStored(window.sessionStorage.getItem(keyOf(name)), fallback);
  } catch {
    return fallback;
  }
}

export function writeTabStored(name, value) {
  try {
    window.sessionStorage.setItem(keyOf(name), JSON.stringify(value));
  } catch {
    // Not kept over a reload then.
  }
}

export function writeStored(name, value) {
  try {
    window.localStorage.setItem(keyOf(name), JSON.stringify(value));
  } catch {
    // Not kept over a reload then.
  }
}

export function removeStored(name) {
  try {
    window.localStorage.removeItem(keyOf(name));
  } catch {
    // Nothing kept to remove.
  }
}

// Calls `listener` with the new value when another page changes what is kept under `name`.
export function onStoredChange(name, listener, fallback = null) {
  window.addEventListener("storage", (event) => {
    if (event.key === keyOf(name)) listener(parseStored(event.newValue, fallback));
  });
}
