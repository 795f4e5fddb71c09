#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 600), two at
# a time, from seeds made by scripts/make-seeds.sh plus the kept regression
# inputs. A crash, leak, time-out or out-of-memory fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
targets=(build-fuzz/bin/*-fuzz)
if [[ ! -e "${targets[0]}" ]]; then
  echo "fuzz: no targets built"
  exit 0
fi
[[ -x scripts/make-seeds.sh ]] && scripts/make-seeds.sh fuzz/corpus
mkdir -p fuzz/artifacts
run_one() {
  local bin=$1 seconds=$2 name corpus
  name=$(basename "$bin")
  corpus=fuzz/corpus/$name
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [[ -d fuzz/regressions/$name ]] && dirs+=("fuzz/regressions/$name")
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="fuzz/artifacts/$name-" "${dirs[@]}" >"fuzz/artifacts/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "fuzz/artifacts/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "fuzz/artifacts/$name.log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} "$seconds"
