# Sourced by ./run, ./test, bench/run and fuzz/run, after each sets ROOT to
# the project's top folder: install_missing PACKAGE... installs with apt
# (as root, or through sudo) what dpkg does not list as installed;
# build DIR TYPE "CMAKE OPTIONS" configures DIR for the build type TYPE
# (Release, RelWithDebInfo) with the options given as one word, and builds.

# What building and running the service needs.
RUN_PACKAGES="cmake g++ make pkg-config libboost1.81-dev libre2-dev liburing-dev"
# What the tests need besides: GoogleTest, and the real clients, servers and
# tools the end-to-end, package and container tests use (podman runs the
# image with runc, which works where crun refuses the cgroup layout; lintian
# judges the .deb, and debootstrap and systemd-nspawn boot a Debian to run
# it under a real systemd; podman kube play makes its pods' pause image from
# catatonit, and the test reads the rendered manifests with python3-yaml;
# the metrics test checks its page with promtool and scrapes it with a
# Prometheus server of its own).
TEST_PACKAGES="libgtest-dev curl iproute2 util-linux python3 python3-yaml openssl nginx-light dpkg-dev systemd podman runc catatonit lintian debootstrap debian-archive-keyring systemd-container prometheus"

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
