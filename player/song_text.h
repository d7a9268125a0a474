#pragma once
// A readable source for songs, turned into SongData by parseSongText. One
// statement per line, words separated by spaces, a word starting with '#'
// starts a comment:
//
//   ticks-per-beat 96
//   end-tick 3072                  optional; default: the tick of the last event
//   tempo TICK BPM [NUM DEN THIRD] BPM may have decimals; time signature 4 4 8 by default
//   globals BYTE ...               the globals block, byte by byte
//   speech TEXT                    adds one speech text (the rest of the line)
//   patch PROGRAM ... end          a sound program, groups of bytes (below)
//   channel CHANNEL ... end        events of one channel (below)
//
// Inside a patch each line sets one group of bytes; groups not given keep a
// neutral default (centre pan, oscillators off, filters bypassed, no
// distortion, delay and compressor off, channel volume 100, polyphony 8):
//   voice PAN TRANSPOSE            filter1 / filter2 MODE CUTOFF RESONANCE
//   osc1 / osc2 / osc3 MODE RING TRANSPOSE DETUNE COLOR GAIN
//   filters ROUTING BALANCE        voice-dist MODE DRIVE A B
//   env1 / env2 ATTACK DECAY SUSTAIN SLOPE RELEASE GAIN
//   lfo1 / lfo2 WAVE KEYSYNC ONESHOT RATE PHASE POLARITY AMOUNT
//   retrigger MODE                 boost AMOUNT
//   channel VOLUME AUX1RETURN AUX2RETURN AUX1SEND AUX2SEND REVERB DELAY ORDER
//   channel-dist MODE DRIVE A B    delay MIX FEEDBACK LEFT RIGHT RATE DEPTH PHASE
//   compressor MODE STEREO AUTOGAIN LOOKAHEAD THRESHOLD RATIO ATTACK RELEASE OUTPUT
//   polyphony VOICES               route SOURCE AMOUNT DESTINATION
// Patches must be numbered 0, 1, 2 ... without gaps.
//
// Inside a channel (keys are numbers or names such as C4 = 60, F#3, Bb2):
//   note TICK KEY VELOCITY LENGTH              one note, ended LENGTH ticks later
//   chord TICK LENGTH VELOCITY KEY ...         notes that start together
//   notes TICK STEP LENGTH VELOCITY KEY|- ...  a run, one note (or rest '-') every STEP ticks
//   program TICK PROGRAM
//   control TICK CONTROLLER(1..7) VALUE
//   bend TICK VALUE                            0..16383, 8192 is the centre

#include <string>
#include <string_view>

#include "player/song_image_writer.h"

namespace ml {

// Fills `song`; on failure returns false with an error that names the line.
bool parseSongText(std::string_view text, SongData& song, std::string& error);

}  // namespace ml
