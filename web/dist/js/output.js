// The Output panel. A script may print without end: lines come in batches
// (socket-worker.js) and are added once per animation frame, each run of
// lines of one kind as one element, so that a flood costs the page a layout
// of what is new rather than one per line. Only the last lines are kept, with
// one line that counts the earlier ones; error lines outlive the cap of the
// others, as they are what an author looks for.

import { keepNewest, MAX_ERROR_LINES, MAX_LINES } from "./lines.js";

const lineClass = (line) => (line.kind === "stderr" ? "error" : "line");
const CAPS = { line: MAX_LINES, error: MAX_ERROR_LINES };

export class OutputLog {
  constructor(element) {
    this.el = element;
    this.scheduled = false;
    this.reset();
  }

  reset() {
    this.el.replaceChildren();
    this.pending = [];
    this.hidden = 0;
    // The shown runs of lines of each class, oldest first, from their head index on: { el, lines }.
    this.runs = { line: [], error: [] };
    this.heads = { line: 0, error: 0 };
    this.counts = { line: 0, error: 0 };
    this.omitted = null;
  }

  append(text, kind) {
    this.pending.push({ text, kind });
    // A flood between two frames (or in a hidden tab, where frames stop) keeps no more than it could show.
    if (this.pending.length > 2 * (MAX_LINES + MAX_ERROR_LINES)) this.pending = this.dropOldest(this.pending);
    this.schedule();
  }

  // Lines that fell out before they reached the page.
  skip(count) {
    this.hidden += count;
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.flush());
  }

  // The lines of `lines` that the caps let through; the rest are counted as not shown.
  dropOldest(lines) {
    const { kept, dropped } = keepNewest(lines, lineClass);
    this.hidden += dropped;
    return kept;
  }

  flush() {
    this.scheduled = false;
    const batch = this.dropOldest(this.pending);
    this.pending = [];
    if (!batch.length && !this.hidden) return;
    const stick = this.el.scrollTop + this.el.clientHeight >= this.el.scrollHeight - 4;
    const fragment = document.createDocumentFragment();
    for (let i = 0; i < batch.length;) {
      const { kind } = batch[i];
      let end = i + 1;
      while (end < batch.length && batch[end].kind === kind) end += 1;
      const lines = batch.slice(i, end).map((line) => line.text);
      const el = document.createElement("div");
      el.className = `line ${kind}`;
      el.textContent = lines.join("\n");
      fragment.append(el);
      const c = lineClass({ kind });
      this.runs[c].push({ el, lines });
      this.counts[c] += lines.length;
      i = end;
    }
    this.el.append(fragment);
    this.trim("line");
    this.trim("error");
    this.showOmitted();
    if (stick) this.el.scrollTop = this.el.scrollHeight;
  }

  trim(c) {
    const runs = this.runs[c];
    while (this.counts[c] > CAPS[c]) {
      const oldest = runs[this.heads[c]];
      const excess = this.counts[c] - CAPS[c];
      if (excess >= oldest.lines.length) {
        oldest.el.remove();
        this.heads[c] += 1;
        this.counts[c] -= oldest.lines.length;
        this.hidden += oldest.lines.length;
      } else {
        oldest.lines.splice(0, excess);
        oldest.el.textContent = oldest.lines.join("\n");
        this.counts[c] -= excess;
        this.hidden += excess;
      }
    }
    if (this.heads[c] > 1024) {
      runs.splice(0, this.heads[c]);
      this.heads[c] = 0;
    }
  }

  showOmitted() {
    if (!this.hidden) return;
    if (!this.omitted) {
      this.omitted = document.createElement("div");
      this.omitted.className = "line omitted";
    }
    this.omitted.textContent = `… ${this.hidden.toLocaleString("en")} earlier ${this.hidden === 1 ? "line is" : "lines are"} `
      + `not shown (the last ${MAX_LINES.toLocaleString("en")} lines and ${MAX_ERROR_LINES.toLocaleString("en")} error lines are kept)`;
    if (this.el.firstChild !== this.omitted) this.el.prepend(this.omitted);
  }
}
