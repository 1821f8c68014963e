// One WebSocket connection to the bridge: the hello, commands as promises,
// events through EventTarget and audio frames routed to their instances.

import { BridgeError, clientError, replyError } from "./errors.js";
import { decodeFrame } from "./codec.js";
import { PluginInstance } from "./instance.js";

export const SUBPROTOCOL = "kelp-plugin-bridge.v1";
export const PROTOCOL = 1;

// The bridge closes a connection without a hello after 5 s; ours goes out at
// once, so its reply is late only when the bridge is stuck.
export const HELLO_TIMEOUT_MS = 6000;

// A reply is given up this long after the bridge's own time-out for the
// command has passed: by then the bridge has answered, or never will.
export const MARGIN_MS = 2000;
const PLUGIN_COMMAND_MS = 10000;
const LONG_PLUGIN_COMMAND_MS = 30000;
const HOST_START_MS = 15000;
const LOAD_MS = 60000;
// A scan has no time-out as a whole; each module gets 20 s, and every
// scanProgress event re-arms the wait.
const SCAN_MODULE_MS = 20000;
// The bridge answers its own commands (list, unload, devices, the monitor)
// without waiting on a plug-in; an unload gives the host 1.5 s.
export const BRIDGE_COMMAND_MS = 10000;

/** The client's time-out for each command, in ms; others get the bridge-command one. */
export const COMMAND_TIMEOUTS = Object.freeze({
  scan: SCAN_MODULE_MS + MARGIN_MS,
  load: HOST_START_MS + LOAD_MS + MARGIN_MS,
  getState: LONG_PLUGIN_COMMAND_MS + MARGIN_MS,
  setState: LONG_PLUGIN_COMMAND_MS + MARGIN_MS,
  openEditor: LONG_PLUGIN_COMMAND_MS + MARGIN_MS,
  prepare: PLUGIN_COMMAND_MS + MARGIN_MS,
  setTempo: PLUGIN_COMMAND_MS + MARGIN_MS,
  reset: PLUGIN_COMMAND_MS + MARGIN_MS,
  latency: PLUGIN_COMMAND_MS + MARGIN_MS,
  params: PLUGIN_COMMAND_MS + MARGIN_MS,
  setParam: PLUGIN_COMMAND_MS + MARGIN_MS,
  closeEditor: PLUGIN_COMMAND_MS + MARGIN_MS,
});
export const BRIDGE_COMMANDS = new Set(["list", "scan", "load", "unload", "audioDevices", "monitorStart", "monitorSet",
  "monitorStop", "monitorStatus"]);

// The bridge runs this many commands of a connection at once and queues the
// rest, starting their time-outs only when they run. The client holds back
// the same ones, so that its own time-out starts when the bridge's does.
export const LANE_LIMITS = Object.freeze({ bridge: 16, load: 128, plugin: 8 });

export const EVENTS = new Set(["scanProgress", "crashed", "paramChanged", "latencyChanged", "editorClosed", "processError", "monitorStopped"]);

// The launcher's hand-off in the page's address: a single-use code, or from
// launchers before codes the token itself; and its link scheme.
const HAND_OFF_CODE_PREFIX = "kelp-bridge-code=";
const HAND_OFF_TOKEN_PREFIX = "kelp-bridge=";
const LAUNCH_SCHEME = "kelp-plugin-bridge";

// The close codes the client tells apart: the bridge's own, named after
// their reasons, and the browser's for a socket that ended without a close.
export const CLOSE_CODES = Object.freeze({ notAuthorized: 4003, helloExpected: 4001, abnormal: 1006 });
// A code the bridge refused was spent, expired or made for another page: only
// a fresh one from the launcher helps.
const CODE_REFUSED = "The plugin bridge did not accept the code this page was opened with: it works once and for "
  + "30 seconds. Open the page again with the bridge's link.";

/**
 * One connection to the bridge. Commands are promises; the bridge's events
 * are dispatched as CustomEvents whose `detail` is the event message, and
 * "close" when the connection ends.
 */
export class BridgeClient extends EventTarget {
  /**
   * Opens ws://host:port/v1, says hello with the token (or with a launcher's
   * single-use code) and resolves once the bridge accepted it. Rejects with a
   * BridgeError whose code tells why not: "not-running", "refused",
   * "blocked", "not-authorized", "hello-timeout", "version", "aborted" or
   * "closed".
   * @param {import("../index.js").ConnectOptions} options
   * @returns {Promise<BridgeClient>}
   */
  static async connect({ port, token, code, host = "127.0.0.1", signal, WebSocket: Socket = globalThis.WebSocket,
    fetch: fetchFn = globalThis.fetch } = {}) {
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      throw new BridgeError("bad-argument", "The plugin bridge's port must be a number from 1 to 65535.");
    }
    if (code !== undefined && token !== undefined) {
      throw new BridgeError("bad-argument", "Give the plugin bridge either its access key (token) or a code, not both.");
    }
    if (code !== undefined && (typeof code !== "string" || !code)) {
      throw new BridgeError("bad-argument", "The plugin bridge's code is empty.");
    }
    if (code === undefined && (typeof token !== "string" || !token)) {
      throw new BridgeError("bad-argument", "The plugin bridge's access key (token) is missing.");
    }
    const credential = code !== undefined ? { code } : { token };
    if (signal?.aborted) throw clientError("aborted");
    const ws = new Socket(`ws://${host}:${port}/v1`, SUBPROTOCOL);
    ws.binaryType = "arraybuffer";
    const hello = await new Promise((resolve, reject) => {
      let opened = false;
      let versionError = null;
      let timer = null;
      const finish = (fn, value) => {
        clearTimeout(timer);
        ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
        signal?.removeEventListener("abort", onAbort);
        fn(value);
      };
      const fail = (error) => {
        try { ws.close(); } catch { /* already closing */ }
        finish(reject, error);
      };
      const onAbort = () => fail(clientError("aborted"));
      signal?.addEventListener("abort", onAbort);
      ws.onopen = () => {
        opened = true;
        ws.send(JSON.stringify({ type: "hello", protocol: PROTOCOL, ...credential }));
        timer = setTimeout(() => fail(clientError("hello-timeout")), HELLO_TIMEOUT_MS);
      };
      ws.onmessage = (e) => {
        let reply = null;
        try { reply = typeof e.data === "string" ? JSON.parse(e.data) : null; } catch { /* below */ }
        if (reply?.type === "hello" && reply.ok === true) return finish(resolve, reply);
        if (reply?.type === "hello" && reply.error === "version") {
          // The bridge closes with 4003 after this reply; the version says more.
          versionError = new BridgeError("version",
            `The plugin bridge speaks protocol ${reply.protocol}, this page protocol ${PROTOCOL}. Update the bridge or the page.`, reply);
          return;
        }
        fail(new BridgeError("failed", "The plugin bridge answered the hello with something else."));
      };
      ws.onclose = (e) => {
        if (versionError) return finish(reject, versionError);
        if (e.code === CLOSE_CODES.notAuthorized) {
          return finish(reject, code !== undefined ? new BridgeError("not-authorized", CODE_REFUSED)
            : clientError("not-authorized"));
        }
        if (e.code === CLOSE_CODES.helloExpected) return finish(reject, clientError("hello-timeout"));
        if (!opened && e.code === CLOSE_CODES.abnormal) {
          diagnose(host, port, fetchFn).then((code) => finish(reject, clientError(code)));
          return;
        }
        finish(reject, clientError("closed", e.reason || `close code ${e.code}`));
      };
    });
    return new BridgeClient(ws, hello);
  }

  /**
   * Takes the port and single-use code the launcher put in this page's
   * address (`#kelp-bridge-code=PORT:CODE`; launchers before codes put the
   * token, `#kelp-bridge=PORT:TOKEN`) and removes them from the address bar
   * and from the history entry at once, so that nothing the page runs later,
   * no bookmark and no shared link carries them. Null when the address has
   * no such fragment; a page's own fragment is left alone. Call it before
   * any other script can read `location`.
   * @param {{location?: Location, history?: History}} [options]
   * @returns {{port: number, code: string} | {port: number, token: string} | null}
   */
  static takeHandOff({ location = globalThis.location, history = globalThis.history } = {}) {
    const href = String(location?.href ?? "");
    const hash = href.indexOf("#");
    if (hash < 0) return null;
    const kind = href.startsWith(HAND_OFF_CODE_PREFIX, hash + 1) ? "code"
      : href.startsWith(HAND_OFF_TOKEN_PREFIX, hash + 1) ? "token" : null;
    if (!kind) return null;
    // Removed first, whatever it holds: a malformed hand-off may still hold a secret.
    history?.replaceState?.(history.state, "", href.slice(0, hash));
    const prefix = kind === "code" ? HAND_OFF_CODE_PREFIX : HAND_OFF_TOKEN_PREFIX;
    const match = /^([0-9]{1,5}):(.+)$/.exec(href.slice(hash + 1 + prefix.length));
    if (!match) return null;
    const port = Number(match[1]);
    let secret;
    try {
      secret = decodeURIComponent(match[2]);
    } catch {
      return null;
    }
    if (port < 1 || port > 65535 || !secret) return null;
    return { port, [kind]: secret };
  }

  /**
   * Connects with the port and code (or token) the launcher put in this
   * page's address, taken (and removed) by takeHandOff() before the promise
   * is made. Rejects with the code "no-hand-off" when the address holds none,
   * and with "not-authorized" when its code was spent or expired: offer
   * BridgeClient.launchLink() then.
   * @param {Omit<import("../index.js").ConnectOptions, "port" | "token" | "code"> & {location?: Location, history?: History}} [options]
   * @returns {Promise<BridgeClient>}
   */
  static fromLocation(options = {}) {
    const { location, history, token: _token, code: _code, ...connectOptions } = options;
    const handOff = BridgeClient.takeHandOff({ location: location ?? globalThis.location,
      history: history ?? globalThis.history });
    if (!handOff) {
      return Promise.reject(new BridgeError("no-hand-off",
        "This page was not opened by the plugin bridge's launcher. Start the bridge from the page's link."));
    }
    return BridgeClient.connect({ ...connectOptions, ...handOff });
  }

  /**
   * The link that asks the installed launcher to start the bridge and open
   * pageUrl with its port and a fresh code: `kelp-plugin-bridge://open?url=...`.
   * The page's own fragment is left out (the launcher adds its own). The
   * launcher opens only pages of the origins the bridge admits.
   * @param {string | URL} [pageUrl] default: this page's address
   * @returns {string}
   */
  static launchLink(pageUrl = globalThis.location?.href) {
    let url;
    try {
      url = new URL(String(pageUrl));
    } catch {
      throw new BridgeError("bad-argument", "The page address for the bridge's link is not a URL.");
    }
    if (url.protocol !== "https:" && url.protocol !== "http:") {
      throw new BridgeError("bad-argument", "The bridge's link can open only http and https pages.");
    }
    url.hash = "";
    return `${LAUNCH_SCHEME}://open?url=${encodeURIComponent(url.href)}`;
  }

  /** Use BridgeClient.connect(). */
  constructor(ws, hello) {
    super();
    this._ws = ws;
    /** @type {import("../index.js").BridgeCapabilities} */
    this.capabilities = Object.freeze({
      editors: hello.editors === true,
      formats: Array.isArray(hello.formats) ? hello.formats : [],
      maxBlock: hello.maxBlock,
      version: hello.version,
      platform: hello.platform,
      protocol: hello.protocol,
    });
    this.closed = false;
    this._nextId = 1;
    this._pending = new Map(); // id -> command record, sent and not answered
    this._lanes = new Map(); // lane name -> {running, waiting: []}
    this._instances = new Map(); // instance id -> PluginInstance
    ws.onmessage = (e) => this._onMessage(e.data);
    ws.onclose = (e) => this._onClose(e.code, e.reason);
    ws.onerror = null;
  }

  get editors() { return this.capabilities.editors; }
  get formats() { return this.capabilities.formats; }
  get maxBlock() { return this.capabilities.maxBlock; }
  get version() { return this.capabilities.version; }

  /** The plug-ins of the last completed scan. */
  list() {
    return this.command("list").then(scanResult);
  }

  /**
   * Scans for plug-ins; "scanProgress" events come as each module is done.
   * @param {{force?: boolean}} [options]
   */
  scan({ force = false } = {}) {
    return this.command("scan", { force }).then(scanResult);
  }

  /**
   * Loads a plug-in of the list.
   * @param {import("../index.js").PluginDescriptor} descriptor
   * @param {import("../index.js").LoadOptions} [options]
   * @returns {Promise<PluginInstance>}
   */
  async load(descriptor, { sampleRate = 48000, maxBlock = 4096, channels = 2, tempo, state, blockTimeoutMs } = {}) {
    if (!descriptor || typeof descriptor.format !== "string" || typeof descriptor.uid !== "string") {
      throw new BridgeError("bad-argument", "Choose a plugin to load.");
    }
    const members = { plugin: { format: descriptor.format, uid: descriptor.uid }, sampleRate, maxBlock, channels };
    if (tempo !== undefined) members.tempo = tempo;
    if (state) members.state = state;
    const reply = await this.command("load", members);
    const instance = new PluginInstance(this, reply, { sampleRate, maxBlock, channels, blockTimeoutMs });
    this._instances.set(instance.id, instance);
    return instance;
  }

  /**
   * Sends a command and resolves with its successful reply; a failed one
   * rejects with the bridge's sentence and code.
   * @param {string} cmd
   * @param {object} [members]
   * @param {{timeoutMs?: number}} [options]
   */
  command(cmd, members = {}, { timeoutMs } = {}) {
    if (this.closed) return Promise.reject(clientError("closed"));
    return new Promise((resolve, reject) => {
      const lane = cmd === "load" ? "load"
        : BRIDGE_COMMANDS.has(cmd) || members.instance === undefined ? "bridge" : `plugin:${members.instance}`;
      const record = { cmd, members, lane, resolve, reject, id: 0, timer: null,
        timeoutMs: timeoutMs ?? COMMAND_TIMEOUTS[cmd] ?? BRIDGE_COMMAND_MS };
      const state = this._lane(lane);
      if (state.running < laneLimit(lane)) this._send(record);
      else state.waiting.push(record);
    });
  }

  /** Closes the connection; pending commands and blocks reject with "closed". */
  close() {
    if (this.closed) return;
    try { this._ws.close(1000); } catch { /* closing already */ }
    this._onClose(1000, "", true);
  }

  _lane(name) {
    let state = this._lanes.get(name);
    if (!state) this._lanes.set(name, (state = { running: 0, waiting: [] }));
    return state;
  }

  _send(record) {
    record.id = this._nextId++;
    this._lane(record.lane).running++;
    this._pending.set(record.id, record);
    this._arm(record);
    this._ws.send(JSON.stringify({ cmd: record.cmd, id: record.id, ...record.members }));
  }

  _arm(record) {
    clearTimeout(record.timer);
    record.timer = setTimeout(() => this._settle(record.id, null), record.timeoutMs);
  }

  // Ends a command with its reply, or with the client's time-out (reply null).
  _settle(id, reply) {
    const record = this._pending.get(id);
    if (!record) return;
    this._pending.delete(id);
    clearTimeout(record.timer);
    const lane = this._lane(record.lane);
    lane.running--;
    if (reply === null) record.reject(clientError("no-reply", `${record.cmd}, ${record.timeoutMs / 1000} s`));
    else if (reply.ok === true) record.resolve(reply);
    else record.reject(replyError(reply));
    if (lane.waiting.length && !this.closed) this._send(lane.waiting.shift());
    else if (!lane.running && !lane.waiting.length) this._lanes.delete(record.lane);
  }

  _onMessage(data) {
    if (typeof data !== "string") return this._onFrame(data);
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (message.type === "reply" && typeof message.id === "number") return this._settle(message.id, message);
    if (message.type === "event" && EVENTS.has(message.event)) return this._onEvent(message);
  }

  _onEvent(message) {
    if (message.event === "scanProgress") {
      for (const record of this._pending.values()) if (record.cmd === "scan") this._arm(record);
    }
    const instance = this._instances.get(message.instance);
    instance?._onEvent(message);
    this.dispatchEvent(new CustomEvent(message.event, { detail: message }));
  }

  _onFrame(data) {
    let frame;
    try { frame = decodeFrame(data); } catch { return; }
    this._instances.get(frame.instanceId)?._onFrame(frame);
  }

  _onClose(code, reason, byUs = false) {
    if (this.closed) return;
    this.closed = true;
    this._ws.onmessage = this._ws.onclose = null;
    const error = clientError("closed", reason || undefined);
    for (const record of this._pending.values()) {
      clearTimeout(record.timer);
      record.reject(error);
    }
    for (const lane of this._lanes.values()) for (const record of lane.waiting) record.reject(error);
    this._pending.clear();
    this._lanes.clear();
    for (const instance of this._instances.values()) instance._onClosed(error);
    this._instances.clear();
    this.dispatchEvent(new CustomEvent("close", { detail: { code, reason, error: byUs ? null : error } }));
  }

  _sendFrame(buffer) {
    this._ws.send(buffer);
  }

  _forget(instance) {
    this._instances.delete(instance.id);
  }
}

/**
 * Connects as BridgeClient.connect does.
 * @param {import("../index.js").ConnectOptions} options
 */
export function connect(options) {
  return BridgeClient.connect(options);
}

function laneLimit(lane) {
  return lane.startsWith("plugin:") ? LANE_LIMITS.plugin : LANE_LIMITS[lane];
}

function scanResult(reply) {
  return {
    plugins: reply.plugins ?? [],
    failures: reply.failures ?? [],
    scannedAt: reply.scannedAt ?? 0,
    scanning: reply.scanning === true,
  };
}

// A refused WebSocket says nothing but 1006. An opaque request to the port
// fails only when nothing listens there, or when the browser's Local Network
// Access check stopped it, which leaves the page's permission "denied".
async function diagnose(host, port, fetchFn) {
  if (typeof fetchFn !== "function") return "refused";
  try {
    await fetchFn(`http://${host}:${port}/`, { mode: "no-cors", cache: "no-store" });
    return "refused";
  } catch {
    return (await localNetworkDenied()) ? "blocked" : "not-running";
  }
}

async function localNetworkDenied() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions) return false;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state === "denied";
    } catch { /* this browser does not know the name */ }
  }
  return false;
}
