// Starts the real program for the browser test: a project made by `init`
// beside a web/dist (a link to the checkout's), as a project made in the
// checkout lies; `open` on a free loopback port without QUILLSPAR_WEB_DIST, so
// it finds the front end by its default; start-up awaited by reading the banner.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const SOURCE_DIR = process.env.QS_SOURCE_DIR
  ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
export const SERVER = process.env.QS_SERVER ?? path.join(SOURCE_DIR, "build", "bin", "server");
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

// The program ended before it printed its banner.
class ServerUnavailable extends Error {}

export class ProjectServer {
  static async start() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "quillspar-browser-"));
    fs.mkdirSync(path.join(root, "web"));
    fs.symlinkSync(path.join(SOURCE_DIR, "web", "dist"), path.join(root, "web", "dist"));
    const project = path.join(root, "proj");
    const server = new ProjectServer(root, project);
    try {
      const init = spawnSync(SERVER, ["init", project], { encoding: "utf8" });
      if (init.status !== 0) throw new Error(`server init failed: ${init.stderr}`);
      await server.open();
    } catch (error) {
      await server.stop();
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
    const env = { ...process.env, NO_COLOR: "1", QUILLSPAR_LOG: "warn" };
    delete env.QUILLSPAR_WEB_DIST; // the default, ../web/dist beside the project, must find it
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      const child = spawn(SERVER, ["open", "--port", String(port), "--token", TOKEN, this.project],
        { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      try {
        this.url = await readBanner(child, port);
        this.child = child;
        this.port = port;
        return;
      } catch (error) {
        killGroup(child, "SIGKILL");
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

  // Ends the server with SIGTERM, so it can end its runs and remove their
  // files; what still runs after 5 s is killed.
  async stop() {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      killGroup(child, "SIGTERM");
      const timer = new Promise((resolve) => setTimeout(() => resolve("timeout"), 5000));
      if (await Promise.race([exited, timer]) === "timeout") killGroup(child, "SIGKILL");
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// Resolves to the banner's address once `open` printed it; rejects when the
// program ends first (for instance when the port is taken meanwhile).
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
