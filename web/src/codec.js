// The bridge's binary audio frame: a 40-byte little-endian header, planar
// float32 samples, then 8 bytes per event. Pure functions over bytes.

import { BridgeError } from "./errors.js";

export const FRAME_HEADER_BYTES = 40;
export const FRAME_KIND = Object.freeze({ process: 1, processed: 2, error: 3 });
export const FRAME_FLAGS = Object.freeze({ events: 1, reset: 2 });
// Why the bridge answered a block with an error frame: the frame's last
// header word, 0 from a bridge that does not say.
export const FRAME_REASON = Object.freeze({ none: 0, refused: 1, unknownInstance: 2, stopped: 3, queueFull: 4, hostDied: 5 });
const REASON_NAMES = ["", "refused", "unknown-instance", "stopped", "queue-full", "host-died"];

/**
 * The word for an error frame's reason: "refused" (the plug-in's host refused
 * it; a processError event follows), "unknown-instance", "stopped" (the
 * plug-in had crashed), "queue-full" (send more slowly), "host-died" (its host
 * ended with the block on its way), or "" when the bridge gave none or one
 * this client does not know.
 * @param {number} reason
 */
export function frameReasonName(reason) {
  return REASON_NAMES[reason] ?? "";
}
const MAGIC = 0x3142504b; // "KPB1" read as a little-endian uint32
const EVENT_BYTES = 8;

const noteFields = (e) => inRange(e.channel ?? 0, 15) && inRange(e.note, 127) && inRange(e.velocity ?? 0, 127);
function inRange(value, max) {
  return Number.isInteger(value) && value >= 0 && value <= max;
}

/**
 * The kinds of event a block may carry, by the `type` code each has on the
 * wire, with the bytes an event of the kind takes: the bridge's own table,
 * which the protocol document lists too. A block with an event of another
 * type, or whose fields are out of its kind's range, is refused before it is
 * sent.
 */
export const EVENT_KINDS = Object.freeze([
  Object.freeze({ type: 0, name: "note-off", bytes: EVENT_BYTES, valid: noteFields }),
  Object.freeze({ type: 1, name: "note-on", bytes: EVENT_BYTES, valid: noteFields }),
]);

function eventKind(e, i) {
  const kind = EVENT_KINDS.find((k) => k.type === e.type);
  if (!kind) {
    const known = EVENT_KINDS.map((k) => `${k.type} ${k.name}`).join(", ");
    throw new BridgeError("bad-argument", `Event ${i} has type ${String(e.type)}, which is no kind of event the bridge knows (${known}).`);
  }
  if (!kind.valid(e)) {
    throw new BridgeError("bad-argument", `Event ${i} (${kind.name}) needs a channel from 0 to 15 and a note and velocity from 0 to 127.`);
  }
  return kind;
}

// Float32Array reads in the platform's byte order; every browser engine and
// Node platform in use is little-endian, as the frame is.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function malformed(why) {
  return new BridgeError("malformed", `The plugin bridge sent a damaged audio block (${why}).`);
}

/**
 * Encodes a frame into a new ArrayBuffer.
 * @param {{kind?: number, instanceId: number, seq: number, flags?: number, samplePosition?: number|bigint, reason?: number,
 *          samples: Float32Array[], frames?: number, events?: {offset: number, type: number, channel: number, note: number, velocity: number}[]}} f
 * @returns {ArrayBuffer}
 */
export function encodeFrame(f) {
  const samples = f.samples ?? [];
  const channels = f.channels ?? samples.length;
  const frames = f.frames ?? (samples.length ? samples[0].length : 0);
  const events = f.events ?? [];
  const kinds = events.map(eventKind);
  const sampleBytes = 4 * channels * frames;
  const eventBytes = kinds.reduce((sum, kind) => sum + kind.bytes, 0);
  const buffer = new ArrayBuffer(FRAME_HEADER_BYTES + sampleBytes + eventBytes);
  const view = new DataView(buffer);
  view.setUint32(0, MAGIC, true);
  view.setUint16(4, 1, true);
  view.setUint16(6, f.kind ?? FRAME_KIND.process, true);
  view.setUint32(8, f.instanceId, true);
  view.setUint32(12, f.seq >>> 0, true);
  view.setUint16(16, channels, true);
  const flags = ((f.flags ?? 0) & ~FRAME_FLAGS.events) | (events.length ? FRAME_FLAGS.events : 0);
  view.setUint16(18, flags, true);
  view.setUint32(20, frames, true);
  view.setBigInt64(24, BigInt(f.samplePosition ?? 0), true);
  view.setUint32(32, events.length, true);
  view.setUint32(36, f.reason ?? 0, true);
  const out = new Float32Array(buffer, FRAME_HEADER_BYTES, channels * frames);
  for (let c = 0; c < samples.length && c < channels; c++) {
    const channel = samples[c];
    if (channel.length !== frames) {
      throw new BridgeError("bad-argument", `Every channel of a block must have ${frames} samples; channel ${c} has ${channel.length}.`);
    }
    out.set(channel, c * frames);
  }
  let at = FRAME_HEADER_BYTES + sampleBytes;
  events.forEach((e, i) => {
    view.setUint32(at, e.offset, true);
    view.setUint8(at + 4, kinds[i].type);
    view.setUint8(at + 5, e.channel ?? 0);
    view.setUint8(at + 6, e.note);
    view.setUint8(at + 7, e.velocity ?? 0);
    at += kinds[i].bytes;
  });
  return buffer;
}

/**
 * Decodes a frame. The sample arrays view the given bytes when they lie on a
 * 4-byte boundary (a received ArrayBuffer always does) and are copies
 * otherwise, so keep the buffer as long as you keep the samples.
 * @param {ArrayBuffer|ArrayBufferView} data
 */
export function decodeFrame(data) {
  const buffer = data instanceof ArrayBuffer ? data : data.buffer;
  const base = data instanceof ArrayBuffer ? 0 : data.byteOffset;
  const length = data.byteLength;
  if (length < FRAME_HEADER_BYTES) throw malformed(`${length} bytes, shorter than a header`);
  const view = new DataView(buffer, base, length);
  if (view.getUint32(0, true) !== MAGIC) throw malformed("wrong magic");
  if (view.getUint16(4, true) !== 1) throw malformed("unknown version");
  const kind = view.getUint16(6, true);
  const channels = view.getUint16(16, true);
  const flags = view.getUint16(18, true);
  const frames = view.getUint32(20, true);
  const eventCount = view.getUint32(32, true);
  const sampleBytes = 4 * channels * frames;
  if (length !== FRAME_HEADER_BYTES + sampleBytes + EVENT_BYTES * eventCount) {
    throw malformed("length does not match its header");
  }
  const start = base + FRAME_HEADER_BYTES;
  const inPlace = LITTLE_ENDIAN && start % 4 === 0;
  const samples = [];
  for (let c = 0; c < channels; c++) {
    const at = start + 4 * frames * c;
    samples.push(inPlace
      ? new Float32Array(buffer, at, frames)
      : copySamples(view, FRAME_HEADER_BYTES + 4 * frames * c, frames));
  }
  const events = [];
  for (let i = 0, at = FRAME_HEADER_BYTES + sampleBytes; i < eventCount; i++, at += EVENT_BYTES) {
    events.push({
      offset: view.getUint32(at, true),
      type: view.getUint8(at + 4),
      channel: view.getUint8(at + 5),
      note: view.getUint8(at + 6),
      velocity: view.getUint8(at + 7),
    });
  }
  const frame = {
    kind,
    instanceId: view.getUint32(8, true),
    seq: view.getUint32(12, true),
    channels,
    flags,
    frames,
    samplePosition: Number(view.getBigInt64(24, true)),
    samples,
    events,
  };
  // Only an error frame's last header word means anything.
  if (kind === FRAME_KIND.error) frame.reason = view.getUint32(36, true);
  return frame;
}

function copySamples(view, at, frames) {
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; i++) out[i] = view.getFloat32(at + 4 * i, true);
  return out;
}
