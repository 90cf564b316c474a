// A page of another app on the same NAS (the same site: 127.0.0.1, another
// port) submits a form with enctype="text/plain" whose text is a backup task
// in JSON, while the browser holds a console session. The server must refuse
// it and create nothing, while the console's own calls keep working.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startServer, launchBrowser } from "./support.mjs";

// One host in the state file, so that a task for it would be accepted.
const state = {
  settings: { login_disabled: false },
  accounts: [],
  hosts: [
    {
      id: 1,
      name: "pve",
      address: "127.0.0.9",
      port: 8006,
      verify_tls: false,
      api_user: "root@pam",
      token_name: "tarnvik",
      ssh_user: "",
      version: "8.2.2",
      created_at: 1700000000,
    },
  ],
  jobs: [],
  runs: [],
  last_id: { host: 1, job: 0, run: 0, standby: 0 },
};

let server;
let browser;
let attacker;
let cookie;
before(async () => {
  server = await startServer({ state });
  browser = await launchBrowser();
  const r = await fetch(server.base + "api/auth/setup", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: "admin", password: "correct horse" }),
  });
  assert.equal(r.status, 200);
  cookie = (r.headers.get("set-cookie") || "").split(";")[0];
});
after(async () => {
  await browser?.close();
  await new Promise((r) => (attacker ? attacker.close(r) : r()));
  await server?.stop();
});

// The form's one field: its name and value, joined by "=", make the JSON.
function attackPage(target) {
  const task = JSON.stringify({
    name: "keep one",
    host_id: 1,
    targets: [{ vmid: 100, name: "vm", node: "pve", type: "qemu" }],
    schedule: "*/5 * * * *",
    keep_last: 1,
    mode: "snapshot",
    enabled: true,
  });
  const name = task.slice(0, -1) + ',"pad":"';
  const attr = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  return `<!doctype html><html><body>
<form id="f" method="POST" action="${target}" enctype="text/plain">
<input type="hidden" name="${attr(name)}" value="${attr('"}')}">
</form>
<script>document.getElementById("f").submit();</script>
</body></html>`;
}

async function tasks() {
  const r = await fetch(server.base + "api/jobs", { headers: { Cookie: cookie } });
  assert.equal(r.status, 200);
  return r.json();
}

test("a text/plain form from another port of the NAS cannot create a backup task", async (t) => {
  const target = server.base + "api/jobs";
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(attackPage(target));
  });
  await new Promise((r) => attacker.listen(0, "127.0.0.1", r));
  const evil = `http://127.0.0.1:${attacker.address().port}/`;

  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  const [name, value] = cookie.split("=");
  await ctx.addCookies([{ name, value, url: server.base }]);
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);

  const posted = page.waitForResponse((r) => r.url() === target && r.request().method() === "POST");
  await page.goto(evil);
  const answer = await posted;
  // The browser sent the session cookie: the refusal is the server's own.
  const sent = await answer.request().allHeaders();
  assert.match(sent.cookie || "", /tnvk_session=/);
  assert.equal(sent["content-type"], "text/plain");
  assert.equal(answer.status(), 403);
  assert.deepEqual(await answer.json(), { detail: "requests from other sites are not accepted" });
  assert.deepEqual(await tasks(), []);

  // The console's own call, from its page, still creates the task.
  const own = await ctx.newPage();
  await own.goto(server.base);
  const status = await own.evaluate(async () => {
    const r = await fetch("api/jobs", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: "nightly", host_id: 1, targets: [{ vmid: 100, name: "vm", node: "pve", type: "qemu" }], mode: "snapshot" }),
    });
    return r.status;
  });
  assert.equal(status, 200);
  assert.deepEqual((await tasks()).map((j) => j.name), ["nightly"]);
});
