// The page: project files, script runs with their output, the preview and the exports.

import { hasToken, onFailure, reported, request } from "./api.js";
import { configWarnings } from "./config-check.js";
import { Exports } from "./exports.js";
import { ProjectFiles } from "./files.js";
import { OutputLog } from "./output.js";
import { Preview } from "./preview.js";
import { Runs } from "./runs.js";
import { RunChannel } from "./socket.js";
import { readStored, readTabStored, writeStored, writeTabStored } from "./storage.js";
import { elapsedText, plural } from "./words.js";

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

// The project's configuration, read again by the server whenever it is saved.
const CONFIG_FILE = "quillspar.toml";
// The file in the editor and the script that Run runs, for a reload: this
// tab's own, else the last of any tab of this browser.
const OPEN_KEY = "open-file";
// The text of quillspar.toml that a page of this browser saved last.
const CONFIG_SAVED_KEY = "config-saved";

// Scene scripts are the project's .qspy files; the prologue, quillspar.toml
// and the sequences are not run themselves.
function isSceneScript(path) {
  return path.endsWith(".qspy");
}

// The settings in use as the note names them: "fps = 60 and prologue.py".
function settingsText({ fps, prologue, font_directories: fonts }) {
  const parts = [`fps = ${fps}`, prologue ? prologue : "no prologue"];
  if (fonts?.length) parts.push(`the fonts of ${fonts.join(", ")}`);
  return `${parts.slice(0, -1).join(", ")} and ${parts.at(-1)}`;
}

class App {
  constructor() {
    this.runs = new Runs(); // the lifecycle of this page's runs
    this.runTicker = null; // ticks the running state's time
    this.preview = new Preview({
      onTaken: (extra) => {
        const { overview } = this.preview;
        this.output.append(`animation: ${plural(overview.frame_count, "frame")}, ${plural(overview.scenes.length, "scene")}`
          + `${extra?.path ? ` of ${extra.path}` : ""}, loaded by another page`, "note");
        this.setLoaded({ path: extra?.path ?? null, fps: extra?.fps ?? null });
        this.exports.recheck();
      },
    });
    this.output = new OutputLog($("output"));
    this.scriptPath = null; // what Run runs: the script opened last
    this.fps = null; // the project's frame rate, from the last config message
    this.configSeen = false;
    this.channel = null;
    this.loaded = null; // { path, fps } of the run that made the shown animation
    this.files = new ProjectFiles({
      onOpened: (path) => {
        if (isSceneScript(path)) this.scriptPath = path;
        const kept = { open: path, script: this.scriptPath };
        writeTabStored(OPEN_KEY, kept);
        writeStored(OPEN_KEY, kept);
        this.updateRunButton();
      },
      onListed: (paths) => this.exports?.setListing(paths),
      onSaved: async (path, text) => {
        if (path === CONFIG_FILE) {
          // A text saved from a page, refused or not: the notices say "saved" of it, not "changed on disk".
          writeStored(CONFIG_SAVED_KEY, text);
          this.configWarned = null; // a save tells its warnings again
        }
        const listed = this.files.refresh();
        this.exports.sequenceSize();
        if (path === CONFIG_FILE) {
          await listed;
          this.configSeenText = text; // listed just now
          await this.showConfigInUse();
        }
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
    $("stop").addEventListener("click", () => {
      this.runs.queued = null; // Stop stops; a run asked for meanwhile does not start either
      this.stop();
    });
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
          this.runs.disconnected();
          this.showRunning();
        }
        // Each connection starts with a config message; only later ones are reloads.
        if (state === "connected") {
          this.configSeen = false;
          this.runs.connected();
          this.startQueuedRun();
        }
        $("connection").textContent = state;
        $("connection").className = `connection ${state}`;
        this.exports.setConnected(state === "connected");
        this.updateRunButton();
      },
    });
    this.showConfigInUse();
    window.addEventListener("focus", () => this.showConfigInUse());
    const restored = await this.preview.restore();
    if (restored?.fps) this.setLoaded(restored);
    this.exports.recheck();
    // A reload opens what was open, and Run runs what it ran: the script of
    // the animation the preview shows, unless another was opened since.
    const present = new Set(this.files.filePaths());
    const kept = readTabStored(OPEN_KEY) ?? readStored(OPEN_KEY);
    const shown = restored?.path ?? null;
    const first = this.files.filePaths().find((p) => p.startsWith("scenes/") && isSceneScript(p));
    const script = [kept?.script, shown].find((p) => typeof p === "string" && isSceneScript(p) && present.has(p));
    if (script) this.scriptPath = script;
    const open = [kept?.open, script, first].find((p) => typeof p === "string" && present.has(p));
    if (open) await this.files.open(open);
    this.updateRunButton();
  }

  updateRunButton() {
    const path = this.scriptPath;
    const runButton = $("run");
    runButton.disabled = !path || !this.channel?.open;
    const open = this.files.openPath;
    const running = this.runs.shown;
    runButton.classList.toggle("running", running !== null);
    if (running) {
      const state = this.runs.stopping ? "Stopping" : "Running";
      runButton.textContent = `${state} ${running.path} · ${elapsedText(performance.now() - running.began)}`;
      runButton.title = path ? `Stops this run and runs ${path} again (Ctrl+Enter)` : "";
    } else {
      runButton.textContent = path ? `Run ${path}` : "Run";
      runButton.title = !path ? "Open a scene script (a .qspy file) to run it"
        : open && open !== path ? `Saves ${open} and runs ${path}, the scene script opened last (Ctrl+Enter)`
          : "Runs the scene script opened last (Ctrl+Enter)";
    }
    $("stop").disabled = this.runs.going === 0 || !this.channel?.open;
  }

  // The running state of the run shown, in the Run button and above the
  // output, with the time the run has taken so far; hidden when none is going on.
  showRunning() {
    clearInterval(this.runTicker);
    this.runTicker = null;
    const tick = () => {
      const el = $("run-state");
      const run = this.runs.shown;
      el.hidden = !run;
      if (run) {
        const state = this.runs.stopping ? "stopping" : "running";
        el.textContent = `${state} ${run.path}: ${elapsedText(performance.now() - run.began)}`;
        el.className = `run-state ${state}`;
      }
      this.updateRunButton();
    };
    tick();
    if (this.runs.shown) this.runTicker = setInterval(tick, 1000);
  }

  stop() {
    if (!this.channel?.terminate()) return;
    const waiting = this.runs.stopAsked();
    this.showRunning();
    const dropRest = () => {
      if (this.runs.endedSince(waiting) || !this.channel.open) return;
      this.output.append("■ stopped (the output still on its way was dropped)", "stderr");
      this.runs.restarting();
      this.channel.restart();
    };
    // In a flood the done message comes after all that is on its way: no wait for it then.
    if (this.channel.flooded) dropRest();
    else this.runs.stopTimer = setTimeout(dropRest, STOP_GRACE_MS);
  }

  async run(path = this.scriptPath) {
    if (!path || !this.channel?.open) return;
    // Run what is on screen: unsaved edits are saved first, also those of the
    // prologue or of quillspar.toml that the run reads; an editor without
    // them shows what is on disk, which is what runs.
    if (this.files.dirty) {
      if (!(await this.files.save())) {
        if (this.files.diskText !== null) {
          this.output.append(`not run: ${this.files.openPath} changed on disk and the editor has unsaved changes; `
            + "choose above the editor (Keep mine and overwrite, or Load the disk's), then run again", "stderr");
        } else {
          this.output.append(`not run: ${this.files.openPath} could not be saved (see the notice above)`, "stderr");
        }
        return;
      }
    } else {
      await this.files.checkDisk();
    }
    // The run reads quillspar.toml and its prologue as they are now.
    this.showConfigInUse({ fresh: true });
    // A run going on is stopped first, and the new one starts when its end
    // has come back: the output shows the old run's end before the new start.
    if (this.runs.phase !== "idle") {
      this.runs.queued = path;
      if (this.runs.phase === "running") this.stop();
      return;
    }
    this.startRun(path);
  }

  startRun(path) {
    if (!this.channel.run(path)) return;
    this.runs.sent(path, this.fps);
    this.output.append(`▶ run ${path}`, "note");
    this.showRunning();
  }

  startQueuedRun() {
    if (!this.channel?.open) return;
    const path = this.runs.takeQueued();
    if (path !== null) this.startRun(path);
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

  // While quillspar.toml on disk does not parse, the server keeps the
  // settings from before it: the page says which, until the file parses
  // again. The server is asked; it takes up a file changed on disk first, as
  // it does before a run. A file that parses is looked through for what the
  // program will not use as written, whoever wrote it (this page or another
  // program); a warning is shown again only when they change, or when a
  // save asks for them. `fresh`: the project listing is read again first,
  // as the prologue's file may have come or gone.
  async showConfigInUse({ fresh = false } = {}) {
    this.configAsks = (this.configAsks ?? 0) + 1;
    const ask = this.configAsks;
    const [state, disk] = await Promise.all([
      reported(async () => (await request("GET", "/config")).json()),
      this.configText(),
    ]);
    if (ask !== this.configAsks) return; // a later answer decides
    const key = `${CONFIG_FILE} not in use`;
    const warningsKey = `${CONFIG_FILE} warnings`;
    clearNotices(key);
    if (!state) return;
    const error = state.file_error ?? null;
    if (error !== null) {
      clearNotices(warningsKey);
      this.configWarned = null;
      const how = disk !== null && disk === readStored(CONFIG_SAVED_KEY) ? "saved" : "changed on disk";
      showNotice(`${CONFIG_FILE} ${how}; not in use until it parses: the server keeps ${settingsText(state)}.\n${error}`,
        key, "warning");
      return;
    }
    if (disk === null) return;
    const listed = fresh || disk !== this.configSeenText ? await this.files.refresh() : true;
    if (ask !== this.configAsks) return;
    this.configSeenText = disk;
    const fileAt = (path) => (listed ? this.files.kindAt(path) : null);
    const warnings = configWarnings(disk, fileAt);
    const shown = JSON.stringify(warnings);
    if (shown === this.configWarned) return;
    this.configWarned = shown;
    clearNotices(warningsKey);
    for (const warning of warnings) showNotice(`${CONFIG_FILE}: ${warning}`, warningsKey, "warning");
  }

  // quillspar.toml as it is on disk, or null when it cannot be read.
  async configText() {
    try {
      return await (await request("GET", "/file", { params: { path: CONFIG_FILE } })).text();
    } catch {
      return null;
    }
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
        if (this.configSeen) {
          this.output.append(`configuration reloaded: ${message.fps} fps`, "note");
          this.showConfigInUse();
        }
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
        this.output.append(message.exit_code === null ? "■ stopped" : `■ done, exit code ${message.exit_code}`,
          message.exit_code === 0 ? "note" : "stderr");
        if (this.runs.ended().all) {
          this.showRunning();
          this.startQueuedRun();
        }
        this.updateRunButton();
        break;
      case "tree": {
        this.output.append(`animation: ${plural(message.frame_count, "frame")}, ${plural(message.scenes.length, "scene")}`,
          "note");
        const run = this.runs.onWay[0] ?? { path: this.scriptPath, fps: this.fps };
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
