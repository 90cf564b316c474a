// The console under DSM's prefix: Chromium talks to lighttpd, whose CGI
// program at DSM's script path is the built executable (the sign-on bridge)
// in front of the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";
import { startServer, launchBrowser, serverBinary, waitUntil } from "./support.mjs";

const prefix = "/webman/3rdparty/tarnvik/index.cgi";
let dir;
let server;
let web;
let browser;
let front;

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

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "tnvk-web-dsm-"));
  const secret = join(dir, "secret", "cgi.secret");
  server = await startServer({ env: { TNVK_CGI_SECRET_FILE: secret } });
  const www = join(dir, "www");
  mkdirSync(join(www, "webman/3rdparty/tarnvik"), { recursive: true });
  symlinkSync(serverBinary(), join(www, prefix));
  const port = await freePort();
  const listen = new URL(server.base).host;
  writeFileSync(
    join(dir, "lighttpd.conf"),
    [
      `server.document-root = "${www}"`,
      `server.bind = "127.0.0.1"`,
      `server.port = ${port}`,
      `server.modules = ("mod_cgi", "mod_setenv")`,
      `server.errorlog = "${join(dir, "lighttpd.log")}"`,
      `cgi.assign = (".cgi" => "")`,
      `setenv.add-environment = ("TNVK_LISTEN" => "${listen}", "TNVK_CGI_SECRET_FILE" => "${secret}")`,
      "",
    ].join("\n"),
  );
  web = spawn("setpriv", ["--pdeathsig", "KILL", "--", "/usr/sbin/lighttpd", "-D", "-f", join(dir, "lighttpd.conf")], {
    stdio: "ignore",
  });
  front = `http://127.0.0.1:${port}`;
  await waitUntil(async () => {
    try {
      return (await fetch(front + prefix + "/api/auth/status")).ok;
    } catch {
      return false;
    }
  }, "lighttpd", 30000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (web && web.exitCode === null) {
    const done = new Promise((r) => web.once("exit", r));
    web.kill("SIGTERM");
    await done;
  }
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("the console loads under the prefix and calls the API relative to it", async (t) => {
  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  const paths = [];
  page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  // The script path itself, with nothing after it.
  await page.goto(front + prefix);
  const card = page.locator("form.signin");
  await card.getByText("No administrator account exists yet. Create one to start.").waitFor();
  await card.getByLabel("User name").fill("admin");
  await card.getByLabel("Password", { exact: true }).fill("correct horse");
  await card.getByLabel("Repeat password").fill("correct horse");
  await card.getByRole("button", { name: "Create account and sign in" }).click();
  await page.locator("#user").getByText("signed in as admin").waitFor();

  assert.ok(paths.includes(prefix + "/app.js"), `the script came from under the prefix: ${paths}`);
  const api = paths.filter((p) => p.includes("/api/"));
  assert.ok(api.length > 0, "the console called the API");
  for (const p of paths) assert.ok(p === prefix || p.startsWith(prefix + "/"), `${p} left the prefix`);
  // Through the bridge the server knows the request came from DSM.
  const status = await page.evaluate(async () => (await fetch("api/auth/status")).json());
  assert.equal(status.via_dsm, true);
  assert.equal(status.user, "admin");
});
