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
    this.worker = new Worker(new URL("./socket-worker.js", import.meta.url), { type: "module" });
    this.worker.addEventListener("message", ({ data }) => this.fromWorker(data));
    this.worker.addEventListener("error", (event) => {
      reportFailure(`WebSocket /ws: the page's socket worker failed (${event.message ?? "it did not load"})`);
    });
    this.connect();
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
    } else if (data.kind === "closed") {
      this.state = "closed";
      this.handlers.onState("disconnected");
      this.restarted?.();
      this.restarted = null;
      this.connect();
    } else if (data.kind === "batch" && this.state === "closing") {
      // Sent before the worker dropped the rest: dropped here too, not shown after the stop.
      const lines = data.messages.filter((m) => m.type === "output" || m.type === "error").length;
      if (data.dropped + lines) this.handlers.onDropped(data.dropped + lines);
    } else if (data.kind === "batch") {
      if (data.dropped) this.handlers.onDropped(data.dropped);
      for (const message of data.messages) {
        if (message.type === "unreadable") reportFailure(`WebSocket /ws: a message that is not JSON: ${message.data}`);
        else this.handlers.onMessage(message);
      }
    }
  }

  // A new socket in place of this one, with nothing of what was still on its
  // way: the server ends the runs of a connection that closes. Resolves once
  // the old socket is closed.
  restart() {
    if (this.state !== "open") return Promise.resolve();
    this.state = "closing";
    this.worker.postMessage({ kind: "close" });
    return new Promise((resolve) => {
      this.restarted = resolve;
    });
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
