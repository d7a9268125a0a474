#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands where a
# Linux system looks for it: every program with its manual page and bash
# completion (both knowing every option the program's --help lists, and the
# completion offering songs and banks by their extensions), the desktop entry
# and its icon, AppStream metadata that validates, and the LV2 bundle.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in meadowlights meadowlights-render meadowlights-play meadowlights-songc; do
  [ -x "$prefix/bin/$program" ] || continue  # built without the platform layers
  page="$prefix/share/man/man1/$program.1.gz"
  completion="$prefix/share/bash-completion/completions/$program"
  [ -f "$page" ] || { fail "$program: no manual page"; continue; }
  [ -f "$completion" ] || { fail "$program: no bash completion"; continue; }
  if command -v groff >/dev/null; then
    warnings="$(zcat "$page" | groff -man -ww -z 2>&1 || true)"
    [ -z "$warnings" ] || fail "$program: the manual page does not format cleanly: $warnings"
  fi
  # The page writes options with escaped hyphens (\-\-song).
  text="$(zcat "$page" | sed 's/\\-/-/g')"
  offered="$(bash -c 'source "$1"; COMP_WORDS=("$2" -); COMP_CWORD=1; _meadowlights_options; printf "%s\n" "${COMPREPLY[@]}"' \
             _ "$completion" "$program")"
  for option in $("$prefix/bin/$program" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$text" || fail "$program: the manual page lacks $option"
    grep -qx -- "$option" <<<"$offered" || fail "$program: bash completion does not offer $option"
  done
done

# Completion of file names, as bash offers them after Tab: songs by their
# extensions (and folders, to go on into), banks as .toml.
files="$prefix/files"
mkdir -p "$files/sub.d"
touch "$files/a.mid" "$files/b.midi" "$files/c.img" "$files/d.toml" "$files/e.wav" "$files/f.txt"
completion="$prefix/share/bash-completion/completions/meadowlights-render"
complete_words() {  # PROGRAM WORD...: what Tab offers for the last word
  (cd "$files" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _meadowlights_options
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$@")
}
expect_offer() {  # EXPECTED PROGRAM WORD...
  local expected="$1"; shift
  local got; got="$(complete_words "$@")"
  [ "$got" = "$expected" ] || fail "completion of '$*' offers '$got', not '$expected'"
}
expect_offer "a.mid b.midi c.img sub.d " meadowlights-render ""
expect_offer "a.mid b.midi c.img sub.d " meadowlights-play --song ""
expect_offer "a.mid b.midi sub.d " meadowlights-songc ""
expect_offer "c.img sub.d " meadowlights-songc --decompile ""
expect_offer "d.toml sub.d " meadowlights-render a.mid --bank ""
expect_offer "a.mid " meadowlights-render a
expect_offer "--seconds --seed --song " meadowlights-play --s
# And through bash's own completion machinery, as a shell with the file loaded runs it.
got="$(cd "$files" && bash -c 'source "$1"; complete -p meadowlights-render' _ "$completion")"
grep -q -- "-F _meadowlights_options" <<<"$got" || fail "the completion is not registered for meadowlights-render: $got"

if [ -x "$prefix/bin/meadowlights" ]; then
  desktop="$prefix/share/applications/meadowlights.desktop"
  [ -f "$desktop" ] || fail "no desktop entry"
  icon="$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon '$icon' where the desktop entry looks"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
  fi
  metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
  [ -f "${metainfo[0]}" ] || fail "no AppStream metadata"
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "${metainfo[0]}" >/dev/null || {
      appstreamcli validate --no-net "${metainfo[0]}" >&2; fail "the AppStream metadata does not validate"; }
  elif [ "${CI:-}" = true ]; then
    fail "appstreamcli is missing (Debian appstream)"
  fi
fi

if grep -q '^MEADOWLIGHTS_LV2_INSTALL_DIR:STRING=lib/lv2$' "$build/CMakeCache.txt" &&
   [ -f "$build/lv2/bundles/meadowlights.lv2/manifest.ttl" ]; then
  bundle="$prefix/lib/lv2/meadowlights.lv2"
  [ -f "$bundle/manifest.ttl" ] || fail "no LV2 bundle in $prefix/lib/lv2"
  if command -v lv2ls >/dev/null; then
    LV2_PATH="$prefix/lib/lv2" lv2ls | grep -qx 'http://www.brantholm.example/plugins/meadowlights' ||
      fail "lv2ls does not find the installed bundle"
  elif [ "${CI:-}" = true ]; then
    fail "lv2ls is missing (Debian lilv-utils)"
  fi
fi
exit $status
