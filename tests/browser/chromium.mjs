// Headless Chromium for the browser tests: Debian's chromium driven by
// playwright-core, one persistent profile in a temporary directory per test
// file, screenshots under the build's test artifacts.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { SOURCE_DIR } from "./server_fixture.mjs";

const CHROMIUM = "/usr/bin/chromium";
// Chromium's sandbox cannot start as root; as any other user it stays on.
const CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])];
export const ARTIFACTS = process.env.QS_ARTIFACTS ?? path.join(SOURCE_DIR, "build", "test-artifacts", "browser");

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

// A browser with one page; close() ends it and removes its profile.
export async function openBrowser({ viewport = { width: 1400, height: 1000 } } = {}) {
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), "quillspar-chromium-"));
  // The server renders with the fixture font; the page's own text uses the system fonts.
  const env = { ...process.env };
  delete env.FONTCONFIG_FILE;
  let context;
  try {
    context = await chromium.launchPersistentContext(userData, {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport, env,
    });
  } catch (error) {
    fs.rmSync(userData, { recursive: true, force: true });
    throw error;
  }
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  return {
    context, page, pageErrors,
    async close() {
      await context.close();
      fs.rmSync(userData, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// How long the page may take to answer, against a target it keeps on a
// quiet machine: the suite runs beside other tests and may share two cores
// with them, so a bound is three times the target. That still fails the
// faults these bounds are for, which took ten times longer or never ended.
export function responsive(target) {
  return 3 * target;
}

// Polls `check` every `interval` ms until it gives a true value, which it returns.
export async function until(what, check, timeout = 60000, interval = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
