#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: once in a plain build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"

bash scripts/build.sh build-asan -DVEDADUD_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
