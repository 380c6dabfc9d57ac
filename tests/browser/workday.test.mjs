// The page through an author's working day, in headless Chromium against the
// real program: files changed behind the page or in a second tab, a second
// page on the server's animation, runs that show they are running, exports
// over a reload, forms that catch what ffmpeg refuses, and quillspar.toml's
// warnings at save.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { openBrowser, screenshot as shot, until } from "./chromium.mjs";
import { ProjectServer } from "./server_fixture.mjs";

const server = await ProjectServer.start();

let browser;
let page;
const failedLoads = new Map(); // page -> responses of 400 and more, and console errors

const EXPORT_ROUTES = /\/export-(video|seq-video|pdf|player)\?/;

// Watches a page's failed requests (its workers' included) and console errors.
function watch(p) {
  const failed = [];
  failedLoads.set(p, failed);
  p.on("response", (response) => {
    if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
  });
  p.on("console", (message) => {
    if (message.type() === "error") failed.push(`console: ${message.text()}`);
  });
  p.on("pageerror", (error) => failed.push(`page error: ${error.message}`));
  return p;
}

before(async () => {
  browser = await openBrowser();
  page = watch(browser.page);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// A second page of the same browser (one profile, as a second tab is).
async function secondPage() {
  const other = watch(await browser.context.newPage());
  await other.goto(server.url);
  await until("the second page's socket", async () => (await other.locator("#connection").innerText()) === "connected");
  return other;
}

const editorPath = (p = page) => p.locator("#editor-path").innerText();
const editorText = (p = page) => p.locator("#editor").inputValue();
const editorState = (p = page) => p.locator("#editor-state").innerText();
const syncText = (p = page) => p.locator("#file-sync-text").innerText();
const outputLines = (p = page) => p.evaluate(() => [...document.querySelectorAll("#output .line")]
  .flatMap((el) => el.textContent.split("\n")));

async function openFile(relative, p = page) {
  await p.locator(`#file-tree button[data-path="${relative}"]`).click();
  await until(`${relative} in the editor`, async () => (await editorPath(p)) === relative);
}

// Writes a file of the project as another program would, and lists it in the page.
async function writeAndList(relative, text, p = page) {
  fs.writeFileSync(server.file(relative), text);
  await p.locator("#refresh-tree").click();
  await p.locator(`#file-tree button[data-path="${relative}"]`).waitFor();
}

// The author comes back to the page from another tab or program.
async function comeBack(p = page) {
  await p.bringToFront();
  await p.evaluate(() => window.dispatchEvent(new Event("focus")));
}

async function runToEnd(p = page) {
  const ends = (await outputLines(p)).filter((l) => l.startsWith("■")).length;
  await p.locator("#editor").press("Control+Enter");
  await until("the run's end", async () => (await outputLines(p)).filter((l) => l.startsWith("■")).length > ends, 60000);
}

const sliderMax = (p = page) => p.locator("#frame-slider").getAttribute("max");
const shownFrame = (p = page) => p.locator("#preview-image").getAttribute("data-frame");

describe("an author's working day", () => {
  test("the page opens on the project", async () => {
    await page.goto(server.url);
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("the scene in the editor", async () => (await editorPath()) === "scenes/scene1.qspy");
  });

  test("a file changed on disk: an editor without unsaved changes takes the new text", async () => {
    await writeAndList("scenes/notes.qspy", 'print("first")\nwith Scene():\n    stext("first")\n');
    await openFile("scenes/notes.qspy");
    // Another editor writes the file; the author comes back to the page.
    const second = 'print("second, written by another editor")\nwith Scene():\n    stext("second")\n';
    fs.writeFileSync(server.file("scenes/notes.qspy"), second);
    await comeBack();
    await until("the new text", async () => (await editorText()) === second);
    assert.equal(await editorState(), "saved");
    assert.equal(await syncText(), "scenes/notes.qspy changed on disk: the editor now shows the new text.");
    await shot(page, "disk-changed-note");

    // The file list's refresh notices too.
    const third = 'print("third, from git")\nwith Scene():\n    stext("third")\n';
    fs.writeFileSync(server.file("scenes/notes.qspy"), third);
    await page.locator("#refresh-tree").click();
    await until("the refreshed text", async () => (await editorText()) === third);

    // Ctrl+Enter runs what the editor shows: the disk's newer text, taken first.
    const fourth = 'print("fourth, run as shown")\nwith Scene():\n    stext("fourth")\n';
    fs.writeFileSync(server.file("scenes/notes.qspy"), fourth);
    await runToEnd();
    assert.equal(await editorText(), fourth);
    const lines = await outputLines();
    assert.ok(lines.includes("fourth, run as shown"), lines.slice(-6).join("\n"));
    assert.ok(!lines.includes("third, from git"));
  });

  test("a file changed on disk: unsaved changes are never saved over it without the author's choice", async () => {
    const file = server.file("scenes/notes.qspy");
    const mine = 'print("mine")\nwith Scene():\n    stext("mine")\n';
    const theirs = 'print("theirs")\nwith Scene():\n    stext("theirs")\n';
    await page.locator("#editor").fill(mine);
    fs.writeFileSync(file, theirs);
    await page.locator("#editor").press("Control+s");
    await until("the conflict", () => page.locator("#keep-mine").isVisible());
    assert.match(await syncText(), /^scenes\/notes\.qspy changed on disk since this page read or saved it, and the editor has unsaved changes/);
    assert.equal(await page.locator("#load-disk").isVisible(), true);
    assert.equal(fs.readFileSync(file, "utf8"), theirs, "nothing was saved over the disk's text");
    assert.equal(await editorText(), mine, "nothing of the editor's text was lost");
    assert.equal(await editorState(), "unsaved changes");
    await shot(page, "disk-conflict");

    // Coming back or running does not decide for the author either.
    await comeBack();
    const sent = (await outputLines()).filter((l) => l.startsWith("▶")).length;
    await page.locator("#editor").press("Control+Enter");
    await until("the conflict still shown", () => page.locator("#keep-mine").isVisible());
    assert.equal((await outputLines()).filter((l) => l.startsWith("▶")).length, sent, "no run was sent");
    assert.equal(fs.readFileSync(file, "utf8"), theirs);

    // Loading the disk's text keeps the author's in the editor's undo history.
    await page.locator("#load-disk").click();
    await until("the disk's text", async () => (await editorText()) === theirs);
    assert.equal(await editorState(), "saved");
    assert.match(await syncText(), /Ctrl\+Z in the editor brings yours back/);
    await page.locator("#editor").press("Control+z");
    await until("the author's text back", async () => (await editorText()) === mine);
    assert.equal(await editorState(), "unsaved changes");

    // Keeping one's own text overwrites the disk's, when chosen.
    fs.writeFileSync(file, `${theirs}# and more\n`);
    await page.locator("#save-file").click();
    await until("the conflict again", () => page.locator("#keep-mine").isVisible());
    await page.locator("#keep-mine").click();
    await until("the author's text on disk", () => fs.readFileSync(file, "utf8") === mine);
    assert.equal(await editorState(), "saved");
    assert.equal(await page.locator("#keep-mine").isVisible(), false);
  });

  test("two pages on one project saving one file: neither saves over the other without a word", async () => {
    const file = server.file("scenes/notes.qspy");
    const other = await secondPage();
    try {
      await openFile("scenes/notes.qspy", other);
      await comeBack();
      assert.equal(await editorText(other), await editorText());
      // The first tab has unsaved changes of its own when the second saves.
      const fromFirst = 'print("from the first tab")\nwith Scene():\n    stext("one")\n';
      await page.locator("#editor").fill(fromFirst);
      await other.bringToFront();
      const fromOther = 'print("from the second tab")\nwith Scene():\n    stext("two")\n';
      await other.locator("#editor").fill(fromOther);
      await other.locator("#editor").press("Control+s");
      await until("the second tab's save", async () => (await editorState(other)) === "saved");
      assert.equal(fs.readFileSync(file, "utf8"), fromOther);

      // Back in the first tab, its save would go over the second's: it asks.
      await comeBack();
      await until("the first tab's conflict", () => page.locator("#keep-mine").isVisible());
      await page.locator("#editor").press("Control+s");
      assert.equal(await page.locator("#keep-mine").isVisible(), true);
      assert.equal(await editorText(), fromFirst);
      assert.equal(fs.readFileSync(file, "utf8"), fromOther, "the second tab's save stands");
      await page.locator("#keep-mine").click();
      await until("the first tab's save", () => fs.readFileSync(file, "utf8") === fromFirst);

      // The second tab, without unsaved changes, takes it when the author comes back to it.
      await comeBack(other);
      await until("the second tab takes the first's text", async () => (await editorText(other)) === fromFirst);
      assert.match(await syncText(other), /changed on disk: the editor now shows the new text/);
      assert.deepEqual(failedLoads.get(other), []);
    } finally {
      await other.close();
    }
  });

  test("a new page, and a reload, show the animation the server holds", async () => {
    await page.bringToFront();
    await writeAndList("scenes/twelve.qspy", "with Scene(frames=12):\n    rect(40, 30, x=10, y=10)\n");
    await openFile("scenes/twelve.qspy");
    await runToEnd();
    await until("the 12 frames", async () => (await sliderMax()) === "11" && (await shownFrame()) === "0");

    const other = await secondPage();
    try {
      await until("the second page's preview", async () => (await sliderMax(other)) === "11"
        && (await shownFrame(other)) !== null, 30000);
      await until("its scene tree", async () => /rect #\d+/.test(await other.locator("#scene-tree").innerText()));
      assert.equal(await other.locator("#preview-hint").isVisible(), false);
      assert.doesNotMatch(await other.locator(".viewing").innerText(), /No animation is loaded/);

      // A run in the second page: the first follows, without a reload.
      await writeAndList("scenes/thirty.qspy", "with Scene(frames=30):\n    ellipse(40, 30, x=50, y=50)\n", other);
      await openFile("scenes/thirty.qspy", other);
      await runToEnd(other);
      await until("the second page's 30 frames", async () => (await sliderMax(other)) === "29");
      await until("the first page follows", async () => (await sliderMax()) === "29", 30000);
      await until("its tree", async () => /ellipse #\d+/.test(await page.locator("#scene-tree").innerText()));
      // Its output panel says where the animation came from (once in front: a page in the background draws nothing).
      await page.bringToFront();
      await until("the note of the other page's animation", async () => (await outputLines())
        .includes("animation: 30 frames, 1 scene of scenes/thirty.qspy, loaded by another page"));
      assert.deepEqual(failedLoads.get(other), []);
    } finally {
      await other.close();
    }
    failedLoads.get(page).length = 0;
    await page.reload();
    await until("the reloaded page's 30 frames", async () => (await sliderMax()) === "29"
      && (await shownFrame()) !== null, 30000);
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    assert.deepEqual(failedLoads.get(page), []);
  });

  test("an animation loaded from another browser: a reload says the server holds one it did not see", async () => {
    // The server tells only the page that ran a script what its animation is.
    const elsewhere = await openBrowser();
    try {
      await elsewhere.page.goto(server.url);
      await until("the other browser's socket", async () => (await elsewhere.page.locator("#connection").innerText()) === "connected");
      await openFile("scenes/twelve.qspy", elsewhere.page);
      await runToEnd(elsewhere.page);
      await until("its 12 frames", async () => (await sliderMax(elsewhere.page)) === "11");
    } finally {
      await elsewhere.close();
    }
    failedLoads.get(page).length = 0;
    await page.reload();
    const hint = page.locator("#preview-hint");
    await until("the hint", () => hint.isVisible(), 30000);
    assert.match(await hint.innerText(), /^The server holds an animation that this browser did not see loaded: run the scene to preview it/);
    assert.equal(await page.locator("#frame-slider").isDisabled(), true, "nothing of the animation this browser saw is left");
    assert.deepEqual(failedLoads.get(page), []);
  });

  test("a run shows that it is running; a second Ctrl+Enter shows the old run's end first", async () => {
    await writeAndList("scenes/slow.qspy", [
      "import time",
      'print("the slow run begins", flush=True)',
      "time.sleep(120)",
      "with Scene():",
      '    stext("late")',
      "",
    ].join("\n"));
    await openFile("scenes/slow.qspy");
    await page.locator("#clear-output").click();
    await page.locator("#editor").press("Control+Enter");
    try {
      const run = page.locator("#run");
      const state = page.locator("#run-state");
      await until("the first run's output", async () => (await outputLines()).includes("the slow run begins"));
      // The time it has taken shows, and goes on.
      await until("a second gone", async () => /^running scenes\/slow\.qspy: [1-9]\d* s$/.test(await state.innerText()));
      assert.match(await run.innerText(), /^Running scenes\/slow\.qspy · \d+ s$/);
      assert.equal(await run.isDisabled(), false, "Run stays there to run again");
      const first = Number((await state.innerText()).match(/(\d+) s$/)[1]);
      await until("the time going on", async () => Number((await state.innerText()).match(/(\d+) s$/)?.[1]) > first);
      await shot(page, "run-running");

      await page.locator("#editor").press("Control+Enter");
      await until("the second run's output", async () => (await outputLines()).filter((l) => l === "the slow run begins").length === 2, 60000);
      const lines = (await outputLines()).filter((l) => l.trim() !== "");
      assert.deepEqual(lines.map((l) => l.replace(/ \(the output still on its way was dropped\)$/, "")), [
        "▶ run scenes/slow.qspy", "the slow run begins", "■ stopped", "▶ run scenes/slow.qspy", "the slow run begins",
      ]);
      await until("the new run's time", async () => /^running scenes\/slow\.qspy: \d+ s$/.test(await state.innerText()));
      await shot(page, "run-restarted");
    } finally {
      await page.locator("#stop").click();
      await until("the stop", async () => (await outputLines()).filter((l) => l.startsWith("■ stopped")).length === 2, 30000);
    }
    await until("the running state gone", async () => !(await page.locator("#run-state").isVisible()));
    assert.equal(await page.locator("#run").innerText(), "Run scenes/slow.qspy");
    await until("no python left", () => server.descendants().length === 0, 10000);
  });

  test("the export forms catch at the field what ffmpeg refuses, and send nothing", async () => {
    const sent = [];
    const onRequest = (request) => {
      if (EXPORT_ROUTES.test(request.url())) sent.push(request.url());
    };
    page.on("request", onRequest);
    try {
      const form = page.locator("#export-video");
      const field = (name) => form.locator(`[name=${name}]`);
      const errors = () => form.locator(".field-error").allInnerTexts();
      await until("no problem to begin with", async () => (await errors()).length === 0);
      for (const [changes, expected] of [
        [{ fps: "0" }, ["fps must be at least 1, not 0"]],
        [{ fps: "2.5" }, ["fps is a whole number"]],
        [{ filename: "clip" }, ["the name has no extension: ffmpeg writes h264 into .mp4, .mkv or .mov files"]],
        [{ filename: "clip." }, ["the name has no extension: ffmpeg writes h264 into .mp4, .mkv or .mov files"]],
        [{ filename: "clip.avi.txt" }, ["ffmpeg writes h264 into .mp4, .mkv or .mov files, not “.txt”"]],
        [{ filename: "clip.mp4 " }, ["ffmpeg writes h264 into .mp4, .mkv or .mov files, not “.mp4 ”"]],
        [{ filename: "clip.MOV" }, []],
        [{ crf: "99" }, ["h264 takes a crf of 0–51, not 99"]],
        [{ crf: "52" }, ["h264 takes a crf of 0–51, not 52"]],
        [{ crf: "51" }, []],
        [{ codec: "h265", filename: "clip.mkv", crf: "60" }, ["h265 takes a crf of 0–51, not 60"]],
        [{ codec: "vp9", filename: "clip.mp4" }, ["ffmpeg writes vp9 into .webm or .mkv files, not “.mp4”"]],
        [{ codec: "vp9", filename: "clip.webm", crf: "63" }, []],
        [{ codec: "vp9", filename: "clip.webm", crf: "64" }, ["vp9 takes a crf of 0–63, not 64"]],
        [{ codec: "vp9", filename: "clip.MKV", crf: "0" }, []],
      ]) {
        const previous = {};
        for (const [name, value] of Object.entries(changes)) {
          previous[name] = await field(name).inputValue();
          if (name === "codec") await field(name).selectOption(value);
          else await field(name).fill(value);
        }
        assert.deepEqual(await errors(), expected, JSON.stringify(changes));
        if (expected.length) {
          await form.locator("button[type=submit]").click();
          assert.equal(await form.locator(".export-status").innerText(), "", `${JSON.stringify(changes)} sent nothing`);
        }
        for (const [name, value] of Object.entries(previous).reverse()) {
          if (name === "codec") await field(name).selectOption(value);
          else await field(name).fill(value);
        }
      }
      await field("fps").fill("0");
      await field("filename").fill("clip");
      await field("crf").fill("99");
      await form.scrollIntoViewIfNeeded();
      await shot(page, "export-ffmpeg-checks");
      await field("fps").fill("24");
      await field("filename").fill("video.mp4");
      await field("crf").fill("23");

      // The sequence video checks the trimmed name; the PDF and the package their fps.
      const seq = page.locator("#export-seq-video");
      await seq.locator("[name=filename]").fill("  talk ");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(),
        ["the name has no extension: ffmpeg writes h264 into .mp4, .mkv or .mov files"]);
      await seq.locator("[name=codec]").selectOption("vp9");
      await seq.locator("[name=filename]").fill("  talk.webm ");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(), []);
      await seq.locator("[name=fps]").fill("0");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(), ["fps must be at least 1, not 0"]);
      await seq.locator("button[type=submit]").click();
      await seq.locator("[name=fps]").fill("24");
      await seq.locator("[name=codec]").selectOption("h264");
      await seq.locator("[name=filename]").fill("sequence.mp4");
      for (const id of ["export-pdf", "export-player"]) {
        const other = page.locator(`#${id}`);
        await other.locator("[name=fps]").fill("0");
        assert.deepEqual(await other.locator(".field-error").allInnerTexts(), ["fps must be at least 1, not 0"], id);
        await other.locator("button[type=submit]").click();
        await other.locator("[name=fps]").fill("24");
      }
      assert.deepEqual(sent, [], "no export request left the page");
      assert.equal(await page.locator(".field-error").count(), 0);
    } finally {
      page.off("request", onRequest);
    }
  });

  test("what the forms let through, ffmpeg writes: each codec into each of its containers at its highest crf", async () => {
    // The loaded animation is 30 frames of 100 × 100 or so; its first two frames are enough.
    for (const [codec, extensions, crf] of [["h264", ["mp4", "mkv", "mov"], 51], ["h265", ["mp4", "mkv", "mov"], 51],
      ["vp9", ["webm", "mkv"], 63]]) {
      for (const extension of extensions) {
        const filename = `check-${codec}.${extension}`;
        const response = await fetch(server.api("/export-video"), {
          method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ filename, codec, crf, fps: 1, from_frame: 0, to_frame: 1, width: 64, height: 64 }),
        });
        const events = await response.text();
        assert.match(events, /"type":"done"/, `${filename}: ${events.slice(-300)}`);
        assert.ok(fs.statSync(server.file(`exports/${filename}`)).size > 0, filename);
      }
    }
  });

  test("the export forms keep their values over a reload, and an export left running shows after it", async () => {
    // Long enough that its export runs on well past a reload.
    await writeAndList("scenes/long.qspy", [
      "with Scene(width=1280, height=720, frames=720):",
      "    for i in range(300):",
      '        rect(50, 30, x=(i % 20) * 64, y=(i // 20) * 48, fill_color="#2f62b5").fade_out()',
      "",
    ].join("\n"));
    await openFile("scenes/long.qspy");
    await runToEnd();
    await until("the 720 frames", async () => (await sliderMax()) === "719" && (await shownFrame()) === "0", 60000);
    const form = page.locator("#export-video");
    await form.locator("[name=filename]").fill("long.mp4");
    await form.locator("[name=crf]").fill("28");
    await page.locator("#export-pdf [name=frame_selection]").selectOption("all");
    assert.equal(await page.locator('#file-tree button[data-path="exports/long.mp4"]').count(), 0);
    await form.locator("button[type=submit]").click();
    await until("the export under way", async () => /^rendering: \d+ of 720 frames$/.test(await form.locator(".export-status").innerText()), 60000);
    const startedBy = Date.now();

    await page.reload();
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    assert.equal(await form.locator("[name=filename]").inputValue(), "long.mp4");
    assert.equal(await form.locator("[name=crf]").inputValue(), "28");
    assert.equal(await page.locator("#export-pdf [name=frame_selection]").inputValue(), "all");
    const away = form.locator(".export-away li");
    await until("the export shown as running on the server", () => away.isVisible());
    const text = await away.innerText();
    const time = text.match(/^exports\/long\.mp4: still running on the server, started at (\d\d):(\d\d):(\d\d)\./);
    assert.ok(time, text);
    const started = new Date(startedBy);
    started.setHours(Number(time[1]), Number(time[2]), Number(time[3]));
    assert.ok(Math.abs(started.getTime() - startedBy) < 120000, `started at ${time[0]}, the test clicked at ${new Date(startedBy)}`);
    await away.scrollIntoViewIfNeeded();
    await shot(page, "export-after-reload");

    // The same output again: the page asks first; declined, nothing is sent.
    const sent = [];
    const onRequest = (request) => {
      if (EXPORT_ROUTES.test(request.url())) sent.push(request.url());
    };
    page.on("request", onRequest);
    try {
      const asked = new Promise((resolve) => page.once("dialog", async (dialog) => {
        const message = dialog.message();
        await dialog.dismiss();
        resolve(message);
      }));
      await form.locator("button[type=submit]").click();
      assert.match(await asked, /^exports\/long\.mp4 is still being made by the export started at \d\d:\d\d:\d\d \(not followed by this page\)\. Start another into the same file\?/);
      assert.deepEqual(sent, []);
    } finally {
      page.off("request", onRequest);
    }

    // Its end shows by its file.
    await until("the export's file", () => fs.existsSync(server.file("exports/long.mp4")), 300000);
    await until("the end noticed", async () => !(await away.isVisible()), 30000);
    assert.match(await form.locator(".export-status").innerText(),
      /^exports\/long\.mp4 is done: the export started at \d\d:\d\d:\d\d ran on while no page followed it\.$/);
    await page.locator('#file-tree button[data-path="exports"]').click();
    await page.locator('#file-tree button[data-path="exports/long.mp4"]').waitFor();
    await form.locator("[name=filename]").fill("video.mp4");
    await form.locator("[name=crf]").fill("23");
    await page.locator("#export-pdf [name=frame_selection]").selectOption("cue");
  });

  test("quillspar.toml: values the program will not use as written get a warning at save", async () => {
    await openFile("quillspar.toml");
    const original = await editorText();
    const warnings = () => page.locator("#notices li.warning .message").allInnerTexts();
    const save = async (text) => {
      await page.locator("#editor").fill(text);
      await page.locator("#editor").press("Control+s");
      await until("the save", () => fs.readFileSync(server.file("quillspar.toml"), "utf8") === text);
      await until("saved", async () => (await editorState()) === "saved");
    };
    await save('fsp = 30\nfps = 0\nprologue = "prolog.py"\ncolour = "red"\n');
    // Each save's warnings replace those of the save before.
    const warned = async (expected) => {
      await until("the save's warnings", async () => JSON.stringify(await warnings()) === JSON.stringify(expected))
        .catch(async (error) => assert.deepEqual(await warnings(), expected, error.message));
    };
    await warned([
      "quillspar.toml: fsp: no such setting; did you mean fps?",
      "quillspar.toml: colour: no such setting (quillspar.toml has fps, prologue and font_directories)",
      "quillspar.toml: fps = 0: the exports use 1 in its place, as a video has at least 1 frame a second",
      'quillspar.toml: prologue = "prolog.py": no such file in the project, so every run stops before the scene',
    ]);
    await until("the saved configuration in use", async () => (await page.locator("#fps").innerText()) === "0 fps");
    await shot(page, "config-warnings");

    await save('FPS = 30\nprologue = "scenes"\n"font_dirs" = ["fonts"]\n[render]\nfps = 30\n');
    await warned([
      "quillspar.toml: FPS: no such setting; did you mean fps?",
      "quillspar.toml: font_dirs: no such setting; did you mean font_directories?",
      "quillspar.toml: render: no such setting (quillspar.toml has fps, prologue and font_directories)",
      'quillspar.toml: prologue = "scenes": a folder, not a script, so every run stops before the scene',
    ]);

    // Nothing the program would not use: no warning.
    await save(`${original}font_directories = [\n  "fonts", # the project's own\n]\n`);
    await until("no warning", async () => (await warnings()).length === 0);
    await save(original);
    await until("the configuration back", async () => (await page.locator("#fps").innerText()) === "24 fps");
    assert.deepEqual(await warnings(), []);
  });

  test("the page's file-name rule and the server's are held to one table of names", async () => {
    const rows = JSON.parse(fs.readFileSync(new URL("../fixtures/export_file_names.json", import.meta.url), "utf8"));
    const got = await page.evaluate(async (table) => {
      const { fileNameProblem, trimBlanks } = await import(new URL("js/checks.js", document.baseURI).href);
      return table.map(([name]) => [name, fileNameProblem(name, { trimmed: false }) === null,
        fileNameProblem(name, { trimmed: true }) === null ? trimBlanks(name) : null]);
    }, rows);
    assert.deepEqual(got, rows);
  });

  test("no process of a run is left behind, and the page raised no error", async () => {
    await until("the server's children to end", () => server.descendants().length === 0, 10000);
    assert.deepEqual(browser.pageErrors, []);
  });
});
