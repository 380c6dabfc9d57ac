// The project tree (GET /ls), the editor of one file (GET and PUT /file) and
// the creation of files and folders (POST /new-file, /new-dir).
//
// The open file may change on disk behind the page (another tab, another
// editor, git). The page reads it again when it saves, when a run starts,
// when the tab gets the focus and when the file list is refreshed: an editor
// without unsaved changes takes the new text, and one with unsaved changes
// is never saved over a newer text without the author's choice.
//
// Each save names the version of the file it was made over (the ETag that
// the last read or save of it gave); the server writes it only when the file
// is still that version, so that of two pages saving at one moment the
// later is refused and its author chooses, instead of one text being lost.

import { HttpError, reportFailure, request, reported } from "./api.js";

const $ = (id) => document.getElementById(id);

function joinPath(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

function parentDir(path) {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

// The path of every file of a listing (GET /ls).
export function listedPaths(entries) {
  const paths = [];
  const walk = (list, dir) => {
    for (const entry of list) {
      const path = joinPath(dir, entry.name);
      if (entry.is_dir) walk(entry.children ?? [], path);
      else paths.push(path);
    }
  };
  walk(entries, "");
  return paths;
}

// The version of a file that is not there: a save then wants no file either.
const ABSENT = "absent";

function preconditionOf(version) {
  if (version === ABSENT) return { "If-None-Match": "*" };
  return version ? { "If-Match": version } : {};
}

export class ProjectFiles {
  constructor({ onOpened, onSaved, onListed }) {
    this.onOpened = onOpened;
    this.onSaved = onSaved;
    this.onListed = onListed;
    this.entries = [];
    this.selectedDir = "";
    this.openPath = null;
    this.savedText = ""; // the open file's text as the page last read or wrote it on disk
    this.version = null; // the version of savedText on disk (ABSENT: no file), which a save expects to find
    this.diskText = null; // a newer text on disk while the editor has unsaved changes: the author chooses
    this.diskVersion = null; // the version of diskText, which "Keep mine and overwrite" saves over
    this.diskSteps = Promise.resolve(); // the open file's reads and writes, one after another
    this.sync = null; // what the bar under the editor's title says (showSync)
    this.lastStatus = null; // the status of the last refused listing
    this.lineCount = null; // the lines numbered beside the editor
    this.newKind = "file"; // what the name form makes: "file" or "dir"
    this.expanded = new Set(["scenes", "sequences"]);
    this.treeEl = $("file-tree");
    this.editor = $("editor");
    this.lines = $("editor-lines");
    this.editor.addEventListener("input", () => this.showDirty());
    this.editor.addEventListener("scroll", () => {
      this.lines.scrollTop = this.editor.scrollTop;
    });
    this.editor.addEventListener("keydown", (event) => this.editorKey(event));
    // Anywhere on the page, so that the browser's own "save page" never comes up instead.
    document.addEventListener("keydown", (event) => {
      // By the key's place as well: Shift and Caps Lock make event.key "S".
      const s = event.code === "KeyS" || event.key.toLowerCase() === "s";
      if ((event.ctrlKey || event.metaKey) && !event.altKey && s) {
        event.preventDefault();
        this.save();
      }
    });
    $("save-file").addEventListener("click", () => this.save());
    $("keep-mine").addEventListener("click", () => this.keepMine());
    $("load-disk").addEventListener("click", () => this.loadDisk());
    $("file-sync-close").addEventListener("click", () => this.showSync(null));
    // Back from another tab or program: what it may have changed shows at once.
    window.addEventListener("focus", () => this.checkDisk());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.checkDisk();
    });
    $("refresh-tree").addEventListener("click", () => this.refresh());
    $("new-file").addEventListener("click", () => this.askName("file"));
    $("new-dir").addEventListener("click", () => this.askName("dir"));
    $("new-item-form").addEventListener("submit", (event) => {
      event.preventDefault();
      this.createItem();
    });
    $("new-item-cancel").addEventListener("click", () => this.hideNameForm());
    window.addEventListener("beforeunload", (event) => {
      if (this.dirty) event.preventDefault();
    });
  }

  get dirty() {
    return this.openPath !== null && this.editor.value !== this.savedText;
  }

  // Paths of every listed file, for the run and export choices.
  filePaths() {
    return listedPaths(this.entries);
  }

  // What the listing holds at a project-relative path: "file", "dir" or
  // "none"; null where the listing cannot tell (it leaves out hidden names
  // and stops six levels down).
  kindAt(path) {
    const parts = path.split("/");
    if (parts.length > 6 || parts.some((p) => p.startsWith("."))) return null;
    let entries = this.entries;
    for (const [i, part] of parts.entries()) {
      const entry = entries.find((e) => e.name === part);
      if (!entry) return "none";
      if (i === parts.length - 1) return entry.is_dir ? "dir" : "file";
      if (!entry.is_dir) return "none";
      entries = entry.children ?? [];
    }
    return "none";
  }

  // Resolves to true when the listing arrived; lastStatus keeps the status of a refusal.
  async refresh() {
    this.lastStatus = null;
    const entries = await reported(async () => {
      try {
        return await (await request("GET", "/ls")).json();
      } catch (error) {
        this.lastStatus = error.status ?? null;
        throw error;
      }
    });
    if (entries === undefined) return false;
    this.entries = entries;
    this.renderTree();
    this.onListed(this.filePaths());
    this.checkDisk();
    return true;
  }

  renderTree() {
    const list = document.createElement("ul");
    list.className = "tree";
    this.renderEntries(list, this.entries, "");
    this.treeEl.replaceChildren(list);
    if (this.entries.length === 0) {
      const empty = document.createElement("p");
      empty.className = "hint";
      empty.textContent = "The project folder is empty.";
      this.treeEl.append(empty);
    }
  }

  renderEntries(list, entries, dir) {
    for (const entry of entries) {
      const path = joinPath(dir, entry.name);
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = entry.is_dir ? "entry dir" : "entry file";
      button.dataset.path = path;
      button.textContent = entry.name;
      item.append(button);
      if (entry.is_dir) {
        const open = this.expanded.has(path);
        button.classList.toggle("open", open);
        if (path === this.selectedDir) button.classList.add("selected");
        button.addEventListener("click", () => {
          if (this.expanded.has(path) && this.selectedDir === path) this.expanded.delete(path);
          else this.expanded.add(path);
          this.selectedDir = path;
          this.renderTree();
        });
        if (open) {
          const children = document.createElement("ul");
          this.renderEntries(children, entry.children ?? [], path);
          item.append(children);
        }
      } else {
        if (path === this.openPath) button.classList.add("selected");
        button.addEventListener("click", () => this.open(path));
      }
      list.append(item);
    }
  }

  async open(path) {
    if (path === this.openPath) return;
    if (this.dirty && !window.confirm(`Discard the unsaved changes to ${this.openPath}?`)) return;
    const disk = await reported(async () => this.readDisk(path, { missing: "throw" }));
    if (disk === undefined) return;
    const { text } = disk;
    this.openPath = path;
    this.savedText = text;
    this.version = disk.version;
    this.diskText = null;
    this.showSync(null);
    this.editor.value = text;
    this.editor.disabled = false;
    this.selectedDir = parentDir(path);
    $("editor-path").textContent = path;
    this.showDirty();
    this.renderTree();
    this.onOpened(path);
  }

  // Runs the disk steps of the open file one after another, so that no read
  // falls between the check of a save and its write.
  serially(step) {
    const done = this.diskSteps.then(step);
    this.diskSteps = done.catch(() => {});
    return done;
  }

  // A file on disk: { text, version }, or null when it is gone (or a thrown 404).
  async readDisk(path, { missing = "null" } = {}) {
    try {
      const response = await request("GET", "/file", { params: { path } });
      return { text: await response.text(), version: response.headers.get("ETag") };
    } catch (error) {
      if (missing === "null" && error instanceof HttpError && error.status === 404) return null;
      throw error;
    }
  }

  // Reads the open file again. Resolves to "same" (the disk holds what the
  // page last knew, or what the editor shows), "taken" (the editor had no
  // unsaved changes and took the new text), "conflict" (it has: the author
  // chooses), "gone", or null when nothing could be read.
  checkDisk() {
    return this.serially(() => this.compareWithDisk());
  }

  async compareWithDisk() {
    const path = this.openPath;
    if (path === null) return null;
    let disk;
    try {
      disk = await this.readDisk(path);
    } catch (error) {
      reportFailure(error);
      return null;
    }
    if (this.openPath !== path) return null;
    return this.takeDisk(path, disk);
  }

  // What the page does with the disk's file (read as `disk`): as compareWithDisk resolves.
  takeDisk(path, disk) {
    if (disk === null) {
      this.version = ABSENT;
      this.showSync({ kind: "note", text: `${path} is no longer on disk: Save writes it again.` });
      return "gone";
    }
    if (disk.text === this.savedText || disk.text === this.editor.value) {
      this.savedText = disk.text;
      this.version = disk.version;
      this.diskText = null;
      if (this.sync?.kind === "conflict") this.showSync(null);
      this.showDirty();
      return "same";
    }
    if (!this.dirty) {
      this.replaceText(disk.text, { undoable: false });
      this.savedText = disk.text;
      this.version = disk.version;
      this.diskText = null;
      this.showDirty();
      this.showSync({ kind: "note", text: `${path} changed on disk: the editor now shows the new text.` });
      return "taken";
    }
    this.diskText = disk.text;
    this.diskVersion = disk.version;
    this.showSync({
      kind: "conflict",
      text: `${path} changed on disk since this page read or saved it, and the editor has unsaved changes. `
        + "Nothing is saved until you choose:",
    });
    return "conflict";
  }

  // Saves the open file; resolves to true when it is on disk. A newer text
  // on disk is never saved over unless `overwrite` (the author chose to).
  save({ overwrite = false } = {}) {
    return this.serially(async () => {
      if (this.openPath === null) return false;
      if (!overwrite) {
        const found = await this.compareWithDisk();
        if (found === "conflict") return false;
        if (found === "taken") return true; // unchanged here: what is on disk now is what shows
      }
      const path = this.openPath;
      const text = this.editor.value;
      let expected = overwrite && this.diskText !== null ? this.diskVersion : this.version;
      let reply;
      try {
        for (;;) {
          try {
            reply = await request("PUT", "/file", { params: { path }, body: text, headers: preconditionOf(expected) });
            break;
          } catch (error) {
            if (!(error instanceof HttpError && error.status === 409)) throw error;
            const found = await this.refusedAsChanged(path, text, expected);
            if (typeof found !== "string") return found;
            expected = found; // rewritten with the text it had: saved over that version
          }
        }
      } catch (error) {
        // quillspar.toml that does not parse is on disk all the same: the server keeps the settings before it.
        if (error instanceof HttpError && error.status === 422 && error.headers?.get("ETag")) {
          this.took(path, text, error.headers.get("ETag"));
          this.onSaved(path, text, { refused: error.body });
          return true;
        }
        reportFailure(error);
        return false;
      }
      this.took(path, text, reply.headers.get("ETag"));
      this.onSaved(path, text, {});
      return true;
    });
  }

  // `text` is on disk as `version`.
  took(path, text, version) {
    if (this.openPath !== path) return;
    this.savedText = text;
    this.version = version;
    this.diskText = null;
    if (this.sync) this.showSync(null);
    this.showDirty();
  }

  // The server refused the save: the file changed since the page read it
  // (another page or program saved just before). The editor keeps the
  // author's text, and the author chooses as for any change on disk.
  // Resolves to true or false as save() does, or to the version to save
  // over again when the disk holds the very text the save was made over.
  async refusedAsChanged(path, text, expected) {
    let disk;
    try {
      disk = await this.readDisk(path);
    } catch (error) {
      reportFailure(error);
      return false;
    }
    if (this.openPath !== path) return false;
    if (disk !== null && disk.text === text) {
      this.took(path, text, disk.version); // the other save wrote this very text
      return true;
    }
    const over = expected === this.diskVersion && this.diskText !== null ? this.diskText : this.savedText;
    if (disk !== null && disk.text === over && disk.version !== expected) return disk.version;
    const found = this.takeDisk(path, disk);
    return found === "taken";
  }

  // The author's choice in a conflict: the editor's text goes to disk.
  async keepMine() {
    if (await this.save({ overwrite: true })) {
      this.showSync({ kind: "note", text: `${this.openPath} saved over the text on disk.` });
    }
  }

  // The other choice: the disk's text in the editor. The author's text stays
  // in the editor's undo history.
  loadDisk() {
    return this.serially(async () => {
      const disk = this.diskText;
      if (disk === null || this.openPath === null) return;
      this.replaceText(disk, { undoable: true });
      this.savedText = disk;
      this.diskText = null;
      this.showDirty();
      this.showSync({ kind: "note", text: `${this.openPath}: the disk's text is loaded; Ctrl+Z in the editor brings yours back.` });
    });
  }

  // Puts `text` in the editor; an undoable replacement is one step of the
  // editor's own undo history, which setting its value would clear.
  replaceText(text, { undoable }) {
    const editor = this.editor;
    if (editor.value === text) return;
    const caret = Math.min(editor.selectionStart, text.length);
    let done = false;
    if (undoable) {
      editor.focus();
      editor.select();
      done = document.execCommand("insertText", false, text) && editor.value === text;
    }
    if (!done) editor.value = text;
    editor.setSelectionRange(caret, caret);
    this.lineCount = null;
  }

  // The bar under the editor's title: a note ({ kind: "note", text }), the
  // two choices of a conflict ({ kind: "conflict", text }), or nothing.
  showSync(state) {
    this.sync = state;
    const bar = $("file-sync");
    bar.hidden = !state;
    if (!state) return;
    bar.className = `file-sync ${state.kind}`;
    $("file-sync-text").textContent = state.text;
    $("keep-mine").hidden = state.kind !== "conflict";
    $("load-disk").hidden = state.kind !== "conflict";
  }

  showDirty() {
    this.numberLines();
    $("save-file").disabled = this.openPath === null;
    $("editor-state").textContent = this.dirty ? "unsaved changes" : this.openPath ? "saved" : "";
  }

  numberLines() {
    const count = this.editor.value.split("\n").length;
    if (count === this.lineCount) return;
    this.lineCount = count;
    // One spare line, so that the numbers scroll as far as the text and its scroll bar.
    this.lines.textContent = `${Array.from({ length: count }, (_, i) => i + 1).join("\n")}\n `;
    this.lines.scrollTop = this.editor.scrollTop;
  }

  editorKey(event) {
    if (event.key === "Tab" && !event.shiftKey && !event.ctrlKey && !event.altKey) {
      // Python wants indentation, not a jump to the next control.
      event.preventDefault();
      this.editor.setRangeText("    ", this.editor.selectionStart, this.editor.selectionEnd, "end");
      this.showDirty();
    }
  }

  askName(kind) {
    this.newKind = kind;
    const where = this.selectedDir || "the project folder";
    $("new-item-label").textContent = kind === "dir" ? `New folder in ${where}:` : `New file in ${where}:`;
    $("new-item-form").hidden = false;
    $("new-item-name").value = "";
    $("new-item-name").focus();
  }

  hideNameForm() {
    $("new-item-form").hidden = true;
  }

  async createItem() {
    const name = $("new-item-name").value;
    const dir = this.selectedDir;
    const route = this.newKind === "dir" ? "/new-dir" : "/new-file";
    const made = await reported(async () => request("POST", route, { json: { dir, name } }));
    if (made === undefined) return;
    this.hideNameForm();
    if (dir) this.expanded.add(dir);
    if (this.newKind === "dir") this.expanded.add(joinPath(dir, name));
    if (await this.refresh()) {
      if (this.newKind === "file") await this.open(joinPath(dir, name));
      else this.selectedDir = joinPath(dir, name);
      this.renderTree();
    }
  }
}
