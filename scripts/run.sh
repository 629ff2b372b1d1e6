#!/usr/bin/env bash
# Sets up the machine, builds, and runs vedahost with the given arguments in
# the caller's folder (relative --settings, --history, --config and the
# ./ini rule files are the caller's). Set-up and build progress go to
# standard error; standard output is vedahost's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
if [ ! -x "$root/build/vedahost" ]; then
  echo "run.sh: first build of vedadud, vedahost and vedasim into $root/build" \
    "(about two minutes on 2 cores; each step is shown)" >&2
fi
# Only the steps that do work are shown, so an up-to-date build is silent;
# a failed build shows all of its output.
log="$root/build.run.log"
set +e
# Only what it runs: the plug-in, vedahost and vedasim (test.sh builds the rest).
VEDADUD_TARGETS="vedadud vedahost vedasim" bash "$root/scripts/build.sh" build 2>&1 | tee "$log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)|^build\.sh: ' || true; } >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "run.sh: the build failed:" >&2
  cat "$log" >&2
  exit 1
fi
exec "$root/build/vedahost" "$@"
