// The WebSocket channel of script runs: run and terminate go out; config,
// output, error, done and tree come back. The socket itself lives in a
// worker (socket-worker.js), which hands the messages over in batches. A
// closed channel is reported and opened again after a pause.

import { clearFailure, reportFailure, socketUrl } from "./api.js";

const RECONNECT_DELAY_MS = 2000;

export class RunChannel {
  constructor(handlers) {
    this.handlers = handlers; // { onMessage(msg), onDropped(count), onState(text) }
    this.state = "closed";
    this.everOpened = false;
    this.recent = []; // [time, lines] of the batches of the last second
    this.startWorker();
    this.connect();
  }

  startWorker() {
    this.worker = new Worker(new URL("./socket-worker.js", import.meta.url), { type: "module" });
    this.worker.addEventListener("message", ({ data }) => this.fromWorker(data));
    this.worker.addEventListener("error", (event) => {
      reportFailure(`WebSocket /ws: the page's socket worker failed (${event.message ?? "it did not load"})`);
    });
  }

  connect() {
    this.state = "connecting";
    this.handlers.onState("connecting");
    this.worker.postMessage({ kind: "connect", url: socketUrl() });
  }

  fromWorker(data) {
    if (data.kind === "open") {
      this.state = "open";
      this.everOpened = true;
      clearFailure("WebSocket /ws");
      this.handlers.onState("connected");
    } else if (data.kind === "close") {
      this.state = "closed";
      this.handlers.onState("disconnected");
      const why = data.reason ? `: ${data.reason}` : "";
      reportFailure(this.everOpened
        ? `WebSocket /ws closed (code ${data.code}${why}); connecting again`
        : `WebSocket /ws could not be opened (code ${data.code}${why}); retrying`, "WebSocket /ws");
      setTimeout(() => this.connect(), RECONNECT_DELAY_MS);
    } else if (data.kind === "batch") {
      const now = performance.now();
      this.recent.push([now, data.messages.length + data.dropped]);
      while (this.recent[0][0] < now - 1000) this.recent.shift();
      try {
        if (data.dropped) this.handlers.onDropped(data.dropped);
        for (const message of data.messages) {
          if (message.type === "unreadable") reportFailure(`WebSocket /ws: a message that is not JSON: ${message.data}`);
          else this.handlers.onMessage(message);
        }
      } finally {
        this.worker.postMessage({ kind: "taken" }); // the worker sends the next batch only now
      }
    }
  }

  // Whether a flood of lines is coming in: over a thousand in the last second.
  get flooded() {
    const since = performance.now() - 1000;
    return this.recent.reduce((sum, [time, lines]) => sum + (time >= since ? lines : 0), 0) > 1000;
  }

  // A new socket in place of this one, with nothing of what was still on its
  // way: the server ends the runs of a connection that closes. The worker
  // goes with it, since it would first have to go through all it was sent.
  restart() {
    if (this.state !== "open") return;
    this.worker.terminate();
    this.recent = [];
    this.startWorker();
    this.state = "closed";
    this.handlers.onState("disconnected");
    this.connect();
  }

  get open() {
    return this.state === "open";
  }

  send(message) {
    if (!this.open) {
      reportFailure("WebSocket /ws is not connected: the request was not sent");
      return false;
    }
    this.worker.postMessage({ kind: "send", text: JSON.stringify(message) });
    return true;
  }

  run(path) {
    return this.send({ type: "run", path });
  }

  terminate() {
    return this.send({ type: "terminate" });
  }
}
