#!/usr/bin/env bash
# Builds the Debian package meadowlights_VERSION_amd64.deb with cpack, checks
# it with lintian, and with --try installs it into a fresh Debian 12 root and
# uses it there as a user would. With --try-readme it also follows the
# README in another fresh root, as a user who may use sudo: the quick start,
# the installation for that user and for every user, then the README's
# commands as written (tests/package/readme_commands.sh).
#   bash scripts/debian-package.sh [--try | --try-readme] [BUILD_FOLDER]   (default build-deb)
# Both need root (debootstrap and chroot) and Debian's archive; the first
# run keeps the bare root as BUILD_FOLDER/bookworm-base.tar, later runs start
# from a fresh copy of it. Set MEADOWLIGHTS_DEBIAN_MIRROR for another mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
try=false
readme=false
if [ "${1:-}" = --try ]; then try=true; shift; fi
if [ "${1:-}" = --try-readme ]; then try=true; readme=true; shift; fi
out="${1:-build-deb}"
jobs="$(nproc 2>/dev/null || echo 2)"
mirror="${MEADOWLIGHTS_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
say() { echo "debian-package: $*" >&2; }

for tool in cpack dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { say "$tool is missing (bash scripts/setup.sh --package installs it)"; exit 1; }
done

# A build of its own: release flags, no tests, the prefix Debian packages use.
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DMEADOWLIGHTS_TESTS=OFF -DMEADOWLIGHTS_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DMEADOWLIGHTS_LV2_INSTALL_DIR=lib/lv2 -DMEADOWLIGHTS_DEBIAN_PACKAGE=ON >/dev/null
cmake --build "$out" -j "$jobs"
rm -f "$out"/meadowlights_*.deb
(cd "$out" && cpack -G DEB >/dev/null)
deb="$(ls "$out"/meadowlights_*_amd64.deb)"
say "$deb"
dpkg-deb --field "$deb" Depends >&2

# No errors (nor warnings, at the time of writing).
lintian --fail-on error "$deb" >&2
say "lintian: no errors"

$try || exit 0
[ "$(id -u)" = 0 ] || { say "--try needs root (debootstrap, chroot)"; exit 1; }
command -v debootstrap >/dev/null || { say "debootstrap is missing (bash scripts/setup.sh --package)"; exit 1; }

base="$out/bookworm-base.tar"
if [ ! -f "$base" ]; then
  say "making a bare Debian 12 root from $mirror (once)"
  rm -rf "$out/bookworm-base"
  debootstrap --variant=minbase bookworm "$out/bookworm-base" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -20 "$out/debootstrap.log" >&2; exit 1; }
  tar -C "$out/bookworm-base" -cf "$base" .
  rm -rf "$out/bookworm-base"
fi
root="$(cd "$out" && pwd)/fresh-root"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  umount "$root/dev/pts" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fresh_root() {
  cleanup
  mkdir -p "$root"
  tar -C "$root" -xf "$base"
  mount -t proc proc "$root/proc"
  mount -t devpts devpts "$root/dev/pts" 2>/dev/null || true
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

if $readme; then
  fresh_root
  # A user who may use sudo, with the repository as git would give it
  # (committed files only), and what a Debian system with a desktop has
  # besides the minimal root: sudo, manual pages, bash completion, lv2ls.
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c '
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends sudo man-db bash-completion lilv-utils >/tmp/apt.log ||
      { tail -30 /tmp/apt.log; exit 1; }
    useradd --create-home --shell /bin/bash ann
    echo "ann ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/ann'
  mkdir -p "$root/home/ann/meadowlights"
  git archive HEAD | tar -x -C "$root/home/ann/meadowlights"
  cp tests/package/readme_commands.sh "$root/home/ann/"
  chroot "$root" chown -R ann:ann /home/ann
  # At most six cores, as on the machine the tests share (nproc follows).
  taskset -c 0-5 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    su - ann -c "bash ~/readme_commands.sh"
  exit 0
fi

fresh_root
cp "$deb" "$root/tmp/"
cp docs/example/song.mid docs/example/bank.toml "$root/tmp/"

# In the root: apt installs the package with the libraries it names, and the
# tools that look for what it installed (man, lv2ls, bash's completion).
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive HOME=/root \
  bash -euo pipefail -c '
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends /tmp/'"$(basename "$deb")"' man-db lilv-utils bash-completion \
      >/tmp/apt.log || { tail -30 /tmp/apt.log; exit 1; }
    fail() { echo "FAIL: $*" >&2; exit 1; }
    meadowlights-render --version | grep -q "^meadowlights-render " || fail "meadowlights-render --version"
    for program in meadowlights meadowlights-play meadowlights-songc; do
      command -v "$program" >/dev/null || fail "$program is not on the PATH"
    done
    cd /tmp
    meadowlights-render song.mid --bank bank.toml -o example.wav --seed 1
    [ "$(head -c 4 example.wav)" = RIFF ] || fail "the export wrote no WAV file"
    meadowlights-songc song.mid --bank bank.toml -o example.img
    meadowlights-render example.img --info | grep -q "ticks per beat: 480" || fail "the image does not read back"
    for page in meadowlights meadowlights-render meadowlights-play meadowlights-songc; do
      man -w "$page" >/dev/null || fail "man -w $page finds no page"
    done
    lv2ls | grep -qx "http://www.brantholm.example/plugins/meadowlights" || fail "lv2ls does not find the bundle"
    # What Tab after the program name runs in a login shell: bash-completion
    # loads the program'"'"'s completion by its name.
    got="$(bash -c "source /usr/share/bash-completion/bash_completion
      _completion_loader meadowlights-render; complete -p meadowlights-render")"
    grep -q _meadowlights_options <<<"$got" || fail "bash-completion does not load the completion: $got"
    [ -f /usr/share/applications/meadowlights.desktop ] || fail "no desktop entry"
    ls /usr/share/metainfo/*.metainfo.xml >/dev/null || fail "no AppStream metadata"
    echo "in a fresh Debian 12 root: the package installs; its programs, manual pages, completion and LV2 bundle are found"
  '
