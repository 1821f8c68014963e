// The frame codec against the hex examples of docs/protocol.md, read out of
// the document so that the two stay in step.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { decodeFrame, encodeFrame, frameReasonName, EVENT_KINDS, FRAME_HEADER_BYTES, FRAME_REASON } from "../../src/codec.js";
import { BridgeError } from "../../src/errors.js";

const doc = readFileSync(fileURLToPath(new URL("../../../docs/protocol.md", import.meta.url)), "utf8");

// Every fenced block with its info string, in document order.
function fencedBlocks(text) {
  const blocks = [];
  const re = /^```([^\n]*)\n([\s\S]*?)^```/gm;
  for (let m; (m = re.exec(text));) blocks.push({ info: m[1].trim(), body: m[2] });
  return blocks;
}

// A hex line is bytes separated by single spaces, then (after two or more
// spaces) a comment.
function hexBytes(body) {
  const bytes = [];
  for (const line of body.split("\n")) {
    const data = line.trim().split(/\s{2,}/)[0];
    if (!data) continue;
    for (const token of data.split(" ")) {
      assert.match(token, /^[0-9a-f]{2}$/, `hex token "${token}" in "${line}"`);
      bytes.push(parseInt(token, 16));
    }
  }
  return new Uint8Array(bytes);
}

// Each frame of the document with the decoded fields shown below it, if any.
const examples = [];
{
  const blocks = fencedBlocks(doc);
  for (let i = 0; i < blocks.length; i++) {
    if (!/^hex (request|reply)$/.test(blocks[i].info)) continue;
    const next = blocks[i + 1];
    const fields = next && next.info === "json frame" ? JSON.parse(next.body) : null;
    examples.push({ name: `${blocks[i].info} #${examples.length + 1}`, bytes: hexBytes(blocks[i].body), fields });
  }
}

test("the document has frame examples with their fields", () => {
  assert.ok(examples.length >= 8, `${examples.length} examples`);
  assert.ok(examples.filter((e) => e.fields && !e.fields.error).length >= 3);
});

function plain(frame) {
  return { ...frame, samples: frame.samples.map((s) => Array.from(s)) };
}

for (const example of examples) {
  test(`decode then encode gives the document's bytes: ${example.name}`, () => {
    const frame = decodeFrame(example.bytes.slice().buffer);
    assert.deepEqual(new Uint8Array(encodeFrame(frame)), example.bytes);
  });
  if (example.fields && !example.fields.error) {
    test(`decode gives the document's fields: ${example.name}`, () => {
      assert.deepEqual(plain(decodeFrame(example.bytes.slice().buffer)), example.fields);
    });
    test(`encode of the document's fields gives its bytes: ${example.name}`, () => {
      const f = example.fields;
      const bytes = encodeFrame({ ...f, samples: f.samples.map((s) => Float32Array.from(s)) });
      assert.deepEqual(new Uint8Array(bytes), example.bytes);
    });
  }
}

test("samples of an aligned buffer are views into it, of an unaligned one copies", () => {
  const bytes = encodeFrame({ instanceId: 1, seq: 2, samples: [Float32Array.of(1, 2), Float32Array.of(3, 4)] });
  const frame = decodeFrame(bytes);
  assert.equal(frame.samples[0].buffer, bytes);
  assert.equal(frame.samples[1].byteOffset, FRAME_HEADER_BYTES + 8);

  const shifted = new Uint8Array(bytes.byteLength + 1);
  shifted.set(new Uint8Array(bytes), 1);
  const copy = decodeFrame(shifted.subarray(1));
  assert.notEqual(copy.samples[0].buffer, shifted.buffer);
  assert.deepEqual(plain(copy), plain(frame));
  // A view at a 4-byte boundary inside a larger buffer is viewed in place.
  const padded = new Uint8Array(bytes.byteLength + 4);
  padded.set(new Uint8Array(bytes), 4);
  assert.equal(decodeFrame(padded.subarray(4)).samples[1].buffer, padded.buffer);
});

test("round trip of seeded random frames", () => {
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
  for (let n = 0; n < 200; n++) {
    const channels = 1 + Math.floor(rand() * 8);
    const frames = Math.floor(rand() * 70);
    const samples = Array.from({ length: channels }, () => Float32Array.from({ length: frames }, () => rand() * 2 - 1));
    const events = frames === 0 ? [] : Array.from({ length: Math.floor(rand() * 4) }, () => ({
      offset: Math.floor(rand() * frames), type: rand() < 0.5 ? 1 : 0,
      channel: Math.floor(rand() * 16), note: Math.floor(rand() * 128), velocity: Math.floor(rand() * 128),
    }));
    const frame = {
      kind: 1 + Math.floor(rand() * 3), instanceId: Math.floor(rand() * 2 ** 32), seq: Math.floor(rand() * 2 ** 32),
      channels, flags: (rand() < 0.5 ? 2 : 0) | (events.length ? 1 : 0), frames,
      samplePosition: Math.floor((rand() - 0.5) * 2 ** 40), samples, events,
    };
    if (frame.kind === 3) frame.reason = Math.floor(rand() * 6);
    assert.deepEqual(plain(decodeFrame(encodeFrame(frame))), plain(frame));
  }
});

test("an error frame's last header word is its reason; in other frames it is read as nothing", () => {
  const cases = [
    [0, ""], [1, "refused"], [2, "unknown-instance"], [3, "stopped"], [4, "queue-full"], [5, "host-died"], [99, ""],
  ];
  for (const [reason, name] of cases) {
    const bytes = new Uint8Array(encodeFrame({ kind: 3, instanceId: 7, seq: 9, samples: [new Float32Array(0)] }));
    new DataView(bytes.buffer).setUint32(36, reason, true);
    const frame = decodeFrame(bytes.buffer);
    assert.equal(frame.reason, reason);
    assert.equal(frameReasonName(frame.reason), name, `reason ${reason}`);
  }
  const processed = new Uint8Array(encodeFrame({ kind: 2, instanceId: 7, seq: 9, samples: [Float32Array.of(0.5)] }));
  new DataView(processed.buffer).setUint32(36, 4, true);
  assert.equal("reason" in decodeFrame(processed.buffer), false);
  assert.equal(FRAME_REASON.queueFull, 4);
});

test("damaged frames are refused with a BridgeError", () => {
  const good = new Uint8Array(encodeFrame({ instanceId: 1, seq: 1, samples: [Float32Array.of(0.5)] }));
  const cases = [
    ["short", good.slice(0, 39), /shorter than a header/],
    ["magic", Uint8Array.from(good, (b, i) => (i === 0 ? 0 : b)), /wrong magic/],
    ["version", Uint8Array.from(good, (b, i) => (i === 4 ? 2 : b)), /unknown version/],
    ["too long", Uint8Array.of(...good, 0), /length does not match/],
    ["too short for its header", good.slice(0, 43), /length does not match/],
    ["events it does not hold", Uint8Array.from(good, (b, i) => (i === 32 ? 1 : b)), /length does not match/],
  ];
  for (const [name, bytes, why] of cases) {
    assert.throws(() => decodeFrame(bytes.buffer), (e) => e instanceof BridgeError && e.code === "malformed" && why.test(e.message), name);
  }
});

test("a channel of the wrong length is refused before anything is sent", () => {
  assert.throws(() => encodeFrame({ instanceId: 1, seq: 1, samples: [new Float32Array(4), new Float32Array(3)] }),
    (e) => e.code === "bad-argument");
});

test("an event of no kind the bridge knows, or out of its kind's range, is refused before anything is sent", () => {
  const block = (event) => ({ instanceId: 1, seq: 1, samples: [new Float32Array(4)], events: [event] });
  const note = { offset: 1, type: 1, channel: 2, note: 60, velocity: 100 };
  const refused = [
    ["type 2", { ...note, type: 2 }, /type 2, which is no kind/],
    ["type true", { ...note, type: true }, /type true/],
    ["type \"1\"", { ...note, type: "1" }, /type 1, which/],
    ["no type", { ...note, type: undefined }, /type undefined/],
    ["note 128", { ...note, note: 128 }, /note-on/],
    ["note 60.5", { ...note, note: 60.5 }, /note-on/],
    ["velocity -1", { ...note, type: 0, velocity: -1 }, /note-off/],
    ["channel 16", { ...note, channel: 16 }, /channel from 0 to 15/],
  ];
  for (const [name, event, why] of refused) {
    assert.throws(() => encodeFrame(block(event)), (e) => e instanceof BridgeError && e.code === "bad-argument" && why.test(e.message), name);
  }
  for (const kind of EVENT_KINDS) {
    const bytes = new Uint8Array(encodeFrame(block({ offset: 3, type: kind.type, note: 127 })));
    assert.equal(bytes.length, FRAME_HEADER_BYTES + 16 + kind.bytes, kind.name);
    assert.deepEqual([...bytes.slice(-kind.bytes)], [3, 0, 0, 0, kind.type, 0, 127, 0], kind.name);
  }
});

test("the document's event kinds are the codec's", () => {
  const lines = doc.split("\n");
  const start = lines.indexOf("<!-- table: event kinds -->");
  assert.ok(start >= 0, "the document has no event kinds table");
  const rows = [];
  for (const line of lines.slice(start + 3)) {
    if (!line.startsWith("|")) break;
    const cells = line.split("|").slice(1, -1).map((c) => c.trim().replace(/`/g, ""));
    rows.push({ type: Number(cells[0]), name: cells[1], bytes: Number(cells[2]) });
  }
  assert.deepEqual(rows, EVENT_KINDS.map(({ type, name, bytes }) => ({ type, name, bytes })));
});
