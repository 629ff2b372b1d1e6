#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [DIR] (default build-package)
# configures and builds DIR without the tests, then cpack -G DEB writes
# vedadud_VERSION_ARCH.deb into DIR (its path is the last line).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build-package}
bash scripts/build.sh "$dir" -DVEDADUD_TESTS=OFF
(cd "$dir" && cpack -G DEB > cpack.log) || { cat "$dir/cpack.log"; exit 1; }
ls "$PWD/$dir"/vedadud_*.deb
