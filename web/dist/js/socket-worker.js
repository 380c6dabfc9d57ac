// The run channel's socket, kept off the page's thread: a script that prints
// without end sends lines faster than the page could take them one message
// at a time and still answer clicks. The page gets the messages in order, in
// batches: output and error lines at most once per BATCH_MS, capped as the
// Output panel would cap them; any other message at once, after the lines
// before it. A new batch waits until the page has taken the one before
// ("taken"): on a slow or busy machine the page's queue never holds more
// than one batch, and what piles up meanwhile is capped here.

import { keepNewest } from "./lines.js";

const BATCH_MS = 16;

let socket = null;
let queue = [];
let dropped = 0; // lines of the queue that fell out of it already
let timer = null;
let waiting = false; // a batch is with the page, not taken yet
let urgent = false; // the queue holds a message that is not a line
let closed = null; // { code, reason } of a socket that closed, told after its last batch

const lineClass = (message) => (message.type === "output" ? "line" : message.type === "error" ? "error" : null);

function flush() {
  clearTimeout(timer);
  timer = null;
  if (waiting) return;
  if (queue.length || dropped) {
    const batch = keepNewest(queue, lineClass);
    postMessage({ kind: "batch", messages: batch.kept, dropped: dropped + batch.dropped });
    queue = [];
    dropped = 0;
    urgent = false;
    waiting = true;
  } else if (closed) {
    postMessage({ kind: "close", ...closed });
    closed = null;
  }
}

// The page took the last batch: the next one goes at once if it holds more
// than lines (or the socket closed), else after the usual pause.
function taken() {
  waiting = false;
  if (urgent || (closed && !queue.length && !dropped)) flush();
  else if ((queue.length || dropped) && timer === null) timer = setTimeout(flush, BATCH_MS);
}

function connect(url) {
  const ws = new WebSocket(url);
  socket = ws;
  ws.addEventListener("open", () => postMessage({ kind: "open" }));
  ws.addEventListener("message", (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      message = { type: "unreadable", data: String(event.data).slice(0, 200) };
    }
    queue.push(message);
    if (lineClass(message)) {
      // Many lines between two batches: only what the page would keep of them.
      if (queue.length > 20000) {
        const trimmed = keepNewest(queue, lineClass);
        queue = trimmed.kept;
        dropped += trimmed.dropped;
      }
      if (timer === null && !waiting) timer = setTimeout(flush, BATCH_MS);
    } else {
      urgent = true;
      flush();
    }
  });
  ws.addEventListener("close", (event) => {
    if (socket !== ws) return;
    closed = { code: event.code, reason: event.reason };
    if (queue.length || dropped) urgent = true;
    flush();
  });
}

self.addEventListener("message", ({ data }) => {
  if (data.kind === "connect") connect(data.url);
  else if (data.kind === "taken") taken();
  else if (data.kind === "send" && socket?.readyState === WebSocket.OPEN) socket.send(data.text);
});
