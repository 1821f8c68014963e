// PluginNode in a real AudioContext of Debian's Chromium, against the real
// bridge with ZamCompX2: seeded noise streamed through it for seconds, in a
// cross-origin isolated page (the SharedArrayBuffer ring) and in one that is
// not (the MessagePort). Whether blocks come back in time depends on the
// machine's load, so the tests hold for any number of underruns: every block
// is answered, each late one is counted, and nothing else is silent. How many
// there are per minute is measured in bench/web/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { serve } from '../../server/serve.js';
import { launchBrowser, skipReason, startBridge, ZAM_COMP_X2 } from './harness.js';

const skip = skipReason ?? false;
let bridge;
let browser;
let isolated; // pages served with COOP and COEP: cross-origin isolated
let plain; // the same pages without them

before(async () => {
  if (skip) return;
  isolated = await serve({ port: 0, isolated: true });
  plain = await serve({ port: 0, isolated: false });
  bridge = await startBridge({ origins: [isolated.origin, plain.origin], vst3Paths: [ZAM_COMP_X2] });
  browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  if (bridge) assert.deepEqual(await bridge.stop(), { code: 0, signal: null });
  await isolated?.close();
  await plain?.close();
});

// Runs in the page: streams `seconds` of noise through a PluginNode, turns
// ZamCompX2's makeup gain up, streams on, and returns what a recorder tapped
// from the node's input and output in the same render quanta.
async function streamThroughNode({ port, token, blockSize, jitterBlocks, transport, seconds, withoutWaitAsync }) {
  // As in browsers without Atomics.waitAsync: the worklet rings a doorbell on its port.
  if (withoutWaitAsync) delete Atomics.waitAsync;
  const { BridgeClient, PluginNode } = await import('/index.js');
  const rate = 48000;
  const client = await BridgeClient.connect({ port, token });
  const { plugins } = await client.scan();
  const zam = plugins.find((p) => p.name === 'ZamCompX2');
  const instance = await client.load(zam, { sampleRate: rate, maxBlock: blockSize, channels: 2 });
  const context = new AudioContext({ sampleRate: rate });
  await context.audioWorklet.addModule('/test/e2e/node-recorder.js');
  const node = await PluginNode.create(context, instance, { blockSize, jitterBlocks, transport });

  // One second of seeded noise, looped: no lag below a second matches but the true one.
  const noise = new AudioBuffer({ length: rate, sampleRate: rate, numberOfChannels: 1 });
  const d = noise.getChannelData(0);
  let x = 0x9e3779b9;
  for (let i = 0; i < d.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    d[i] = ((x >>> 0) / 2 ** 32 - 0.5) * 0.5;
  }
  const source = new AudioBufferSourceNode(context, { buffer: noise, loop: true });
  const recorder = new AudioWorkletNode(context, 'kelp-test-recorder', { numberOfInputs: 2, numberOfOutputs: 1 });
  const mute = new GainNode(context, { gain: 0 });
  const input = [];
  const output = [];
  let recordedFrom = 0; // the context frame of the first recorded sample
  let recorderGaps = 0;
  recorder.port.onmessage = (e) => {
    recordedFrom = e.data.start;
    recorderGaps = e.data.gaps;
    for (const [a, b] of e.data.batch) {
      input.push(a);
      output.push(b);
    }
  };
  const underrunBlocks = [];
  node.addEventListener('underrun', (e) => underrunBlocks.push(e.detail.block));
  const frames = () => input.length * 128;
  const until = (n) =>
    new Promise((resolve) => {
      const t = setInterval(() => {
        if (frames() >= n) {
          clearInterval(t);
          resolve();
        }
      }, 20);
    });
  source.connect(node).connect(recorder, 0, 1);
  source.connect(recorder, 0, 0);
  recorder.connect(mute).connect(context.destination);
  await context.resume();
  source.start();

  await until(seconds * rate);
  const info = await instance.getParameterInfo();
  const makeup = Object.values(info).find((p) => p.label === 'Makeup');
  await instance.setParameterValues({ [makeup.id]: 0.2 });
  const changedAt = frames();
  await until(changedAt + 2 * rate);
  recorder.port.postMessage('stop');
  const delay = node.getCompensationDelay();
  node.destroy();
  // Every block sent is answered, however late: wait for the last ones.
  for (const end = Date.now() + 10_000; Date.now() < end; ) {
    if (node.stats.processed + node.stats.failed === node.stats.sent) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const underruns = node.underruns;
  const stats = { ...node.stats };
  source.stop();
  await context.close();
  await instance.unload();
  client.close();

  const join = (chunks) => {
    const all = new Float32Array(chunks.length * 128);
    chunks.forEach((c, i) => all.set(c, i * 128));
    return all;
  };
  const a = join(input);
  const b = join(output);
  // The lag that best lines the output up with the input, over a window one
  // second in (past the node's start-up silence).
  const start = rate;
  const win = 4096;
  let best = { lag: -1, score: -Infinity };
  for (let lag = 0; lag <= 16384; lag++) {
    let s = 0;
    for (let i = 0; i < win; i++) s += b[start + i] * a[start + i - lag];
    if (s > best.score) best = { lag, score: s };
  }
  let ea = 0;
  let eb = 0;
  for (let i = 0; i < win; i++) {
    ea += a[start + i - best.lag] ** 2;
    eb += b[start + i] ** 2;
  }

  // Block by block: the block of input frames [kB, (k+1)B) plays from frame
  // kB + jitterBlocks * B. Either it was there in time and is the input, the
  // plug-in's latency later (ZamCompX2 at its defaults passes this level
  // unchanged), or it came late: silence from its first frame, and counted.
  const B = blockSize;
  const latency = delay - jitterBlocks * B;
  const silenced = [];
  const checked = new Set();
  let worstError = 0;
  const settled = changedAt + rate / 2 + delay; // the makeup has reached the output
  const energy = { before: [0, 0], after: [0, 0] }; // output and input, of the blocks played whole
  for (let k = Math.ceil(recordedFrom / B); ; k++) {
    const o = k * B + jitterBlocks * B - recordedFrom;
    const i0 = o - delay;
    if (o + B > b.length) break;
    if (i0 < 0 || a[i0 + latency] === 0) continue; // before the noise started
    checked.add(k);
    if (b[o] === 0 && b[o + 1] === 0 && b[o + 2] === 0) {
      silenced.push(k);
      continue;
    }
    let err = 0;
    let eIn = 0;
    let eOut = 0;
    for (let i = 0; i < B; i++) {
      err += (b[o + i] - a[i0 + i]) ** 2;
      eIn += a[i0 + i] ** 2;
      eOut += b[o + i] ** 2;
    }
    if (o + B <= changedAt) {
      worstError = Math.max(worstError, err / eIn);
      energy.before[0] += eOut;
      energy.before[1] += eIn;
    } else if (o >= settled) {
      energy.after[0] += eOut;
      energy.after[1] += eIn;
    }
  }
  return {
    crossOriginIsolated,
    transport: node.transport,
    underruns,
    stats,
    delay,
    lag: best.lag,
    correlation: best.score / Math.sqrt(ea * eb),
    recorderGaps,
    blocksChecked: checked.size,
    silenced,
    underrunBlocks: underrunBlocks.filter((k) => checked.has(k)),
    worstError,
    levelBefore: Math.sqrt(energy.before[0] / energy.before[1]),
    levelAfter: Math.sqrt(energy.after[0] / energy.after[1]),
    seconds: a.length / rate,
  };
}

const cases = [
  { name: 'isolated page, shared ring, 512-frame blocks', page: () => isolated, transport: 'shared', blockSize: 512, jitterBlocks: 4 },
  { name: 'page not isolated, MessagePort, 512-frame blocks', page: () => plain, transport: 'port', blockSize: 512, jitterBlocks: 4 },
  { name: 'isolated page, blocks not a multiple of the render quantum (480 frames)', page: () => isolated, transport: 'shared', blockSize: 480, jitterBlocks: 5 },
  { name: 'isolated page, shared ring woken by the doorbell (no Atomics.waitAsync)', page: () => isolated, transport: 'shared', blockSize: 512, jitterBlocks: 4, withoutWaitAsync: true },
  // One block of buffer leaves a block no time beyond the next render quantum:
  // many come late, and each must be counted and be the only silence.
  { name: 'a jitter buffer of one block, late blocks', page: () => plain, transport: 'port', blockSize: 512, jitterBlocks: 1 },
];

for (const c of cases) {
  test(`a noise signal through ZamCompX2 in a PluginNode: ${c.name}`, { skip, timeout: 90_000 }, async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${c.page().origin}/test/e2e/node-page.html`);
      const r = await page.evaluate(streamThroughNode, {
        port: bridge.port,
        token: bridge.token,
        blockSize: c.blockSize,
        jitterBlocks: c.jitterBlocks,
        transport: 'auto',
        seconds: 4,
        withoutWaitAsync: c.withoutWaitAsync === true,
      });
      console.log(`${c.name}: ${JSON.stringify(r)}`);
      assert.equal(r.crossOriginIsolated, c.transport === 'shared');
      assert.equal(r.transport, c.transport);
      // Every block went and came back, and none came too late to be heard.
      assert.equal(r.stats.failed, 0);
      assert.ok(r.stats.sent >= Math.floor((r.seconds * 48000) / c.blockSize) - 1, `${r.stats.sent} blocks sent`);
      assert.equal(r.stats.processed, r.stats.sent);
      assert.equal(r.recorderGaps, 0, 'the recorder missed render quanta');
      // The output is the input, processed, exactly the reported delay late.
      assert.equal(r.delay, c.jitterBlocks * c.blockSize);
      assert.equal(r.lag, r.delay);
      // Every block was played whole, except the ones that came late: those
      // began with silence and each was counted and reported, none in silence.
      assert.ok(r.blocksChecked > (3 * 48000) / c.blockSize, `${r.blocksChecked} blocks checked`);
      assert.ok(r.worstError < 1e-4, `error ${r.worstError}`);
      assert.deepEqual(r.silenced, r.underrunBlocks);
      assert.ok(r.underruns >= r.underrunBlocks.length);
      // 0.2 of ZamCompX2's 30 dB makeup is +6 dB.
      assert.ok(Math.abs(r.levelBefore - 1) < 0.01, `level ${r.levelBefore}`);
      assert.ok(Math.abs(r.levelAfter - 1.995) < 0.02, `level ${r.levelBefore} then ${r.levelAfter}`);
    } finally {
      await page.close();
    }
  });
}
