#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are skipped, and the package lists
# are refreshed only when something is missing.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config make ccache
libboost-dev libtbb-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
libcairo2-dev libpango1.0-dev libharfbuzz-dev libfontconfig-dev libfreetype-dev
librsvg2-dev libpugixml-dev libpng-dev libturbojpeg0-dev libarchive-dev libzstd-dev
libkf5syntaxhighlighting-dev libsdl2-dev libdeflate-dev zlib1g-dev
libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
python3 ffmpeg fonts-dejavu-core qpdf poppler-utils python3-fonttools
xvfb xdotool imagemagick"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "installing:$missing"
$SUDO apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
