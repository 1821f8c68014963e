#!/usr/bin/env node
// Browser benchmarks with ZamCompX2, in Debian's Chromium against the real
// bridge. Prints figures; asserts nothing.
//
// 1. Round trip per block (median, p99), one block at a time, for 128- and
//    512-frame stereo blocks through PluginInstance.process(), beside a bare
//    WebSocket echo of a message of the same size from the same page, the two
//    taken in turn in the same run.
// 2. Underruns per minute of PluginNode playback (512-frame blocks unless
//    --block says otherwise) with a
//    jitter buffer of 2, 3, 4 and 6 blocks, and the smallest buffer with no
//    underrun in a minute (larger ones are tried until one has none).
//
//   node bench/web/bench.mjs [BRIDGE] [--minutes 1] [--transport shared|port|both]
//                            [--count 2000] [--jitter 2,3,4,6] [--block 512]
//
// BRIDGE (or KELP_BRIDGE_BIN) is a built kelp-plugin-bridge.
import os from 'node:os';
import { serve } from '../../web/server/serve.js';
import { launchBrowser, skipReason, startBridge, ZAM_COMP_X2 } from '../../web/test/e2e/harness.js';
import { startEchoServer } from './echo-server.mjs';

function options(argv) {
  const o = { minutes: 1, transport: 'shared', count: 2000, jitter: [2, 3, 4, 6], block: 512 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--minutes') o.minutes = Number(argv[++i]);
    else if (a === '--transport') o.transport = argv[++i];
    else if (a === '--count') o.count = Number(argv[++i]);
    else if (a === '--jitter') o.jitter = argv[++i].split(',').map(Number);
    else if (a === '--block') o.block = Number(argv[++i]);
    else if (!a.startsWith('--')) process.env.KELP_BRIDGE_BIN = a;
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

// In the page: one block at a time through the plug-in, then one echo, in turn.
async function roundTrips({ port, token, echoPort, count }) {
  const { BridgeClient } = await import('/index.js');
  const client = await BridgeClient.connect({ port, token });
  const { plugins } = await client.scan();
  const instance = await client.load(plugins.find((p) => p.name === 'ZamCompX2'), { sampleRate: 48000, maxBlock: 512, channels: 2 });
  const ws = new WebSocket(`ws://127.0.0.1:${echoPort}/`);
  ws.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  let echoed = null;
  ws.onmessage = () => echoed();
  const summary = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)], p99: s[Math.floor(s.length * 0.99)], max: s[s.length - 1] };
  };
  const results = {};
  const warm = 100;
  for (const frames of [128, 512]) {
    const planar = [0, 1].map(() => Float32Array.from({ length: frames }, () => Math.random() * 0.2 - 0.1));
    const message = new ArrayBuffer(40 + 4 * 2 * frames); // the bridge's frame for the block
    const bridge = [];
    const echo = [];
    for (let i = 0; i < warm + count; i++) {
      let t = performance.now();
      await instance.process(planar, { samplePosition: i * frames });
      const a = performance.now() - t;
      t = performance.now();
      await new Promise((resolve) => {
        echoed = resolve;
        ws.send(message);
      });
      const b = performance.now() - t;
      if (i >= warm) {
        bridge.push(a);
        echo.push(b);
      }
    }
    results[frames] = { bridge: summary(bridge), echo: summary(echo) };
  }
  ws.close();
  await instance.unload();
  client.close();
  return results;
}

// In the page: `seconds` of a tone through a PluginNode; its underruns.
async function playback({ port, token, blockSize, jitterBlocks, transport, seconds }) {
  const { BridgeClient, PluginNode } = await import('/index.js');
  const client = await BridgeClient.connect({ port, token });
  const { plugins } = await client.scan();
  const instance = await client.load(plugins.find((p) => p.name === 'ZamCompX2'), { sampleRate: 48000, maxBlock: blockSize, channels: 2 });
  const context = new AudioContext({ sampleRate: 48000 });
  const node = await PluginNode.create(context, instance, { blockSize, jitterBlocks, transport });
  const tone = new OscillatorNode(context, { frequency: 440 });
  tone.connect(node).connect(context.destination);
  await context.resume();
  tone.start();
  const start = context.currentTime;
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const played = context.currentTime - start;
  const r = {
    transport: node.transport,
    delayMs: (1000 * node.getCompensationDelay()) / 48000,
    underruns: node.underruns,
    played,
    stats: { ...node.stats },
    outputLatencyMs: 1000 * (context.outputLatency || context.baseLatency),
  };
  node.destroy();
  await context.close();
  await instance.unload();
  client.close();
  return r;
}

const ms = (x) => `${x.toFixed(3)} ms`.padStart(10);

async function main() {
  const o = options(process.argv.slice(2));
  if (skipReason) {
    console.log(`skipped: ${skipReason}`);
    return;
  }
  const server = await serve({ port: 0 });
  const echo = await startEchoServer();
  const bridge = await startBridge({ origins: [server.origin], vst3Paths: [ZAM_COMP_X2] });
  const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/demo/`);
    const cpu = os.cpus();
    console.log(`Chromium ${browser.version()}, ${cpu.length} CPUs (${cpu[0]?.model ?? '?'}), load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

    const rt = await page.evaluate(roundTrips, { port: bridge.port, token: bridge.token, echoPort: echo.port, count: o.count });
    console.log(`\nRound trip per stereo block, one at a time, ${o.count} each (after 100 to warm up):`);
    console.log('  frames |  bridge median        p99        max |    echo median        p99        max');
    for (const [frames, r] of Object.entries(rt)) {
      console.log(`  ${frames.padStart(6)} | ${ms(r.bridge.median)} ${ms(r.bridge.p99)} ${ms(r.bridge.max)} | ${ms(r.echo.median)} ${ms(r.echo.p99)} ${ms(r.echo.max)}`);
    }
    console.log('  (echo: a bare WebSocket echo server in Node, the same bytes as the bridge frame, from the same page)');

    const transports = o.transport === 'both' ? ['shared', 'port'] : [o.transport];
    for (const transport of transports) {
      console.log(`\nPluginNode playback, ${o.block}-frame blocks at 48 kHz, ${transport === 'shared' ? 'SharedArrayBuffer ring' : 'MessagePort'}, ${o.minutes} min each:`);
      console.log('  jitter blocks |      delay | underruns | per minute | blocks answered');
      let smallest = null;
      const tried = [...o.jitter];
      for (let i = 0; i < tried.length; i++) {
        const jitterBlocks = tried[i];
        const r = await page.evaluate(playback, {
          port: bridge.port, token: bridge.token, blockSize: o.block, jitterBlocks, transport, seconds: 60 * o.minutes,
        });
        const perMinute = r.underruns / (r.played / 60);
        console.log(`  ${String(jitterBlocks).padStart(13)} | ${ms(r.delayMs)} | ${String(r.underruns).padStart(9)} | ${perMinute.toFixed(1).padStart(10)} | ${r.stats.processed} of ${r.stats.sent}`);
        if (r.underruns === 0 && (smallest === null || jitterBlocks < smallest)) smallest = jitterBlocks;
        // Past the list, larger buffers until one plays a minute clean.
        if (i === tried.length - 1 && smallest === null && jitterBlocks < 64) tried.push(jitterBlocks * 2);
      }
      console.log(smallest === null
        ? '  No buffer tried played without an underrun.'
        : `  Smallest jitter buffer with no underrun: ${smallest} blocks (${((smallest * o.block * 1000) / 48000).toFixed(1)} ms)`);
    }
    console.log(`\nThe browser's own output buffering comes on top: ${(await page.evaluate(() => { const c = new AudioContext(); const l = c.baseLatency; c.close(); return l * 1000; })).toFixed(1)} ms base latency here.`);
  } finally {
    await browser.close();
    await bridge.stop();
    await echo.close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
