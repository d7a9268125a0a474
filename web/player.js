// The page's panel: the window's commands on the player's worker. Play
// streams the song through the audio worklet, Stop stops it, Render Wave
// exports the whole song on the worker and offers the file for download; a
// MIDI file dropped onto the page (or chosen) plays through the built-in
// bank, or through a .toml bank dropped with it.
'use strict';

(() => {
  const EXPORT_NAME = 'velmora mz4004 - meadowlights.wav';
  const ADDRESS = 'www.brantholm.example';
  const STATUS_MS = 6000;  // how long the label tells what the export did

  const params = new URLSearchParams(location.search);
  // ?seed=N fixes the sample-and-hold waves, as MEADOWLIGHTS_SEED does for
  // the window, so that an export can be compared with another one.
  const seedText = params.get('seed');
  const seed = seedText !== null && /^[0-9]{1,10}$/.test(seedText) && Number(seedText) <= 4294967295
    ? Number(seedText) : null;
  const wantSimd = params.get('simd') !== '0';

  const playButton = document.getElementById('play');
  const renderButton = document.getElementById('render');
  const label = document.getElementById('label');
  const progress = document.getElementById('progress');
  const fileInput = document.getElementById('file');

  const worker = new Worker('player-worker.js');
  let audio = null;       // {context, node}, made at the first Play (browsers want a click first)
  let playing = false;    // the Play button reads "Stop"
  let busy = false;       // an export runs: clicks are ignored
  let generation = 0;
  let songName = null;    // the dropped file's name; null for the embedded song
  let statusTimer = 0;
  let pendingRender = null;
  let pendingOpen = null;
  let waveUrl = null;

  // What a test or a curious user may look at.
  const state = window.meadowlights = {
    ready: false, simd: null, lastRender: null, lastWave: null, lastOpen: null,
    capture: (seconds) => capture(seconds),
    open: (files) => openFiles(files),
  };

  function showStatus(text, failed, link) {
    clearTimeout(statusTimer);
    label.textContent = '';
    label.classList.toggle('failed', !!failed);
    if (link) {
      const a = document.createElement('a');
      a.href = link.href;
      a.download = link.name;
      a.textContent = text;
      label.appendChild(a);
    } else {
      label.textContent = text;
    }
    label.title = text;
    statusTimer = setTimeout(() => {
      label.textContent = ADDRESS;
      label.title = '';
      label.classList.remove('failed');
    }, STATUS_MS);
  }

  async function audioOutput() {
    if (audio) return audio;
    // The song is rendered at 44100 Hz; the browser converts for the device.
    const context = new AudioContext({sampleRate: 44100, latencyHint: 'playback'});
    await context.audioWorklet.addModule('stream-worklet.js');
    const node = new AudioWorkletNode(context, 'meadowlights-stream', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
    });
    node.connect(context.destination);
    const channel = new MessageChannel();
    node.port.postMessage({type: 'worker', port: channel.port1}, [channel.port1]);
    worker.postMessage({type: 'port', port: channel.port2}, [channel.port2]);
    node.port.onmessage = (event) => {
      if (event.data.type === 'captured' && state.pendingCapture) {
        state.pendingCapture(event.data);
        state.pendingCapture = null;
      }
    };
    audio = {context, node};
    return audio;
  }

  async function startPlaying() {
    playing = true;
    playButton.textContent = 'Stop';
    const {context, node} = await audioOutput();
    if (!playing) return;
    if (context.state !== 'running') await context.resume();
    generation += 1;
    node.port.postMessage({type: 'start', generation});
    worker.postMessage({type: 'play', generation});
  }

  function stopPlaying() {
    playing = false;
    playButton.textContent = 'Play';
    worker.postMessage({type: 'stop'});
    if (audio) audio.node.port.postMessage({type: 'stop'});
  }

  function clickPlay() {
    if (busy || !state.ready) return;
    if (playing) stopPlaying();
    else startPlaying().catch((e) => { console.warn('meadowlights: no sound output:', e); });
  }

  function clickRender() {
    if (busy || playing || !state.ready) return;
    busy = true;
    renderButton.textContent = 'Wait...';
    progress.value = 0;
    worker.postMessage({type: 'render'});
    return new Promise((resolve) => { pendingRender = resolve; });
  }

  function waveName() {
    if (songName === null) return EXPORT_NAME;
    return songName.replace(/\.[^.]*$/, '') + '.wav';
  }

  function onRendered(m) {
    busy = false;
    renderButton.textContent = 'Render Wave';
    if (!m.ok) {
      showStatus('Failed: ' + m.error, true);
      console.warn('meadowlights: Render Wave failed:', m.error);
    } else {
      if (waveUrl) URL.revokeObjectURL(waveUrl);
      const blob = new Blob([m.wave], {type: 'audio/wav'});
      waveUrl = URL.createObjectURL(blob);
      const name = waveName();
      const a = document.createElement('a');
      a.href = waveUrl;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      showStatus('Saved ' + name, false, {href: waveUrl, name});
      state.lastWave = blob;
      state.lastRender = {
        name, bytes: m.wave.byteLength, seconds: m.seconds, songSeconds: m.songSeconds,
        timesRealTime: m.songSeconds / m.seconds, simd: state.simd,
      };
      console.info(`meadowlights: rendered ${name} in ${m.seconds.toFixed(2)} s, ` +
                   `${state.lastRender.timesRealTime.toFixed(1)} × real time on one thread`);
    }
    if (pendingRender) pendingRender(state.lastRender);
    pendingRender = null;
  }

  // A MIDI file (or a song image) and at most one .toml bank among `files`.
  async function openFiles(files) {
    if (busy || !state.ready) return null;
    const list = Array.from(files);
    const bankFile = list.find((f) => /\.toml$/i.test(f.name));
    const songFile = list.find((f) => f !== bankFile);
    if (!songFile) {
      showStatus('Failed: no MIDI file among the dropped files', true);
      return null;
    }
    if (playing) stopPlaying();
    const message = {type: 'open', name: songFile.name, song: await songFile.arrayBuffer()};
    const transfer = [message.song];
    if (bankFile) {
      message.bank = await bankFile.arrayBuffer();
      message.bankName = bankFile.name;
      transfer.push(message.bank);
    }
    worker.postMessage(message, transfer);
    return new Promise((resolve) => { pendingOpen = resolve; });
  }

  function onOpened(m) {
    state.lastOpen = m;
    if (m.ok) {
      songName = m.name;
      if (m.text) console.warn('meadowlights: ' + m.text.trim());
      showStatus('Playing ' + m.name, false);
      startPlaying().catch((e) => { console.warn('meadowlights: no sound output:', e); });
    } else {
      // The song that was open is gone with it: Play and Render Wave do
      // nothing until a song opens.
      songName = m.name;
      showStatus('Failed: ' + m.text, true);
      console.warn('meadowlights: ' + m.text);
    }
    if (pendingOpen) pendingOpen(m);
    pendingOpen = null;
  }

  // `seconds` of what the worklet plays, from now: {left, right, sampleRate, starved}.
  async function capture(seconds) {
    const {context, node} = await audioOutput();
    const frames = Math.round(seconds * context.sampleRate);
    return new Promise((resolve) => {
      state.pendingCapture = (d) => resolve({
        left: Array.from(d.left), right: Array.from(d.right), sampleRate: context.sampleRate, starved: d.starved,
      });
      node.port.postMessage({type: 'capture', frames});
    });
  }

  worker.onmessage = (event) => {
    const m = event.data;
    switch (m.type) {
      case 'ready':
        state.ready = true;
        state.simd = m.simd;
        playButton.disabled = false;
        renderButton.disabled = false;
        if (!m.ok) console.warn('meadowlights: ' + m.error);
        break;
      case 'progress':
        progress.value = Math.trunc(m.fraction * 100);
        break;
      case 'ended':
        if (playing && m.generation === generation) clickPlay();
        break;
      case 'rendered':
        onRendered(m);
        break;
      case 'opened':
        onOpened(m);
        break;
    }
  };
  worker.onerror = (e) => console.error('meadowlights: the player did not start:', e.message);
  worker.postMessage({type: 'init', seed, simd: wantSimd});

  playButton.addEventListener('click', clickPlay);
  renderButton.addEventListener('click', () => { clickRender(); });
  fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0) openFiles(fileInput.files);
    fileInput.value = '';
  });
  document.getElementById('hint').querySelector('label').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') fileInput.click();
  });
  window.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dragging');
  });
  window.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    if (e.dataTransfer && e.dataTransfer.files.length > 0) openFiles(e.dataTransfer.files);
  });
})();
