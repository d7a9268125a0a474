# Sourced by the tests that run this project's programs somewhere other than
# this machine's native build (under qemu, under Wine, in a browser).

# unavailable REASON...: what the test needs is missing. Skipped (77) on a
# developer's machine, saying why; a failure under CI (CI=true), which
# installs everything these tests need.
unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI installs what these tests need: bash scripts/setup.sh --test)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# same_renders NATIVE SONGC SONGS SUFFIX FAILED PLACE RENDER...
# The embedded song, then each test song in SONGS (NAME.mid with its bank
# NAME.toml, compiled by SONGC into NAME.img), rendered by the native
# renderer NATIVE and by the command RENDER... (the cross-built renderer under
# its runner), at a fixed seed for the random LFO waves, into the current
# folder: NAME-native.wav beside NAME-SUFFIX.wav. Fails, saying FAILED where
# RENDER... fails and PLACE where the bytes differ.
same_renders() {
  local native="$1" songc="$2" songs="$3" suffix="$4" failed="$5" place="$6"
  shift 6
  "$native" --seed 7 --out native.wav >/dev/null || fail "meadowlights-render failed"
  "$@" --seed 7 --out "$suffix.wav" >/dev/null || fail "$failed"
  cmp native.wav "$suffix.wav" || fail "the embedded song renders differently on $place"
  echo "embedded song: $(stat -c %s native.wav) bytes, identical"
  local source name
  for source in "$songs"/*.mid; do
    name="$(basename "$source" .mid)"
    "$songc" "$source" --bank "$songs/$name.toml" -o "$name.img" || fail "cannot compile $source"
    "$native" --song "$name.img" --seed 7 --out "$name-native.wav" >/dev/null || fail "meadowlights-render failed on $name"
    "$@" --song "$name.img" --seed 7 --out "$name-$suffix.wav" >/dev/null || fail "$failed on $name"
    cmp "$name-native.wav" "$name-$suffix.wav" || fail "$name renders differently on $place"
    echo "$name: $(stat -c %s "$name-native.wav") bytes, identical"
  done
}
