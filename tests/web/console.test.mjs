// The console's tabs against the real server and the stand-in Proxmox host:
// adding the host through the form, making backup tasks with their schedules,
// a trigger loop refused, and a run in Activity.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startServer, startDevHost, launchBrowser, apiClient } from "./support.mjs";

let server, host, browser, ctx, page, call;

before(async () => {
  server = await startServer();
  host = await startDevHost();
  call = await apiClient(server);
  browser = await launchBrowser();
  ctx = await browser.newContext();
  // The API client's session cookie is shared with the browser.
  const r = await fetch(server.base + "api/auth/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: "admin", password: "correct horse" }),
  });
  const [name, value] = (r.headers.get("set-cookie") || "").split(";")[0].split("=");
  await ctx.addCookies([{ name, value, url: server.base }]);
  page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  page.on("dialog", (d) => d.accept());
  await page.goto(server.base);
  await page.locator('section[data-tab="Hosts"]').waitFor();
});

after(async () => {
  await browser?.close();
  host?.stop();
  await server?.stop();
});

// The smallest subnet (at most /22) in which the address is a host address.
function subnetAround(addr) {
  const n = addr.split(".").reduce((a, o) => a * 256 + Number(o), 0);
  for (let bits = 30; bits >= 22; bits--) {
    const size = 2 ** (32 - bits);
    const network = n - (n % size);
    if (n > network && n < network + size - 1) {
      const parts = [24, 16, 8, 0].map((s) => Math.floor(network / 2 ** s) % 256);
      return `${parts.join(".")}/${bits}`;
    }
  }
  throw new Error(`no subnet for ${addr}`);
}

// A window left open by a failed test would cover the next test's clicks.
beforeEach(async () => {
  await page?.evaluate(() => document.querySelectorAll(".shade").forEach((e) => e.remove()));
});

const tab = (name) => page.locator(`#tabs button[data-tab="${name}"]`).click();
const dialogBox = () => page.locator(".dlg");

test("the stand-in host is added through the form and its guests are listed", async () => {
  await page.getByRole("button", { name: "Add by IP" }).click();
  const d = dialogBox();
  await d.getByLabel("Address").fill(host.env.DEVHOST_ADDR);
  assert.equal(await d.getByLabel("Port").inputValue(), "8006");
  assert.equal(await d.getByLabel("User name").inputValue(), "root@pam");
  await d.getByLabel("User name").fill(host.env.DEVHOST_API_USER);
  await d.locator('input[name="password"]').fill(host.env.DEVHOST_PASSWORD);
  await d.getByRole("button", { name: "Add host" }).click();
  await page.getByText(/^Connected to Proxmox VE 8\.2\.4; SSH login works\.$/).waitFor({ timeout: 30000 });

  const rows = page.locator("tbody.host");
  await rows.locator("tr.host-row").getByText(`${host.env.DEVHOST_ADDR}:8006`).waitFor();
  await rows.locator("td.ssh").getByText("ready").waitFor({ timeout: 30000 });
  await rows.locator("tr.guest").first().waitFor({ timeout: 30000 });
  const guests = await rows.locator("tr.guest").allTextContents();
  assert.equal(guests.length, 2, guests.join("\n"));
  assert.match(guests[0], /^100 demo-vmVM on devhost.*64\.0 MB$/);
  assert.match(guests[1], /^200 demo-ctcontainer on devhost/);

  // Selection: nothing ticked disables the task button; the host box ticks all.
  const fromSel = page.locator("#from-selection");
  assert.equal(await fromSel.isDisabled(), true);
  await page.locator('input[data-guest$=":200"]').check();
  await page.getByText("1 guest selected").waitFor();
  const all = rows.locator("tr.host-row input[type=checkbox]");
  assert.equal(await all.evaluate((e) => e.indeterminate), true);
  await all.check();
  await page.getByText("2 guests selected").waitFor();
  assert.equal(await fromSel.isDisabled(), false);
  await all.uncheck();
  assert.equal(await fromSel.isDisabled(), true);

  // The LAN scan, kept to a small loopback subnet around the stand-in (the scan
  // probes only addresses strictly between the network and broadcast address).
  const cidr = subnetAround(host.env.DEVHOST_ADDR);
  await page.route("**/api/discover", (r) => r.continue({ url: `${r.request().url()}?cidr=${encodeURIComponent(cidr)}` }));
  await page.getByRole("button", { name: "Scan LAN" }).click();
  await page.locator(".scan").getByText(`scanned ${cidr}`).waitFor({ timeout: 30000 });
  const found = page.locator(".scan li").filter({ hasText: new RegExp(`^${host.env.DEVHOST_ADDR.replaceAll(".", "\\.")} `) });
  assert.match(await found.textContent(), /already added$/);
  await page.unroute("**/api/discover");

  // Change: the key choice shows the app's key in place of the password field,
  // and a password login is checked before it is kept.
  await rows.getByRole("button", { name: "Change" }).click();
  const form = dialogBox();
  assert.equal(await form.locator('input[name="ssh_user"]').inputValue(), host.env.DEVHOST_USER);
  await form.locator('select[name="ssh_auth"]').selectOption("key");
  await form.locator(".keybox textarea").waitFor();
  assert.match(await form.locator(".keybox textarea").inputValue(), /^ssh-/);
  assert.equal(await form.locator('input[name="ssh_password"]').isVisible(), false);
  await form.locator('select[name="ssh_auth"]').selectOption("password");
  await form.locator('input[name="ssh_password"]').fill("not the password");
  await form.getByRole("button", { name: "Save" }).click();
  await page.locator(".toast.error").first().waitFor({ timeout: 30000 });
  await form.locator('input[name="ssh_password"]').fill(host.env.DEVHOST_PASSWORD);
  await form.getByRole("button", { name: "Save" }).click();
  await page.getByText("SSH login works.", { exact: true }).waitFor({ timeout: 30000 });
  await form.waitFor({ state: "detached" });

  const hosts = await call("GET", "/api/hosts");
  assert.equal(hosts.length, 1);
  assert.equal(hosts[0].address, host.env.DEVHOST_ADDR);
});

test("a weekly task from the selection is stored as a schedule string, a custom one unchanged", async () => {
  await tab("Hosts");
  await page.locator('input[data-guest$=":100"]').check();
  await page.locator("#from-selection").click();
  const d = dialogBox();
  await d.locator('.chip').getByText("100 demo-vm").waitFor();
  assert.equal(await d.getByLabel("Name").inputValue(), "nightly");
  assert.equal(await d.locator(".schedule .preview").textContent(), "Runs daily at 01:30 (NAS time).");

  await d.locator('select[name="schedule_kind"]').selectOption("weekly");
  await d.locator('input[data-day="Sat"]').uncheck();
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator(".error").getByText("Pick at least one weekday.").waitFor();
  await d.locator('input[data-day="Fri"]').check();
  await d.locator('input[data-day="Mon"]').check();
  await d.locator('input[name="time"]').fill("25:00");
  await d.locator(".schedule .preview").getByText("Time must be HH:MM, 24-hour, e.g. 01:30 or 22:15.").waitFor();
  await d.locator('input[name="time"]').fill("22:15");
  assert.equal(await d.locator(".schedule .preview").textContent(), "Runs Mon, Fri at 22:15 (NAS time).");
  // Retention: rules with a check that refuses an empty rule set.
  await d.locator('input[name="retention_mode"][value="rules"]').check();
  for (const k of ["all_days", "daily", "weekly", "monthly", "yearly"]) {
    await d.locator(`input[name="rule_${k}_on"]`).uncheck();
  }
  await d.locator(".retention .error").getByText("Turn on at least one rule.").waitFor();
  await d.locator('input[name="rule_weekly_on"]').check();
  await d.locator('input[name="rule_weekly"]').fill("20");
  await d.locator(".retention .preview").getByText("About 20 versions kept per guest.").waitFor();
  await d.locator('select[name="mode"]').selectOption("stop");
  await d.getByLabel("Name").fill("weekly vm");
  await d.getByRole("button", { name: "Save" }).click();
  await page.locator("tr[data-job]").getByText("weekly vm").waitFor();

  let jobs = await call("GET", "/api/jobs");
  assert.equal(jobs.length, 1);
  const job = jobs[0];
  assert.equal(job.schedule, "15 22 * * 1,5");
  assert.equal(job.mode, "stop");
  assert.equal(job.enabled, true);
  assert.deepEqual(job.retention, { mode: "rules", last: 10, weekly: 20 });
  assert.deepEqual(
    job.targets.map((t) => [t.vmid, t.name, t.type, t.node]),
    [[100, "demo-vm", "qemu", "devhost"]],
  );
  const row = page.locator(`tr[data-job="${job.id}"]`);
  assert.match(await row.textContent(), /Mon, Fri at 22:15/);

  // A custom string survives the form both ways.
  const cron = "*/20 3 * * 1-5";
  await row.getByRole("button", { name: "Edit" }).click();
  assert.equal(await d.locator('select[name="schedule_kind"]').inputValue(), "weekly");
  await d.locator('select[name="schedule_kind"]').selectOption("custom");
  await d.locator('input[name="cron"]').fill(cron);
  assert.equal(await d.locator(".schedule .preview").textContent(), `Runs ${cron} (NAS time).`);
  await d.getByRole("button", { name: "Save" }).click();
  await page.getByText("Task saved.").waitFor();
  jobs = await call("GET", "/api/jobs");
  assert.equal(jobs[0].schedule, cron);
  await row.getByRole("button", { name: "Edit" }).click();
  assert.equal(await d.locator('select[name="schedule_kind"]').inputValue(), "custom");
  assert.equal(await d.locator('input[name="cron"]').inputValue(), cron);
  assert.equal(await d.locator('input[name="retention_mode"][value="rules"]').isChecked(), true);
  await d.getByRole("button", { name: "Save" }).click();
  await page.getByText("Task saved.").first().waitFor();
  await d.waitFor({ state: "detached" });
  jobs = await call("GET", "/api/jobs");
  assert.equal(jobs[0].schedule, cron);
  assert.deepEqual(jobs[0].retention, { mode: "rules", last: 10, weekly: 20 });
});

test("a trigger that would close a loop is marked and refused", async () => {
  const [a] = await call("GET", "/api/jobs");
  const target = { vmid: 200, name: "demo-ct", node: "devhost", type: "lxc", host_id: a.host_id };
  // B starts after A.
  const b = await call("POST", "/api/jobs", {
    name: "after A",
    host_id: a.host_id,
    targets: [target],
    after_job_id: a.id,
    enabled: true,
  });
  await tab("Tasks");
  const rowA = page.locator(`tr[data-job="${a.id}"]`);
  await page.locator(`tr[data-job="${b.id}"]`).getByText(`when "${a.name}" finishes`).waitFor();
  await rowA.getByRole("button", { name: "Edit" }).click();
  const d = dialogBox();
  await d.locator('select[name="schedule_kind"]').selectOption("trigger");
  const opt = d.locator(`select[name="trigger"] option[value="job:${b.id}"]`);
  assert.equal(await opt.textContent(), "⚠ after A (loop)");
  await d.locator('select[name="trigger"]').selectOption(`job:${b.id}`);
  await d.locator(".schedule .warn").getByText(`Trigger loop: "${a.name}" starts "after A" starts "${a.name}".`).waitFor();
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator(".error").getByText("Circular trigger: choose another task to start this one.").waitFor();
  const jobs = await call("GET", "/api/jobs");
  const stored = jobs.find((j) => j.id === a.id);
  assert.equal(stored.after_job_id, undefined);
  assert.equal(stored.schedule, a.schedule);
  await d.locator("button.close").click();

  // Delete asks first and removes the task.
  await page.locator(`tr[data-job="${b.id}"]`).getByRole("button", { name: "Delete" }).click();
  await page.locator(`tr[data-job="${b.id}"]`).waitFor({ state: "detached" });
  assert.equal((await call("GET", "/api/jobs")).length, 1);
});

test("Run now shows the backup run in Activity, with its log, and the backup under Backups", async () => {
  const [a] = await call("GET", "/api/jobs");
  const ct = await call("POST", "/api/jobs", {
    name: "containers",
    host_id: a.host_id,
    targets: [{ vmid: 200, name: "demo-ct", node: "devhost", type: "lxc", host_id: a.host_id }],
    enabled: true,
  });
  await tab("Tasks");
  await page.locator(`tr[data-job="${ct.id}"]`).getByRole("button", { name: "Run now" }).click();
  await page.locator('section[data-tab="Activity"]').waitFor();
  const row = page.locator("tr[data-run]").filter({ hasText: "containers" }).first();
  await row.waitFor();
  assert.match(await row.textContent(), /containers200backup/);
  await row.getByRole("button", { name: "Log" }).click();
  // The log window follows the run until it ends.
  await page.locator(".log-status .pill").getByText("finished - ok").waitFor({ timeout: 60000 });
  assert.match(await page.locator("pre.log").textContent(), /\S/);
  await page.locator(".log-window button.close").click();
  await row.locator(".pill").getByText("finished - ok").waitFor();

  await tab("Backups");
  const group = page.locator('tbody.vm[data-vmid="200"]');
  await group.waitFor();
  assert.match(await group.textContent(), /200demo-ct\S+1/);
  assert.doesNotMatch(await page.locator(".usage-line").textContent(), /No backups/);
});

test("a store check shows in Activity with its log, and the history clears", async () => {
  await tab("Backups");
  await page.getByRole("button", { name: "Check backups for damage" }).click();
  await page.locator('section[data-tab="Activity"]').waitFor();
  const row = page.locator("tr[data-run]").filter({ hasText: "check" }).first();
  await row.waitFor();
  assert.equal(await row.locator("td").nth(3).textContent(), "check");
  await row.locator(".pill").getByText(/^(running|finished - ok)$/).waitFor();
  // The list reloads by itself while Activity is open.
  await row.locator(".pill").getByText("finished - ok").waitFor({ timeout: 30000 });
  assert.match(await row.locator("td").nth(6).textContent(), /^\d+s$/);
  await row.getByRole("button", { name: "Log" }).click();
  await page.locator("pre.log").filter({ hasText: /\S/ }).waitFor();
  await page.locator(".log-window button.close").click();

  await page.getByRole("button", { name: "Clear history" }).click();
  await page.getByText("Nothing has run yet.").waitFor();
  assert.deepEqual(
    (await call("GET", "/api/runs")).filter((r) => r.status !== "running"),
    [],
  );
});
