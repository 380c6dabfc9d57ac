// The Output panel. A script may print without end: lines are queued as they
// come and added once per animation frame, so that the page lays out its
// output once a frame rather than once a line; only the last lines are kept,
// with one line that counts the earlier ones. Error lines outlive the cap of
// the others, as they are what an author looks for.

import { keepNewest, MAX_ERROR_LINES, MAX_LINES } from "./lines.js";

const lineClass = (line) => (line.kind === "stderr" ? "error" : "line");

export class OutputLog {
  constructor(element) {
    this.el = element;
    this.pending = [];
    this.scheduled = false;
    this.reset();
  }

  reset() {
    this.el.replaceChildren();
    this.pending = [];
    this.hidden = 0;
    // The shown line elements by kind, oldest first, each from its head index on.
    this.shown = { line: [], error: [] };
    this.heads = { line: 0, error: 0 };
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
    for (const { text, kind } of batch) {
      const line = document.createElement("div");
      line.className = `line ${kind}`;
      line.textContent = text;
      fragment.append(line);
      this.shown[lineClass({ kind })].push(line);
    }
    this.el.append(fragment);
    this.trim("line", MAX_LINES);
    this.trim("error", MAX_ERROR_LINES);
    this.showOmitted();
    if (stick) this.el.scrollTop = this.el.scrollHeight;
  }

  trim(g, cap) {
    const list = this.shown[g];
    while (list.length - this.heads[g] > cap) {
      list[this.heads[g]].remove();
      this.heads[g] += 1;
      this.hidden += 1;
    }
    if (this.heads[g] > 4096) {
      list.splice(0, this.heads[g]);
      this.heads[g] = 0;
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
