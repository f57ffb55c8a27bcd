#!/bin/sh
# Runs a command with the sanitizer settings of every test run: any report
# ends the instrumented program (and so fails its test), leak checking is
# on with the project's suppressions. Used by the Makefile's test stages and
# by scripts/stress-tests.sh, so that both run the tests alike.
#
#   scripts/sanitizer-env.sh ctest --output-on-failure
set -e
scripts=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1 suppressions=$scripts/tsan.supp"
exec "$@"
