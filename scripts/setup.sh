#!/usr/bin/env bash
# Installs the Debian packages Meadowlights needs to build, test and run.
# Installs only what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libebur128-dev
  libtomlplusplus-dev
  libsdl2-dev libgtk-3-dev
  lv2-dev liblilv-dev
)
# Tools the tests use to listen to and look at the program as a person would.
test_packages=(
  sox xvfb xdotool openbox x11-utils imagemagick
  pulseaudio pulseaudio-utils
  sordi jalv jackd2
  clang libclang-rt-14-dev  # the fuzz targets (CI runs them briefly)
  python3-mido   # data/meadowlights_song.py, which writes the song's MIDI file
  python3        # tests/include_direction.py, the include rule's check
)

# The Windows build (cross compiler, zip) and its tests under Wine.
windows_packages=(
  g++-mingw-w64-x86-64-posix zip wine wine64
)

want=("${packages[@]}")
case "${1:-}" in
  --test) want+=("${test_packages[@]}" "${windows_packages[@]}") ;;
  --windows) want+=("${windows_packages[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
