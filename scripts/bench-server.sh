#!/usr/bin/env bash
# The agent's server against another account of the machine (the real agent,
# a second account made for the run, tests/load/hostile_peer.py as that
# account). Two goals:
#   1. with 1,100 slow connections from the other account, the owner's
#      results request is answered within 1 s (each of 10 requests, on both
#      loopback addresses, with the connections held and with them reopened
#      as fast as they are closed);
#   2. one endless header line (512 MiB without a line end) from the other
#      account grows the agent by at most 16 MiB (its peak resident size
#      during and after it, VmHWM, less its resident size before it).
# BRASTOW_AGENT names another agent to measure. Runs in a network namespace
# of its own, since the agent's port is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${BRASTOW_AGENT:-$PWD/build/bin/brastow-agent}
peer=$PWD/tests/load/hostile_peer.py
[[ -x "$agent" ]] || { echo "bench-server: build first (make build)"; exit 0; }
if [[ $(id -u) != 0 ]] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null ||
  [[ ! -x /usr/bin/python3 ]] || ! command -v curl >/dev/null; then
  echo "bench-server: needs root, useradd, runuser, /usr/bin/python3 and curl"
  exit 0
fi
if [[ -z "${BENCH_SERVER_INNER:-}" ]]; then
  if unshare --net true 2>/dev/null; then
    exec unshare --net env BENCH_SERVER_INNER=1 bash -c 'ip link set lo up && exec "$0"' "$0"
  fi
fi

user=brastow-bench$$
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  userdel "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
(umask 077 && printf '{"server_url": "http://127.0.0.1:1", "api_key": "k"}' >"$work/brastow.json")
(cd "$work" && BROWSER=true exec "$agent") >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:19080/api/results && break
  sleep 0.05
done
as_other() { runuser -u "$user" -- /usr/bin/python3 "$peer" "$@"; }
kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$pid/status"; }

hosts=(127.0.0.1)
python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && hosts+=(::1)

# The slowest of 10 results requests on each loopback address, in seconds.
slowest_answer() {
  local worst=0 t h url host
  for h in "${hosts[@]}"; do
    if [[ $h == *:* ]]; then url="http://[$h]:19080/api/results"; host="[$h]:19080"
    else url="http://$h:19080/api/results"; host="$h:19080"; fi
    for _ in $(seq 10); do
      t=$(curl -s -g -o /dev/null --max-time 5 -H "Host: $host" -w '%{http_code} %{time_total}' "$url" || true)
      [[ $t == 200\ * ]] || { echo "unanswered($t)"; return; }
      worst=$(python3 -c 'import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))' "$worst" "${t#* }")
    done
  done
  printf '%.3f\n' "$worst"
}

for mode in held reconnect; do
  extra=()
  [[ $mode == reconnect ]] && extra=(reconnect)
  fifo=$work/flood-$mode
  mkfifo "$fifo"
  as_other slow 127.0.0.1 19080 1100 8 "${extra[@]}" >"$fifo" &
  flood=$!
  exec 3<"$fifo"
  read -r ready <&3
  [[ $ready == ready ]] || { echo "bench-server: the flood did not start: $ready"; exit 1; }
  worst=$(slowest_answer)
  read -r outcome <&3 || outcome="?"
  exec 3<&-
  wait "$flood" || true
  echo "bench-server: 1,100 slow connections from another account ($mode): owner's /api/results slowest of" \
    "$((10 * ${#hosts[@]})) answers $worst s (goal <= 1 s); flood: $outcome"
done

# The peak is counted from here on.
echo 5 >"/proc/$pid/clear_refs"
before=$(kib VmRSS)
sent=$(as_other endless 127.0.0.1 19080 512)
after=$(kib VmHWM)
echo "bench-server: one 512 MiB header line from another account: agent grew by" \
  "$(( (after - before) / 1024 )) MiB (VmHWM $after KiB after, VmRSS $before KiB before; goal <= 16 MiB); peer ${sent}"
