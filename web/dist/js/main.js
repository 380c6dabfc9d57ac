// The page: project files, script runs with their output, the preview and the exports.

import { hasToken, onFailure } from "./api.js";
import { Exports } from "./exports.js";
import { ProjectFiles } from "./files.js";
import { OutputLog } from "./output.js";
import { Preview } from "./preview.js";
import { RunChannel } from "./socket.js";
import { plural } from "./words.js";

const $ = (id) => document.getElementById(id);
const MAX_NOTICES = 8;
// A stopped run's done message may wait behind a flood of lines still on
// their way: past this, the channel is opened anew without them.
const STOP_GRACE_MS = 500;

// Failed requests stay on screen until dismissed or until the same request
// succeeds (the notices of one key); a repeat is counted, not stacked.
function showNotice(text, key = "", kind = "failure") {
  const list = $("notices");
  const last = list.lastElementChild;
  if (last && last.dataset.text === text && last.dataset.key === key) {
    last.dataset.count = String(Number(last.dataset.count) + 1);
    last.querySelector(".count").textContent = `×${last.dataset.count}`;
    return;
  }
  const item = document.createElement("li");
  item.className = kind;
  item.dataset.text = text;
  item.dataset.key = key;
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

function clearNotices(key) {
  for (const item of [...$("notices").children]) {
    if (item.dataset.key === key) item.remove();
  }
}

// Scene scripts are the project's .qspy files; the prologue, quillspar.toml
// and the sequences are not run themselves.
function isSceneScript(path) {
  return path.endsWith(".qspy");
}

class App {
  constructor() {
    this.runsGoing = 0; // runs sent whose done has not come back
    this.runsSent = 0; // runs sent on any connection, and done messages seen (or given up on)
    this.runsDone = 0;
    this.preview = new Preview();
    this.output = new OutputLog($("output"));
    this.scriptPath = null; // what Run runs: the script opened last
    this.fps = null; // the project's frame rate, from the last config message
    this.runs = []; // { path, fps } of each run sent whose done has not come back
    this.loaded = null; // { path, fps } of the run that made the shown animation
    this.files = new ProjectFiles({
      onOpened: (path) => {
        if (isSceneScript(path)) this.scriptPath = path;
        this.updateRunButton();
      },
      onSaved: () => {
        this.files.refresh();
        this.exports.sequenceSize();
      },
    });
    this.exports = new Exports({
      onFinished: () => this.files.refresh(),
      animation: () => {
        const overview = this.preview.overview;
        const sizes = this.loaded?.path ? this.exports.sceneSizes[this.loaded.path] : null;
        return { overview, sizes: overview && sizes?.length === overview.scenes.length ? sizes : null };
      },
    });
    $("run").addEventListener("click", () => this.run());
    $("stop").addEventListener("click", () => this.stop());
    $("clear-output").addEventListener("click", () => this.output.reset());
    $("run-again").addEventListener("click", () => this.run(this.loaded?.path));
    document.addEventListener("keydown", (event) => {
      // Shift and Caps Lock change event.key of letters, not of Enter.
      if ((event.ctrlKey || event.metaKey) && (event.key === "Enter" || event.code === "NumpadEnter")) {
        event.preventDefault();
        this.run();
      }
    });
  }

  async start() {
    onFailure((text, key) => showNotice(text, key ?? ""), (key) => clearNotices(key));
    if (!hasToken()) {
      showNotice("This page's address has no access token. Open the address that `quillspar open` printed (it ends in ?token=…).");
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
      onDropped: (count) => this.output.skip(count),
      onState: (state) => {
        // Closing the socket ends its runs on the server.
        if (state === "disconnected") {
          this.runsGoing = 0;
          this.runs = [];
          this.runsDone = this.runsSent;
          clearTimeout(this.stopTimer);
        }
        // Each connection starts with a config message; only later ones are reloads.
        if (state === "connected") this.configSeen = false;
        $("connection").textContent = state;
        $("connection").className = `connection ${state}`;
        this.exports.setConnected(state === "connected");
        this.updateRunButton();
      },
    });
    const restored = await this.preview.restore();
    if (restored?.fps) this.setLoaded(restored);
    this.exports.recheck();
    const first = this.files.filePaths().find((p) => p.startsWith("scenes/") && isSceneScript(p));
    if (first) await this.files.open(first);
  }

  updateRunButton() {
    const path = this.scriptPath;
    const runButton = $("run");
    runButton.disabled = !path || !this.channel?.open;
    runButton.textContent = path ? `Run ${path}` : "Run";
    const open = this.files.openPath;
    runButton.title = !path ? "Open a scene script (a .qspy file) to run it"
      : open && open !== path ? `Saves ${open} and runs ${path}, the scene script opened last (Ctrl+Enter)`
        : "Runs the scene script opened last (Ctrl+Enter)";
    $("stop").disabled = this.runsGoing === 0 || !this.channel?.open;
  }

  stop() {
    if (!this.channel?.terminate()) return;
    clearTimeout(this.stopTimer);
    const waiting = this.runsSent;
    const dropRest = () => {
      if (this.runsDone >= waiting || !this.channel.open) return;
      this.channel.restart();
      this.output.append("■ stopped (the output still on its way was dropped)", "stderr");
    };
    // In a flood the done message comes after all that is on its way: no wait for it then.
    if (this.channel.flooded) dropRest();
    else this.stopTimer = setTimeout(dropRest, STOP_GRACE_MS);
  }

  async run(path = this.scriptPath) {
    if (!path || !this.channel?.open) return;
    // Run what is on screen: unsaved edits are saved first, also those of the
    // prologue or of quillspar.toml that the run reads.
    if (this.files.dirty && !(await this.files.save())) return;
    if (this.channel.run(path)) {
      this.runsGoing += 1;
      this.runsSent += 1;
      this.runs.push({ path, fps: this.fps });
      this.output.append(`▶ run ${path}`, "note");
      this.updateRunButton();
    }
  }

  // The animation on show was made by the run of `path` at `fps` frames per second.
  setLoaded({ path, fps }) {
    this.loaded = { path, fps };
    this.exports.setLoadedFps(fps);
    this.showStaleFps();
  }

  // A change of fps does not change the loaded animation: say so until it is run again.
  showStaleFps() {
    const stale = this.loaded && this.fps !== null && this.loaded.fps !== null && this.loaded.fps !== this.fps;
    $("fps-stale").hidden = !stale;
    if (!stale) return;
    $("fps-stale-text").textContent = `The loaded animation was made at ${this.loaded.fps} fps; quillspar.toml `
      + `now says ${this.fps} fps. Its frames and the video export keep ${this.loaded.fps} fps until it is run again.`;
    $("run-again").textContent = `Run ${this.loaded.path} again`;
    $("run-again").disabled = !this.loaded.path;
  }

  // The sequence video takes its size from the largest scene of its scripts:
  // the page remembers the scene sizes of each script it saw run.
  async learnSceneSizes(path, count) {
    if (!path) return;
    const sizes = await this.preview.sceneSizes(count).catch(() => null);
    if (sizes) this.exports.setSceneSizes(path, sizes);
  }

  onMessage(message) {
    switch (message.type) {
      case "config":
        $("fps").textContent = `${message.fps} fps`;
        this.fps = message.fps;
        this.exports.setFps(message.fps);
        if (this.configSeen) this.output.append(`configuration reloaded: ${message.fps} fps`, "note");
        this.configSeen = true;
        this.showStaleFps();
        break;
      case "output":
        this.output.append(message.text, "stdout");
        break;
      case "error":
        this.output.append(message.text, "stderr");
        break;
      case "done":
        this.runsGoing = Math.max(0, this.runsGoing - 1);
        this.runsDone += 1;
        this.runs.shift();
        this.output.append(message.exit_code === null ? "■ stopped" : `■ done, exit code ${message.exit_code}`,
          message.exit_code === 0 ? "note" : "stderr");
        this.updateRunButton();
        break;
      case "tree": {
        this.output.append(`animation: ${plural(message.frame_count, "frame")}, ${plural(message.scenes.length, "scene")}`,
          "note");
        const run = this.runs[0] ?? { path: this.scriptPath, fps: this.fps };
        this.setLoaded(run);
        this.preview.setOverview(message, { extra: run });
        this.exports.recheck();
        this.learnSceneSizes(run.path, message.scenes.length);
        break;
      }
      default:
        showNotice(`WebSocket /ws: a message of unknown type ${JSON.stringify(message.type)}`);
    }
  }
}

window.addEventListener("unhandledrejection", (event) => showNotice(`the page failed: ${event.reason}`));
new App().start().catch((error) => showNotice(`the page failed: ${error.message}`));
