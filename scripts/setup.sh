# Shared by ./run and ./test: install what is missing, then build.
# Sourced, with BUILD_DIR and BUILD_TYPE set by the caller.

# Debian packages the build and the tests need.
PACKAGES="cmake g++ make pkg-config libboost1.81-dev libre2-dev liburing-dev libgtest-dev libbenchmark-dev curl iproute2 util-linux python3 openssl nginx-light dpkg-dev systemd"

install_missing() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing" >&2
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo apt-get update -qq >/dev/null || true
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

build() {
    cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE="$2" $3 >/dev/null
    cmake --build "$1" -j "$(nproc)"
}
