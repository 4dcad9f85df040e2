#!/usr/bin/env python3
"""Plays packaging/kubernetes with `podman kube play`, as a cluster would run
it: the kustomization rendered with `kubectl kustomize` through an overlay
that names the image scripts/image built (as an operator's overlay names a
registry's) and adds the podman-kube-play component, as docs/deploy.md has
it, once with the base's own environment file and once with a file the
service would refuse, side by side. The good pod answers 302 with the
ConfigMap's client ID; the base's probes, asked as the kubelet asks them
(HTTP on the admin port, from the pod's network), find it ready and alive,
and the pod with the bad file alive but never ready, saying why; sent no
request, it never meets the file and keeps running, while the good pod
keeps serving. podman runs no health check it cannot run in the image, and
publishes both ports on the loopback address only.

Each play runs in a network namespace of its own, so the ports the pod
publishes collide with nothing on the machine or in the other play.

Usage: kube_test.py SOURCE_DIR WORK_DIR
WORK_DIR holds the static build tree (shared with the container test).
Exit 77 (skipped) where podman, kubectl or a pod cannot run here.
"""

import json
import os
import re
import resource
import shutil
import sys
import tempfile

from container_support import ask, check, client_id, failures, get, run, skip, wait_listening

try:
    import yaml
except ImportError:
    yaml = None

BROKEN_FILE = 'SPOTIFY_CLIENT_ID="unterminated\n'
COMPONENT = "packaging/kubernetes/components/podman-kube-play"


def containers_conf(path):
    """What podman run is given on the command line, for kube play: runc
    (this kind of machine refuses crun's cgroup layout) and limits no higher
    than this process's own, which the runtime cannot pass."""
    nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 1048576)
    with open(path, "w") as f:
        f.write("[containers]\n"
                f'default_ulimits = ["nofile={nofile}:{nofile}", "nproc=4096:4096"]\n')
        if shutil.which("runc"):
            f.write('[engine]\nruntime = "runc"\n')


class Play:
    """One rendering of the kustomization, played in a network namespace of
    its own and taken down again."""

    def __init__(self, source, work, name, image, probes, env_file=None):
        self.name = name
        self.probes = probes
        overlay = os.path.join(work, name)
        os.mkdir(overlay)
        lines = ["resources:", f"  - {os.path.relpath(os.path.join(source, 'packaging/kubernetes'), overlay)}",
                 "components:", f"  - {os.path.relpath(os.path.join(source, COMPONENT), overlay)}",
                 f"nameSuffix: -{name}",
                 "images:", "  - name: localhost/authorize-redirect",
                 f"    newName: {image.rsplit(':', 1)[0]}", f"    newTag: {image.rsplit(':', 1)[1]}"]
        if env_file is not None:
            with open(os.path.join(overlay, "replaced.env"), "w") as f:
                f.write(env_file)
            lines += ["configMapGenerator:", "  - name: authorize-redirect-env", "    behavior: replace",
                      "    files:", "      - .env=replaced.env"]
        with open(os.path.join(overlay, "kustomization.yaml"), "w") as f:
            f.write("\n".join(lines) + "\n")
        rendered = run("kubectl", "kustomize", overlay)
        if rendered.returncode != 0:
            raise RuntimeError(rendered.stderr)
        self.manifest = os.path.join(overlay, "rendered.yaml")
        with open(self.manifest, "w") as f:
            f.write(rendered.stdout)
        self.objects = {o["kind"]: o for o in yaml.safe_load_all(rendered.stdout) if o}
        deployment = self.objects["Deployment"]
        self.pod = f"{deployment['metadata']['name']}-pod-0"
        self.container = f"{self.pod}-{deployment['spec']['template']['spec']['containers'][0]['name']}"
        self.netns = f"authorize-redirect-{name}"
        self.played = False

    def podman(self, *arguments):
        return run("nsenter", f"--net=/run/netns/{self.netns}", "podman", *arguments)

    def up(self):
        made = run("ip", "netns", "add", self.netns)
        if made.returncode != 0:
            return made
        run("ip", "netns", "exec", self.netns, "ip", "link", "set", "lo", "up")
        self.played = True
        return self.podman("kube", "play", self.manifest)

    def down(self):
        if self.played:
            self.podman("kube", "down", self.manifest)
            # kube down leaves the volumes it made from the ConfigMaps.
            run("podman", "volume", "rm", "--force", self.objects["ConfigMap"]["metadata"]["name"])
            run("ip", "netns", "delete", self.netns)

    def pod_spec(self):
        return self.objects["Deployment"]["spec"]["template"]["spec"]["containers"][0]

    def port(self):
        return self.pod_spec()["ports"][0]["containerPort"]

    def pid(self):
        return int(run("podman", "inspect", "--format", "{{.State.Pid}}", self.container).stdout.strip() or 0)

    def running(self):
        return run("podman", "inspect", "--format", "{{.State.Running}}", self.container).stdout.strip() == "true"

    def logs(self):
        result = run("podman", "logs", self.container)
        return (result.stdout + result.stderr).strip()

    def inspect(self, *what):
        shown = run("podman", *what, "inspect", "--format", "json", self.pod if what else self.container)
        found = json.loads(shown.stdout or "[]")
        return found[0] if isinstance(found, list) else found

    def port_named(self, port):
        if isinstance(port, str):
            return next(p["containerPort"] for p in self.pod_spec()["ports"] if p["name"] == port)
        return port

    def probe(self, kind):
        """A probe of the base's Deployment as the kubelet asks it: a GET of
        its path on its port, from the pod's network; (status, body)."""
        request = self.probes[kind]["httpGet"]
        return ask(self.pid(), self.port_named(request["port"]), request["path"])

    def listening(self):
        """Both of the container's ports listen, from the pod's network."""
        return all(wait_listening(self.pid, p["containerPort"]) for p in self.pod_spec()["ports"])

    def get(self):
        """One request from inside the pod: (status, client_id)."""
        status, location = get(self.pid(), self.port())
        return status, client_id(location)


def client_id_in(env_text):
    found = re.search(r"^SPOTIFY_CLIENT_ID=(.*)$", env_text, re.M)
    return found.group(1).strip() if found else None


def main():
    source, work = (os.path.abspath(argument) for argument in sys.argv[1:3])
    for tool in ("podman", "kubectl", "nsenter", "curl", "ip"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if yaml is None:
        skip("python3-yaml is not installed")
    if os.geteuid() != 0:
        skip("network namespaces of its own need root")

    os.makedirs(work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="kube-test-", dir=work)
    conf = os.path.join(scratch, "containers.conf")
    containers_conf(conf)
    os.environ["CONTAINERS_CONF"] = conf

    # Whether any pod runs here at all, asked as plainly as can be: one with
    # only its infra container (the pause image podman makes from
    # catatonit), without a network; told by podman's status, not its
    # words. A play that fails where this passes is a failure.
    probe = f"authorize-redirect-kube-probe-{os.getpid()}"
    made = run("podman", "pod", "create", "--network", "none", "--name", probe)
    started = run("podman", "pod", "start", probe) if made.returncode == 0 else made
    run("podman", "pod", "rm", "--force", probe)
    if started.returncode != 0:
        skip(f"no pod can run here: {started.stderr.strip()}")

    # A name of its own, so that the version tag scripts/image adds is this
    # run's too.
    image = f"localhost/authorize-redirect-kube-test-{os.getpid()}:test"
    hosts = [f"-D{name}={os.environ[name]}" for name in ("AUTHORIZE_HOST", "SITE_HOST") if name in os.environ]
    built = run(os.path.join(source, "scripts/image"), *hosts,
                env=dict(os.environ, IMAGE=image, BUILD_DIR=os.path.join(work, "static")))
    if built.returncode != 0:
        print(built.stdout + built.stderr)
        print("FAIL scripts/image builds the image")
        return 1

    plays = []
    try:
        # The base as it is applied: a ConfigMap whose name changes with
        # what it holds, so a change of the file is a rollout.
        base = {o["kind"]: o for o in yaml.safe_load_all(
            run("kubectl", "kustomize", os.path.join(source, "packaging/kubernetes")).stdout) if o}
        want = client_id_in(base["ConfigMap"]["data"][".env"])
        probes = base["Deployment"]["spec"]["template"]["spec"]["containers"][0]
        good = Play(source, scratch, f"good{os.getpid()}", image, probes)
        broken = Play(source, scratch, f"broken{os.getpid()}", image, probes, BROKEN_FILE)
        hash_of = lambda play: play["ConfigMap"]["metadata"]["name"].rsplit("-", 1)[1]
        check("the same file keeps its ConfigMap name, a new file gets a new one",
              hash_of(good.objects) == hash_of(base) and hash_of(broken.objects) != hash_of(base))

        for play in (good, broken):
            plays.append(play)
            played = play.up()
            if played.returncode != 0:
                check(f"podman kube play starts the {play.name} pod", False, played.stderr.strip())
                return 1

        bindings = good.inspect("pod").get("InfraConfig", {}).get("PortBindings") or {}
        check("podman publishes both ports, on the loopback address only",
              sorted(bindings) == sorted(f"{p['containerPort']}/tcp" for p in good.pod_spec()["ports"]) and
              all(b["HostIp"] == "127.0.0.1" for published in bindings.values() for b in published), str(bindings))
        check("podman runs no health check in the image, which has nothing to run one with",
              not good.inspect()["Config"].get("Healthcheck"), str(good.inspect()["Config"].get("Healthcheck")))

        check("the pod listens on both ports", good.listening(), good.logs())
        status, found = good.get()
        check(f"a 302 with the ConfigMap's client ID {want!r}", status == 302 and found == want,
              f"{status} {found} {good.logs()}")
        for kind in ("readinessProbe", "livenessProbe"):
            status, body = good.probe(kind)
            check(f"the {kind} passes on the good file", status == 200, f"{status} {body}")

        check("the pod with the bad file listens on both ports", broken.listening(), broken.logs())
        status, body = broken.probe("livenessProbe")
        check("the pod with the bad file is alive (its liveness probe passes)", status == 200, f"{status} {body}")
        # The kubelet probes every period; a bad file never turns good.
        for attempt in range(3):
            status, body = broken.probe("readinessProbe")
            check(f"the readiness probe fails on the bad file (probe {attempt + 1}), saying why",
                  status == 503 and body.strip() == "not ready: Error loading .env file: unterminated quoted value",
                  f"{status} {body}")
        check("the never-ready pod, sent no request, is still running", broken.running(), broken.logs())
        status, found = good.get()
        check("the good pod keeps serving beside it", status == 302 and found == want, f"{status} {found}")
    finally:
        for play in plays:
            play.down()
        # The image and the version tag scripts/image gave it.
        names = run("podman", "image", "list", "--format", "{{.Repository}}:{{.Tag}}",
                    "--filter", f"reference={image.rsplit(':', 1)[0]}").stdout.split()
        for name in names or [image]:
            run("podman", "rmi", "--force", name)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
