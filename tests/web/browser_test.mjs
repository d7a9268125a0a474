// The page in headless Chromium, driven as a user would, against the native
// renderer:
//   node browser_test.mjs CHROMIUM BUILD_WEB NATIVE_RENDER SOURCE_DIR WORK_DIR
// - the page loads with no console error and takes the SIMD module;
// - Render Wave downloads "velmora mz4004 - meadowlights.wav", byte for byte
//   what meadowlights-render --seed N writes, the progress bar going to 100;
// - a chosen MIDI file and bank play at once: the worklet's output is a sine
//   of the note's pitch, and Play turns back by itself at the song's end;
// - a MIDI file dropped onto the page renders as the native renderer renders
//   it through the built-in bank, with the SIMD module and without.
// Prints the page's render speed on one thread (a figure, not a pass/fail).
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import {serve} from './static_server.mjs';

const [chromium, buildWeb, nativeRender, sourceDir, work] = process.argv.slice(2);
const SEED = 1234567;
const failures = [];
const consoleErrors = [];

function check(condition, what) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    console.log(`FAIL: ${what}`);
    failures.push(what);
  }
}

// A format-0 MIDI file of one note: A4 (440 Hz) for two seconds at 120 beats a minute.
function oneNoteMidi() {
  const track = [
    0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo 500000 µs a beat
    0x00, 0xC0, 0x00,                          // program 0
    0x00, 0x90, 69, 100,                       // A4 on
    0x8F, 0x00, 0x80, 69, 0,                   // 1920 ticks later: off
    0x00, 0xFF, 0x2F, 0x00,
  ];
  const header = [0x4D, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0];
  const length = [0x4D, 0x54, 0x72, 0x6B, 0, 0, 0, track.length];
  return Buffer.from([...header, ...length, ...track]);
}

const SINE_BANK = `name = "one sine"
[[program]]
number = 0
voice = { transpose = 12 }
osc1 = { mode = "sine", gain = 100 }
env1 = { attack = 0, decay = 0, sustain = 127, release = 0, gain = 127 }
`;

// Frequency from the rising zero crossings of the sounding part, interpolated.
function pitchOf(samples, rate) {
  const crossings = [];
  for (let i = 1; i < samples.length; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      crossings.push(i - 1 + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  if (crossings.length < 3) return 0;
  return (crossings.length - 1) * rate / (crossings[crossings.length - 1] - crossings[0]);
}

function rms(samples) {
  let sum = 0;
  for (const x of samples) sum += x * x;
  return Math.sqrt(sum / Math.max(1, samples.length));
}

async function waitForFile(file, seconds) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    if (fs.existsSync(file) && !fs.existsSync(file + '.crdownload')) {
      // Chromium renames the file into place once complete.
      return true;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

function nativeWave(name, args) {
  const out = path.join(work, name);
  execFileSync(nativeRender, [...args, '--seed', String(SEED), '-q', '-o', out]);
  return fs.readFileSync(out);
}

function sameBytes(a, b) { return a.length === b.length && a.equals(b); }

async function openPage(browser, query, downloads) {
  const page = await browser.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(`${query}: ${m.text()} ${m.location().url || ''}`);
  });
  page.on('pageerror', (e) => consoleErrors.push(`${query}: ${e.message}`));
  page.on('requestfailed', (r) => consoleErrors.push(`${query}: ${r.url()} failed`));
  const cdp = await page.createCDPSession();
  fs.mkdirSync(downloads, {recursive: true});
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
  await page.goto(`${base}/index.html${query}`);
  await page.waitForFunction(() => window.meadowlights && window.meadowlights.ready, {timeout: 30000});
  return page;
}

// Clicks Render Wave and waits for the download; the button reads "Wait..."
// meanwhile and the progress bar ends at 100.
async function renderWave(page, downloads, name) {
  const target = path.join(downloads, name);
  fs.rmSync(target, {force: true});
  await page.click('#render');
  const during = await page.$eval('#render', (b) => b.textContent);
  await page.waitForFunction(() => document.getElementById('render').textContent === 'Render Wave',
                             {timeout: 600000});
  const complete = await waitForFile(target, 60);
  const progress = await page.$eval('#progress', (p) => p.value);
  const figures = await page.evaluate(() => window.meadowlights.lastRender);
  return {bytes: complete ? fs.readFileSync(target) : Buffer.alloc(0), during, progress, figures};
}

// Drops `files` (the MIDI file first) onto the page as one drag would.
async function dropFiles(page, files) {
  const payload = files.map((f) => ({name: path.basename(f), b64: fs.readFileSync(f).toString('base64')}));
  await page.evaluate(async (items) => {
    window.meadowlights.lastOpen = null;
    const transfer = new DataTransfer();
    for (const item of items) {
      const data = Uint8Array.from(atob(item.b64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([data], item.name));
    }
    window.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
  }, payload);
  await page.waitForFunction(() => window.meadowlights.lastOpen, {timeout: 30000});
  return page.evaluate(() => window.meadowlights.lastOpen);
}

// Drops a song, stops the playback it starts, and renders it.
async function dropAndRender(page, downloads, files) {
  const opened = await dropFiles(page, files);
  if (!opened.ok) return {opened, bytes: Buffer.alloc(0)};
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop', {timeout: 10000});
  await page.click('#play');  // Stop: Render Wave does nothing while the song plays
  const name = path.basename(files[0]).replace(/\.[^.]*$/, '') + '.wav';
  return {opened, ...(await renderWave(page, downloads, name))};
}

const server = await serve(path.resolve(buildWeb));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu',
         '--disable-dev-shm-usage', '--no-first-run'],
});

try {
  const downloads = path.join(work, 'downloads');

  // The embedded song through Render Wave, against the native export.
  let page = await openPage(browser, `?seed=${SEED}`, downloads);
  check(await page.evaluate(() => window.meadowlights.simd) === true, 'Chromium gets the WebAssembly SIMD module');
  check(await page.title() === 'Meadowlights - brantholm', 'the page is titled as the window');
  const embedded = await renderWave(page, downloads, 'velmora mz4004 - meadowlights.wav');
  check(embedded.during === 'Wait...', 'Render Wave reads "Wait..." while the export runs');
  check(embedded.progress === 100, `the progress bar ends at 100 (${embedded.progress})`);
  const nativeEmbedded = nativeWave('embedded.wav', []);
  check(embedded.bytes.length > 44 && sameBytes(embedded.bytes, nativeEmbedded),
        `the downloaded export is byte for byte meadowlights-render --seed ${SEED} ` +
        `(${embedded.bytes.length} and ${nativeEmbedded.length} bytes)`);
  if (embedded.figures) {
    console.log(`figure: the page renders the embedded song at ${embedded.figures.timesRealTime.toFixed(1)} × ` +
                `real time on one thread (${embedded.figures.seconds.toFixed(2)} s for ` +
                `${embedded.figures.songSeconds.toFixed(1)} s, SIMD module)`);
  }

  // A chosen MIDI file and bank: it plays at once, at the note's pitch.
  const midi = path.join(work, 'one-note.mid');
  const bank = path.join(work, 'one-note.toml');
  fs.writeFileSync(midi, oneNoteMidi());
  fs.writeFileSync(bank, SINE_BANK);
  const input = await page.$('#file');
  await input.uploadFile(midi, bank);
  await page.waitForFunction(() => window.meadowlights.lastOpen && window.meadowlights.lastOpen.name === 'one-note.mid',
                             {timeout: 30000});
  check(await page.evaluate(() => window.meadowlights.lastOpen.ok), 'the chosen MIDI file and bank open');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop', {timeout: 10000});
  await new Promise((r) => setTimeout(r, 300));
  const heard = await page.evaluate(() => window.meadowlights.capture(1.0));
  const level = rms(heard.left);
  const pitch = pitchOf(heard.left, heard.sampleRate);
  check(level > 0.05, `Play sounds (RMS ${level.toFixed(3)} of full scale)`);
  check(Math.abs(pitch - 440) < 2, `at the note's pitch: ${pitch.toFixed(2)} Hz for A4 (440 Hz), ` +
        `at the context's ${heard.sampleRate} Hz`);
  check(rms(heard.right) > 0.05, 'on both sides');
  console.log(`figure: ${heard.starved} gaps (audio quanta short of frames) since Play`);
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Play', {timeout: 15000});
  check(true, 'Play turns back by itself when the song ends');
  await page.close();

  // A dropped MIDI file through the built-in bank, with and without SIMD.
  const example = path.join(sourceDir, 'docs/example/song.mid');
  const nativeExample = nativeWave('example.wav', [example]);
  for (const query of [`?seed=${SEED}`, `?seed=${SEED}&simd=0`]) {
    page = await openPage(browser, query, downloads);
    const simd = await page.evaluate(() => window.meadowlights.simd);
    const dropped = await dropAndRender(page, downloads, [example]);
    check(dropped.opened.ok, `${query}: the dropped MIDI file opens`);
    check(dropped.bytes.length > 44 && sameBytes(dropped.bytes, nativeExample),
          `${query}: its export (${simd ? 'SIMD' : 'plain'} module) is byte for byte the native render of the ` +
          `file (${dropped.bytes.length} and ${nativeExample.length} bytes)`);
    if (dropped.figures) {
      console.log(`figure: ${dropped.figures.timesRealTime.toFixed(1)} × real time, ${simd ? 'SIMD' : 'plain'} ` +
                  'module, one thread (docs/example/song.mid)');
    }
    if (simd) {
      // The two songs that use every unit, each dropped with its bank.
      for (const song of ['voice_units', 'channel_units']) {
        const files = [path.join(sourceDir, `tests/windows/songs/${song}.mid`),
                       path.join(sourceDir, `tests/windows/songs/${song}.toml`)];
        const native = nativeWave(`${song}.wav`, [files[0], '--bank', files[1]]);
        const result = await dropAndRender(page, downloads, files);
        check(result.opened.ok && sameBytes(result.bytes, native),
              `${song}.mid dropped with its bank renders byte for byte as natively (${result.bytes.length} and ` +
              `${native.length} bytes)`);
      }
      // A file that is not a song: the label says why, the page goes on.
      const bad = path.join(work, 'not-a-song.mid');
      fs.writeFileSync(bad, 'MThd but not really');
      const refused = await dropFiles(page, [bad]);
      const labelText = await page.$eval('#label', (l) => l.textContent);
      check(!refused.ok && labelText.startsWith('Failed: '), `a broken file is refused in the label ("${labelText}")`);
    }
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}

check(consoleErrors.length === 0, `no console error${consoleErrors.length ? ': ' + consoleErrors.join('; ') : ''}`);
if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
