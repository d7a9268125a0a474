#!/usr/bin/env bash
# The main job of a fresh build: for now, tell what the embedded song holds.
set -euo pipefail
build="${1:-build}"
exec "$build/tools/meadowlights-render" --info
