// A loaded plug-in: its commands, and its audio blocks with their sequence
// numbers and scheduled note events.

import { BridgeError, clientError } from "./errors.js";
import { encodeFrame, frameReasonName, FRAME_FLAGS, FRAME_KIND } from "./codec.js";

const DEFAULT_BLOCK_TIMEOUT_MS = 5000;
export const MAX_CHANNELS = 8;
export const MAX_EVENTS = 4096;
const NOTE_ON = 0x90;
const NOTE_OFF = 0x80;

/**
 * A plug-in loaded by BridgeClient.load(). The bridge's events about it
 * ("crashed", "paramChanged", "latencyChanged", "editorClosed",
 * "processError") are dispatched here as well as on the client.
 */
export class PluginInstance extends EventTarget {
  /** Use BridgeClient.load(). */
  constructor(client, reply, { sampleRate, maxBlock, channels, blockTimeoutMs = DEFAULT_BLOCK_TIMEOUT_MS }) {
    super();
    this.client = client;
    this.id = reply.instance;
    this.descriptor = reply.plugin ?? {};
    this.name = reply.name ?? this.descriptor.name ?? "";
    this.vendor = reply.vendor ?? this.descriptor.vendor ?? "";
    this.sampleRate = sampleRate;
    this.maxBlock = maxBlock;
    this.channels = channels;
    this.latency = reply.latency ?? 0;
    this.tail = reply.tail ?? 0;
    /** The load's settings did not restore: the plug-in runs with its defaults, and stateError says why. */
    this.stateRefused = reply.stateRefused === true;
    this.stateError = this.stateRefused && typeof reply.stateError === "string" ? reply.stateError : "";
    this.crashed = false;
    this.unloaded = false;
    /** How long a block may go unanswered before process() rejects, in ms. */
    this.blockTimeoutMs = blockTimeoutMs;
    this._values = new Map(); // parameter id -> last normalised value set here or by the plug-in
    this._nextSeq = 1;
    this._blocks = new Map(); // seq -> {resolve, reject, timer}: sent, not yet answered
    this._nextPosition = 0;
    this._scheduled = []; // notes by sample position on this instance's timeline, in time order
  }

  /**
   * The parameters, as a Web Audio Modules host knows them, keyed by id.
   * @param {...string} parameterIds only these (all when none is given)
   */
  async getParameterInfo(...parameterIds) {
    const info = {};
    for (const p of await this._params(parameterIds)) {
      const id = String(p.id);
      info[id] = {
        id, label: p.name ?? "", type: p.steps === 1 ? "boolean" : p.steps > 1 ? "int" : "float",
        defaultValue: p.default ?? 0, minValue: 0, maxValue: 1, discreteStep: p.steps > 0 ? 1 / p.steps : 0,
        exponent: 0, choices: [], units: p.units ?? "", automatable: p.automatable === true, steps: p.steps ?? 0,
      };
    }
    return info;
  }

  /**
   * The parameters' current values, all normalised to 0..1 (the bridge knows
   * no plain ranges), with the plug-in's own text where the bridge gives it.
   * @param {boolean} [normalized] ignored: values are always normalised
   * @param {...string} parameterIds only these (all when none is given)
   */
  async getParameterValues(normalized = true, ...parameterIds) {
    const values = {};
    for (const p of await this._params(parameterIds)) {
      const id = String(p.id);
      const value = typeof p.value === "number" ? p.value : this._values.get(id) ?? p.default ?? 0;
      values[id] = { id, value, normalized: true };
      if (typeof p.text === "string") values[id].text = p.text;
    }
    return values;
  }

  /**
   * Sets parameters; resolves once the bridge has taken every one. The
   * plug-in hears them with its next block.
   * @param {Record<string, {value: number}|number>} values normalised values keyed by parameter id
   */
  async setParameterValues(values) {
    await Promise.all(Object.entries(values).map(async ([key, data]) => {
      const value = typeof data === "number" ? data : data?.value;
      const param = Number(typeof data === "object" && data.id !== undefined ? data.id : key);
      if (!Number.isInteger(param) || param < 0 || typeof value !== "number" || !Number.isFinite(value)) {
        throw new BridgeError("bad-argument", `A parameter needs an id and a value from 0 to 1 (got ${key}).`);
      }
      await this._command("setParam", { param, value });
      this._values.set(String(param), value);
    }));
  }

  /** The plug-in's saved settings: Base64 text to store as it is. */
  async getState() {
    return (await this._command("getState")).state;
  }

  /** Restores settings from getState() (of this plug-in, possibly in an earlier run). */
  async setState(state) {
    if (typeof state !== "string") throw new BridgeError("bad-argument", "Saved settings are Base64 text from getState().");
    const reply = await this._command("setState", { state });
    if (typeof reply.latency === "number") this.latency = reply.latency;
    this._values.clear();
  }

  /** Opens the plug-in's own window on the bridge's display. */
  async openEditor(title) {
    await this._command("openEditor", title === undefined ? {} : { title });
  }

  async closeEditor() {
    await this._command("closeEditor");
  }

  /** Stops the plug-in and its host. Blocks still unanswered reject. */
  async unload() {
    if (this.unloaded) return;
    await this._command("unload");
    this._end(new BridgeError("unknown-instance", "This plugin was unloaded."));
  }

  /**
   * Unloads this instance (if it is still there) and loads the same plug-in
   * again with the same settings: the way back after a crash.
   * @param {{state?: string}} [options] saved settings to restore
   * @returns {Promise<PluginInstance>}
   */
  async reload({ state } = {}) {
    if (!this.unloaded) {
      try { await this.unload(); } catch (e) { if (e.code === "closed") throw e; }
    }
    return this.client.load(this.descriptor, {
      sampleRate: this.sampleRate, maxBlock: this.maxBlock, channels: this.channels, state, blockTimeoutMs: this.blockTimeoutMs,
    });
  }

  /**
   * Processes one block. Every block gets exactly one answer from the bridge:
   * the processed channels, or an error frame, which rejects ("block-refused").
   * A block not answered within blockTimeoutMs rejects with "block-timeout".
   * @param {Float32Array[]} inputs planar channels of equal length
   * @param {import("../index.js").ProcessOptions} [options]
   * @returns {Promise<Float32Array[]>}
   */
  process(inputs, { samplePosition, notes = [], reset = false, timeoutMs } = {}) {
    if (this.unloaded) return Promise.reject(new BridgeError("unknown-instance", "This plugin was unloaded."));
    if (this.client.closed) return Promise.reject(clientError("closed"));
    if (this.crashed) return Promise.reject(clientError("crashed"));
    if (!Array.isArray(inputs) || inputs.length < 1 || inputs.length > MAX_CHANNELS) {
      return Promise.reject(new BridgeError("bad-argument", `A block has 1 to ${MAX_CHANNELS} channels.`));
    }
    const frames = inputs[0]?.length;
    if (!inputs.every((c) => c instanceof Float32Array && c.length === frames)) {
      return Promise.reject(new BridgeError("bad-argument", "A block's channels are Float32Arrays of one length."));
    }
    if (frames > this.maxBlock) {
      return Promise.reject(new BridgeError("bad-argument", `A block has at most ${this.maxBlock} frames; this one has ${frames}.`));
    }
    const position = samplePosition ?? this._nextPosition;
    this._nextPosition = position + frames;
    const events = [...notes, ...this._takeScheduled(position, frames)].sort((a, b) => a.offset - b.offset);
    if (events.length > MAX_EVENTS) {
      return Promise.reject(new BridgeError("bad-argument", `A block carries at most ${MAX_EVENTS} note events.`));
    }
    const seq = this._nextSeq;
    this._nextSeq = (this._nextSeq + 1) >>> 0;
    const buffer = encodeFrame({
      kind: FRAME_KIND.process, instanceId: this.id, seq, flags: reset ? FRAME_FLAGS.reset : 0,
      samplePosition: position, samples: inputs, events,
    });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this._blocks.delete(seq);
        reject(clientError("block-timeout", `block ${seq}`));
      }, timeoutMs ?? this.blockTimeoutMs);
      this._blocks.set(seq, { resolve, reject, timer });
      this.client._sendFrame(buffer);
    });
  }

  /**
   * Queues Web Audio Modules MIDI events: note on and note off go to the
   * plug-in with the block their time falls in, at that sample offset; a time
   * already past (or none) goes at the start of the next block. `time` is in
   * seconds on this instance's timeline (samplePosition / sampleRate). Other
   * MIDI messages are dropped: audio blocks carry notes only.
   * @param {...import("../index.js").WamMidiEvent} events
   */
  scheduleEvents(...events) {
    for (const event of events) {
      if (event?.type !== "wam-midi") continue;
      const [status = 0, note = 0, velocity = 0] = event.data?.bytes ?? [];
      const kind = status & 0xf0;
      if (kind !== NOTE_ON && kind !== NOTE_OFF) continue;
      const on = kind === NOTE_ON && velocity > 0;
      const sample = typeof event.time === "number" ? Math.round(event.time * this.sampleRate) : this._nextPosition;
      const entry = { sample, type: on ? 1 : 0, channel: status & 0x0f, note: note & 0x7f, velocity: velocity & 0x7f };
      // After every entry of the same time, so events keep the order they came in.
      let i = this._scheduled.length;
      while (i > 0 && this._scheduled[i - 1].sample > sample) i--;
      this._scheduled.splice(i, 0, entry);
    }
  }

  /** Drops the events scheduled and not yet sent. */
  clearEvents() {
    this._scheduled = [];
  }

  /** The plug-in's delay in samples (kept current from "latencyChanged"). */
  getCompensationDelay() {
    return this.latency;
  }

  _takeScheduled(position, frames) {
    let n = 0;
    while (n < this._scheduled.length && this._scheduled[n].sample < position + frames) n++;
    return this._scheduled.splice(0, n).map(({ sample, ...note }) => ({ offset: Math.max(0, sample - position), ...note }));
  }

  _command(cmd, members = {}) {
    return this.client.command(cmd, { ...members, instance: this.id });
  }

  async _params(parameterIds) {
    const { params = [] } = await this._command("params");
    return parameterIds.length ? params.filter((p) => parameterIds.includes(String(p.id))) : params;
  }

  _onFrame(frame) {
    const block = this._blocks.get(frame.seq);
    if (!block) return; // answered after its time-out
    this._blocks.delete(frame.seq);
    clearTimeout(block.timer);
    if (frame.kind === FRAME_KIND.processed) block.resolve(frame.samples);
    else {
      const error = clientError("block-refused", `block ${frame.seq}`);
      error.blockReason = frameReasonName(frame.reason ?? 0);
      block.reject(error);
    }
  }

  _onEvent(message) {
    if (message.event === "crashed") this.crashed = true;
    if (message.event === "latencyChanged") {
      this.latency = message.latency ?? this.latency;
      this.tail = message.tail ?? this.tail;
    }
    if (message.event === "paramChanged") this._values.set(String(message.param), message.value);
    this.dispatchEvent(new CustomEvent(message.event, { detail: message }));
  }

  _onClosed(error) {
    this._end(error);
  }

  _end(error) {
    this.unloaded = true;
    this.client._forget(this);
    for (const block of this._blocks.values()) {
      clearTimeout(block.timer);
      block.reject(error);
    }
    this._blocks.clear();
  }
}
