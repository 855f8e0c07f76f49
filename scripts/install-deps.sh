#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it only
# calls apt when something is missing, and refreshes the package lists first.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl nlohmann-json3-dev libfmt-dev libicu-dev
  libturbojpeg0-dev libpng-dev libwebp-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-vie libzxing-dev libdlib-dev libdlib-data espeak-ng
  xvfb imagemagick procps cups-client ffmpeg
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdotool dbus-bin
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
