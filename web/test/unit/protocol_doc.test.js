// The package's view of the protocol held against docs/protocol.md: its
// commands and their time-outs, events, failure codes, error frame reasons,
// close codes and limits, read out of the document's marked tables, so that
// a change on either side without the other fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import {
  BRIDGE_COMMAND_MS, BRIDGE_COMMANDS, CLOSE_CODES, COMMAND_TIMEOUTS, EVENTS, HELLO_TIMEOUT_MS, LANE_LIMITS, MARGIN_MS,
} from "../../src/client.js";
import { FRAME_HEADER_BYTES, FRAME_REASON, frameReasonName } from "../../src/codec.js";
import { MESSAGES } from "../../src/errors.js";
import { MAX_CHANNELS, MAX_EVENTS } from "../../src/instance.js";

const read = (relative) => readFileSync(fileURLToPath(new URL(relative, import.meta.url)), "utf8");
const doc = read("../../../docs/protocol.md");

// Each "<!-- table: NAME -->" table's body rows (header and rule dropped) as
// arrays of cells without their code marks.
function tables(text) {
  const out = new Map();
  let name = null;
  let rows = [];
  const end = () => {
    if (name !== null) {
      assert.ok(!out.has(name), `docs/protocol.md has two tables named "${name}"`);
      out.set(name, rows.slice(2));
    }
    name = null;
    rows = [];
  };
  for (const line of text.split("\n")) {
    const mark = /^<!-- table: (.+?) -->/.exec(line);
    if (mark) {
      end();
      name = mark[1].trim();
    } else if (name !== null && line.startsWith("|")) {
      rows.push(line.slice(1, line.endsWith("|") ? -1 : undefined).split("|").map((c) => c.replaceAll("`", "").trim()));
    } else if (name !== null && rows.length > 0) {
      end();
    }
  }
  end();
  return out;
}

const docTables = tables(doc);

function table(name) {
  const rows = docTables.get(name);
  assert.ok(rows?.length > 0, `docs/protocol.md has no "${name}" table`);
  return rows;
}

// "10 s", "1.5 s" in ms; a figure the client cannot read fails the test.
function ms(cell) {
  const m = /^(\d+(?:\.\d+)?) s\b/.exec(cell);
  assert.ok(m, `"${cell}" is not a time in seconds`);
  return Number(m[1]) * 1000;
}

function leadingNumber(cell) {
  const m = /^(\d+)\b/.exec(cell);
  assert.ok(m, `"${cell}" does not start with a number`);
  return Number(m[1]);
}

// The value and notes of a limits row.
function limit(what) {
  const row = table("limits").find((r) => r[0] === what);
  assert.ok(row, `the limits table has no "${what}" row`);
  return { value: row[1], notes: row[2] ?? "" };
}

test("the document's tables are there, each read whole", () => {
  for (const name of ["commands", "events", "failure codes", "error frame reasons", "close codes", "limits"]) {
    for (const row of table(name)) assert.ok(row.length >= 2 && row[0] !== "", `${name}: a row without cells: ${row}`);
  }
});

test("every command of the document has the package's lane and time-out, and no other", () => {
  const rows = table("commands");
  const names = new Set(rows.map((r) => r[0]));
  for (const [cmd, answeredBy, timeout] of rows) {
    assert.ok(answeredBy === "bridge" || answeredBy === "plug-in", `${cmd}: answered by "${answeredBy}"`);
    assert.equal(BRIDGE_COMMANDS.has(cmd), answeredBy === "bridge", `${cmd} is answered by the ${answeredBy}`);
    const clientMs = COMMAND_TIMEOUTS[cmd] ?? BRIDGE_COMMAND_MS;
    if (timeout === "—") {
      // The bridge answers at once from its own state; the client's fallback
      // need only outlast that (an unload's grace included).
      assert.equal(COMMAND_TIMEOUTS[cmd], undefined, `${cmd} has no time-out of the bridge's`);
      assert.ok(BRIDGE_COMMAND_MS > ms(limit("Unload grace").value), "the fallback outlasts an unload's grace");
    } else if (cmd === "load") {
      // The document's figure counts from the host's start, which comes first.
      assert.equal(ms(timeout), ms(limit("Load").value));
      assert.equal(clientMs, ms(limit("Host start").value) + ms(timeout) + MARGIN_MS, cmd);
    } else {
      assert.equal(clientMs, ms(timeout) + MARGIN_MS, `${cmd}: ${timeout} and the margin`);
    }
  }
  for (const cmd of [...BRIDGE_COMMANDS, ...Object.keys(COMMAND_TIMEOUTS)]) {
    assert.ok(names.has(cmd), `the package names "${cmd}", the document's commands do not`);
  }
  // The commands the package's methods send, named in its source.
  const dir = new URL("../../src/", import.meta.url);
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".js"))) {
    for (const m of read(`../../src/${file}`).matchAll(/\b_?command\("([^"]+)"/g)) {
      assert.ok(names.has(m[1]), `${file} sends "${m[1]}", which the document's commands do not name`);
    }
  }
});

test("the per-command limits name the commands whose time-outs they give", () => {
  for (const what of ["Plug-in command", "Long plug-in command"]) {
    const { value, notes } = limit(what);
    // "from the command's arrival, ...: prepare, setTempo, ..."
    const listed = notes.slice(notes.lastIndexOf(":") + 1).split(",").map((c) => c.trim()).filter(Boolean);
    assert.ok(listed.length > 0, `${what}: no commands listed in "${notes}"`);
    for (const cmd of listed) assert.equal(COMMAND_TIMEOUTS[cmd], ms(value) + MARGIN_MS, `${what}: ${cmd}`);
  }
  assert.equal(COMMAND_TIMEOUTS.scan, ms(limit("Scan of one module").value) + MARGIN_MS);
});

test("the package listens for exactly the document's events", () => {
  assert.deepEqual([...EVENTS].sort(), table("events").map((r) => r[0]).sort());
});

test("the package declares every failure code of the document, and the document every code the bridge sets", () => {
  const documented = table("failure codes").map((r) => r[0]);
  // The codes a BridgeError may carry, as index.d.ts declares them.
  const typing = /export type BridgeErrorCode =([\s\S]*?);/.exec(read("../../index.d.ts"));
  assert.ok(typing, "index.d.ts declares no BridgeErrorCode");
  const declared = new Set([...typing[1].matchAll(/"([a-z-]+)"/g)].map((m) => m[1]));
  for (const code of documented) assert.ok(declared.has(code), `index.d.ts does not declare "${code}"`);
  // What is neither the document's nor the client's own sentences' is a code
  // no one sets.
  const own = new Set([...Object.keys(MESSAGES), "bad-argument", "no-hand-off"]);
  for (const code of declared) {
    assert.ok(documented.includes(code) || own.has(code), `"${code}" is declared but set by no one`);
  }
});

test("every error frame reason of the document has the codec's name, and only those", () => {
  const documented = table("error frame reasons").map((r) => leadingNumber(r[0])).sort((a, b) => a - b);
  assert.deepEqual(Object.values(FRAME_REASON).sort((a, b) => a - b), documented);
  for (const reason of documented) {
    assert.equal(frameReasonName(reason) === "", reason === FRAME_REASON.none, `reason ${reason}`);
  }
  assert.equal(frameReasonName(Math.max(...documented) + 1), "", "a reason the document does not give has no name");
});

test("the close codes the client tells apart are the document's, with the reasons they are named after", () => {
  const rows = table("close codes");
  const camel = (reason) => reason.replace(/ (\w)/g, (_, c) => c.toUpperCase());
  for (const [name, code] of Object.entries(CLOSE_CODES)) {
    const row = rows.find((r) => leadingNumber(r[0]) === code);
    if (name === "abnormal") {
      // The browser's own code: never on the wire, so never the bridge's.
      assert.equal(row, undefined, `the document gives ${code}, which only a browser reports`);
      continue;
    }
    assert.ok(row, `the document gives no close ${code}`);
    assert.equal(camel(row[1]), name, `close ${code}'s reason "${row[1]}"`);
  }
});

test("the client's limits and waits agree with the document's limits", () => {
  assert.ok(HELLO_TIMEOUT_MS > ms(limit("Hello").value), "the bridge's close 4001 comes before the client gives up");
  assert.ok(HELLO_TIMEOUT_MS <= ms(limit("Hello").value) + MARGIN_MS, "the client gives up within the margin");
  assert.equal(LANE_LIMITS.bridge, leadingNumber(limit("Commands running at once").value));
  assert.match(limit("Commands running at once").notes, new RegExp(`\\bup to ${LANE_LIMITS.load}\\b`));
  assert.equal(LANE_LIMITS.load, leadingNumber(limit("Plug-ins loaded at once").value));
  assert.equal(LANE_LIMITS.plugin, leadingNumber(limit("Commands to one plug-in at once").value));
  assert.equal(FRAME_HEADER_BYTES, leadingNumber(limit("Frame header").value));
  assert.equal(`1 to ${MAX_CHANNELS}`, limit("Channels per block").value);
  assert.equal(`0 to ${MAX_EVENTS}`, limit("Events per block").value);
});
