// The frame preview (GET /frame/{n}) with its slider and key and cue frame
// buttons, the scene tree of the shown frame (GET /tree/{n}) and the node
// bounds drawn over it (GET /node-bounds).

import { HttpError, reportFailure, request } from "./api.js";

const $ = (id) => document.getElementById(id);
const SVG = "http://www.w3.org/2000/svg";
const STORE_KEY = `quillspar-preview:${window.location.host}`;
// Past this many node boxes only those under the pointer are drawn.
const MAX_DRAWN_BOXES = 300;
const MAX_BOXES_NEAR_POINTER = 40;
// The scene tree's rows: one line each, in a box of this height (style.css).
const TREE_ROW_HEIGHT = 18;
const TREE_BOX_HEIGHT = 240;
const TREE_OVERSCAN = 10;
const EMPTY_HINT = "No animation is loaded: run the scene to preview it (Run, or Ctrl+Enter).";

export class Preview {
  constructor() {
    this.overview = null; // the last tree message: key_frames, cue_frames, frame_count, scenes
    this.frame = 0;
    this.sceneIndex = null; // null: frames count over all scenes
    this.selectedNode = null;
    this.bounds = {};
    this.tree = null; // the scene tree of the shown frame
    this.sceneSize = null;
    this.pending = null; // the frame waiting for the request in flight
    this.loading = false;
    this.imageUrl = null;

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
      this.drawBoxes(this.boxes.filter(({ node }) => node.id === this.selectedNode));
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
    let stored = null;
    try {
      stored = JSON.parse(window.localStorage.getItem(STORE_KEY) ?? "null");
    } catch {
      stored = null;
    }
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
      this.showEmpty();
      return null;
    }
    this.sceneIndex = stored.sceneIndex ?? null;
    this.frame = stored.frame ?? 0;
    this.setOverview(stored.overview, { fingerprint, extra: stored.extra });
    return stored.extra;
  }

  // What identifies the animation the server holds: the trees of its first
  // and last frames.
  async fingerprint(overview) {
    const last = Math.max((overview?.frame_count ?? 1) - 1, 0);
    // One after the other: without an animation the first 404 ends it.
    const first = await (await request("GET", "/tree/0")).text();
    const end = last === 0 ? first : await (await request("GET", `/tree/${last}`)).text();
    return `${first}\n${end}`;
  }

  store() {
    if (!this.overview) return;
    const state = {
      overview: this.overview, fingerprint: this.fingerprintText, extra: this.extra,
      frame: this.frame, sceneIndex: this.sceneIndex,
    };
    try {
      window.localStorage.setItem(STORE_KEY, JSON.stringify(state));
    } catch {
      // Storage full or refused: a reload then shows the empty state.
    }
  }

  // The clear state without an animation: nothing of an earlier one is left.
  showEmpty(text = EMPTY_HINT) {
    this.overview = null;
    this.tree = null;
    this.treeRows = null;
    this.bounds = {};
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

  jump(frames, direction) {
    const target = direction < 0
      ? [...frames].reverse().find((f) => f < this.frame)
      : frames.find((f) => f > this.frame);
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

  async load(n) {
    const scale = this.scale();
    const [image, tree, bounds] = await Promise.allSettled([
      request("GET", `/frame/${n}`, { params: this.params({ scale }) }).then((r) => r.blob()),
      request("GET", `/tree/${n}`, { params: this.params() }).then((r) => r.json()),
      request("GET", "/node-bounds", { params: this.params({ frame: n }) }).then((r) => r.json()),
    ]);
    if (this.pending !== null || !this.overview) return; // a later frame is wanted already
    const failures = [image, tree, bounds].filter((r) => r.status === "rejected").map((r) => r.reason);
    if (failures.some((e) => e instanceof HttpError && e.status === 404 && e.body === "no animation")) {
      // The server lost the animation (it was started again): nothing of it is shown.
      this.showEmpty();
      window.localStorage.removeItem(STORE_KEY);
      return;
    }
    failures.forEach((error) => reportFailure(error));
    const fixed = $("preview-scale").value !== "fit";
    $("preview-stage").classList.toggle("fixed", fixed);
    if (tree.status === "fulfilled") {
      this.sceneSize = { width: tree.value.width, height: tree.value.height };
      this.tree = tree.value;
      this.renderTree(tree.value, n);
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
    this.bounds = bounds.status === "fulfilled" ? bounds.value : {};
    this.drawBounds();
  }

  // The tree as one row per node (and per line of a node's parts), of which
  // only the rows in sight are made: a scene of many nodes costs a frame
  // change what a small one does.
  renderTree(scene, n) {
    const rows = [{ depth: 0, text: `frame ${n}: scene ${scene.width} × ${scene.height}, background ${scene.fill_color}` }];
    const walk = (node, depth) => {
      rows.push({ depth, id: node.id, text: describeNode(node) });
      if (node.kind === "group") node.children.forEach((child) => walk(child, depth + 1));
      const parts = node.kind === "text" ? textChildren(node.children)
        : node.kind === "path" ? node.children.map((c) => `${c.kind} #${c.id}`)
          : node.kind === "image" ? node.layers.map((l) => `layer ${JSON.stringify(l.layer_name)} #${l.id}`) : [];
      if (parts.length) rows.push({ depth: depth + 1, detail: true, text: parts.join(" · ") });
    };
    for (const node of scene.children) walk(node, 1);
    this.treeRows = rows;
    const list = document.createElement("div");
    list.className = "scene-tree";
    list.style.height = `${rows.length * TREE_ROW_HEIGHT}px`;
    $("scene-tree").replaceChildren(list);
    this.treeWindow = null;
    this.showTreeRows();
  }

  showTreeRows() {
    const list = $("scene-tree").firstElementChild;
    if (!list || !this.treeRows) return;
    const box = $("scene-tree");
    const seen = Math.max(box.clientHeight, TREE_BOX_HEIGHT);
    const first = Math.max(Math.floor(box.scrollTop / TREE_ROW_HEIGHT) - TREE_OVERSCAN, 0);
    const end = Math.min(Math.ceil((box.scrollTop + seen) / TREE_ROW_HEIGHT) + TREE_OVERSCAN, this.treeRows.length);
    const key = `${first}:${end}:${this.selectedNode}`;
    if (key === this.treeWindow) return;
    this.treeWindow = key;
    const made = [];
    for (let i = first; i < end; i++) {
      const row = this.treeRows[i];
      const el = document.createElement(row.id === undefined ? "div" : "button");
      if (row.id !== undefined) {
        el.type = "button";
        el.className = "node";
        el.dataset.id = String(row.id);
        el.classList.toggle("selected", this.selectedNode === row.id);
      } else {
        el.className = row.detail ? "node-detail" : "tree-head";
      }
      el.classList.add("tree-row");
      el.textContent = row.text;
      if (row.detail) el.title = row.text;
      el.style.top = `${i * TREE_ROW_HEIGHT}px`;
      el.style.paddingLeft = `${row.depth * 14 + 4}px`;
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
    if (!this.sceneSize || !this.tree || !$("show-bounds").checked) {
      this.boxes = [];
      note.textContent = "";
      this.drawBoxes([]);
      return;
    }
    const boxes = drawnBoxes(this.tree, this.bounds)
      .filter(({ box }) => [box.x, box.y, box.width, box.height].every(Number.isFinite))
      .filter(({ box }) => box.width !== 0 || box.height !== 0);
    // Larger boxes first, so that a box inside another stays within reach of the pointer.
    boxes.sort((a, b) => Math.abs(b.box.width * b.box.height) - Math.abs(a.box.width * a.box.height));
    this.boxes = boxes;
    this.nearPointer = boxes.length > MAX_DRAWN_BOXES;
    note.textContent = this.nearPointer ? `${boxes.length.toLocaleString("en")} boxes: those under the pointer are drawn` : "";
    this.drawnNear = null;
    this.drawBoxes(this.nearPointer ? boxes.filter(({ node }) => node.id === this.selectedNode) : boxes);
  }

  drawBoxes(boxes) {
    const overlay = $("bounds-overlay");
    if (this.sceneSize) overlay.setAttribute("viewBox", `0 0 ${this.sceneSize.width} ${this.sceneSize.height}`);
    const rects = boxes.map(({ node, box }) => {
      const rect = document.createElementNS(SVG, "rect");
      rect.setAttribute("x", box.x);
      rect.setAttribute("y", box.y);
      rect.setAttribute("width", Math.max(box.width, 0));
      rect.setAttribute("height", Math.max(box.height, 0));
      rect.setAttribute("vector-effect", "non-scaling-stroke");
      rect.dataset.id = String(node.id);
      rect.dataset.name = `${node.kind} #${node.id}`;
      rect.classList.toggle("selected", node.id === this.selectedNode);
      const title = document.createElementNS(SVG, "title");
      title.textContent = `${node.kind} #${node.id}: ${round(box.x)}, ${round(box.y)}, ${round(box.width)} × ${round(box.height)}`;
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
    const near = [];
    for (const entry of this.boxes) {
      const { box } = entry;
      const [left, right] = [box.x, box.x + box.width].sort((a, b) => a - b);
      const [top, bottom] = [box.y, box.y + box.height].sort((a, b) => a - b);
      if (entry.node.id === this.selectedNode
        || (x >= left - slack && x <= right + slack && y >= top - slack && y <= bottom + slack)) near.push(entry);
    }
    const shown = near.slice(-MAX_BOXES_NEAR_POINTER);
    const key = shown.map(({ node }) => node.id).join(",");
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

// The nodes of a frame's tree with their boxes in scene coordinates. Text
// children are placed by their text: blocks one below the other from the
// text's corner, the spans of a block one after another along its line.
function drawnBoxes(scene, bounds) {
  const found = [];
  const add = (node, box) => {
    if (box) found.push({ node, box });
  };
  const inline = (children, x, y) => {
    for (const child of children) {
      const own = bounds[child.id];
      if (!own) continue;
      add(child, { x, y, width: own.width, height: own.height });
      if (child.kind === "t_group") inline(child.children ?? [], x, y);
      x += own.width;
    }
  };
  const walk = (node) => {
    const box = bounds[node.id];
    add(node, box);
    if (node.kind === "group") node.children.forEach(walk);
    else if (node.kind === "path") node.children.forEach((command) => add(command, bounds[command.id]));
    else if (node.kind === "image") node.layers.forEach((layer) => add(layer, bounds[layer.id]));
    else if (node.kind === "text" && box) {
      let y = box.y;
      for (const block of node.children) {
        const own = bounds[block.id];
        if (!own) continue;
        inline([block], box.x, y);
        y += own.height;
      }
    }
  };
  scene.children.forEach(walk);
  return found;
}

function round(v) {
  return typeof v === "number" ? Math.round(v * 100) / 100 : v;
}

function describeNode(node) {
  const place = node.x !== undefined ? ` at ${round(node.x)}, ${round(node.y)}` : "";
  const size = node.width !== undefined ? `, ${round(node.width)} × ${round(node.height)}` : "";
  const extra = node.kind === "image" ? ` ${node.path}` : "";
  return `${node.kind} #${node.id}${place}${size}${extra}`;
}

function textChildren(children) {
  return children.map((child) => child.kind === "t_span"
    ? `“${child.text}”`
    : `group #${child.id} [${textChildren(child.children).join(" ")}]`);
}
