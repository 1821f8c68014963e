// Types of the KELP Plugin Bridge browser client. The protocol they describe is
// docs/protocol.md of the bridge; all parameter values are normalised to 0..1.

/**
 * Codes a BridgeError carries. A failed reply's own `code` (set by the bridge)
 * is passed on as it is; the others are the client's:
 *
 * Connecting:
 * - "not-running": nothing listens on the port (the bridge is not started).
 * - "refused": something listens but the WebSocket was refused: the page's
 *   origin is not allowed, the address or the subprotocol is wrong.
 * - "blocked": the browser's Local Network Access check kept the page from
 *   reaching the bridge (the user has not allowed it).
 * - "not-authorized": the bridge closed with 4003 (a wrong token, or a hand-off
 *   code spent, older than 30 s or made for another origin).
 * - "hello-timeout": the bridge closed with 4001 or no hello reply came in time.
 * - "version": the bridge speaks another protocol.
 * - "aborted": the caller's AbortSignal gave up.
 *
 * After connecting:
 * - "closed": the connection closed while the command or block was pending.
 * - "no-reply": no reply within the client's time-out (a little beyond the
 *   bridge's own for that command).
 * - "block-timeout": an audio block was not answered in time.
 * - "block-refused": the bridge answered a block with an error frame
 *   (`blockReason` says why).
 * - "crashed": the plug-in has crashed or its host ended on its own; unload it
 *   and load it again.
 * - "malformed": the bridge could not read a message of this client.
 * - "bad-argument": the client refused a call before sending anything.
 * - "no-hand-off": fromLocation() found no "#kelp-bridge-code=PORT:CODE" (or older
 *   "#kelp-bridge=PORT:TOKEN") in the page's address.
 * - "failed": a failed reply without a code of its own.
 *
 * Codes the bridge sets (docs/protocol.md, "Failure codes"): "bad-request",
 * "unknown-command", "unknown-instance", "not-installed", "busy", "timeout",
 * "stopped", "shutting-down", "bad-state", "unavailable", "plugin-error",
 * "host-failed", "unsupported-protocol", "device-not-found", "device-error",
 * "monitor-not-running" and, on a processError event only, "invalid-audio".
 */
export type BridgeErrorCode =
  | "not-running" | "refused" | "blocked" | "not-authorized" | "hello-timeout" | "version" | "aborted"
  | "closed" | "no-reply" | "block-timeout" | "block-refused" | "crashed" | "malformed" | "bad-argument"
  | "no-hand-off"
  | "failed" | "unknown-instance" | "timeout" | "stopped" | "not-installed" | "busy" | "bad-request"
  | "unknown-command" | "shutting-down" | "bad-state" | "unavailable" | "plugin-error" | "host-failed"
  | "unsupported-protocol" | "device-not-found" | "device-error" | "monitor-not-running" | "invalid-audio"
  | (string & {});

/** Why the bridge answered a block with an error frame ("" when it did not say). */
export type BlockReason = "refused" | "unknown-instance" | "stopped" | "queue-full" | "host-died" | "";

/** An error with a sentence a page can show (`message`) and a code a program can switch on. */
export class BridgeError extends Error {
  constructor(code: BridgeErrorCode, message: string, reply?: object);
  readonly name: "BridgeError";
  readonly code: BridgeErrorCode;
  /** The bridge's failed reply, when there was one. */
  readonly reply?: object;
  /** For "block-refused": why the bridge gave the block up. */
  readonly blockReason?: BlockReason;
}

/** A plug-in record from `list` or `scan`. */
export interface PluginDescriptor {
  format: string;
  uid: string;
  name?: string;
  vendor?: string;
  version?: string;
  category?: "effect" | "instrument" | "analyzer" | "spatial" | "other";
  tags?: string[];
  hasEditor?: boolean;
  arch?: string;
  path?: string;
  /** Channels of the main audio input and output; absent when the scan could not learn them. */
  inputs?: number;
  outputs?: number;
}

export interface ScanResult {
  plugins: PluginDescriptor[];
  /** `code`: "timeout", "host-failed" or "plugin-error" (absent from bridges before codes). */
  failures: { path: string; error: string; code?: BridgeErrorCode }[];
  /** Milliseconds since 1970; 0 before the first scan. */
  scannedAt: number;
  scanning: boolean;
}

/** What the bridge said in its hello reply. */
export interface BridgeCapabilities {
  editors: boolean;
  formats: string[];
  maxBlock: number;
  version: string;
  platform: string;
  protocol: number;
}

/** Give exactly one of token and code. */
export interface ConnectOptions {
  port: number;
  /** The bridge's session token, for clients that hold it. */
  token?: string;
  /** A launcher's single-use hand-off code, good for one hello within 30 s, from the origin it was made for. */
  code?: string;
  /** Default "127.0.0.1", the only address the bridge accepts. */
  host?: string;
  /** Gives up connecting. */
  signal?: AbortSignal;
  /** A WebSocket constructor to use instead of the global one (tests). */
  WebSocket?: typeof WebSocket;
  /** A fetch to use instead of the global one (tests). */
  fetch?: typeof fetch;
}

/** Where takeHandOff() and fromLocation() read and clean the address (tests pass fakes). */
export interface HandOffOptions {
  /** Default: the page's own location. */
  location?: { readonly href: string };
  /** Default: the page's own history. */
  history?: { readonly state: any; replaceState(state: any, unused: string, url: string): void };
}

export interface LoadOptions {
  sampleRate?: number;
  maxBlock?: number;
  channels?: number;
  tempo?: number;
  /** Saved settings (Base64) from getState, restored before the first block. */
  state?: string;
  /** How long an audio block may go unanswered before process() rejects; default 5000 ms. */
  blockTimeoutMs?: number;
}

/** A note event inside one block. */
export interface NoteEvent {
  /** Sample offset in the block, below its frame count. */
  offset: number;
  /** 1 note-on, 0 note-off. */
  type: 0 | 1;
  /** MIDI channel 0..15. */
  channel: number;
  note: number;
  velocity: number;
}

export interface ProcessOptions {
  /** The block's first sample on the client's timeline (default: right after the previous block). */
  samplePosition?: number;
  notes?: NoteEvent[];
  /** Clear the plug-in's processing state before this block. */
  reset?: boolean;
  /** Overrides the instance's blockTimeoutMs for this block. */
  timeoutMs?: number;
}

/** A Web Audio Modules MIDI event; only note on and note off reach the plug-in. */
export interface WamMidiEvent {
  type: "wam-midi";
  /** Seconds on the instance's timeline: samplePosition / sampleRate. */
  time?: number;
  data: { bytes: [number, number, number] | number[] };
}

/** A parameter as a Web Audio Modules host knows it; values normalised to 0..1. */
export interface ParameterInfo {
  id: string;
  label: string;
  type: "float" | "int" | "boolean";
  defaultValue: number;
  minValue: 0;
  maxValue: 1;
  /** 0 for continuous, else 1 / steps. */
  discreteStep: number;
  exponent: 0;
  choices: [];
  units: string;
  automatable: boolean;
  steps: number;
}

export interface ParameterData {
  id: string;
  value: number;
  normalized: true;
  /** The plug-in's own text for the value, when the bridge gives one. */
  text?: string;
}

export type ParameterDataMap = Record<string, ParameterData>;

export interface BridgeClientEventMap {
  scanProgress: CustomEvent<{ done: number; total: number; path: string }>;
  crashed: CustomEvent<{ instance: number; error: string; code?: BridgeErrorCode }>;
  paramChanged: CustomEvent<{ instance: number; param: number; value: number }>;
  latencyChanged: CustomEvent<{ instance: number; latency: number; tail: number }>;
  editorClosed: CustomEvent<{ instance: number }>;
  /** `code`: "bad-request", "plugin-error" or "invalid-audio". */
  processError: CustomEvent<{ instance: number; seq: number; error: string; code?: BridgeErrorCode }>;
  /** This connection's live monitor stopped without being asked (its device went away, or the audio system stopped). */
  monitorStopped: CustomEvent<{ error: string; code: BridgeErrorCode }>;
  /** The connection ended; detail.error says why (null after close()). */
  close: CustomEvent<{ code: number; reason: string; error: BridgeError | null }>;
}

/** One connection to the bridge. Events come as CustomEvents whose detail is the bridge's event. */
export class BridgeClient extends EventTarget {
  /** Opens ws://host:port/v1, says hello with the token or code and resolves once the bridge accepted it. */
  static connect(options: ConnectOptions): Promise<BridgeClient>;
  /**
   * Takes the port and single-use code the launcher put in this page's
   * address ("#kelp-bridge-code=PORT:CODE"; launchers before codes put the
   * token, "#kelp-bridge=PORT:TOKEN") and removes them from the address bar
   * and the history entry (history.replaceState) at once. Null when there is
   * none; a page's own fragment is left alone.
   */
  static takeHandOff(options?: HandOffOptions): { port: number; code: string } | { port: number; token: string } | null;
  /**
   * takeHandOff() first, before the promise is made, then connect() with what
   * it took; rejects with "no-hand-off" when the address held none, and with
   * "not-authorized" when its code was spent or expired.
   */
  static fromLocation(options?: Omit<ConnectOptions, "port" | "token" | "code"> & HandOffOptions): Promise<BridgeClient>;
  /**
   * "kelp-plugin-bridge://open?url=..." for a "Start the bridge" link: the
   * installed launcher starts the bridge and opens pageUrl (default: this
   * page, without its fragment) with the port and a fresh code. Only http and https
   * pages; the launcher opens only the origins the bridge admits.
   */
  static launchLink(pageUrl?: string | URL): string;
  readonly capabilities: BridgeCapabilities;
  readonly editors: boolean;
  readonly formats: string[];
  readonly maxBlock: number;
  readonly version: string;
  readonly closed: boolean;
  /** The result of the last completed scan. */
  list(): Promise<ScanResult>;
  /** Scans for plug-ins ("scanProgress" events as it goes). */
  scan(options?: { force?: boolean }): Promise<ScanResult>;
  /** Loads a plug-in of the list (a whole descriptor, or just its format and uid). */
  load(descriptor: PluginDescriptor, options?: LoadOptions): Promise<PluginInstance>;
  /** Sends any command and resolves with its successful reply. */
  command(cmd: string, members?: object, options?: { timeoutMs?: number }): Promise<any>;
  /** Closes the connection; pending promises reject with "closed". */
  close(): void;
  addEventListener<K extends keyof BridgeClientEventMap>(type: K, listener: (ev: BridgeClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
}

/** The WebSocket subprotocol, "kelp-plugin-bridge.v1". */
export const SUBPROTOCOL: string;
/** The bridge protocol this client speaks, 1. */
export const PROTOCOL: number;
/** The client's time-out per command in ms (the bridge's own plus a margin); commands not listed get 10 s. A scan's is re-armed by every scanProgress. */
export const COMMAND_TIMEOUTS: Readonly<Record<string, number>>;

/** Connects as BridgeClient.connect does. */
export function connect(options: ConnectOptions): Promise<BridgeClient>;

/** A loaded plug-in. Its events ("crashed", "paramChanged", "latencyChanged", "editorClosed", "processError") are also dispatched here. */
export class PluginInstance extends EventTarget {
  readonly client: BridgeClient;
  /** The bridge's instance id. */
  readonly id: number;
  readonly descriptor: PluginDescriptor;
  readonly name: string;
  readonly vendor: string;
  readonly channels: number;
  readonly sampleRate: number;
  readonly maxBlock: number;
  /** The plug-in's delay and tail in samples, kept current from "latencyChanged". */
  readonly latency: number;
  readonly tail: number;
  /** True when the load's saved settings were damaged or refused by the plug-in: it loaded with its defaults. */
  readonly stateRefused: boolean;
  /** Why the load's settings did not restore (a sentence to show); "" when they did, or none were given. */
  readonly stateError: string;
  readonly crashed: boolean;
  readonly unloaded: boolean;
  blockTimeoutMs: number;
  getParameterInfo(...parameterIds: string[]): Promise<Record<string, ParameterInfo>>;
  getParameterValues(normalized?: boolean, ...parameterIds: string[]): Promise<ParameterDataMap>;
  /** Values as ParameterData or bare normalised numbers, keyed by parameter id. */
  setParameterValues(values: Record<string, ParameterData | { value: number } | number>): Promise<void>;
  /** The plug-in's saved settings: Base64 of the bridge's state container. */
  getState(): Promise<string>;
  setState(state: string): Promise<void>;
  openEditor(title?: string): Promise<void>;
  closeEditor(): Promise<void>;
  unload(): Promise<void>;
  /** Unloads this instance (if still there) and loads the same plug-in with the same settings and the given state: the way back after a crash. */
  reload(options?: { state?: string }): Promise<PluginInstance>;
  /** Processes one block of planar channels (each `frames` long); resolves with the processed channels. */
  process(inputs: Float32Array[], options?: ProcessOptions): Promise<Float32Array[]>;
  /** Queues note on/off events; each goes with the block its time falls in (a late one at the next block's start). */
  scheduleEvents(...events: WamMidiEvent[]): void;
  clearEvents(): void;
  /** The plug-in's delay in samples. */
  getCompensationDelay(): number;
}

/** The fields of one audio frame. */
export interface Frame {
  kind: 1 | 2 | 3;
  instanceId: number;
  seq: number;
  channels: number;
  flags: number;
  frames: number;
  samplePosition: number;
  /** An error frame's reason (FRAME_REASON); only on error frames, 0 when the bridge gave none. */
  reason?: number;
  /** One array per channel: views into the received buffer where it is aligned, else copies. */
  samples: Float32Array[];
  events: NoteEvent[];
}

export const FRAME_HEADER_BYTES: 40;
export const FRAME_KIND: { readonly process: 1; readonly processed: 2; readonly error: 3 };
export const FRAME_FLAGS: { readonly events: 1; readonly reset: 2 };
export const FRAME_REASON: {
  readonly none: 0; readonly refused: 1; readonly unknownInstance: 2; readonly stopped: 3; readonly queueFull: 4;
  readonly hostDied: 5;
};
/** The word for an error frame's reason number ("" for 0 or one this client does not know). */
export function frameReasonName(reason: number): BlockReason;
/** The kinds of event a block may carry, by their `type` code, with each one's size on the wire. */
export const EVENT_KINDS: ReadonlyArray<{
  readonly type: 0 | 1; readonly name: "note-off" | "note-on"; readonly bytes: 8; readonly valid: (event: NoteEvent) => boolean;
}>;
/** Encodes a frame into a new ArrayBuffer; throws a BridgeError ("bad-argument") for a channel of the wrong length or an event of no known kind or out of its kind's range. */
export function encodeFrame(frame: Partial<Frame> & { instanceId: number; seq: number; samples: Float32Array[] }): ArrayBuffer;
/** Decodes a frame; throws a BridgeError ("malformed") when the bytes are not a whole frame. */
export function decodeFrame(data: ArrayBuffer | ArrayBufferView): Frame;

export { PluginNode, PluginNodeOptions, PluginNodeEventMap } from "./plugin-node";
