// A loaded plug-in over a fake WebSocket: sequence numbers and answers of
// audio blocks, their time-outs, scheduled notes, parameters and events.
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { BridgeClient } from "../../src/client.js";
import { decodeFrame, encodeFrame, FRAME_KIND, FRAME_REASON } from "../../src/codec.js";
import { FakeSocket, HELLO } from "./fake_socket.js";

const flush = () => new Promise((resolve) => setImmediate(resolve));

const PARAMS = [
  { automatable: true, default: 0.5, id: 1, name: "Gain", steps: 0, units: "×", value: 0.25, text: "0.25" },
  { automatable: true, default: 0.0, id: 2, name: "Bypass", steps: 1, units: "" },
  { automatable: false, default: 0.0, id: 9, name: "Mode", steps: 3, units: "" },
];

async function loaded(options = {}) {
  const pending = BridgeClient.connect({ port: 41234, token: "t", WebSocket: FakeSocket });
  const ws = FakeSocket.last;
  ws.open();
  ws.reply(HELLO);
  const client = await pending;
  const load = client.load({ format: "vst3", uid: "4B454C50544553540801000000000000", name: "Kelp Gain" },
    { sampleRate: 48000, maxBlock: 512, channels: 2, ...options });
  const cmd = ws.commands()[0];
  ws.reply({ id: cmd.id, instance: 3, latency: 64, tail: 0, name: "Kelp Gain", vendor: "Kelp Fixtures", ok: true, type: "reply",
    params: PARAMS, plugin: { format: "vst3", uid: "4B454C50544553540801000000000000", name: "Kelp Gain" } });
  return { client, ws, instance: await load, loadCommand: cmd };
}

// The bridge's answer to a sent block: the samples times `gain`, or an error frame.
function answer(ws, sent, { gain = 0.5, error = false, reason = 0 } = {}) {
  const f = decodeFrame(sent);
  ws.frame(error
    ? encodeFrame({ kind: FRAME_KIND.error, instanceId: f.instanceId, seq: f.seq, reason, samples: [new Float32Array(0)] })
    : encodeFrame({ kind: FRAME_KIND.processed, instanceId: f.instanceId, seq: f.seq, samplePosition: f.samplePosition,
      samples: f.samples.map((s) => s.map((x) => x * gain)) }));
}

const stereo = (frames, value = 1) => [new Float32Array(frames).fill(value), new Float32Array(frames).fill(-value)];

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

test("load sends the plug-in's format and uid with the settings and keeps what the reply says", async () => {
  const { instance, loadCommand } = await loaded({ tempo: 98, state: "S1BT" });
  assert.deepEqual(loadCommand, { cmd: "load", id: loadCommand.id, plugin: { format: "vst3", uid: "4B454C50544553540801000000000000" },
    sampleRate: 48000, maxBlock: 512, channels: 2, tempo: 98, state: "S1BT" });
  assert.equal(instance.id, 3);
  assert.equal(instance.name, "Kelp Gain");
  assert.equal(instance.vendor, "Kelp Fixtures");
  assert.deepEqual([instance.sampleRate, instance.maxBlock, instance.channels], [48000, 512, 2]);
  assert.equal(instance.getCompensationDelay(), 64);
  assert.deepEqual([instance.stateRefused, instance.stateError], [false, ""]);
});

test("a load whose settings were refused says so and why", async () => {
  const pending = BridgeClient.connect({ port: 41234, token: "t", WebSocket: FakeSocket });
  const ws = FakeSocket.last;
  ws.open();
  ws.reply(HELLO);
  const client = await pending;
  const load = client.load({ format: "vst3", uid: "4B454C50544553540801000000000000" }, { state: "S1BTVAEAAAAEAAAAQkFEIQAAAAA=" });
  ws.reply({ id: ws.commands()[0].id, instance: 3, ok: true, type: "reply", params: PARAMS,
    stateRefused: true, stateError: "The plugin rejected the saved settings." });
  const instance = await load;
  assert.deepEqual([instance.id, instance.stateRefused, instance.stateError],
    [3, true, "The plugin rejected the saved settings."]);
});

test("blocks carry consecutive sequence numbers and positions, and each promise gets its own answer", async () => {
  const { ws, instance } = await loaded();
  const results = [instance.process(stereo(4, 1)), instance.process(stereo(4, 0.5)), instance.process(stereo(2, 0.25), { samplePosition: 1000, reset: true })];
  const frames = ws.frames().map((b) => decodeFrame(b));
  assert.deepEqual(frames.map((f) => [f.instanceId, f.seq, f.samplePosition, f.frames, f.flags]),
    [[3, 1, 0, 4, 0], [3, 2, 4, 4, 0], [3, 3, 1000, 2, 2]]);
  // Answers may come in another order (a refused block overtakes queued ones).
  answer(ws, ws.frames()[2]);
  answer(ws, ws.frames()[0]);
  answer(ws, ws.frames()[1], { error: true, reason: FRAME_REASON.queueFull });
  const [a, b, c] = await Promise.allSettled(results);
  assert.deepEqual(Array.from(a.value[0]), [0.5, 0.5, 0.5, 0.5]);
  assert.deepEqual(Array.from(a.value[1]), [-0.5, -0.5, -0.5, -0.5]);
  assert.equal(b.reason.code, "block-refused");
  assert.equal(b.reason.blockReason, "queue-full");
  assert.deepEqual(Array.from(c.value[0]), [0.125, 0.125]);
  assert.equal(decodeFrame(ws.frames().at(-1)).samplePosition, 1000);
  instance.process(stereo(1)).catch(() => {});
  assert.equal(decodeFrame(ws.frames().at(-1)).samplePosition, 1002);
});

test("a block not answered in time rejects, and its late answer is dropped", async () => {
  const { ws, instance } = await loaded({ blockTimeoutMs: 200 });
  let first = null;
  instance.process(stereo(8)).catch((e) => (first = e));
  const second = instance.process(stereo(8), { timeoutMs: 1000 });
  mock.timers.tick(199);
  await flush();
  assert.equal(first, null);
  mock.timers.tick(1);
  await flush();
  assert.equal(first.code, "block-timeout");
  answer(ws, ws.frames()[0]);
  answer(ws, ws.frames()[1], { gain: 2 });
  assert.deepEqual(Array.from((await second)[0]), new Array(8).fill(2));
});

test("blocks the client cannot send are refused at once", async () => {
  const { ws, instance } = await loaded();
  await assert.rejects(instance.process([]), { code: "bad-argument" });
  await assert.rejects(instance.process(stereo(513)), { code: "bad-argument" });
  await assert.rejects(instance.process([new Float32Array(4), new Float32Array(3)]), { code: "bad-argument" });
  await assert.rejects(instance.process([[0, 0]]), { code: "bad-argument" });
  assert.equal(ws.frames().length, 0);
  // Nothing of a refused block was used up: the next one is still block 1 at sample 0.
  instance.process(stereo(4)).catch(() => {});
  assert.deepEqual([decodeFrame(ws.frames()[0]).seq, decodeFrame(ws.frames()[0]).samplePosition], [1, 0]);
});

test("scheduled note on and off go with the block their time falls in, at their sample offset", async () => {
  const { ws, instance } = await loaded();
  const at = (sample) => sample / 48000;
  instance.scheduleEvents(
    { type: "wam-midi", time: at(700), data: { bytes: [0x80, 60, 0] } },
    { type: "wam-midi", time: at(100), data: { bytes: [0x91, 60, 100] } },
    { type: "wam-midi", time: at(300), data: { bytes: [0x90, 64, 0] } }, // velocity 0: a note-off
    { type: "wam-midi", time: at(300), data: { bytes: [0xb0, 7, 100] } }, // a controller: not a note
    { type: "wam-automation", time: 0, data: { id: "1", value: 1 } },
  );
  const blocks = [];
  for (let i = 0; i < 3; i++) {
    instance.process(stereo(256), { notes: i === 2 ? [{ offset: 5, type: 1, channel: 0, note: 72, velocity: 1 }] : [] }).catch(() => {});
    blocks.push(decodeFrame(ws.frames().at(-1)));
  }
  assert.deepEqual(blocks.map((b) => b.events), [
    [{ offset: 100, type: 1, channel: 1, note: 60, velocity: 100 }],
    [{ offset: 44, type: 0, channel: 0, note: 64, velocity: 0 }],
    [{ offset: 5, type: 1, channel: 0, note: 72, velocity: 1 }, { offset: 188, type: 0, channel: 0, note: 60, velocity: 0 }],
  ]);
  assert.deepEqual(blocks.map((b) => b.flags), [1, 1, 1]);
  // A time already past, or none, goes at the start of the next block.
  instance.scheduleEvents({ type: "wam-midi", time: at(10), data: { bytes: [0x90, 1, 1] } }, { type: "wam-midi", data: { bytes: [0x90, 2, 1] } });
  instance.process(stereo(16)).catch(() => {});
  assert.deepEqual(decodeFrame(ws.frames().at(-1)).events.map((e) => [e.offset, e.note]), [[0, 1], [0, 2]]);
  instance.scheduleEvents({ type: "wam-midi", time: at(10000), data: { bytes: [0x90, 3, 1] } });
  instance.clearEvents();
  instance.process(stereo(16), { samplePosition: 10000 }).catch(() => {});
  assert.deepEqual(decodeFrame(ws.frames().at(-1)).events, []);
});

test("parameters read as Web Audio Modules parameter info and values; setting one sends setParam", async () => {
  const { ws, instance } = await loaded();
  const info = instance.getParameterInfo();
  ws.reply({ id: ws.commands().at(-1).id, ok: true, type: "reply", params: PARAMS });
  assert.deepEqual(await info, {
    1: { id: "1", label: "Gain", type: "float", defaultValue: 0.5, minValue: 0, maxValue: 1, discreteStep: 0, exponent: 0, choices: [], units: "×", automatable: true, steps: 0 },
    2: { id: "2", label: "Bypass", type: "boolean", defaultValue: 0, minValue: 0, maxValue: 1, discreteStep: 1, exponent: 0, choices: [], units: "", automatable: true, steps: 1 },
    9: { id: "9", label: "Mode", type: "int", defaultValue: 0, minValue: 0, maxValue: 1, discreteStep: 1 / 3, exponent: 0, choices: [], units: "", automatable: false, steps: 3 },
  });

  const set = instance.setParameterValues({ 2: { id: "2", value: 1, normalized: true }, 9: 0.5 });
  const sent = ws.commands().slice(-2);
  assert.deepEqual(sent.map(({ cmd, instance: i, param, value }) => ({ cmd, i, param, value })),
    [{ cmd: "setParam", i: 3, param: 2, value: 1 }, { cmd: "setParam", i: 3, param: 9, value: 0.5 }]);
  for (const c of sent) ws.reply({ id: c.id, ok: true, type: "reply", error: "" });
  await set;
  ws.reply({ event: "paramChanged", instance: 3, param: 2, type: "event", value: 0.75 });

  // The bridge's "value" and "text" where it has them, else the last value known here.
  const values = instance.getParameterValues(true, "1", "2", "9");
  ws.reply({ id: ws.commands().at(-1).id, ok: true, type: "reply", params: PARAMS });
  assert.deepEqual(await values, {
    1: { id: "1", value: 0.25, normalized: true, text: "0.25" },
    2: { id: "2", value: 0.75, normalized: true },
    9: { id: "9", value: 0.5, normalized: true },
  });
  await assert.rejects(instance.setParameterValues({ x: 0.5 }), { code: "bad-argument" });
  await assert.rejects(instance.setParameterValues({ 1: Number.NaN }), { code: "bad-argument" });
});

test("state, editor and unload are the bridge's commands for this instance", async () => {
  const { ws, instance } = await loaded();
  const reply = (extra = {}) => ws.reply({ id: ws.commands().at(-1).id, ok: true, type: "reply", ...extra });
  const state = instance.getState();
  reply({ bytes: 44, state: "S1BTVA==" });
  assert.equal(await state, "S1BTVA==");
  const restore = instance.setState("S1BTVA==");
  assert.deepEqual(ws.commands().at(-1), { cmd: "setState", id: ws.commands().at(-1).id, state: "S1BTVA==", instance: 3 });
  reply({ latency: 128 });
  await restore;
  assert.equal(instance.getCompensationDelay(), 128);
  const open = instance.openEditor("Mine");
  assert.equal(ws.commands().at(-1).title, "Mine");
  ws.reply({ id: ws.commands().at(-1).id, ok: false, type: "reply", error: "Could not open a window for this plugin." });
  await assert.rejects(open, { message: "Could not open a window for this plugin." });
  const block = instance.process(stereo(4));
  const unload = instance.unload();
  assert.equal(ws.commands().at(-1).cmd, "unload");
  reply();
  await unload;
  await assert.rejects(block, { code: "unknown-instance" });
  await assert.rejects(instance.process(stereo(4)), { code: "unknown-instance" });
  assert.equal(instance.unloaded, true);
});

test("events about the instance reach it: a crash, a new latency", async () => {
  const { ws, instance, client } = await loaded();
  const seen = [];
  instance.addEventListener("crashed", (e) => seen.push(["instance", e.detail.error]));
  client.addEventListener("crashed", (e) => seen.push(["client", e.detail.instance]));
  ws.reply({ event: "latencyChanged", instance: 3, latency: 256, tail: 10, type: "event" });
  assert.equal(instance.getCompensationDelay(), 256);
  assert.equal(instance.tail, 10);
  ws.reply({ event: "latencyChanged", instance: 99, latency: 1, tail: 1, type: "event" });
  assert.equal(instance.getCompensationDelay(), 256);
  const block = instance.process(stereo(4));
  answer(ws, ws.frames()[0], { error: true, reason: FRAME_REASON.hostDied });
  ws.reply({ code: "stopped", error: "The plugin crashed (signal 11).", event: "crashed", instance: 3, type: "event" });
  await assert.rejects(block, { code: "block-refused", blockReason: "host-died" });
  assert.equal(instance.crashed, true);
  assert.deepEqual(seen, [["instance", "The plugin crashed (signal 11)."], ["client", 3]]);
  await assert.rejects(instance.process(stereo(4)), { code: "crashed" });
});

test("reload unloads a crashed instance and loads the plug-in again with the saved state", async () => {
  const { ws, instance } = await loaded();
  ws.reply({ error: "The plugin crashed (signal 11).", event: "crashed", instance: 3, type: "event" });
  const again = instance.reload({ state: "S1BTVA==" });
  const unload = ws.commands().at(-1);
  assert.deepEqual([unload.cmd, unload.instance], ["unload", 3]);
  ws.reply({ id: unload.id, ok: true, type: "reply" });
  await flush();
  const load = ws.commands().at(-1);
  assert.deepEqual(load, { cmd: "load", id: load.id, plugin: { format: "vst3", uid: "4B454C50544553540801000000000000" },
    sampleRate: 48000, maxBlock: 512, channels: 2, state: "S1BTVA==" });
  ws.reply({ id: load.id, instance: 4, latency: 0, ok: true, type: "reply", plugin: instance.descriptor });
  const fresh = await again;
  assert.equal(fresh.id, 4);
  fresh.process(stereo(2)).catch(() => {});
  assert.deepEqual([decodeFrame(ws.frames().at(-1)).instanceId, decodeFrame(ws.frames().at(-1)).seq], [4, 1]);
});

test("a closed connection rejects the blocks still waiting", async () => {
  const { ws, instance } = await loaded();
  const block = instance.process(stereo(4));
  ws.serverClose(1006);
  await assert.rejects(block, { code: "closed" });
  await assert.rejects(instance.process(stereo(4)), { code: "unknown-instance" });
});
