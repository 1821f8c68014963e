// The audio-thread half of PluginNode, loaded with audioWorklet.addModule().
//
// A worklet has no WebSocket, so it only cuts its input into blocks of
// blockSize frames, hands each to the node on the main thread (which sends it
// to the plug-in) and plays the processed blocks that come back, a fixed
// jitterBlocks * blockSize frames after their input: the output frame at time
// t is the processed input frame of time t - delay. A block not back when its
// first frame is due is an underrun: its frames play as silence until it comes
// (the rest of it is played then), and it is counted and reported.
//
// Blocks travel through two rings in SharedArrayBuffers when the page is
// cross-origin isolated (no allocation on the audio thread), through the
// node's MessagePort otherwise (each block a transferred buffer).

// Indices into the rings' shared Int32Array; plugin-node.js has the same.
const IN_WRITE = 0; // blocks the worklet has written into the input ring
const IN_READ = 1; // blocks the node has taken from it
const OUT_WRITE = 2; // processed blocks the node has written into the output ring
const OUT_READ = 3; // processed blocks the worklet has taken from it

class PluginNodeProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.blockSize = o.blockSize;
    this.channels = o.channels;
    this.delay = o.jitterBlocks * o.blockSize;
    // The node's timeline is the context's: a block's samplePosition is the
    // context frame (currentTime * sampleRate) of its first input sample, so a
    // note scheduled at a context time reaches the plug-in with the block that
    // holds that time. Blocks start at multiples of blockSize; the first one is
    // silence up to the frame the node started at.
    this.position = -1; // the context frame of the next input sample, once started
    // Blocks before this one are silence, never an underrun: before the start.
    this.firstBlock = 0;
    this.running = true;
    this.underruns = 0;
    this.lastMissing = -1; // the block last counted as an underrun
    this.doorbell = o.doorbell;

    // Processed blocks by block index modulo storeBlocks: enough for every
    // block in flight, so a slot is never reused before its block has played.
    this.storeBlocks = o.storeBlocks;
    this.store = [];
    for (let i = 0; i < this.storeBlocks; i++) {
      this.store.push({ index: -1, samples: o.ring ? this.planar() : null });
    }

    this.ring = null;
    if (o.ring) {
      const r = o.ring;
      this.ring = {
        slots: r.slots,
        ctrl: new Int32Array(r.ctrl),
        inData: new Float32Array(r.inData),
        inMeta: new Int32Array(r.inMeta),
        outData: new Float32Array(r.outData),
        outMeta: new Int32Array(r.outMeta),
      };
    }
    this.gather = this.planar();
    this.zeros = new Float32Array(128);

    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'result') this.keep(m.index, m.samples);
      else if (m.type === 'stop') this.running = false;
    };
  }

  planar() {
    const buffer = new ArrayBuffer(4 * this.channels * this.blockSize);
    const out = [];
    for (let c = 0; c < this.channels; c++) {
      out.push(new Float32Array(buffer, 4 * c * this.blockSize, this.blockSize));
    }
    return out;
  }

  // The first block whose frames are still to be played.
  playingBlock() {
    return Math.floor((this.position - this.delay) / this.blockSize);
  }

  keep(index, samples) {
    if (index < this.playingBlock()) return; // too late to be heard at all
    const entry = this.store[index % this.storeBlocks];
    entry.index = index;
    entry.samples = samples;
  }

  takeFromRing() {
    const { ctrl, outData, outMeta, slots } = this.ring;
    const frames = this.blockSize * this.channels;
    let r = Atomics.load(ctrl, OUT_READ);
    const w = Atomics.load(ctrl, OUT_WRITE);
    const playing = this.playingBlock();
    for (; r < w; r++) {
      const slot = r % slots;
      const index = outMeta[slot];
      if (index < playing) continue;
      const entry = this.store[index % this.storeBlocks];
      const from = outData.subarray(slot * frames, (slot + 1) * frames);
      for (let c = 0; c < this.channels; c++) {
        entry.samples[c].set(from.subarray(c * this.blockSize, (c + 1) * this.blockSize));
      }
      entry.index = index;
    }
    Atomics.store(ctrl, OUT_READ, r);
  }

  send(index) {
    if (!this.ring) {
      const samples = this.gather;
      this.port.postMessage({ type: 'block', index, samples }, [samples[0].buffer]);
      this.gather = this.planar();
      return;
    }
    const { ctrl, inData, inMeta, slots } = this.ring;
    const w = Atomics.load(ctrl, IN_WRITE);
    if (w - Atomics.load(ctrl, IN_READ) >= slots) return; // the node is stalled: the block will play as an underrun
    const slot = w % slots;
    const base = slot * this.blockSize * this.channels;
    for (let c = 0; c < this.channels; c++) inData.set(this.gather[c], base + c * this.blockSize);
    inMeta[slot] = index;
    Atomics.store(ctrl, IN_WRITE, w + 1);
    Atomics.notify(ctrl, IN_WRITE);
    if (this.doorbell) this.port.postMessage({ type: 'doorbell' });
  }

  process(inputs, outputs) {
    if (!this.running) return false;
    const input = inputs[0];
    const output = outputs[0];
    const n = output.length > 0 ? output[0].length : 128;
    if (this.zeros.length < n) this.zeros = new Float32Array(n);
    const B = this.blockSize;
    if (currentFrame !== this.position) {
      // The first call, or the context went on without this node (Chromium
      // renders a node before it is connected, then not until something pulls
      // it): the node's timeline starts again here, and the blocks on their
      // way from before are not played.
      this.position = currentFrame;
      this.firstBlock = Math.floor(currentFrame / B);
      for (const c of this.gather) c.fill(0);
    }
    if (this.ring) this.takeFromRing();

    for (let i = 0; i < n; ) {
      const offset = this.position % B;
      const len = Math.min(n - i, B - offset);
      const block = (this.position - offset) / B;

      // Input: an unconnected input has no channels and is silence; a
      // channel missing beside others repeats the last one there is.
      for (let c = 0; c < this.channels; c++) {
        const from = input.length === 0 ? this.zeros : input[Math.min(c, input.length - 1)];
        this.gather[c].set(from.subarray(i, i + len), offset);
      }

      // Output: the delay is whole blocks, so this segment lies in one block too.
      const played = block - this.delay / B;
      if (played >= this.firstBlock) {
        const entry = this.store[played % this.storeBlocks];
        if (entry.index === played) {
          for (let c = 0; c < output.length; c++) {
            output[c].set(entry.samples[Math.min(c, this.channels - 1)].subarray(offset, offset + len), i);
          }
        } else {
          for (let c = 0; c < output.length; c++) output[c].fill(0, i, i + len);
          if (played !== this.lastMissing) {
            this.lastMissing = played;
            this.underruns++;
            this.port.postMessage({ type: 'underrun', index: played, underruns: this.underruns });
          }
        }
      } else {
        for (let c = 0; c < output.length; c++) output[c].fill(0, i, i + len);
      }

      this.position += len;
      i += len;
      if (offset + len === B) this.send(block);
    }
    return true;
  }
}

registerProcessor('kelp-plugin-node', PluginNodeProcessor);
