// Renders packaging/kubernetes with `kubectl kustomize`, alone and through
// an overlay with each of its components, and checks every object against
// the Kubernetes API schemas (kubernetes-models), fields the API does not
// know included, then what no schema sees: that the objects find one
// another and fit the image and the service's stop.
// Usage: node manifests_test.mjs SOURCE_DIR WORK_DIR
// WORK_DIR receives the npm packages (from this folder's package-lock.json).
// Exit 77 (skipped) where kubectl or npm is missing.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [sourceDir, workDir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));

function skip(why) {
    console.log(`skipped: ${why}`);
    process.exit(77);
}

function have(command) {
    try {
        execFileSync("sh", ["-c", `command -v ${command}`], { stdio: "ignore" });
        return true;
    } catch {
        return false;
    }
}

if (!have("kubectl")) skip("kubectl is not installed");
if (!have("npm")) skip("npm is not installed");

// Installed again only when the lock file changed since the last install.
mkdirSync(workDir, { recursive: true });
for (const file of ["package.json", "package-lock.json"])
    copyFileSync(path.join(here, file), path.join(workDir, file));
const lock = readFileSync(path.join(here, "package-lock.json"), "utf8");
const installedFrom = path.join(workDir, "node_modules/.installed-from-lock");
if (!existsSync(installedFrom) || readFileSync(installedFrom, "utf8") !== lock) {
    execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], { cwd: workDir, stdio: "inherit" });
    writeFileSync(installedFrom, lock);
}
const require = createRequire(path.join(workDir, "package.json"));
const YAML = require("yaml");

const base = path.join(sourceDir, "packaging/kubernetes");
const render = (folder) =>
    YAML.parseAllDocuments(execFileSync("kubectl", ["kustomize", folder], { encoding: "utf8" }))
        .map((document) => document.toJS());
const objects = render(base);

let failures = 0;
function check(what, ok, detail = "") {
    if (!ok) {
        failures++;
        console.log(`FAIL ${what}${detail ? `: ${detail}` : ""}`);
    }
}

// The schemas name every field an object may have but do not refuse others,
// while the API server does. A field that validation never reads is one the
// schema does not have; a map's keys are all read when it is listed.
function validateStrictly(model, object) {
    const read = new WeakMap();
    const proxies = new WeakMap();
    const watch = (value) => {
        if (value === null || typeof value !== "object") return value;
        if (!proxies.has(value)) {
            read.set(value, new Set());
            proxies.set(value, new Proxy(value, {
                get(target, key) {
                    if (typeof key === "string") read.get(target).add(key);
                    return watch(target[key]);
                },
                ownKeys(target) {
                    for (const key of Reflect.ownKeys(target)) read.get(target).add(key);
                    return Reflect.ownKeys(target);
                },
            }));
        }
        return proxies.get(value);
    };
    model.prototype.validate.call(watch(object));
    const unknown = [];
    const walk = (value, where) => {
        if (value === null || typeof value !== "object") return;
        for (const [key, inner] of Object.entries(value)) {
            const at = Array.isArray(value) ? `${where}[${key}]` : `${where}.${key}`;
            if (!Array.isArray(value) && !read.get(value)?.has(key)) unknown.push(at);
            else walk(inner, at);
        }
    };
    walk(object, "");
    return unknown;
}

// Each object against its schema; the objects by kind.
function validated(objects, rendering) {
    const byKind = new Map();
    for (const object of objects) {
        const name = `${rendering}: ${object.kind}/${object.metadata?.name}`;
        check(`${name} is the only ${object.kind}`, !byKind.has(object.kind));
        byKind.set(object.kind, object);
        let model;
        try {
            model = require(`kubernetes-models/${object.apiVersion}/${object.kind}`)[object.kind];
        } catch {
            check(`${name}: ${object.apiVersion} is an API version that knows ${object.kind}`, false);
            continue;
        }
        try {
            const unknown = validateStrictly(model, object);
            check(`${name} has only fields the API knows`, unknown.length === 0, unknown.join(", "));
        } catch (error) {
            check(`${name} matches the ${object.apiVersion} schema`, false, error.message);
        }
    }
    return byKind;
}
const byKind = validated(objects, "the base");

const deployment = byKind.get("Deployment");
const service = byKind.get("Service");
const configMap = byKind.get("ConfigMap");
const budget = byKind.get("PodDisruptionBudget");
const autoscaler = byKind.get("HorizontalPodAutoscaler");
const policy = byKind.get("NetworkPolicy");
for (const [kind, object] of [["Deployment", deployment], ["Service", service], ["ConfigMap", configMap],
                              ["PodDisruptionBudget", budget], ["HorizontalPodAutoscaler", autoscaler],
                              ["NetworkPolicy", policy]])
    check(`a ${kind} is rendered`, object !== undefined);
if (failures > 0) process.exit(1);

// What the image says about itself.
const containerfile = readFileSync(path.join(sourceDir, "packaging/container/Containerfile"), "utf8");
const instruction = (name) => containerfile.match(new RegExp(`^${name}\\s+(.+)$`, "m"))?.[1].trim();
const imageUser = Number(instruction("USER").split(":")[0]);
const imageWorkdir = instruction("WORKDIR");
const imagePort = Number(instruction("EXPOSE"));
// The longest the service takes to stop after SIGTERM, once it stops
// accepting.
const stopGraceMs = Number(readFileSync(path.join(sourceDir, "event/stop.hpp"), "utf8")
    .match(/kStopGrace = std::chrono::milliseconds\((\d+)\)/)?.[1]);
const projectVersion = readFileSync(path.join(sourceDir, "CMakeLists.txt"), "utf8")
    .match(/^project\([^)]*VERSION (\S+)/m)?.[1];
// The drain after SIGTERM a container is given (the service's default
// otherwise), and what stopping a pod may take: a preStop hook, the drain,
// then the stop itself.
const DEFAULT_DRAIN_SECONDS = 5;
const drainOf = (container) => {
    const set = (container.env ?? []).find((e) => e.name === "AUTHORIZE_REDIRECT_DRAIN");
    return set === undefined ? DEFAULT_DRAIN_SECONDS : Number(set.value);
};
const stopTakesMs = (podSpec) => {
    const container = podSpec.containers[0];
    return ((container.lifecycle?.preStop?.sleep?.seconds ?? 0) + drainOf(container)) * 1000 + stopGraceMs;
};
// With a margin of seconds, as the image's documented stop time-out has,
// for a loaded node's late signal and slow kill.
const STOP_MARGIN_MS = 5000;
const graceMs = (podSpec) => (podSpec.terminationGracePeriodSeconds ?? 30) * 1000 - STOP_MARGIN_MS;
// The labels every object carries; selectors name only what never changes.
const RECOMMENDED = ["name", "instance", "version", "component", "part-of", "managed-by"]
    .map((label) => `app.kubernetes.io/${label}`);
const STABLE = new Set(["app.kubernetes.io/name", "app.kubernetes.io/instance"]);

const pod = deployment.spec.template;
const container = pod.spec.containers[0];
const podLabels = pod.metadata.labels ?? {};
const selects = (selector) =>
    Object.keys(selector ?? {}).length > 0 &&
    Object.entries(selector).every(([key, value]) => podLabels[key] === value);
const portOf = (port) =>
    typeof port === "number" ? port : container.ports.find((p) => p.name === port)?.containerPort;
// The admin listener the service opens from its environment at start,
// ADDRESS:PORT; the scraper and the kubelet reach the pod's own address,
// never its loopback.
const metricsPort = container.ports.find((p) => p.name === "admin")?.containerPort;
const metricsAddress = (container.env ?? []).filter((e) => e.name === "AUTHORIZE_REDIRECT_METRICS");
const metricsListen = metricsAddress.length === 1 ? metricsAddress[0].value?.match(/^(.*):(\d+)$/) : null;
const annotations = pod.metadata.annotations ?? {};
const mount = container.volumeMounts.find((m) => m.mountPath === path.posix.join(imageWorkdir, "../music/explore"));
const volume = pod.spec.volumes.find((v) => v.name === mount?.name);
const httpProbe = (probe, wantPath) =>
    probe?.httpGet?.path === wantPath && portOf(probe.httpGet.port) === metricsPort &&
    probe.exec === undefined && probe.tcpSocket === undefined;
const selectors = [deployment.spec.selector.matchLabels, service.spec.selector, budget.spec.selector.matchLabels,
    policy.spec.podSelector.matchLabels, ...(pod.spec.topologySpreadConstraints ?? []).map((c) => c.labelSelector.matchLabels)];
const spreadKeys = (pod.spec.topologySpreadConstraints ?? [])
    .filter((c) => c.whenUnsatisfiable === "ScheduleAnyway").map((c) => c.topologyKey);
// Which rules admit a port: those that name it, or name no port at all.
const admitting = (port) => (policy.spec.ingress ?? []).filter((rule) =>
    rule.ports === undefined || rule.ports.some((p) => portOf(p.port) === port));
const fromSelectors = (rule) => (rule.from ?? []).length > 0 &&
    rule.from.every((peer) => peer.ipBlock === undefined &&
        (Object.keys(peer.namespaceSelector?.matchLabels ?? {}).length > 0 ||
         Object.keys(peer.podSelector?.matchLabels ?? {}).length > 0));

const rows = [
    ["the Deployment selects its own pods", selects(deployment.spec.selector.matchLabels)],
    ["the Service selects the pods", selects(service.spec.selector)],
    ["the PodDisruptionBudget selects the pods", selects(budget.spec.selector.matchLabels)],
    ["the spread constraints count the pods",
        (pod.spec.topologySpreadConstraints ?? []).every((c) => selects(c.labelSelector.matchLabels))],
    ["the pods spread over zones and nodes where they can",
        spreadKeys.includes("topology.kubernetes.io/zone") && spreadKeys.includes("kubernetes.io/hostname")],
    ["the NetworkPolicy selects the pods", selects(policy.spec.podSelector.matchLabels)],
    ["every object and the pods carry the recommended labels",
        [...objects.map((o) => o.metadata.labels ?? {}), podLabels].every((labels) =>
            RECOMMENDED.every((label) => typeof labels[label] === "string" && labels[label] !== ""))],
    ["the version label is the project's", podLabels["app.kubernetes.io/version"] === projectVersion],
    // A Deployment's selector cannot change once applied.
    ["the selectors name only labels that never change",
        selectors.every((selector) => Object.keys(selector ?? {}).every((key) => STABLE.has(key)))],
    ["the pods get no service account token", pod.spec.automountServiceAccountToken === false],
    ["the container listens where the image serves", portOf(container.ports[0].containerPort) === imagePort],
    ["the Service reaches the service's port", service.spec.ports.every((p) => portOf(p.targetPort) === imagePort)],
    // Ready only while the service would accept the mounted file; alive
    // while it listens (a request would read the file, and end it on a bad one).
    ["the container has an admin port beside the service's", metricsPort !== undefined && metricsPort !== imagePort],
    ["the service is told to serve its admin listener once, on the admin port",
        metricsListen !== null && Number(metricsListen[2]) === metricsPort],
    ["the admin listener is on every address of the pod", ["0.0.0.0", "[::]"].includes(metricsListen?.[1])],
    ["the pods ask to be scraped on the admin port at /metrics",
        annotations["prometheus.io/scrape"] === "true" && annotations["prometheus.io/port"] === String(metricsPort) &&
        annotations["prometheus.io/path"] === "/metrics"],
    // The image has no shell for an exec probe; the service's own port
    // would read the file, and a bad one would end the process there.
    ["the readiness probe asks /readyz on the admin port", httpProbe(container.readinessProbe, "/readyz")],
    ["the liveness probe asks /livez on the admin port", httpProbe(container.livenessProbe, "/livez")],
    // Out of the endpoints while it still serves: failures a period apart,
    // the last one a second before the drain ends.
    ["a draining pod fails readiness within the drain",
        (container.readinessProbe?.periodSeconds ?? 10) * (container.readinessProbe?.failureThreshold ?? 3) <
            drainOf(container)],
    // A slow pod is not a dead one: seconds for an answer, and half a
    // minute of failures before a restart.
    ["the liveness probe gives a slow pod time",
        (container.livenessProbe?.timeoutSeconds ?? 1) >= 2 &&
        (container.livenessProbe?.periodSeconds ?? 10) * (container.livenessProbe?.failureThreshold ?? 3) >= 30],
    ["the NetworkPolicy admits the service's port from anywhere",
        admitting(imagePort).some((rule) => (rule.from ?? []).length === 0)],
    ["the NetworkPolicy admits the admin port only from selected pods",
        admitting(metricsPort).length > 0 && admitting(metricsPort).every(fromSelectors)],
    ["the autoscaler scales the Deployment",
        autoscaler.spec.scaleTargetRef.kind === "Deployment" && autoscaler.spec.scaleTargetRef.name === deployment.metadata.name],
    // Utilization is a share of the request; without one the autoscaler does nothing.
    ["the container requests the CPU the autoscaler measures against", container.resources?.requests?.cpu !== undefined],
    // A count in the Deployment would undo the autoscaler's at every apply.
    ["the autoscaler alone sets the number of pods", deployment.spec.replicas === undefined],
    ["the autoscaler keeps two pods at least, as the disruption budget assumes", autoscaler.spec.minReplicas >= 2],
    // A new name for every new file makes a change a rollout, which the
    // readiness probe stops at a bad file.
    ["the ConfigMap's name carries a hash of what it holds", /^authorize-redirect-env-[a-z0-9]+$/.test(configMap.metadata.name)],
    // Every change is a new ConfigMap and a rollout; none is edited in place.
    ["the ConfigMap is immutable", configMap.immutable === true],
    ["the pods outlast the drain and the stop before they are killed", graceMs(pod.spec) >= stopTakesMs(pod.spec)],
    ["the pods run as the image's user", pod.spec.securityContext.runAsUser === imageUser],
    ["the environment folder is mounted where the working directory finds ../music/explore", mount !== undefined],
    // A subPath mount is a copy made at start that never sees an edit.
    ["the environment folder is mounted whole", mount !== undefined && mount.subPath === undefined && mount.subPathExpr === undefined],
    ["the mounted volume is the ConfigMap", volume?.configMap?.name === configMap.metadata.name],
    ["the ConfigMap holds .env", typeof configMap.data?.[".env"] === "string"],
    ["the volume projects .env as .env",
        (volume?.configMap?.items ?? [{ key: ".env", path: ".env" }]).some((i) => i.key === ".env" && i.path === ".env")],
    ["the image is the one scripts/image builds", container.image.split(":")[0] === "localhost/authorize-redirect"],
    // What a namespace that enforces the restricted Pod Security Standard admits.
    ["the pods meet the restricted Pod Security Standard",
        (pod.spec.securityContext.runAsNonRoot === true || container.securityContext?.runAsNonRoot === true) &&
        container.securityContext?.allowPrivilegeEscalation === false &&
        (container.securityContext?.capabilities?.drop ?? []).includes("ALL") &&
        ["RuntimeDefault", "Localhost"].includes(
            (container.securityContext?.seccompProfile ?? pod.spec.securityContext.seccompProfile)?.type)],
];
for (const [what, ok] of rows) check(what, ok);

// Each component, through an overlay beside the others an operator writes.
const componentsDir = path.join(base, "components");
for (const component of readdirSync(componentsDir)) {
    const overlay = path.join(workDir, `overlay-${component}`);
    mkdirSync(overlay, { recursive: true });
    writeFileSync(path.join(overlay, "kustomization.yaml"), YAML.stringify({
        resources: [path.relative(overlay, base)],
        components: [path.relative(overlay, path.join(componentsDir, component))],
    }));
    const rendering = `with ${component}`;
    const podSpec = validated(render(overlay), rendering).get("Deployment")?.spec.template.spec;
    check(`${rendering}: the pods outlast a preStop hook, the drain and the stop`,
        podSpec !== undefined && graceMs(podSpec) >= stopTakesMs(podSpec));
}

console.log(`${objects.length} objects, ${rows.length} cross-checks: ${failures} failed`);
process.exit(failures > 0 ? 1 : 0);
