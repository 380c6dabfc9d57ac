// The four exports. The two video exports answer with server-sent events over
// POST, read here from the response stream; the PDF and player exports answer
// with one ExportResult.

import { apiUrl, request } from "./api.js";
import { sequenceProblems, videoProblems } from "./checks.js";
import { plural } from "./words.js";

const $ = (id) => document.getElementById(id);
const SIZES_KEY = `quillspar-scene-sizes:${window.location.host}`;

// Reads the body of an event stream and calls onEvent with each event's data.
async function readEvents(response, onEvent) {
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value.replaceAll("\r\n", "\n");
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, ""));
      if (data.length) onEvent(data.join("\n"));
    }
  }
}

// Form values: numbers from number fields, text from the rest; an empty
// optional number is null (or left out when the field says so).
function formValues(form) {
  const values = {};
  for (const field of form.elements) {
    if (!field.name) continue;
    if (field.type === "number") {
      if (field.value === "") {
        if (field.dataset.empty === "null") values[field.name] = null;
        continue;
      }
      values[field.name] = Number(field.value);
    } else {
      values[field.name] = field.value;
    }
  }
  return values;
}

function elapsed(ms) {
  const s = Math.floor(ms / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The state of one export as it is: a phase that has no count (the scene
// scripts running, ffmpeg encoding) shows an indeterminate bar and the time
// it has taken so far.
class ExportStatus {
  constructor(form) {
    this.el = form.querySelector(".export-status");
    this.bar = form.querySelector("progress");
    this.done = 0;
    this.timer = null;
  }

  set(text, kind = "") {
    this.stopTimer();
    this.show(text, kind);
  }

  show(text, kind = "") {
    this.el.textContent = text;
    this.el.className = `export-status ${kind}`;
  }

  start() {
    if (!this.bar) return;
    this.bar.hidden = false;
    this.bar.max = 1;
    this.bar.value = 0;
  }

  // A phase without a count: `text` and the time since the phase began, every second.
  phase(text) {
    this.stopTimer();
    if (this.bar) {
      this.bar.hidden = false;
      this.bar.removeAttribute("value");
    }
    const began = Date.now();
    const tick = () => this.show(`${text} ${elapsed(Date.now() - began)}`, "busy");
    tick();
    this.timer = setInterval(tick, 1000);
  }

  // Frames rendered: the workers report out of order, so the largest count is shown.
  progress(done, total) {
    this.stopTimer();
    this.done = Math.max(this.done, done);
    if (this.bar) {
      this.bar.hidden = false;
      this.bar.max = total;
      this.bar.value = this.done;
    }
    this.show(`rendering: ${this.done} of ${plural(total, "frame")}`, "busy");
  }

  // The end: a full bar on success, an empty one on failure (never one that still moves).
  finish(text, ok) {
    if (this.bar) this.bar.value = ok ? this.bar.max : 0;
    this.set(text, ok ? "ok" : "failed");
  }

  stopTimer() {
    clearInterval(this.timer);
    this.timer = null;
  }
}

export class Exports {
  // `animation()` gives the loaded animation's tree message and its scene sizes: { overview, sizes }.
  constructor({ onFinished, animation }) {
    this.onFinished = onFinished;
    this.animation = animation;
    this.sequenceScenes = []; // the known scene sizes of the sequence video's sequence
    this.connected = false;
    this.running = new Set(); // forms whose export is going on
    this.loadedFps = null;
    try {
      this.sceneSizes = JSON.parse(window.localStorage.getItem(SIZES_KEY) ?? "{}") ?? {};
    } catch {
      this.sceneSizes = {};
    }
    // Fields the user changed (or cleared) keep the user's value.
    for (const field of document.querySelectorAll("form.export input[name=fps], #export-seq-video input[type=number]")) {
      field.addEventListener("input", () => {
        field.dataset.edited = "yes";
      });
    }
    const seqPath = $("export-seq-video").elements.seq_path;
    seqPath.addEventListener("input", () => this.sequenceSize());
    this.updateButtons();
    for (const [formId, route, kind] of [
      ["export-video", "/export-video", "stream"],
      ["export-seq-video", "/export-seq-video", "stream"],
      ["export-pdf", "/export-pdf", "result"],
      ["export-player", "/export-player", "result"],
    ]) {
      const form = $(formId);
      form.addEventListener("input", () => this.check(form));
      form.addEventListener("change", () => this.check(form));
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        if (!this.connected || this.running.has(form)) return;
        const problems = this.check(form);
        if (problems.length) {
          form.elements[problems[0].name]?.focus();
          return;
        }
        const run = kind === "stream" ? this.streamExport(form, route) : this.resultExport(form, route);
        this.running.add(form);
        this.updateButtons();
        run.finally(() => {
          this.running.delete(form);
          this.updateButtons();
        });
      });
    }
  }

  // Shows at each field what the server or ffmpeg would refuse; resolves to the problems.
  check(form) {
    const values = formValues(form);
    let problems = [];
    if (form.id === "export-video") {
      const { overview, sizes } = this.animation();
      problems = videoProblems(values, overview, sizes);
    } else {
      problems = sequenceProblems(values, form.id === "export-seq-video" ? this.sequenceScenes : []);
    }
    for (const field of form.elements) {
      if (!field.name) continue;
      const label = field.closest("label");
      const mine = problems.filter((p) => p.name === field.name).map((p) => p.message);
      label?.querySelector(".field-error")?.remove();
      if (mine.length) {
        field.setAttribute("aria-invalid", "true");
        const note = document.createElement("span");
        note.className = "field-error";
        note.textContent = mine.join("; ");
        label?.append(note);
      } else {
        field.removeAttribute("aria-invalid");
      }
    }
    return problems;
  }

  // The loaded animation or what is known of it changed.
  recheck() {
    for (const form of document.querySelectorAll("form.export")) this.check(form);
  }

  // Exports are refused while the page is not connected to the server.
  setConnected(connected) {
    this.connected = connected;
    this.updateButtons();
  }

  updateButtons() {
    for (const form of document.querySelectorAll("form.export")) {
      const button = form.querySelector("button[type=submit]");
      button.disabled = !this.connected || this.running.has(form);
      button.title = this.connected ? "" : "not connected to the server";
    }
  }

  // The project's frame rate becomes the default of the sequence exports
  // (they run their scripts anew) until the user changes it; the video of the
  // loaded animation keeps the rate it was made at.
  setFps(fps) {
    for (const field of document.querySelectorAll("form.export input[name=fps]")) {
      if (field.form.id === "export-video" && this.loadedFps !== null) continue;
      if (!field.dataset.edited) field.value = String(fps);
    }
  }

  setLoadedFps(fps) {
    if (fps === null || fps === undefined) return;
    this.loadedFps = fps;
    const field = $("export-video").elements.fps;
    if (!field.dataset.edited) field.value = String(fps);
  }

  // The scene sizes of a script's last run.
  setSceneSizes(path, sizes) {
    this.sceneSizes[path] = sizes;
    try {
      window.localStorage.setItem(SIZES_KEY, JSON.stringify(this.sceneSizes));
    } catch {
      // Not kept over a reload then.
    }
    this.recheck();
    this.sequenceSize();
  }

  // The sequence video's width and height default to its largest scene (by
  // area), into which every other scene is letterboxed.
  async sequenceSize() {
    const form = $("export-seq-video");
    const path = form.elements.seq_path.value;
    const note = form.querySelector(".size-note");
    let scripts = null;
    if (path.endsWith(".qssq")) {
      try {
        const sequence = JSON.parse(await (await request("GET", "/file", { params: { path } })).text());
        scripts = Array.isArray(sequence?.scene_files) ? sequence.scene_files.filter((p) => typeof p === "string") : null;
      } catch {
        scripts = null;
      }
    }
    if (form.elements.seq_path.value !== path) return; // changed meanwhile
    if (!scripts) {
      note.textContent = "";
      this.sequenceScenes = [];
      this.check(form);
      return;
    }
    let largest = null;
    const unknown = [];
    this.sequenceScenes = [];
    for (const script of scripts) {
      const sizes = this.sceneSizes[script.replace(/^\.\//, "")];
      if (!sizes) unknown.push(script);
      (sizes ?? []).forEach((size, i) => {
        this.sequenceScenes.push({ ...size, label: sizes.length > 1 ? `${script} (scene ${i})` : script });
        if (!largest || size.width * size.height > largest.width * largest.height) largest = size;
      });
    }
    const fields = [form.elements.width, form.elements.height];
    if (largest && fields.every((f) => !f.dataset.edited)) {
      form.elements.width.value = String(largest.width);
      form.elements.height.value = String(largest.height);
    }
    const parts = [];
    if (largest) {
      parts.push(`${largest.width} × ${largest.height}: the largest scene of the sequence; the others are `
        + "letterboxed into it. Clear width and height for each scene's own size.");
    }
    if (unknown.length) parts.push(`Not run in this page yet, so not counted: ${unknown.join(", ")}.`);
    note.textContent = parts.join(" ");
    this.check(form);
  }

  setSequences(paths) {
    const list = $("sequence-files");
    list.replaceChildren(...paths.filter((p) => p.endsWith(".qssq")).map((p) => new Option(p, p)));
    for (const field of document.querySelectorAll("form.export input[name=seq_path]")) {
      if (!field.value && list.options.length) field.value = list.options[0].value;
    }
    this.sequenceSize();
  }

  async streamExport(form, route) {
    const status = new ExportStatus(form);
    status.start();
    // A sequence runs its scene scripts before the first frame: that takes a while and has no count.
    if (route === "/export-seq-video") status.phase(`running the scene scripts of ${form.elements.seq_path.value}…`);
    else status.set("starting…");
    let finished = false;
    try {
      const response = await request("POST", route, { json: formValues(form) });
      await readEvents(response, (data) => {
        let event;
        try {
          event = JSON.parse(data);
        } catch {
          status.set(`unreadable event from ${route}: ${data}`, "failed");
          return;
        }
        if (event.type === "progress") {
          status.progress(event.done, event.total);
        } else if (event.type === "ffmpeg") {
          status.phase(`encoding with ffmpeg (${plural(status.done, "frame")} rendered)…`);
        } else if (event.type === "done") {
          finished = true;
          status.finish(`saved ${event.path}`, true);
          this.onFinished();
        } else if (event.type === "error") {
          finished = true;
          status.finish(`failed: ${event.message}`, false);
        }
      });
      if (!finished) status.finish(`POST ${route}: the event stream ended without a result`, false);
    } catch (error) {
      status.finish(error.message, false);
    }
  }

  async resultExport(form, route) {
    const status = new ExportStatus(form);
    status.phase(`running the scene scripts of ${form.elements.seq_path.value}, then rendering…`);
    let response;
    try {
      response = await fetch(apiUrl(route), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(formValues(form)),
      });
    } catch (cause) {
      status.finish(`POST ${route}: the server did not answer (${cause.message})`, false);
      return;
    }
    const text = await response.text().catch((cause) => {
      status.finish(`POST ${route}: the reply was cut off (${cause.message})`, false);
      return null;
    });
    if (text === null) return;
    let result = null;
    try {
      result = JSON.parse(text);
    } catch {
      // A refusal of the request itself comes as plain text.
    }
    if (response.ok && result?.success) {
      status.finish(`saved ${result.path}`, true);
      this.onFinished();
    } else {
      const detail = result && typeof result.error === "string" ? result.error : text || response.statusText;
      status.finish(`POST ${route}: ${response.status} ${detail}`, false);
    }
  }
}
