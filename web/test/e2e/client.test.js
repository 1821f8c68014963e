// The client in Chromium against the real bridge: connect, scan, load
// ZamCompX2, stream blocks through it, parameters, state, a crash and its
// reload, and each way connecting can fail.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import {
  skipReason, startBridge, startPageServer, launchBrowser, openPage, freePort, fixtureDir, ZAM_COMP_X2,
} from "./harness.js";

const CRASH_ON_PROCESS_UID = "4B454C50544553540901000000000000";
const CRASH_PARAM = 30;
const MAKEUP_PARAM = "8";

let server, bridge, browser;
const skip = skipReason ?? false;

before(async () => {
  if (skip) return;
  server = await startPageServer();
  bridge = await startBridge({
    origins: [server.origin],
    vst3Paths: [ZAM_COMP_X2, join(fixtureDir(), "KelpCrashOnProcess.vst3")],
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (bridge) assert.deepEqual(await bridge.stop(), { code: 0, signal: null });
  await server?.close();
});

// A page connected to the bridge as window.client, with the scan's plug-ins
// as window.plugins.
async function connectedPage() {
  const page = await openPage(browser, server.pageUrl);
  await page.evaluate(async ({ port, token }) => {
    window.client = await kelp.BridgeClient.connect({ port, token });
    window.plugins = (await client.scan()).plugins;
  }, { port: bridge.port, token: bridge.token });
  return page;
}

test("connect, then a scan with its progress events", { skip }, async () => {
  const page = await openPage(browser, server.pageUrl);
  const result = await page.evaluate(async ({ port, token }) => {
    const client = await kelp.BridgeClient.connect({ port, token });
    const progress = [];
    client.addEventListener("scanProgress", (e) => progress.push([e.detail.done, e.detail.total]));
    const before = await client.list();
    const scan = await client.scan({ force: true });
    return { capabilities: client.capabilities, before: before.scannedAt, progress, names: scan.plugins.map((p) => p.name), failures: scan.failures };
  }, { port: bridge.port, token: bridge.token });
  assert.equal(result.capabilities.protocol, 1);
  // And "lv2" where the bridge was built with LV2 (the default on Linux).
  assert.deepEqual(result.capabilities.formats.filter((f) => f !== "lv2"), ["vst3"]);
  assert.equal(result.capabilities.editors, false);
  assert.equal(result.capabilities.version, bridge.announcement.version);
  assert.ok(result.capabilities.maxBlock >= 4096);
  assert.deepEqual(result.progress.map(([, total]) => total), [2, 2]);
  assert.deepEqual(result.progress.map(([done]) => done).sort(), [1, 2]);
  assert.deepEqual(result.names.sort(), ["Kelp Crash On Process", "ZamCompX2"]);
  assert.deepEqual(result.failures, []);
  await page.closeAll();
});

test("ZamCompX2 processes a stream of blocks, every one answered; its makeup gain and saved state change the level", { skip }, async () => {
  const page = await connectedPage();
  const r = await page.evaluate(async (makeup) => {
    const zam = plugins.find((p) => p.name === "ZamCompX2");
    const instance = await client.load(zam, { sampleRate: 48000, maxBlock: 512, channels: 2 });
    const flat = await e2e.stream(instance, { blocks: 100 });
    await instance.setParameterValues({ [makeup]: 0.5 });
    const loud = await e2e.stream(instance, { blocks: 100 });
    const saved = await instance.getState();
    await instance.setParameterValues({ [makeup]: 0 });
    const quietAgain = await e2e.stream(instance, { blocks: 60 });
    await instance.setState(saved);
    const restored = await e2e.stream(instance, { blocks: 60 });
    const values = await instance.getParameterValues(true, makeup);
    // A reload (as after a crash) with the saved state: a new host, the same sound.
    await instance.setParameterValues({ [makeup]: 0 });
    const again = await instance.reload({ state: saved });
    const reloaded = await e2e.stream(again, { blocks: 60 });
    await again.unload();
    return { name: instance.name, channels: instance.channels, flat, loud, quietAgain, restored, reloaded, saved,
      value: values[makeup], fresh: again.id !== instance.id };
  }, MAKEUP_PARAM);
  assert.equal(r.name, "ZamCompX2");
  for (const run of [r.flat, r.loud, r.quietAgain, r.restored, r.reloaded]) assert.equal(run.answered, run.sent);
  assert.ok(r.flat.outLevel > 0.05, `output level ${r.flat.outLevel}`);
  // Makeup at half its range is several dB: the output is louder and no longer the input.
  assert.ok(r.loud.outLevel > 2 * r.flat.outLevel, `${r.loud.outLevel} against ${r.flat.outLevel}`);
  assert.ok(r.loud.maxDiff > 0.05, `largest difference from the input ${r.loud.maxDiff}`);
  assert.ok(Math.abs(r.quietAgain.outLevel - r.flat.outLevel) < 0.1 * r.flat.outLevel);
  assert.ok(Math.abs(r.restored.outLevel - r.loud.outLevel) < 0.1 * r.loud.outLevel, `${r.restored.outLevel} against ${r.loud.outLevel}`);
  assert.match(r.saved, /^[A-Za-z0-9+/]+=*$/);
  assert.equal(r.fresh, true);
  assert.ok(Math.abs(r.reloaded.outLevel - r.loud.outLevel) < 0.1 * r.loud.outLevel, `${r.reloaded.outLevel} against ${r.loud.outLevel}`);
  // A bridge whose parameter list carries current values (with their text) shows the restored one.
  if (r.value.text !== undefined) assert.ok(Math.abs(r.value.value - 0.5) < 1e-6, `makeup reads ${r.value.value} after the restore`);
  await page.closeAll();
});

// The crashing fixture keeps no state of its own (a reload with state is shown
// with ZamCompX2 above).
test("a plug-in that crashes shows \"crashed\", and a reload brings it back", { skip }, async () => {
  const page = await connectedPage();
  const r = await page.evaluate(async ({ uid, param }) => {
    const descriptor = plugins.find((p) => p.uid === uid);
    const instance = await client.load(descriptor, { maxBlock: 512, channels: 1 });
    // A block the plug-in's host refuses: an error frame, then the reason.
    const reason = new Promise((resolve) => instance.addEventListener("processError", (e) => resolve(e.detail)));
    const refused = await instance.process([Float32Array.of(0.5, Number.NaN)]).then(() => "answered", (e) => e.code);
    const { error: why, seq } = await reason;
    const good = await instance.process([new Float32Array(64).fill(0.25)]);
    const crashed = new Promise((resolve) => instance.addEventListener("crashed", (e) => resolve(e.detail.error)));
    await instance.setParameterValues({ [param]: 1 });
    const block = await instance.process([new Float32Array(64).fill(0.5)]).then(() => "answered", (e) => e.code);
    const error = await crashed;
    const after = await instance.getState().then(() => "answered", (e) => [e.code, e.message]);
    const again = await instance.reload();
    const output = await again.process([new Float32Array(64).fill(0.5)]);
    return { refused, why, seq, passed: e2e.rms(good), inPlace: good[0].byteOffset === 40 && good[0].buffer.byteLength === 40 + 4 * 64,
      block, error, flag: instance.crashed, after, fresh: again.id !== instance.id, level: e2e.rms(output) };
  }, { uid: CRASH_ON_PROCESS_UID, param: CRASH_PARAM });
  assert.deepEqual([r.refused, r.why, r.seq], ["block-refused", "audio frame contains a non-finite sample", 1]);
  assert.ok(Math.abs(r.passed - 0.25) < 1e-6, `pass-through level ${r.passed}`);
  assert.equal(r.inPlace, true, "the samples of a received block are viewed in its buffer");
  assert.equal(r.block, "block-refused");
  assert.equal(r.error, "The plugin crashed (signal 11).");
  assert.equal(r.flag, true);
  assert.equal(r.after[1], "This plugin stopped. Reload it to keep going.");
  assert.ok(r.after[0] === "crashed" || r.after[0] === "stopped", r.after[0]);
  assert.equal(r.fresh, true);
  assert.ok(Math.abs(r.level - 0.5) < 1e-6, `level after the reload ${r.level}`);
  await page.closeAll();
});

// How each failure to connect reads on a page.
async function connectError(page, options) {
  return page.evaluate(async (o) => {
    try {
      await kelp.BridgeClient.connect(o);
      return null;
    } catch (e) {
      return { name: e.name, code: e.code, message: e.message };
    }
  }, options);
}

test("not running, refused and not authorised each give their own sentence", { skip }, async () => {
  const page = await openPage(browser, server.pageUrl);
  const notRunning = await connectError(page, { port: await freePort(), token: bridge.token });
  assert.deepEqual(notRunning, { name: "BridgeError", code: "not-running", message: "The plugin bridge is not running on this computer. Start it and try again." });
  const wrongToken = await connectError(page, { port: bridge.port, token: "0".repeat(64) });
  assert.equal(wrongToken.code, "not-authorized");
  await page.closeAll();
  // The same server under another origin, which the bridge does not admit.
  const elsewhere = await openPage(browser, server.pageUrl.replace("localhost", "127.0.0.1"));
  const refused = await connectError(elsewhere, { port: bridge.port, token: bridge.token });
  assert.deepEqual(refused, { name: "BridgeError", code: "refused", message: "The plugin bridge refused this page. It lets in only the web pages it was set up for." });
  await elsewhere.closeAll();
});

test("a page of the public address space is blocked by Local Network Access until the permission is granted", { skip }, async () => {
  const publicBrowser = await launchBrowser({ args: [`--ip-address-space-overrides=127.0.0.1:${server.port}=public`] });
  try {
    const page = await openPage(publicBrowser, server.pageUrl);
    const blocked = await connectError(page, { port: bridge.port, token: bridge.token });
    assert.deepEqual(blocked, { name: "BridgeError", code: "blocked",
      message: "The browser did not let this page reach the plugin bridge on this computer. Allow this site to access devices on your local network, then try again." });
    await page.closeAll();
    const allowed = await openPage(publicBrowser, server.pageUrl, { permissions: ["local-network-access"] });
    assert.equal(await connectError(allowed, { port: bridge.port, token: bridge.token }), null);
    await allowed.closeAll();
  } finally {
    await publicBrowser.close();
  }
});

test("a bridge that stops ends the connection, and \"close\" tells the page", { skip }, async () => {
  const own = await startBridge({ origins: [server.origin] });
  const page = await openPage(browser, server.pageUrl);
  await page.evaluate(async ({ port, token }) => {
    const client = await kelp.BridgeClient.connect({ port, token });
    window.ended = new Promise((resolve) => client.addEventListener("close", (e) => resolve({ code: e.detail.code, error: e.detail.error?.code })));
    window.client = client;
  }, { port: own.port, token: own.token });
  assert.deepEqual(await own.stop(), { code: 0, signal: null });
  const r = await page.evaluate(async () => ({ close: await ended, after: await client.list().then(() => "answered", (e) => e.code) }));
  assert.ok([1001, 1006].includes(r.close.code), `close code ${r.close.code}`);
  assert.equal(r.close.error, "closed");
  assert.equal(r.after, "closed");
  await page.closeAll();
});
