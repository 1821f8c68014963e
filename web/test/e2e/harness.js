// What the browser tests share: the real bridge (KELP_BRIDGE_BIN) with a temp
// cache and token, a small static server for the package and its test page,
// and Debian's Chromium driven by playwright-core.
//
// The page server listens on a port of its own and the bridge admits that
// origin with --origin, so test files can run side by side.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { serve } from "../../server/serve.js";

export const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-background-networking"];
export const ZAM_COMP_X2 = "/usr/lib/vst3/ZamCompX2.vst3";

// Found once per test file: without them the browser tests skip, with this
// reason (the CTest hookup looks for it).
let playwright = null;
try {
  playwright = await import("playwright-core");
} catch { /* not installed: skipped below */ }

/** Null when the browser tests can run here, else why they cannot. */
export const skipReason = !existsSync(CHROMIUM) ? `browser tests need ${CHROMIUM} (Debian's chromium)`
  : !playwright ? "browser tests need playwright-core (npm ci in web/)"
  : null;

/** The bridge binary under test. */
export function bridgeBinary() {
  const bin = process.env.KELP_BRIDGE_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`KELP_BRIDGE_BIN must name a built kelp-plugin-bridge (it is "${bin ?? ""}")`);
  return bin;
}

/** The folder of the test plug-ins built beside the bridge. */
export function fixtureDir() {
  return process.env.KELP_TEST_VST3_DIR || join(dirname(bridgeBinary()), "test-vst3");
}

/**
 * Starts the bridge with a temp cache and a fresh token, scanning only the
 * given paths, with no display unless `display` names one.
 * @param {{origins?: string[], vst3Paths?: string[], display?: string, args?: string[]}} options
 */
export async function startBridge({ origins = [], vst3Paths = [], display, args = [] } = {}) {
  const cacheDir = mkdtempSync(join(tmpdir(), "kelp-web-e2e-"));
  const token = randomBytes(32).toString("hex");
  const env = { ...process.env, KELP_BRIDGE_CACHE_DIR: cacheDir, KELP_BRIDGE_TOKEN: token };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (display) env.DISPLAY = display;
  const argv = ["--scan-paths-only", ...origins.flatMap((o) => ["--origin", o]), ...vst3Paths.flatMap((p) => ["--vst3-path", p]), ...args];
  const child = spawn(bridgeBinary(), argv, { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr = (stderr + d).slice(-20000); });
  const exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((ok) => lines.once("line", ok)),
    exited.then((e) => { throw new Error(`the bridge exited before announcing itself (${e.code ?? e.signal}): ${stderr}`); }),
  ]);
  const announcement = JSON.parse(first);
  if (announcement.event !== "listening") throw new Error(`the bridge did not listen: ${first}`);
  return {
    port: announcement.port,
    token,
    announcement,
    get stderr() { return stderr; },
    /** Closes the bridge's standard input, as a launcher does, and waits for it to exit. */
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      const result = await exited;
      clearTimeout(timer);
      rmSync(cacheDir, { recursive: true, force: true });
      return result;
    },
  };
}

/**
 * Serves web/ (the package and test/e2e/page.html) on 127.0.0.1, through the
 * demo's own server without the cross-origin isolation headers.
 * @param {{port?: number}} [options] 0 (default) picks a free port
 */
export async function startPageServer({ port = 0 } = {}) {
  const server = await serve({ port, isolated: false });
  return {
    port: server.port,
    origin: `http://localhost:${server.port}`,
    pageUrl: `http://localhost:${server.port}/test/e2e/page.html`,
    close: server.close,
  };
}

/**
 * Launches headless Chromium.
 * @param {{args?: string[]}} [options] further flags
 */
export function launchBrowser({ args = [] } = {}) {
  return playwright.chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_FLAGS, ...args] });
}

/**
 * A new page in a context of its own, with the package loaded as
 * `window.kelp`. Console errors are collected in `page.consoleErrors`.
 * @param {{permissions?: string[], origin?: string}} [options] permissions to grant the page's origin
 */
export async function openPage(browser, url, { permissions = [] } = {}) {
  const context = await browser.newContext();
  if (permissions.length) await context.grantPermissions(permissions, { origin: new URL(url).origin });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") page.consoleErrors.push(m.text()); });
  await page.goto(url);
  await page.waitForFunction(() => window.kelp !== undefined);
  page.closeAll = () => context.close();
  return page;
}

export const XVFB = "/usr/bin/Xvfb";

/**
 * Starts a virtual X server for editor windows; null without Xvfb.
 * @returns {Promise<{display: string, stop: () => Promise<void>} | null>}
 */
export async function startXvfb() {
  if (!existsSync(XVFB)) return null;
  const child = spawn(XVFB, ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const exited = new Promise((ok) => child.once("exit", ok));
  const number = await Promise.race([
    new Promise((ok) => createInterface({ input: child.stdio[3] }).once("line", ok)),
    exited.then(() => null),
  ]);
  if (number === null) return null;
  return {
    display: `:${number.trim()}`,
    async stop() {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

/** A port where nothing listens at the moment. */
export async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}
