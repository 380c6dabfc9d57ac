// The four exports. The two video exports answer with server-sent events over
// POST, read here from the response stream; the PDF and player exports answer
// with one ExportResult.

import { apiUrl, request } from "./api.js";
import { exportOutput, sequenceProblems, videoProblems } from "./checks.js";
import { listedPaths } from "./files.js";
import { onStoredChange, readStored, writeStored } from "./storage.js";
import { elapsedText, listText, plural } from "./words.js";

const $ = (id) => document.getElementById(id);
const SIZES_KEY = "scene-sizes";
// The values the author gave the forms, kept over a reload.
const FORMS_KEY = "export-forms";
// The exports started in this browser whose end no page has seen yet: the
// server runs an export to its end whether or not a page waits for it.
const STARTED_KEY = "exports-started";
// While an export that this page does not follow may still be writing a new
// file, the page looks for the file this often.
const LOOK_FOR_OUTPUT_MS = 5000;

// A wall-clock time as the author reads it: 14:03:27.
function clockTime(ms) {
  return new Date(ms).toLocaleTimeString("en-GB", { hour12: false });
}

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

  // The form changed after the export failed: the failure is the last
  // submit's, no longer one of the values shown, and is marked so (once).
  outdate() {
    if (!this.el.classList.contains("failed")) return;
    this.el.classList.replace("failed", "outdated");
    this.el.prepend("The last export, before the form was changed: ");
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
    const tick = () => this.show(`${text} ${elapsedText(Date.now() - began)}`, "busy");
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

  // The end: a full bar on success, an empty one on failure (never one that
  // still moves); under it what the scene scripts warned of on the way,
  // which may well be why it failed.
  finish(text, ok, warnings = []) {
    if (this.bar) this.bar.value = ok ? this.bar.max : 0;
    const shown = Array.isArray(warnings) ? warnings.filter((w) => typeof w?.text === "string") : [];
    let line = text;
    if (shown.length) {
      line = ok ? `${text}, with ${plural(shown.length, "warning")} of the scene scripts:`
        : `${text}\n${plural(shown.length, "warning")} of the scene scripts:`;
    }
    this.set(line, ok ? (shown.length ? "ok warned" : "ok") : "failed");
    if (!shown.length) return;
    const list = document.createElement("ul");
    list.className = "script-warnings";
    list.replaceChildren(...shown.map((warning) => {
      const item = document.createElement("li");
      item.textContent = warning.text.startsWith(warning.script) ? warning.text : `${warning.script}: ${warning.text}`;
      return item;
    }));
    this.el.append(list);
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
    this.checking = new Set(); // forms whose submit waits for the project listing
    this.loadedFps = null;
    this.sceneSizes = readStored(SIZES_KEY, {});
    // This page's own exports, told apart from those of other pages in the records of STARTED_KEY.
    this.pageId = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    this.leaving = false; // the page is being left: a request cut off by that has not ended on the server
    this.listing = null; // the paths of the last project listing
    this.lookTimer = null;
    window.addEventListener("pagehide", () => {
      this.leaving = true;
    });
    window.addEventListener("pageshow", () => {
      this.leaving = false;
    });
    onStoredChange(STARTED_KEY, () => this.showAway());
    // Fields the user changed (or cleared) keep the user's value, also over a reload.
    this.restoreForms();
    for (const form of document.querySelectorAll("form.export")) {
      const edited = (event) => {
        if (!event.target.name) return;
        event.target.dataset.edited = "yes";
        this.storeForms();
      };
      form.addEventListener("input", edited);
      form.addEventListener("change", edited);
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
      const changed = () => {
        if (!this.running.has(form)) new ExportStatus(form).outdate();
        this.check(form);
      };
      form.addEventListener("input", changed);
      form.addEventListener("change", changed);
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        if (!this.connected || this.running.has(form) || this.checking.has(form)) return;
        // The outcome of the export before is not this one's.
        new ExportStatus(form).set("");
        // The sequence is looked for in the project as it is now, not as last listed.
        let listing = null;
        if (form.elements.seq_path) {
          this.checking.add(form);
          listing = await this.freshListing();
          this.checking.delete(form);
        }
        const problems = this.check(form, listing);
        if (problems.length) {
          form.elements[problems[0].name]?.focus();
          return;
        }
        const output = `exports/${exportOutput(form.id, form.elements.filename.value)}`;
        const before = this.started().find((record) => record.output === output);
        if (before && !window.confirm(`${output} is still being made by the export started at `
          + `${clockTime(before.started)}${before.page === this.pageId ? "" : " (not followed by this page)"}. `
          + "Start another into the same file? The export that ends last gives the file.")) return;
        const record = this.recordStart(form, output);
        const run = kind === "stream" ? this.streamExport(form, route) : this.resultExport(form, route);
        this.running.add(form);
        this.updateButtons();
        run.finally(() => {
          // A request cut off because the page is left goes on on the server: its record stays.
          if (!this.leaving) this.recordEnd(record);
          this.running.delete(form);
          this.updateButtons();
        });
      });
    }
    this.showAway();
  }

  // ---- The forms' values over a reload -------------------------------------

  storeForms() {
    const values = {};
    for (const form of document.querySelectorAll("form.export")) {
      const own = {};
      for (const field of form.elements) {
        if (field.name && field.dataset.edited) own[field.name] = field.value;
      }
      values[form.id] = own;
    }
    writeStored(FORMS_KEY, values);
  }

  restoreForms() {
    const values = readStored(FORMS_KEY, {});
    for (const form of document.querySelectorAll("form.export")) {
      for (const [name, value] of Object.entries(values[form.id] ?? {})) {
        const field = form.elements[name];
        if (!field || typeof value !== "string") continue;
        field.value = value;
        // A select keeps its value only when the value is one of its options.
        if (field.value === value) field.dataset.edited = "yes";
      }
    }
  }

  // ---- Exports that run on the server while no page follows them ----------

  // The records of the exports started in this browser and not seen to end: { id, page, form, output, started, existed }.
  started() {
    const records = readStored(STARTED_KEY, []);
    return Array.isArray(records) ? records.filter((r) => r && typeof r.output === "string") : [];
  }

  recordStart(form, output) {
    const record = {
      id: `${this.pageId}:${Date.now()}:${Math.random().toString(36).slice(2)}`, page: this.pageId, form: form.id,
      output, started: Date.now(), existed: this.listing ? this.listing.includes(output) : true,
    };
    // Another export into the same file was the author's choice: the page follows the new one.
    writeStored(STARTED_KEY, this.started().filter((r) => r.output !== output).concat(record));
    this.showAway();
    return record;
  }

  recordEnd(record) {
    writeStored(STARTED_KEY, this.started().filter((r) => r.id !== record.id));
    this.showAway();
  }

  // The project listing arrived: an export not followed by this page that
  // makes a new file has ended when the file is there.
  setListing(paths) {
    this.listing = paths;
    const records = this.started();
    const ended = records.filter((r) => r.page !== this.pageId && !r.existed && paths.includes(r.output));
    if (!ended.length) return;
    writeStored(STARTED_KEY, records.filter((r) => !ended.includes(r)));
    for (const record of ended) {
      $(record.form)?.querySelector(".export-status")?.replaceChildren(
        `${record.output} is done: the export started at ${clockTime(record.started)} ran on while no page followed it.`);
    }
    this.showAway();
  }

  // Under each form, the exports into its files that run on the server
  // without this page following them: after a reload, or from another tab.
  showAway() {
    const away = this.started().filter((r) => r.page !== this.pageId);
    for (const form of document.querySelectorAll("form.export")) {
      const list = form.querySelector(".export-away");
      const mine = away.filter((r) => r.form === form.id);
      list.hidden = mine.length === 0;
      list.replaceChildren(...mine.map((record) => {
        const item = document.createElement("li");
        const text = document.createElement("span");
        text.textContent = `${record.output}: still running on the server, started at ${clockTime(record.started)}. `
          + "The server tells only the page that started it how it goes; "
          + (record.existed ? "its file replaces the one in exports/ when it is done."
            : "its file shows in exports/ when it is done.");
        const forget = document.createElement("button");
        forget.type = "button";
        forget.textContent = "forget";
        forget.title = "Stop showing it here: it runs on on the server all the same";
        forget.addEventListener("click", () => this.recordEnd(record));
        item.append(text, forget);
        return item;
      }));
    }
    this.lookForOutputs(away.some((r) => !r.existed));
  }

  // While an export not followed here makes a new file, the listing is read now and then to see it come.
  lookForOutputs(wanted) {
    if (!wanted) {
      clearTimeout(this.lookTimer);
      this.lookTimer = null;
      return;
    }
    if (this.lookTimer !== null) return;
    this.lookTimer = setTimeout(async () => {
      this.lookTimer = null;
      try {
        const paths = listedPaths(await (await request("GET", "/ls")).json());
        const before = this.started().length;
        this.setListing(paths);
        if (this.started().length !== before) this.onFinished();
      } catch {
        // Looked for again below.
      }
      this.showAway();
    }, LOOK_FOR_OUTPUT_MS);
  }

  // Shows at each field what the server or ffmpeg would refuse; resolves to the problems.
  // `listing`, when given, is the project's file paths, which the sequence field must name.
  check(form, listing = null) {
    const values = formValues(form);
    let problems = [];
    if (form.id === "export-video") {
      const { overview, sizes } = this.animation();
      problems = videoProblems(values, overview, sizes);
    } else {
      problems = sequenceProblems(values, form.id === "export-seq-video" ? this.sequenceScenes : [], listing);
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

  // The project's file paths now, or null when they cannot be had (the server keeps its own check).
  async freshListing() {
    try {
      const paths = listedPaths(await (await request("GET", "/ls")).json());
      this.setListing(paths);
      return paths;
    } catch {
      return null;
    }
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
    writeStored(SIZES_KEY, this.sceneSizes);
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
          status.finish(`saved ${event.path}`, true, event.script_warnings);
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
      status.finish(`saved ${result.path}`, true, result.script_warnings);
      this.onFinished();
    } else {
      const detail = result && typeof result.error === "string" ? result.error : text || response.statusText;
      // The package holds the images its scenes show: one it could not read is told with the scripts that use it.
      const image = result?.unreadable_image;
      const users = Array.isArray(image?.scripts) ? image.scripts.filter((s) => typeof s === "string") : [];
      const used = typeof image?.path === "string" && users.length ? `\n${image.path} is used by ${listText(users)}.` : "";
      status.finish(`POST ${route}: ${response.status} ${detail}${used}`, false, result?.script_warnings);
    }
  }
}
