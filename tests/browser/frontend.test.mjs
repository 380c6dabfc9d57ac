// The front end in headless Chromium against the real program: `init`, `open`
// through the clone's wrapper, and a user's road from editing to exports.
// Parts whose server handlers are not in this build yet are skipped by name.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ProjectServer, SOURCE_DIR, ServerUnavailable } from "./server_fixture.mjs";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const ARTIFACTS = process.env.QS_ARTIFACTS ?? path.join(SOURCE_DIR, "build", "test-artifacts", "browser");
const SKIP_EXIT = 77; // CTest's SKIP_RETURN_CODE for this test

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("SKIP: playwright-core is not installed in tests/browser (scripts/install-deps.sh runs `npm ci` there)");
  process.exit(SKIP_EXIT);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is missing (Debian's chromium; scripts/install-deps.sh installs it)`);
  process.exit(SKIP_EXIT);
}

let server;
try {
  server = await ProjectServer.start();
} catch (error) {
  if (!(error instanceof ServerUnavailable)) throw error;
  console.log(`SKIP: the project server is not in this build: ${error.message}`);
  process.exit(SKIP_EXIT);
}

// Which handlers this build has: the routes answer 501 until theirs land.
const landed = {
  files: await server.landed("GET", "/ls") && await server.landed("GET", "/file?path=quillspar.toml"),
  save: await server.landed("POST", "/new-dir", { dir: "", name: "probe-dir" }),
  preview: await server.landed("GET", "/frame/0") && await server.landed("GET", "/tree/0")
    && await server.landed("GET", "/node-bounds"),
  pdf: await server.landed("POST", "/export-pdf", []),
  video: await server.landed("POST", "/export-video", []),
  seqVideo: await server.landed("POST", "/export-seq-video", []),
  player: await server.landed("POST", "/export-player", []),
};
fs.rmSync(server.file("probe-dir"), { recursive: true, force: true });
const needs = (...parts) => {
  const missing = parts.filter((p) => !landed[p]);
  return missing.length ? `its server handlers are not in this build yet (${missing.join(", ")}: 501)` : false;
};

let context;
let page;
let userData;
const pageErrors = [];

async function screenshot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

async function until(what, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const outputText = () => page.locator("#output").innerText();
const noticesText = () => page.locator("#notices").innerText();

async function openFile(relative) {
  await page.locator(`#file-tree button[data-path="${relative}"]`).click();
  await editorShows(relative);
}

// Makes a file or folder in the selected folder through the page's form.
async function makeItem(kind, name) {
  await page.locator(kind === "dir" ? "#new-dir" : "#new-file").click();
  await page.locator("#new-item-name").fill(name);
  await page.locator("#new-item-form button[type=submit]").click();
}

const editorShows = (relative) => until(`${relative} in the editor`,
  async () => (await page.locator("#editor-path").innerText()) === relative);

async function saveEditor(text) {
  await page.locator("#editor").fill(text);
  await page.locator("#editor").press("Control+s");
  await until("the save", async () => (await page.locator("#editor-state").innerText()) === "saved");
}

async function runOpenScript() {
  const before = (await outputText()).split("■").length;
  await page.locator("#run").click();
  await until("the run's end", async () => (await outputText()).split("■").length > before, 30000);
}

before(async () => {
  userData = fs.mkdtempSync(path.join(os.tmpdir(), "quillspar-chromium-"));
  context = await chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport: { width: 1400, height: 1000 },
  });
  page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
});

after(async () => {
  await context?.close();
  if (userData) fs.rmSync(userData, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  server.stop();
});

describe("front end in Chromium", () => {
  test("without the token the page shows the 401", async () => {
    await page.goto(`${server.base()}/`);
    await until("the 401 notice", async () => /401/.test(await noticesText()));
    assert.match(await noticesText(), /GET \/ls: 401/);
    await screenshot("no-token");
  });

  test("the banner's address connects the run channel", async () => {
    await page.goto(server.url);
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("the config message", async () => (await page.locator("#fps").innerText()) === "24 fps");
  });

  test("the page lists the project and opens the scene", { skip: needs("files") }, async () => {
    await page.locator('#file-tree button[data-path="quillspar.toml"]').waitFor();
    await editorShows("scenes/scene1.qspy");
    assert.equal(await page.locator("#editor").inputValue(), fs.readFileSync(server.file("scenes/scene1.qspy"), "utf8"));
    await screenshot("opened");
  });

  test("a failed request shows its status and text", { skip: needs("files") }, async () => {
    await makeItem("file", "..");
    await until("the refusal", async () => /POST \/new-file: 400 invalid path/.test(await noticesText()));
  });

  test("edits are saved to disk, new files and folders are made", { skip: needs("files", "save") }, async () => {
    await openFile("scenes/scene1.qspy");
    const scene = 'print("hello from the scene")\nwith Scene():\n    stext("Hello world!").fade_out()\n';
    await saveEditor(scene);
    assert.equal(fs.readFileSync(server.file("scenes/scene1.qspy"), "utf8"), scene);

    await page.locator('#file-tree button[data-path="scenes"]').click();
    await makeItem("dir", "extra");
    await page.locator('#file-tree button[data-path="scenes/extra"]').waitFor();
    await makeItem("file", "notes.txt");
    await editorShows("scenes/extra/notes.txt");
    assert.ok(fs.statSync(server.file("scenes/extra")).isDirectory());
    assert.equal(fs.readFileSync(server.file("scenes/extra/notes.txt"), "utf8"), "");
  });

  test("a run streams its output and the slider changes the preview",
    { skip: needs("files", "save", "preview") }, async () => {
      await openFile("scenes/scene1.qspy");
      await runOpenScript();
      const output = await outputText();
      assert.match(output, /hello from the scene/);
      assert.match(output, /animation: 24 frames, 1 scene/);
      assert.match(output, /■ done, exit code 0/);
      const frameBytes = async (n) => {
        await until(`frame ${n} shown`, async () => (await page.locator("#preview-image").getAttribute("data-frame"))
          === String(n));
        return page.evaluate(async () => {
          const blob = await (await fetch(document.getElementById("preview-image").src)).blob();
          return Array.from(new Uint8Array(await blob.arrayBuffer())).join(",");
        });
      };
      const first = await frameBytes(0);
      await page.locator("#frame-slider").fill("23");
      const last = await frameBytes(23);
      assert.notEqual(first, last, "the faded last frame differs from the first");
      await page.locator("#prev-cue").click();
      await frameBytes(0);
      await until("the scene tree", async () => /text #\d+/.test(await page.locator("#scene-tree").innerText()));
      assert.ok(await page.locator("#bounds-overlay rect").count() > 0, "node bounds are drawn");
      await screenshot("preview");
    });

  test("a script error reaches the output", { skip: needs("files", "save") }, async () => {
    await page.locator('#file-tree button[data-path="scenes"]').click();
    await makeItem("file", "broken.qspy");
    await editorShows("scenes/broken.qspy");
    await saveEditor("with Scene():\n    1 / 0\n");
    await runOpenScript();
    const output = await outputText();
    assert.match(output, /ZeroDivisionError/);
    assert.match(output, /■ done, exit code 1/);
  });

  test("saving quillspar.toml shows the new configuration", { skip: needs("files", "save") }, async () => {
    await openFile("quillspar.toml");
    const text = (await page.locator("#editor").inputValue()).replace("fps = 24", "fps = 30");
    await saveEditor(text);
    await until("the config message", async () => (await page.locator("#fps").innerText()) === "30 fps");
    assert.match(await outputText(), /configuration reloaded: 30 fps/);
    assert.equal(await page.locator("#export-pdf input[name=fps]").inputValue(), "30");
  });

  test("a PDF export lands in exports/", { skip: needs("files", "pdf") }, async () => {
    await page.locator("#export-pdf input[name=seq_path]").fill("sequences/sequence1.qssq");
    await page.locator("#export-pdf select[name=frame_selection]").selectOption("all");
    await page.locator("#export-pdf button[type=submit]").click();
    const status = page.locator("#export-pdf .export-status");
    await until("the PDF export", async () => /saved|failed|POST/.test(await status.innerText()), 60000);
    assert.match(await status.innerText(), /saved exports\/slides\.pdf/);
    const pdf = fs.readFileSync(server.file("exports/slides.pdf"));
    assert.equal(pdf.subarray(0, 5).toString(), "%PDF-");
    await until("exports in the tree", () => page.locator('#file-tree button[data-path="exports"]').count());
  });

  test("a video export shows progress and lands in exports/", { skip: needs("files", "preview", "video") },
    async () => {
      const form = page.locator("#export-video");
      await form.locator("input[name=filename]").fill("clip.mp4");
      await form.locator("button[type=submit]").click();
      const status = form.locator(".export-status");
      await until("the video export", async () => /saved|failed/.test(await status.innerText()), 120000);
      assert.match(await status.innerText(), /saved exports\/clip\.mp4/);
      assert.equal(await form.locator("progress").evaluate((bar) => bar.value === bar.max && bar.max > 0), true);
      assert.ok(fs.statSync(server.file("exports/clip.mp4")).size > 0);
      const probe = spawnSync("ffprobe", ["-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
        "-of", "csv=p=0", server.file("exports/clip.mp4")], { encoding: "utf8" });
      if (probe.status === 0) assert.equal(probe.stdout.trim(), "24");
      await screenshot("exported");
    });

  test("the sequence exports land in exports/", { skip: needs("files", "seqVideo", "player") }, async () => {
    const exportFrom = async (formId, pattern) => {
      const form = page.locator(`#${formId}`);
      await form.locator("input[name=seq_path]").fill("sequences/sequence1.qssq");
      await form.locator("button[type=submit]").click();
      const status = form.locator(".export-status");
      await until(`the ${formId}`, async () => /saved|failed|POST/.test(await status.innerText()), 120000);
      assert.match(await status.innerText(), pattern);
    };
    await exportFrom("export-seq-video", /saved exports\/sequence\.mp4/);
    assert.ok(fs.statSync(server.file("exports/sequence.mp4")).size > 0);
    await exportFrom("export-player", /saved exports\/show\.qspkg/);
    assert.equal(fs.readFileSync(server.file("exports/show.qspkg")).subarray(0, 2).toString(), "PK");
  });

  test("no process of a run is left behind", async () => {
    await until("the server's children to end", () => server.descendants().length === 0, 10000);
  });

  test("the page itself raised no error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
