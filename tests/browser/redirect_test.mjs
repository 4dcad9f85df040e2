// A real browser through the redirect: Debian's chromium, driven by
// playwright-core, opens the service, follows the 302, and the navigation to
// the Accounts host is answered by a local stub. The URL it would open is
// checked parameter by parameter; a screenshot of the stub page is saved.
// Usage: node redirect_test.mjs BINARY    (exit 77: no browser here, skipped)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const binary = process.argv[2];
const authorizeHost = process.env.AUTHORIZE_HOST ?? "accounts.spotify.com";
const siteHost = process.env.SITE_HOST ?? "example.com";
const clientId = "browser42";

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return null;
}

// Until the port accepts, however long a loaded machine takes to start the
// process, unless it ends first.
function waitPort(port, process) {
  const deadline = Date.now() + 30000;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = connect(port, "127.0.0.1", () => { socket.end(); resolve(); });
      socket.on("error", () => {
        if (process.exitCode !== null || process.signalCode !== null) reject(new Error(`the server ended (${process.exitCode ?? process.signalCode})`));
        else if (Date.now() > deadline) reject(new Error("no listener within 30 s"));
        else setTimeout(attempt, 10);
      });
    };
    attempt();
  });
}

const chromiumPath = findChromium();
let playwright;
try {
  playwright = await import("playwright-core");
} catch {}
if (!chromiumPath || !playwright) {
  console.log("skipped: chromium or playwright-core is not installed");
  process.exit(77);
}

const site = mkdtempSync(join(tmpdir(), "browser-site-"));
mkdirSync(join(site, "api"));
mkdirSync(join(site, "music", "explore"), { recursive: true });
writeFileSync(join(site, "music", "explore", ".env"), `SPOTIFY_CLIENT_ID=${clientId}\n`);
const env = { ...process.env };
delete env.SPOTIFY_CLIENT_ID;
const server = spawn(binary, [], { cwd: join(site, "api"), env, stdio: "inherit" });

let failed = false;
const expect = (what, got, want) => {
  if (got !== want) {
    failed = true;
    console.log(`FAIL ${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  } else {
    console.log(`ok   ${what}`);
  }
};

// The Accounts host, as the browser resolves it: a local HTTPS stub that
// records the URL it is asked for.
const stubPort = 9444;
const certs = mkdtempSync(join(tmpdir(), "browser-stub-"));
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", `/CN=${authorizeHost}`,
                         "-keyout", join(certs, "key.pem"), "-out", join(certs, "cert.pem")], { stdio: "ignore" });
let opened = null;
const stub = createServer({ key: readFileSync(join(certs, "key.pem")), cert: readFileSync(join(certs, "cert.pem")) },
                          (request, reply) => {
  opened ??= `https://${request.headers.host}${request.url}`;  // the navigation, not the favicon after it
  reply.writeHead(200, { "Content-Type": "text/html" });
  reply.end("<h1>Accounts stub</h1>");
});
await new Promise((resolve) => stub.listen(stubPort, "127.0.0.1", resolve));

let browser;
try {
  await waitPort(9753, server);
  browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [`--host-resolver-rules=MAP ${authorizeHost} 127.0.0.1:${stubPort}`, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const response = await page.goto("http://127.0.0.1:9753/");
  expect("stub page reached", (await page.textContent("h1")) ?? "", "Accounts stub");
  expect("service answered 302", (await response.request().redirectedFrom()?.response())?.status(), 302);
  expect("browser opened what the stub saw", page.url(), opened);

  const url = new URL(opened ?? "about:blank");
  expect("origin and path", url.origin + url.pathname, `https://${authorizeHost}/authorize`);
  expect("parameter names in order", [...url.searchParams.keys()].join(","),
         "response_type,client_id,scope,redirect_uri");
  expect("response_type", url.searchParams.get("response_type"), "code");
  expect("client_id", url.searchParams.get("client_id"), clientId);
  expect("scope", url.searchParams.get("scope"), "user-top-read");
  expect("redirect_uri", url.searchParams.get("redirect_uri"), `https://${siteHost}/music/explore`);

  const shots = mkdtempSync(join(tmpdir(), "browser-shot-"));
  await page.screenshot({ path: join(shots, "accounts-stub.png") });
  console.log(`screenshot: ${join(shots, "accounts-stub.png")}`);
} catch (error) {
  failed = true;
  console.log(`FAIL ${error.stack ?? error}`);
} finally {
  await browser?.close();
  stub.close();
  rmSync(certs, { recursive: true, force: true });
  server.kill("SIGKILL");
  rmSync(site, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
