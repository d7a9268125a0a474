#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that every program
# has its manual page and bash completion, and that both know every option
# the program's --help lists.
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
  page="$prefix/share/man/man1/$program.1"
  completion="$prefix/share/bash-completion/completions/$program"
  [ -f "$page" ] || { fail "$program: no manual page"; continue; }
  [ -f "$completion" ] || { fail "$program: no bash completion"; continue; }
  if command -v groff >/dev/null; then
    warnings="$(groff -man -ww -z "$page" 2>&1 || true)"
    [ -z "$warnings" ] || fail "$program: the manual page does not format cleanly: $warnings"
  fi
  # The page writes options with escaped hyphens (\-\-song).
  text="$(sed 's/\\-/-/g' "$page")"
  offered="$(bash -c 'source "$1"; COMP_WORDS=("$2" -); COMP_CWORD=1; _meadowlights_options; printf "%s\n" "${COMPREPLY[@]}"' \
             _ "$completion" "$program")"
  for option in $("$prefix/bin/$program" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$text" || fail "$program: the manual page lacks $option"
    grep -qx -- "$option" <<<"$offered" || fail "$program: bash completion does not offer $option"
  done
done
exit $status
