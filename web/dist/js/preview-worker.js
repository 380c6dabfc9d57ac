// Fetches and reads scene trees and node bounds off the page's thread: with
// many nodes their JSON alone takes longer to read than a frame change may
// cost the page. The page gets the outcome of each request and what it
// needs of the replies: a frame's tree rows and boxes (frame-view.js), a
// digest of the animation, the scenes' sizes.

import { boxList, MAX_DRAWN_BOXES, treeRows } from "./frame-view.js";

// The tree of the page's latest frame, for the rows it scrolls to.
let latest = null;

async function fetchJson(url, read = (response) => response.json()) {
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
    return { outcome: { ok: true }, value: await read(response) };
  } catch (cause) {
    return { outcome: { error: `the reply is not JSON: ${cause.message}` } };
  }
}

const tasks = {
  // The tree and the node bounds of one frame, and its rows from `first` to `end`.
  async view({ id, n, treeUrl, boundsUrl, first, end }) {
    const [tree, bounds] = await Promise.all([fetchJson(treeUrl), fetchJson(boundsUrl)]);
    const reply = { tree: tree.outcome, bounds: bounds.outcome };
    const transfer = [];
    if (tree.value) {
      const scene = tree.value;
      reply.scene = { width: scene.width, height: scene.height, fill_color: scene.fill_color };
      const rows = treeRows(scene, n);
      latest = { id, rows };
      reply.rows = { count: rows.count, first, rows: rows.rows(first, end) };
      if (bounds.value) {
        const boxes = boxList(scene, bounds.value, MAX_DRAWN_BOXES);
        reply.boxes = boxes;
        transfer.push(...boxes.buffers());
      }
    }
    return [reply, transfer];
  },

  // More rows of the latest frame's tree; none (null) when the page shows another.
  async rows({ id, first, end }) {
    return [{ first, rows: latest?.id === id ? latest.rows.rows(first, end) : null }, []];
  },

  // A digest of the trees at `urls`, fetched one after the other: the first failure ends it.
  async digest({ urls }) {
    const parts = [];
    for (const url of urls) {
      const { outcome, value } = await fetchJson(url, (response) => response.text());
      if (!outcome.ok) return [{ outcome, failed: urls.indexOf(url) }, []];
      parts.push(`${value.length}:${digest(value)}`);
    }
    return [{ outcome: { ok: true }, digest: parts.join(":") }, []];
  },

  // The width and height of the tree at each of `urls`.
  async sizes({ urls }) {
    const trees = await Promise.all(urls.map((url) => fetchJson(url)));
    const failed = trees.findIndex((tree) => !tree.outcome.ok);
    if (failed >= 0) return [{ outcome: trees[failed].outcome, failed }, []];
    return [{ outcome: { ok: true }, sizes: trees.map(({ value }) => ({ width: value.width, height: value.height })) }, []];
  },
};

self.addEventListener("message", async ({ data }) => {
  let answer;
  try {
    answer = await tasks[data.kind](data);
  } catch (cause) {
    // A reply all the same: the page waits for one.
    const outcome = { error: `the preview worker failed: ${cause.message}` };
    answer = [{ outcome, tree: outcome, bounds: outcome, rows: null }, []];
  }
  const [reply, transfer] = answer;
  postMessage({ ...reply, kind: data.kind, id: data.id }, transfer);
});

// A 53-bit digest of a text (cyrb53): enough to tell two animations apart.
function digest(text) {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36);
}
