// Types of PluginNode: an AudioWorkletNode that plays its input through a
// plug-in loaded with the bridge client.

import type { PluginInstance } from "./index";

export interface PluginNodeOptions {
  /** Frames per block sent to the plug-in, independent of the 128-frame render quantum; default 512, at most the instance's maxBlock. */
  blockSize?: number;
  /** Blocks of delay the round trip may take (at least 1; default 4). */
  jitterBlocks?: number;
  /**
   * How blocks reach the worklet: "shared" a SharedArrayBuffer ring (needs a
   * cross-origin isolated page), "port" the node's MessagePort, "auto"
   * (default) the ring when the page is isolated.
   */
  transport?: "auto" | "shared" | "port";
}

export interface PluginNodeEventMap extends AudioWorkletNodeEventMap {
  /** A block was not back in time: it played silence until it came. */
  underrun: CustomEvent<{ block: number; underruns: number }>;
  /** The bridge refused a block (it plays silence and counts as an underrun). */
  processerror: CustomEvent<{ block: number; error: Error }>;
}

/**
 * Plays its input processed by a loaded plug-in, getCompensationDelay()
 * frames late. Its channel count is the instance's; a mono input is mixed up.
 */
export class PluginNode extends AudioWorkletNode {
  /** Adds the worklet module to the context (once per context) and creates the node. Rejects with a RangeError when the context's sample rate is not the instance's or the options are out of range. */
  static create(context: BaseAudioContext, instance: PluginInstance, options?: PluginNodeOptions): Promise<PluginNode>;
  /** Whether this page can use the SharedArrayBuffer ring (it is cross-origin isolated). */
  static canShare(): boolean;
  /** Use PluginNode.create(), which adds the worklet module first. */
  constructor(context: BaseAudioContext, instance: PluginInstance, options?: PluginNodeOptions);
  readonly instance: PluginInstance;
  readonly blockSize: number;
  readonly jitterBlocks: number;
  readonly transport: "shared" | "port";
  /** Blocks that played silence because they were not back in time. */
  readonly underruns: number;
  /** Blocks sent to the plug-in, answered, and refused by the bridge. */
  readonly stats: { sent: number; processed: number; failed: number };
  readonly destroyed: boolean;
  /** Delay from input to output in frames: jitterBlocks * blockSize plus the plug-in's latency. */
  getCompensationDelay(): number;
  /** Stops the worklet and disconnects the node; the instance stays loaded. */
  destroy(): void;
  addEventListener<K extends keyof PluginNodeEventMap>(type: K, listener: (this: PluginNode, ev: PluginNodeEventMap[K]) => any, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject, options?: boolean | AddEventListenerOptions): void;
}
