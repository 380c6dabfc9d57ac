// The page: project files, script runs with their output, the preview and the exports.

import { hasToken, onFailure } from "./api.js";
import { Exports } from "./exports.js";
import { ProjectFiles } from "./files.js";
import { Preview } from "./preview.js";
import { RunChannel } from "./socket.js";

const $ = (id) => document.getElementById(id);
const MAX_OUTPUT_LINES = 5000;
const MAX_NOTICES = 8;

// Failed requests stay on screen until dismissed; a repeat is counted, not stacked.
function showNotice(text, kind = "failure") {
  const list = $("notices");
  const last = list.lastElementChild;
  if (last && last.dataset.text === text) {
    last.dataset.count = String(Number(last.dataset.count) + 1);
    last.querySelector(".count").textContent = `×${last.dataset.count}`;
    return;
  }
  const item = document.createElement("li");
  item.className = kind;
  item.dataset.text = text;
  item.dataset.count = "1";
  const message = document.createElement("span");
  message.className = "message";
  message.textContent = text;
  const count = document.createElement("span");
  count.className = "count";
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "×";
  close.title = "dismiss";
  close.addEventListener("click", () => item.remove());
  item.append(message, count, close);
  list.append(item);
  while (list.children.length > MAX_NOTICES) list.firstElementChild.remove();
}

function appendOutput(text, kind) {
  const output = $("output");
  const stick = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
  const line = document.createElement("div");
  line.className = `line ${kind}`;
  line.textContent = text;
  output.append(line);
  while (output.childElementCount > MAX_OUTPUT_LINES) output.firstElementChild.remove();
  if (stick) output.scrollTop = output.scrollHeight;
}

function isScript(path) {
  return path.endsWith(".qspy") || path.endsWith(".py");
}

class App {
  constructor() {
    this.runsGoing = 0; // runs sent whose done has not come back
    this.preview = new Preview();
    this.files = new ProjectFiles({
      onOpened: () => this.updateRunButton(),
      onSaved: (path) => {
        if (path.split("/").pop() === "quillspar.toml") appendOutput(`saved ${path}; waiting for the new configuration`, "note");
        this.files.refresh();
      },
    });
    this.exports = new Exports({ onFinished: () => this.files.refresh() });
    $("run").addEventListener("click", () => this.run());
    $("stop").addEventListener("click", () => this.channel?.terminate());
    $("clear-output").addEventListener("click", () => $("output").replaceChildren());
    document.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === "Enter") {
        event.preventDefault();
        this.run();
      }
    });
  }

  async start() {
    onFailure((text) => showNotice(text));
    if (!hasToken()) {
      showNotice("This page's address has no access token. Open the address that `server open` printed (it ends in ?token=…).");
    }
    // The listing also tells whether the token is right; with a wrong one the
    // socket would be refused without a status to show.
    const listed = await this.files.refresh();
    if (!listed && this.files.lastStatus === 401) {
      $("connection").textContent = "not connected";
      return;
    }
    this.exports.setSequences(this.files.filePaths());
    this.channel = new RunChannel({
      onMessage: (message) => this.onMessage(message),
      onState: (state) => {
        // Closing the socket ends its runs on the server.
        if (state === "disconnected") this.runsGoing = 0;
        $("connection").textContent = state;
        $("connection").className = `connection ${state}`;
        this.updateRunButton();
      },
    });
    this.preview.show(0, true);
    const first = this.files.filePaths().find((p) => p.startsWith("scenes/") && isScript(p));
    if (first) await this.files.open(first);
  }

  updateRunButton() {
    const path = this.files.openPath;
    const runButton = $("run");
    runButton.disabled = !path || !this.channel?.open;
    runButton.textContent = path ? `Run ${path}` : "Run";
    $("stop").disabled = this.runsGoing === 0 || !this.channel?.open;
  }

  async run() {
    const path = this.files.openPath;
    if (!path || !this.channel?.open) return;
    // Run what is on screen: unsaved edits are saved first.
    if (this.files.dirty && !(await this.files.save())) return;
    if (this.channel.run(path)) {
      this.runsGoing += 1;
      appendOutput(`▶ run ${path}`, "note");
      this.updateRunButton();
    }
  }

  onMessage(message) {
    switch (message.type) {
      case "config":
        $("fps").textContent = `${message.fps} fps`;
        this.exports.setFps(message.fps);
        if (this.configSeen) appendOutput(`configuration reloaded: ${message.fps} fps`, "note");
        this.configSeen = true;
        break;
      case "output":
        appendOutput(message.text, "stdout");
        break;
      case "error":
        appendOutput(message.text, "stderr");
        break;
      case "done":
        this.runsGoing = Math.max(0, this.runsGoing - 1);
        appendOutput(message.exit_code === null ? "■ stopped" : `■ done, exit code ${message.exit_code}`,
          message.exit_code === 0 ? "note" : "stderr");
        this.updateRunButton();
        break;
      case "tree": {
        const scenes = message.scenes.length === 1 ? "1 scene" : `${message.scenes.length} scenes`;
        appendOutput(`animation: ${message.frame_count} frames, ${scenes}`, "note");
        this.preview.setOverview(message);
        break;
      }
      default:
        showNotice(`WebSocket /ws: a message of unknown type ${JSON.stringify(message.type)}`);
    }
  }
}

window.addEventListener("unhandledrejection", (event) => showNotice(`the page failed: ${event.reason}`));
new App().start().catch((error) => showNotice(`the page failed: ${error.message}`));
