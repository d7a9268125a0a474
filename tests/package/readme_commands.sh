#!/usr/bin/env bash
# The README followed as written, on a fresh Debian 12 root, by a user who may
# use sudo, with the repository in ~/meadowlights: the quick start, the
# installation for that user, then (in a new login, as the README says) its
# commands, then the installation for every user. Run by
# `bash scripts/debian-package.sh --try-readme`. Left out: the commands that
# need what a root without sound or display has not (sox, jalv with JACK), and
# the developers' ones (tests, fuzzing, the Windows build, the package).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "readme: $*" >&2; }
cd ~/meadowlights

if [ "${1:-}" != --logged-in ]; then
  step "bash scripts/quickstart.sh"
  bash scripts/quickstart.sh >~/quickstart.log 2>&1 || { tail -30 ~/quickstart.log; fail "the quick start failed"; }
  grep -q "No display found" ~/quickstart.log || fail "the quick start did not say it found no display"
  [ "$(head -c 4 "velmora mz4004 - meadowlights.wav")" = RIFF ] || fail "the quick start exported no song"
  command -v meadowlights-render >/dev/null && fail "meadowlights-render is on the PATH before installing"

  step "installing for this user"
  cmake -S . -B build -DCMAKE_INSTALL_PREFIX="$HOME/.local" -DMEADOWLIGHTS_LV2_INSTALL_DIR="$HOME/.lv2" >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  cmake --install build >/dev/null
  # "log in again"
  exec bash -l "$0" --logged-in
fi

step "the README's commands, in a new login"
command -v meadowlights-render >/dev/null || fail "meadowlights-render is not on the PATH after logging in again: $PATH"
# Command-line tools
meadowlights-render -o song.wav --seed 7
meadowlights-render docs/example/song.mid -o other.wav
meadowlights-songc docs/example/song.mid -o other.img
meadowlights-render --song other.img --info | grep -q "ticks per beat" || fail "--info"
meadowlights-render - --info < other.img | grep -q "song: standard input" || fail "--info from standard input"
# No sound device in the root: SDL's dummy driver plays in real time into nothing.
SDL_AUDIODRIVER=dummy meadowlights-play --seconds 30
# Writing a song
meadowlights-render docs/example/song.mid -o some.wav
meadowlights-render docs/example/song.mid --bank docs/example/bank.toml -o example.wav
SDL_AUDIODRIVER=dummy meadowlights-play docs/example/song.mid --bank docs/example/bank.toml
meadowlights-songc docs/example/song.mid --bank docs/example/bank.toml -o example.img
meadowlights-songc docs/example/song.mid --bank docs/example/bank.toml --check
meadowlights-songc --decompile example.img -o edit/
[ -f edit/song.mid ] && [ -f edit/bank.toml ] || fail "--decompile wrote no edit/song.mid and edit/bank.toml"
meadowlights-songc --list-parameters | grep -q "filter1.cutoff" || fail "--list-parameters"
for program in meadowlights meadowlights-render meadowlights-play meadowlights-songc; do
  "$program" --version >/dev/null || fail "$program --version"
  man -w "$program" | grep -q "^$HOME/.local/share/man/" || fail "man -w $program: $(man -w "$program" 2>&1)"
done
MANPAGER=cat man meadowlights-render | grep -q -- "--threads" || fail "man meadowlights-render shows no page"
# Completion as an interactive shell has it (Debian's ~/.bashrc loads
# bash-completion, which loads a program's completion when it is first completed).
offered="$(bash -ic '_completion_loader meadowlights-render
  COMP_WORDS=(meadowlights-render docs/exa); COMP_CWORD=1; _meadowlights_options; printf "%s\n" "${COMPREPLY[@]}"' 2>/dev/null)"
grep -qx docs/example <<<"$offered" || fail "bash does not complete docs/exa for meadowlights-render: $offered"
lv2ls | grep -qx "http://www.brantholm.example/plugins/meadowlights" || fail "lv2ls does not find the bundle in ~/.lv2"
[ -f ~/.local/share/applications/meadowlights.desktop ] || fail "no desktop entry in ~/.local/share/applications"

step "installing for every user"
cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr/local -DMEADOWLIGHTS_LV2_INSTALL_DIR=lib/lv2 >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
sudo cmake --install build >/dev/null
/usr/local/bin/meadowlights-render --version >/dev/null || fail "/usr/local/bin/meadowlights-render"
LV2_PATH=/usr/local/lib/lv2 lv2ls | grep -qx "http://www.brantholm.example/plugins/meadowlights" ||
  fail "lv2ls does not find the bundle in /usr/local/lib/lv2"
[ -f /usr/local/share/man/man1/meadowlights-render.1.gz ] || fail "no manual page in /usr/local"
echo "in a fresh Debian 12 root: the quick start, both installations and the README's commands work"
