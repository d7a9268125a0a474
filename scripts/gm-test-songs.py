#!/usr/bin/python3
"""Writes General MIDI test songs for tuning the built-in bank with scripts/gm-compare.py.

    scripts/gm-test-songs.py OUT_DIR

Typical arrangements, each about half a minute: band.mid (drums, bass, guitar,
piano, lead, strings), piano.mid (a solo piano from pianissimo to fortissimo
with the sustain pedal), orchestra.mid (strings, woodwinds, brass, timpani,
swells through expression), bends.mid (a lead that bends by the default range
and by a range set through RPN 0, instruments panned hard left and right) and
velocity.mid (one note per family at velocity 16 and at 127, for the dynamic
range), drumkit.mid (drum keys one by one, at velocity 127 and 40) and
loud.mid (a dense arrangement at full volume and near-full velocity, for the
master level's headroom). The notes are fixed by a seeded generator, so the
files are the same on every run.
"""
import os
import random
import sys

import mido

TPB = 480
BAR = 4 * TPB


class Song:
    def __init__(self, tempo_bpm=120):
        self.events = {}  # channel -> list of (tick, order, message)
        self.tempo = mido.bpm2tempo(tempo_bpm)
        self.order = 0

    def add(self, ch, tick, msg):
        self.order += 1
        self.events.setdefault(ch, []).append((tick, self.order, msg.copy(channel=ch)))

    def setup(self, ch, program, volume=100, pan=64, expression=None, reverb=None):
        self.add(ch, 0, mido.Message("program_change", program=program))
        self.add(ch, 0, mido.Message("control_change", control=7, value=volume))
        self.add(ch, 0, mido.Message("control_change", control=10, value=pan))
        if expression is not None:
            self.add(ch, 0, mido.Message("control_change", control=11, value=expression))
        if reverb is not None:
            self.add(ch, 0, mido.Message("control_change", control=91, value=reverb))

    def note(self, ch, tick, key, length, velocity):
        self.add(ch, tick, mido.Message("note_on", note=key, velocity=velocity))
        self.add(ch, tick + length, mido.Message("note_off", note=key, velocity=64))

    def cc(self, ch, tick, control, value):
        self.add(ch, tick, mido.Message("control_change", control=control, value=value))

    def bend(self, ch, tick, value):
        self.add(ch, tick, mido.Message("pitchwheel", pitch=value))

    def save(self, path):
        f = mido.MidiFile(type=1, ticks_per_beat=TPB)
        conductor = mido.MidiTrack()
        conductor.append(mido.MetaMessage("set_tempo", tempo=self.tempo, time=0))
        conductor.append(mido.MetaMessage("time_signature", numerator=4, denominator=4, time=0))
        f.tracks.append(conductor)
        for ch in sorted(self.events):
            track = mido.MidiTrack()
            last = 0
            # Note-offs before note-ons at one tick, as sequencers save them.
            for tick, _, msg in sorted(self.events[ch], key=lambda e: (e[0], e[2].type == "note_on", e[1])):
                track.append(msg.copy(time=tick - last))
                last = tick
            f.tracks.append(track)
        f.save(path)


CHORDS = [[48, 52, 55], [45, 48, 52], [41, 45, 48], [43, 47, 50]]  # C Am F G
SCALE = [0, 2, 4, 5, 7, 9, 11]


def drums(s, bars, rng, start=0):
    for b in range(bars):
        t0 = start + b * BAR
        if b % 4 == 0:
            s.note(9, t0, 49, 240, 110)  # crash
        for beat in range(4):
            t = t0 + beat * TPB
            if beat in (0, 2):
                s.note(9, t, 36, 120, 112)
            if beat in (1, 3):
                s.note(9, t, 38, 120, 104)
            for half in range(2):
                key = 46 if (b % 2 == 1 and beat == 3 and half == 1) else 42
                s.note(9, t + half * 240, key, 120, 84 if half == 0 else 68)
        if b % 4 == 3:  # a fill on the toms
            for i, key in enumerate([50, 48, 47, 45, 43, 41]):
                s.note(9, t0 + 2 * TPB + i * 160, key, 120, 96)
        if b % 2 == 1:
            s.note(9, t0 + TPB // 2, 39, 120, 90)   # clap
            s.note(9, t0 + 3 * TPB, 54, 120, 70)    # tambourine


def band(path):
    rng = random.Random(1)
    s = Song(120)
    s.setup(0, 33, volume=100)            # fingered bass
    s.setup(1, 27, volume=90, pan=40)     # clean guitar
    s.setup(2, 0, volume=92, pan=80)      # piano
    s.setup(3, 81, volume=96)             # saw lead
    s.setup(4, 48, volume=80, pan=64)     # strings
    bars = 16
    drums(s, bars, rng)
    for b in range(bars):
        chord = CHORDS[b % 4]
        t0 = b * BAR
        root = chord[0] - 12
        for e in range(8):
            key = root + (12 if e % 4 == 3 else 0)
            s.note(0, t0 + e * 240, key, 220, 100 + rng.randint(-8, 8))
        for beat in range(4):
            for k in chord:
                s.note(1, t0 + beat * TPB, k + 12, 200, 80 + rng.randint(-6, 6))
        for k in chord:
            s.note(2, t0, k + 12, 2 * TPB - 20, 76)
            s.note(2, t0 + 2 * TPB, k + 12, 2 * TPB - 20, 70)
        s.note(4, t0, chord[0] + 12, BAR - 10, 70)
        s.note(4, t0, chord[2] + 12, BAR - 10, 70)
        if b >= 4:
            for e in range(4):
                degree = rng.choice(SCALE)
                s.note(3, t0 + e * TPB, 72 + degree, TPB - 40, 96 + rng.randint(-10, 10))
    s.save(path)


def piano(path):
    rng = random.Random(2)
    s = Song(84)
    s.setup(0, 0, volume=110)
    bars = 12
    for b in range(bars):
        chord = CHORDS[b % 4]
        t0 = b * BAR
        # pianissimo at the start, fortissimo in the middle, soft at the end
        dyn = [24, 36, 48, 64, 80, 96, 112, 124, 110, 80, 50, 30][b]
        s.cc(0, t0, 64, 127)
        s.cc(0, t0 + BAR - 30, 64, 0)
        for e in range(8):
            key = chord[e % 3] + (12 if e >= 3 else 0) - 12
            s.note(0, t0 + e * 240, key, 200, max(1, min(127, dyn - 10 + rng.randint(-4, 4))))
        for e in range(4):
            key = 72 + chord[e % 3] % 12 + rng.choice([0, 12])
            s.note(0, t0 + e * TPB, key, TPB - 30, max(1, min(127, dyn + rng.randint(-4, 4))))
    s.save(path)


def orchestra(path):
    rng = random.Random(3)
    s = Song(72)
    s.setup(0, 48, volume=100, expression=60)   # string ensemble, swelling
    s.setup(1, 42, volume=100)                  # cello
    s.setup(2, 73, volume=90, pan=80)           # flute
    s.setup(3, 71, volume=90, pan=50)           # clarinet
    s.setup(4, 60, volume=95, pan=70)           # french horn
    s.setup(5, 56, volume=85, pan=56)           # trumpet
    s.setup(6, 47, volume=100)                  # timpani
    s.setup(7, 43, volume=100)                  # contrabass
    bars = 12
    for b in range(bars):
        chord = CHORDS[b % 4]
        t0 = b * BAR
        for i in range(8):
            s.cc(0, t0 + i * 240, 11, min(127, 50 + (b % 4) * 18 + i * 2))
        for k in chord:
            s.note(0, t0, k + 12, BAR - 10, 80)
        s.note(1, t0, chord[0] - 12, 2 * TPB - 10, 84)
        s.note(1, t0 + 2 * TPB, chord[1] - 12, 2 * TPB - 10, 84)
        s.note(7, t0, chord[0] - 24, BAR - 10, 90)
        for e in range(8):
            s.note(2, t0 + e * 240, 79 + rng.choice(SCALE), 220, 80 + rng.randint(-8, 8))
        for e in range(4):
            s.note(3, t0 + e * TPB, 60 + rng.choice(SCALE), TPB - 20, 76)
        if b % 2 == 0:
            s.note(4, t0, chord[1], BAR - 20, 80)
            s.note(4, t0, chord[2], BAR - 20, 80)
        if b % 4 == 3:
            for e in range(3):
                s.note(5, t0 + e * TPB, chord[2] + 12, TPB - 60, 100)
        s.note(6, t0, chord[0] - 12, TPB, 100)
        if b % 2 == 1:
            for e in range(4):
                s.note(6, t0 + 3 * TPB + e * 120, chord[0] - 12, 100, 70 + e * 10)
    s.save(path)


def rpn_bend_range(s, ch, tick, semitones):
    s.cc(ch, tick, 101, 0)
    s.cc(ch, tick, 100, 0)
    s.cc(ch, tick, 6, semitones)
    s.cc(ch, tick, 38, 0)
    s.cc(ch, tick, 101, 127)
    s.cc(ch, tick, 100, 127)


def bends(path):
    rng = random.Random(4)
    s = Song(100)
    s.setup(0, 80, volume=100)          # square lead, bent
    s.setup(1, 29, volume=90, pan=0)    # overdriven guitar, hard left
    s.setup(2, 17, volume=84, pan=127)  # organ, hard right
    s.setup(3, 34, volume=100)          # picked bass
    s.setup(4, 65, volume=90, pan=96)   # sax, bent with a range of 7 semitones
    bars = 12
    drums(s, bars, rng)
    rpn_bend_range(s, 4, 0, 7)
    for b in range(bars):
        chord = CHORDS[b % 4]
        t0 = b * BAR
        for e in range(4):
            s.note(3, t0 + e * TPB, chord[0] - 12, TPB - 40, 100)
            for k in chord:
                s.note(1, t0 + e * TPB, k, TPB - 60, 84)
        for k in chord:
            s.note(2, t0, k + 12, BAR - 20, 80)
        # the lead: a note bent up a whole tone and back, then a vibrato by bend
        key = 72 + rng.choice([0, 4, 7])
        s.note(0, t0, key, BAR - 40, 100)
        for i in range(24):
            x = i / 23
            s.bend(0, t0 + i * 20, int(8191 * min(1.0, 2 * x)))
        for i in range(24):
            s.bend(0, t0 + TPB + i * 20, int(8191 * max(0.0, 1 - 2 * (i / 23))))
        for i in range(32):
            s.bend(0, t0 + 2 * TPB + i * 30, int(2000 * (1 if i % 4 < 2 else -1)))
        s.bend(0, t0 + BAR - 40, 0)
        if b % 2 == 1:
            s.note(4, t0, 67, 2 * TPB, 96)
            for i in range(20):
                s.bend(4, t0 + i * 24, int(-8192 * i / 19))  # down a fifth (7 semitones)
            s.bend(4, t0 + 2 * TPB, 0)
    s.save(path)


def velocity(path):
    s = Song(60)
    families = [0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120]
    # channel 16 stays free: the built-in bank moves its music elsewhere
    channels = [c for c in range(15) if c != 9] + [14]
    t = 0
    for ch, program in zip(channels, families):
        s.add(ch, t, mido.Message("program_change", program=program))
        s.cc(ch, t, 7, 127)
        for v in (16, 127):  # the quiet notes first, so no loud tail lies under them
            for key in (48, 60, 72):
                s.note(ch, t, key, TPB, v)
                t += 2 * TPB
        t += 4 * TPB
    # the drum kit: kick, snare, closed hi-hat, crash
    for v in (127, 16):
        for key in (36, 38, 42, 49):
            s.note(9, t, key, TPB // 4, v)
            t += 2 * TPB
    s.save(path)


def drumkit(path):
    s = Song(60)
    s.setup(9, 0, volume=127)
    t = 0
    for key in (36, 38, 39, 42, 44, 46, 45, 50, 49, 51, 57, 54, 56, 63, 75, 81):
        for v in (127, 40):
            s.note(9, t, key, TPB // 4, v)
            t += 2 * TPB
    s.save(path)


def loud(path):
    rng = random.Random(5)
    s = Song(140)
    programs = [(0, 33), (1, 29), (2, 0), (3, 81), (4, 48), (5, 61), (6, 19), (7, 89)]  # brass, organ, pad too
    for ch, program in programs:
        s.setup(ch, program, volume=127, expression=127, pan=[64, 20, 108, 64, 40, 88, 64, 64][ch])
    s.setup(9, 0, volume=127, expression=127)
    bars = 16
    for b in range(bars):
        t0 = b * BAR
        s.note(9, t0, 49, 240, 127)
        for e in range(8):
            t = t0 + e * 240
            s.note(9, t, 36 if e % 2 == 0 else 38, 120, 127)
            s.note(9, t, 42, 100, 120)
            s.note(9, t + 120, 42, 100, 110)
        chord = CHORDS[b % 4]
        for e in range(8):
            s.note(0, t0 + e * 240, chord[0] - 12, 220, 127)
            for k in chord:
                s.note(1, t0 + e * 240, k, 200, 124)
        for k in chord:
            for ch, shift in ((2, 12), (4, 12), (5, 0), (6, 0), (7, 12)):
                s.note(ch, t0, k + shift, BAR - 10, 120 + rng.randint(0, 7))
                s.note(ch, t0, k + shift + 12, BAR - 10, 120 + rng.randint(0, 7))
        for e in range(8):
            s.note(3, t0 + e * 240, 72 + rng.choice(SCALE), 220, 127)
    s.save(path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in [("band", band), ("piano", piano), ("orchestra", orchestra), ("bends", bends),
                       ("velocity", velocity), ("drumkit", drumkit), ("loud", loud)]:
        make(os.path.join(out, name + ".mid"))
        print(os.path.join(out, name + ".mid"))


if __name__ == "__main__":
    main()
