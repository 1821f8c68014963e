// The launcher's hand-off over a fake location and history: the port and
// single-use code read from "#kelp-bridge-code=PORT:CODE" (or the token
// from "#kelp-bridge=PORT:TOKEN", as earlier launchers wrote it), the
// fragment gone from the address and the history entry before anything
// else, and the link a page offers to start the bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BridgeClient } from "../../src/client.js";
import { BridgeError } from "../../src/errors.js";
import { FakeSocket, HELLO } from "./fake_socket.js";

const TOKEN = "0123456789abcdef".repeat(4);
const CODE = `81234567-${"0123456789abcdef".repeat(2)}-${"fedcba9876543210".repeat(4)}`;

// A page's address bar and its one history entry, as replaceState leaves them.
function fakePage(href) {
  const page = {
    href,
    calls: [],
    location: { get href() { return page.href; } },
    history: {
      state: { song: 3 },
      replaceState(state, title, url) {
        page.calls.push({ state, title, url });
        page.href = new URL(url, page.href).href;
        this.state = state;
      },
    },
  };
  return page;
}

test("takeHandOff reads port and token and leaves an address without them", () => {
  const page = fakePage(`http://localhost:5173/demo/?a=1#kelp-bridge=41234:${TOKEN}`);
  const handOff = BridgeClient.takeHandOff(page);
  assert.deepEqual(handOff, { port: 41234, token: TOKEN });
  assert.equal(page.href, "http://localhost:5173/demo/?a=1");
  assert.deepEqual(page.calls, [{ state: { song: 3 }, title: "", url: "http://localhost:5173/demo/?a=1" }],
    "one replaceState, keeping the entry's state");
  assert.equal(BridgeClient.takeHandOff(page), null, "taken once");
});

test("takeHandOff reads a code as it reads a token, and leaves an address without it", () => {
  for (const [fragment, expected] of [[`kelp-bridge-code=41234:${CODE}`, { port: 41234, code: CODE }],
    ["kelp-bridge-code=5173:a%20b", { port: 5173, code: "a b" }],
    [`kelp-bridge=41234:${TOKEN}`, { port: 41234, token: TOKEN }]]) {
    const page = fakePage(`http://localhost:5173/demo/?a=1#${fragment}`);
    assert.deepEqual(BridgeClient.takeHandOff(page), expected, fragment);
    assert.equal(page.href, "http://localhost:5173/demo/?a=1", fragment);
    assert.equal(page.calls.length, 1, fragment);
  }
});

test("takeHandOff leaves pages without a hand-off alone", () => {
  for (const href of ["http://localhost:5173/demo/", "http://localhost:5173/demo/#section-2",
    "http://localhost:5173/demo/#", "http://localhost:5173/#kelp-bridgeX=1:t", "http://localhost:5173/?kelp-bridge=1:t"]) {
    const page = fakePage(href);
    assert.equal(BridgeClient.takeHandOff(page), null, href);
    assert.equal(page.href, href, href);
    assert.deepEqual(page.calls, [], href);
  }
});

test("a malformed hand-off is still removed, and gives nothing", () => {
  for (const fragment of ["kelp-bridge=", "kelp-bridge=41234", `kelp-bridge=abc:${TOKEN}`, `kelp-bridge=0:${TOKEN}`,
    `kelp-bridge=65536:${TOKEN}`, `kelp-bridge=123456:${TOKEN}`, "kelp-bridge=41234:", "kelp-bridge=41234:%E0%A4%A",
    "kelp-bridge-code=", `kelp-bridge-code=${CODE}`, `kelp-bridge-code=0:${CODE}`, "kelp-bridge-code=41234:",
    "kelp-bridge-code=41234:%E0%A4%A"]) {
    const page = fakePage(`https://kelp-plugin-bridge.example/app#${fragment}`);
    assert.equal(BridgeClient.takeHandOff(page), null, fragment);
    assert.equal(page.href, "https://kelp-plugin-bridge.example/app", fragment);
  }
});

test("a token the launcher percent-encoded is decoded", () => {
  const page = fakePage("http://localhost:5173/#kelp-bridge=5173:a%20b%23c%3A");
  assert.deepEqual(BridgeClient.takeHandOff(page), { port: 5173, token: "a b#c:" });
});

test("fromLocation removes the token before it connects, then says hello with it", async () => {
  const page = fakePage(`http://127.0.0.1:5173/demo/#kelp-bridge=41234:${TOKEN}`);
  let hrefWhenSocketMade = null;
  class WatchingSocket extends FakeSocket {
    constructor(url, protocol) {
      super(url, protocol);
      hrefWhenSocketMade = page.href;
    }
  }
  const pending = BridgeClient.fromLocation({ ...page, WebSocket: WatchingSocket, fetch: null });
  assert.equal(page.href, "http://127.0.0.1:5173/demo/", "gone before fromLocation returns");
  assert.equal(hrefWhenSocketMade, "http://127.0.0.1:5173/demo/");
  const ws = FakeSocket.last;
  assert.equal(ws.url, "ws://127.0.0.1:41234/v1");
  ws.open();
  assert.deepEqual(JSON.parse(ws.sent[0]), { type: "hello", protocol: 1, token: TOKEN });
  ws.reply(HELLO);
  const client = await pending;
  assert.equal(client.version, "0.2.0");
  assert.ok(!page.href.includes(TOKEN) && !JSON.stringify(page.calls.map((c) => c.url)).includes(TOKEN));
});

test("fromLocation with a code says hello with the code alone; a refused code asks for a fresh one", async () => {
  for (const accepted of [true, false]) {
    const page = fakePage(`http://127.0.0.1:5173/demo/#kelp-bridge-code=41234:${CODE}`);
    const pending = BridgeClient.fromLocation({ ...page, WebSocket: FakeSocket, fetch: null });
    assert.equal(page.href, "http://127.0.0.1:5173/demo/", "gone before fromLocation returns");
    const ws = FakeSocket.last;
    assert.equal(ws.url, "ws://127.0.0.1:41234/v1");
    ws.open();
    assert.deepEqual(JSON.parse(ws.sent[0]), { type: "hello", protocol: 1, code: CODE });
    if (accepted) {
      ws.reply(HELLO);
      assert.equal((await pending).version, "0.2.0");
    } else {
      ws.serverClose(4003, "not authorized");
      await assert.rejects(pending, (e) => e instanceof BridgeError && e.code === "not-authorized" &&
        /works once and for 30 seconds\. Open the page again with the bridge's link\.$/.test(e.message));
    }
  }
});

test("fromLocation without a hand-off rejects with no-hand-off and opens no socket", async () => {
  FakeSocket.last = null;
  const page = fakePage("http://localhost:5173/demo/");
  await assert.rejects(BridgeClient.fromLocation({ ...page, WebSocket: FakeSocket, fetch: null }),
    (e) => e instanceof BridgeError && e.code === "no-hand-off" && /launcher/.test(e.message));
  assert.equal(FakeSocket.last, null);
});

test("fromLocation uses the page's own location and history by default", async (t) => {
  const page = fakePage(`http://localhost:5173/#kelp-bridge=41234:${TOKEN}`);
  const saved = ["location", "history"].map((k) => [k, Object.getOwnPropertyDescriptor(globalThis, k)]);
  Object.defineProperty(globalThis, "location", { configurable: true, value: page.location });
  Object.defineProperty(globalThis, "history", { configurable: true, value: page.history });
  t.after(() => {
    for (const [k, d] of saved) d ? Object.defineProperty(globalThis, k, d) : delete globalThis[k];
  });
  const pending = BridgeClient.fromLocation({ WebSocket: FakeSocket, fetch: null });
  assert.equal(page.href, "http://localhost:5173/");
  FakeSocket.last.open();
  FakeSocket.last.reply(HELLO);
  await pending;
  assert.equal(BridgeClient.launchLink(), "kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%2F");
});

test("launchLink names the page as a browser writes its address, without a fragment", () => {
  const cases = [
    ["http://localhost:5173/demo/", "http%3A%2F%2Flocalhost%3A5173%2Fdemo%2F"],
    ["https://kelp-plugin-bridge.example", "https%3A%2F%2Fkelp-plugin-bridge.example%2F"],
    ["HTTPS://Kelp-Plugin-Bridge.Example:443/App/?q=a b&r=1+2#section", "https%3A%2F%2Fkelp-plugin-bridge.example%2FApp%2F%3Fq%3Da%2520b%26r%3D1%2B2"],
    [new URL("http://127.0.0.1:5173/x?y=%2F"), "http%3A%2F%2F127.0.0.1%3A5173%2Fx%3Fy%3D%252F"],
  ];
  for (const [page, encoded] of cases) {
    assert.equal(BridgeClient.launchLink(page), `kelp-plugin-bridge://open?url=${encoded}`, String(page));
    // What a reader of the query (the launcher, URLSearchParams) gets back.
    const back = new URL(BridgeClient.launchLink(page)).searchParams.get("url");
    assert.equal(back, new URL(String(page)).href.replace(/#.*$/, ""));
  }
});

test("launchLink refuses what the launcher would not open", () => {
  for (const page of ["javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "not a url", "", "ws://127.0.0.1:1/"]) {
    assert.throws(() => BridgeClient.launchLink(page), (e) => e instanceof BridgeError && e.code === "bad-argument", page);
  }
});
