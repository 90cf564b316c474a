// Shared helpers of the console tests: compiling a TypeScript module, the real
// server and the stand-in Proxmox host as child processes, and Chromium.
import { buildSync } from "esbuild";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, readFileSync, writeFileSync, existsSync, openSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import net from "node:net";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// Bundles a TypeScript module to a temporary ES module and imports it.
export async function loadModule(rel) {
  const dir = mkdtempSync(join(tmpdir(), "tnvk-web-unit-"));
  try {
    const out = join(dir, "m.mjs");
    buildSync({ entryPoints: [join(root, rel)], bundle: true, format: "esm", platform: "neutral", outfile: out, logLevel: "error" });
    return await import(pathToFileURL(out).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
    s.on("error", rej);
  });
}

export function serverBinary() {
  const bin = process.env.TNVK_BINARY || join(root, "build/tarnvik");
  if (!existsSync(bin)) throw new Error(`${bin} is missing: build it first`);
  return bin;
}

// The real server on a free loopback port with its own data and store folders;
// `state`, when given, is written as its state file before it starts (an
// object as JSON, a string as it is); `env` adds to its environment.
export async function startServer({ state, env } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tnvk-web-"));
  if (state !== undefined) {
    mkdirSync(join(dir, "data"), { recursive: true });
    writeFileSync(join(dir, "data", "state.json"), typeof state === "string" ? state : JSON.stringify(state));
  }
  const port = await freePort();
  const log = join(dir, "server.log");
  const fd = openSync(log, "a");
  // setpriv makes the server die with this process, should a test run be killed.
  const args = ["-listen", `127.0.0.1:${port}`, "-data", join(dir, "data"), "-store", join(dir, "store")];
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", serverBinary(), ...args], {
    stdio: ["ignore", fd, fd],
    env: { ...process.env, ...env },
  });
  const base = `http://127.0.0.1:${port}/`;
  const server = {
    base,
    dir,
    log: () => readFileSync(log, "utf8"),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 10000);
        await done;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) {
      const text = server.log();
      await server.stop();
      throw new Error(`the server ended at start:\n${text}`);
    }
    try {
      const r = await fetch(base + "api/auth/status");
      if (r.ok) return server;
    } catch {}
    if (Date.now() > deadline) {
      await server.stop();
      throw new Error("the server did not start in 20 s");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A signed-in API client of a server (the cookie of the first account).
export async function apiClient(server, user = "admin", password = "correct horse") {
  const r = await fetch(server.base + "api/auth/setup", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: user, password }),
  });
  if (!r.ok) throw new Error(`setup: ${r.status} ${await r.text()}`);
  const cookie = (r.headers.get("set-cookie") || "").split(";")[0];
  const call = async (method, path, body) => {
    const res = await fetch(server.base + path.replace(/^\//, ""), {
      method,
      headers: { Cookie: cookie, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    const data = text ? JSON.parse(text) : undefined;
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return data;
  };
  call.cookie = cookie;
  return call;
}

// A browser context that carries an API client's session, and its page.
export async function signedInPage(browser, server, call) {
  const ctx = await browser.newContext();
  const [name, value] = call.cookie.split("=");
  await ctx.addCookies([{ name, value, url: server.base }]);
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  return { ctx, page };
}

// Polls until fn() gives a truthy value, for at most `ms` (generous: the
// machine that runs the tests may be busy).
export async function waitUntil(fn, what, ms = 120000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The stand-in Proxmox host in a folder of its own; its variables from DIR/env.
// The host watches our end of a socket given to it as fd 3: should this process
// die before stop(), the host stops itself and its folder goes.
export async function startDevHost() {
  const dir = mkdtempSync(join(tmpdir(), "tnvk-web-host-"));
  const tool = join(root, "tests/devhost/devhost");
  const child = spawn(tool, ["start", dir, "--owner-fd", "3"], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const owner = child.stdio[3];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const code = await new Promise((res) => child.once("exit", (c, sig) => res(sig ?? c)));
  child.stderr.destroy();
  const stop = () => {
    try {
      execFileSync(tool, ["stop", dir], { stdio: "ignore", timeout: 60000 });
    } catch {}
    // Closed after the stop, so that the watcher ends with the host.
    owner.destroy();
    rmSync(dir, { recursive: true, force: true });
  };
  if (code !== 0) {
    stop();
    throw new Error(`devhost start ended with ${code}: ${stderr}`);
  }
  const env = {};
  for (const line of readFileSync(join(dir, "env"), "utf8").split("\n")) {
    const m = /^(?:export )?([A-Z_]+)='(.*)'$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  return { dir, env, stop };
}

// Debian's Chromium driven by playwright-core.
export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  const candidates = [process.env.TNVK_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].filter(Boolean);
  const executablePath = candidates.find((p) => existsSync(p));
  if (!executablePath) throw new Error("Chromium is missing: run scripts/install-deps");
  return chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
}
