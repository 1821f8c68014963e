// The client over a fake WebSocket: the hello and its failures, commands by
// id, their time-outs and the bridge's concurrency limits, events, closing.
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { BridgeClient, BRIDGE_COMMAND_MS, COMMAND_TIMEOUTS } from "../../src/client.js";
import { BridgeError } from "../../src/errors.js";
import { FakeSocket, HELLO } from "./fake_socket.js";

const TOKEN = "ab".repeat(32);

async function connected() {
  const pending = BridgeClient.connect({ port: 41234, token: TOKEN, WebSocket: FakeSocket, fetch: null });
  const ws = FakeSocket.last;
  ws.open();
  ws.reply(HELLO);
  return { client: await pending, ws };
}

// Settles microtasks so that promise callbacks run.
const flush = () => new Promise((resolve) => setImmediate(resolve));

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

test("connect opens the endpoint with the subprotocol, says hello and keeps the capabilities", async () => {
  const { client, ws } = await connected();
  assert.equal(ws.url, "ws://127.0.0.1:41234/v1");
  assert.equal(ws.protocol, "kelp-plugin-bridge.v1");
  assert.equal(ws.binaryType, "arraybuffer");
  assert.deepEqual(JSON.parse(ws.sent[0]), { type: "hello", protocol: 1, token: TOKEN });
  assert.deepEqual({ ...client.capabilities }, { editors: false, formats: ["vst3"], maxBlock: 65536, version: "0.2.0", platform: "linux", protocol: 1 });
  assert.equal(client.editors, false);
  assert.equal(client.maxBlock, 65536);
});

// Each failure to connect: how the socket ends, what a no-cors fetch does,
// the Local Network Access permission, and the code the page gets.
const connectFailures = [
  { name: "wrong token", open: true, close: [4003, "not authorized"], code: "not-authorized" },
  { name: "no hello in time", open: true, close: [4001, "hello expected"], code: "hello-timeout" },
  { name: "another protocol", open: true, reply: { error: "version", ok: false, protocol: 2, type: "hello" }, close: [4003, "not authorized"], code: "version", message: /protocol 2/ },
  { name: "refused while something listens", close: [1006, ""], fetch: "resolves", code: "refused" },
  { name: "nothing listens", close: [1006, ""], fetch: "rejects", permission: "prompt", code: "not-running" },
  { name: "the browser's Local Network Access check", close: [1006, ""], fetch: "rejects", permission: "denied", code: "blocked" },
  { name: "closed after the upgrade", open: true, close: [1013, "the bridge is busy"], code: "closed", message: /busy/ },
];

for (const c of connectFailures) {
  test(`connect fails with its own code: ${c.name}`, async (t) => {
    const fetches = [];
    const fetch = async (url, init) => {
      fetches.push([url, init.mode]);
      if (c.fetch === "rejects") throw new TypeError("Failed to fetch");
      return { type: "opaque" };
    };
    if (c.permission) {
      const saved = Object.getOwnPropertyDescriptor(globalThis, "navigator");
      Object.defineProperty(globalThis, "navigator", { configurable: true, value: { permissions: { query: async () => ({ state: c.permission }) } } });
      t.after(() => (saved ? Object.defineProperty(globalThis, "navigator", saved) : delete globalThis.navigator));
    }
    const pending = BridgeClient.connect({ port: 41234, token: TOKEN, WebSocket: FakeSocket, fetch });
    const ws = FakeSocket.last;
    if (c.open) ws.open();
    if (c.reply) ws.reply(c.reply);
    ws.serverClose(...c.close);
    await assert.rejects(pending, (e) => e instanceof BridgeError && e.code === c.code && e.message.length > 20 && (!c.message || c.message.test(e.message)));
    assert.deepEqual(fetches, c.fetch ? [["http://127.0.0.1:41234/", "no-cors"]] : []);
  });
}

test("connect gives up when the hello reply does not come", async () => {
  const pending = BridgeClient.connect({ port: 41234, token: TOKEN, WebSocket: FakeSocket });
  const ws = FakeSocket.last;
  ws.open();
  mock.timers.tick(6000);
  await assert.rejects(pending, { code: "hello-timeout" });
  assert.equal(ws.closedByClient, 1000);
});

test("connect refuses bad arguments and an aborted signal before opening anything", async () => {
  FakeSocket.last = null;
  await assert.rejects(BridgeClient.connect({ port: 0, token: TOKEN, WebSocket: FakeSocket }), { code: "bad-argument" });
  await assert.rejects(BridgeClient.connect({ port: 1, token: "", WebSocket: FakeSocket }), { code: "bad-argument" });
  for (const credentials of [{ code: "" }, { code: 5 }, { code: "c", token: TOKEN }, {}]) {
    await assert.rejects(BridgeClient.connect({ port: 1, ...credentials, WebSocket: FakeSocket }), { code: "bad-argument" },
      JSON.stringify(credentials));
  }
  await assert.rejects(BridgeClient.connect({ port: 1, token: TOKEN, WebSocket: FakeSocket, signal: AbortSignal.abort() }), { code: "aborted" });
  assert.equal(FakeSocket.last, null);
});

test("replies are matched by id in any order; a failed one rejects with the bridge's sentence and code", async () => {
  const { client, ws } = await connected();
  const list = client.list();
  const params = client.command("params", { instance: 4 });
  const load = client.command("load", { plugin: { format: "vst3", uid: "00" } });
  const legacy = client.command("setParam", { instance: 4, param: 1, value: 0.5 });
  const crashed = client.command("latency", { instance: 4 });
  const [a, b, c, d, e] = ws.commands();
  assert.deepEqual([a.cmd, b.cmd, c.cmd, d.cmd, e.cmd], ["list", "params", "load", "setParam", "latency"]);
  assert.equal(new Set([a.id, b.id, c.id, d.id, e.id]).size, 5);
  assert.deepEqual(b, { cmd: "params", id: b.id, instance: 4 });
  ws.reply({ id: c.id, ok: false, type: "reply", error: "This plugin is not installed on this computer.", missing: true, code: "not-installed" });
  ws.reply({ id: b.id, ok: true, type: "reply", params: [{ id: 1 }] });
  ws.reply({ id: d.id, ok: false, type: "reply", error: "Unknown parameter." });
  ws.reply({ id: e.id, ok: false, type: "reply", crashed: true, error: "This plugin stopped. Reload it to keep going." });
  ws.reply({ id: a.id, ok: true, type: "reply", plugins: [], failures: [], scannedAt: 0, scanning: false });
  assert.deepEqual((await params).params, [{ id: 1 }]);
  assert.deepEqual(await list, { plugins: [], failures: [], scannedAt: 0, scanning: false });
  await assert.rejects(load, (err) => err.code === "not-installed" && err.message === "This plugin is not installed on this computer." && err.reply.missing === true);
  await assert.rejects(legacy, { code: "failed", message: "Unknown parameter." });
  await assert.rejects(crashed, { code: "crashed", message: "This plugin stopped. Reload it to keep going." });
});

test("a reply for no pending command, an error message and unknown events are ignored", async () => {
  const { client, ws } = await connected();
  const pending = client.list();
  ws.reply({ id: 999, ok: true, type: "reply" });
  ws.reply({ error: "Malformed message.", type: "error" });
  ws.reply({ event: "somethingNew", type: "event" });
  ws.reply("not json");
  ws.reply({ id: ws.commands()[0].id, ok: true, type: "reply", plugins: [{ uid: "x" }] });
  assert.equal((await pending).plugins[0].uid, "x");
});

// A command's time-out is its entry in COMMAND_TIMEOUTS, else the fallback
// for the bridge's own commands (the figures are held against the protocol
// document in protocol_doc.test.js).
for (const [cmd, members] of [["list", {}], ["getState", { instance: 1 }]]) {
  const ms = COMMAND_TIMEOUTS[cmd] ?? BRIDGE_COMMAND_MS;
  test(`a lost reply to ${cmd} rejects after its time-out, and a late one is ignored`, async () => {
    const { client, ws } = await connected();
    let settled = null;
    client.command(cmd, members).then(() => (settled = "resolved"), (e) => (settled = e));
    mock.timers.tick(ms - 1);
    await flush();
    assert.equal(settled, null);
    mock.timers.tick(1);
    await flush();
    assert.equal(settled.code, "no-reply");
    ws.reply({ id: ws.commands()[0].id, ok: true, type: "reply" });
    await flush();
    assert.equal(settled.code, "no-reply");
  });
}

test("every scanProgress event re-arms the scan's time-out", async () => {
  const { client, ws } = await connected();
  const progress = [];
  client.addEventListener("scanProgress", (e) => progress.push(e.detail.done));
  let settled = null;
  client.scan({ force: true }).then((r) => (settled = r), (e) => (settled = e));
  assert.equal(ws.commands()[0].force, true);
  for (let done = 1; done <= 5; done++) {
    mock.timers.tick(20000);
    ws.reply({ done, event: "scanProgress", path: `/m${done}.vst3`, total: 5, type: "event" });
  }
  mock.timers.tick(21999);
  await flush();
  assert.equal(settled, null);
  ws.reply({ id: ws.commands()[0].id, ok: true, type: "reply", plugins: [{ uid: "a" }], failures: [], scannedAt: 1, scanning: false });
  await flush();
  assert.deepEqual(settled.plugins, [{ uid: "a" }]);
  assert.deepEqual(progress, [1, 2, 3, 4, 5]);
});

test("commands beyond the bridge's limits wait in the client, and their time-out starts when they are sent", async () => {
  const { client, ws } = await connected();
  const results = [];
  for (let i = 0; i < 10; i++) client.command("params", { instance: 7 }).then(() => results.push(i), (e) => results.push(e.code));
  client.command("params", { instance: 8 }).catch(() => {});
  for (let i = 0; i < 17; i++) client.list().catch(() => {});
  const sent = () => ws.commands();
  assert.equal(sent().filter((c) => c.instance === 7).length, 8);
  assert.equal(sent().filter((c) => c.instance === 8).length, 1);
  assert.equal(sent().filter((c) => c.cmd === "list").length, 16);
  mock.timers.tick(11000);
  ws.reply({ id: sent()[0].id, ok: true, type: "reply" });
  await flush();
  assert.equal(sent().filter((c) => c.instance === 7).length, 9);
  // The eight that were sent first run out at 12 s; the ninth, sent at 11 s, at 23 s.
  mock.timers.tick(1000);
  await flush();
  assert.equal(sent().filter((c) => c.instance === 7).length, 10);
  assert.deepEqual(results.slice(0, 8), [0, "no-reply", "no-reply", "no-reply", "no-reply", "no-reply", "no-reply", "no-reply"]);
  mock.timers.tick(10999);
  await flush();
  assert.equal(results.length, 8);
  mock.timers.tick(1);
  await flush();
  assert.equal(results[8], "no-reply");
});

test("closing rejects every pending and waiting command with \"closed\" and tells listeners why", async () => {
  const { client, ws } = await connected();
  const closes = [];
  client.addEventListener("close", (e) => closes.push(e.detail));
  const running = Array.from({ length: 9 }, () => client.command("reset", { instance: 2 }));
  ws.serverClose(1001, "the bridge is stopping");
  for (const p of running) await assert.rejects(p, (e) => e.code === "closed" && /stopping/.test(e.message));
  await assert.rejects(client.list(), { code: "closed" });
  assert.equal(client.closed, true);
  assert.equal(closes.length, 1);
  assert.equal(closes[0].code, 1001);
  assert.equal(closes[0].error.code, "closed");
});

test("close() by the page ends the connection without an error", async () => {
  const { client, ws } = await connected();
  const closes = [];
  client.addEventListener("close", (e) => closes.push(e.detail));
  const pending = client.list();
  client.close();
  await assert.rejects(pending, { code: "closed" });
  assert.equal(ws.closedByClient, 1000);
  assert.equal(closes[0].error, null);
  ws.serverClose(1000);
  assert.equal(closes.length, 1);
});

test("bridge events are dispatched with the event message as detail", async () => {
  const { client, ws } = await connected();
  const seen = [];
  for (const name of ["scanProgress", "crashed", "paramChanged", "latencyChanged", "editorClosed", "processError", "monitorStopped"]) {
    client.addEventListener(name, (e) => seen.push([e.type, e.detail.instance ?? e.detail.code]));
  }
  ws.reply({ done: 1, event: "scanProgress", path: "/a", total: 1, type: "event" });
  ws.reply({ event: "paramChanged", instance: 4, param: 20, type: "event", value: 0.25 });
  ws.reply({ event: "latencyChanged", instance: 5, latency: 256, tail: 0, type: "event" });
  ws.reply({ event: "editorClosed", instance: 1, type: "event" });
  ws.reply({ error: "The plugin crashed (signal 11).", event: "crashed", instance: 6, type: "event" });
  ws.reply({ error: "audio frame contains a non-finite sample", event: "processError", instance: 3, seq: 8, type: "event" });
  ws.reply({ code: "device-error", error: "The audio system stopped, so the monitor stopped.", event: "monitorStopped", type: "event" });
  assert.deepEqual(seen, [["scanProgress", undefined], ["paramChanged", 4], ["latencyChanged", 5], ["editorClosed", 1], ["crashed", 6], ["processError", 3], ["monitorStopped", "device-error"]]);
});
