import fs from "node:fs";
import { openBrowser, until } from "./chromium.mjs";
import { ProjectServer } from "./server_fixture.mjs";
const server = await ProjectServer.start();
const b = await openBrowser();
const page = b.page; page.on("console", (m) => { if (m.text().startsWith("view")) console.log(m.text()); });
try {
  await page.goto(server.url);
  await until("conn", async () => (await page.locator("#connection").innerText()) === "connected");
  fs.writeFileSync(server.file("scenes/big.qspy"), "with Scene(width=800, height=600, frames=8):\n    for i in range(10000):\n        rect(6, 4, x=(i % 100) * 8, y=(i // 100) * 6, fill_color=\"#2f62b5\")\n");
  await page.locator("#refresh-tree").click();
  await page.locator('#file-tree button[data-path="scenes/big.qspy"]').click();
  await until("ed", async () => (await page.locator("#editor-path").innerText()) === "scenes/big.qspy");
  let t = Date.now();
  await page.locator("#run").click();
  await until("shown", async () => (await page.locator("#preview-image").getAttribute("data-frame")) === "0" && (await page.locator("#frame-slider").getAttribute("max")) === "7", 60000);
  console.log("run+show", Date.now() - t);
  const r = await page.evaluate(async () => {
    const out = {};
    const url = (p) => `${p}${p.includes("?") ? "&" : "?"}token=${new URLSearchParams(location.search).get("token")}`;
    let t0 = performance.now(); const tt = await (await fetch(url("/tree/1"))).text(); out.treeFetch = performance.now() - t0; out.treeBytes = tt.length;
    t0 = performance.now(); const tree = JSON.parse(tt); out.treeParse = performance.now() - t0;
    t0 = performance.now(); const bt = await (await fetch(url("/node-bounds?frame=1"))).text(); out.bFetch = performance.now() - t0; out.bBytes = bt.length;
    t0 = performance.now(); JSON.parse(bt); out.bParse = performance.now() - t0;
    return out;
  });
  console.log(r);
  for (const n of [1, 2, 3]) {
      await page.evaluate(() => performance.clearResourceTimings());
      const shownAt = page.evaluate((frame) => new Promise((resolve) => {
        const img = document.getElementById("preview-image");
        const tree = document.getElementById("scene-tree");
        const check = () => {
          const head = tree.querySelector(".tree-head")?.textContent ?? "";
          if (img.dataset.frame !== String(frame) || !head.startsWith(`frame ${frame}:`)) return;
          observer.disconnect();
          const t1 = performance.now();
          img.decode().catch(() => {}).then(() => resolve([t1, performance.now()]));
        };
        const observer = new MutationObserver(check);
        observer.observe(img, { attributes: true });
        observer.observe(tree, { childList: true, subtree: true });
      }), n);
      await page.locator("#frame-slider").focus();
      await page.locator("#frame-slider").press("ArrowRight");
      const shown = await shownAt;
      const replied = await page.evaluate((frame) => {
        const mine = performance.getEntriesByType("resource").filter((e) => new RegExp(
          `/frame/${frame}\\?|/tree/${frame}\\?|/node-bounds\\?.*frame=${frame}(&|$)`).test(e.name));
        return mine.map((e) => [e.name.split("?")[0], Math.round(e.startTime), Math.round(e.responseStart), Math.round(e.responseEnd)]);
      }, n);
      console.log(n, shown.map(Math.round), JSON.stringify(replied));
  }
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,v8,blink,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  await page.locator("#frame-slider").press("ArrowRight");
  await until("f", async () => (await page.locator("#preview-image").getAttribute("data-frame")) === "4", 20000, 10);
  await new Promise((r) => setTimeout(r, 300));
  await cdp.send("Tracing.end");
  await complete;
  // the renderer main thread: the thread with most FunctionCall events
  const counts = new Map();
  for (const e of events) if (e.name === "FunctionCall" || e.name === "EvaluateScript" || e.name === "v8.run") counts.set(`${e.pid}:${e.tid}`, (counts.get(`${e.pid}:${e.tid}`) ?? 0) + 1);
  const main = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const tops = events.filter((e) => `${e.pid}:${e.tid}` === main && e.ph === "X" && e.dur);
  const agg = new Map();
  for (const e of tops) agg.set(e.name, (agg.get(e.name) ?? 0) + e.dur / 1000);
  console.log([...agg].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(1)}ms ${k}`).join("\n"));
} finally {
  await b.close();
  await server.stop();
}
