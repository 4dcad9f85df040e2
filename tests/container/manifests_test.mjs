// Renders packaging/kubernetes with `kubectl kustomize` and checks every
// object against the Kubernetes API schemas (kubernetes-models), fields the
// API does not know included, then what no schema sees: that the objects
// find one another and fit the image.
// Usage: node manifests_test.mjs SOURCE_DIR WORK_DIR
// WORK_DIR receives the npm packages (from this folder's package-lock.json).
// Exit 77 (skipped) where kubectl or npm is missing.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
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

const rendered = execFileSync("kubectl", ["kustomize", path.join(sourceDir, "packaging/kubernetes")], {
    encoding: "utf8",
});
const objects = YAML.parseAllDocuments(rendered).map((document) => document.toJS());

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

const byKind = new Map();
for (const object of objects) {
    const name = `${object.kind}/${object.metadata?.name}`;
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

const deployment = byKind.get("Deployment");
const service = byKind.get("Service");
const configMap = byKind.get("ConfigMap");
const budget = byKind.get("PodDisruptionBudget");
const autoscaler = byKind.get("HorizontalPodAutoscaler");
for (const [kind, object] of [["Deployment", deployment], ["Service", service], ["ConfigMap", configMap],
                              ["PodDisruptionBudget", budget], ["HorizontalPodAutoscaler", autoscaler]])
    check(`a ${kind} is rendered`, object !== undefined);
if (failures > 0) process.exit(1);

// What the image says about itself.
const containerfile = readFileSync(path.join(sourceDir, "packaging/container/Containerfile"), "utf8");
const instruction = (name) => containerfile.match(new RegExp(`^${name}\\s+(.+)$`, "m"))?.[1].trim();
const imageUser = Number(instruction("USER").split(":")[0]);
const imageWorkdir = instruction("WORKDIR");
const imagePort = Number(instruction("EXPOSE"));
// Where the image installs its executables.
const checkTool = path.posix.join(instruction("COPY\\s+bin/"), "authorize-redirect-check");
// The longest the service takes to stop after SIGTERM.
const stopGraceMs = Number(readFileSync(path.join(sourceDir, "event/stop.hpp"), "utf8")
    .match(/kStopGrace = std::chrono::milliseconds\((\d+)\)/)?.[1]);

const pod = deployment.spec.template;
const container = pod.spec.containers[0];
const podLabels = pod.metadata.labels ?? {};
const selects = (selector) =>
    Object.keys(selector ?? {}).length > 0 &&
    Object.entries(selector).every(([key, value]) => podLabels[key] === value);
const portOf = (port) =>
    typeof port === "number" ? port : container.ports.find((p) => p.name === port)?.containerPort;
// The metrics listener the service opens from its environment at start,
// ADDRESS:PORT; the scraper reaches the pod's own address, never its loopback.
const metricsPort = container.ports.find((p) => p.name === "metrics")?.containerPort;
const metricsAddress = (container.env ?? []).filter((e) => e.name === "AUTHORIZE_REDIRECT_METRICS");
const metricsListen = metricsAddress.length === 1 ? metricsAddress[0].value?.match(/^(.*):(\d+)$/) : null;
const annotations = pod.metadata.annotations ?? {};
const mount = container.volumeMounts.find((m) => m.mountPath === path.posix.join(imageWorkdir, "../music/explore"));
const volume = pod.spec.volumes.find((v) => v.name === mount?.name);

const rows = [
    ["the Deployment selects its own pods", selects(deployment.spec.selector.matchLabels)],
    ["the Service selects the pods", selects(service.spec.selector)],
    ["the PodDisruptionBudget selects the pods", selects(budget.spec.selector.matchLabels)],
    ["the spread constraints count the pods",
        (pod.spec.topologySpreadConstraints ?? []).every((c) => selects(c.labelSelector.matchLabels))],
    ["the container listens where the image serves", portOf(container.ports[0].containerPort) === imagePort],
    ["the Service reaches the service's port", service.spec.ports.every((p) => portOf(p.targetPort) === imagePort)],
    // Ready only while the service would accept the mounted file; alive
    // while it listens (a request would read the file, and end it on a bad one).
    ["the container has a metrics port beside the service's", metricsPort !== undefined && metricsPort !== imagePort],
    ["the service is told to serve metrics once, on the metrics port",
        metricsListen !== null && Number(metricsListen[2]) === metricsPort],
    ["the metrics listen on every address of the pod", ["0.0.0.0", "[::]"].includes(metricsListen?.[1])],
    ["the pods ask to be scraped on the metrics port at /metrics",
        annotations["prometheus.io/scrape"] === "true" && annotations["prometheus.io/port"] === String(metricsPort) &&
        annotations["prometheus.io/path"] === "/metrics"],
    ["the readiness probe checks the mounted file with the image's check tool",
        mount !== undefined && JSON.stringify(container.readinessProbe?.exec?.command) ===
            JSON.stringify([checkTool, path.posix.join(mount.mountPath, ".env")])],
    ["the liveness probe connects to the service's port", portOf(container.livenessProbe?.tcpSocket?.port) === imagePort],
    ["the liveness probe makes no request", container.livenessProbe?.httpGet === undefined],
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
    ["the pods outlast the service's own stop before they are killed",
        (pod.spec.terminationGracePeriodSeconds ?? 30) * 1000 > stopGraceMs],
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

console.log(`${objects.length} objects, ${rows.length} cross-checks: ${failures} failed`);
process.exit(failures > 0 ? 1 : 0);
