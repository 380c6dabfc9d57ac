// The page under an author's habits, in headless Chromium against the real
// program: a clean load, Run from the prologue, print floods, values the
// export forms can check, export phases and a scene of many nodes.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { openBrowser, responsive, screenshot as shot, until } from "./chromium.mjs";
import { ProjectServer } from "./server_fixture.mjs";

const server = await ProjectServer.start();

let browser;
let page;
const failedLoads = []; // responses of 400 and more, and console errors
const doneFrames = []; // when each done message reached the page, by the test's clock

const screenshot = (name) => shot(page, name);
const EXPORT_ROUTES = /\/export-(video|seq-video|pdf|player)\?/;

before(async () => {
  browser = await openBrowser();
  ({ page } = browser);
  page.on("response", (response) => {
    if (response.status() >= 400) failedLoads.push(`${response.status()} ${response.url()}`);
  });
  page.on("console", (message) => {
    if (message.type() === "error") failedLoads.push(`console: ${message.text()}`);
  });
  page.on("websocket", (socket) => socket.on("framereceived", ({ payload }) => {
    if (typeof payload === "string" && payload.startsWith('{"type":"done"')) doneFrames.push(Date.now());
  }));
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// The last lines of the Output panel.
const outputTail = (lines = 6) => page.evaluate((n) => [...document.getElementById("output").children]
  .slice(-n).flatMap((el) => el.textContent.split("\n")).slice(-n).join("\n"), lines);

// The Output panel's lines (a run of lines of one kind is one element), and its line of lines not shown.
const shownLines = () => page.evaluate(() => ({
  omitted: document.querySelector("#output .omitted")?.textContent ?? "",
  lines: [...document.querySelectorAll("#output .line:not(.omitted)")].flatMap((el) => el.textContent.split("\n")),
}));

// Clicks `locator` and resolves to the time from the mouse's press (as the
// browser took it in) to `answered` holding in the page, by the page's clock.
async function answerTime(locator, answered) {
  const timing = page.evaluate((check) => new Promise((resolve) => {
    const holds = new Function(`return (${check})();`);
    let down = null;
    document.addEventListener("pointerdown", (event) => { down = event.timeStamp; }, { capture: true, once: true });
    const observer = new MutationObserver(() => {
      if (down === null || !holds()) return;
      observer.disconnect();
      resolve(performance.now() - down);
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  }), answered.toString());
  await locator.click();
  return timing;
}

async function openFile(relative) {
  await page.locator(`#file-tree button[data-path="${relative}"]`).click();
  await until(`${relative} in the editor`, async () => (await page.locator("#editor-path").innerText()) === relative);
}

// Writes a file of the project and opens it in the page, as if made there.
async function writeAndOpen(relative, text) {
  fs.writeFileSync(server.file(relative), text);
  await page.locator("#refresh-tree").click();
  await page.locator(`#file-tree button[data-path="${relative}"]`).waitFor();
  await openFile(relative);
}

async function runToEnd(start = () => page.locator("#run").click()) {
  const before = doneFrames.length;
  await start();
  await until("the run's end", () => doneFrames.length > before, 60000);
  // The done line of this run is the last line (a line of the run before may still be in sight).
  await until("the done line", async () => /(^|\n)■ (done|stopped)[^\n]*$/.test(await outputTail()));
}

async function runLoads(frameCount) {
  await runToEnd();
  assert.match(await outputTail(), /■ done, exit code 0/);
  await until(`the ${frameCount}-frame animation`, async () =>
    (await page.locator("#frame-slider").getAttribute("max")) === String(frameCount - 1)
    && (await page.locator("#preview-image").getAttribute("data-frame")) === "0", 30000);
}

describe("the page under an author's habits", () => {
  test("a clean load asks for nothing that is not there", async () => {
    await page.goto(server.url);
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("the scene in the editor", async () => (await page.locator("#editor-path").innerText())
      === "scenes/scene1.qspy");
    await until("the hint", () => page.locator("#preview-hint").isVisible());
    assert.deepEqual(failedLoads, []);
  });

  test("Run from the prologue saves it and runs the scene script opened last", async () => {
    await openFile("prologue.py");
    const run = page.locator("#run");
    assert.equal(await run.innerText(), "Run scenes/scene1.qspy");
    assert.match(await run.getAttribute("title"), /Saves prologue\.py and runs scenes\/scene1\.qspy/);
    const prologue = fs.readFileSync(server.file("prologue.py"), "utf8");
    await page.locator("#editor").fill(`${prologue}print("the prologue as edited")\n`);
    await runToEnd(() => page.locator("#editor").press("Control+Enter"));
    const tail = await outputTail(8);
    assert.match(tail, /▶ run scenes\/scene1\.qspy/);
    assert.match(tail, /the prologue as edited/, "the unsaved prologue was saved before the run");
    assert.match(tail, /■ done, exit code 0/);
    assert.doesNotMatch(tail, /made no scene/);
    assert.match(fs.readFileSync(server.file("prologue.py"), "utf8"), /the prologue as edited/);
    assert.equal(await page.locator("#editor-state").innerText(), "saved");
    await screenshot("run-from-prologue");

    for (const other of ["quillspar.toml", "sequences/sequence1.qssq"]) {
      await openFile(other);
      assert.equal(await run.innerText(), "Run scenes/scene1.qspy", other);
    }
    await openFile("prologue.py");
    await page.locator("#editor").fill(prologue);
    await page.locator("#editor").press("Control+s");
    await until("the prologue restored", () => fs.readFileSync(server.file("prologue.py"), "utf8") === prologue);
  });

  test("5,000 printed lines: the exit code shows within 2 s of the done message", async () => {
    await writeAndOpen("scenes/flood.qspy", [
      "for i in range(5000):",
      '    print(f"line {i}")',
      "with Scene():",
      '    stext("after the flood")',
      "",
    ].join("\n"));
    const before = doneFrames.length;
    await page.locator("#run").click();
    await until("the done message", () => doneFrames.length > before, 60000);
    const done = doneFrames[before];
    let shown = null;
    for (const end = Date.now() + 20000; Date.now() < end;) {
      if (/■ done, exit code 0/.test(await outputTail())) {
        shown = Date.now();
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.ok(shown, "the exit code never showed");
    console.log(`the exit code showed ${shown - done} ms after the done message (target 2000 ms)`);
    assert.ok(shown - done < responsive(2000), `the exit code showed ${shown - done} ms after the done message`);
    const { omitted, lines } = await shownLines();
    assert.ok(lines.length <= 4001, `${lines.length} lines kept`);
    assert.match(omitted, /^… \d[\d,]* earlier lines are not shown/);
    assert.ok(lines.includes("line 4999"));
    assert.ok(!lines.includes("line 0"));
  });

  test("an endless print loop: other clicks are answered and Stop is taken", async () => {
    // About 2,000 lines a second, without end: a flood that once froze the
    // page for minutes. An unbounded loop measures the test's own driver
    // instead, which is handed every socket frame and, on two busy cores,
    // answered its commands 10-40 s late while the page's thread stayed free.
    await writeAndOpen("scenes/endless.qspy", [
      "import sys, time",
      'print("an error line before the flood", file=sys.stderr)',
      "i = 0",
      "while True:",
      "    print(i)",
      "    i += 1",
      "    if i % 200 == 0:",
      "        time.sleep(0.1)",
      "",
    ].join("\n"));
    await page.locator("#clear-output").click();
    const runStarted = Date.now();
    await page.locator("#run").click();
    try {
      await until("the flood", async () => (await shownLines()).lines.length > 100);
      // The author watches the flood for two seconds before reaching for the mouse.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, runStarted + 2000 - Date.now())));

      const folder = page.locator('#file-tree button[data-path="sequences"]');
      assert.equal(await folder.evaluate((b) => b.classList.contains("selected")), false);
      const answered = await answerTime(folder,
        () => document.querySelector('#file-tree button[data-path="sequences"]').classList.contains("selected"));
      console.log(`a click on the file tree took ${Math.round(answered)} ms while the output streamed (target 1000 ms)`);
      assert.ok(answered < responsive(1000), `a click on the file tree took ${Math.round(answered)} ms while the output streamed`);

      const stopped = await answerTime(page.locator("#stop"),
        () => /■ stopped/.test(document.getElementById("output").lastElementChild?.textContent ?? ""));
      console.log(`Stop took ${Math.round(stopped)} ms (target 2000 ms)`);
      assert.ok(stopped < responsive(2000), `Stop took ${Math.round(stopped)} ms`);

      const { lines } = await shownLines();
      assert.ok(lines.length <= 4002, `${lines.length} lines kept`);
      assert.ok(lines.includes("an error line before the flood"), "the error line stays");
      await screenshot("print-flood");
    } finally {
      // A failed check leaves no flood behind for the tests after it.
      await page.evaluate(() => document.getElementById("stop").click());
      await until("the run's end on the server", () => server.descendants().length === 0, 10000);
    }
  });

  test("the export forms say at the field what would fail, and send nothing", async () => {
    await writeAndOpen("scenes/odd.qspy", [
      "with Scene(width=641, height=361, frames=48):",
      '    rect(200, 100, x=20, y=20, fill_color="#2f62b5")',
      "",
    ].join("\n"));
    await runLoads(48);
    const sent = [];
    const watch = (request) => {
      if (EXPORT_ROUTES.test(request.url())) sent.push(request.url());
    };
    page.on("request", watch);
    try {
      const form = page.locator("#export-video");
      const field = (name) => form.locator(`[name=${name}]`);
      const errorAt = (name) => form.locator(`label:has([name=${name}]) .field-error`);
      const errors = () => form.locator(".field-error").allInnerTexts();
      await until("the scene sizes", async () => (await errors()).length > 0);
      assert.match(await errorAt("width").innerText(),
        /scene 0 is 641 × 361: h264 needs an even width and height/);
      await form.locator("button[type=submit]").click();
      assert.equal(await form.locator(".export-status").innerText(), "", "nothing was sent");

      await field("width").fill("640");
      await field("height").fill("361");
      assert.deepEqual(await errors(), ["h264 needs an even height: 361 is odd"]);
      await field("codec").selectOption("h265");
      assert.deepEqual(await errors(), ["h265 needs an even height: 361 is odd"]);
      // vp9 takes an odd size; it goes into another container than .mp4.
      await field("codec").selectOption("vp9");
      assert.deepEqual(await errors(), ["ffmpeg writes vp9 into .webm or .mkv files, not “.mp4”"]);
      await field("filename").fill("video.webm");
      assert.deepEqual(await errors(), []);
      await field("filename").fill("video.mp4");
      await field("codec").selectOption("h264");
      await field("height").fill("360");
      assert.deepEqual(await errors(), []);

      for (const [name, value, message] of [
        ["from_frame", "48", "the animation has frames 0–47"],
        ["to_frame", "60", "the animation has frames 0–47"],
        ["scene_index", "1", "the animation has 1 scene: 0–0"],
        ["filename", "out/clip.mp4", "a file name cannot contain “/”: the file goes straight into exports/"],
        ["filename", "c:clip.mp4", "a file name cannot contain “:”: the file goes straight into exports/"],
        ["filename", "..mp4", "a file name cannot contain “..”"],
        ["filename", "", "a file name is needed"],
      ]) {
        const previous = await field(name).inputValue();
        await field(name).fill(value);
        assert.deepEqual(await errors(), [message], `${name} ${JSON.stringify(value)}`);
        await field(name).fill(previous);
        assert.deepEqual(await errors(), [], `${name} back to ${JSON.stringify(previous)}`);
      }
      await field("from_frame").fill("30");
      await field("to_frame").fill("20");
      assert.deepEqual(await errors(), ["the first frame comes after the last (30 > 20)"]);
      await field("scene_index").fill("0");
      assert.match((await errors()).join(), /\(30 > 20\)/, "frames of the one scene count alike");
      await field("scene_index").fill("3");
      await field("filename").fill("a/b.mp4");
      await form.locator("button[type=submit]").click();
      assert.equal(await page.evaluate(() => document.activeElement.name), "filename", "the first problem has the focus");
      await form.scrollIntoViewIfNeeded();
      await screenshot("export-checks");

      // The sequence exports trim the name; the sequence video knows its scenes' sizes from their runs.
      fs.writeFileSync(server.file("sequences/odd.qssq"), '{"scene_files": ["scenes/odd.qspy"]}\n');
      const seq = page.locator("#export-seq-video");
      await seq.locator("[name=seq_path]").fill("sequences/odd.qssq");
      await until("the sequence's size", async () => (await seq.locator("[name=width]").inputValue()) === "641");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(),
        ["h264 needs an even width: 641 is odd", "h264 needs an even height: 361 is odd"]);
      await seq.locator("[name=width]").fill("");
      await seq.locator("[name=height]").fill("");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(),
        ["scenes/odd.qspy is 641 × 361: h264 needs an even width and height; give an even size here, or choose vp9"]);
      await seq.locator("[name=codec]").selectOption("vp9");
      await seq.locator("[name=filename]").fill("   ");
      assert.deepEqual(await seq.locator(".field-error").allInnerTexts(), ["a file name of blanks alone is not one"]);
      await seq.locator("button[type=submit]").click();
      for (const [id, name] of [["export-pdf", "sub/slides.pdf"], ["export-player", "a..qspkg"]]) {
        const other = page.locator(`#${id}`);
        await other.locator("[name=filename]").fill(name);
        assert.equal(await other.locator(".field-error").count(), 1, id);
        await other.locator("button[type=submit]").click();
        assert.equal(await other.locator(".export-status").innerText(), "", `${id} sent nothing`);
      }
      assert.deepEqual(sent, [], "no export request left the page");

      // Set right again for what follows.
      await seq.locator("[name=seq_path]").fill("sequences/sequence1.qssq");
      await seq.locator("[name=filename]").fill("sequence.mp4");
      await seq.locator("[name=codec]").selectOption("h264");
      await page.locator("#export-pdf [name=filename]").fill("slides.pdf");
      await page.locator("#export-player [name=filename]").fill("show.qspkg");
      for (const [name, value] of [["from_frame", ""], ["to_frame", ""], ["scene_index", ""], ["filename", "clip.mp4"]]) {
        await field(name).fill(value);
      }
      assert.equal(await page.locator(".field-error").count(), 0);
    } finally {
      page.off("request", watch);
    }
  });

  test("a video export shows its frames rendered, then encoding, then done", async () => {
    const form = page.locator("#export-video");
    // Every change of the status and of the bar, as the author could have seen it.
    await form.evaluate((el) => {
      const status = el.querySelector(".export-status");
      const bar = el.querySelector("progress");
      window.exportStates = [];
      const record = () => window.exportStates.push({
        text: status.textContent, indeterminate: !bar.hasAttribute("value"), value: bar.value, max: bar.max,
      });
      new MutationObserver(record).observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await form.locator("[name=width]").fill("1280");
    await form.locator("[name=height]").fill("720");
    await form.locator("button[type=submit]").click();
    const status = form.locator(".export-status");
    let encodingShot = false;
    await until("the export's end", async () => {
      const text = await status.innerText();
      if (!encodingShot && /encoding/.test(text)) {
        encodingShot = true;
        await form.scrollIntoViewIfNeeded();
        await screenshot("export-encoding");
      }
      return /saved|failed/.test(text);
    }, 120000);
    assert.match(await status.innerText(), /^saved exports\/clip\.mp4$/);
    const states = await page.evaluate(() => window.exportStates);
    const rendering = states.map((s, i) => [s, i]).filter(([s]) => /^rendering: \d+ of 48 frames$/.test(s.text));
    assert.ok(rendering.length > 0, "frames rendered were counted");
    const counts = rendering.map(([s]) => Number(s.text.match(/\d+/)[0]));
    assert.deepEqual(counts, [...counts].sort((a, b) => a - b), "the count never goes back");
    const lastRendering = rendering.at(-1)[1];
    // Events that come in one read are shown at once: the encoding state names the frames rendered.
    const saved = states.findIndex((s) => /^saved/.test(s.text));
    const between = states.slice(lastRendering + 1, saved);
    const encoding = between.find((s) => /^encoding with ffmpeg \(48 frames rendered\)… \d+ s$/.test(s.text));
    assert.ok(encoding, `an encoding state between the last frame and done: ${JSON.stringify(between)}`);
    assert.equal(encoding.indeterminate, true, "encoding has no count: the bar is indeterminate");
    const end = states.at(-1);
    assert.ok(!end.indeterminate && end.value === end.max, "a full bar at the end");
    await form.locator("[name=width]").fill("");
    await form.locator("[name=height]").fill("");
  });

  test("a sequence video says that its scene scripts run before the first frame", async () => {
    const form = page.locator("#export-seq-video");
    await form.evaluate((el) => {
      const status = el.querySelector(".export-status");
      const bar = el.querySelector("progress");
      window.seqStates = [];
      new MutationObserver(() => window.seqStates.push({ text: status.textContent, indeterminate: !bar.hasAttribute("value") }))
        .observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await form.locator("button[type=submit]").click();
    const status = form.locator(".export-status");
    await until("the sequence export", async () => /saved|failed/.test(await status.innerText()), 120000);
    assert.match(await status.innerText(), /^saved exports\/sequence\.mp4$/);
    const states = await page.evaluate(() => window.seqStates);
    const scripts = states.findIndex((s) => /^running the scene scripts of sequences\/sequence1\.qssq… \d+ s$/.test(s.text));
    const later = states.findIndex((s) => /^(rendering|encoding|saved)/.test(s.text));
    assert.ok(scripts >= 0 && scripts < later, `the scripts' phase before the frames: ${JSON.stringify(states)}`);
    assert.equal(states[scripts].indeterminate, true);
  });

  test("a scene of 10,000 nodes: each frame step shows within 300 ms of the reply", async () => {
    await writeAndOpen("scenes/big.qspy", [
      "with Scene(width=800, height=600, frames=8):",
      "    for i in range(10000):",
      '        rect(6, 4, x=(i % 100) * 8, y=(i // 100) * 6, fill_color="#2f62b5")',
      "",
    ].join("\n"));
    await runLoads(8);
    const slider = page.locator("#frame-slider");
    // Requests of the page and of its workers, each with its timing.
    const finished = [];
    const onFinished = (request) => finished.push(request);
    page.on("requestfinished", onFinished);
    for (const n of [1, 2, 3]) {
      finished.length = 0;
      const shownAt = page.evaluate((frame) => new Promise((resolve) => {
        const img = document.getElementById("preview-image");
        const tree = document.getElementById("scene-tree");
        const check = () => {
          const head = tree.querySelector(".tree-head")?.textContent ?? "";
          if (img.dataset.frame !== String(frame) || !head.startsWith(`frame ${frame}:`)
            || document.getElementById("frame-label").textContent !== `frame ${frame} / 7`) return;
          observer.disconnect();
          img.decode().catch(() => {}).then(() => resolve(performance.timeOrigin + performance.now()));
        };
        const observer = new MutationObserver(check);
        observer.observe(img, { attributes: true });
        observer.observe(tree, { childList: true, subtree: true });
      }), n);
      await slider.focus();
      await slider.press("ArrowRight");
      const shown = await shownAt;
      // The image, the tree and the bounds of frame n. The page loads a frame
      // again when the fit changed while it loaded (a step taken before the
      // first frame's fit was known): the first reply of each kind is the one shown.
      const kinds = [`/frame/${n}\\?`, `/tree/${n}\\?`, `/node-bounds\\?.*frame=${n}(&|$)`].map((k) => new RegExp(k));
      const end = (request) => request.timing().startTime + request.timing().responseEnd;
      const mine = await until(`the three replies of frame ${n}`, () => {
        const firsts = kinds.map((kind) => finished.filter((request) => kind.test(request.url()))
          .sort((a, b) => end(a) - end(b))[0]);
        return firsts.every(Boolean) ? firsts : null;
      }).catch((error) => {
        throw new Error(`${error.message}; finished: ${JSON.stringify(finished.map((request) => request.url()))}`);
      });
      // The server's last byte, by the wall clock that the page's time is read in too.
      const replied = Math.max(...mine.map(end));
      console.log(`frame ${n} showed ${Math.round(shown - replied)} ms after its last reply (target 300 ms)`);
      assert.ok(shown - replied < responsive(300), `frame ${n} showed ${Math.round(shown - replied)} ms after its last reply`);
    }
    page.off("requestfinished", onFinished);
    const rows = await page.locator("#scene-tree .tree-row").count();
    assert.ok(rows > 5 && rows < 100, `${rows} tree rows made for 10,001`);
    assert.match(await page.locator("#bounds-note").innerText(), /10,000 boxes: those under the pointer are drawn/);
    assert.equal(await page.locator("#bounds-overlay rect").count(), 0, "the picture is not hidden under boxes");

    // The boxes under the pointer, and the tree scrolled far down shows its rows there.
    const image = await page.locator("#preview-image").boundingBox();
    await page.mouse.move(image.x + image.width * 0.505, image.y + image.height * 0.505);
    await until("the boxes under the pointer", async () => (await page.locator("#bounds-overlay rect").count()) > 0);
    assert.ok(await page.locator("#bounds-overlay rect").count() <= 40);
    await page.mouse.move(image.x + image.width * 0.505 + 1, image.y + image.height * 0.505 + 1);
    await until("the box named", () => page.locator("#bounds-label").isVisible());
    assert.match(await page.locator("#bounds-label").innerText(), /^rect #\d+$/);
    await screenshot("big-scene");
    await page.locator("#scene-tree").evaluate((box) => { box.scrollTop = box.scrollHeight; });
    await until("the last rows", async () => /rect #\d+ at 792, 594/.test(await page.locator("#scene-tree").innerText()));
  });

  test("a reload with an animation on the server asks for nothing that is not there", async () => {
    const frame = await page.locator("#frame-slider").inputValue();
    failedLoads.length = 0;
    await page.reload();
    await until("the preview back", async () => (await page.locator("#preview-image").getAttribute("data-frame"))
      === frame, 30000).catch(async (error) => {
      throw new Error(`${error.message}: frame ${await page.locator("#preview-image").getAttribute("data-frame")}, `
        + `hint ${JSON.stringify(await page.locator("#preview-hint").innerText())}, `
        + `notices ${JSON.stringify(await page.locator("#notices").innerText())}`);
    });
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    assert.deepEqual(failedLoads, []);
  });

  test("no process of a run is left behind, and the page raised no error", async () => {
    await until("the server's children to end", () => server.descendants().length === 0, 10000);
    assert.deepEqual(browser.pageErrors, []);
  });
});
