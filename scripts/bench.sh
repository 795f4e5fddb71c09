#!/usr/bin/env bash
# Runs the Google Benchmark programs and the whole-path measurements.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -x build/bin/brastow-bench ]]; then
  build/bin/brastow-bench --benchmark_counters_tabular=true "$@"
fi
for s in scripts/bench-*.sh; do
  [[ -x "$s" ]] && "$s"
done
exit 0
