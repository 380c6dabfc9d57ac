#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are skipped, and the package lists
# are refreshed only when something is missing.
set -eu

# Toolchain: compiler, CMake with Ninja, pkg-config, make for the top-level
# targets, ccache (used by the build when present).
PACKAGES="g++ cmake ninja-build pkg-config make ccache"
# The program's libraries: fmt (logging), toml++ (quillspar.toml), Boost
# (Asio and Beast, the runtime and the project server).
PACKAGES="$PACKAGES libfmt-dev libtomlplusplus-dev libboost-dev"
# Drawing and text: cairo, Pango with HarfBuzz, fontconfig and FreeType.
PACKAGES="$PACKAGES libcairo2-dev libpango1.0-dev libharfbuzz-dev libfontconfig-dev libfreetype-dev"
# Images: librsvg (SVG), libxml2 (the SVG pre-scan reads as librsvg reads),
# pugixml (SVG layers, OpenRaster), libpng and
# TurboJPEG (decoding), libarchive with zstd (OpenRaster, packages),
# libdeflate and zlib (the PNG encoder and its checks).
PACKAGES="$PACKAGES librsvg2-dev libxml2-dev libpugixml-dev libpng-dev libturbojpeg0-dev libarchive-dev libzstd-dev
libdeflate-dev zlib1g-dev"
# Code highlighting in text nodes.
PACKAGES="$PACKAGES libkf5syntaxhighlighting-dev"
# The player's window.
PACKAGES="$PACKAGES libsdl2-dev libx11-dev"
# Tests and benchmarks: GoogleTest, GoogleMock, Google Benchmark, and
# hyperfine for the whole-command timings of `make bench`.
PACKAGES="$PACKAGES libgtest-dev libgmock-dev libbenchmark-dev hyperfine"
# Programs the system runs: python3 (scene scripts), ffmpeg (video, with
# ffprobe for the tests).
PACKAGES="$PACKAGES python3 ffmpeg"
# Test and demo tools: the DejaVu fonts of the demo and its text, qpdf,
# poppler-utils and mupdf-tools (PDF checks, pages drawn by two readers),
# ImageMagick (test frames for the video encoder), Xvfb and xdotool (the
# player's window tests).
PACKAGES="$PACKAGES fonts-dejavu-core qpdf poppler-utils mupdf-tools imagemagick xvfb xdotool"
# Browser test: Debian's Chromium, driven from Node by playwright-core (npm,
# pinned in tests/browser/package-lock.json). npm is asked for only when no npm
# is there: a Node.js that brings its own conflicts with Debian's npm package.
PACKAGES="$PACKAGES chromium nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

# Installs the browser test's node modules unless the pinned version is there.
install_browser_test_modules() {
    dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
    want="$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$dir/package.json")"
    have="$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$dir/node_modules/playwright-core/package.json" 2>/dev/null || true)"
    if [ -n "$want" ] && [ "$want" = "$have" ]; then
        return 0
    fi
    (cd "$dir" && npm ci --no-audit --no-fund)
}

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    install_browser_test_modules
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
install_browser_test_modules
