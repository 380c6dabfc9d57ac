// What the preview shows of one frame's tree and node bounds, worked out
// apart from the page (preview-worker.js) because it grows with the node
// count: the rows of the scene tree and the boxes of the drawn nodes.

// The rows of the tree: a head row, one per node, and one more for the parts
// of a text, path or image; packed, as the page makes only the rows in sight:
// row i's text is text.slice(starts[i], starts[i + 1]), its node id ids[i]
// (-1 for the head, -2 for the parts of the node above).
export function treeRows(scene, n) {
  const rows = rowList(scene, n);
  const starts = new Uint32Array(rows.length + 1);
  const depths = new Uint16Array(rows.length);
  const ids = new Float64Array(rows.length);
  let at = 0;
  rows.forEach((row, i) => {
    starts[i] = at;
    at += row.text.length;
    depths[i] = row.depth;
    ids[i] = row.id ?? (row.detail ? -2 : -1);
  });
  starts[rows.length] = at;
  return { text: rows.map((row) => row.text).join(""), starts, depths, ids };
}

function rowList(scene, n) {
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
  return rows;
}

// The boxes to draw, larger first (so that a box inside another stays within
// reach of the pointer), packed: x, y, width, height and node id per box in
// `coords`, the node kind's index in `kindNames` per box in `kinds`.
export function boxList(scene, bounds) {
  const boxes = drawnBoxes(scene, bounds)
    .filter(({ box }) => [box.x, box.y, box.width, box.height].every(Number.isFinite))
    .filter(({ box }) => box.width !== 0 || box.height !== 0);
  boxes.sort((a, b) => Math.abs(b.box.width * b.box.height) - Math.abs(a.box.width * a.box.height));
  const coords = new Float64Array(boxes.length * 5);
  const kinds = new Uint8Array(boxes.length);
  const kindNames = [];
  boxes.forEach(({ node, box }, i) => {
    coords.set([box.x, box.y, box.width, box.height, node.id], i * 5);
    let kind = kindNames.indexOf(node.kind);
    if (kind < 0) kind = kindNames.push(node.kind) - 1;
    kinds[i] = kind;
  });
  return { coords, kinds, kindNames };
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
