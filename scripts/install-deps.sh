#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it only
# calls apt when something is missing, and refreshes the package lists first.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl nlohmann-json3-dev libfmt-dev libicu-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-vie libzxing-dev libdlib-dev libdlib-data espeak-ng alsa-utils
  libopencv-imgproc-dev libopencv-core-dev libxnnpack-dev libpthreadpool-dev
  xvfb imagemagick procps cups-client ffmpeg icnsutils libplist-utils libxml2-utils
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdotool dbus-bin
  # The fuzz targets' compiler and its sanitizer and libFuzzer runtimes.
  clang-19 libclang-rt-19-dev
  # The C and C++ headers and libraries of 64-bit ARM, for the check that the
  # helper's CPU-specific sources still compile there; with lld and qemu, for
  # the run of its NEON kernels as a static arm64 program.
  libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross lld qemu-user-static
  # The portable forms of the x86 vector instructions, for the run of the
  # helper's AVX-512 kernels on a CPU without them.
  libsimde-dev
  # The CPU hog of scripts/stress-check.sh.
  stress-ng
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Node.js and npm run the MCP interoperation test. Debian's packages come in
# only for a missing command: a Node.js that ships its own npm conflicts with
# Debian's npm package.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

require_node_18() {
  local major
  major=$(node -p 'process.versions.node.split(".")[0]')
  if ((major < 18)); then
    echo "Node.js 18 or later is needed (found $(node --version))" >&2
    exit 1
  fi
}

if ((${#missing[@]} == 0)); then
  require_node_18
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
require_node_18
