#!/usr/bin/env bash
# The demo: brastow-scan-service on a free loopback port, a demo working
# directory whose brastow.json points the agent at it, a folder of sample
# files, and the agent, with the brastow-scan command that scans the samples
# the same way. Ctrl-C stops both programs, and the demo ends with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# On a terminal the demo runs as a job of its own, in a process group that the
# terminal gives Ctrl-C to: make, which started it, is not interrupted, and
# Ctrl-C is the demo's normal end, with status 0.
if [[ -t 0 && -t 2 && -z "${BRASTOW_DEMO_JOB:-}" ]]; then
  set -m
  status=0
  BRASTOW_DEMO_JOB=1 "$root/scripts/demo.sh" "$@" || status=$?
  exit "$status"
fi
interrupted=130
[[ -n "${BRASTOW_DEMO_JOB:-}" ]] && interrupted=0
bin=$root/build/bin
for exe in brastow-agent brastow-scan brastow-scan-service; do
  [[ -x "$bin/$exe" ]] || { echo "demo: $bin/$exe is missing; run make build" >&2; exit 1; }
done

demo=$root/demo
key=demo-key
mkdir -p "$demo"
rm -rf "$demo/samples"
scripts/demo-samples.sh "$demo/samples"

service_pid=""
agent_pid=""
stop() {
  trap - EXIT INT TERM
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null || true
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'stop; exit $interrupted' INT TERM

"$bin/brastow-scan-service" --port 0 --api-key "$key" >"$demo/scan-service.log" &
service_pid=$!
port=""
for _ in $(seq 100); do
  line=$(head -n1 "$demo/scan-service.log" 2>/dev/null || true)
  if [[ "$line" == "listening on 127.0.0.1:"* ]]; then
    port=${line##*:}
    break
  fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "demo: the scan service did not start" >&2; exit 1; }

# The settings file in the agent's own layout, readable by its owner only.
umask 077
# Made anew: an older file keeps its mode when it is only rewritten, and the
# agent reads no settings file that others could write.
rm -f "$demo/brastow.json"
printf '{\n  "server_url": "http://127.0.0.1:%s",\n  "api_key": "%s"\n}' "$port" "$key" >"$demo/brastow.json"
umask 022

cat <<MSG
Scan service: http://127.0.0.1:$port (log: demo/scan-service.log; a stand-in, not a detector)
Samples:      $demo/samples
Open http://127.0.0.1:19080, enter the samples folder above and start the scan.
Ctrl-C stops the agent and the service.

While it runs, the same scan from the command line (in another terminal; it
reads demo/brastow.json as the agent does):
  cd $(printf %q "$demo") && $(printf %q "$bin/brastow-scan") samples

MSG
cd "$demo"
"$bin/brastow-agent" &
agent_pid=$!
wait "$agent_pid" || true
