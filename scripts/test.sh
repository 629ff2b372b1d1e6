#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: in a plain build, under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, and the fuzz targets for a bounded run (clang, which also
# checks the runner's lock annotations).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
jobs=$(nproc)

# Each stage says how long it took when it ends.
stage_started=$SECONDS
stage_name=""
stage() {
  if [ -n "$stage_name" ]; then
    echo "== $stage_name: $((SECONDS - stage_started)) s"
  fi
  stage_name=$1
  stage_started=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}

stage "plain build"
bash scripts/build.sh build -DVEDADUD_BENCH=ON
ctest --test-dir build --output-on-failure -j "$jobs"

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DVEDADUD_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "ThreadSanitizer: the document under concurrent export, the runner's threads"
tsan_tests='document_thread_test|event_loop_test|link_unit_test|units_test|runner_test|web_server_test|http_front_test|vedahost_site_test|vedahost_test|vedahost_cli_test|vedahost_history_test|vedahost_live_test|mqtt_publisher_test|mqtt_test|hostile_input_test'
VEDADUD_TARGETS="vedahost vedadud vedasim document_thread_test event_loop_test link_unit_test units_test runner_test web_server_test http_front_test mqtt_publisher_test" \
  bash scripts/build.sh build-tsan -DVEDADUD_TSAN=ON
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"

# vedahost too: every runner source then passes clang's -Wthread-safety.
stage "fuzz targets (clang, libFuzzer), and vedahost's lock annotations"
CC=clang CXX=clang++ VEDADUD_TARGETS="init_setting_fuzz device_input_fuzz runner_config_fuzz mqtt_command_fuzz web_request_fuzz vedahost" \
  bash scripts/build.sh build-fuzz -DVEDADUD_FUZZ=ON
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -R '_fuzz$'
stage ""
