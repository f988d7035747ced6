#!/usr/bin/env bash
# Builds the Debian packages brenlo, brenlo-server and brenlo-runner.
# Usage: scripts/package.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR defaults to build/ at the project's root, OUT_DIR to
# BUILD_DIR/packages. Installs the build dependencies first (root needed
# only when some are missing, see scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
out=${2:-$dir/packages}

bash "$root/scripts/setup.sh"
echo "==> building in $dir"
bash "$root/scripts/build.sh" "$dir" >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "==> packaging into $out"
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
