# Shared by tools/run and tools/test: installs what is missing, then builds.
# shellcheck shell=bash

NOCTIVOX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian 12 packages the project needs to build, test and run (parallel: the test of the
# README's shard recipes).
NOCTIVOX_PACKAGES=(
    g++ cmake ninja-build git pkg-config
    qt6-base-dev libqt6svg6 libsndfile1-dev libplist-dev libxgboost-dev libfmt-dev nlohmann-json3-dev
    libfftw3-dev libsoxr-dev qt6-multimedia-dev nettle-dev
    libgtest-dev google-mock libbenchmark-dev
    xvfb xauth poppler-utils imagemagick
    parallel
)

# Only for the fuzz targets (tools/fuzz-run, .ci/run): clang with its libFuzzer and sanitizer
# runtimes.
NOCTIVOX_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

noctivox_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

noctivox_build() {
    local preset=$1
    cd "$NOCTIVOX_ROOT" || exit 1
    if [ ! -f "build/$preset/build.ninja" ]; then
        cmake --preset "$preset" >/dev/null
    fi
    cmake --build --preset "$preset"
}
