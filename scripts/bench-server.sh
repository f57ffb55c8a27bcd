#!/usr/bin/env bash
# Benchmark of the tessellock server on loopback (not a test: prints figures).
#
#   scripts/bench-server.sh            build in ./build, then measure
#   BUILD_DIR=build-x DURATION=10 scripts/bench-server.sh
#
# Reports, in one run:
#   - time from process start to the line "backendready!!!" (goal < 200 ms),
#     the median of STARTS (default 5) starts on an existing keystore
#   - resident memory when idle after start (goal < 20 MiB)
#   - requests per second and 99th-percentile latency under wrk of
#     GET /api/v1/heartbeat and of a logged-in list route; a route that the
#     server does not serve yet is reported as such, and /api/v1/health/sys is
#     measured in the heartbeat's place.
# The server runs in production mode on a fresh temporary data folder.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-20}
THREADS=${THREADS:-2}

command -v wrk >/dev/null || bash scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target tessellock >/dev/null

BIN="$BUILD_DIR/bin/tessellock"
WORK=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT/api/v1"

# Start the server and time it to the ready line: once on an empty data
# folder (the keystore is created), then STARTS times on the keystore it made
# (the usual start), reporting the median. The last server keeps running;
# the output is its pid and the two times.
read -r PID FIRST_MS READY_MS < <(python3 - "$BIN" "$WORK" "$PORT" "${STARTS:-5}" <<'EOF'
import os, statistics, subprocess, sys, time
binary, work, port, starts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ, TL_DB_PATH=work + "/data/", TL_RESOURCE_PATH=work + "/res",
           TL_API_ADDR="127.0.0.1:" + port, RUN_MODE="production")
def start():
    t = time.monotonic()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    for line in p.stdout:
        if line.rstrip(b"\n") == b"backendready!!!":
            return p, (time.monotonic() - t) * 1000
    sys.exit("the server ended before the ready line")
times = []
for i in range(starts + 1):
    p, ms = start()
    times.append(ms)
    if i < starts:
        p.kill()
        p.wait()
print(p.pid, "%.1f" % times[0], "%.1f" % statistics.median(times[1:]))
sys.stdout.flush()
os._exit(0)
EOF
)

sleep 1
IDLE_KB=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")

status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

# One wrk run; prints "<req/s> <p99>".
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" |
    awk '/Requests\/sec:/ {rps=$2} /^ +99%/ {p99=$2} END {print rps, p99}'
}

echo "tessellock benchmark ($(nproc) CPUs, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, production mode)"
printf '  start to ready line:   %s ms, median of %s starts (goal < 200 ms); first start %s ms\n' \
  "$READY_MS" "${STARTS:-5}" "$FIRST_MS"
awk -v kb="$IDLE_KB" 'BEGIN {printf "  idle resident memory:  %.1f MiB (goal < 20 MiB)\n", kb / 1024}'

if [ "$(status_of "$BASE/heartbeat")" = 404 ]; then
  echo "  /heartbeat:            not served yet; measuring /health/sys instead"
  read -r RPS P99 < <(measure "$BASE/health/sys")
  printf '  /health/sys:           %s req/s, p99 %s\n' "$RPS" "$P99"
else
  read -r RPS P99 < <(measure "$BASE/heartbeat")
  printf '  /heartbeat:            %s req/s, p99 %s\n' "$RPS" "$P99"
fi

# A fresh keystore logs the first caller of /health in (default password).
# The first list route that the server serves is measured with that cookie.
JAR="$WORK/cookies"
curl -s -o /dev/null -c "$JAR" "$BASE/health" || true
COOKIE=$(awk '$6 == "Tessellock" {print "Tessellock=" $7}' "$JAR" 2>/dev/null || true)
LIST=""
for route in "log/list?page=1&pagesize=10" "key/list?page=1&pagesize=10&key_type=RSA"; do
  if [ -n "$COOKIE" ] && curl -s -H "Cookie: $COOKIE" "$BASE/$route" | grep -q '^{"code":0,'; then
    LIST=$route
    break
  fi
done
if [ -n "$LIST" ]; then
  read -r RPS P99 < <(measure -H "Cookie: $COOKIE" "$BASE/$LIST")
  printf '  /%s (logged in): %s req/s, p99 %s\n' "${LIST%%\?*}" "$RPS" "$P99"
else
  echo "  logged-in list route:  not served yet"
fi
awk '/^VmRSS:/ {printf "  resident memory now:   %.1f MiB\n", $2 / 1024}' "/proc/$PID/status"
