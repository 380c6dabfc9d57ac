// Fetches and reads the tree and the node bounds of a frame off the page's
// thread: with many nodes their JSON alone takes longer to read than a frame
// change may cost the page. The page gets the outcome of each request and
// what it draws of them (frame-view.js).

import { boxList, treeRows } from "./frame-view.js";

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
  const { id, n, treeUrl, boundsUrl } = data;
  const [tree, bounds] = await Promise.all([fetchJson(treeUrl), fetchJson(boundsUrl)]);
  const reply = { id, tree: tree.outcome, bounds: bounds.outcome };
  const transfer = [];
  if (tree.value) {
    const scene = tree.value;
    reply.scene = { width: scene.width, height: scene.height, fill_color: scene.fill_color };
    reply.rows = treeRows(scene, n);
    transfer.push(reply.rows.starts.buffer, reply.rows.depths.buffer, reply.rows.ids.buffer);
    if (bounds.value) {
      reply.boxes = boxList(scene, bounds.value);
      transfer.push(reply.boxes.coords.buffer, reply.boxes.kinds.buffer);
    }
  }
  postMessage(reply, transfer);
});
