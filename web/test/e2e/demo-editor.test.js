// The demo's editor button, on a virtual X display: shown when the bridge's
// hello says editor windows exist and the plug-in has one, and it opens it.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { serve } from '../../server/serve.js';
import { fixtureDir, launchBrowser, skipReason, startBridge, startXvfb } from './harness.js';

let server;
let bridge;
let browser;
let xvfb;
const skip = skipReason ?? false;

before(async () => {
  if (skip) return;
  xvfb = await startXvfb();
  server = await serve({ port: 0 });
  bridge = await startBridge({ origins: [server.origin], vst3Paths: [join(fixtureDir(), 'KelpEffects.vst3')], display: xvfb?.display });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
  await server?.close();
  await xvfb?.stop();
});

test('the demo offers the editor when the bridge has editor windows, and opens it', { skip, timeout: 60_000 }, async (t) => {
  const page = await browser.newPage();
  try {
    await page.goto(`${server.origin}/demo/?port=${bridge.port}&token=${bridge.token}`);
    await page.locator('#status', { hasText: /^Connected/ }).waitFor();
    if ((await page.locator('#status').textContent()).includes('editor windows not available')) {
      t.skip('this bridge has no editor windows here (a build without them, or no Xvfb)');
      return;
    }
    await page.click('#scan');
    await page.locator('#plugins tbody tr', { hasText: 'Kelp Gain' }).locator('button.load').click();
    await page.locator('#instance-name', { hasText: 'Kelp Gain' }).waitFor();
    assert.equal(await page.locator('#editor').isVisible(), true);
    await page.click('#editor');
    await page.locator('#status', { hasText: 'The editor of Kelp Gain is open.' }).waitFor();
    assert.equal(await page.locator('#problem').isHidden(), true);
  } finally {
    await page.close();
  }
});
