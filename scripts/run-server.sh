#!/usr/bin/env bash
# Builds the engine and every program it starts (the native vision helper),
# then runs its desk server on 127.0.0.1 (port SORVIK_LAB_PORT, default 8788)
# with the default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --parallel "$(nproc)" --target sorvik-camera-lab kavrano-apple-vision
export SORVIK_ENGINE_ROOT=${SORVIK_ENGINE_ROOT:-$PWD}
export SORVIK_APPLE_VISION_BIN=${SORVIK_APPLE_VISION_BIN:-$PWD/build/default/bin/kavrano-apple-vision}
exec build/default/bin/sorvik-camera-lab
