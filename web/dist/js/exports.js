// The four exports. The two video exports answer with server-sent events over
// POST, read here from the response stream; the PDF and player exports answer
// with one ExportResult.

import { apiUrl, request } from "./api.js";

const $ = (id) => document.getElementById(id);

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
    for (const field of document.querySelectorAll("form.export input[name=fps]")) {
      field.addEventListener("input", () => {
        field.dataset.edited = "yes";
      });
    }
    for (const [formId, route, kind] of [
      ["export-video", "/export-video", "stream"],
      ["export-seq-video", "/export-seq-video", "stream"],
      ["export-pdf", "/export-pdf", "result"],
      ["export-player", "/export-player", "result"],
    ]) {
      const form = $(formId);
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        const run = kind === "stream" ? this.streamExport(form, route) : this.resultExport(form, route);
        const button = form.querySelector("button[type=submit]");
        button.disabled = true;
        run.finally(() => {
          button.disabled = false;
        });
      });
    }
  }

  // The project's frame rate becomes every form's default until the user changes it.
  setFps(fps) {
    for (const field of document.querySelectorAll("form.export input[name=fps]")) {
      if (!field.dataset.edited) field.value = String(fps);
    }
  }

  setSequences(paths) {
    const list = $("sequence-files");
    list.replaceChildren(...paths.filter((p) => p.endsWith(".qssq")).map((p) => new Option(p, p)));
    for (const field of document.querySelectorAll("form.export input[name=seq_path]")) {
      if (!field.value && list.options.length) field.value = list.options[0].value;
    }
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
          status.set(`rendering: ${event.done} of ${event.total} frames`);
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
