#!/bin/bash
# Runs the CTest suite of a build folder for several rounds on a machine made
# busy on purpose: four times as many tests at once as there are cores, while
# as many busy processes as there are cores compete with them. Prints the
# tests that failed, with the rounds they failed in, and ends with status 1
# when any did. A tool for finding tests that depend on the machine's speed;
# not a stage of `make test`.
#
#   scripts/stress-tests.sh [build folder] [rounds] [ctest arguments...]
#
#   scripts/stress-tests.sh                        build-asan, 3 rounds
#   taskset -c 0,1 scripts/stress-tests.sh build-asan 2
#   scripts/stress-tests.sh build-tsan 3 -L race   the ThreadSanitizer build
#   scripts/stress-tests.sh build-asan 5 -R Scan   only some tests
#
# The cores counted are those this process may run on, so under taskset the
# load fits the cores given. The tests run with the sanitizer settings of
# `make test` (scripts/sanitizer-env.sh). Each round's ctest output is kept
# in <build folder>/stress/round-<n>.log.
set -euo pipefail

scripts=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-asan}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))

if [[ ! -f $build/CTestTestfile.cmake ]]; then
  echo "stress-tests: $build holds no built test suite (make asan builds build-asan)" >&2
  exit 2
fi
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "stress-tests: rounds must be a positive number, not '$rounds'" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
cores=$(nproc)
jobs=$((4 * cores))

# The competing load: one endless loop per core, ended with the script.
busy=()
stop_busy() {
  if ((${#busy[@]})); then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < cores; i++)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

echo "stress-tests: $build, $rounds rounds, $jobs tests at once beside $cores busy processes on $cores cores"
mkdir -p "$build/stress"
declare -A failed_in=()  # test name -> the rounds it failed in
for ((round = 1; round <= rounds; round++)); do
  log=$build/stress/round-$round.log
  started=$SECONDS
  (cd "$build" && "$scripts/sanitizer-env.sh" ctest --output-on-failure -j "$jobs" --timeout 600 "$@") \
    >"$log" 2>&1 || true
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary: see $log")
  echo "round $round of $rounds ($((SECONDS - started)) s): $summary"
  # ctest lists failures as "<tab>  12 - Suite.Name (Failed)".
  while read -r name reason; do
    echo "  $name $reason"
    failed_in[$name]+=" $round"
  done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.+) (\([^)]*\))$/\1 \2/p')
done

if ((${#failed_in[@]} == 0)); then
  echo "stress-tests: no test failed in $rounds rounds"
  exit 0
fi
echo "stress-tests: tests that failed (rounds; output in $build/stress/):"
for name in $(printf '%s\n' "${!failed_in[@]}" | sort); do
  echo "  $name:${failed_in[$name]}"
done
exit 1
