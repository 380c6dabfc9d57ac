// What the preview shows of one frame's tree and node bounds, worked out
// apart from the page (preview-worker.js) because it grows with the node
// count: the rows of the scene tree and the boxes of the drawn nodes.

// The rows of the tree: a head row, one per node, and one more for the parts
// of a text, path or image. Their texts are made only for the rows asked
// for, as the page shows only those in sight: rows(first, end) gives
// { depth, id, text } with id -1 for the head and -2 for a node's parts.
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
      depth: entry.depth, id: entry.head ? -1 : entry.parts ? -2 : entry.node.id, text: text(entry),
    })),
  };
}

// Past this many node boxes the page draws only those under the pointer,
// and sorts those itself.
export const MAX_DRAWN_BOXES = 300;

// The boxes to draw, larger first (so that a box inside another stays within
// reach of the pointer) when there are at most `sortUpTo` of them, packed:
// x, y, width, height and node id per box in `coords`, the node kind's index
// in `kindNames` per box in `kinds`.
export function boxList(scene, bounds, sortUpTo = Infinity) {
  let coords = new Float64Array(5 * 1024);
  let kinds = new Uint8Array(1024);
  const kindNames = [];
  let count = 0;
  drawnBoxes(scene, bounds, (node, x, y, width, height) => {
    if (!(Number.isFinite(x) && Number.isFinite(y) && Number.isFinite(width) && Number.isFinite(height))) return;
    if (width === 0 && height === 0) return;
    if (count === kinds.length) {
      const more = new Float64Array(coords.length * 2);
      more.set(coords);
      coords = more;
      const moreKinds = new Uint8Array(kinds.length * 2);
      moreKinds.set(kinds);
      kinds = moreKinds;
    }
    const at = count * 5;
    coords[at] = x;
    coords[at + 1] = y;
    coords[at + 2] = width;
    coords[at + 3] = height;
    coords[at + 4] = node.id;
    let kind = kindNames.indexOf(node.kind);
    if (kind < 0) kind = kindNames.push(node.kind) - 1;
    kinds[count] = kind;
    count += 1;
  });
  coords = coords.slice(0, count * 5);
  kinds = kinds.slice(0, count);
  if (count > 1 && count <= sortUpTo) {
    const area = (i) => Math.abs(coords[i * 5 + 2] * coords[i * 5 + 3]);
    const order = [...Array(count).keys()].sort((a, b) => area(b) - area(a));
    const sorted = new Float64Array(coords.length);
    const sortedKinds = new Uint8Array(count);
    order.forEach((from, to) => {
      sorted.set(coords.subarray(from * 5, from * 5 + 5), to * 5);
      sortedKinds[to] = kinds[from];
    });
    return { coords: sorted, kinds: sortedKinds, kindNames };
  }
  return { coords, kinds, kindNames };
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
