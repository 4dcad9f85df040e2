#!/bin/sh
# The package under a real systemd: a minimal Debian bookworm booted with
# systemd-nspawn, without a network of its own, on a read-only root with a
# throwaway overlay. Installs the package (the socket must be enabled and
# listening, the service answer 302 through it, with io_uring inside the
# unit's sandbox where this kernel allows io_uring; the metrics socket off
# until enabled, then listening beside it), upgrades it (a running
# service is restarted), then removes the environment file while a client
# sends a request every 0.2 s for 15 s (the service keeps restarting and
# the socket stays open), puts the file back (a 302 within 3 s), and removes
# and purges the package.
#
# The root file system is made once with debootstrap from the mirror apt
# uses, and kept in $AUTHORIZE_REDIRECT_ROOTFS (by default
# /var/cache/authorize-redirect-tests/bookworm-rootfs) for later runs; it is
# made again when the packages it needs change. Where no container can be
# booted here (not root, tools missing, no mirror), the test ends as
# skipped, status 77, saying why.
# Usage: systemd_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$1
rootfs=${AUTHORIZE_REDIRECT_ROOTFS:-/var/cache/authorize-redirect-tests/bookworm-rootfs}

skip() {
    echo "skipped: $*" >&2
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn debootstrap nsenter flock curl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

out=$(mktemp -d)
nspawn=""
leader=""
cleanup() {
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    rm -rf "$out"
}
trap cleanup EXIT
mkdir "$out/pkg"
make_debs "$build" "$out/pkg"

# The root file system: systemd, curl, and what the package depends on, so
# that dpkg installs it without a network.
depends=$(dpkg-deb -f "$deb" Depends | sed -e 's/([^)]*)//g' -e 's/ //g')
packages="systemd,systemd-sysv,dbus,curl,$depends"
mkdir -p "$(dirname "$rootfs")"
(
    flock 9
    if [ "$(cat "$rootfs/.packages" 2>/dev/null)" != "$packages" ]; then
        mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
            awk '$2 == "bookworm" { print $1; exit }')
        echo "making $rootfs with debootstrap (about a minute)" >&2
        rm -rf "$rootfs.new"
        if ! debootstrap --variant=minbase --include="$packages" bookworm "$rootfs.new" \
            "${mirror:-http://deb.debian.org/debian/}" >"$out/debootstrap.log" 2>&1; then
            tail -5 "$out/debootstrap.log" >&2
            rm -rf "$rootfs.new"
            exit 77
        fi
        echo "$packages" > "$rootfs.new/.packages"
        rm -rf "$rootfs"
        mv "$rootfs.new" "$rootfs"
    fi
) 9>"$rootfs.lock" || {
    status=$?
    [ "$status" -ne 77 ] || skip "debootstrap could not make the root file system"
    exit "$status"
}

systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --volatile=overlay \
    --machine="authorize-redirect-test-$$" --directory="$rootfs" --bind-ro="$out/pkg:/mnt/pkg" \
    --console=read-only >"$out/boot.log" 2>&1 &
nspawn=$!

# in_container COMMAND...: runs COMMAND in every namespace of the container.
in_container() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
booted=""
for _ in $(seq 600); do
    kill -0 "$nspawn" 2>/dev/null || break
    # The container's init: the child of nspawn once it runs systemd, and
    # up once systemctl reaches it and it has finished starting.
    leader=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null | tr ' ' '\n' | head -n 1)
    if [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
        case $(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null) in
        running | degraded)
            booted=yes
            break
            ;;
        esac
    fi
    sleep 0.1
done
if [ -z "$booted" ]; then
    tail -20 "$out/boot.log" >&2
    skip "the container did not boot"
fi

# status [ADDRESS [SECONDS]]: the HTTP status and the Location of a GET for
# / on port 9753 of ADDRESS (127.0.0.1), or curl's exit status after "curl:"
# when the exchange failed.
status() {
    answer=$(in_container curl -s -o /dev/null --max-time "${2:-2}" -w '%{http_code} %{redirect_url}' \
        "http://${1:-127.0.0.1}:9753/") || { echo "curl:$?"; return; }
    echo "$answer"
}
unit_state() {
    in_container systemctl show -p ActiveState --value "$1"
}
main_pid() {
    in_container systemctl show -p MainPID --value authorize-redirect.service
}
site=/srv/authorize-redirect/music/explore

in_container dpkg -i "/mnt/pkg/$(basename "$deb")" >"$out/dpkg.log" 2>&1 ||
    { cat "$out/dpkg.log" >&2; fail "dpkg -i"; }
[ "$(in_container systemctl is-enabled authorize-redirect.socket)" = enabled ] ||
    fail "installation left the socket disabled"
[ "$(unit_state authorize-redirect.socket)" = active ] || fail "installation did not start the socket"
in_container sh -c "mkdir -p $site && echo SPOTIFY_CLIENT_ID=nspawn-id > $site/.env.new &&
    chmod 644 $site/.env.new && mv $site/.env.new $site/.env"
case $(status) in
"302 https://"*"client_id=nspawn-id&"*) ;;
*) fail "through the socket: $(status)" ;;
esac
# Whether this kernel lets a process here set up a ring at all: if it does,
# the unit's sandbox must let the service do so too.
if python3 -c 'import ctypes, sys
params = ctypes.create_string_buffer(120)
sys.exit(0 if ctypes.CDLL(None, use_errno=True).syscall(425, 4, params) >= 0 else 1)' 2>/dev/null; then
    # Each descriptor as the kernel names it: the ring is anon_inode:[io_uring].
    in_container find "/proc/$(main_pid)/fd" -mindepth 1 -printf '%l\n' | grep -qx 'anon_inode:\[io_uring\]' ||
        fail "the service does not serve through io_uring inside its sandbox"
fi

# The metrics socket: off after installation; enabled, it listens on
# 127.0.0.1:9754 for the service. systemd refuses to start it while the
# service runs, and passes it beside the service's own socket at the
# service's next start: restarting both in one transaction does both.
metrics=authorize-redirect-metrics.socket
# A listening socket (state 0A) on 127.0.0.1:9754 (261A), the address's
# 32-bit word printed in the machine's byte order.
listening_on_9754() {
    in_container awk '$4 == "0A" && ($2 == "0100007F:261A" || $2 == "7F000001:261A") { found = 1 }
        END { exit !found }' /proc/net/tcp
}
[ "$(in_container systemctl is-enabled $metrics)" = disabled ] || fail "installation enabled $metrics"
! listening_on_9754 || fail "port 9754 listens before $metrics is enabled"
enabled=$(in_container systemctl enable $metrics 2>&1) || fail "systemctl enable $metrics: $enabled"
if in_container grep -q AUTHORIZE_REDIRECT_METRICS /usr/bin/authorize-redirect; then
    in_container systemctl restart authorize-redirect.service $metrics || fail "restart with $metrics"
    case $(status) in "302 "*) ;; *) fail "on 9753 beside the metrics socket: $(status)" ;; esac
    scraped=$(in_container curl -s --max-time 2 http://127.0.0.1:9754/metrics) || fail "no answer on 9754"
    echo "$scraped" | grep -q '^authorize_redirect_responses_total{code="302"} [1-9]' ||
        fail "the metrics socket does not count the 302: $(echo "$scraped" | head -5)"
else
    # A service that knows one socket only must never be handed two: it is
    # stopped, and gets no request until the metrics socket is gone.
    in_container systemctl stop authorize-redirect.service
    in_container systemctl start $metrics || fail "systemctl start $metrics"
fi
[ "$(unit_state $metrics)" = active ] || fail "$metrics is $(unit_state $metrics) once enabled"
listening_on_9754 || fail "$metrics does not listen on 127.0.0.1:9754"
[ "$(in_container systemctl show -p Triggers --value $metrics)" = authorize-redirect.service ] ||
    fail "$metrics does not start the service"
disabled=$(in_container systemctl disable --now $metrics 2>&1) || fail "systemctl disable --now $metrics: $disabled"
# The service holds its copy of the socket until it stops.
in_container systemctl restart authorize-redirect.service
! listening_on_9754 || fail "port 9754 listens once $metrics is disabled and the service restarted"
case $(status) in "302 "*) ;; *) fail "on 9753 once the metrics socket is gone: $(status)" ;; esac

before=$(main_pid)
in_container dpkg -i "/mnt/pkg/$(basename "$deb_next")" >"$out/dpkg.log" 2>&1 ||
    { cat "$out/dpkg.log" >&2; fail "dpkg -i (upgrade)"; }
after=$(main_pid)
[ "$after" != 0 ] && [ "$after" != "$before" ] || fail "the upgrade did not restart the service ($before, $after)"
case $(status) in "302 "*) ;; *) fail "after the upgrade: $(status)" ;; esac

# A removed file ends the service at every request for 15 s.
restarts_before=$(in_container systemctl show -p NRestarts --value authorize-redirect.service)
in_container rm "$site/.env"
in_container sh -c 'end=$(($(date +%s) + 15))
    while [ "$(date +%s)" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 2 http://127.0.0.1:9753/ &
        sleep 0.2
    done
    wait' || true
restarts=$(( $(in_container systemctl show -p NRestarts --value authorize-redirect.service) - restarts_before ))
# More than the default start limit allows (5 in 10 s), or the scenario did
# not happen.
[ "$restarts" -gt 5 ] || fail "only $restarts restarts in 15 s of requests on a removed file"
[ "$(unit_state authorize-redirect.socket)" = active ] ||
    fail "the socket is $(unit_state authorize-redirect.socket) after $restarts restarts"
in_container sh -c "echo SPOTIFY_CLIENT_ID=nspawn-id > $site/.env.new && chmod 644 $site/.env.new &&
    mv $site/.env.new $site/.env"
fixed=$(date +%s%N)
back=""
while [ $(( ($(date +%s%N) - fixed) / 1000000 )) -lt 3000 ]; do
    back=$(status 127.0.0.1 1)
    case $back in "302 "*) break ;; esac
    sleep 0.1
done
case $back in "302 "*) ;; *) fail "no 302 within 3 s of the file's return: $back" ;; esac
waited=$(( ($(date +%s%N) - fixed) / 1000000 ))

# The drop-in the documentation gives for binding to one address.
dropin=/etc/systemd/system/authorize-redirect.socket.d
in_container sh -c "mkdir -p $dropin &&
    printf '[Socket]\\nListenStream=\\nListenStream=127.0.0.2:9753\\n' > $dropin/listen.conf &&
    systemctl daemon-reload && systemctl restart authorize-redirect.socket"
case $(status 127.0.0.2) in "302 "*) ;; *) fail "on the drop-in's address: $(status 127.0.0.2)" ;; esac
case $(status) in curl:7) ;; *) fail "beside the drop-in's address: $(status)" ;; esac
in_container sh -c "rm -r $dropin && systemctl daemon-reload && systemctl restart authorize-redirect.socket"

in_container dpkg -r authorize-redirect >"$out/dpkg.log" 2>&1 ||
    { cat "$out/dpkg.log" >&2; fail "dpkg -r"; }
for unit in authorize-redirect.socket authorize-redirect.service; do
    [ "$(unit_state $unit)" = inactive ] || fail "$unit is $(unit_state $unit) after removal"
done
case $(status) in curl:7) ;; *) fail "port 9753 after removal: $(status)" ;; esac
in_container dpkg -P authorize-redirect >"$out/dpkg.log" 2>&1 ||
    { cat "$out/dpkg.log" >&2; fail "dpkg -P"; }
! in_container test -e /srv/authorize-redirect/api || fail "purge left /srv/authorize-redirect/api"
in_container test -f "$site/.env" || fail "purge removed the operator's file"

in_container systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 100); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
echo "package under systemd ok: $restarts restarts in 15 s with the socket open, a 302 ${waited} ms after the file came back"
