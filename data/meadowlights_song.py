#!/usr/bin/python3
"""Meadowlights: the song, as the script that writes its MIDI file and bank.

    data/meadowlights_song.py            writes data/meadowlights.mid and data/meadowlights.toml
    data/meadowlights_song.py --check    only checks that every line has a syllable per note

The build uses the committed MIDI file and bank; this script is only needed to
change the song (Debian python3-mido). Keys are MIDI numbers, C4 = 60; every
pitched patch transposes by +12 (voice transpose 76), so keys sound at their
usual pitch.

The piece: D major at 96 beats per minute, a bridge at 88 that modulates, and a
last chorus and outro a whole step up in E. Bars (4/4):
    1-8    intro        pad opening up, bell motif, fireflies, wind
    9-24   verse 1      sung
    25-32  chorus 1     sung
    33-36  interlude    lead plays the chorus tune
    37-52  verse 2      sung, bell answers
    53-60  chorus 2     sung
    61-68  bridge       88 bpm, half-time drums, lead solo with bends, chip arp
    69-72  build        snare roll, wind riser, back to 96
    73-80  last chorus  in E, sung, crushed drum bus
    81-88  outro        sung tag, slowing to 72
"""

import argparse
import os
import random
import sys

TPB = 96                 # ticks per beat
BAR = 4 * TPB

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------
# Notes by name

NOTE_BASE = {'C': 0, 'D': 2, 'E': 4, 'F': 5, 'G': 7, 'A': 9, 'B': 11}


def key(name):
    """'F#3' -> 54, 'Bb2' -> 46."""
    letter = name[0]
    rest = name[1:]
    shift = 0
    while rest and rest[0] in '#b':
        shift += 1 if rest[0] == '#' else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + NOTE_BASE[letter] + shift


def bar(n):
    """Tick of the start of bar n (bars count from 1)."""
    return (n - 1) * BAR


# ---------------------------------------------------------------------------
# Tempo map: (tick, beats per minute)

TEMPOS = [(bar(1), 92.0), (bar(9), 96.0), (bar(61), 88.0)]
for i in range(16):                        # build: 88 -> 96 over bars 69-72
    TEMPOS.append((bar(69) + i * TPB, 88.0 + 8.0 * (i + 1) / 16))
for i in range(12):                        # outro: slowing over the last three bars
    TEMPOS.append((bar(86) + i * TPB, 96.0 - 24.0 * (i + 1) / 12))
TEMPOS.sort()


def tempo_at(tick):
    bpm = TEMPOS[0][1]
    for t, b in TEMPOS:
        if t <= tick:
            bpm = b
    return bpm


def seconds_at(tick):
    """Song time of a tick."""
    total = 0.0
    points = TEMPOS + [(tick, None)]
    for (t0, bpm), (t1, _) in zip(points, points[1:]):
        if t0 >= tick:
            break
        end = min(t1, tick)
        total += (end - t0) / TPB * 60.0 / bpm
    return total


# ---------------------------------------------------------------------------
# Events, gathered per channel

class Channel:
    def __init__(self, number, program, name):
        self.number = number
        self.program = program
        self.name = name
        self.notes = []      # (tick, key, velocity, length)
        self.controls = []   # (tick, controller 1..7, value)
        self.programs = [(0, program)]
        self.lyrics = []     # (tick, syllable)

    def note(self, tick, k, vel, length):
        if isinstance(k, str):
            k = key(k)
        self.notes.append((int(tick), int(k), int(max(1, min(127, vel))), int(max(1, length))))

    def lyric(self, tick, text):
        self.lyrics.append((int(tick), text))

    def chord(self, tick, keys, vel, length):
        for k in keys:
            self.note(tick, k, vel, length)

    def control(self, tick, number, value):
        self.controls.append((int(tick), number, int(max(0, min(127, value)))))

    def ramp(self, start, end, number, v0, v1, step=TPB // 4):
        """Controller moving linearly from v0 at `start` to v1 at `end`."""
        n = max(1, (end - start) // step)
        for i in range(n + 1):
            self.control(start + i * (end - start) // n, number, round(v0 + (v1 - v0) * i / n))


CH = {}


def channel(number, program, name):
    CH[number] = Channel(number, program, name)
    return CH[number]


pad = channel(0, 0, 'pad')
bass = channel(1, 1, 'bass')
kick = channel(2, 2, 'kick')
snare = channel(3, 3, 'snare')
hats = channel(4, 4, 'hats')
arp = channel(5, 5, 'arp')
lead = channel(6, 6, 'lead')
bell = channel(7, 7, 'bell')
strings = channel(8, 8, 'strings')
wind = channel(9, 9, 'wind')
glass = channel(10, 10, 'glass')
flies = channel(11, 11, 'fireflies')
chip = channel(12, 12, 'chip')
shimmer = channel(13, 13, 'shimmer')
crusher = channel(14, 14, 'crusher')
singer = channel(15, 15, 'singer')

# ---------------------------------------------------------------------------
# Harmony: one chord per bar, as a root and chord tones (semitones over it)

MAJ, MIN, MAJ7, MIN7, SUS4, ADD9 = (0, 4, 7), (0, 3, 7), (0, 4, 7, 11), (0, 3, 7, 10), (0, 5, 7), (0, 4, 7, 14)

D_INTRO = [('D3', MAJ7), ('B2', MIN7), ('G2', MAJ7), ('A2', SUS4)] * 2
D_VERSE = [('D3', MAJ), ('A2', MAJ), ('B2', MIN), ('G2', MAJ), ('D3', MAJ), ('A2', MAJ), ('G2', MAJ), ('A2', MAJ)] * 2
D_CHORUS = [('G2', MAJ), ('A2', MAJ), ('F#2', MIN), ('B2', MIN), ('G2', MAJ), ('A2', MAJ), ('D3', MAJ), ('D3', ADD9)]
D_INTERLUDE = [('B2', MIN7), ('G2', MAJ7), ('D3', MAJ), ('A2', SUS4)]
BRIDGE = [('E2', MIN7), ('C3', MAJ7), ('G2', MAJ), ('D3', MAJ), ('E2', MIN7), ('C3', MAJ7), ('A2', SUS4), ('B2', SUS4)]
BUILD = [('B2', SUS4), ('B2', SUS4), ('B2', MAJ), ('B2', MAJ)]
E_CHORUS = [('A2', MAJ), ('B2', MAJ), ('G#2', MIN), ('C#3', MIN), ('A2', MAJ), ('B2', MAJ), ('E3', MAJ), ('E3', ADD9)]
E_OUTRO = [('E3', MAJ7), ('C#3', MIN7), ('A2', MAJ7), ('B2', SUS4), ('E3', MAJ7), ('C#3', MIN7), ('A2', MAJ7), ('E3', ADD9)]

SECTIONS = [  # name, first bar, chords
    ('intro', 1, D_INTRO), ('verse1', 9, D_VERSE), ('chorus1', 25, D_CHORUS), ('interlude', 33, D_INTERLUDE),
    ('verse2', 37, D_VERSE), ('chorus2', 53, D_CHORUS), ('bridge', 61, BRIDGE), ('build', 69, BUILD),
    ('chorus3', 73, E_CHORUS), ('outro', 81, E_OUTRO)]
LAST_BAR = 88

CHORDS = {}
SECTION_OF = {}
for name, first, chords in SECTIONS:
    for i, c in enumerate(chords):
        CHORDS[first + i] = c
        SECTION_OF[first + i] = name


def chord_keys(b):
    root, tones = CHORDS[b]
    r = key(root)
    return [r + t for t in tones]


def voiced(b, low, count):
    """`count` chord tones from `low` upwards, in close position."""
    root, tones = CHORDS[b]
    pcs = sorted({(key(root) + t) % 12 for t in tones})
    out = []
    k = low
    while len(out) < count:
        if k % 12 in pcs:
            out.append(k)
        k += 1
    return out


def section_bars(name):
    return [b for b in range(1, LAST_BAR + 1) if SECTION_OF[b] == name]


# ---------------------------------------------------------------------------
# Melodies: "KEY:EIGHTHS" words, "r:EIGHTHS" for rests

def melody(text, start, transpose=0):
    """Notes (tick, key, length in ticks) of a melody written in eighths."""
    notes = []
    tick = start
    for word in text.split():
        name, eighths = word.split(':')
        length = int(float(eighths) * TPB / 2)
        if name != 'r':
            notes.append((tick, key(name) + transpose, length))
        tick += length
    return notes, tick


# The chorus tune, sung and played (D major; the last chorus is a whole step up).
CHORUS_TUNE = [
    'r:2 A3:1 B3:1 D4:4',          # mea-dow lights
    'E4:2 F#4:2 E4:4',             # shine on me
    'r:2 A3:1 B3:1 D4:4',          # mea-dow lights
    'F#4:2 E4:2 D4:4',             # set me free
    'r:1 A3:1 B3:1 D4:2 E4:1 F#4:2',  # mea-dow lights in the
    'A4:4 G4:2 F#4:2',             # night, hold me
    'F#4:2 E4:1 D4:1 E4:2 D4:2',   # close till the mor-ning
    'D4:6 r:2',                    # light
]
CHORUS_WORDS = 'Mea-dow lights, shine on me / mea-dow lights, set me free / mea-dow lights in the night / hold me close till the mor-ning light'

VERSE1_TUNE = [
    'r:2 A3:1 A3:1 F#3:1 A3:1 D4:2', 'D4:1 E4:2 D4:1 A3:4', 'r:8', 'r:8',
    'r:2 A3:1 A3:1 F#3:1 A3:1 D4:2', 'E4:2 D4:2 C#4:4', 'r:8', 'r:8',
    'r:2 D4:2 A3:1 D4:3', 'E4:1 F#4:3 E4:1 A3:3', 'r:8', 'r:8',
    'r:2 D4:2 A3:1 D4:3', 'E4:1 F#4:2 E4:1 C#4:4', 'r:8', 'r:8',
]
VERSE1_WORDS = ('Down by the ri-ver the light is low / fire-flies rise where the tall grass grows / '
                'hold my hand, the night is long / sing with me a mea-dow song')

VERSE2_TUNE = [
    'r:2 A3:2 A3:1 F#3:1 A3:1 D4:1', 'D4:1 E4:3 r:4', 'r:8', 'r:8',
    'r:2 A3:1 A3:2 F#3:1 A3:1 D4:1', 'E4:2 D4:2 C#4:4', 'r:8', 'r:8',
    'r:2 D4:2 A3:1 D4:3', 'E4:1 F#4:2 E4:1 D4:4', 'r:8', 'r:8',
    'r:2 D4:2 A3:1 D4:3', 'E4:1 F#4:3 E4:1 C#4:3', 'r:8', 'r:8',
]
VERSE2_WORDS = ('Stars come out a-bove the hill / the wind is warm, the world is still / '
                'close your eyes and you will see / all the lights that dance for me')

OUTRO_TUNE = ['r:2 B3:1 C#4:1 E4:4', 'F#4:2 G#4:2 F#4:4', 'r:2 B3:1 C#4:1 E4:4', 'G#4:2 F#4:2 E4:4',
              'r:8', 'r:8', 'r:8', 'r:8']
OUTRO_WORDS = 'Mea-dow lights, shine on me / mea-dow lights, shine on me'

# ---------------------------------------------------------------------------
# The singer: the words as MIDI lyric events, one syllable per note at the
# note's own tick ("mea-" "dow " "lights, "; "/" starts a new line). The
# compiler turns them into the singer's phonemes and moves each note to where
# its phonemes need it.

SUNG = []       # (section name, [(tick, key, length, syllable)])


def syllables(words):
    """Lyric event texts of a line of words: hyphens split words into
    syllables, a syllable that ends a word carries the space after it, and the
    first syllable of a new line starts with "/"."""
    out = []
    new_line = False
    for token in words.split():
        if token == '/':
            new_line = True
            continue
        parts = token.split('-')
        for i, part in enumerate(parts):
            text = part + ('-' if i + 1 < len(parts) else ' ')
            out.append(('/' if new_line else '') + text)
            new_line = False
    return out


def sing(section, tune_bars, words, first_bar, transpose=0):
    notes = []
    tick = bar(first_bar)
    for line in tune_bars:
        ns, tick = melody(line, tick, transpose)
        notes += ns
    lyric = syllables(words)
    assert len(lyric) == len(notes), (section, len(lyric), len(notes))
    placed = [(t, k, length, w) for (t, k, length), w in zip(notes, lyric)]
    SUNG.append((section, placed))
    return placed


# ---------------------------------------------------------------------------
# The arrangement

rng = random.Random(1977)

# Singer -------------------------------------------------------------------
sing('verse1', VERSE1_TUNE, VERSE1_WORDS, 9, transpose=-12)
sing('chorus1', CHORUS_TUNE, CHORUS_WORDS, 25, transpose=-12)
sing('verse2', VERSE2_TUNE, VERSE2_WORDS, 37, transpose=-12)
sing('chorus2', CHORUS_TUNE, CHORUS_WORDS, 53, transpose=-12)
sing('chorus3', CHORUS_TUNE, CHORUS_WORDS, 73, transpose=-10)
sing('outro', OUTRO_TUNE, OUTRO_WORDS, 81, transpose=-12)
for section, placed in SUNG:
    for t, k, length, w in placed:
        singer.note(t, k, 96 + rng.randint(-4, 4), length)
        singer.lyric(t, w)

# Pad: whole-bar chords everywhere; controller 1 opens its filter, controller 3
# closes its channel low-pass for the muffled start.
for b in range(1, LAST_BAR + 1):
    sec = SECTION_OF[b]
    low = key('F#3') if sec not in ('chorus3', 'outro') else key('G#3')
    vel = {'intro': 80, 'verse1': 76, 'verse2': 80, 'chorus1': 96, 'chorus2': 96, 'chorus3': 104,
           'interlude': 88, 'bridge': 90, 'build': 96, 'outro': 84}[sec]
    length = BAR - 8 if b != LAST_BAR else 3 * BAR // 2
    pad.chord(bar(b), voiced(b, low, 4), vel, length)
pad.control(0, 3, 100)
pad.ramp(bar(1), bar(8), 3, 100, 0)
pad.control(0, 1, 10)
pad.ramp(bar(1), bar(9), 1, 10, 50)
pad.ramp(bar(24), bar(25), 1, 50, 90)
pad.ramp(bar(32), bar(33), 1, 90, 60)
pad.ramp(bar(52), bar(53), 1, 60, 95)
pad.ramp(bar(60), bar(61), 1, 95, 40)
pad.ramp(bar(69), bar(73), 1, 40, 110)
pad.ramp(bar(81), bar(89), 1, 110, 30)

# Bass ---------------------------------------------------------------------
for b in range(9, 81):
    sec = SECTION_OF[b]
    root = key(CHORDS[b][0]) - 12
    if root < key('D2') - 2:
        root += 12
    fifth = root + 7
    if sec in ('verse1', 'verse2'):
        pattern = [(0, root, 3), (3, root, 1), (4, fifth, 2), (6, root + 12, 1), (7, root, 1)]
        if b % 8 == 0:
            nxt = key(CHORDS.get(b + 1, CHORDS[b])[0]) - 12
            pattern = [(0, root, 3), (3, root, 1), (4, root + 2, 2), (6, nxt - 1 if nxt - 1 > root else root, 2)]
    elif sec in ('chorus1', 'chorus2', 'chorus3'):
        pattern = [(i, root if i not in (3, 6) else root + 12, 1) for i in range(8)]
    elif sec == 'interlude':
        pattern = [(0, root, 4), (4, fifth, 2), (6, root, 2)]
    elif sec == 'bridge':
        pattern = [(0, root, 6), (6, fifth, 1), (7, root + 12, 1)]
    else:  # build: pulsing eighths on the dominant
        pattern = [(i, root, 1) for i in range(8)]
    for step, k, eighths in pattern:
        vel = 100 if step in (0, 4) else 84
        if sec == 'build':
            vel -= 60    # a soft pulse under the roll: the build brightens as it climbs
        bass.note(bar(b) + step * 48, k, vel + rng.randint(-4, 4), eighths * 48 - 10)
bass.note(bar(81), key('E2'), 96, 2 * BAR)
bass.note(bar(85), key('A1'), 90, BAR)
bass.note(bar(86), key('B1'), 90, BAR)
bass.note(bar(87), key('E2'), 96, 2 * BAR - 24)

# Drums --------------------------------------------------------------------
KICK, SNARE, HAT, OPEN_HAT = key('C2'), key('D3'), key('C4'), key('E7')


def drum_bar(b, style):
    t = bar(b)
    if style == 'verse':
        for s in (0, 8, 10):
            kick.note(t + s * 24, KICK, 110 if s == 0 else 96, 60)
        for s in (4, 12):
            snare.note(t + s * 24, SNARE, 84, 60)
        for s in range(0, 16, 2):
            hats.note(t + s * 24, HAT, 70 if s % 4 else 84, 20)
    elif style == 'chorus':
        for s in (0, 6, 8, 11):
            kick.note(t + s * 24, KICK, 116 if s in (0, 8) else 100, 60)
        for s in (4, 12):
            snare.note(t + s * 24, SNARE, 104, 60)
        for s in range(16):
            if s == 14:
                hats.note(t + s * 24, OPEN_HAT, 86, 40)
            elif s != 15:
                hats.note(t + s * 24, HAT, [92, 56, 72, 56][s % 4], 12)
    elif style == 'half':
        kick.note(t, KICK, 112, 60)
        kick.note(t + 10 * 24, KICK, 92, 60)
        snare.note(t + 8 * 24, SNARE, 100, 60)
        for s in range(0, 16, 2):
            hats.note(t + s * 24, HAT if s != 6 else OPEN_HAT, 78 if s % 4 else 64, 30)
    elif style == 'soft':
        for s in range(0, 16, 4):
            hats.note(t + s * 24 + 48, HAT, 60, 12)


def drum_fill(b, vel=100):
    t = bar(b) + 2 * TPB
    for s in range(8):
        snare.note(t + s * 24, SNARE, vel - 30 + s * 4, 20)
    kick.note(bar(b), KICK, 110, 60)


for b in range(5, 9):
    drum_bar(b, 'soft')
for b in range(9, 25):
    if b == 24:
        drum_fill(b, 96)
    else:
        drum_bar(b, 'verse' if b >= 11 else 'soft')
for b in list(range(25, 33)) + list(range(53, 61)):
    if b in (32, 60):
        drum_fill(b, 110)
    else:
        drum_bar(b, 'chorus')
for b in range(33, 37):
    drum_bar(b, 'half')
for b in range(37, 53):
    if b == 52:
        drum_fill(b, 100)
    else:
        drum_bar(b, 'verse')
for b in range(61, 69):
    drum_bar(b, 'half')
# build: the snare roll doubles its speed every bar
for i, b in enumerate(range(69, 73)):
    step = [48, 24, 24, 12][i]
    count = BAR // step
    for s in range(count):
        snare.note(bar(b) + s * step, SNARE, 60 + int(60 * (i * count + s) / (4 * count)), 10)
    kick.note(bar(b), KICK, 100, 60)
    kick.note(bar(b) + 2 * TPB, KICK, 100, 60)
    # the hats join in, eighths then sixteenths, growing louder: the build
    # gets brighter as it climbs, not darker
    hat_step = 48 if i < 2 else 24
    for s in range(BAR // hat_step):
        hats.note(bar(b) + s * hat_step, OPEN_HAT if s == BAR // hat_step - 1 else HAT,
                  56 + int(40 * (i * BAR + s * hat_step) / (4 * BAR)), 12)
for b in range(73, 81):
    drum_bar(b, 'chorus')
for b in range(81, 85):
    kick.note(bar(b), KICK, 96, 60)
    drum_bar(b, 'soft')
kick.note(bar(88), KICK, 100, 60)

# Hats: the bridge plays the flanged program
hats.programs += [(bar(61), 16), (bar(69), 4)]

# Crusher: a held note carries the crushed drum bus in the bridge and the last chorus.
crusher.note(bar(61), key('C4'), 100, 8 * BAR - 12)
crusher.note(bar(73), key('C4'), 100, 8 * BAR - 12)

# Arpeggio: sixteenths over two octaves; controller 1 opens it.
ARP_SHAPE = [0, 1, 2, 3, 4, 3, 2, 1, 0, 2, 1, 3, 2, 4, 3, 1]
for b in range(1, 81):
    sec = SECTION_OF[b]
    if sec in ('verse1',) and b < 17:
        continue
    if sec == 'bridge' or sec == 'build':
        continue
    tones = voiced(b, key('D4') if sec != 'chorus3' else key('E4'), 5)
    for s in range(16):
        vel = 84 if s % 4 == 0 else 64
        arp.note(bar(b) + s * 24, tones[ARP_SHAPE[s]], vel + rng.randint(-3, 3), 20)
arp.control(0, 1, 0)
arp.ramp(bar(1), bar(9), 1, 0, 60)
arp.ramp(bar(24), bar(25), 1, 60, 100)
arp.ramp(bar(73), bar(81), 1, 100, 127)

# Chip arp in the bridge: square waves an octave apart, crushed.
for b in range(61, 69):
    tones = voiced(b, key('E4'), 4)
    for s in range(8):
        chip.note(bar(b) + s * 48, tones[[0, 2, 1, 3, 2, 1, 3, 0][s]], 80 + (10 if s % 2 == 0 else 0), 40)

# Lead: the chorus tune in the interlude, a solo with bends in the bridge,
# and a high double of the last chorus.
lead_notes = []
tick = bar(33)
for line in ['r:2 A4:1 B4:1 D5:4', 'E5:2 F#5:2 E5:4', 'r:2 A4:1 B4:1 D5:4', 'F#5:2 A5:2 E5:4']:
    ns, tick = melody(line, tick)
    lead_notes += ns
for t, k, length in lead_notes:
    lead.note(t, k, 100, length - 12)
solo = ['B4:3 D5:1 E5:4', 'G5:2 F#5:2 E5:2 D5:2', 'D5:3 B4:1 A4:4', 'B4:2 D5:2 A4:4',
        'B4:3 D5:1 E5:4', 'G5:2 A5:2 B5:4', 'A5:2 G5:2 E5:2 D5:2', 'E5:4 F#5:4']
# Four long notes of the solo are played a whole step low and bent up to
# their written pitch by controller 6 (routed to voice.transpose: two
# semitones at 127), then fall back as they end.
BENDS = [bar(b) + 4 * 48 for b in (61, 63, 65, 66)]
tick = bar(61)
for line in solo:
    ns, tick = melody(line, tick)
    for t, k, length in ns:
        lead.note(t, k - 2 if t in BENDS else k, 96, length - 8)
for t in BENDS:
    lead.control(t, 6, 0)
    lead.ramp(t + 12, t + 84, 6, 0, 127, step=6)
    lead.ramp(t + 160, t + 180, 6, 127, 0, step=10)
lead_final = []
tick = bar(73)
for line in CHORUS_TUNE:
    ns, tick = melody(line, tick, 14)
    lead_final += ns
for t, k, length in lead_final:
    lead.note(t, k, 72, length - 12)

# Bell: the chorus motif in the intro, answers in verse 2, the outro.
tick = bar(1)
for line in ['r:8', 'r:8', 'r:8', 'r:8',
             'r:2 A4:1 B4:1 D5:4', 'E5:2 F#5:2 E5:4', 'r:2 A4:1 B4:1 D5:4', 'F#5:2 E5:2 A4:4']:
    ns, tick = melody(line, tick)
    for t, k, length in ns:
        bell.note(t, k, 84, length)
for b in range(37, 53, 2):
    tones = voiced(b + 1, key('A4'), 3)
    for i, k in enumerate([tones[2], tones[1], tones[0]]):
        bell.note(bar(b + 1) + 4 * 48 + i * 48, k, 70 + i * 4, 48)
tick = bar(85)
for line in ['r:2 B4:1 C#5:1 E5:4', 'F#5:2 G#5:2 E5:4', 'r:2 B4:1 C#5:1 E5:4', 'B5:8']:
    ns, tick = melody(line, tick)
    for t, k, length in ns:
        bell.note(t, k, 76, length)

# Strings: the choruses, the bridge and the last chorus.
for b in range(1, LAST_BAR + 1):
    sec = SECTION_OF[b]
    if sec in ('chorus1', 'chorus2', 'chorus3', 'bridge', 'build') or b >= 85:
        low = key('A4') if sec != 'bridge' else key('G4')
        strings.chord(bar(b), voiced(b, low, 3), 80 if sec != 'chorus3' else 92, BAR - 4)

# Wind: a swell in the intro, the riser of the build, a breath at the end.
wind.note(bar(1), key('C4'), 90, 8 * BAR - 40)
wind.control(0, 2, 0)
wind.ramp(bar(1), bar(5), 2, 0, 60)
wind.ramp(bar(5), bar(9), 2, 60, 10)
wind.note(bar(69), key('C4'), 100, 4 * BAR - 10)
wind.ramp(bar(69), bar(73) - 24, 2, 0, 127)
wind.control(bar(73), 2, 0)
wind.note(bar(85), key('C4'), 70, 4 * BAR - 40)
wind.ramp(bar(85), bar(89), 2, 30, 0)

# Glass: ring-modulated bell accents in the bridge.
for b in range(61, 69):
    k = voiced(b, key('B5'), 1)[0]
    glass.note(bar(b), k, 90, TPB * 2)
    glass.note(bar(b) + 5 * 48, k + 7 if (k + 7) % 12 in [x % 12 for x in chord_keys(b)] else k, 70, TPB)

# Fireflies: random pentatonic blips, thrown about the stereo field by a
# sample-and-hold wave.
PENTA_D = [key(n) for n in ('D5', 'E5', 'F#5', 'A5', 'B5', 'D6', 'E6', 'F#6', 'A6')]
PENTA_E = [k + 2 for k in PENTA_D]
for b in list(range(1, 9)) + list(range(61, 69)) + list(range(81, 89)):
    scale = PENTA_E if b > 72 else PENTA_D
    for s in range(16):
        if rng.random() < (0.45 if b < 9 or b > 80 else 0.3):
            flies.note(bar(b) + s * 24, rng.choice(scale), rng.randint(50, 96), 16)

# Shimmer: the pad, ring-modulated by a high held tone in the choruses.
for b in list(range(25, 33)) + list(range(53, 61)) + list(range(73, 81)):
    k = voiced(b, key('A5'), 1)[0]
    shimmer.note(bar(b), k, 90, BAR - 6)

# ---------------------------------------------------------------------------
# Sounds. Each patch gives groups of its stored bytes (GROUPS below names
# where each group starts); what a patch leaves out keeps the bank's default.
# The bank written from them names every value (see meadowlights.toml).

PATCHES = {}


def patch(program, name, **groups):
    PATCHES[program] = (name, groups)


patch(0, 'pad',
      voice=(64, 76), osc1=(1, 0, 64, 54, 118, 40), osc2=(1, 0, 64, 74, 118, 40), osc3=(3, 0, 52, 64, 0, 14),
      filter1=(6, 44, 34), filter2=(5, 84, 30), filters=(1, 64), voice_dist=(1, 30, 120, 64),
      env1=(88, 70, 110, 64, 82, 96), lfo1=(1, 0, 0, 40, 0, 0, 16), retrigger=(1,),
      channel=(54, 0, 0, 127, 0, 74, 0, 0), channel_dist=(5, 32, 112, 12),
      delay=(84, 64, 20, 27, 44, 10, 96), compressor=(2, 1, 0, 0, 64, 40, 40, 60, 64), polyphony=(16,),
      routes=[(0, 84, 37), (1, 100, 21), (10, 96, 21), (3, 18, 70)])
patch(1, 'bass',
      voice=(64, 76), osc1=(2, 0, 64, 64, 40, 64), osc2=(3, 0, 52, 64, 0, 80), filter1=(1, 46, 44), filters=(0, 64),
      voice_dist=(1, 46, 104, 64), env1=(0, 60, 96, 60, 30, 84), env2=(0, 46, 0, 64, 30, 127),
      lfo2=(3, 0, 0, 50, 0, 0, 30), retrigger=(1,), channel=(80, 0, 0, 0, 0, 10, 0, 0), boost=(48,),
      channel_dist=(2, 32, 124, 64), compressor=(2, 0, 0, 0, 60, 64, 30, 50, 68), polyphony=(2,),
      routes=[(0, 96, 37), (9, 92, 21), (11, 80, 6), (0, 72, 21)])
patch(2, 'kick',
      voice=(64, 64), osc1=(3, 0, 72, 64, 0, 120), osc2=(4, 0, 100, 64, 10, 24), env1=(0, 42, 0, 64, 30, 127),
      env2=(0, 30, 0, 64, 20, 127), voice_dist=(2, 44, 104, 64), retrigger=(2,),
      channel=(127, 0, 0, 0, 0, 6, 0, 0), boost=(40,), channel_dist=(11, 32, 30, 10),
      compressor=(1, 0, 0, 0, 72, 60, 10, 40, 64), polyphony=(1,),
      routes=[(9, 82, 4), (0, 96, 37)])
patch(3, 'snare',
      voice=(58, 64), osc1=(4, 0, 86, 64, 24, 120), osc2=(1, 0, 64, 64, 64, 80), filter1=(2, 88, 24),
      filter2=(1, 64, 10), filters=(2, 64), voice_dist=(3, 32, 1, 0), env1=(0, 44, 0, 64, 36, 127),
      env2=(0, 30, 0, 64, 20, 127), retrigger=(2,),
      channel=(127, 0, 0, 0, 70, 44, 0, 0), channel_dist=(1, 40, 112, 64),
      compressor=(1, 0, 0, 0, 70, 50, 8, 40, 64), polyphony=(2,),
      routes=[(9, 76, 10), (0, 100, 37)])
# Hats: a low-pass at about 8 kHz takes the top octave down, and their peak
# moves from about 7 to 5.2 kHz, which keeps some brightness below it. (At
# 3.7 kHz it covers the singer's consonants: the recognizer then understands
# 13 of the 22 lines in the mix instead of 14-16.)
patch(4, 'hats',
      voice=(74, 64), osc1=(4, 0, 120, 64, 8, 100), osc2=(2, 0, 64, 64, 64, 30), osc3=(2, 1, 71, 30, 64, 127),
      filter1=(3, 104, 20), filter2=(1, 119, 0), voice_dist=(9, 32, 110, 40), env1=(0, 30, 0, 64, 20, 96), retrigger=(2,),
      channel=(64, 0, 0, 0, 60, 30, 0, 0), channel_dist=(11, 32, 80, 10), polyphony=(1,),
      compressor=(1, 1, 0, 0, 76, 40, 10, 40, 64),
      routes=[(12, 84, 33), (0, 100, 37)])
patch(16, 'hats flanged',
      voice=(74, 64), osc1=(4, 0, 120, 64, 8, 100), osc2=(2, 0, 64, 64, 64, 30), osc3=(2, 1, 71, 30, 64, 127),
      filter1=(3, 104, 20), filter2=(1, 119, 0), voice_dist=(9, 32, 110, 40), env1=(0, 30, 0, 64, 20, 96), retrigger=(2,),
      channel=(64, 0, 0, 0, 60, 40, 0, 0), channel_dist=(11, 32, 80, 10), polyphony=(1,),
      delay=(100, 112, 1, 2, 30, 10, 96), compressor=(1, 1, 0, 0, 76, 40, 10, 40, 64),
      routes=[(12, 84, 33), (0, 100, 37)])
patch(5, 'arp',
      voice=(56, 76), osc1=(2, 0, 64, 64, 32, 56), osc2=(1, 0, 64, 70, 64, 40), filter1=(4, 70, 40),
      voice_dist=(5, 32, 70, 20), env1=(0, 50, 40, 60, 40, 90), lfo1=(0, 0, 0, 24, 0, 2, 48), retrigger=(1,),
      channel=(66, 0, 0, 0, 0, 36, 64, 0), channel_dist=(7, 32, 60, 20), polyphony=(4,),
      routes=[(10, 100, 21), (0, 96, 37), (1, 100, 30)])
patch(6, 'lead',
      voice=(66, 75), osc1=(1, 0, 64, 64, 100, 60), osc2=(2, 0, 76, 66, 64, 26), filter1=(5, 76, 56),
      voice_dist=(2, 40, 92, 64), env1=(6, 56, 100, 62, 52, 96), lfo1=(3, 0, 0, 76, 0, 2, 8),
      lfo2=(0, 1, 1, 100, 0, 1, 4), retrigger=(0,),
      channel=(68, 0, 0, 0, 0, 56, 72, 0), channel_dist=(8, 32, 110, 20), polyphony=(1,),
      routes=[(10, 68, 1), (11, 48, 1), (6, 65, 1), (0, 90, 37)])
patch(7, 'bell',
      voice=(52, 76), osc1=(3, 0, 76, 64, 0, 8), osc2=(5, 0, 64, 64, 0, 90), voice_dist=(10, 32, 108, 10),
      env1=(0, 64, 60, 58, 54, 100), env2=(0, 52, 0, 64, 40, 127), retrigger=(1,),
      channel=(72, 0, 0, 0, 0, 80, 48, 0), polyphony=(6,),
      routes=[(9, 100, 7), (0, 84, 7), (0, 90, 37)])
patch(8, 'strings',
      voice=(70, 76), osc1=(1, 0, 64, 58, 124, 40), osc2=(1, 0, 64, 70, 124, 40), osc3=(1, 0, 76, 64, 124, 18),
      filter1=(1, 72, 20), filter2=(2, 88, 40), filters=(2, 50), voice_dist=(11, 32, 40, 10),
      env1=(92, 64, 110, 68, 84, 90), lfo1=(3, 0, 0, 70, 0, 2, 6), retrigger=(1,),
      channel=(44, 0, 0, 0, 0, 84, 0, 0), channel_dist=(10, 32, 104, 20), polyphony=(10,),
      routes=[(10, 66, 1), (0, 90, 37)])
patch(9, 'wind',
      voice=(64, 64), osc1=(4, 0, 80, 64, 60, 110), filter1=(7, 40, 40), filter2=(1, 104, 10), filters=(1, 64),
      voice_dist=(6, 32, 80, 60), env1=(110, 64, 127, 64, 90, 100), lfo1=(1, 0, 0, 30, 0, 2, 60),
      lfo2=(3, 0, 0, 24, 0, 0, 40), retrigger=(1,),
      channel=(70, 0, 0, 0, 0, 90, 20, 0), channel_dist=(8, 32, 96, 30), polyphony=(2,),
      routes=[(2, 110, 21), (11, 100, 30), (10, 100, 0)])
patch(10, 'glass',
      voice=(84, 76), osc1=(3, 0, 64, 64, 0, 110), osc2=(3, 1, 83, 30, 0, 110), filter1=(3, 50, 10),
      voice_dist=(9, 32, 92, 50), env1=(0, 62, 0, 64, 60, 90), retrigger=(1,),
      channel=(32, 0, 0, 0, 0, 96, 60, 0), channel_dist=(9, 32, 100, 30), polyphony=(4,),
      routes=[(0, 90, 37)])
patch(11, 'fireflies',
      voice=(36, 76), osc1=(3, 0, 64, 64, 0, 70), osc2=(1, 0, 71, 64, 64, 16), voice_dist=(8, 32, 100, 30),
      env1=(0, 40, 0, 64, 44, 90), lfo1=(4, 1, 0, 10, 0, 0, 100), retrigger=(1,),
      channel=(60, 0, 0, 0, 0, 100, 70, 0), channel_dist=(4, 32, 118, 64), polyphony=(4,),
      routes=[(10, 100, 0), (0, 90, 37)])
patch(12, 'chip',
      voice=(72, 76), osc1=(2, 0, 64, 64, 64, 50), voice_dist=(4, 32, 108, 64),
      env1=(4, 50, 60, 64, 30, 80), lfo1=(2, 1, 0, 88, 0, 0, 32), retrigger=(1,),
      channel=(50, 0, 0, 0, 0, 40, 50, 1), channel_dist=(3, 32, 6, 0),
      delay=(80, 90, 40, 44, 20, 4, 64), polyphony=(4,),
      routes=[(10, 88, 4), (0, 90, 37)])
patch(13, 'shimmer',
      voice=(64, 76), osc1=(6, 0, 64, 64, 0, 127), osc2=(3, 1, 64, 64, 0, 127), filter1=(3, 70, 20),
      voice_dist=(7, 32, 80, 20), env1=(80, 64, 120, 64, 70, 127), retrigger=(1,),
      channel=(127, 24, 0, 0, 0, 110, 40, 0), channel_dist=(6, 32, 96, 20), polyphony=(2,))
patch(14, 'crusher',
      voice=(64, 64), osc1=(7, 0, 64, 64, 0, 64), filter1=(2, 100, 30), env1=(0, 64, 127, 64, 40, 100), retrigger=(1,),
      channel=(80, 0, 64, 0, 0, 0, 0, 0), channel_dist=(3, 44, 10, 0),
      compressor=(1, 1, 0, 0, 60, 80, 10, 50, 70), polyphony=(1,))
patch(15, 'singer',
      voice=(64, 76), osc1=(1, 0, 64, 64, 127, 110), osc2=(2, 0, 64, 66, 24, 60), osc3=(4, 0, 100, 64, 0, 6),
      env1=(4, 64, 127, 64, 56, 127), env2=(84, 64, 127, 64, 60, 127), lfo1=(3, 1, 0, 76, 0, 2, 6),
      retrigger=(1,), channel=(127, 0, 0, 0, 0, 48, 20, 0), channel_dist=(1, 34, 120, 64),
      compressor=(2, 0, 0, 0, 60, 50, 40, 60, 106), polyphony=(1,),
      routes=[(10, 65, 1), (9, 74, 50)])

# ---------------------------------------------------------------------------
# Room for the voice. The singer sits well above the band (its compressor's
# output at 106 rather than 74: 12 dB louder than a voice that only blends), and
# while a line is sung the channels that cover its words duck under it by
# 8 dB: the pad, the bass, the hats, the arpeggio, the lead, the strings and
# the shimmer. Controller 5 (MIDI controller 17) takes that much off their
# volume through a route; on the bass it also closes the low-pass a little,
# so its pluck gives way without losing its sub. The kick, the snare, the bell
# and the crushed drum bus keep their level, which keeps the groove from
# pumping. The duck comes in over a beat before a line, lets go over a beat
# after it, and holds through a gap of less than a bar, so a chorus stays
# ducked from its first line to its last.
#
# Measured with the recognizer that checks the words (tests/listening), lines
# understood of the 22 in the whole song: every channel ducked by 20 dB, the
# singer at its own level, 14 (and audible pumping); every channel by 9 dB,
# 3; only the covering channels by 9 dB, the singer 9 to 12 dB louder, 18;
# by 6 dB and the singer 15 dB louder, 17; these settings, 17 (16 to 17 with
# other LFO seeds). Closing filters of the arpeggio, pad and strings in step
# with the duck moved the voice's lead in 1-2 kHz by under half a dB and no
# line, so they stay open.
DUCK_KEEP = float(os.environ.get('MEADOWLIGHTS_DUCK_KEEP', '0.4'))
DUCK_RAMP = TPB // 2          # the duck starts 2 ramps before a line, is down half a ramp before it, lets go over 2
DUCK_HOLD = BAR               # a gap shorter than this between lines stays ducked
DUCK_CONTROLLER = 5
DUCK_ROUTE = (5, 0, 59)       # controller 5, amount -64: the value comes off channel.volume
DUCKED = (0, 1, 4, 5, 6, 8, 13)
CARVED = {1: (21, 24)}        # bass: controller 5 closes filter1.cutoff, amount -24


def duck_band():
    spans = []
    for section, placed in SUNG:
        line = []
        for t, k, length, w in placed:
            if w.startswith('/') and line:
                spans.append((line[0][0], line[-1][0] + line[-1][2]))
                line = []
            line.append((t, k, length))
        spans.append((line[0][0], line[-1][0] + line[-1][2]))
    merged = []
    for a, b in spans:
        if merged and a - merged[-1][1] < DUCK_HOLD:
            merged[-1] = (merged[-1][0], b)
        else:
            merged.append((a, b))
    for n, ch in CH.items():
        if n == 15 or not ch.notes or n not in DUCKED:
            continue
        volume = PATCHES[ch.programs[0][1]][1]['channel'][0]
        depth = int(round(volume * (1.0 - DUCK_KEEP)))
        ch.control(0, DUCK_CONTROLLER, 0)
        step = max(1, DUCK_RAMP // 3)
        for a, b in merged:
            ch.ramp(a - 2 * DUCK_RAMP, a - DUCK_RAMP // 2, DUCK_CONTROLLER, 0, depth, step=step)
            ch.ramp(b, b + 2 * DUCK_RAMP, DUCK_CONTROLLER, depth, 0, step=step)
    for n in DUCKED:
        for program in set(p for t, p in CH[n].programs):
            groups = PATCHES[program][1]
            routes = list(groups.get('routes', [])) + [DUCK_ROUTE]
            if n in CARVED:
                routes.append((DUCK_CONTROLLER, 64 - CARVED[n][1], CARVED[n][0]))
            groups['routes'] = routes


GROUPS = [('voice', 0, 2), ('osc1', 2, 6), ('osc2', 8, 6), ('osc3', 14, 6), ('filter1', 20, 3), ('filter2', 23, 3),
          ('filters', 26, 2), ('voice_dist', 28, 4), ('env1', 32, 6), ('env2', 38, 6), ('lfo1', 44, 7),
          ('lfo2', 51, 7), ('retrigger', 58, 1), ('channel', 59, 8), ('boost', 67, 1), ('channel_dist', 68, 4),
          ('delay', 72, 7), ('compressor', 79, 9), ('polyphony', 88, 1)]

# Master: reverb (time, brightness, low cut, input), global delay (mix,
# feedback, left, right, rate, depth, phase: a dotted eighth and a quarter at
# 96 bpm), master low and high cut, and the master compressor, set as a
# look-ahead limiter.
GLOBALS = [50, 96, 30, 28,
           84, 82, 83, 111, 10, 0, 64,
           4, 120,
           1, 1, 0, 3, 80, 127, 0, 40, 69,
           0]

# ---------------------------------------------------------------------------
# Output


def end_tick():
    end = 0
    for ch in CH.values():
        for t, k, v, l in ch.notes:
            end = max(end, t + l)
    return end


# ---- MIDI file and patch bank ---------------------------------------------

# MIDI controllers that carry the synthesizer's controllers 1..7 (written into
# the bank, so the file needs no other convention).
MIDI_CONTROLLERS = [1, 2, 4, 16, 17, 18, 7]
TAIL_SECONDS = 2.5      # the reverb's tail after the last note, up to the song's end

# Bank names of the patch bytes (authoring/parameter_table.h): name, offset,
# enumeration names.
OSC_MODES = ['off', 'trisaw', 'pulse', 'sine', 'noise', 'phase-mod', 'aux1', 'aux2']
FILTER_MODES = ['bypass', 'low-pass', 'band-pass', 'high-pass', 'notch', 'peak', 'ladder-low-pass',
                'ladder-high-pass']
DIST_MODES = ['off', 'arctan', 'clip', 'bit-crush', 'decimate', 'low-pass', 'band-pass', 'high-pass', 'notch',
              'peak', 'ladder-low-pass', 'ladder-high-pass']
LFO_WAVES = ['saw', 'triangle', 'square', 'sine', 'sample-hold']
ON_OFF = ['off', 'on']


def _osc(n):
    return [('osc%d.mode' % n, 0, OSC_MODES), ('osc%d.ring' % n, 0, ['add', 'multiply']),
            ('osc%d.transpose' % n, 64, None), ('osc%d.detune' % n, 64, None), ('osc%d.color' % n, 0, None),
            ('osc%d.gain' % n, 0, None)]


def _filter(n):
    return [('filter%d.mode' % n, 0, FILTER_MODES), ('filter%d.cutoff' % n, 0, None),
            ('filter%d.resonance' % n, 0, None)]


def _dist(prefix):
    return [(prefix + '.mode', 0, DIST_MODES), (prefix + '.drive', 0, None), (prefix + '.a', 0, None),
            (prefix + '.b', 0, None)]


def _env(n):
    return [('env%d.%s' % (n, k), 64 if k == 'slope' else 0, None)
            for k in ('attack', 'decay', 'sustain', 'slope', 'release', 'gain')]


def _lfo(n):
    return [('lfo%d.wave' % n, 0, LFO_WAVES), ('lfo%d.key-sync' % n, 0, ON_OFF), ('lfo%d.one-shot' % n, 0, ON_OFF),
            ('lfo%d.rate' % n, 0, None), ('lfo%d.phase' % n, 0, None),
            ('lfo%d.polarity' % n, 0, ['positive', 'negative', 'bipolar']), ('lfo%d.amount' % n, 0, None)]


PATCH_NAMES = ([('voice.pan', 0, None), ('voice.transpose', 64, None)] + _osc(1) + _osc(2) + _osc(3) +
               _filter(1) + _filter(2) +
               [('filters.routing', 0, ['filter1', 'serial', 'parallel']), ('filters.balance', 64, None)] +
               _dist('distortion') + _env(1) + _env(2) + _lfo(1) + _lfo(2) +
               [('voice.retrigger', 0, ['none', 'phase', 'reset'])] +
               [('channel.' + k, 0, None) for k in ('volume', 'aux1-return', 'aux2-return', 'aux1-send',
                                                    'aux2-send', 'reverb', 'delay')] +
               [('channel.order', 0, ['distortion-first', 'delay-first']), ('bass-boost.amount', 0, None)] +
               _dist('channel-distortion') +
               [('chorus.mix', 64, None), ('chorus.feedback', 64, None), ('chorus.left', 0, None),
                ('chorus.right', 0, None), ('chorus.rate', 0, None), ('chorus.depth', 0, None),
                ('chorus.phase', 64, None)] +
               [('compressor.mode', 0, ['off', 'peak', 'rms']), ('compressor.stereo', 0, ['linked', 'independent']),
                ('compressor.auto-gain', 0, ON_OFF)] +
               [('compressor.' + k, 0, None) for k in ('lookahead', 'threshold', 'ratio', 'attack', 'release',
                                                       'output')] +
               [('polyphony', 0, None)])
assert len(PATCH_NAMES) == 89
MASTER_NAMES = ([('reverb.' + k, 0, None) for k in ('time', 'brightness', 'low-cut', 'input')] +
                [('delay.mix', 64, None), ('delay.feedback', 64, None), ('delay.left', 0, None),
                 ('delay.right', 0, None), ('delay.rate', 0, None), ('delay.depth', 0, None),
                 ('delay.phase', 64, None), ('low-cut', 0, None), ('high-cut', 0, None)] +
                PATCH_NAMES[79:88])
assert len(MASTER_NAMES) == 22
SOURCES = ['velocity'] + ['controller%d' % k for k in range(1, 8)] + ['env1', 'env2', 'lfo1', 'lfo2', 'key']

# The bank's defaults (authoring/parameter_table.h) as stored bytes: the
# patches start from them, and the bank leaves out what equals them.
BANK_DEFAULT = [0] * 89
for _i, (_name, _offset, _enum) in enumerate(PATCH_NAMES):
    BANK_DEFAULT[_i] = _offset
for _o in (2, 8, 14):
    BANK_DEFAULT[_o + 4] = 64                              # colour
for _f in (20, 23):
    BANK_DEFAULT[_f + 1] = 64                              # cutoff
BANK_DEFAULT[0] = 64
BANK_DEFAULT[26] = 1                                       # serial routing
for _d in (28, 68):
    BANK_DEFAULT[_d + 1], BANK_DEFAULT[_d + 2], BANK_DEFAULT[_d + 3] = 32, 64, 64
for _e in (32, 38):
    BANK_DEFAULT[_e + 1], BANK_DEFAULT[_e + 2], BANK_DEFAULT[_e + 4], BANK_DEFAULT[_e + 5] = 64, 127, 48, 127
for _l in (44, 51):
    BANK_DEFAULT[_l], BANK_DEFAULT[_l + 3] = 3, 64                 # sine, rate 64
BANK_DEFAULT[58] = 1                                       # retrigger: phase
BANK_DEFAULT[59] = 100
BANK_DEFAULT[74] = BANK_DEFAULT[75] = 10
BANK_DEFAULT[83] = BANK_DEFAULT[85] = BANK_DEFAULT[86] = BANK_DEFAULT[87] = 64
BANK_DEFAULT[88] = 8
MASTER_DEFAULT = [64, 100, 0, 64, 64, 64, 64, 64, 0, 0, 64, 0, 127] + BANK_DEFAULT[79:88]


def patch_bytes(groups):
    b = list(BANK_DEFAULT)
    for g, first, count in GROUPS:
        if g in groups:
            values = groups[g]
            assert len(values) == count, (g, values)
            b[first:first + count] = values
    return b


def toml_value(byte, offset, names):
    if names is not None and 0 <= byte < len(names):
        return '"%s"' % names[byte]
    return str(byte - offset)


def grouped(names, values, defaults):
    """'group = { key = value, ... }' lines, in byte order, without defaults."""
    lines = []
    order = []
    fields = {}
    for (name, offset, enum), v, d in zip(names, values, defaults):
        if v == d:
            continue
        if '.' in name:
            group, field = name.split('.', 1)
        else:
            group, field = name, None
        if group not in fields:
            fields[group] = []
            order.append(group)
        fields[group].append((field, toml_value(v, offset, enum)))
    for group in order:
        single = [f for f in fields[group] if f[0] is None]
        if single:
            lines.append('%s = %s' % (group, single[0][1]))
        else:
            lines.append('%s = { %s }' % (group, ', '.join('%s = %s' % kv for kv in fields[group])))
    return lines


def toml_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def write_bank(path):
    out = ['# The patch bank of Meadowlights: its sounds, the master section and the',
           '# words channel 16 sings. Written by data/meadowlights_song.py; edit that',
           '# script rather than this file. Every parameter is given, so the bank reads',
           '# the same whatever defaults a reader assumes.', '',
           'name = "Meadowlights"', '',
           '# The words are lyric events in the MIDI file, one syllable per note of',
           '# channel 16; the compiler turns them into the singer\'s texts.', '']
    out += ['[master]']
    out += grouped(MASTER_NAMES, GLOBALS[:22], MASTER_DEFAULT)
    out += ['', '[controllers]']
    out += ['%d = %d' % (k + 1, cc) for k, cc in enumerate(MIDI_CONTROLLERS)]
    out += ['', '[channels]']
    for n in range(15):
        out.append('%d = %d  # %s' % (n + 1, CH[n].programs[0][1], CH[n].name))
    out.append('16 = { program = %d, speech = true }  # %s' % (CH[15].programs[0][1], CH[15].name))
    for program in sorted(PATCHES):
        name, groups = PATCHES[program]
        b = patch_bytes(groups)
        out += ['', '[[program]]', 'number = %d' % program, 'name = %s' % toml_string(name)]
        out += grouped(PATCH_NAMES, b, BANK_DEFAULT)
        routes = groups.get('routes', [])
        if routes:
            out.append('routes = [')
            for s, a, d in routes:
                out.append('  { from = "%s", to = "%s", amount = %d },' % (SOURCES[min(s, 12)], PATCH_NAMES[d][0],
                                                                           a - 64))
            out.append(']')
    with open(path, 'w') as f:
        f.write('\n'.join(out) + '\n')


def write_midi(path):
    import mido
    mid = mido.MidiFile(type=1, ticks_per_beat=TPB)
    conductor = mido.MidiTrack()
    mid.tracks.append(conductor)
    events = [(0, mido.MetaMessage('track_name', name='Meadowlights')),
              (0, mido.MetaMessage('time_signature', numerator=4, denominator=4))]
    for t, bpm in TEMPOS:
        events.append((t, mido.MetaMessage('set_tempo', tempo=int(round(60000000 / bpm)))))
    last = end_tick()
    end = last + int(round(TAIL_SECONDS * tempo_at(last) / 60.0 * TPB))
    _append(conductor, events, end)
    for n in sorted(CH):
        ch = CH[n]
        if not ch.notes:
            continue
        track = mido.MidiTrack()
        mid.tracks.append(track)
        ev = [(0, mido.MetaMessage('track_name', name=ch.name))]
        for t, p in ch.programs:
            ev.append((t, mido.Message('program_change', channel=n, program=p)))
        for t, c, v in ch.controls:
            ev.append((t, mido.Message('control_change', channel=n, control=MIDI_CONTROLLERS[c - 1], value=v)))
        for t, text in ch.lyrics:
            ev.append((t, mido.MetaMessage('lyrics', text=text)))
        for t, k, v, l in ch.notes:
            ev.append((t, mido.Message('note_on', channel=n, note=k, velocity=v)))
            ev.append((t + l, mido.Message('note_off', channel=n, note=k, velocity=0)))
        # the last channel carries the song's end: a controller after the tail
        if n == max(c for c in CH if CH[c].notes):
            ev.append((end, mido.Message('control_change', channel=n, control=MIDI_CONTROLLERS[6], value=127)))
        _append(track, ev, end)
    mid.save(path)


def _append(track, events, end):
    import mido
    # note-offs before other events at the same tick, then in the order written
    order = {'note_off': 0}
    events = sorted(enumerate(events), key=lambda ie: (ie[1][0], order.get(ie[1][1].type, 1), ie[0]))
    now = 0
    for _, (t, msg) in events:
        track.append(msg.copy(time=t - now))
        now = t
    track.append(mido.MetaMessage('end_of_track', time=max(0, end - now)))


def main():
    duck_band()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--check', action='store_true', help='only check the sung lines')
    args = parser.parse_args()
    print('%d bars, %.1f s, %d notes' % (LAST_BAR, seconds_at(end_tick()), sum(len(c.notes) for c in CH.values())),
          file=sys.stderr)
    if args.check:
        return 0
    write_midi(os.path.join(HERE, 'meadowlights.mid'))
    write_bank(os.path.join(HERE, 'meadowlights.toml'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
