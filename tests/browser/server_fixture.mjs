// Starts the real program for the browser test: a project made by `init`,
// `open` on a free loopback port through the clone's `quillspar` wrapper
// (which points it at web/dist), start-up awaited by reading the banner.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const SOURCE_DIR = process.env.QS_SOURCE_DIR
  ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
export const SERVER = process.env.QS_SERVER ?? path.join(SOURCE_DIR, "build", "bin", "server");
const WRAPPER = path.join(SOURCE_DIR, "scripts", "quillspar");
const TOKEN = "browserTestToken0123456789abcdef";

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const stripAnsi = (text) => text.replace(/\x1b\[[0-9;]*m/g, "");

export class ServerUnavailable extends Error {}

export class ProjectServer {
  static async start() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "quillspar-browser-"));
    const project = path.join(root, "proj");
    const server = new ProjectServer(root, project);
    try {
      const init = spawnSync(SERVER, ["init", project], { encoding: "utf8" });
      if (init.status !== 0) throw new Error(`server init failed: ${init.stderr}`);
      await server.open();
    } catch (error) {
      server.stop();
      throw error;
    }
    return server;
  }

  constructor(root, project) {
    this.root = root;
    this.project = project;
    this.token = TOKEN;
  }

  async open() {
    const env = { ...process.env, QUILLSPAR_SERVER: SERVER, NO_COLOR: "1", QUILLSPAR_LOG: "warn" };
    delete env.QUILLSPAR_WEB_DIST; // the wrapper must find web/dist itself
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      const child = spawn(WRAPPER, ["open", "--port", String(port), "--token", TOKEN, this.project],
        { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      try {
        this.url = await readBanner(child, port);
        this.child = child;
        this.port = port;
        return;
      } catch (error) {
        killGroup(child);
        if (!(error instanceof ServerUnavailable) || !/cannot bind/.test(error.message) || attempt >= 2) throw error;
      }
    }
  }

  base() {
    return `http://127.0.0.1:${this.port}`;
  }

  api(route) {
    return `${this.base()}${route}${route.includes("?") ? "&" : "?"}token=${this.token}`;
  }

  // Whether the handler behind a route is in this build (501 means not yet).
  async landed(method, route, body) {
    const init = { method };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    const response = await fetch(this.api(route), init);
    await response.arrayBuffer();
    return response.status !== 501;
  }

  // Process ids of everything the server started that still runs.
  descendants() {
    const parents = new Map();
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        parents.set(Number(entry), ppid);
      } catch {
        // gone meanwhile
      }
    }
    const found = [];
    const walk = (pid) => {
      for (const [child, parent] of parents) {
        if (parent === pid) {
          found.push(child);
          walk(child);
        }
      }
    };
    walk(this.child.pid);
    return found;
  }

  file(relative) {
    return path.join(this.project, relative);
  }

  stop() {
    if (this.child) killGroup(this.child);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

function killGroup(child) {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // already gone
  }
}

// Resolves to the banner's address once `open` printed it; rejects when the
// program ends first (for instance a build whose `open` is not there yet).
function readBanner(child, port) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    let seen = false;
    const timer = setTimeout(() => reject(new Error(`no banner within 30 s; output: ${out}${err}`)), 30000);
    // Read to the end in every case: the log shares standard output.
    child.stdout.on("data", (chunk) => {
      if (seen) return;
      out += chunk;
      const match = stripAnsi(out).match(/(http:\/\/\S+?)\s*\?token=(\S+)/);
      if (match) {
        seen = true;
        clearTimeout(timer);
        if (!match[1].includes(`:${port}/`)) reject(new Error(`banner names another port: ${match[0]}`));
        else resolve(`${match[1]}?token=${match[2]}`);
      }
    });
    child.stderr.on("data", (chunk) => {
      if (err.length < 65536) err += chunk;
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new ServerUnavailable(`\`server open\` exited with status ${code}: ${(err || out).trim()}`));
    });
  });
}
