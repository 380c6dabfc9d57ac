// Fetches and reads the tree and the node bounds of a frame off the page's
// thread: with many nodes their JSON alone takes longer to read than a frame
// change may cost the page. The page gets the outcome of each request and
// what it draws of them (frame-view.js).

import { boxList, treeRows } from "./frame-view.js";

// Past this many boxes the page draws those under the pointer only, and sorts those itself.
const SORT_UP_TO = 300;
// The tree of the page's latest frame, for the rows it scrolls to.
let latest = null;

async function fetchJson(url) {
  let response;
  try {
    response = await fetch(url);
  } catch (cause) {
    return { outcome: { error: cause.message } };
  }
  if (!response.ok) {
    const body = await response.text().catch(() => "");
    return { outcome: { ok: false, status: response.status, statusText: response.statusText, body } };
  }
  try {
    return { outcome: { ok: true }, value: await response.json() };
  } catch (cause) {
    return { outcome: { error: `the reply is not JSON: ${cause.message}` } };
  }
}

self.addEventListener("message", async ({ data }) => {
  if (data.kind === "rows") {
    if (latest?.id === data.id) postMessage({ kind: "rows", id: data.id, first: data.first, rows: latest.rows.rows(data.first, data.end) });
    return;
  }
  const { id, n, treeUrl, boundsUrl, first, end } = data;
  const [tree, bounds] = await Promise.all([fetchJson(treeUrl), fetchJson(boundsUrl)]);
  const reply = { kind: "view", id, tree: tree.outcome, bounds: bounds.outcome };
  const transfer = [];
  if (tree.value) {
    const scene = tree.value;
    reply.scene = { width: scene.width, height: scene.height, fill_color: scene.fill_color };
    const rows = treeRows(scene, n);
    latest = { id, rows };
    reply.rows = { count: rows.count, first, rows: rows.rows(first, end) };
    if (bounds.value) {
      reply.boxes = boxList(scene, bounds.value, SORT_UP_TO);
      transfer.push(reply.boxes.coords.buffer, reply.boxes.kinds.buffer);
    }
  }
  postMessage(reply, transfer);
});
