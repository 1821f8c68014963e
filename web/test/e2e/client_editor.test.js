// Plug-in editor windows through the client, on a virtual X display: opened
// only when the bridge's hello says editors exist.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { skipReason, startBridge, startPageServer, launchBrowser, openPage, fixtureDir, startXvfb } from "./harness.js";

const KELP_GAIN_UID = "4B454C50544553540801000000000000";

let server, bridge, browser, xvfb;
const skip = skipReason ?? false;

before(async () => {
  if (skip) return;
  xvfb = await startXvfb();
  server = await startPageServer();
  bridge = await startBridge({ origins: [server.origin], vst3Paths: [join(fixtureDir(), "KelpEffects.vst3")], display: xvfb?.display });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
  await server?.close();
  await xvfb?.stop();
});

test("the editor opens and closes when the hello says editors exist", { skip }, async (t) => {
  const page = await openPage(browser, server.pageUrl);
  const r = await page.evaluate(async ({ port, token, uid }) => {
    const client = await kelp.BridgeClient.connect({ port, token });
    if (!client.editors) return { editors: false };
    const { plugins } = await client.scan();
    const instance = await client.load(plugins.find((p) => p.uid === uid));
    await instance.openEditor("Kelp Gain from the browser");
    await instance.openEditor(); // again: brings the one window to the front
    await instance.closeEditor();
    await instance.unload();
    return { editors: true };
  }, { port: bridge.port, token: bridge.token, uid: KELP_GAIN_UID });
  await page.closeAll();
  if (!r.editors) {
    // Only a bridge built without editor windows, or a machine without Xvfb, says so here.
    t.skip(xvfb ? "this bridge was built without editor windows" : "no Xvfb to show editor windows on");
    return;
  }
  assert.equal(r.editors, true);
});
