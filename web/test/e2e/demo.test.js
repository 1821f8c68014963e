// The demo page in Chromium against the real bridge, used as a person would:
// connect with the form, scan, load ZamCompX2, play the tone through it, move
// a slider, keep a preset, and come back from a crash with Reload.
// (The crashing fixture lists no parameters a page could move, so the crash
// here is the host of ZamCompX2 killed, as a crash would end it.)
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { serve } from '../../server/serve.js';
import { fixtureDir, launchBrowser, skipReason, startBridge, ZAM_COMP_X2 } from './harness.js';

const skip = skipReason ?? false;
let server;
let bridge;
let browser;
let micFile;

before(async () => {
  if (skip) return;
  server = await serve({ port: 0 });
  bridge = await startBridge({
    origins: [server.origin],
    vst3Paths: [ZAM_COMP_X2, join(fixtureDir(), 'KelpCrashOnProcess.vst3')],
  });
  // Chromium's fake microphone plays a file of our own (a quieter sine), allowed without asking.
  micFile = join(mkdtempSync(join(tmpdir(), 'kelp-demo-')), 'mic.wav');
  writeFileSync(micFile, wav(0.1));
  browser = await launchBrowser({
    args: ['--autoplay-policy=no-user-gesture-required', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${micFile}`],
  });
});

after(async () => {
  await browser?.close();
  if (bridge) assert.deepEqual(await bridge.stop(), { code: 0, signal: null });
  await server?.close();
  if (micFile) rmSync(dirname(micFile), { recursive: true, force: true });
});

async function openDemo(query = '') {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`${server.origin}/demo/${query}`);
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();

// Connected through the query, then scanned and `name` loaded.
async function demoWith(name) {
  const page = await openDemo(`?port=${bridge.port}&token=${bridge.token}`);
  await connectedAndLoaded(page, name);
  return page;
}

async function connectedAndLoaded(page, name) {
  await page.locator('#status', { hasText: /^Connected/ }).waitFor();
  await page.click('#scan');
  await page.locator('#plugins tbody tr').nth(1).waitFor();
  await page.locator('#plugins tbody tr', { hasText: name }).locator('button.load').click();
  await page.locator('#instance-name', { hasText: name }).waitFor();
  await page.locator('#params .param').first().waitFor();
}


// The host processes of this test's bridge: `--host` children that carry its token.
function hostsOf(token) {
  const pids = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (!readFileSync(`/proc/${d}/cmdline`, 'latin1').split('\0').includes('--host')) continue;
      if (readFileSync(`/proc/${d}/environ`, 'latin1').split('\0').includes(`KELP_BRIDGE_TOKEN=${token}`)) pids.push(Number(d));
    } catch {
      /* ended meanwhile, or not ours to read */
    }
  }
  return pids;
}

async function until(what, check, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Output level above input level, in dB, from the page's meters.
async function gain(page) {
  const m = (await text(page, '#levels')).match(/^in (-?[\d.]+) dBFS, out (-?[\d.]+) dBFS$/);
  return m ? Number(m[2]) - Number(m[1]) : NaN;
}

test('the demo connects with its form, scans with progress, lists, loads ZamCompX2 and shows its sliders', { skip, timeout: 60_000 }, async () => {
  const page = await openDemo();
  try {
    assert.equal(await page.evaluate(() => crossOriginIsolated), true);
    await page.fill('#port', String(bridge.port));
    await page.fill('#token', 'not-the-token');
    await page.click('#connect');
    await page.locator('#problem:not([hidden])').waitFor();
    assert.match(await text(page, '#problem'), /access key/);

    await page.fill('#token', bridge.token);
    await page.click('#connect');
    await page.locator('#status', { hasText: /^Connected/ }).waitFor();
    assert.equal(await page.locator('#problem').isHidden(), true);
    assert.match(await text(page, '#status'), /editor windows not available/);

    await page.click('#scan');
    await page.locator('#plugins tbody tr').nth(1).waitFor();
    // The bar followed the two modules to the end.
    assert.deepEqual(await page.$eval('#scan-progress', (p) => [p.value, p.max, p.hidden]), [2, 2, true]);
    const rows = await page.$$eval('#plugins tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 7).map((c) => c.textContent)));
    const zam = rows.find((r) => r[0] === 'ZamCompX2');
    assert.ok(zam, JSON.stringify(rows));
    assert.equal(zam[2], 'vst3');
    assert.ok(zam[1].length > 0, 'a vendor');
    // Its main buses, stereo in and out, as the scan found them.
    assert.equal(zam[3], '2/2');
    assert.ok(rows.some((r) => r[0] === 'Kelp Crash On Process' && r[1] === 'Kelp Fixtures' && r[3] === '2/2'), JSON.stringify(rows));

    await page.locator('#plugins tbody tr', { hasText: 'ZamCompX2' }).locator('button.load').click();
    await page.locator('#instance-name', { hasText: 'ZamCompX2' }).waitFor();
    await page.locator('#params .param').first().waitFor();
    assert.match(await text(page, '#instance-info'), /2 channels · \d+ Hz/);
    const params = await page.$$eval('#params .param', (ps) =>
      ps.map((p) => ({ label: p.querySelector('label').textContent, text: p.querySelector('output').textContent })));
    const labels = params.map((p) => p.label);
    for (const l of ['Attack', 'Release', 'Threshold', 'Ratio', 'Makeup']) assert.ok(labels.includes(l), labels.join());
    assert.ok(params.every((p) => p.text.length > 0), JSON.stringify(params));
    // The bridge has no editor display here, so no editor button.
    assert.equal(await page.locator('#editor').isHidden(), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('the demo plays the tone through the plug-in with its figures, a slider shows the new value, a preset comes back', { skip, timeout: 60_000 }, async () => {
  const page = await demoWith('ZamCompX2');
  try {
    await page.click('#play');
    await page.waitForFunction(() => Number(document.getElementById('blocks').textContent.split(' ')[0]) > 200);
    assert.match(await text(page, '#latency'), /^2048 frames \(\d+\.\d ms\): 4 blocks of 512 \+ plug-in 0; output device/);
    assert.match(await text(page, '#underruns'), /^\d+ \(/);
    assert.match(await text(page, '#blocks'), /answered, 0 refused$/);
    assert.match(await text(page, '#transport'), /^shared ring/);

    const makeup = page.locator('.param', { has: page.locator('label', { hasText: 'Makeup' }) });
    const before = await makeup.locator('output').textContent();
    await makeup.locator('input').fill('0.2');
    await page.waitForFunction((b) => {
      const out = [...document.querySelectorAll('.param')].find((p) => p.querySelector('label').textContent === 'Makeup');
      return out.querySelector('output').textContent !== b;
    }, before);
    const after = await makeup.locator('output').textContent();
    // ZamCompX2's own text for its makeup, 0.2 of 30 dB, with the unit.
    assert.equal(before, '0.000000 dB');
    assert.equal(after, '6.000000 dB');
    await until('the makeup heard', async () => (await gain(page)) > 5);

    await page.fill('#preset-name', 'louder');
    await page.click('#preset-save');
    await page.locator('#presets option', { hasText: 'louder' }).waitFor({ state: 'attached' });
    await makeup.locator('input').fill('0');
    await until('the makeup back at 0 dB', async () => Math.abs(await gain(page)) < 0.5);
    assert.equal(await makeup.locator('output').textContent(), '0.000000 dB');
    await page.click('#preset-restore');
    await page.waitForFunction(() => {
      const p = [...document.querySelectorAll('.param')].find((x) => x.querySelector('label').textContent === 'Makeup');
      return Math.abs(Number(p.querySelector('input').value) - 0.2) < 1e-3;
    });
    assert.equal(await makeup.locator('output').textContent(), after);
    await until('the preset heard', async () => (await gain(page)) > 5);

    // The preset stays in the browser: a new visit lists it.
    await page.reload();
    await connectedAndLoaded(page, 'ZamCompX2');
    assert.deepEqual(await page.$$eval('#presets option', (os) => os.map((o) => o.value)), ['louder']);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('a crash shows as a banner, and Reload brings the plug-in back playing with its last saved settings', { skip, timeout: 90_000 }, async () => {
  const page = await demoWith('ZamCompX2');
  try {
    const firstInstance = await text(page, '#instance-info');
    const saved = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kelp-demo:last:')).map((k) => localStorage.getItem(k))[0]);
    const atLoad = await until('the state saved at load', saved);
    await page.click('#play');
    await until('the tone through the plug-in', async () => Math.abs(await gain(page)) < 0.5);
    await page.locator('.param', { has: page.locator('label', { hasText: 'Makeup' }) }).locator('input').fill('0.2');
    await until('the makeup heard', async () => (await gain(page)) > 5);
    await until('the new settings saved', async () => (await saved()) !== atLoad);

    // The host dies as a crashing plug-in's would.
    const hosts = await until('one plug-in host', () => { const h = hostsOf(bridge.token); return h.length === 1 && h; });
    process.kill(hosts[0], 'SIGKILL');
    await page.locator('#crash:not([hidden])').waitFor();
    assert.equal(await text(page, '#crash-text'), 'ZamCompX2 stopped: The plugin crashed (signal 9).');
    assert.equal(await text(page, '#play'), 'Play');

    await page.click('#reload');
    await page.locator('#crash').waitFor({ state: 'hidden' });
    assert.notEqual(await text(page, '#instance-info'), firstInstance);
    assert.equal(await text(page, '#play'), 'Stop');
    // Playing again, and with the makeup of the settings saved before the crash.
    await until('the restored makeup heard', async () => (await gain(page)) > 5);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

// One second of a 440 Hz sine of the given amplitude, 16-bit mono WAV at 48 kHz.
function wav(amplitude) {
  const frames = 48000;
  const b = Buffer.alloc(44 + 2 * frames);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + 2 * frames, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); // PCM
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(2 * frames, 40);
  for (let i = 0; i < frames; i++) b.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * 440 * i) / 48000)), 44 + 2 * i);
  return b;
}

test('the demo plays an audio file and the microphone through the plug-in', { skip, timeout: 60_000 }, async () => {
  const page = await demoWith('ZamCompX2');
  try {
    const levels = async () => (await text(page, '#levels')).match(/^in (-?[\d.]+) dBFS, out (-?[\d.]+) dBFS$/)?.slice(1).map(Number);
    await page.selectOption('#source', 'file');
    await page.setInputFiles('#file', { name: 'tone.wav', mimeType: 'audio/wav', buffer: wav(0.25) });
    await page.click('#play');
    // A sine of 0.25 is 15.1 dB below full scale; ZamCompX2 at its defaults passes it as it is.
    await until('the file through the plug-in', async () => {
      const l = await levels();
      return l && Math.abs(l[0] + 15.1) < 0.5 && Math.abs(l[1] - l[0]) < 0.5;
    });
    await page.selectOption('#source', 'mic');
    await until('the microphone through the plug-in', async () => {
      const l = await levels();
      return l && Math.abs(l[0] + 23) < 0.5 && Math.abs(l[1] - l[0]) < 0.5; // 0.1: 23.0 dB below full scale
    });
    assert.equal(await text(page, '#play'), 'Stop');
    assert.equal(await page.locator('#problem').isHidden(), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});
