// A tiny stand-in for the browser's WebSocket: the test plays the bridge.
export class FakeSocket {
  static last = null;

  constructor(url, protocol) {
    this.url = url;
    this.protocol = protocol;
    this.sent = [];
    this.closedByClient = null;
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    FakeSocket.last = this;
  }

  send(data) {
    this.sent.push(data);
  }

  close(code = 1000) {
    this.closedByClient = code;
  }

  // The bridge's side.
  open() { this.onopen?.({}); }
  reply(message) { this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) }); }
  frame(buffer) { this.onmessage?.({ data: buffer }); }
  serverClose(code, reason = "") { this.onclose?.({ code, reason }); }
  /** The JSON commands sent after the hello. */
  commands() { return this.sent.filter((m) => typeof m === "string").map((m) => JSON.parse(m)).filter((m) => m.cmd); }
  frames() { return this.sent.filter((m) => typeof m !== "string"); }
}

export const HELLO = { editors: false, formats: ["vst3"], maxBlock: 65536, ok: true, platform: "linux", protocol: 1, type: "hello", version: "0.2.0" };
