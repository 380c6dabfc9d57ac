// The project tree (GET /ls), the editor of one file (GET and PUT /file) and
// the creation of files and folders (POST /new-file, /new-dir).

import { reported, request } from "./api.js";

const $ = (id) => document.getElementById(id);

function joinPath(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

function parentDir(path) {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

export class ProjectFiles {
  constructor({ onOpened, onSaved }) {
    this.onOpened = onOpened;
    this.onSaved = onSaved;
    this.entries = [];
    this.selectedDir = "";
    this.openPath = null;
    this.savedText = "";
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
    const paths = [];
    const walk = (entries, dir) => {
      for (const entry of entries) {
        const path = joinPath(dir, entry.name);
        if (entry.is_dir) walk(entry.children ?? [], path);
        else paths.push(path);
      }
    };
    walk(this.entries, "");
    return paths;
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
    const text = await reported(async () => (await request("GET", "/file", { params: { path } })).text());
    if (text === undefined) return;
    this.openPath = path;
    this.savedText = text;
    this.editor.value = text;
    this.editor.disabled = false;
    this.selectedDir = parentDir(path);
    $("editor-path").textContent = path;
    this.showDirty();
    this.renderTree();
    this.onOpened(path);
  }

  // Saves the open file; resolves to true when it is on disk.
  async save() {
    if (this.openPath === null) return false;
    const path = this.openPath;
    const text = this.editor.value;
    const saved = await reported(async () => request("PUT", "/file", { params: { path }, body: text }));
    if (saved === undefined) return false;
    if (this.openPath === path) {
      this.savedText = text;
      this.showDirty();
    }
    this.onSaved(path);
    return true;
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
