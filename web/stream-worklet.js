// The sound stream on the audio thread: plays the frames the player's worker
// rendered ahead, converted as the native stream converts them (× 32768,
// rounded to nearest with ties to even, held within ±32600), and reports
// every 1024 frames played so the worker renders as many more. Nothing is
// rendered here, so a slow block of the engine never holds up the audio clock.
'use strict';

const REPORT_FRAMES = 1024;  // about 23 ms, near the native stream's 21 ms fill cycle

function toSixteenBits(x) {
  let v = x * 32768;
  let r = Math.round(v);
  if (r - v === 0.5 && (r & 1) !== 0) r -= 1;  // Math.round takes ties upwards
  if (!(r >= -32600)) r = r !== r ? 0 : -32600;
  if (r > 32600) r = 32600;
  return r / 32768;
}

class MeadowlightsStream extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];       // {samples, at}: interleaved frames not yet played
    this.generation = -1;
    this.unreported = 0;
    this.flowing = false;   // the first frames of this run have come
    this.starved = 0;       // quanta since then that found too few frames: gaps in the sound
    this.worker = null;
    this.capture = null;    // {left, right, at}: a copy of the output, for a test or a meter
    this.port.onmessage = (event) => this.onPageMessage(event.data);
  }

  onPageMessage(m) {
    switch (m.type) {
      case 'worker':
        this.worker = m.port;
        this.worker.onmessage = (event) => this.onWorkerMessage(event.data);
        break;
      case 'start':
        this.generation = m.generation;
        this.chunks = [];
        this.unreported = 0;
        this.flowing = false;
        this.starved = 0;
        break;
      case 'stop':
        this.generation = -1;
        this.chunks = [];
        break;
      case 'capture':
        this.capture = {left: new Float32Array(m.frames), right: new Float32Array(m.frames), at: 0};
        break;
    }
  }

  onWorkerMessage(m) {
    if (m.type === 'frames' && m.generation === this.generation) {
      this.chunks.push({samples: m.samples, at: 0});
      this.flowing = true;
    }
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || outputs[0][0];
    const frames = left.length;
    let i = 0;
    if (this.generation >= 0) {
      while (i < frames && this.chunks.length > 0) {
        const chunk = this.chunks[0];
        const s = chunk.samples;
        while (i < frames && chunk.at < s.length) {
          left[i] = toSixteenBits(s[chunk.at]);
          right[i] = toSixteenBits(s[chunk.at + 1]);
          chunk.at += 2;
          ++i;
        }
        if (chunk.at >= s.length) this.chunks.shift();
      }
      if (i < frames && this.flowing) ++this.starved;
      this.unreported += frames;
      if (this.unreported >= REPORT_FRAMES && this.worker) {
        this.worker.postMessage({type: 'played', generation: this.generation, frames: this.unreported});
        this.unreported = 0;
      }
    }
    for (; i < frames; ++i) {
      left[i] = 0;
      right[i] = 0;
    }
    if (this.capture) {
      const c = this.capture;
      const n = Math.min(frames, c.left.length - c.at);
      c.left.set(left.subarray(0, n), c.at);
      c.right.set(right.subarray(0, n), c.at);
      c.at += n;
      if (c.at === c.left.length) {
        this.port.postMessage({type: 'captured', left: c.left, right: c.right, starved: this.starved},
                              [c.left.buffer, c.right.buffer]);
        this.capture = null;
      }
    }
    return true;
  }
}

registerProcessor('meadowlights-stream', MeadowlightsStream);
