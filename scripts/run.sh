#!/usr/bin/env bash
# Sets up the machine, builds, and runs vedahost with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build > /dev/null
exec ./build/vedahost "$@"
