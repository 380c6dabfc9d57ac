// What a saved quillspar.toml says that the program will not use as it is
// written: keys it does not know, a prologue that is not there, an fps it
// replaces. The server has read the file already (a text it refuses never
// gets here); these are only words beside the save, which goes through.

import { trimBlanks } from "./checks.js";

// The settings of quillspar.toml, as the server reads them: keys of the
// document's root, compared exactly; and the rate without an fps. The
// server's copy and this one are tested against
// tests/fixtures/config_settings.json.
export const SETTINGS = ["fps", "prologue", "font_directories"];
export const DEFAULT_FPS = 24;
// More frames a second than any screen shows: taken, but no author means it.
export const MOST_FPS_MEANT = 240;

// The root keys of a TOML text that the server took, in order, each with the
// raw text of its value ({ key, value }); a table header counts as its first
// key. Null when the text holds something this reader does not follow.
export function rootEntries(text) {
  const entries = [];
  let at = 0;
  let inRoot = true;
  const peek = () => text[at];
  const skipSpaces = () => {
    while (at < text.length && (text[at] === " " || text[at] === "\t")) at += 1;
  };
  const skipComment = () => {
    if (text[at] === "#") while (at < text.length && text[at] !== "\n") at += 1;
  };
  // One string at `at`, of any of TOML's four kinds; resolves to its text.
  const readString = () => {
    const quote = text[at];
    const triple = text.startsWith(quote.repeat(3), at);
    const close = triple ? quote.repeat(3) : quote;
    const start = at + close.length;
    let i = start;
    for (;;) {
      if (i >= text.length) throw new Error("unclosed string");
      if (quote === '"' && text[i] === "\\") {
        i += 2;
        continue;
      }
      if (!triple && text[i] === "\n") throw new Error("line break in a string");
      if (text.startsWith(close, i)) break;
      i += 1;
    }
    // A closing run of more quotes than three ends with the last three.
    let end = i;
    if (triple) while (text[end + 3] === quote) end += 1;
    at = end + close.length;
    const body = text.slice(start, end);
    return { body, basic: quote === '"', triple };
  };
  const readKeyPart = () => {
    if (peek() === '"' || peek() === "'") {
      const { body, basic } = readString();
      return basic ? unescapeBasic(body) : body;
    }
    const start = at;
    while (at < text.length && /[A-Za-z0-9_-]/.test(text[at])) at += 1;
    if (at === start) throw new Error("no key");
    return text.slice(start, at);
  };
  // A dotted key; its first part is what counts at the root.
  const readKey = () => {
    const parts = [readKeyPart()];
    for (;;) {
      skipSpaces();
      if (peek() !== ".") return parts;
      at += 1;
      skipSpaces();
      parts.push(readKeyPart());
    }
  };
  // Skips one value, arrays and inline tables across lines included.
  const skipValue = () => {
    const c = peek();
    if (c === '"' || c === "'") {
      readString();
      return;
    }
    if (c === "[" || c === "{") {
      const close = c === "[" ? "]" : "}";
      at += 1;
      for (;;) {
        while (at < text.length && /[ \t\r\n,]/.test(text[at])) at += 1;
        skipComment();
        if (at >= text.length) throw new Error("unclosed value");
        if (/[ \t\r\n,#]/.test(text[at])) continue;
        if (text[at] === close) {
          at += 1;
          return;
        }
        if (c === "{") {
          readKey();
          skipSpaces();
          if (peek() !== "=") throw new Error("no = in an inline table");
          at += 1;
          skipSpaces();
        }
        skipValue();
      }
    }
    const start = at;
    while (at < text.length && !/[,\]}\r\n#]/.test(text[at])) at += 1;
    if (at === start) throw new Error("no value");
  };
  try {
    if (text.startsWith("\ufeff")) at = 1;
    while (at < text.length) {
      while (at < text.length && /[ \t\r\n]/.test(text[at])) at += 1;
      skipComment();
      if (at >= text.length) break;
      if (/[\r\n]/.test(peek())) continue;
      if (peek() === "[") {
        const array = text.startsWith("[[", at);
        at += array ? 2 : 1;
        skipSpaces();
        const [first] = readKey();
        at = text.indexOf(array ? "]]" : "]", at);
        if (at < 0) throw new Error("unclosed header");
        at += array ? 2 : 1;
        // A table of a name of its own is a root key; [a.b] after [a] is not a new one.
        if (!entries.some((e) => e.key === first)) entries.push({ key: first, value: null });
        inRoot = false;
        continue;
      }
      const parts = readKey();
      skipSpaces();
      if (peek() !== "=") throw new Error("no =");
      at += 1;
      skipSpaces();
      const start = at;
      skipValue();
      const value = text.slice(start, at).trim();
      if (inRoot && !entries.some((e) => e.key === parts[0])) {
        entries.push({ key: parts[0], value: parts.length === 1 ? value : null });
      }
    }
  } catch {
    return null;
  }
  return entries;
}

function unescapeBasic(body) {
  const simple = { b: "\b", t: "\t", n: "\n", f: "\f", r: "\r", e: "\x1b", '"': '"', "\\": "\\" };
  return body.replace(/\\(?:([btnfre"\\])|x([0-9A-Fa-f]{2})|u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8})|[ \t]*\r?\n\s*)/g,
    (_, one, x, u, big) => {
      if (one) return simple[one];
      const hex = x ?? u ?? big;
      return hex ? String.fromCodePoint(parseInt(hex, 16)) : "";
    });
}

// The text of a TOML string value as written (raw), or null when it is none.
function stringValue(raw) {
  const quote = raw?.[0];
  if (quote !== '"' && quote !== "'") return null;
  const triple = raw.startsWith(quote.repeat(3));
  let body = triple ? raw.slice(3, -3) : raw.slice(1, -1);
  if (triple) body = body.replace(/^\r?\n/, "");
  return quote === '"' ? unescapeBasic(body) : body;
}

// An integer as TOML writes it: decimal with "_" between digits, or 0x, 0o, 0b.
function integerValue(raw) {
  if (!raw || !/^[+-]?(\d[\d_]*|0x[0-9A-Fa-f_]+|0o[0-7_]+|0b[01_]+)$/.test(raw)) return null;
  const digits = raw.replaceAll("_", "");
  const sign = digits.startsWith("-") ? -1 : 1;
  const value = Number(digits.replace(/^[+-]/, ""));
  return Number.isFinite(value) ? sign * value : null;
}

// Edits between two words (letters swapped next to each other count as one),
// in any letter case.
function distance(a, b) {
  a = a.toLowerCase();
  b = b.toLowerCase();
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array(b.length).fill(0)]);
  for (let j = 1; j <= b.length; j++) d[0][j] = j;
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.length][b.length];
}

// How many characters two words share from their start, in any letter case.
function sharedStart(a, b) {
  a = a.toLowerCase();
  b = b.toLowerCase();
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n += 1;
  return n;
}

// The known setting closest to `key`, when one is close enough to be meant:
// a few edits away, or most of the key its start ("font_dirs").
export function closestSetting(key) {
  let best = null;
  for (const name of SETTINGS) {
    const d = distance(key, name);
    const near = d <= Math.max(2, Math.floor(name.length / 3))
      || sharedStart(key, name) >= Math.max(3, Math.ceil((key.length * 2) / 3));
    if (near && (!best || d < best.d)) best = { name, d };
  }
  return best?.name ?? null;
}

// The warnings of a saved quillspar.toml. `fileAt(path)` tells what the
// project listing holds at a project-relative path: "file", "dir", "none",
// or null when the listing cannot tell (a hidden or too deep path).
export function configWarnings(text, fileAt) {
  const entries = rootEntries(text);
  if (!entries) return [];
  const warnings = [];
  if (entries.length === 0) {
    warnings.push(`the file sets nothing, so the server runs at fps = ${DEFAULT_FPS} and without a prologue `
      + `(it has ${SETTINGS.slice(0, -1).join(", ")} and ${SETTINGS.at(-1)})`);
  }
  for (const { key } of entries) {
    if (SETTINGS.includes(key)) continue;
    const near = closestSetting(key);
    warnings.push(near ? `${key}: no such setting; did you mean ${near}?`
      : `${key}: no such setting (quillspar.toml has ${SETTINGS.slice(0, -1).join(", ")} and ${SETTINGS.at(-1)})`);
  }
  const fps = integerValue(entries.find((e) => e.key === "fps")?.value);
  if (fps === 0) {
    warnings.push("fps = 0: the exports use 1 in its place, as a video has at least 1 frame a second");
  } else if (fps > MOST_FPS_MEANT) {
    warnings.push(`fps = ${fps}: more than the ${MOST_FPS_MEANT} frames a second that any screen shows; every `
      + `second of a scene is ${fps} frames to run, draw and export`);
  }
  const prologue = stringValue(entries.find((e) => e.key === "prologue")?.value);
  if (prologue !== null) {
    const problem = prologueProblem(prologue, fileAt);
    if (problem) warnings.push(problem);
  }
  return warnings;
}

function prologueProblem(prologue, fileAt) {
  const shown = JSON.stringify(prologue);
  if (trimBlanks(prologue) === "") return `prologue = ${shown}: names no file, so every run stops before the scene`;
  // Only a path inside the project can be looked up in its listing.
  if (prologue.startsWith("/") || prologue.includes("\\")) return null;
  const parts = prologue.split("/").filter((p) => p !== "" && p !== ".");
  if (parts.includes("..") || parts.length === 0) return null;
  const found = fileAt(parts.join("/"));
  if (found === "none") return `prologue = ${shown}: no such file in the project, so every run stops before the scene`;
  if (found === "dir") return `prologue = ${shown}: a folder, not a script, so every run stops before the scene`;
  return null;
}
