/**
 * An error with a sentence a page can show (`message`) and a stable code a
 * program can switch on (`code`). The codes are listed in index.d.ts.
 */
export class BridgeError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   * @param {object} [reply] the bridge's failed reply, when there was one
   */
  constructor(code, message, reply) {
    super(message);
    this.name = "BridgeError";
    this.code = code;
    if (reply !== undefined) this.reply = reply;
  }
}

/** The client's own sentences, one per code it sets itself. */
export const MESSAGES = Object.freeze({
  "not-running": "The plugin bridge is not running on this computer. Start it and try again.",
  "refused": "The plugin bridge refused this page. It lets in only the web pages it was set up for.",
  "blocked": "The browser did not let this page reach the plugin bridge on this computer. Allow this site to access devices on your local network, then try again.",
  "not-authorized": "The plugin bridge did not accept this page's access key. Open the page again from the application.",
  "hello-timeout": "The plugin bridge did not answer in time.",
  "version": "The plugin bridge speaks another version of its protocol. Update the bridge or the page.",
  "aborted": "Connecting to the plugin bridge was cancelled.",
  "closed": "The connection to the plugin bridge closed.",
  "no-reply": "The plugin bridge did not answer in time.",
  "block-timeout": "The plugin did not return an audio block in time.",
  "block-refused": "The plugin could not process an audio block.",
  "crashed": "This plugin stopped. Reload it to keep going.",
  "malformed": "The plugin bridge could not read a message from this page.",
  "failed": "The plugin bridge could not do this.",
});

/**
 * @param {string} code one of MESSAGES' keys
 * @param {string} [detail] appended to the sentence
 */
export function clientError(code, detail) {
  const text = MESSAGES[code] ?? MESSAGES.failed;
  return new BridgeError(code, detail ? `${text} (${detail})` : text);
}

/**
 * The error of a failed reply: the bridge's own sentence, and its code when
 * it gives one. Older bridges give none; the flags they do set still tell a
 * crash and a missing plug-in apart.
 */
export function replyError(reply) {
  let code = typeof reply.code === "string" && reply.code ? reply.code : null;
  if (!code) code = reply.crashed ? "crashed" : reply.missing ? "not-installed" : "failed";
  const message = typeof reply.error === "string" && reply.error ? reply.error : MESSAGES.failed;
  return new BridgeError(code, message, reply);
}
