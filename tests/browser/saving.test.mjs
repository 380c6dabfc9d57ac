// Saving as a new author meets it, in headless Chromium against the real
// program: two pages saving one file at one moment, a quillspar.toml that
// does not parse (saved from the page or changed behind it), the export
// forms' checks, the scene scripts' warnings in an export's outcome, and the
// key frames shown.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { openBrowser, screenshot, until } from "./chromium.mjs";
import { ProjectServer } from "./server_fixture.mjs";

const server = await ProjectServer.start();
// Screenshots for a person to look at go here too when it is set.
const SHOTS = process.env.QS_PAGE_SHOTS;

let browser;
let page;
let other;

before(async () => {
  browser = await openBrowser();
  page = browser.page;
});

after(async () => {
  await browser?.close();
  await server.stop();
});

async function shot(p, name) {
  const file = await screenshot(p, name);
  if (SHOTS) {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.copyFileSync(file, path.join(SHOTS, `${name}.png`));
  }
}

async function openPage(p) {
  await p.goto(server.url);
  await until("the socket", async () => (await p.locator("#connection").innerText()) === "connected");
}

const editorPath = (p = page) => p.locator("#editor-path").innerText();
const editorText = (p = page) => p.locator("#editor").inputValue();
const editorState = (p = page) => p.locator("#editor-state").innerText();
const outputLines = (p = page) => p.evaluate(() => [...document.querySelectorAll("#output .line")]
  .flatMap((el) => el.textContent.split("\n")));
const notices = (p = page, kind = "warning") => p.locator(`#notices li.${kind} .message`).allInnerTexts();

async function openFile(relative, p = page) {
  await p.locator("#refresh-tree").click();
  await p.locator(`#file-tree button[data-path="${relative}"]`).click();
  await until(`${relative} in the editor`, async () => (await editorPath(p)) === relative);
}

async function comeBack(p = page) {
  await p.bringToFront();
  await p.evaluate(() => window.dispatchEvent(new Event("focus")));
}

describe("saving", () => {
  test("the pages open on the project", async () => {
    await openPage(page);
    other = await browser.context.newPage();
    await openPage(other);
  });

  test("two pages saving one file at one moment: one text is saved, the other page keeps its text and asks", async () => {
    const relative = "scenes/race.qspy";
    const file = server.file(relative);
    fs.writeFileSync(file, "with Scene():\n    pass\n");
    await openFile(relative);
    await openFile(relative, other);
    for (let round = 0; round < 5; round++) {
      const texts = [page, other].map((_, i) => `# round ${round}, page ${i}\nwith Scene():\n    stext("${i}")\n`);
      await page.locator("#editor").fill(texts[0]);
      await other.locator("#editor").fill(texts[1]);
      await Promise.all([page.locator("#editor").press("Control+s"), other.locator("#editor").press("Control+s")]);
      const states = async () => Promise.all([page, other].map(async (p) => ({
        state: await editorState(p), conflict: await p.locator("#keep-mine").isVisible(),
      })));
      await until(`round ${round}: both saves answered`, async () => (await states())
        .every((s) => s.state === "saved" || s.conflict));
      const onDisk = fs.readFileSync(file, "utf8");
      const winner = texts.indexOf(onDisk);
      assert.notEqual(winner, -1, `round ${round}: the disk holds one page's text`);
      const loser = 1 - winner;
      const pages = [page, other];
      const end = await states();
      assert.deepEqual(end[winner], { state: "saved", conflict: false }, `round ${round}: the winner says saved`);
      assert.deepEqual(end[loser], { state: "unsaved changes", conflict: true },
        `round ${round}: the other page says its text is not saved and asks`);
      assert.equal(await editorText(pages[loser]), texts[loser], `round ${round}: the other page's text is kept`);
      if (round === 0) await shot(pages[loser], "save-race-refused");
      // The author of the other page keeps theirs: saved over the winner's, knowingly.
      await pages[loser].locator("#keep-mine").click();
      await until(`round ${round}: the kept text on disk`, () => fs.readFileSync(file, "utf8") === texts[loser]);
      await comeBack(pages[winner]);
      await until(`round ${round}: the winner takes it`, async () => (await editorText(pages[winner])) === texts[loser]);
    }
  });

  test("a save that the server refuses because another page saved between its check and its write", async () => {
    const relative = "scenes/race.qspy";
    const file = server.file(relative);
    await comeBack(page);
    await until("the page in step with the disk", async () => (await editorText()) === fs.readFileSync(file, "utf8"));
    await comeBack(other);
    await until("the other page in step", async () => (await editorText(other)) === fs.readFileSync(file, "utf8"));
    const before = await editorText();
    // The page's save waits at the network until the other page has saved.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let puts = 0;
    await page.route(/\/file\?/, async (route) => {
      if (route.request().method() === "PUT" && puts++ === 0) await held;
      await route.continue();
    });
    try {
      const mine = `${before}# mine\n`;
      const theirs = `${before}# theirs\n`;
      await page.locator("#editor").fill(mine);
      await page.locator("#editor").press("Control+s");
      await until("the page's save on its way", () => puts === 1);
      await other.locator("#editor").fill(theirs);
      await other.locator("#editor").press("Control+s");
      await until("the other page's save", () => fs.readFileSync(file, "utf8") === theirs);
      release();
      await until("the refusal shown", () => page.locator("#keep-mine").isVisible());
      assert.equal(fs.readFileSync(file, "utf8"), theirs, "the other page's save stands");
      assert.equal(await editorText(), mine);
      assert.equal(await editorState(), "unsaved changes");
      assert.match(await page.locator("#file-sync-text").innerText(), /changed on disk since this page read or saved it/);

      // Ctrl+Enter does not run past it, and says why in Output.
      await page.locator("#editor").press("Control+Enter");
      await until("the word in Output", async () => (await outputLines()).some((l) => l.startsWith("not run: ")));
      assert.match((await outputLines()).at(-1),
        /^not run: scenes\/race\.qspy changed on disk and the editor has unsaved changes; choose above the editor/);
      await shot(page, "save-refused-run-held");
      await page.locator("#load-disk").click();
      await until("the disk's text", async () => (await editorText()) === theirs);
    } finally {
      await page.unroute(/\/file\?/);
    }
  });

  test("quillspar.toml that does not parse: saved, not in use, and the page says what is", async () => {
    const file = server.file("quillspar.toml");
    const original = fs.readFileSync(file, "utf8");
    assert.match(original, /^fps = 24$/m);
    assert.match(original, /^prologue = "prologue.py"$/m);
    await page.bringToFront();
    await openFile("quillspar.toml");
    const noteText = async () => (await notices()).find((t) => t.startsWith("quillspar.toml saved; not in use"));

    const broken = original.replace("fps = 24", "fps = 60\nfps_extra = ");
    await page.locator("#editor").fill(broken);
    await page.locator("#editor").press("Control+s");
    await until("the note", noteText);
    const note = await noteText();
    assert.match(note, /^quillspar\.toml saved; not in use until it parses: the server keeps fps = 24 and prologue\.py\.\n/);
    assert.equal(fs.readFileSync(file, "utf8"), broken, "the text is on disk");
    assert.equal(await editorState(), "saved");
    assert.equal(await page.locator("#file-sync").isVisible(), false, "no conflict of the page with its own save");
    assert.equal(await page.locator("#fps").innerText(), "24 fps");
    await shot(page, "config-refused");

    // The mended text is saved as any other, and the note goes.
    const mended = original.replace("fps = 24", "fps = 30");
    await page.locator("#editor").fill(mended);
    await page.locator("#editor").press("Control+s");
    await until("the mended text on disk", () => fs.readFileSync(file, "utf8") === mended);
    await until("the new rate in use", async () => (await page.locator("#fps").innerText()) === "30 fps");
    await until("the note gone", async () => (await noteText()) === undefined);
    assert.equal(await editorState(), "saved");
    assert.equal(await page.locator("#keep-mine").isVisible(), false);
  });

  test("quillspar.toml changed behind the page: \"changed on disk\" while it does not parse, taken up once it does", async () => {
    const file = server.file("quillspar.toml");
    const inUse = fs.readFileSync(file, "utf8");
    await page.locator(`#file-tree button[data-path="scenes/race.qspy"]`).click();
    await until("a scene in the editor", async () => (await editorPath()) === "scenes/race.qspy");
    const noteText = async () => (await notices()).find((t) => / not in use until it parses/.test(t));

    fs.writeFileSync(file, 'fps = 12\nprologue = "prologue.py"\n[broken\n');
    await comeBack();
    await until("the note", noteText);
    assert.match(await noteText(),
      /^quillspar\.toml changed on disk; not in use until it parses: the server keeps fps = 30 and prologue\.py\.\n/);
    await shot(page, "config-changed-outside");

    fs.writeFileSync(file, inUse.replace("fps = 30", "fps = 12"));
    await comeBack();
    await until("the change taken up", async () => (await page.locator("#fps").innerText()) === "12 fps");
    await until("the note gone", async () => (await noteText()) === undefined);
    fs.writeFileSync(file, inUse.replace("fps = 30", "fps = 24"));
    await comeBack();
    await until("back at 24", async () => (await page.locator("#fps").innerText()) === "24 fps");
  });

  test("quillspar.toml changed behind the page to a prologue that is not there: warned at the run and on focus", async () => {
    const file = server.file("quillspar.toml");
    const inUse = fs.readFileSync(file, "utf8");
    const missing = (name) => `quillspar.toml: prologue = "${name}": no such file in the project, so every run stops `
      + "before the scene";
    try {
      await openFile("scenes/race.qspy");
      fs.writeFileSync(file, 'fps = 24\nprologue = "prolog.py"\n');
      // Run at once, without the page having had the focus since.
      await page.locator("#editor").press("Control+Enter");
      await until("the notice at the run", async () => (await notices()).includes(missing("prolog.py")));
      await until("the run's end", async () => (await outputLines()).some((l) => l.startsWith("■ done, exit code 1")));
      assert.ok((await outputLines()).includes(
        "quillspar: cannot read prolog.py (the prologue that quillspar.toml names): No such file or directory"),
      (await outputLines()).join("\n"));
      await shot(page, "config-prologue-missing-at-run");
      // Another change comes with the focus.
      fs.writeFileSync(file, 'fps = 24\nprologue = "helpers/prologue.py"\n');
      await comeBack();
      await until("the notice on focus", async () => (await notices()).includes(missing("helpers/prologue.py")));
      assert.ok(!(await notices()).includes(missing("prolog.py")), "the old notice went");
    } finally {
      fs.writeFileSync(file, inUse);
      await comeBack();
      await until("no prologue notice", async () => !(await notices()).some((t) => t.includes("no such file in the project")));
    }
  });

  test("quillspar.toml values the server takes but no author means are warned of at save", async () => {
    await openFile("quillspar.toml");
    const original = await editorText();
    const cases = [
      ["fps = 500\n", ["quillspar.toml: fps = 500: more than the 240 frames a second that any screen shows; every "
        + "second of a scene is 500 frames to run, draw and export"]],
      ["# nothing here yet\n", ["quillspar.toml: the file sets nothing, so the server runs at fps = 24 and without a "
        + "prologue (it has fps, prologue and font_directories)"]],
      [original, []],
    ];
    for (const [text, expected] of cases) {
      await page.locator("#editor").fill(text);
      await page.locator("#editor").press("Control+s");
      await until("the save", async () => fs.readFileSync(server.file("quillspar.toml"), "utf8") === text
        && (await editorState()) === "saved");
      await until(`the warnings of ${JSON.stringify(text)}`, async () => JSON.stringify(await notices()) === JSON.stringify(expected))
        .catch(async (error) => assert.deepEqual(await notices(), expected, error.message));
    }
  });

  test("the export forms: width and height together, a sequence the project has, no old red status", async () => {
    const sent = [];
    const watchExports = (request) => {
      if (/\/export-/.test(request.url())) sent.push(request.url());
    };
    page.on("request", watchExports);
    try {
      const errors = (form) => form.locator(".field-error").allInnerTexts();
      const cases = [
        ["export-video", { width: "640", height: "" },
          ["give the height too: a width alone is not used (the server takes both or neither); clear the width for each scene's own size"]],
        ["export-video", { width: "", height: "360" },
          ["give the width too: a height alone is not used (the server takes both or neither); clear the height for each scene's own size"]],
        ["export-seq-video", { width: "640", height: "" },
          ["give the height too: a width alone is not used (the server takes both or neither); clear the width for each scene's own size"]],
        ["export-video", { width: "640", height: "360" }, []],
      ];
      for (const [id, values, expected] of cases) {
        const form = page.locator(`#${id}`);
        for (const [name, value] of Object.entries(values)) await form.locator(`[name=${name}]`).fill(value);
        assert.deepEqual(await errors(form), expected, `${id} ${JSON.stringify(values)}`);
        if (id === "export-video" && values.height === "") {
          await form.scrollIntoViewIfNeeded();
          await shot(page, "export-size-pair");
        }
        if (expected.length) {
          await form.locator("button[type=submit]").click();
          await until(`${id}: the field at fault has the focus`, () => page.evaluate(
            ([formId, name]) => document.activeElement.name === name && document.activeElement.form?.id === formId,
            [id, Object.keys(values).find((k) => values[k] === "")]));
        }
        for (const name of Object.keys(values)) await form.locator(`[name=${name}]`).fill("");
      }
      assert.deepEqual(sent, [], "no export with half a size left the page");

      // A sequence is looked for in the project when the export is asked for.
      const pdf = page.locator("#export-pdf");
      await pdf.locator("[name=seq_path]").fill("sequences/talk.qssq");
      await pdf.locator("button[type=submit]").click();
      await until("the sequence check", async () => (await errors(pdf)).length > 0);
      assert.deepEqual(await errors(pdf),
        ["the project has no file sequences/talk.qssq; the project has sequences/sequence1.qssq"]);
      assert.deepEqual(sent, [], "no export of a missing sequence left the page");
      await shot(page, "export-form-checks");

      // Made outside the page a moment ago: found all the same.
      fs.writeFileSync(server.file("scenes/fails.qspy"), "raise SystemExit('no scene today')\n");
      fs.writeFileSync(server.file("sequences/talk.qssq"), '{"scene_files": ["scenes/fails.qspy"]}\n');
      await pdf.locator("button[type=submit]").click();
      const status = pdf.locator(".export-status");
      await until("the failed export", async () => /failed|POST/.test(await status.innerText()), 60000);
      assert.match(await status.innerText(), /^POST \/export-pdf: 500 Failed to process 'scenes\/fails\.qspy'/);
      assert.equal(await status.getAttribute("class"), "export-status failed");
      // Once the form changes, the failure is told as the last export's, no longer as the form's.
      await pdf.locator("[name=filename]").fill("a/b.pdf");
      assert.equal(await status.getAttribute("class"), "export-status outdated");
      assert.match(await status.innerText(),
        /^The last export, before the form was changed: POST \/export-pdf: 500 Failed to process 'scenes\/fails\.qspy'/);
      assert.equal((await errors(pdf)).length, 1, "the new field error beside it");
      await pdf.scrollIntoViewIfNeeded();
      await shot(page, "export-failure-outdated");
      // A new submit clears it, also one that the checks hold back.
      await pdf.locator("button[type=submit]").click();
      await until("the old status gone", async () => (await status.innerText()) === "");
      assert.equal(sent.length, 1);
      await pdf.locator("[name=filename]").fill("slides.pdf");
    } finally {
      page.off("request", watchExports);
    }
  });

  test("an export tells what the scene scripts warned of on the way", async () => {
    fs.writeFileSync(server.file("scenes/a.qspy"), 'with Scene(frames=4):\n    image("pics/none.png")\n');
    fs.writeFileSync(server.file("scenes/b.qspy"),
      'with Scene(frames=4):\n    rect(8, 8, x={"values": [[0, 0, "L"], [9, 5, "L"]]})\n');
    fs.writeFileSync(server.file("scenes/c.qspy"), "with Scene(frames=4, cues=[9]):\n    pass\n");
    fs.writeFileSync(server.file("sequences/warned.qssq"), '{"scene_files": ["scenes/a.qspy", "scenes/b.qspy"]}\n');
    // A package holds its images, so its sequence warns of a cue past the end instead.
    fs.writeFileSync(server.file("sequences/packaged.qssq"), '{"scene_files": ["scenes/c.qspy", "scenes/b.qspy"]}\n');
    for (const [id, sequence, outcome, first] of [
      ["export-pdf", "sequences/warned.qssq", /^saved exports\/slides\.pdf, with 2 warnings of the scene scripts:/,
        /^scenes\/a\.qspy:2: UserWarning: image\(\): path: there is no file 'pics\/none\.png'/],
      ["export-player", "sequences/packaged.qssq", /^saved exports\/show\.qspkg, with 2 warnings of the scene scripts:/,
        /^scenes\/c\.qspy:1: UserWarning: Scene\(\): cues: cue 9 is past the end of the scene/]]) {
      const form = page.locator(`#${id}`);
      await form.locator("[name=seq_path]").fill(sequence);
      await form.locator("button[type=submit]").click();
      const status = form.locator(".export-status");
      await until(`the ${id}`, async () => /saved|failed|POST/.test(await status.innerText()), 60000);
      assert.match(await status.innerText(), outcome);
      const items = await form.locator(".script-warnings li").allInnerTexts();
      assert.equal(items.length, 2, items.join("\n"));
      assert.match(items[0], first);
      assert.match(items[1], /^scenes\/b\.qspy:2: UserWarning: rect\(\): x: a keyframe at frame 9 is past the end/);
      if (id === "export-pdf") {
        await form.scrollIntoViewIfNeeded();
        await shot(page, "export-script-warnings");
      }
    }
    // A picture that is not there fails the package; the page says which scripts use it and what they warned of.
    const form = page.locator("#export-player");
    await form.locator("[name=seq_path]").fill("sequences/warned.qssq");
    await form.locator("button[type=submit]").click();
    const status = form.locator(".export-status");
    await until("the refused package", async () => /POST/.test(await status.innerText()), 60000);
    assert.equal(await status.getAttribute("class"), "export-status failed");
    assert.equal((await status.innerText()).split("\n").slice(0, 3).join("\n"),
      "POST /export-player: 500 Failed to create package: reading image pics/none.png: No such file or directory "
      + "(os error 2)\npics/none.png is used by scenes/a.qspy.\n2 warnings of the scene scripts:");
    const items = await form.locator(".script-warnings li").allInnerTexts();
    assert.equal(items[0], "scenes/a.qspy:2: UserWarning: image(): path: there is no file 'pics/none.png' in the project "
      + "directory (image paths are relative to it); the image draws nothing");
    assert.match(items[1], /^scenes\/b\.qspy:2: UserWarning: rect\(\): x: a keyframe at frame 9 is past the end/);
    await form.scrollIntoViewIfNeeded();
    await shot(page, "export-package-missing-image");
  });

  test("the key frames: listed as the server gives them, stepped through only where there are frames", async () => {
    fs.writeFileSync(server.file("scenes/keys.qspy"),
      "with Scene(frames=12):\n    rect(10, 10, end=12)\n    rect(10, 10, start=6, end=12)\n");
    await openFile("scenes/keys.qspy");
    await page.locator("#editor").press("Control+Enter");
    await until("the 12 frames", async () => (await page.locator("#frame-slider").getAttribute("max")) === "11", 60000);
    // Where the nodes end, 12, is no frame of the twelve (0 to 11); the server's list names it all the same.
    assert.equal(await page.locator("#key-list").innerText(), "key frames: 0, 6, 12");
    await page.locator("#next-key").click();
    await until("frame 6", async () => (await page.locator("#preview-image").getAttribute("data-frame")) === "6");
    await page.locator("#next-key").click();
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.locator("#preview-image").getAttribute("data-frame"), "6", "no step past the last frame");
    assert.equal(await page.locator("#frame-label").innerText(), "frame 6 / 11");
  });

  test("a reload reopens the file that was open, and Run runs the script it ran", async () => {
    // scenes/keys.qspy ran last and the preview shows its animation; scenes/a.qspy comes first by name.
    await openFile("scenes/keys.qspy");
    await page.reload();
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("the file reopened", async () => (await editorPath()) === "scenes/keys.qspy");
    await until("Run named", async () => (await page.locator("#run").innerText()) === "Run scenes/keys.qspy");
    await until("the preview shown", async () => page.locator("#preview-image").isVisible());
    await shot(page, "reload-reopens-the-file");
    // With another file in the editor, Run stays with the script run last.
    await openFile("quillspar.toml");
    await page.reload();
    await until("the socket", async () => (await page.locator("#connection").innerText()) === "connected");
    await until("quillspar.toml reopened", async () => (await editorPath()) === "quillspar.toml");
    assert.equal(await page.locator("#run").innerText(), "Run scenes/keys.qspy");
  });

  test("the page's quillspar.toml settings and the server's are held to one table", async () => {
    const table = JSON.parse(fs.readFileSync(new URL("../fixtures/config_settings.json", import.meta.url), "utf8"));
    const got = await page.evaluate(async () => {
      const { SETTINGS, DEFAULT_FPS } = await import(new URL("js/config-check.js", document.baseURI).href);
      return { settings: SETTINGS, default_fps: DEFAULT_FPS };
    });
    assert.deepEqual(got, table);
  });

  test("what the page keeps in the browser goes through its one storage module", () => {
    const dir = path.join(new URL("../../web/dist/js/", import.meta.url).pathname);
    const users = fs.readdirSync(dir).filter((name) => name.endsWith(".js")
      && /\b(localStorage|sessionStorage)\b/.test(fs.readFileSync(path.join(dir, name), "utf8")));
    assert.deepEqual(users, ["storage.js"]);
  });

  test("the pages raised no error", async () => {
    assert.deepEqual(browser.pageErrors, []);
  });
});
