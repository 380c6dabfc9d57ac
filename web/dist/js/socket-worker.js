// The run channel's socket, kept off the page's thread: a script that prints
// without end sends lines faster than the page could take them one message
// at a time and still answer clicks. The page gets the messages in order, in
// batches: output and error lines at most once per BATCH_MS, capped as the
// Output panel would cap them; any other message at once, after the lines
// before it.

import { keepNewest } from "./lines.js";

const BATCH_MS = 16;

let socket = null;
let queue = [];
let dropped = 0; // lines of the queue that fell out of it already
let timer = null;

const lineClass = (message) => (message.type === "output" ? "line" : message.type === "error" ? "error" : null);

function flush() {
  clearTimeout(timer);
  timer = null;
  if (!queue.length && !dropped) return;
  const batch = keepNewest(queue, lineClass);
  postMessage({ kind: "batch", messages: batch.kept, dropped: dropped + batch.dropped });
  queue = [];
  dropped = 0;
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
      if (timer === null) timer = setTimeout(flush, BATCH_MS);
    } else {
      flush();
    }
  });
  ws.addEventListener("close", (event) => {
    if (socket !== ws) return;
    flush();
    postMessage({ kind: "close", code: event.code, reason: event.reason });
  });
}

self.addEventListener("message", ({ data }) => {
  if (data.kind === "connect") connect(data.url);
  else if (data.kind === "send" && socket?.readyState === WebSocket.OPEN) socket.send(data.text);
});
