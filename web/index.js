// The KELP Plugin Bridge browser client: plain ES modules, no dependencies.
export { BridgeClient, connect, COMMAND_TIMEOUTS, SUBPROTOCOL, PROTOCOL } from "./src/client.js";
export { PluginInstance } from "./src/instance.js";
export { BridgeError } from "./src/errors.js";
export { encodeFrame, decodeFrame, frameReasonName, EVENT_KINDS, FRAME_HEADER_BYTES, FRAME_KIND, FRAME_FLAGS, FRAME_REASON } from "./src/codec.js";
export { PluginNode } from "./src/plugin-node.js";
