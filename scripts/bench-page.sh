#!/usr/bin/env bash
# The page through a scan of a folder of a million small files: the real agent
# and a headless Chromium page (bench/page_million.mjs). The folder is made
# once in .cache/bench-million. Runs in a network namespace of its own where
# one can be made, since the agent's port is fixed.
# usage: bench-page.sh [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-1000000}
[[ -x build/bin/brastow-agent ]] || { echo "bench-page: build first (make build)"; exit 0; }
if [[ ! -d tests/web/node_modules/playwright-core ]] || ! command -v node >/dev/null || [[ ! -x /usr/bin/chromium ]]; then
  echo "bench-page: needs node, chromium and tests/web/node_modules (make deps)"
  exit 0
fi
dir=$PWD/.cache/bench-million
[[ "$files" == 1000000 ]] || dir=$PWD/.cache/bench-files-$files
python3 scripts/gen-million-files.py "$dir" "$files"
run=(env BRASTOW_AGENT="$PWD/build/bin/brastow-agent" node bench/page_million.mjs "$dir")
if unshare --net true 2>/dev/null; then
  unshare --net bash -c 'ip link set lo up && exec "$@"' bench-page "${run[@]}"
else
  "${run[@]}"
fi
