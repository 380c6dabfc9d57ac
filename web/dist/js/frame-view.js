// What the preview shows of one frame's tree and node bounds, worked out
// apart from the page (preview-worker.js) because it grows with the node
// count: the rows of the scene tree and the boxes of the drawn nodes.

// The ids that rows other than a node's row carry in place of a node id.
const HEAD_ROW = -1;
const PARTS_ROW = -2;

// What a row of the tree is: the head line of the frame, a node, or the line
// of a node's parts.
export const isHeadRow = (row) => row.id === HEAD_ROW;
export const isPartsRow = (row) => row.id === PARTS_ROW;
export const isNodeRow = (row) => row.id >= 0;

// The rows of the tree: a head row, one per node, and one more for the parts
// of a text, path or image. Their texts are made only for the rows asked
// for, as the page shows only those in sight: rows(first, end) gives
// { depth, id, text }, read with the three tests above.
export function treeRows(scene, n) {
  const entries = [{ depth: 0, head: true }];
  const walk = (node, depth) => {
    entries.push({ depth, node });
    if (node.kind === "group") node.children.forEach((child) => walk(child, depth + 1));
    const parts = node.kind === "text" ? node.children : node.kind === "path" ? node.children
      : node.kind === "image" ? node.layers : [];
    if (parts.length) entries.push({ depth: depth + 1, node, parts: true });
  };
  for (const node of scene.children) walk(node, 1);
  const text = (entry) => {
    if (entry.head) return `frame ${n}: scene ${scene.width} × ${scene.height}, background ${scene.fill_color}`;
    const { node } = entry;
    if (!entry.parts) return describeNode(node);
    return (node.kind === "text" ? textChildren(node.children)
      : node.kind === "path" ? node.children.map((c) => `${c.kind} #${c.id}`)
        : node.layers.map((l) => `layer ${JSON.stringify(l.layer_name)} #${l.id}`)).join(" · ");
  };
  return {
    count: entries.length,
    rows: (first, end) => entries.slice(first, end).map((entry) => ({
      depth: entry.depth, id: entry.head ? HEAD_ROW : entry.parts ? PARTS_ROW : entry.node.id, text: text(entry),
    })),
  };
}

// Past this many node boxes the page draws only those under the pointer,
// and sorts those itself.
export const MAX_DRAWN_BOXES = 300;

// The boxes of a frame's drawn nodes, packed for the trip from the worker:
// BOX_FIELDS numbers per box in `coords` (x, y, width, height and the node
// id, in this order) and the node kind's index in `kindNames` per box in
// `kinds`. Only this class reads the packing; the page wraps what the
// worker posts (a plain copy of the fields) in one again.
const BOX_FIELDS = 5;
const [X, Y, WIDTH, HEIGHT, ID] = [0, 1, 2, 3, 4];

export class BoxList {
  constructor({ coords = new Float64Array(0), kinds = new Uint8Array(0), kindNames = [] } = {}) {
    this.coords = coords;
    this.kinds = kinds;
    this.kindNames = kindNames;
  }

  get count() {
    return this.kinds.length;
  }

  id(i) {
    return this.coords[i * BOX_FIELDS + ID];
  }

  kind(i) {
    return this.kindNames[this.kinds[i]];
  }

  // Box i in scene units: { x, y, width, height, id }.
  box(i) {
    const at = i * BOX_FIELDS;
    const c = this.coords;
    return { x: c[at + X], y: c[at + Y], width: c[at + WIDTH], height: c[at + HEIGHT], id: c[at + ID] };
  }

  area(i) {
    const at = i * BOX_FIELDS;
    return Math.abs(this.coords[at + WIDTH] * this.coords[at + HEIGHT]);
  }

  // Whether box i holds the point, give or take `slack` (a box may have a negative width or height).
  holds(i, x, y, slack) {
    const { x: bx, y: by, width, height } = this.box(i);
    const left = Math.min(bx, bx + width);
    const top = Math.min(by, by + height);
    return x >= left - slack && x <= left + Math.abs(width) + slack
      && y >= top - slack && y <= top + Math.abs(height) + slack;
  }

  // The buffers that postMessage may hand over instead of copying.
  buffers() {
    return [this.coords.buffer, this.kinds.buffer];
  }

  // The same boxes in the order of `order` (indices into this list).
  reordered(order) {
    const coords = new Float64Array(order.length * BOX_FIELDS);
    const kinds = new Uint8Array(order.length);
    order.forEach((from, to) => {
      coords.set(this.coords.subarray(from * BOX_FIELDS, (from + 1) * BOX_FIELDS), to * BOX_FIELDS);
      kinds[to] = this.kinds[from];
    });
    return new BoxList({ coords, kinds, kindNames: this.kindNames });
  }
}

// Gathers boxes into the packing of BoxList, growing it as it goes.
class BoxPacker {
  constructor() {
    this.coords = new Float64Array(BOX_FIELDS * 1024);
    this.kinds = new Uint8Array(1024);
    this.kindNames = [];
    this.count = 0;
  }

  add(x, y, width, height, id, kindName) {
    if (this.count === this.kinds.length) {
      const coords = new Float64Array(this.coords.length * 2);
      coords.set(this.coords);
      this.coords = coords;
      const kinds = new Uint8Array(this.kinds.length * 2);
      kinds.set(this.kinds);
      this.kinds = kinds;
    }
    const at = this.count * BOX_FIELDS;
    this.coords[at + X] = x;
    this.coords[at + Y] = y;
    this.coords[at + WIDTH] = width;
    this.coords[at + HEIGHT] = height;
    this.coords[at + ID] = id;
    let kind = this.kindNames.indexOf(kindName);
    if (kind < 0) kind = this.kindNames.push(kindName) - 1;
    this.kinds[this.count] = kind;
    this.count += 1;
  }

  list() {
    return new BoxList({
      coords: this.coords.slice(0, this.count * BOX_FIELDS), kinds: this.kinds.slice(0, this.count),
      kindNames: this.kindNames,
    });
  }
}

// The boxes to draw, larger first (so that a box inside another stays within
// reach of the pointer) when there are at most `sortUpTo` of them.
export function boxList(scene, bounds, sortUpTo = Infinity) {
  const packer = new BoxPacker();
  drawnBoxes(scene, bounds, (node, x, y, width, height) => {
    if (!(Number.isFinite(x) && Number.isFinite(y) && Number.isFinite(width) && Number.isFinite(height))) return;
    if (width === 0 && height === 0) return;
    packer.add(x, y, width, height, node.id, node.kind);
  });
  const boxes = packer.list();
  if (boxes.count > 1 && boxes.count <= sortUpTo) {
    return boxes.reordered([...Array(boxes.count).keys()].sort((a, b) => boxes.area(b) - boxes.area(a)));
  }
  return boxes;
}

// Calls `found` with each node of a frame's tree and its box in scene coordinates. Text
// children are placed by their text: blocks one below the other from the
// text's corner, the spans of a block one after another along its line.
function drawnBoxes(scene, bounds, found) {
  const add = (node, box) => {
    if (box) found(node, box.x, box.y, box.width, box.height);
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
}

export function round(v) {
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
