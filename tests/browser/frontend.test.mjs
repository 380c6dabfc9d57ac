// The front end in headless Chromium against the real program: `init`, `open`
// finding web/dist by its default, and a user's road from editing to exports.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ProjectServer, SOURCE_DIR } from "./server_fixture.mjs";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const ARTIFACTS = process.env.QS_ARTIFACTS ?? path.join(SOURCE_DIR, "build", "test-artifacts", "browser");

// A missing prerequisite fails the test and says what to install.
function missing(what) {
  console.error(`FAIL: ${what}`);
  process.exit(1);
}

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (error) {
  missing(`playwright-core cannot be loaded from tests/browser/node_modules (${error.code ?? error.message}): `
    + "run `npm ci --no-audit --no-fund` in tests/browser (scripts/install-deps.sh does)");
}
if (!fs.existsSync(CHROMIUM)) {
  missing(`${CHROMIUM} is missing: install Debian's chromium package (scripts/install-deps.sh does)`);
}

const server = await ProjectServer.start();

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
  // The server renders with the fixture font; the page's own text uses the system fonts.
  const browserEnv = { ...process.env };
  delete browserEnv.FONTCONFIG_FILE;
  context = await chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport: { width: 1400, height: 1000 },
    env: browserEnv,
  });
  page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
});

after(async () => {
  await context?.close();
  if (userData) fs.rmSync(userData, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  await server.stop();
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

  test("the page lists the project and opens the scene", async () => {
    await page.locator('#file-tree button[data-path="quillspar.toml"]').waitFor();
    await editorShows("scenes/scene1.qspy");
    assert.equal(await page.locator("#editor").inputValue(), fs.readFileSync(server.file("scenes/scene1.qspy"), "utf8"));
    await screenshot("opened");
  });

  test("a failed request shows its status and text", async () => {
    await makeItem("file", "..");
    await until("the refusal", async () => /POST \/new-file: 400 invalid path/.test(await noticesText()));
  });

  test("edits are saved to disk, new files and folders are made", async () => {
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

  test("a run streams its output and the slider changes the preview", async () => {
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

  test("a script error reaches the output", async () => {
    await page.locator('#file-tree button[data-path="scenes"]').click();
    await makeItem("file", "broken.qspy");
    await editorShows("scenes/broken.qspy");
    await saveEditor("with Scene():\n    1 / 0\n");
    await runOpenScript();
    const output = await outputText();
    assert.match(output, /ZeroDivisionError/);
    assert.match(output, /■ done, exit code 1/);
  });

  test("saving quillspar.toml shows the new configuration", async () => {
    await openFile("quillspar.toml");
    const text = (await page.locator("#editor").inputValue()).replace("fps = 24", "fps = 30");
    await saveEditor(text);
    await until("the config message", async () => (await page.locator("#fps").innerText()) === "30 fps");
    assert.match(await outputText(), /configuration reloaded: 30 fps/);
    assert.equal(await page.locator("#export-pdf input[name=fps]").inputValue(), "30");
  });

  test("a PDF export lands in exports/", async () => {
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

  test("a video export shows progress and lands in exports/", async () => {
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
    assert.equal(probe.status, 0, `ffprobe (Debian's ffmpeg) did not run: ${probe.error?.message ?? probe.stderr}`);
    assert.equal(probe.stdout.trim(), "24");
    await screenshot("exported");
  });

  test("the sequence exports land in exports/", async () => {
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
