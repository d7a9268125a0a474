#!/usr/bin/python3
"""Compares Meadowlights' render of a MIDI file with a General MIDI yardstick.

    scripts/gm-compare.py [--render PATH] [--bank BANK.toml] [--keep DIR] FILE.mid...
    scripts/gm-compare.py --velocity [--render PATH] FILE.mid

A development tool for tuning the built-in bank by measurement: it renders
each file with meadowlights-render and with FluidSynth and the FluidR3 General
MIDI sound font (scripts/setup.sh --test installs both; neither is part of the
program), then prints:

- loudness of each mix (integrated loudness in LUFS and true peak in dBTP by
  libebur128, RMS and sample peak in dBFS, stereo width as side over mid),
  and the level of our render's last 10 ms;
- per MIDI channel (each rendered alone): its level relative to its own mix and
  its share of the mix energy, ours against the yardstick's, with the
  difference in dB;
- pitch-class similarity over time (cosine of 12-bin chroma in 100 ms frames,
  weighted by loudness; 1 is the same harmony throughout) and onset
  correlation (of spectral-flux onset curves in 10 ms frames, best lag within
  ±30 ms), for the mixes and for each channel alone.

--velocity reads a file like velocity.mid from scripts/gm-test-songs.py: notes
at velocity 16 and 127 in turn, one channel after another; it prints each
channel's level difference between the two, for both renderers.
"""
import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 44100


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2, path
        n = w.getnframes()
        data = np.frombuffer(w.readframes(n), dtype="<i2").astype(np.float64) / 32768.0
        ch = w.getnchannels()
        data = data.reshape(-1, ch)
        if ch == 1:
            data = np.repeat(data, 2, axis=1)
        return data


def loudness(x):
    """Integrated loudness (LUFS) and true peak (dBTP, the louder side) of a stereo render."""
    lib = ctypes.CDLL("libebur128.so.1")
    lib.ebur128_init.restype = ctypes.c_void_p
    lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.ebur128_add_frames_double.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
    lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_true_peak.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    mode_i, mode_true_peak = (1 << 2) | 1, (1 << 5) | (1 << 4) | 1
    st = ctypes.c_void_p(lib.ebur128_init(2, RATE, mode_i | mode_true_peak))
    frames = np.ascontiguousarray(x, dtype=np.float64)
    lib.ebur128_add_frames_double(st, frames.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(frames))
    lufs, tp = ctypes.c_double(), ctypes.c_double()
    lib.ebur128_loudness_global(st, ctypes.byref(lufs))
    peak = 0.0
    for side in range(2):
        lib.ebur128_true_peak(st, side, ctypes.byref(tp))
        peak = max(peak, tp.value)
    lib.ebur128_destroy(ctypes.byref(st))
    return lufs.value, 20 * np.log10(peak + 1e-12)


def render_ours(render, bank, mid, out):
    cmd = [render, mid, "-q", "-o", out, "--seed", "1", "--threads", "1"]
    if bank:
        cmd += ["--bank", bank]
    done = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr.strip())
    return read_wav(out)


def render_yardstick(mid, out):
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RATE), "-F", out, SOUND_FONT, mid],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(out)


def db(x):
    return 10 * np.log10(max(x, 1e-20))


def energy(x):
    return float(np.mean(x ** 2)) if len(x) else 0.0


def pad(a, b):
    n = max(len(a), len(b))
    return (np.pad(a, ((0, n - len(a)), (0, 0))), np.pad(b, ((0, n - len(b)), (0, 0))))


def spectra(x, hop, size):
    mono = x.mean(axis=1)
    if len(mono) < size:
        mono = np.pad(mono, (0, size - len(mono)))
    frames = 1 + (len(mono) - size) // hop
    idx = np.arange(size)[None, :] + hop * np.arange(frames)[:, None]
    return np.abs(np.fft.rfft(mono[idx] * np.hanning(size), axis=1))


def chroma(x):
    mag = spectra(x, RATE // 10, 8192)
    freqs = np.fft.rfftfreq(8192, 1 / RATE)
    band = (freqs > 50) & (freqs < 4000)
    pc = np.round(12 * np.log2(freqs[band] / 440.0)).astype(int) % 12
    c = np.zeros((mag.shape[0], 12))
    for k in range(12):
        c[:, k] = (mag[:, band][:, pc == k] ** 2).sum(axis=1)
    return c


def pitch_similarity(a, b):
    ca, cb = chroma(a), chroma(b)
    n = min(len(ca), len(cb))
    ca, cb = ca[:n], cb[:n]
    na, nb = np.linalg.norm(ca, axis=1), np.linalg.norm(cb, axis=1)
    ok = (na > 1e-9) & (nb > 1e-9)
    if not ok.any():
        return float("nan")
    cos = (ca[ok] * cb[ok]).sum(axis=1) / (na[ok] * nb[ok])
    weight = np.sqrt(na[ok] * nb[ok])
    return float((cos * weight).sum() / weight.sum())


def onsets(x):
    mag = spectra(x, RATE // 100, 2048)
    logm = np.log1p(100 * mag)
    flux = np.maximum(np.diff(logm, axis=0), 0).sum(axis=1)
    return flux - flux.mean() if len(flux) else flux


def onset_correlation(a, b):
    oa, ob = onsets(a), onsets(b)
    n = min(len(oa), len(ob))
    best = -1.0
    for lag in range(-3, 4):
        x = oa[max(0, lag):n + min(0, lag)]
        y = ob[max(0, -lag):n - max(0, lag)]
        if len(x) < 4 or x.std() == 0 or y.std() == 0:
            continue
        best = max(best, float(np.corrcoef(x, y)[0, 1]))
    return best


def solo(mid_path, channel, out):
    f = mido.MidiFile(mid_path)
    for track in f.tracks:
        for i, msg in enumerate(track):
            if msg.type in ("note_on", "note_off") and msg.channel != channel:
                track[i] = mido.MetaMessage("text", text="", time=msg.time)
    f.save(out)


def note_channels(mid_path):
    chans = set()
    for track in mido.MidiFile(mid_path).tracks:
        for msg in track:
            if msg.type == "note_on" and msg.velocity > 0:
                chans.add(msg.channel)
    return sorted(chans)


def width(x):
    mid = (x[:, 0] + x[:, 1]) / 2
    side = (x[:, 0] - x[:, 1]) / 2
    return db(energy(side)) - db(energy(mid))


def compare(args, mid, tmp):
    base = os.path.join(tmp, os.path.splitext(os.path.basename(mid))[0])
    ours = render_ours(args.render, args.bank, mid, base + ".ours.wav")
    ref = render_yardstick(mid, base + ".ref.wav")
    tail = ours[-RATE // 100:]
    print(f"== {mid}")
    for name, x in (("ours", ours), ("ref ", ref)):
        lufs, tp = loudness(x)
        print(f"{'mix: ' if name == 'ours' else '     '}{name} {lufs:6.1f} LUFS integrated, true peak {tp:6.1f} dBTP")
    print(f"mix: ours {db(energy(ours)):6.1f} dBFS RMS, peak {20*np.log10(np.abs(ours).max()+1e-12):6.1f}, "
          f"width {width(ours):5.1f} dB, {len(ours)/RATE:6.2f} s, last 10 ms peak "
          f"{20*np.log10(np.abs(tail).max()+1e-12):6.1f} dBFS")
    print(f"     ref  {db(energy(ref)):6.1f} dBFS RMS, peak {20*np.log10(np.abs(ref).max()+1e-12):6.1f}, "
          f"width {width(ref):5.1f} dB, {len(ref)/RATE:6.2f} s")
    a, b = pad(ours, ref)
    print(f"pitch-class similarity {pitch_similarity(a, b):.3f}, onset correlation {onset_correlation(a, b):.3f}")
    chans = note_channels(mid)
    rows = []
    for c in chans:
        p = f"{base}.ch{c+1}.mid"
        solo(mid, c, p)
        so = render_ours(args.render, args.bank, p, p + ".ours.wav")
        sr = render_yardstick(p, p + ".ref.wav")
        x, y = pad(so, sr)
        rows.append((c, energy(so) * len(so), energy(sr) * len(sr), pitch_similarity(x, y), onset_correlation(x, y),
                     width(so), width(sr)))
    to = sum(r[1] for r in rows)
    tr = sum(r[2] for r in rows)
    print("ch  share ours  share ref  level ours  level ref  diff dB  pitch  onset  width ours/ref")
    worst = 0.0
    for c, eo, er, ps, oc, wo, wr in rows:
        lo, lr = db(eo / to), db(er / tr)
        flag = ""
        if er / tr > 0.10:
            worst = max(worst, abs(lo - lr))
            flag = " *" if abs(lo - lr) > 3 else ""
        print(f"{c+1:2d}  {100*eo/to:9.1f}%  {100*er/tr:8.1f}%  {lo:9.1f}  {lr:9.1f}  {lo-lr:7.1f}  {ps:5.3f}  "
              f"{oc:5.3f}  {wo:6.1f}/{wr:6.1f}{flag}")
    print(f"largest level difference among channels above 10 % of the yardstick's mix: {worst:.1f} dB")


def velocity(args, mid, tmp):
    f = mido.MidiFile(mid)
    notes = []  # (channel and program, start s, velocity)
    t = 0.0
    tempo = 500000
    program = [0] * 16
    for msg in mido.merge_tracks(f.tracks):
        t += mido.tick2second(msg.time, f.ticks_per_beat, tempo)
        if msg.type == "set_tempo":
            tempo = msg.tempo
        if msg.type == "program_change":
            program[msg.channel] = msg.program
        if msg.type == "note_on" and msg.velocity > 0:
            notes.append(((msg.channel, program[msg.channel] if msg.channel != 9 else -1), t, msg.velocity))
    ours = render_ours(args.render, args.bank, mid, os.path.join(tmp, "v.ours.wav"))
    ref = render_yardstick(mid, os.path.join(tmp, "v.ref.wav"))
    sums = {}
    for name, x in (("ours", ours), ("ref", ref)):
        for c, start, v in notes:
            seg = x[int(start * RATE):int((start + 1.5) * RATE)]
            sums.setdefault((name, c, v), []).append(energy(seg))
    level = {k: db(float(np.mean(e))) for k, e in sums.items()}
    chans = sorted({n[0] for n in notes})
    offsets = {c: level[("ours", c, 127)] - level[("ref", c, 127)] for c in chans}
    median = float(np.median([offsets[c] for c in chans if c[1] >= 0]))
    print(f"our level minus the yardstick's, median over the families: {median:.1f} dB")
    print("ch prog  velocity 16..127 ours dB  ref dB   level at 127 ours dBFS  ref dBFS  vs median dB")
    for c in chans:
        ro = level[("ours", c, 127)] - level[("ours", c, 16)]
        rr = level[("ref", c, 127)] - level[("ref", c, 16)]
        print(f"{c[0]+1:2d} {c[1]:4d}  {ro:22.1f}  {rr:6.1f}   {level[('ours', c, 127)]:22.1f}  {level[('ref', c, 127)]:8.1f}  "
              f"{offsets[c] - median:10.1f}")


def drum_keys(args, mid, tmp):
    f = mido.MidiFile(mid)
    notes = []
    t = 0.0
    tempo = 500000
    for msg in mido.merge_tracks(f.tracks):
        t += mido.tick2second(msg.time, f.ticks_per_beat, tempo)
        if msg.type == "set_tempo":
            tempo = msg.tempo
        if msg.type == "note_on" and msg.velocity > 0 and msg.channel == 9:
            notes.append((msg.note, t, msg.velocity))
    ours = render_ours(args.render, args.bank, mid, os.path.join(tmp, "d.ours.wav"))
    ref = render_yardstick(mid, os.path.join(tmp, "d.ref.wav"))
    print("key vel   level ours  ref dBFS   to -30 dB ours  ref s   centroid ours  ref Hz")
    for key, start, v in notes:
        row = []
        for x in (ours, ref):
            seg = x[int(start * RATE):int((start + 1.9) * RATE)].mean(axis=1)
            frames = seg[:len(seg) // 441 * 441].reshape(-1, 441)
            rms = np.sqrt((frames ** 2).mean(axis=1)) + 1e-12
            peak = rms.max()
            below = np.nonzero(rms[rms.argmax():] < peak * 10 ** (-30 / 20))[0]
            length = (below[0] if len(below) else len(rms)) / 100
            spectrum = np.abs(np.fft.rfft(seg[:8192] * np.hanning(min(8192, len(seg)))))
            freqs = np.fft.rfftfreq(min(8192, len(seg)), 1 / RATE)
            centroid = float((spectrum * freqs).sum() / (spectrum.sum() + 1e-12))
            row.append((db(energy(seg[:int(0.3 * RATE)])), length, centroid))
        (lo, to, co), (lr, tr, cr) = row
        print(f"{key:3d} {v:3d}   {lo:10.1f}  {lr:8.1f}   {to:14.2f}  {tr:5.2f}   {co:13.0f}  {cr:6.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="+")
    ap.add_argument("--render", default=shutil.which("meadowlights-render") or "build/tools/meadowlights-render")
    ap.add_argument("--bank")
    ap.add_argument("--keep", help="keep the renders in this folder")
    ap.add_argument("--velocity", action="store_true")
    ap.add_argument("--drums", action="store_true", help="per drum key of channel 10: level, length, brightness")
    args = ap.parse_args()
    tmp = args.keep or tempfile.mkdtemp(prefix="gm-compare-")
    os.makedirs(tmp, exist_ok=True)
    try:
        for mid in args.files:
            (velocity if args.velocity else drum_keys if args.drums else compare)(args, mid, tmp)
    finally:
        if not args.keep:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
