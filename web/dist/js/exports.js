// The four exports. The two video exports answer with server-sent events over
// POST, read here from the response stream; the PDF and player exports answer
// with one ExportResult.

import { apiUrl, request } from "./api.js";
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

class ExportStatus {
  constructor(form) {
    this.el = form.querySelector(".export-status");
    this.bar = form.querySelector("progress");
  }

  set(text, kind = "") {
    this.el.textContent = text;
    this.el.className = `export-status ${kind}`;
  }

  progress(done, total) {
    if (!this.bar) return;
    this.bar.hidden = false;
    this.bar.max = total;
    this.bar.value = done;
  }
}

export class Exports {
  constructor({ onFinished }) {
    this.onFinished = onFinished;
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
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        if (!this.connected || this.running.has(form)) return;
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
      return;
    }
    let largest = null;
    const unknown = [];
    for (const script of scripts) {
      const sizes = this.sceneSizes[script.replace(/^\.\//, "")];
      if (!sizes) unknown.push(script);
      for (const size of sizes ?? []) {
        if (!largest || size.width * size.height > largest.width * largest.height) largest = size;
      }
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
    status.progress(0, 1);
    status.set("starting…");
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
          status.set(`rendering: ${event.done} of ${plural(event.total, "frame")}`);
        } else if (event.type === "ffmpeg") {
          status.set("encoding with ffmpeg…");
        } else if (event.type === "done") {
          finished = true;
          status.set(`saved ${event.path}`, "ok");
          this.onFinished();
        } else if (event.type === "error") {
          finished = true;
          status.set(`failed: ${event.message}`, "failed");
        }
      });
      if (!finished) status.set(`POST ${route}: the event stream ended without a result`, "failed");
    } catch (error) {
      status.set(error.message, "failed");
    }
  }

  async resultExport(form, route) {
    const status = new ExportStatus(form);
    status.set("exporting…");
    let response;
    try {
      response = await fetch(apiUrl(route), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(formValues(form)),
      });
    } catch (cause) {
      status.set(`POST ${route}: the server did not answer (${cause.message})`, "failed");
      return;
    }
    const text = await response.text();
    let result = null;
    try {
      result = JSON.parse(text);
    } catch {
      // A refusal of the request itself comes as plain text.
    }
    if (response.ok && result?.success) {
      status.set(`saved ${result.path}`, "ok");
      this.onFinished();
    } else {
      const detail = result && typeof result.error === "string" ? result.error : text || response.statusText;
      status.set(`POST ${route}: ${response.status} ${detail}`, "failed");
    }
  }
}
