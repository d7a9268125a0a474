#!/usr/bin/env bash
# Runs the page of scripts/build-web.sh in headless Chromium (browser_test.mjs):
#   run_browser_test.sh NATIVE_RENDER
# MEADOWLIGHTS_WEB_BUILD names the page's folder. Where Chromium, Node.js,
# puppeteer-core (npm ci, which scripts/setup.sh --web runs) or the page is
# missing, the test is skipped (77), saying why; under CI (CI=true) it fails
# instead, since CI installs all of them.
set -euo pipefail
native="$1"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build="${MEADOWLIGHTS_WEB_BUILD:?}"

source "$(dirname "${BASH_SOURCE[0]}")/../support/cross_checks.sh"

chromium="$(command -v chromium || true)"
[ -n "$chromium" ] || unavailable "Chromium is not installed (bash scripts/setup.sh --web installs it)"
command -v node >/dev/null || unavailable "Node.js is not installed (bash scripts/setup.sh --web installs it)"
[ -f "$source_dir/node_modules/puppeteer-core/package.json" ] \
  || unavailable "puppeteer-core is not installed (bash scripts/setup.sh --web runs npm ci)"
[ -f "$build/index.html" ] && [ -f "$build/meadowlights-simd.wasm" ] && [ -f "$build/meadowlights.wasm" ] \
  || unavailable "no page in $build (bash scripts/build-web.sh builds it)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Chromium keeps its profile, crash reports and caches in here, not in $HOME.
export HOME="$work/home"
mkdir -p "$HOME"
node "$(dirname "$0")/browser_test.mjs" "$chromium" "$build" "$native" "$source_dir" "$work"
