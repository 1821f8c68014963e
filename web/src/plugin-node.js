// PluginNode: an AudioWorkletNode that runs its input through a plug-in of the
// bridge and plays the result, a fixed number of frames later.
//
// The worklet (plugin-node-processor.js) cuts the input into blocks; this
// side, on the thread that owns the bridge's WebSocket, sends each block with
// PluginInstance.process() and hands the answer back. Several blocks are in
// flight at once: the jitter buffer of jitterBlocks blocks is the time a block
// has to come back before it is due.
//
// The blocks' samplePosition is the AudioContext's frame of their first input
// sample (currentTime * sampleRate), so events given to
// instance.scheduleEvents() with a context time reach the plug-in with the
// block that holds that time, and sound getCompensationDelay() frames later.

const PROCESSOR_URL = new URL('./plugin-node-processor.js', import.meta.url).href;
const PROCESSOR_NAME = 'kelp-plugin-node';

// Indices into the rings' shared Int32Array; plugin-node-processor.js has the same.
const IN_WRITE = 0;
const IN_READ = 1;
const OUT_WRITE = 2;
const OUT_READ = 3;

// The package is also imported where there is no Web Audio (Node, workers):
// there the class exists but cannot be constructed.
const AudioNodeBase =
  globalThis.AudioWorkletNode ??
  class {
    constructor() {
      throw new Error('PluginNode needs Web Audio (AudioWorkletNode), which this environment does not have.');
    }
  };

// audioWorklet.addModule() once per context, however many nodes it gets.
const modules = new WeakMap();

function addModule(context) {
  let p = modules.get(context);
  if (!p) {
    p = context.audioWorklet.addModule(PROCESSOR_URL);
    modules.set(context, p);
    p.catch(() => modules.delete(context));
  }
  return p;
}

function sharedRing(slots, channels, blockSize) {
  const frames = slots * channels * blockSize;
  return {
    slots,
    ctrl: new SharedArrayBuffer(4 * 4),
    inData: new SharedArrayBuffer(4 * frames),
    inMeta: new SharedArrayBuffer(4 * slots),
    outData: new SharedArrayBuffer(4 * frames),
    outMeta: new SharedArrayBuffer(4 * slots),
  };
}

/**
 * @typedef {object} PluginNodeOptions
 * @property {number} [blockSize] frames per block sent to the plug-in, independent
 *   of the 128-frame render quantum; default 512, at most the instance's maxBlock
 * @property {number} [jitterBlocks] blocks of delay the round trip may take
 *   (at least 1; default 4)
 * @property {'auto'|'shared'|'port'} [transport] how blocks reach the worklet:
 *   "shared" a SharedArrayBuffer ring (needs a cross-origin isolated page),
 *   "port" the node's MessagePort; "auto" (default) the ring when the page is isolated
 */

/**
 * An AudioWorkletNode that plays its input processed by a loaded plug-in,
 * getCompensationDelay() frames late. Create it with PluginNode.create().
 *
 * Events: "underrun" (CustomEvent, detail {block, underruns}) when a block was
 * not back in time and played silence; "processerror" (detail {block, error})
 * when the bridge refused a block.
 */
export class PluginNode extends AudioNodeBase {
  /**
   * Adds the worklet module to the context (once) and creates the node.
   * @param {BaseAudioContext} context running at the instance's sample rate
   * @param {import('./instance.js').PluginInstance} instance a loaded plug-in
   * @param {PluginNodeOptions} [options]
   * @returns {Promise<PluginNode>}
   */
  static async create(context, instance, options = {}) {
    PluginNode.check(context, instance, options);
    await addModule(context);
    return new PluginNode(context, instance, options);
  }

  /** @private Throws a RangeError for settings the node cannot run with. */
  static check(context, instance, { blockSize = 512, jitterBlocks = 4, transport = 'auto' }) {
    if (instance.sampleRate !== context.sampleRate) {
      throw new RangeError(
        `The plug-in was loaded at ${instance.sampleRate} Hz but the audio context runs at ${context.sampleRate} Hz.`,
      );
    }
    if (!Number.isInteger(blockSize) || blockSize < 1 || blockSize > instance.maxBlock) {
      throw new RangeError(`The block size must be a whole number from 1 to ${instance.maxBlock} frames.`);
    }
    if (!Number.isInteger(jitterBlocks) || jitterBlocks < 1) {
      throw new RangeError('The jitter buffer must be a whole number of blocks, at least 1.');
    }
    if (!['auto', 'shared', 'port'].includes(transport)) {
      throw new RangeError('The transport must be "auto", "shared" or "port".');
    }
    if (transport === 'shared' && !PluginNode.canShare()) {
      throw new RangeError('A shared ring needs a cross-origin isolated page (COOP and COEP headers).');
    }
  }

  /** Whether this page can use the SharedArrayBuffer ring. */
  static canShare() {
    return globalThis.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';
  }

  /**
   * Use PluginNode.create(), which adds the worklet module first.
   * @param {BaseAudioContext} context
   * @param {import('./instance.js').PluginInstance} instance
   * @param {PluginNodeOptions} [options]
   */
  constructor(context, instance, options = {}) {
    const { blockSize = 512, jitterBlocks = 4, transport = 'auto' } = options;
    PluginNode.check(context, instance, options);
    const channels = instance.channels;
    const shared = transport === 'shared' || (transport === 'auto' && PluginNode.canShare());
    // Room for every block in flight, and then some, so a stalled main thread
    // costs underruns, never overwritten blocks.
    const slots = 2 * jitterBlocks + 4;
    const ring = shared ? sharedRing(slots, channels, blockSize) : null;
    const waitAsync = typeof Atomics.waitAsync === 'function';
    super(context, PROCESSOR_NAME, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      channelCount: channels,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
      processorOptions: {
        blockSize,
        jitterBlocks,
        channels,
        storeBlocks: slots,
        ring,
        doorbell: shared && !waitAsync,
      },
    });

    /** The loaded plug-in this node plays through. */
    this.instance = instance;
    /** Frames per block sent to the plug-in. */
    this.blockSize = blockSize;
    /** Blocks of delay the round trip may take. */
    this.jitterBlocks = jitterBlocks;
    /** "shared" (SharedArrayBuffer ring) or "port" (MessagePort). */
    this.transport = shared ? 'shared' : 'port';
    /** Blocks that played silence because they were not back in time. */
    this.underruns = 0;
    /** Blocks sent to the plug-in, answered, and refused by the bridge. */
    this.stats = { sent: 0, processed: 0, failed: 0 };

    this.destroyed = false;
    this.ring = ring && {
      slots,
      ctrl: new Int32Array(ring.ctrl),
      inData: new Float32Array(ring.inData),
      inMeta: new Int32Array(ring.inMeta),
      outData: new Float32Array(ring.outData),
      outMeta: new Int32Array(ring.outMeta),
    };
    this.wake = null; // resolves the shared pump's wait where Atomics.waitAsync is missing
    this.port.onmessage = (e) => this.onMessage(e.data);
    if (this.ring) this.pump(waitAsync);
  }

  /**
   * The node's delay from input to output in frames: the jitter buffer plus
   * the plug-in's own latency.
   * @returns {number}
   */
  getCompensationDelay() {
    return this.jitterBlocks * this.blockSize + this.instance.getCompensationDelay();
  }

  /** Stops the worklet and disconnects the node; the instance stays loaded. */
  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.port.postMessage({ type: 'stop' });
    this.disconnect();
    if (this.wake) this.wake();
  }

  /** @private */
  onMessage(m) {
    if (m.type === 'block') this.submit(m.index, m.samples);
    else if (m.type === 'underrun') {
      this.underruns = m.underruns;
      this.dispatchEvent(new CustomEvent('underrun', { detail: { block: m.index, underruns: m.underruns } }));
    } else if (m.type === 'doorbell' && this.wake) this.wake();
  }

  /** @private Takes blocks from the shared input ring as the worklet writes them. */
  async pump(waitAsync) {
    const { ctrl, inData, inMeta, slots } = this.ring;
    const frames = this.blockSize * this.instance.channels;
    let r = Atomics.load(ctrl, IN_READ);
    while (!this.destroyed) {
      const w = Atomics.load(ctrl, IN_WRITE);
      for (; r < w; r++) {
        const slot = r % slots;
        const index = inMeta[slot];
        // A copy: the worklet reuses the slot, and a socket cannot send shared memory.
        const block = inData.slice(slot * frames, (slot + 1) * frames);
        Atomics.store(ctrl, IN_READ, r + 1);
        const planar = [];
        for (let c = 0; c < this.instance.channels; c++) {
          planar.push(block.subarray(c * this.blockSize, (c + 1) * this.blockSize));
        }
        this.submit(index, planar);
      }
      if (waitAsync) {
        const { async, value } = Atomics.waitAsync(ctrl, IN_WRITE, w, 1000);
        if (async) await value;
      } else {
        await new Promise((resolve) => {
          this.wake = resolve;
          setTimeout(resolve, 1000);
        });
      }
    }
  }

  /** @private */
  submit(index, planar) {
    this.stats.sent++;
    this.instance.process(planar, { samplePosition: index * this.blockSize }).then(
      (out) => {
        this.stats.processed++;
        if (!this.destroyed) this.deliver(index, out);
      },
      (error) => {
        this.stats.failed++;
        if (!this.destroyed) this.dispatchEvent(new CustomEvent('processerror', { detail: { block: index, error } }));
      },
    );
  }

  /** @private Hands a processed block to the worklet. */
  deliver(index, out) {
    if (!this.ring) {
      const buffers = [...new Set(out.map((a) => a.buffer))];
      this.port.postMessage({ type: 'result', index, samples: out }, buffers);
      return;
    }
    const { ctrl, outData, outMeta, slots } = this.ring;
    const w = Atomics.load(ctrl, OUT_WRITE);
    if (w - Atomics.load(ctrl, OUT_READ) >= slots) return; // the worklet is not running: nothing is due
    const slot = w % slots;
    const base = slot * this.blockSize * this.instance.channels;
    for (let c = 0; c < this.instance.channels; c++) {
      const samples = out[Math.min(c, out.length - 1)];
      outData.set(samples.subarray(0, this.blockSize), base + c * this.blockSize);
    }
    outMeta[slot] = index;
    Atomics.store(ctrl, OUT_WRITE, w + 1);
  }
}
