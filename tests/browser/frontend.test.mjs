// The front end in headless Chromium against the real program: `init`, `open`
// finding web/dist by its default, and a user's road from editing to exports.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { openBrowser, screenshot as shot, until } from "./chromium.mjs";
import { ProjectServer, SOURCE_DIR } from "./server_fixture.mjs";

const server = await ProjectServer.start();

let browser;
let page;

const screenshot = (name) => shot(page, name);

const outputText = () => page.locator("#output").innerText();
const EXPORT_BUTTONS = "form.export button[type=submit]";
const exportButtonsDisabled = () => page.locator(EXPORT_BUTTONS)
  .evaluateAll((buttons) => buttons.map((b) => b.disabled));

async function apiJson(route) {
  const response = await fetch(server.api(route));
  if (!response.ok) assert.fail(`${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

// The page's box of a node in scene units, as drawn over the preview.
const drawnBox = (id) => page.locator(`#bounds-overlay rect[data-id="${id}"]`).evaluate((r) => ({
  x: Number(r.getAttribute("x")), y: Number(r.getAttribute("y")),
  width: Number(r.getAttribute("width")), height: Number(r.getAttribute("height")),
}));

const shownFrame = () => page.locator("#preview-image").getAttribute("data-frame");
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

async function runOpenScript(start = () => page.locator("#run").click()) {
  const before = (await outputText()).split("■").length;
  await start();
  await until("the run's end", async () => (await outputText()).split("■").length > before, 30000);
}

const shownFrameIs = (n) => until(`frame ${n} shown`, async () => (await shownFrame()) === String(n));

before(async () => {
  browser = await openBrowser();
  ({ page } = browser);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

describe("front end in Chromium", () => {
  test("without the token the page shows the 401", async () => {
    await page.goto(`${server.base()}/`);
    await until("the 401 notice", async () => /401/.test(await noticesText()));
    assert.match(await noticesText(), /GET \/ls: 401/);
    assert.match(await noticesText(), /the address that `quillspar open` printed/, "names the README's command");
    assert.doesNotMatch(await noticesText(), /server open/);
    assert.deepEqual(await exportButtonsDisabled(), [true, true, true, true], "no export while not connected");
    await screenshot("no-token");
  });

  test("the banner's address connects the run channel", async () => {
    await page.goto(server.url);
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("the config message", async () => (await page.locator("#fps").innerText()) === "24 fps");
    assert.deepEqual(await exportButtonsDisabled(), [false, false, false, false], "exports open once connected");
  });

  test("before the first run the preview gives a hint, not an error", async () => {
    const hint = page.locator("#preview-hint");
    await until("the hint", () => hint.isVisible());
    assert.match(await hint.innerText(), /run the scene to preview it/);
    assert.doesNotMatch(await hint.innerText(), /404|GET/);
    assert.doesNotMatch(await noticesText(), /404|\/frame/);
    assert.equal(await page.locator("#frame-slider").isDisabled(), true);
    await screenshot("first-load");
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
    assert.match(await noticesText(), /POST \/new-file: 400/, "another route's success leaves the notice");
    await makeItem("file", "notes.txt");
    await editorShows("scenes/extra/notes.txt");
    assert.ok(fs.statSync(server.file("scenes/extra")).isDirectory());
    assert.equal(fs.readFileSync(server.file("scenes/extra/notes.txt"), "utf8"), "");
    await until("the notice of the refused file to go", async () => !/new-file/.test(await noticesText()));
  });

  test("Ctrl+S saves with Shift or Caps Lock too", async () => {
    // "Control+S" sends the key "S" without Shift, as Caps Lock does.
    for (const [keys, text] of [["Control+s", "plain\n"], ["Control+Shift+S", "shift\n"], ["Control+S", "caps\n"]]) {
      await page.locator("#editor").fill(text);
      assert.equal(await page.locator("#editor-state").innerText(), "unsaved changes");
      await page.locator("#editor").press(keys);
      await until(`the save by ${keys}`, async () => (await page.locator("#editor-state").innerText()) === "saved");
      assert.equal(fs.readFileSync(server.file("scenes/extra/notes.txt"), "utf8"), text, keys);
    }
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
    assert.equal(await page.locator("#preview-hint").isVisible(), false);
    await screenshot("preview");
  });

  test("the frame slider stays usable in a 1024-px-wide window", async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    try {
      const slider = page.locator("#frame-slider");
      const box = await until("the slider laid out", async () => {
        const b = await slider.boundingBox();
        return b && b.width > 0 ? b : null;
      });
      assert.ok(box.width >= 250, `the slider is ${box.width} px wide`);
      // Dragged by the pointer to its right end: the last frame.
      await page.mouse.move(box.x + 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width + 20, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      await shownFrameIs(23);
      await screenshot("narrow-window");
    } finally {
      await page.setViewportSize({ width: 1400, height: 1000 });
    }
  });

  test("a reload restores the whole preview, or shows the run-the-scene state", async () => {
    await page.locator("#frame-slider").fill("17");
    await shownFrameIs(17);
    const state = async () => ({
      slider: await page.locator("#frame-slider").evaluate((s) => [s.value, s.max, s.disabled]),
      label: await page.locator("#frame-label").innerText(),
      keys: await page.locator("#key-list").innerText(),
      cues: await page.locator("#cue-list").innerText(),
      frame: await shownFrame(),
    });
    const before = await state();
    assert.deepEqual(before.slider, ["17", "23", false]);
    await page.reload();
    await shownFrameIs(17);
    assert.deepEqual(await state(), before);
    assert.equal(await page.locator("#preview-hint").isVisible(), false);
    await screenshot("reloaded");

    // Without what the page kept, it cannot tell what the server holds: no half state.
    await page.evaluate(() => window.localStorage.clear());
    await page.reload();
    const hint = page.locator("#preview-hint");
    await until("the run-the-scene state", () => hint.isVisible());
    assert.match(await hint.innerText(), /run the scene to preview it/);
    assert.deepEqual(await state(), {
      slider: ["0", "0", true], label: "", keys: "", cues: "", frame: null,
    });
    assert.equal(await page.locator("#bounds-overlay rect").count(), 0);
    assert.equal(await page.locator("#scene-tree").innerText(), "");
    await screenshot("reloaded-without-state");

    await editorShows("scenes/scene1.qspy");
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await runOpenScript();
    await shownFrameIs(0);
  });

  test("a script error reaches the output; the editor numbers its lines and does not wrap", async () => {
    await page.locator('#file-tree button[data-path="scenes"]').click();
    await makeItem("file", "broken.qspy");
    await editorShows("scenes/broken.qspy");
    const long = `# ${"a long comment that runs past the editor's right edge ".repeat(6)}`;
    await saveEditor(`${long}\nwith Scene():\n    1 / 0\n`);
    await runOpenScript();
    const output = await outputText();
    assert.match(output, /ZeroDivisionError/);
    assert.match(output, /line 3/);
    assert.match(output, /■ done, exit code 1/);
    assert.equal((await page.locator("#editor-lines").innerText()).trim(), "1\n2\n3\n4");
    assert.ok(await page.locator("#editor").evaluate((e) => e.scrollWidth > e.clientWidth),
      "the long line runs on to the right instead of wrapping");
    await screenshot("editor-lines");
  });

  test("saving quillspar.toml shows the new configuration", async () => {
    await openFile("quillspar.toml");
    const text = (await page.locator("#editor").inputValue()).replace("fps = 24", "fps = 30");
    await saveEditor(text);
    await until("the config message", async () => (await page.locator("#fps").innerText()) === "30 fps");
    assert.match(await outputText(), /configuration reloaded: 30 fps/);
    assert.equal(await page.locator("#export-pdf input[name=fps]").inputValue(), "30");
    const stale = page.locator("#fps-stale");
    assert.equal(await stale.isVisible(), true);
    assert.match(await stale.innerText(), /loaded animation was made at 24 fps; quillspar\.toml now says 30 fps/);
    assert.equal(await page.locator("#run-again").innerText(), "Run scenes/scene1.qspy again");
    assert.equal(await page.locator("#export-video input[name=fps]").inputValue(), "24",
      "the loaded animation's video keeps its rate, and so its length");
    await screenshot("fps-changed");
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
    const rate = spawnSync("ffprobe", ["-v", "error", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0",
      server.file("exports/clip.mp4")], { encoding: "utf8" });
    assert.equal(rate.stdout.trim(), "24/1", "made at the loaded animation's rate, not the new one");
    await screenshot("exported");
  });

  test("running again after the fps change loads the animation at the new rate", async () => {
    await runOpenScript(() => page.locator("#run-again").click());
    assert.match(await outputText(), /animation: 30 frames, 1 scene/);
    await until("the notice to go", async () => !(await page.locator("#fps-stale").isVisible()));
    assert.equal(await page.locator("#export-video input[name=fps]").inputValue(), "30");
    await until("the new frame count", async () => (await page.locator("#frame-slider").getAttribute("max")) === "29");
  });

  test("node bounds: boxes of the drawn nodes only, text children placed, names on hover", async () => {
    await page.locator('#file-tree button[data-path="scenes"]').click();
    await makeItem("file", "bounds.qspy");
    await editorShows("scenes/bounds.qspy");
    await saveEditor([
      "with Scene(width=400, height=300, frames=1):",
      '    rect(40, 30, x=10, y=10, fill_color="#ff0000")',
      '    rect(60, 40, x=300, y=200, fill_color="#0000ff", start=5)',
      "    rect(0, 0, x=200, y=100)",
      '    group(rect(20, 20, x=5, y=5, fill_color="#00aa00"), x=200, y=20, width=50, height=50)',
      '    text(t_span("Top"), t_group(t_span("ab"), t_span("cd", fill_color="#aa0000")), x=120, y=150, font_size=20)',
      "",
    ].join("\n"));
    // Shift held: Ctrl+Enter runs all the same.
    await runOpenScript(() => page.locator("#editor").press("Control+Shift+Enter"));
    assert.match(await outputText(), /animation: 1 frame, 1 scene/);
    await shownFrameIs(0);

    const tree = await apiJson("/tree/0");
    const bounds = await apiJson("/node-bounds?frame=0");
    const roots = tree.children;
    const red = roots.find((n) => n.kind === "rect" && n.x === 10);
    const dot = roots.find((n) => n.kind === "rect" && n.width === 0);
    const group = roots.find((n) => n.kind === "group");
    const textNode = roots.find((n) => n.kind === "text");
    const [top, tgroup] = textNode.children;
    const [ab, cd] = tgroup.children;
    const inTree = new Set([red, dot, group, group.children[0], textNode, top, tgroup, ab, cd].map((n) => n.id));
    const hidden = Object.keys(bounds).map(Number).find((id) => !inTree.has(id));
    assert.ok(hidden !== undefined, "the server gives a box for the node not drawn yet");

    await until("the boxes", async () => (await page.locator("#bounds-overlay rect").count()) > 0);
    const drawn = (await page.locator("#bounds-overlay rect").evaluateAll((rects) => rects.map((r) => Number(r.dataset.id))))
      .sort((a, b) => a - b);
    const expected = [red, group, group.children[0], textNode, top, tgroup, ab, cd].map((n) => n.id).sort((a, b) => a - b);
    assert.deepEqual(drawn, expected, "no box for the node that starts later, none for the 0 × 0 one");

    const near = (got, want, what) => {
      for (const key of ["x", "y", "width", "height"]) {
        assert.ok(Math.abs(got[key] - want[key]) < 0.01, `${what} ${key}: ${got[key]}, expected ${want[key]}`);
      }
    };
    near(await drawnBox(red.id), { x: 10, y: 10, width: 40, height: 30 }, "the red rect");
    near(await drawnBox(group.children[0].id), { x: 205, y: 25, width: 20, height: 20 }, "the rect in the group");
    const textBox = bounds[textNode.id];
    assert.equal(bounds[top.id].x, 0, "the server places text children at the origin");
    // Blocks stand one below the other from the text's corner; spans follow one another on a line.
    near(await drawnBox(top.id), { ...bounds[top.id], x: textBox.x, y: textBox.y }, "the first block");
    const second = { x: textBox.x, y: textBox.y + bounds[top.id].height };
    near(await drawnBox(tgroup.id), { ...bounds[tgroup.id], ...second }, "the second block");
    near(await drawnBox(ab.id), { ...bounds[ab.id], ...second }, "its first span");
    near(await drawnBox(cd.id), { ...bounds[cd.id], x: second.x + bounds[ab.id].width, y: second.y }, "its second span");
    assert.ok(Math.abs(bounds[ab.id].width + bounds[cd.id].width - bounds[tgroup.id].width) < 0.5,
      "the spans fill their line");

    await page.locator(`#bounds-overlay rect[data-id="${red.id}"]`).hover();
    const label = page.locator("#bounds-label");
    await until("the name of the hovered box", () => label.isVisible());
    assert.equal(await label.innerText(), `rect #${red.id}`);
    assert.match(await page.locator(`#bounds-overlay rect[data-id="${cd.id}"] title`).textContent(),
      new RegExp(`^t_span #${cd.id}: `));
    await screenshot("bounds-hover");
  });

  test("key frames are explained where they show", async () => {
    const meaning = /frames where a node appears or disappears/;
    assert.match(await page.locator("#key-list").innerText(), /^key frames: 0, 5$/);
    for (const id of ["key-list", "prev-key", "next-key"]) {
      assert.match(await page.locator(`#${id}`).getAttribute("title"), meaning, id);
    }
    const readme = fs.readFileSync(path.join(SOURCE_DIR, "README.md"), "utf8").replace(/\s+/g, " ");
    assert.match(readme, /key frames[^.]*frames where a node appears or disappears/i);
  });

  test("scale 1 and 2 show the frame 1:1 and 2:1 in a scrolling stage, fit fits", async () => {
    const stage = page.locator("#preview-stage");
    const look = async () => page.evaluate(() => {
      const img = document.getElementById("preview-image");
      const stageEl = document.getElementById("preview-stage");
      const red = document.querySelector("#bounds-overlay rect[x='10']").getBoundingClientRect();
      return {
        width: img.getBoundingClientRect().width, natural: img.naturalWidth / window.devicePixelRatio,
        scrolls: stageEl.scrollWidth > stageEl.clientWidth, room: stageEl.clientWidth, redWidth: red.width,
      };
    });
    for (const [scale, width] of [["1", 400], ["2", 800]]) {
      await page.locator("#preview-scale").selectOption(scale);
      const shown = await until(`scale ${scale}`, async () => {
        const l = await look();
        return Math.abs(l.width - width) < 0.5 && Math.abs(l.natural - width) < 0.5 ? l : null;
      });
      assert.ok(Math.abs(shown.redWidth - 40 * Number(scale)) < 1, `the boxes follow: ${shown.redWidth}`);
      assert.equal(shown.scrolls, width > shown.room, `at ${scale} the stage scrolls when the frame is wider`);
      await screenshot(`scale-${scale}`);
    }
    assert.ok((await look()).scrolls, "2:1 is wider than the panel here");
    await stage.evaluate((el) => { el.scrollLeft = el.scrollWidth; });
    await page.locator("#preview-scale").selectOption("fit");
    const fitted = await until("fit", async () => {
      const l = await look();
      return l.width <= l.room && !l.scrolls && l.width > l.room - 40 ? l : null;
    });
    assert.ok(Math.abs(fitted.redWidth - 40 * fitted.width / 400) < 1);
  });

  test("the sequence video's size defaults to its largest scene, and can be cleared", async () => {
    await page.locator('#file-tree button[data-path="sequences"]').click();
    await makeItem("file", "two.qssq");
    await editorShows("sequences/two.qssq");
    await saveEditor('{"scene_files": ["scenes/never.qspy", "scenes/scene1.qspy", "scenes/bounds.qspy"]}\n');
    const form = page.locator("#export-seq-video");
    const size = async () => [await form.locator("input[name=width]").inputValue(),
      await form.locator("input[name=height]").inputValue()];
    await form.locator("input[name=seq_path]").fill("sequences/two.qssq");
    await until("the largest scene's size", async () => (await size()).join("x") === "400x300");
    const note = await form.locator(".size-note").innerText();
    assert.match(note, /400 × 300: the largest scene of the sequence/);
    assert.match(note, /not counted: scenes\/never\.qspy/);
    await form.locator(".size-note").scrollIntoViewIfNeeded();
    await screenshot("sequence-size");

    // The size goes into the export: scene1 (300 × 200) is letterboxed into 400 × 300.
    await saveEditor('{"scene_files": ["scenes/scene1.qspy", "scenes/bounds.qspy"]}\n');
    await until("the note without the missing script", async () => !/never/.test(await form.locator(".size-note").innerText()));
    await form.locator("input[name=filename]").fill("letterboxed.mp4");
    await form.locator("button[type=submit]").click();
    const status = form.locator(".export-status");
    await until("the sequence export", async () => /saved|failed/.test(await status.innerText()), 120000);
    assert.match(await status.innerText(), /saved exports\/letterboxed\.mp4/);
    const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
      server.file("exports/letterboxed.mp4")], { encoding: "utf8" });
    assert.equal(probe.stdout.trim(), "400,300");
    await form.locator("input[name=filename]").fill("sequence.mp4");

    await form.locator("input[name=width]").fill("");
    await form.locator("input[name=height]").fill("");
    await form.locator("input[name=seq_path]").fill("sequences/sequence1.qssq");
    await until("the other sequence's note", async () => /300 × 200/.test(await form.locator(".size-note").innerText()));
    assert.deepEqual(await size(), ["", ""], "cleared fields stay cleared");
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
    assert.deepEqual(browser.pageErrors, []);
  });
});
