#!/usr/bin/env bash
# Installs the Debian packages Meadowlights needs to build, test and run.
# Installs only what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libebur128-dev
  libtomlplusplus-dev
  libespeak-ng-dev  # meadowlights-songc: lyrics written as words become the singer's phonemes
  libsdl2-dev libgtk-3-dev
  lv2-dev liblilv-dev
)
# Tools the tests use to listen to and look at the program as a person would.
test_packages=(
  sox xvfb xdotool openbox x11-utils imagemagick
  pulseaudio pulseaudio-utils
  sordi jalv jackd2 lilv-utils  # lv2info lists the bundle's presets
  clang libclang-rt-14-dev  # the fuzz targets (CI runs them briefly)
  python3-mido   # data/meadowlights_song.py, which writes the song's MIDI file
  python3        # tests/include_direction.py, the include rule's check
  # The listening test: a speech recognizer with its US English model decides
  # which of the song's lines the singer sang.
  pocketsphinx pocketsphinx-en-us libpocketsphinx-dev libsamplerate0-dev
  appstream desktop-file-utils  # what cmake --install puts in place
  # scripts/gm-compare.py: a General MIDI renderer and sound font as a yardstick
  # for tuning the built-in bank (development only, never part of the program)
  fluidsynth fluid-soundfont-gm python3-numpy
)
# Building the Debian package and trying it in a fresh Debian 12 root
# (scripts/debian-package.sh).
package_packages=(
  lintian debootstrap
)

# The Windows build (cross compiler, zip) and its tests under Wine.
windows_packages=(
  g++-mingw-w64-x86-64-posix zip unzip wine wine64
)

# The page (WebAssembly through emscripten) and its test in headless
# Chromium, driven by puppeteer-core from npm (pinned in package-lock.json).
web_packages=(
  emscripten chromium
)
# The ARM64 cross build and its tests under user-mode emulation.
arm64_packages=(
  g++-aarch64-linux-gnu qemu-user
)

want=("${packages[@]}")
web=false
case "${1:-}" in
  --test)
    want+=("${test_packages[@]}" "${windows_packages[@]}" "${package_packages[@]}" "${web_packages[@]}" "${arm64_packages[@]}")
    web=true
    ;;
  --windows) want+=("${windows_packages[@]}") ;;
  --package) want+=("${package_packages[@]}") ;;
  --web) want+=("${web_packages[@]}"); web=true ;;
  --arm64) want+=("${arm64_packages[@]}") ;;
esac
# Node.js and npm come with Debian's nodejs and npm; a machine that has them
# from elsewhere keeps its own.
if [ "$web" = true ]; then
  command -v node >/dev/null || want+=(nodejs)
  command -v npm >/dev/null || want+=(npm)
fi

# The browser test's npm packages, exactly as the lock file says, into
# node_modules/ at the top of the repository.
install_npm_packages() {
  [ "$web" = true ] || return 0
  local top
  top="$(cd "$(dirname "$0")/.." && pwd)"
  # The lock file npm ci last installed from is kept beside the packages.
  cmp -s "$top/package-lock.json" "$top/node_modules/.installed-package-lock.json" && return 0
  echo "Installing the browser test's npm packages (npm ci)" >&2
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$top/package-lock.json" "$top/node_modules/.installed-package-lock.json"
}

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_npm_packages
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
install_npm_packages
