// The WebSocket channel of script runs: run and terminate go out; config,
// output, error, done and tree come back. A closed channel is reported and
// opened again after a pause.

import { clearFailure, reportFailure, socketUrl } from "./api.js";

const RECONNECT_DELAY_MS = 2000;

export class RunChannel {
  constructor(handlers) {
    this.handlers = handlers; // { onMessage(msg), onState(text) }
    this.socket = null;
    this.everOpened = false;
    this.connect();
  }

  connect() {
    const socket = new WebSocket(socketUrl());
    this.socket = socket;
    this.handlers.onState("connecting");
    socket.addEventListener("open", () => {
      this.everOpened = true;
      clearFailure("WebSocket /ws");
      this.handlers.onState("connected");
    });
    socket.addEventListener("message", (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        reportFailure(`WebSocket /ws: a message that is not JSON: ${String(event.data).slice(0, 200)}`);
        return;
      }
      this.handlers.onMessage(message);
    });
    socket.addEventListener("close", (event) => {
      if (this.socket !== socket) return;
      this.handlers.onState("disconnected");
      const why = event.reason ? `: ${event.reason}` : "";
      reportFailure(this.everOpened
        ? `WebSocket /ws closed (code ${event.code}${why}); connecting again`
        : `WebSocket /ws could not be opened (code ${event.code}${why}); retrying`, "WebSocket /ws");
      setTimeout(() => this.connect(), RECONNECT_DELAY_MS);
    });
  }

  get open() {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  send(message) {
    if (!this.open) {
      reportFailure("WebSocket /ws is not connected: the request was not sent");
      return false;
    }
    this.socket.send(JSON.stringify(message));
    return true;
  }

  run(path) {
    return this.send({ type: "run", path });
  }

  terminate() {
    return this.send({ type: "terminate" });
  }
}
