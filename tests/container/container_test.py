#!/usr/bin/env python3
"""Builds the image with scripts/image and runs it as the Deployment in
packaging/kubernetes runs it: a read-only root, no capabilities, no new
privileges, the image's own user, and the environment file in a folder laid
out as the kubelet lays out a ConfigMap. Checks the 302, an edit that the
folder gets through the kubelet's link swap, each seccomp profile's event
loop (seen from the host in the process's descriptors, as the image has no
shell), and that `podman stop` ends the service with status 0 within 10 s,
under the stop time-out the documentation gives (20 s). Checks the image's
tags and labels (the project's version, the hosts compiled in, the time,
commit, repository and licence), that the tree the service reads is
root's, and that building it again gives the same image ID.

Usage: container_test.py SOURCE_DIR WORK_DIR VERSION
WORK_DIR holds the static build tree; VERSION is the project's. Exit 77 (skipped) where no container
can run on this machine.
"""

import ctypes
import io
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from container_support import check, client_id, failures, get, run, skip, wait_listening

ENV_FOLDER = "/srv/authorize-redirect/music/explore"
PORT = 9753
# The drain the service gives a listener it opened itself (the default of
# AUTHORIZE_REDIRECT_DRAIN), then at most 10 s to finish its answers.
DRAIN_SECONDS = 5
STOP_SECONDS = DRAIN_SECONDS + 10
# What podman waits for before it kills, as docs/deploy.md runs the image.
STOP_TIMEOUT_SECONDS = 20
MAX_IMAGE_BYTES = 16 * 1024 * 1024

# Each row: what the ConfigMap holds after an update, and the client_id the
# next request carries. The first row is the file the pod starts with.
UPDATES = [
    ("OTHER_SETTING=1\n", ""),
    ("OTHER_SETTING=1\nSPOTIFY_CLIENT_ID=gained-by-update\n", "gained-by-update"),
    # The first load that set it fixed it: a change needs a restart.
    ("SPOTIFY_CLIENT_ID=changed-later\n", "gained-by-update"),
]

# Each row: an environment file, and the status the image's check tool
# gives it (0 accepted, 1 refused).
CHECKED_FILES = [
    ("SPOTIFY_CLIENT_ID=checked\n", 0),
    ('SPOTIFY_CLIENT_ID="unterminated\n', 1),
]

# A profile that lets everything through but the ring, refused as the
# runtimes' default profiles refuse it.
REFUSE_IO_URING = {
    "defaultAction": "SCMP_ACT_ALLOW",
    "syscalls": [{
        "names": ["io_uring_setup", "io_uring_enter", "io_uring_register"],
        "action": "SCMP_ACT_ERRNO",
        "errnoRet": 1,
    }],
}

def rings_allowed():
    """Whether a process of this machine's containers may set up a ring: the
    kernel allows it to everyone and this process may (no outer filter)."""
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as f:
            if int(f.read()) != 0:
                return False
    except FileNotFoundError:
        pass
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    io_uring_setup = 425
    fd = libc.syscall(io_uring_setup, 1, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


class ConfigMapFolder:
    """A folder as the kubelet keeps a ConfigMap volume: each version in a
    folder of its own, ..data linking to the current one, .env linking
    through ..data. An update renames a new ..data link into place, then
    removes the old version."""

    def __init__(self, text):
        self.root = tempfile.mkdtemp(prefix="configmap-")
        os.chmod(self.root, 0o755)
        self.version = None
        self.count = 0
        self.update(text)
        os.symlink("..data/.env", os.path.join(self.root, ".env"))

    def update(self, text):
        self.count += 1
        version = time.strftime("..%Y_%m_%d_%H_%M_%S.") + str(self.count)
        os.mkdir(os.path.join(self.root, version))
        os.chmod(os.path.join(self.root, version), 0o755)
        path = os.path.join(self.root, version, ".env")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        link = os.path.join(self.root, "..data_tmp")
        os.symlink(version, link)
        os.rename(link, os.path.join(self.root, "..data"))
        if self.version:
            shutil.rmtree(os.path.join(self.root, self.version))
        self.version = version

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Podman:
    def __init__(self, image):
        self.image = image
        # This kind of machine refuses crun's cgroup layout; runc serves.
        self.runtime = ["--runtime", "runc"] if shutil.which("runc") else []
        # The runtime may not raise limits past what it has itself.
        nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 1048576)
        self.limits = ["--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", "nproc=4096:4096"]
        # A rootless runtime's processes belong to another user namespace.
        self.host = [] if os.geteuid() == 0 else ["podman", "unshare"]
        self.names = []

    def start(self, name, *options):
        self.names.append(name)
        return run("podman", "run", "--detach", "--name", name, *self.runtime, *self.limits,
                   "--stop-timeout", str(STOP_TIMEOUT_SECONDS), "--network", "none", *options, self.image)

    def pid(self, name):
        return int(run("podman", "inspect", "--format", "{{.State.Pid}}", name).stdout.strip() or 0)

    def logs(self, name):
        result = run("podman", "logs", name)
        return (result.stdout + result.stderr).strip()

    def remove(self, name):
        run("podman", "rm", "--force", "--time", "0", name)

    def remove_all(self):
        for name in self.names:
            self.remove(name)


def loop_of(podman, pid):
    """The event loop the process serves through, from its descriptors."""
    links = run(*podman.host, "find", f"/proc/{pid}/fd", "-mindepth", "1", "-printf", "%l\n").stdout.split("\n")
    if "anon_inode:[io_uring]" in links:
        return "io_uring"
    if "anon_inode:[eventpoll]" in links:
        return "epoll"
    return "none"


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def deployment_options(folder):
    """What the Deployment asks of the runtime, as podman options."""
    return ["--read-only", "--read-only-tmpfs=false", "--cap-drop", "ALL",
            "--security-opt", "no-new-privileges", "--volume", f"{folder.root}:{ENV_FOLDER}:ro"]


def serve_as_deployed(podman, name):
    """The runtime's default profile, as RuntimeDefault gives: the 302, the
    ConfigMap's updates, the process's privileges, then the stop."""
    folder = ConfigMapFolder(UPDATES[0][0])
    try:
        started = podman.start(name, *deployment_options(folder))
        check("the image starts as the Deployment runs it", started.returncode == 0, started.stderr.strip())
        if started.returncode != 0:
            return
        pid = podman.pid(name)
        check("it listens on 9753", wait_listening(lambda: pid, PORT), podman.logs(name))
        fields = status_fields(pid)
        check("it runs as the image's user, nobody", fields.get("Uid", "").split()[:1] == ["65534"], fields.get("Uid"))
        check("with no capabilities and no new privileges",
              int(fields.get("CapEff", "1"), 16) == 0 and fields.get("NoNewPrivs") == "1")
        for index, (text, want) in enumerate(UPDATES):
            if index > 0:
                folder.update(text)
            status, location = get(pid, PORT, podman.host)
            check(f"after update {index}, a 302 with client_id={want!r}",
                  status == 302 and client_id(location) == want, f"{status} {location} {podman.logs(name)}")
        print(f"note: under the runtime's default profile it serves through {loop_of(podman, pid)}")

        began = time.monotonic()
        run("podman", "stop", name)
        took = time.monotonic() - began
        code = run("podman", "inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip()
        check(f"podman stop ends it with status 0 within {STOP_SECONDS} s",
              code == "0" and took < STOP_SECONDS, f"status {code} after {took:.1f} s")
    finally:
        podman.remove(name)
        folder.remove()


def serve_under_profile(podman, name, label, profile, want_loop):
    folder = ConfigMapFolder("SPOTIFY_CLIENT_ID=profiled\n")
    try:
        started = podman.start(name, *deployment_options(folder), "--security-opt", f"seccomp={profile}")
        check(f"it starts under {label}", started.returncode == 0, started.stderr.strip())
        if started.returncode != 0:
            return
        pid = podman.pid(name)
        wait_listening(lambda: pid, PORT)
        status, location = get(pid, PORT, podman.host)
        loop = loop_of(podman, pid)
        check(f"under {label}, a 302 through {want_loop}",
              status == 302 and client_id(location) == "profiled" and loop == want_loop,
              f"{status} {location}, loop {loop} {podman.logs(name)}")
    finally:
        podman.remove(name)
        folder.remove()


def check_files(podman, name):
    """The check tool in the image, on the folder as the pods mount it."""
    for text, want in CHECKED_FILES:
        folder = ConfigMapFolder(text)
        try:
            checked = run("podman", "run", "--rm", "--name", name, *podman.runtime, *podman.limits,
                          "--network", "none", *deployment_options(folder),
                          "--entrypoint", "/usr/bin/authorize-redirect-check", podman.image)
            check(f"the image's check tool gives {text.strip()!r} status {want}", checked.returncode == want,
                  f"status {checked.returncode}: {checked.stderr.strip()}")
        finally:
            folder.remove()


def expected_labels(source, version):
    """What scripts/image says of the image, asked of git and the tree as
    it asks them; None for a label it leaves out."""
    git = lambda *arguments: run("git", "-C", source, *arguments)
    revision = git("rev-parse", "--verify", "--quiet", "HEAD")
    revision = revision.stdout.strip() if revision.returncode == 0 else None
    origin = git("remote", "get-url", "origin") if revision else None
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        with open(os.path.join(source, "packaging/deb/changelog")) as f:
            trailer = next(line for line in f if line.startswith(" -- "))
        epoch = run("date", "-u", "-d", trailer.split(">  ", 1)[1].strip(), "+%s").stdout.strip()
    with open(os.path.join(source, "LICENSE")) as f:
        licence = {"MIT License": "MIT"}.get(f.readline().strip())
    return {
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch))),
        "org.opencontainers.image.revision": revision,
        # Its address only, as scripts/image labels it.
        "org.opencontainers.image.source": re.sub(r"^([a-z+]*://)[^/@]*@", r"\1", origin.stdout.strip())
        if origin and origin.returncode == 0 and origin.stdout.strip() else None,
        "org.opencontainers.image.licenses": licence,
        "authorize-redirect.authorize-host": os.environ.get("AUTHORIZE_HOST", "accounts.spotify.com"),
        "authorize-redirect.site-host": os.environ.get("SITE_HOST", "example.com"),
    }


def srv_tree(image):
    """Each entry under /srv in the image's files: (path, uid, gid, mode)."""
    name = f"authorize-redirect-files-{os.getpid()}"
    run("podman", "create", "--name", name, image)
    try:
        exported = subprocess.run(["podman", "export", name], capture_output=True)
        with tarfile.open(fileobj=io.BytesIO(exported.stdout)) as tar:
            return [(m.name.lstrip("./"), m.uid, m.gid, m.mode & 0o7777) for m in tar.getmembers()
                    if m.name.lstrip("./").startswith("srv")]
    finally:
        run("podman", "rm", "--force", name)


def main():
    source, work, version = sys.argv[1], sys.argv[2], sys.argv[3]
    if shutil.which("podman") is None:
        skip("podman is not installed")
    for tool in ("nsenter", "curl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")

    # A name of its own, so that the version tag scripts/image adds is this
    # run's too.
    repository = f"localhost/authorize-redirect-test-{os.getpid()}"
    tag = f"{repository}:test"
    # The hosts compiled in are those the rest of the suite expects.
    hosts = [f"-D{name}={os.environ[name]}" for name in ("AUTHORIZE_HOST", "SITE_HOST") if name in os.environ]
    built = run(os.path.join(source, "scripts/image"), *hosts,
                env=dict(os.environ, IMAGE=tag, BUILD_DIR=os.path.join(work, "static")))
    if built.returncode != 0:
        print(built.stdout + built.stderr)
        print("FAIL scripts/image builds the image")
        return 1

    podman = Podman(tag)
    probe_dir = tempfile.mkdtemp()
    try:
        size = int(run("podman", "image", "inspect", "--format", "{{.Size}}", tag).stdout.strip() or 0)
        check(f"the image is under 16 MB ({size / 1e6:.1f} MB)", 0 < size < MAX_IMAGE_BYTES)
        image_id = run("podman", "image", "inspect", "--format", "{{.Id}}", tag).stdout.strip()
        versioned = run("podman", "image", "inspect", "--format", "{{.Id}}", f"{repository}:{version}").stdout.strip()
        check(f"the image is tagged with the version too ({repository}:{version})", versioned == image_id != "")
        labels = json.loads(run("podman", "image", "inspect", "--format", "{{json .Labels}}", tag).stdout or "{}")
        for label, want in expected_labels(source, version).items():
            check(f"the image's label {label} is {want!r}", labels.get(label) == want, str(labels.get(label)))

        tree = srv_tree(tag)
        check("the image holds the working directory", ("srv/authorize-redirect/api", 0, 0, 0o755) in tree, str(tree))
        check("root owns the tree under /srv, which no one else may write",
              tree != [] and all(uid == 0 and gid == 0 and mode & 0o022 == 0 for _, uid, gid, mode in tree), str(tree))

        # Built again from a fresh context, at another time: the same image.
        again = f"{repository}-again:test"
        rebuilt = run(os.path.join(source, "scripts/image"), *hosts,
                      env=dict(os.environ, IMAGE=again, BUILD_DIR=os.path.join(work, "static")))
        again_id = run("podman", "image", "inspect", "--format", "{{.Id}}", again).stdout.strip()
        run("podman", "rmi", "--force", again, f"{repository}-again:{version}")
        check("built again, the image has the same ID", rebuilt.returncode == 0 and again_id == image_id,
              f"{image_id} then {again_id} {rebuilt.stderr.strip()}")

        # Whether any container runs here at all, asked as plainly as can be.
        probe = podman.start(f"authorize-redirect-probe-{os.getpid()}")
        podman.remove(f"authorize-redirect-probe-{os.getpid()}")
        if probe.returncode != 0:
            skip(f"no container can run here: {probe.stderr.strip()}")

        profile = os.path.join(probe_dir, "refuse-io-uring.json")
        with open(profile, "w") as f:
            json.dump(REFUSE_IO_URING, f)
        profiles = [
            ("a profile that refuses io_uring", profile, "epoll"),
            ("no profile", "unconfined", "io_uring" if rings_allowed() else "epoll"),
        ]
        for index, (label, option, want_loop) in enumerate(profiles):
            serve_under_profile(podman, f"authorize-redirect-profile{index}-{os.getpid()}", label, option, want_loop)
        serve_as_deployed(podman, f"authorize-redirect-test-{os.getpid()}")
        if os.path.exists(os.path.join(work, "static", "authorize-redirect-check")):
            check_files(podman, f"authorize-redirect-check-{os.getpid()}")
    finally:
        podman.remove_all()
        run("podman", "rmi", "--force", tag, f"{repository}:{version}")
        shutil.rmtree(probe_dir, ignore_errors=True)

    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
