// The frame preview (GET /frame/{n}) with its slider and key and cue frame
// buttons, the scene tree of the shown frame (GET /tree/{n}) and the node
// bounds drawn over it (GET /node-bounds).

import { HttpError, reportFailure, request } from "./api.js";

const $ = (id) => document.getElementById(id);
const SVG = "http://www.w3.org/2000/svg";

export class Preview {
  constructor() {
    this.overview = null; // the last tree message: key_frames, cue_frames, frame_count, scenes
    this.frame = 0;
    this.sceneIndex = null; // null: frames count over all scenes
    this.selectedNode = null;
    this.bounds = {};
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
    });
  }

  // A new animation: the tree message of a successful run.
  setOverview(overview) {
    this.overview = overview;
    const select = $("scene-select");
    const chosen = this.sceneIndex;
    select.replaceChildren(new Option("all scenes", ""));
    overview.scenes.forEach((scene, i) => select.append(new Option(`${i}: ${scene.name}`, String(i))));
    if (chosen !== null && chosen >= overview.scenes.length) this.sceneIndex = null;
    select.value = this.sceneIndex === null ? "" : String(this.sceneIndex);
    this.setRange();
    this.show(Math.min(this.frame, this.frameCount() - 1), true);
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
    n = Math.max(0, n);
    if (n === this.frame && !force && !this.loading && this.imageUrl) return;
    this.frame = n;
    this.slider.value = String(n);
    $("frame-label").textContent = this.overview ? `frame ${n} / ${this.frameCount() - 1}` : `frame ${n}`;
    this.pending = n;
    if (!this.loading) this.loadPending();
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

  // The scale asked of the server: "fit" fills the stage's width at the screen's pixel density.
  scale() {
    const chosen = $("preview-scale").value;
    if (chosen !== "fit") return Number(chosen);
    if (!this.sceneSize || !(this.sceneSize.width > 0)) return 1;
    const width = $("preview-stage").clientWidth - 16;
    return Math.round((width * window.devicePixelRatio / this.sceneSize.width) * 1000) / 1000;
  }

  async load(n) {
    const scale = this.scale();
    const [image, tree, bounds] = await Promise.allSettled([
      request("GET", `/frame/${n}`, { params: this.params({ scale }) }).then((r) => r.blob()),
      request("GET", `/tree/${n}`, { params: this.params() }).then((r) => r.json()),
      request("GET", "/node-bounds", { params: this.params({ frame: n }) }).then((r) => r.json()),
    ]);
    if (this.pending !== null) return; // a later frame is wanted already
    const failures = [image, tree, bounds].filter((r) => r.status === "rejected").map((r) => r.reason);
    const noAnimation = failures.length > 0 && failures.every((e) => e instanceof HttpError && e.status === 404);
    if (noAnimation && !this.overview) {
      // Expected before the first run: said in the preview itself, not as an alarm.
      $("preview-hint").textContent = `${failures[0].message}. Run a scene script to preview its frames.`;
      $("preview-hint").hidden = false;
    } else {
      failures.forEach(reportFailure);
    }
    if (image.status === "fulfilled") {
      if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
      this.imageUrl = URL.createObjectURL(image.value);
      const img = $("preview-image");
      img.onload = () => {
        img.style.width = `${img.naturalWidth / window.devicePixelRatio}px`;
      };
      img.src = this.imageUrl;
      img.dataset.frame = String(n);
      $("preview-hint").hidden = true;
    }
    if (tree.status === "fulfilled") {
      this.sceneSize = { width: tree.value.width, height: tree.value.height };
      this.renderTree(tree.value);
      // The first frame of a scene size is drawn before the fit is known: draw it again fitted.
      if (this.scale() !== scale && this.pending === null) this.pending = n;
    }
    this.bounds = bounds.status === "fulfilled" ? bounds.value : {};
    this.drawBounds();
  }

  renderTree(scene) {
    const root = document.createElement("ul");
    root.className = "scene-tree";
    const head = document.createElement("li");
    head.textContent = `scene ${scene.width} × ${scene.height}, background ${scene.fill_color}`;
    root.append(head);
    for (const node of scene.children) root.append(this.treeItem(node));
    $("scene-tree").replaceChildren(root);
  }

  treeItem(node) {
    const item = document.createElement("li");
    const label = document.createElement("button");
    label.type = "button";
    label.className = "node";
    label.dataset.id = String(node.id);
    label.textContent = describeNode(node);
    label.classList.toggle("selected", this.selectedNode === node.id);
    label.addEventListener("click", () => {
      this.selectedNode = this.selectedNode === node.id ? null : node.id;
      for (const el of document.querySelectorAll("#scene-tree .node")) {
        el.classList.toggle("selected", Number(el.dataset.id) === this.selectedNode);
      }
      this.drawBounds();
    });
    item.append(label);
    const children = node.kind === "group" ? node.children : [];
    if (children.length) {
      const list = document.createElement("ul");
      for (const child of children) list.append(this.treeItem(child));
      item.append(list);
    }
    if (node.kind === "text" || node.kind === "path" || node.kind === "image") {
      const parts = node.kind === "text" ? textChildren(node.children)
        : node.kind === "path" ? node.children.map((c) => `${c.kind} #${c.id}`)
          : node.layers.map((l) => `layer ${JSON.stringify(l.layer_name)} #${l.id}`);
      if (parts.length) {
        const detail = document.createElement("div");
        detail.className = "node-detail";
        detail.textContent = parts.join(" · ");
        item.append(detail);
      }
    }
    return item;
  }

  drawBounds() {
    const overlay = $("bounds-overlay");
    overlay.replaceChildren();
    if (!this.sceneSize || !$("show-bounds").checked) return;
    overlay.setAttribute("viewBox", `0 0 ${this.sceneSize.width} ${this.sceneSize.height}`);
    for (const [id, box] of Object.entries(this.bounds)) {
      if (![box.x, box.y, box.width, box.height].every(Number.isFinite)) continue;
      const rect = document.createElementNS(SVG, "rect");
      rect.setAttribute("x", box.x);
      rect.setAttribute("y", box.y);
      rect.setAttribute("width", Math.max(box.width, 0));
      rect.setAttribute("height", Math.max(box.height, 0));
      rect.setAttribute("vector-effect", "non-scaling-stroke");
      rect.classList.toggle("selected", Number(id) === this.selectedNode);
      const title = document.createElementNS(SVG, "title");
      title.textContent = `node ${id}: ${box.x}, ${box.y}, ${box.width} × ${box.height}`;
      rect.append(title);
      overlay.append(rect);
    }
  }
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
