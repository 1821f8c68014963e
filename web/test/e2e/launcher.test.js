// The launcher and the page's side of its hand-off in Chromium: the URL the
// launcher gives the browser holds a single-use code, never the token; it
// opens a page that connects with it once and keeps no code in its address
// or its history; the page's own "Start the bridge" link, given to the
// launcher, opens the page again with the running bridge and a fresh code.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { skipReason, bridgeBinary, startPageServer, launchBrowser, ZAM_COMP_X2 } from "./harness.js";

let server, browser, scratch;
const launcherPath = () => join(dirname(bridgeBinary()), "kelp-plugin-bridge-launch");
const skip = skipReason ?? (!existsSync(launcherPath()) && "the launcher is not built beside the bridge") ?? false;

before(async () => {
  if (skip) return;
  server = await startPageServer();
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), "kelp-web-launcher-"));
  // The "browser" the launcher starts prints the URL it is given on its
  // standard output, which is the launcher's.
  writeFileSync(join(scratch, "browser.sh"), "#!/bin/sh\nprintf '%s\\n' \"$1\"\n");
  chmodSync(join(scratch, "browser.sh"), 0o755);
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const CODE_FORM = "[1-9][0-9]*-[0-9a-f]{32}-[0-9a-f]{64}";
const handOffForm = (pageUrl) => new RegExp(`^${pageUrl.replace(/[.?]/g, "\\$&")}#kelp-bridge-code=([0-9]+):(${CODE_FORM})$`);
// The token of the running bridge, as the launcher recorded it for later launches.
const recordedToken = () => JSON.parse(readFileSync(join(scratch, "kelp-plugin-bridge", "bridge.json"), "utf8")).token;

// Runs the launcher; `urls` yields each URL its browser was given.
function launch(args) {
  const env = { ...process.env, BROWSER: join(scratch, "browser.sh"), XDG_RUNTIME_DIR: scratch,
    KELP_BRIDGE_CACHE_DIR: join(scratch, "cache") };
  delete env.DISPLAY;
  delete env.KELP_BRIDGE_TOKEN;
  const child = spawn(launcherPath(), args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    child, exited,
    get stderr() { return stderr; },
    // The browser may print after a reusing launcher has already exited:
    // the output ends only when both are done with it.
    async nextUrl() {
      const next = await lines.next();
      if (next.done) throw new Error(`the launcher's output ended: ${stderr}`);
      return next.value;
    },
  };
}

test("the launcher's URL opens a connected page once and leaves no code behind; its link brings the page back", { skip, timeout: 120000 }, async () => {
  const pageUrl = `${server.origin}/test/e2e/hand-off-page.html?song=3`;
  const first = launch(["--origin", server.origin, pageUrl]);
  const url = await first.nextUrl();
  const match = handOffForm(pageUrl).exec(url);
  assert.ok(match, url);
  const code = match[2];
  const token = recordedToken();
  assert.ok(!url.includes(token), "the token is in the browser's arguments");

  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  const result = await page.evaluate(() => window.result);
  assert.deepEqual(result, { ok: true, version: "0.2.0", href: pageUrl });
  assert.equal(await page.evaluate(() => window.hrefAfterTake), pageUrl);
  assert.equal(page.url(), pageUrl);
  // about:blank and this page: the hand-off replaced its entry, added none.
  assert.equal(await page.evaluate(() => history.length), 2);
  assert.ok(!(await page.evaluate(() => JSON.stringify(history.state) + document.URL)).includes(code));

  // The same address again, as anyone who read it from the process table
  // would use it: the code was spent.
  const replay = await context.newPage();
  await replay.goto(url);
  assert.equal((await replay.evaluate(() => window.result)).code, "not-authorized");
  await replay.close();

  // Away and back: the history entry itself holds no code any more.
  await page.goto(`${server.origin}/test/e2e/page.html`);
  await page.goBack();
  assert.equal(page.url(), pageUrl);
  const again = await page.evaluate(() => window.result);
  assert.equal(again.ok, false);
  assert.equal(again.code, "no-hand-off");
  assert.equal(again.link, `kelp-plugin-bridge://open?url=${encodeURIComponent(pageUrl)}`);

  // The page's link, as a click would hand it to the launcher: the running
  // bridge is reused and the page opened with its port and a fresh code.
  const second = launch(["--origin", server.origin, "--from-url", again.link]);
  const reused = await second.nextUrl();
  const fresh = handOffForm(pageUrl).exec(reused);
  assert.ok(fresh, reused);
  assert.equal(fresh[1], match[1]);
  assert.notEqual(fresh[2], code);
  assert.deepEqual(await second.exited, { code: 0, signal: null }, second.stderr);
  // In a tab of its own, as a browser opens a URL it is handed (in this tab
  // it would be a same-document move to a fragment, which loads nothing).
  const tab = await context.newPage();
  await tab.goto(reused);
  assert.deepEqual(await tab.evaluate(() => window.result), { ok: true, version: "0.2.0", href: pageUrl });
  await context.close();

  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exited, { code: 0, signal: null }, first.stderr);
  assert.match(first.stderr, /\[bridge\] standard input closed; stopping\n/);
  assert.ok(!first.stderr.includes(token), "the token reached the log");
  assert.ok(!first.stderr.includes(code) && !second.stderr.includes(fresh[2]), "a code reached the log");
});

test("the demo page opened by the launcher connects, scans and lists, with no code left behind", { skip, timeout: 120000 }, async () => {
  const pageUrl = `${server.origin}/demo/index.html`;
  const run = launch(["--origin", server.origin, "--vst3-path", ZAM_COMP_X2, pageUrl]);
  const url = await run.nextUrl();
  const code = handOffForm(pageUrl).exec(url)?.[2];
  assert.ok(code, url);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.locator("#status", { hasText: "Connected to the bridge" }).waitFor();
  assert.equal(await page.evaluate(() => location.href), pageUrl);
  assert.ok(!(await page.evaluate(() => JSON.stringify(history.state) + document.URL)).includes(code));
  assert.equal(await page.isHidden("#launch"), true);
  await page.click("#scan");
  // The system's folders are scanned too, where zam-plugins also installs an
  // LV2 ZamCompX2: the row of the VST3 one is meant.
  await page.locator("#plugins tbody tr", { hasText: "ZamCompX2" }).filter({ hasText: "vst3" }).waitFor();
  await context.close();
  run.child.kill("SIGTERM");
  assert.deepEqual(await run.exited, { code: 0, signal: null });
});

test("the demo page without a bridge offers the launcher's link", { skip, timeout: 60000 }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${server.origin}/demo/index.html`);
  await page.locator("#launch").waitFor();
  const href = await page.getAttribute("#launch-link", "href");
  assert.equal(href, `kelp-plugin-bridge://open?url=${encodeURIComponent(`${server.origin}/demo/index.html`)}`);
  await context.close();
});
