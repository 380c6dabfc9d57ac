// The frame preview (GET /frame/{n}) with its slider and key and cue frame
// buttons, the scene tree of the shown frame (GET /tree/{n}) and the node
// bounds drawn over it (GET /node-bounds).

import { apiUrl, HttpError, reportFailure, request, settle } from "./api.js";
import { BoxList, isHeadRow, isNodeRow, isPartsRow, MAX_DRAWN_BOXES, round } from "./frame-view.js";
import { onStoredChange, readStored, removeStored, writeStored } from "./storage.js";

const $ = (id) => document.getElementById(id);
const SVG = "http://www.w3.org/2000/svg";
const STORE_KEY = "preview";
const MAX_BOXES_NEAR_POINTER = 40;
// The scene tree's rows: one line each, in a box of this height (style.css).
const TREE_ROW_HEIGHT = 18;
const TREE_BOX_HEIGHT = 240;
const TREE_OVERSCAN = 10;
const EMPTY_HINT = "No animation is loaded: run the scene to preview it (Run, or Ctrl+Enter).";
// The server holds an animation, but not the one this browser last saw loaded: its frame count and cues came
// to the page that ran it alone (another browser, or a page that was left before they came).
const OTHER_HINT = "The server holds an animation that this browser did not see loaded: run the scene to preview it "
  + "(Run, or Ctrl+Enter).";

export class Preview {
  // `onTaken(extra)`: the page took an animation that another page of this
  // browser saw loaded, with what that page knew of its run.
  constructor({ onTaken = () => {} } = {}) {
    this.onTaken = onTaken;
    this.overview = null; // the last tree message: key_frames, cue_frames, frame_count, scenes
    this.extra = null; // what the page knows of the run that made it, kept with it for a reload
    this.fingerprintText = null; // what identifies the animation on the server (fingerprint())
    this.frame = 0;
    this.sceneIndex = null; // null: frames count over all scenes
    this.selectedNode = null;
    this.treeRows = null; // the rows of the shown frame's scene tree: { id, count, first, rows }
    this.treeWindow = null; // the rows made last, so that a scroll within them makes none anew
    this.rowsAsked = false; // a request for more rows is with the frames worker
    this.boxes = null; // the boxes of its drawn nodes (a BoxList)
    this.nearPointer = false; // too many boxes: only those under the pointer are drawn
    this.drawnNear = null; // which of them are drawn now
    this.sceneSize = null;
    this.pending = null; // the frame waiting for the request in flight
    this.loading = false;
    this.imageUrl = null;
    this.workers = { frames: null, background: null }; // the preview workers, made on first use (ask())
    this.waiting = new Map(); // ask() ids to { resolve, role } of the asks not answered yet
    this.lastAsk = 0;

    this.slider = $("frame-slider");
    this.slider.addEventListener("input", () => this.show(Number(this.slider.value)));
    $("prev-frame").addEventListener("click", () => this.step(-1));
    $("next-frame").addEventListener("click", () => this.step(1));
    $("prev-key").addEventListener("click", () => this.jump(this.keyFrames(), -1));
    $("next-key").addEventListener("click", () => this.jump(this.keyFrames(), 1));
    $("prev-cue").addEventListener("click", () => this.jump(this.cueFrames(), -1));
    $("next-cue").addEventListener("click", () => this.jump(this.cueFrames(), 1));
    $("preview-scale").addEventListener("change", () => this.show(this.frame, true));
    let resizeTimer;
    window.addEventListener("resize", () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        if ($("preview-scale").value === "fit" && this.imageUrl) this.show(this.frame, true);
      }, 250);
    });
    $("show-bounds").addEventListener("change", () => this.drawBounds());
    $("scene-select").addEventListener("change", () => {
      const value = $("scene-select").value;
      this.sceneIndex = value === "" ? null : Number(value);
      this.setRange();
      this.show(0, true);
      this.store();
    });
    const overlay = $("bounds-overlay");
    overlay.addEventListener("mouseover", (event) => this.nameBox(event));
    overlay.addEventListener("mousemove", (event) => this.nameBox(event));
    overlay.addEventListener("mouseleave", () => {
      $("bounds-label").hidden = true;
    });
    const frameBox = overlay.parentElement;
    frameBox.addEventListener("mousemove", (event) => this.drawNearPointer(event));
    frameBox.addEventListener("mouseleave", () => {
      if (!this.nearPointer) return;
      this.drawnNear = null;
      this.drawBoxes(this.selectedBoxes());
    });
    let treeScroll = false;
    $("scene-tree").addEventListener("scroll", () => {
      if (treeScroll) return;
      treeScroll = true;
      requestAnimationFrame(() => {
        treeScroll = false;
        this.showTreeRows();
      });
    });
    $("scene-tree").addEventListener("click", (event) => {
      const row = event.target.closest?.(".node");
      if (row) this.selectNode(Number(row.dataset.id));
    });
    // Another page of this browser saw a new animation loaded: the server holds it now.
    onStoredChange(STORE_KEY, (stored) => this.takeStored(stored));
    // A closed tree has no height to measure: its rows are made when it opens.
    $("scene-tree").closest("details").addEventListener("toggle", () => {
      this.treeWindow = null;
      this.showTreeRows();
    });
  }

  // After a reload: the server may still hold the animation this page showed.
  // Its whole state comes back when the stored overview still describes the
  // server's animation; otherwise the page says to run the scene.
  // Resolves to what setOverview was given with the restored animation.
  async restore() {
    const stored = readStored(STORE_KEY);
    // Nothing kept: nothing to compare, and no request that the browser would
    // log as a failed load while the server holds no animation.
    if (!stored?.overview) {
      this.showEmpty();
      return null;
    }
    let fingerprint;
    try {
      fingerprint = await this.fingerprint(stored.overview);
    } catch (error) {
      if (!(error instanceof HttpError && error.status === 404)) reportFailure(error);
      this.showEmpty();
      return null;
    }
    if (stored.fingerprint !== fingerprint) {
      this.showEmpty(OTHER_HINT);
      return null;
    }
    this.sceneIndex = stored.sceneIndex ?? null;
    this.frame = stored.frame ?? 0;
    this.setOverview(stored.overview, { fingerprint, extra: stored.extra });
    return stored.extra;
  }

  // What another page stored: taken when it names another animation than
  // the one shown here (and once its fingerprint is there, which comes last).
  takeStored(stored) {
    if (!stored?.overview || !stored.fingerprint) return;
    if (stored.fingerprint === this.fingerprintText && JSON.stringify(stored.overview) === JSON.stringify(this.overview)) return;
    this.setOverview(stored.overview, { fingerprint: stored.fingerprint, extra: stored.extra });
    this.onTaken(stored.extra ?? null);
  }

  // What identifies the animation the server holds: a digest of the trees of
  // its first and last frames (kept with every frame change, so not the trees,
  // whose text grows with the scene). Without an animation the first 404 ends it.
  async fingerprint(overview) {
    const last = Math.max((overview?.frame_count ?? 1) - 1, 0);
    const frames = last === 0 ? [0] : [0, last];
    const reply = await this.ask("digest", { urls: frames.map((n) => apiUrl(`/tree/${n}`)) });
    settle("GET", `/tree/${frames[reply.failed ?? 0]}`, reply.outcome);
    return reply.digest;
  }

  store() {
    if (!this.overview) return;
    const state = {
      overview: this.overview, fingerprint: this.fingerprintText, extra: this.extra,
      frame: this.frame, sceneIndex: this.sceneIndex,
    };
    writeStored(STORE_KEY, state); // not kept: a reload then shows the empty state
  }

  // The clear state without an animation: nothing of an earlier one is left.
  showEmpty(text = EMPTY_HINT) {
    this.overview = null;
    this.fingerprintText = null;
    this.treeRows = null;
    this.boxes = null;
    this.sceneSize = null;
    this.frame = 0;
    this.setRange();
    $("frame-label").textContent = "";
    const img = $("preview-image");
    img.removeAttribute("src");
    delete img.dataset.frame;
    if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
    this.imageUrl = null;
    $("scene-tree").replaceChildren();
    $("preview-hint").textContent = text;
    $("preview-hint").hidden = false;
    this.drawBounds();
  }

  // A new animation: the tree message of a successful run. `extra` is kept
  // with it for a reload (what the page knows of the run that made it).
  async setOverview(overview, { fingerprint, extra } = {}) {
    this.overview = overview;
    this.extra = extra ?? null;
    // Until its fingerprint is known, what is stored names no animation to other pages.
    this.fingerprintText = fingerprint ?? null;
    const select = $("scene-select");
    const chosen = this.sceneIndex;
    select.replaceChildren(new Option("all scenes", ""));
    overview.scenes.forEach((scene, i) => select.append(new Option(`${i}: ${scene.name}`, String(i))));
    if (chosen !== null && chosen >= overview.scenes.length) this.sceneIndex = null;
    select.value = this.sceneIndex === null ? "" : String(this.sceneIndex);
    this.setRange();
    this.show(Math.min(this.frame, this.frameCount() - 1), true);
    this.fingerprintText = fingerprint ?? await this.fingerprint(overview).catch(() => null);
    this.store();
  }

  frameCount() {
    if (!this.overview) return 1;
    const count = this.sceneIndex === null
      ? this.overview.frame_count
      : this.overview.scenes[this.sceneIndex].frame_count;
    return Math.max(count, 1);
  }

  // The key frames as the server lists them, which also names where a node
  // starts or ends at or past the last frame (no frame of the animation).
  keyFrames() {
    if (!this.overview) return [];
    return this.sceneIndex === null ? this.overview.key_frames : this.overview.scenes[this.sceneIndex].key_frames;
  }

  cueFrames() {
    if (!this.overview) return [];
    const frames = this.sceneIndex === null
      ? this.overview.cue_frames
      : this.overview.scenes[this.sceneIndex].cue_frames;
    return [...new Set(frames)].sort((a, b) => a - b);
  }

  setRange() {
    this.slider.max = String(this.frameCount() - 1);
    this.slider.disabled = !this.overview;
    const marks = $("frame-marks");
    marks.replaceChildren(...this.keyFrames().map((f) => new Option("", String(f))));
    for (const id of ["prev-frame", "next-frame", "prev-key", "next-key", "prev-cue", "next-cue"]) {
      $(id).disabled = !this.overview;
    }
    $("key-list").textContent = this.overview ? `key frames: ${this.keyFrames().join(", ") || "none"}` : "";
    $("cue-list").textContent = this.overview ? `cue frames: ${this.cueFrames().join(", ") || "none"}` : "";
  }

  step(delta) {
    this.show(Math.min(Math.max(this.frame + delta, 0), this.frameCount() - 1));
  }

  // To the nearest of `frames` before or after the frame shown, of those the animation has.
  jump(frames, direction) {
    const there = frames.filter((f) => f < this.frameCount());
    const target = direction < 0
      ? [...there].reverse().find((f) => f < this.frame)
      : there.find((f) => f > this.frame);
    if (target !== undefined) this.show(target);
  }

  params(extra = {}) {
    return { ...extra, scene: this.sceneIndex ?? undefined };
  }

  // Shows frame n. Requests are not stacked: while one is in flight only the
  // latest wanted frame is remembered.
  show(n, force = false) {
    if (!this.overview) return;
    n = Math.max(0, n);
    if (n === this.frame && !force && !this.loading && this.imageUrl) return;
    this.frame = n;
    this.slider.value = String(n);
    $("frame-label").textContent = `frame ${n} / ${this.frameCount() - 1}`;
    this.pending = n;
    if (!this.loading) this.loadPending();
    this.store();
  }

  async loadPending() {
    this.loading = true;
    while (this.pending !== null) {
      const n = this.pending;
      this.pending = null;
      await this.load(n);
    }
    this.loading = false;
  }

  // Scene units per CSS pixel: "fit" fills the stage's width, 1 and 2 show the
  // frame 1:1 and 2:1 (the stage scrolls).
  zoom() {
    const chosen = $("preview-scale").value;
    if (chosen !== "fit") return Number(chosen);
    if (!this.sceneSize || !(this.sceneSize.width > 0)) return 1;
    const width = $("preview-stage").clientWidth - 16;
    return Math.max(width / this.sceneSize.width, 0.01);
  }

  // The scale asked of the server: the zoom at the screen's pixel density.
  scale() {
    return Math.round(this.zoom() * window.devicePixelRatio * 1000) / 1000;
  }

  // Asks a preview worker for a task of preview-worker.js; resolves to its
  // reply. Frames have a worker of their own, so that what a new animation
  // asks for at first (its digest, its scene sizes) does not hold up a frame.
  ask(kind, payload) {
    const role = kind === "view" || kind === "rows" ? "frames" : "background";
    if (!this.workers[role]) {
      const worker = new Worker(new URL("./preview-worker.js", import.meta.url), { type: "module" });
      worker.addEventListener("message", ({ data }) => {
        if (data.kind === "rows") {
          this.gotRows(data);
          return;
        }
        this.waiting.get(data.id)?.resolve(data);
        this.waiting.delete(data.id);
      });
      // A worker that fails (it did not load) answers what it was asked with
      // the failure, and the next ask starts a new one.
      worker.addEventListener("error", (event) => {
        const outcome = { error: `the preview worker failed (${event.message ?? "it did not load"})` };
        for (const [id, asked] of this.waiting) {
          if (asked.role !== role) continue;
          asked.resolve({ outcome, tree: outcome, bounds: outcome });
          this.waiting.delete(id);
        }
        if (this.workers[role] === worker) this.workers[role] = null;
        if (role === "frames") this.rowsAsked = false;
      });
      this.workers[role] = worker;
    }
    const id = ++this.lastAsk;
    return new Promise((resolve) => {
      this.waiting.set(id, { resolve, role });
      this.workers[role].postMessage({ ...payload, kind, id });
    });
  }

  // The tree and the node bounds of frame n.
  frameView(n) {
    const [first, end] = this.treeSpan(Infinity);
    return this.ask("view", {
      n, first, end,
      treeUrl: apiUrl(`/tree/${n}`, this.params()), boundsUrl: apiUrl("/node-bounds", this.params({ frame: n })),
    });
  }

  // The width and height of each of the animation's `count` scenes.
  async sceneSizes(count) {
    const scenes = [...Array(count).keys()];
    const reply = await this.ask("sizes", { urls: scenes.map((scene) => apiUrl("/tree/0", { scene })) });
    settle("GET", "/tree/0", reply.outcome);
    return reply.sizes;
  }

  async load(n) {
    const scale = this.scale();
    const outcome = (method, path, value) => {
      try {
        settle(method, path, value);
        return { status: "fulfilled" };
      } catch (reason) {
        return { status: "rejected", reason };
      }
    };
    const [image, view] = await Promise.all([
      request("GET", `/frame/${n}`, { params: this.params({ scale }) }).then((r) => r.blob())
        .then((value) => ({ status: "fulfilled", value }), (reason) => ({ status: "rejected", reason })),
      this.frameView(n),
    ]);
    if (this.pending !== null || !this.overview) return; // a later frame is wanted already
    const tree = outcome("GET", `/tree/${n}`, view.tree);
    const bounds = outcome("GET", "/node-bounds", view.bounds);
    const failures = [image, tree, bounds].filter((r) => r.status === "rejected").map((r) => r.reason);
    if (failures.some((e) => e instanceof HttpError && e.status === 404 && e.body === "no animation")) {
      // The server lost the animation (it was started again): nothing of it is shown.
      this.showEmpty();
      removeStored(STORE_KEY);
      return;
    }
    failures.forEach((error) => reportFailure(error));
    const fixed = $("preview-scale").value !== "fit";
    $("preview-stage").classList.toggle("fixed", fixed);
    if (view.scene) {
      this.sceneSize = { width: view.scene.width, height: view.scene.height };
      this.renderTree(view.id, view.rows);
      // The first frame of a scene size is drawn before the fit is known: draw it again fitted.
      if (this.scale() !== scale && this.pending === null) this.pending = n;
    }
    if (image.status === "fulfilled") {
      if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
      this.imageUrl = URL.createObjectURL(image.value);
      const img = $("preview-image");
      const zoom = this.zoom();
      img.onload = () => {
        img.style.width = fixed && this.sceneSize
          ? `${this.sceneSize.width * zoom}px`
          : `${img.naturalWidth / window.devicePixelRatio}px`;
      };
      img.src = this.imageUrl;
      img.dataset.frame = String(n);
      $("preview-hint").hidden = true;
    }
    this.boxes = view.boxes ? new BoxList(view.boxes) : null;
    this.drawBounds();
  }

  // The tree as one row per node (and per line of a node's parts), of which
  // only the rows in sight are made, their texts by the preview worker: a
  // scene of many nodes costs a frame change what a small one does.
  renderTree(id, { count, first, rows }) {
    this.treeRows = { id, count, first, rows };
    this.rowsAsked = false;
    const list = document.createElement("div");
    list.className = "scene-tree";
    list.style.height = `${count * TREE_ROW_HEIGHT}px`;
    $("scene-tree").replaceChildren(list);
    this.treeWindow = null;
    this.showTreeRows();
  }

  // The rows in sight, and some around them, of a tree of `count` rows.
  treeSpan(count) {
    const box = $("scene-tree");
    const seen = Math.max(box.clientHeight, TREE_BOX_HEIGHT);
    const first = Math.max(Math.floor(box.scrollTop / TREE_ROW_HEIGHT) - TREE_OVERSCAN, 0);
    return [first, Math.min(Math.ceil((box.scrollTop + seen) / TREE_ROW_HEIGHT) + TREE_OVERSCAN, count)];
  }

  gotRows({ id, first, rows }) {
    this.rowsAsked = false;
    // None: the worker holds a later frame's tree, whose view comes next.
    if (this.treeRows?.id !== id || !rows) return;
    Object.assign(this.treeRows, { first, rows });
    this.treeWindow = null;
    this.showTreeRows();
  }

  showTreeRows() {
    const list = $("scene-tree").firstElementChild;
    if (!list || !this.treeRows) return;
    const { id: viewId, count, first: have, rows } = this.treeRows;
    const [first, end] = this.treeSpan(count);
    if (end <= first) {
      list.replaceChildren();
      return;
    }
    if (first < have || end > have + rows.length) {
      // Scrolled past the rows at hand: the worker makes those, and they are shown when they come.
      // One request at a time: its reply shows what is in sight by then.
      const worker = this.workers?.frames;
      if (this.rowsAsked || !worker) return;
      this.rowsAsked = true;
      const margin = 4 * TREE_OVERSCAN;
      worker.postMessage({ kind: "rows", id: viewId, first: Math.max(first - margin, 0), end: end + margin });
      return;
    }
    const key = `${first}:${end}:${this.selectedNode}`;
    if (key === this.treeWindow) return;
    this.treeWindow = key;
    const made = [];
    for (let i = first; i < end; i++) {
      const row = rows[i - have];
      const { depth, id, text } = row;
      const el = document.createElement(isNodeRow(row) ? "button" : "div");
      if (isNodeRow(row)) {
        el.type = "button";
        el.className = "node";
        el.dataset.id = String(id);
        el.classList.toggle("selected", this.selectedNode === id);
      } else if (isPartsRow(row)) {
        el.className = "node-detail";
        el.title = text;
      } else if (isHeadRow(row)) {
        el.className = "tree-head";
      }
      el.classList.add("tree-row");
      el.textContent = text;
      el.style.top = `${i * TREE_ROW_HEIGHT}px`;
      el.style.paddingLeft = `${depth * 14 + 4}px`;
      made.push(el);
    }
    list.replaceChildren(...made);
  }

  selectNode(id) {
    this.selectedNode = this.selectedNode === id ? null : id;
    this.treeWindow = null;
    this.showTreeRows();
    this.drawBounds();
  }

  // The boxes of the nodes that the shown frame draws; the server gives
  // boxes for every node, drawn or not, and those of text children at the
  // origin. Beyond a few hundred they would hide the picture (and cost a
  // frame change dearly): then only those under the pointer are drawn.
  drawBounds() {
    $("bounds-label").hidden = true;
    const note = $("bounds-note");
    const count = this.boxes && this.sceneSize && $("show-bounds").checked ? this.boxes.count : 0;
    this.nearPointer = count > MAX_DRAWN_BOXES;
    note.textContent = this.nearPointer ? `${count.toLocaleString("en")} boxes: those under the pointer are drawn` : "";
    this.drawnNear = null;
    this.drawBoxes(this.nearPointer ? this.selectedBoxes() : [...Array(count).keys()]);
  }

  // The indices of the selected node's boxes.
  selectedBoxes() {
    const found = [];
    if (this.selectedNode === null || !this.boxes) return found;
    for (let i = 0; i < this.boxes.count; i++) if (this.boxes.id(i) === this.selectedNode) found.push(i);
    return found;
  }

  // Draws the boxes of the given indices over the frame.
  drawBoxes(indices) {
    const overlay = $("bounds-overlay");
    if (this.sceneSize) overlay.setAttribute("viewBox", `0 0 ${this.sceneSize.width} ${this.sceneSize.height}`);
    const rects = indices.map((i) => {
      const { x, y, width, height, id } = this.boxes.box(i);
      const kind = this.boxes.kind(i);
      const rect = document.createElementNS(SVG, "rect");
      rect.setAttribute("x", x);
      rect.setAttribute("y", y);
      rect.setAttribute("width", Math.max(width, 0));
      rect.setAttribute("height", Math.max(height, 0));
      rect.setAttribute("vector-effect", "non-scaling-stroke");
      rect.dataset.id = String(id);
      rect.dataset.name = `${kind} #${id}`;
      rect.classList.toggle("selected", id === this.selectedNode);
      const title = document.createElementNS(SVG, "title");
      title.textContent = `${kind} #${id}: ${round(x)}, ${round(y)}, ${round(width)} × ${round(height)}`;
      rect.append(title);
      return rect;
    });
    overlay.replaceChildren(...rects);
  }

  // With many boxes: those that hold the pointer (within a few pixels), the
  // smallest of them when there are still too many.
  drawNearPointer(event) {
    if (!this.nearPointer || !this.sceneSize) return;
    const frame = $("bounds-overlay").getBoundingClientRect();
    if (!(frame.width > 0)) return;
    const perPixel = this.sceneSize.width / frame.width;
    const x = (event.clientX - frame.left) * perPixel;
    const y = (event.clientY - frame.top) * perPixel;
    const slack = 4 * perPixel;
    const { boxes } = this;
    const near = [];
    for (let i = 0; i < boxes.count; i++) {
      if (boxes.id(i) === this.selectedNode || boxes.holds(i, x, y, slack)) near.push(i);
    }
    // Larger first, as when all are drawn; the smallest are the ones kept.
    near.sort((a, b) => boxes.area(b) - boxes.area(a));
    const shown = near.slice(-MAX_BOXES_NEAR_POINTER);
    const key = shown.join(",");
    if (key === this.drawnNear) return;
    this.drawnNear = key;
    this.drawBoxes(shown);
  }

  // Names the box under the pointer beside it.
  nameBox(event) {
    const label = $("bounds-label");
    const rect = event.target.closest?.("rect");
    if (!rect) {
      label.hidden = true;
      return;
    }
    const frame = $("preview-stage").querySelector(".frame-box").getBoundingClientRect();
    label.textContent = rect.dataset.name;
    label.style.left = `${event.clientX - frame.left + 12}px`;
    label.style.top = `${event.clientY - frame.top + 12}px`;
    label.hidden = false;
  }
}
