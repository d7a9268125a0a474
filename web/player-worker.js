// The song player's thread: the WebAssembly module, the open song, playback
// rendered ahead of the audio worklet's clock, and the export. The page talks
// to it in messages; the worklet through a port of its own.
'use strict';

// The smallest module that uses a SIMD instruction: valid only where the
// browser has WebAssembly SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8,
                                   0, 65, 0, 253, 15, 253, 98, 11]);

// The sound stream's ring: 16384 frames (371.5 ms) rendered ahead, refilled
// with as many as the worklet reports played.
const RING_FRAMES = 16384;
const MAX_RENDER_FRAMES = 16384;

let ml = null;        // the module
let seed = null;      // the page's ?seed=N, or null: from the clock
let port = null;      // to the worklet
let generation = 0;   // playback run; chunks of an earlier run are dropped
let streaming = false;
let endedSent = false;

function message() { return ml.UTF8ToString(ml._mlMessage()); }

function copyIn(bytes) {
  const p = ml._mlAllocate(bytes.length);
  ml.HEAPU8.set(bytes, p);
  return p;
}

function cString(text) {
  const bytes = new TextEncoder().encode(text + '\0');
  return copyIn(bytes);
}

async function load(wantSimd) {
  const simd = wantSimd && WebAssembly.validate(SIMD_PROBE);
  const name = simd ? 'meadowlights-simd' : 'meadowlights';
  importScripts(name + '.js');
  ml = await createMeadowlights({
    onProgress: (fraction) => postMessage({type: 'progress', fraction}),
    // The module's own diagnostics: worth a look, never an error of the page.
    print: (text) => console.info(text),
    printErr: (text) => console.warn(text),
  });
  return simd;
}

function hasSeed() { return seed === null ? 0 : 1; }
function seedValue() { return seed === null ? 0 : seed >>> 0; }

// Renders `frames` frames of playback and sends them to the worklet.
function renderChunk(frames) {
  while (frames > 0) {
    const n = Math.min(frames, MAX_RENDER_FRAMES);
    const at = ml._mlRender(n) >> 2;
    const samples = ml.HEAPF32.slice(at, at + 2 * n);
    port.postMessage({type: 'frames', generation, samples}, [samples.buffer]);
    frames -= n;
  }
  if (!endedSent && !ml._mlIsPlaying()) {
    // The song's last event has passed: the page turns this into a click on
    // Stop, as the window does when it sees the player no longer playing.
    endedSent = true;
    postMessage({type: 'ended', generation});
  }
}

function onWorkletMessage(event) {
  const m = event.data;
  if (m.type === 'played' && streaming && m.generation === generation) renderChunk(m.frames);
}

function stopStreaming() {
  streaming = false;
  if (ml) ml._mlStop();
}

onmessage = async (event) => {
  const m = event.data;
  switch (m.type) {
    case 'init': {
      seed = m.seed;
      const simd = await load(m.simd);
      const ok = ml._mlOpenEmbedded(hasSeed(), seedValue()) === 1;
      postMessage({type: 'ready', simd, ok, error: ok ? '' : message(), songLength: ml._mlSongLength()});
      break;
    }
    case 'port':
      port = m.port;
      port.onmessage = onWorkletMessage;
      break;
    case 'play':
      generation = m.generation;
      ml._mlPlay();
      streaming = true;
      endedSent = false;
      renderChunk(RING_FRAMES);
      break;
    case 'stop':
      stopStreaming();
      break;
    case 'open': {
      stopStreaming();
      const song = copyIn(new Uint8Array(m.song));
      const name = cString(m.name);
      const bank = m.bank ? copyIn(new Uint8Array(m.bank)) : 0;
      const bankName = cString(m.bankName || '');
      const ok = ml._mlOpenFile(song, m.song.byteLength, name, bank, m.bank ? m.bank.byteLength : 0, bankName,
                                hasSeed(), seedValue()) === 1;
      for (const p of [song, name, bank, bankName]) if (p) ml._mlRelease(p);
      postMessage({type: 'opened', ok, name: m.name, text: message(), songLength: ml._mlSongLength()});
      break;
    }
    case 'render': {
      stopStreaming();
      const started = performance.now();
      const ok = ml._mlRenderWave() === 1;
      const seconds = (performance.now() - started) / 1000;
      if (!ok) {
        postMessage({type: 'rendered', ok, error: message()});
        break;
      }
      const at = ml._mlWaveData();
      const wave = ml.HEAPU8.slice(at, at + ml._mlWaveSize());
      ml._mlReleaseWave();
      // The song's duration, from the file's data size: 4 bytes a frame.
      const songSeconds = (wave.length - 44) / 4 / 44100;
      postMessage({type: 'rendered', ok, wave: wave.buffer, seconds, songSeconds}, [wave.buffer]);
      break;
    }
  }
};
