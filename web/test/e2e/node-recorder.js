// A test tap: records channel 0 of each of its inputs, quantum by quantum, and
// posts them to the page in batches of about 0.1 s, with the context frame its
// recording started at. Its inputs are rendered in the same quantum, so a lag
// between them is the graph's own, to the frame.
class Recorder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.batch = [];
    this.recorded = 0;
    this.gaps = 0;
    this.port.onmessage = () => {
      this.stopped = true;
    };
  }

  process(inputs) {
    if (this.stopped) return false;
    if (this.start === undefined) this.start = currentFrame;
    // A quantum the context rendered without this node would shift every
    // frame after it: the page checks there is none.
    if (currentFrame !== this.start + 128 * this.recorded++) this.gaps++;
    this.batch.push(inputs.map((input) => (input.length ? input[0].slice() : new Float32Array(128))));
    if (this.batch.length >= 32) {
      this.port.postMessage({ start: this.start, gaps: this.gaps, batch: this.batch });
      this.batch = [];
    }
    return true;
  }
}

registerProcessor('kelp-test-recorder', Recorder);
