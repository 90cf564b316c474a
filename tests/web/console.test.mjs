// The console's tabs against the real server and the stand-in Proxmox host:
// adding the host through the form, making backup tasks with their schedules,
// a trigger loop refused, pausing a task, a run in Activity and a store check.
// The server and the host are shared to keep the run short, but every test
// starts from a server without tasks, backups, runs or (unless it adds one
// itself) hosts, with a page of its own, so each can run alone and a failure
// does not carry over.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  startServer,
  startDevHost,
  launchBrowser,
  apiClient,
  signedInPage,
  waitUntil,
  loadModule,
} from "./support.mjs";

const L = await loadModule("src/web/logic.ts");
let server, host, browser, call;

before(async () => {
  server = await startServer();
  host = await startDevHost();
  call = await apiClient(server);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  host?.stop();
  await server?.stop();
});

// Back to a server with no tasks, backups, runs or hosts.
beforeEach(async () => {
  for (const r of await call("GET", "/api/runs?limit=0")) {
    if (r.status === "running" && r.kind !== "check") await call("POST", `/api/runs/${r.id}/stop`).catch(() => {});
  }
  await waitUntil(
    async () => (await call("GET", "/api/runs?limit=0")).every((r) => r.status !== "running"),
    "the runs of an earlier test to end",
  );
  for (const j of await call("GET", "/api/jobs")) await call("DELETE", `/api/jobs/${j.id}`);
  for (const b of await call("GET", "/api/backups")) await call("DELETE", `/api/backups/${encodeURIComponent(b.id)}?vmid=${b.vmid}`);
  for (const h of await call("GET", "/api/hosts")) await call("DELETE", `/api/hosts/${h.id}`);
  await call("DELETE", "/api/runs");
});

// A page of the test's own on the given tab, closed when the test ends.
async function open(t, tab) {
  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  page.on("dialog", (d) => d.accept());
  await page.goto(`${server.base}#${tab.toLowerCase()}`);
  await page.locator(`section[data-tab="${tab}"]`).waitFor();
  return page;
}

async function addHost() {
  const r = await call("POST", "/api/hosts", {
    address: host.env.DEVHOST_ADDR,
    username: host.env.DEVHOST_API_USER,
    password: host.env.DEVHOST_PASSWORD,
  });
  return r.id;
}

const demoCt = (hostId) => ({ vmid: 200, name: "demo-ct", node: "devhost", type: "lxc", host_id: hostId });

async function addJob(hostId, fields = {}) {
  const r = await call("POST", "/api/jobs", {
    name: "containers",
    host_id: hostId,
    targets: [demoCt(hostId)],
    enabled: true,
    ...fields,
  });
  return (await call("GET", "/api/jobs")).find((j) => j.id === r.id);
}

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

const storeDir = () => join(server.dir, "store");

// The chunk ids the stored backups name, from their records on disk.
function namedChunks() {
  const ids = new Set();
  const root = join(storeDir(), "manifests");
  for (const vmid of readdirSync(root)) {
    for (const f of readdirSync(join(root, vmid))) {
      const m = JSON.parse(readFileSync(join(root, vmid, f), "utf8"));
      for (const list of [m.stream?.chunks ?? [], ...(m.disks ?? []).map((d) => d.chunks)]) {
        for (const id of list) if (id) ids.add(id);
      }
    }
  }
  return ids;
}

function chunkBytesOnDisk() {
  let total = 0;
  const root = join(storeDir(), "chunks");
  for (const p of readdirSync(root)) for (const f of readdirSync(join(root, p))) total += statSync(join(root, p, f)).size;
  return total;
}

async function runAndWait(jobId) {
  await call("POST", `/api/jobs/${jobId}/run`);
  return waitUntil(async () => {
    const runs = (await call("GET", "/api/runs?limit=0")).filter((r) => r.job_id === jobId);
    return runs.length && runs.every((r) => r.status !== "running") ? runs : null;
  }, "the task's runs to end");
}

test("the stand-in host is added through the form, with its guests in columns of their own", async (t) => {
  const page = await open(t, "Hosts");
  const d = page.locator(".dlg");
  await page.getByRole("button", { name: "Add by IP" }).click();
  assert.equal(await d.getByLabel("Port").inputValue(), "8006");
  assert.equal(await d.getByLabel("User name").inputValue(), "root@pam");

  // Errors stay in the form, on the field at fault, and go when it changes.
  const addr = d.getByLabel("Address");
  const pass = d.locator('input[name="password"]');
  await d.getByRole("button", { name: "Add host" }).click();
  await d.locator(".error").getByText("Type the address of the Proxmox host.").waitFor();
  assert.equal(await addr.getAttribute("aria-invalid"), "true");
  await addr.fill(host.env.DEVHOST_ADDR);
  assert.equal(await addr.getAttribute("aria-invalid"), null);
  assert.equal(await d.locator(".error").textContent(), "");
  await d.getByLabel("User name").fill(host.env.DEVHOST_API_USER);
  await pass.fill("not the password");
  await d.getByRole("button", { name: "Add host" }).click();
  await d
    .locator(".error")
    .getByText("Proxmox rejected the connection: authentication failed or the token lacks permission")
    .waitFor();
  assert.equal(await pass.getAttribute("aria-invalid"), "true");
  assert.equal(await d.getByLabel("User name").getAttribute("aria-invalid"), "true");
  assert.equal(await page.locator(".toast").count(), 0, "the error is the form's, not a toast");
  assert.deepEqual(await call("GET", "/api/hosts"), []);
  await pass.fill(host.env.DEVHOST_PASSWORD);
  assert.equal(await pass.getAttribute("aria-invalid"), null);
  await d.getByRole("button", { name: "Add host" }).click();
  await page.getByText(/^Connected to Proxmox VE 8\.2\.4; SSH login works\.$/).waitFor();
  await d.waitFor({ state: "detached" });

  // The host is named by its node; its guests sit under their own column names.
  const rows = page.locator("tbody.host");
  const hostRow = rows.locator("tr.host-row");
  await hostRow.getByText(`${host.env.DEVHOST_ADDR}:8006`).waitFor();
  await rows.locator("td.ssh").getByText("ready").waitFor();
  await rows.locator("tr.guest").nth(1).waitFor();
  const cells = (row) => row.locator("td, th").allTextContents();
  assert.deepEqual((await cells(hostRow)).slice(2, 6), ["devhost", `${host.env.DEVHOST_ADDR}:8006`, "8.2.4", "ready"]);
  const head = rows.locator("tr.guest-head");
  assert.deepEqual(await cells(head), ["", "", "Guest", "Type", "Status", "Disk size", ""]);
  assert.deepEqual((await cells(rows.locator("tr.guest").nth(0))).slice(2, 6), ["100 demo-vm", "VM on devhost", "stopped", "64.0 MB"]);
  // The demo container's root disk is a folder without a size limit.
  assert.deepEqual((await cells(rows.locator("tr.guest").nth(1))).slice(2, 6), [
    "200 demo-ct",
    "container on devhost",
    "stopped",
    "no size limit",
  ]);
  const sizeHead = await head.locator("th").nth(5).boundingBox();
  const sizeCell = await rows.locator("tr.guest").nth(0).locator("td").nth(5).boundingBox();
  assert.equal(Math.round(sizeHead.x), Math.round(sizeCell.x), "a guest's size sits under Disk size");

  // Selection: nothing ticked disables the task button; the host box ticks all.
  const fromSel = page.locator("#from-selection");
  assert.equal(await fromSel.isDisabled(), true);
  await page.locator('input[data-guest$=":200"]').check();
  await page.getByText("1 guest selected").waitFor();
  const all = hostRow.locator("input[type=checkbox]");
  assert.equal(await all.evaluate((e) => e.indeterminate), true);
  await all.check();
  await page.getByText("2 guests selected").waitFor();
  assert.equal(await fromSel.isDisabled(), false);
  await all.uncheck();
  assert.equal(await fromSel.isDisabled(), true);

  // The LAN scan, limited to a small loopback subnet typed by the user (the
  // scan probes only addresses strictly between network and broadcast).
  const cidr = subnetAround(host.env.DEVHOST_ADDR);
  const subnet = page.getByLabel("Subnet to scan (optional)");
  assert.equal(await subnet.inputValue(), "");
  await subnet.fill("no subnet");
  await page.getByRole("button", { name: "Scan LAN" }).click();
  await page.locator(".toast.error").getByText('"no subnet" is not a valid subnet').waitFor();
  assert.equal(await subnet.getAttribute("aria-invalid"), "true");
  await subnet.fill(cidr);
  await page.getByRole("button", { name: "Scan LAN" }).click();
  await page.locator(".scan").getByText(`scanned ${cidr}`).waitFor();
  const found = page.locator(".scan li").filter({ hasText: new RegExp(`^${host.env.DEVHOST_ADDR.replaceAll(".", "\\.")} `) });
  assert.match(await found.textContent(), /already added$/);

  // Change: the key choice names the SSH user's own key file.
  await hostRow.getByRole("button", { name: "Change" }).click();
  await d.getByText("SSH login for devhost").waitFor();
  const user = d.locator('input[name="ssh_user"]');
  assert.equal(await user.inputValue(), host.env.DEVHOST_USER);
  await d.locator('select[name="ssh_auth"]').selectOption("key");
  await d.locator(".keybox textarea").waitFor();
  assert.match(await d.locator(".keybox textarea").inputValue(), /^ssh-/);
  assert.equal(await d.locator(".key-hint").textContent(), `Add this key to "/home/${host.env.DEVHOST_USER}/.ssh/authorized_keys" on the host:`);
  await user.fill("root");
  assert.equal(await d.locator(".key-hint").textContent(), 'Add this key to "/root/.ssh/authorized_keys" on the host:');
  await user.fill(host.env.DEVHOST_USER);
  assert.equal(await d.locator('input[name="ssh_password"]').isVisible(), false);
  await d.locator('select[name="ssh_auth"]').selectOption("password");

  // A wrong password: "checking…" while the server tries it (held here so the
  // test sees it), the dialog stays put, and the refusal lands in it.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/hosts/*/ssh", async (r) => {
    if (r.request().method() === "POST") await held;
    await r.continue();
  });
  await d.locator('input[name="ssh_password"]').fill("not the password");
  // Toasts of the steps before (the scan's) are gone first, so that any toast
  // seen below comes from this request.
  await page.locator(".toast").waitFor({ state: "detached" });
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator(".busy-line").getByText("checking…").waitFor();
  await page.keyboard.press("Escape");
  await page.mouse.click(3, 3);
  assert.equal(await d.count(), 1, "a dialog whose request runs stays open");
  release();
  await d.locator(".error").filter({ hasText: /\S/ }).waitFor();
  assert.equal(await d.locator(".busy-line").textContent(), "");
  assert.equal(await d.locator('input[name="ssh_password"]').getAttribute("aria-invalid"), "true");
  assert.deepEqual(await page.locator(".toast").allTextContents(), []);
  await page.unroute("**/api/hosts/*/ssh");
  await d.locator('input[name="ssh_password"]').fill(host.env.DEVHOST_PASSWORD);
  assert.equal(await d.locator(".error").textContent(), "", "an error goes when its field changes");
  await d.getByRole("button", { name: "Save" }).click();
  await page.getByText("SSH login works.", { exact: true }).waitFor();
  await d.waitFor({ state: "detached" });

  const hosts = await call("GET", "/api/hosts");
  assert.equal(hosts.length, 1);
  assert.equal(hosts[0].address, host.env.DEVHOST_ADDR);
});

test("schedules: problems shown by their field as they arise and gone with their cause; what is saved", async (t) => {
  await addHost();
  const page = await open(t, "Hosts");
  const sent = [];
  page.on("request", (r) => {
    if (/\/api\/jobs(\/\d+)?$/.test(r.url()) && ["POST", "PUT"].includes(r.method())) sent.push(r.postDataJSON());
  });
  await page.locator('input[data-guest$=":100"]').check();
  await page.locator("#from-selection").click();
  const d = page.locator(".dlg");
  const preview = d.locator(".schedule .preview");
  const problem = d.locator(".schedule .error");
  await d.locator(".chip").getByText("100 demo-vm").waitFor();
  assert.equal(await d.getByLabel("Name").inputValue(), "nightly");
  assert.equal(await preview.textContent(), "Runs daily at 01:30 (NAS time).");

  // Weekly without a day: refused at once, and gone when a day is ticked.
  await d.locator('select[name="schedule_kind"]').selectOption("weekly");
  assert.equal(await preview.textContent(), "Runs Sat at 01:30 (NAS time).");
  await d.locator('input[data-day="Sat"]').uncheck();
  await problem.getByText("Pick at least one weekday.").waitFor();
  assert.equal(await preview.isVisible(), false);
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator('input[data-day="Fri"]').check();
  assert.equal(await problem.textContent(), "");
  await d.locator('input[data-day="Mon"]').check();
  await d.locator('input[name="time"]').fill("25:00");
  await problem.getByText("Time must be HH:MM, 24-hour, e.g. 01:30 or 22:15.").waitFor();
  await d.locator('input[name="time"]').fill("22:15");
  assert.equal(await problem.textContent(), "");
  assert.equal(await preview.textContent(), "Runs Mon, Fri at 22:15 (NAS time).");

  // A custom schedule the server would refuse is never previewed, and its
  // problem goes when another choice is made.
  await d.locator('select[name="schedule_kind"]').selectOption("custom");
  await d.locator('input[name="cron"]').fill("61 25 * * *");
  await problem.getByText("The minute must be from 0 to 59; 61 is outside.").waitFor();
  assert.equal(await d.locator('input[name="cron"]').getAttribute("aria-invalid"), "true");
  assert.equal(await preview.isVisible(), false);
  assert.doesNotMatch(await d.textContent(), /Runs 61/);
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator('input[name="cron"]').fill("0 0 * * MON");
  await problem.getByText('The weekday "MON" is not a number; names such as MON or JAN are not accepted.').waitFor();
  await d.locator('select[name="schedule_kind"]').selectOption("weekly");
  assert.equal(await problem.textContent(), "");
  assert.equal(await d.locator('input[name="cron"]').getAttribute("aria-invalid"), null);
  assert.equal(await preview.textContent(), "Runs Mon, Fri at 22:15 (NAS time).");
  assert.deepEqual(sent, [], "nothing the server would refuse was sent");

  // Retention: rules with a check that refuses an empty rule set.
  await d.locator('input[name="retention_mode"][value="rules"]').check();
  for (const k of ["all_days", "daily", "weekly", "monthly", "yearly"]) {
    await d.locator(`input[name="rule_${k}_on"]`).uncheck();
  }
  await d.locator(".retention .error").getByText("Turn on at least one rule.").waitFor();
  await d.locator('input[name="rule_weekly_on"]').check();
  assert.equal(await d.locator(".retention .error").textContent(), "");
  await d.locator('input[name="rule_weekly"]').fill("20");
  await d.locator(".retention .preview").getByText("About 20 versions kept per guest.").waitFor();
  await d.locator('select[name="mode"]').selectOption("stop");
  await d.getByLabel("Name").fill("weekly vm");

  // A refusal from the server shows in the form until something changes.
  await page.route("**/api/jobs", (r) => r.fulfill({ status: 400, json: { detail: "select at least one guest" } }), { times: 1 });
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator("form.job-form > .error").getByText("select at least one guest").waitFor();
  await d.getByLabel("Name").fill("weekly vm ");
  assert.equal(await d.locator("form.job-form > .error").textContent(), "");
  await d.getByRole("button", { name: "Save" }).click();
  await page.locator("tr[data-job]").getByText("weekly vm").waitFor();

  let jobs = await call("GET", "/api/jobs");
  assert.equal(jobs.length, 1);
  const job = jobs[0];
  assert.equal(job.schedule, "15 22 * * 1,5");
  assert.equal(job.mode, "stop");
  assert.equal(job.enabled, true);
  assert.deepEqual(job.retention, { mode: "rules", last: 10, weekly: 20 });
  assert.deepEqual(job.targets.map((t) => [t.vmid, t.name, t.type, t.node]), [[100, "demo-vm", "qemu", "devhost"]]);
  const row = page.locator(`tr[data-job="${job.id}"]`);
  assert.match(await row.textContent(), /Mon, Fri at 22:15/);

  // A custom string survives the form both ways.
  const cron = "*/20 3 * * 1-5";
  await row.getByRole("button", { name: "Edit" }).click();
  assert.equal(await d.locator('select[name="schedule_kind"]').inputValue(), "weekly");
  await d.locator('select[name="schedule_kind"]').selectOption("custom");
  await d.locator('input[name="cron"]').fill(cron);
  assert.equal(await preview.textContent(), `Runs ${cron} (NAS time).`);
  await d.getByRole("button", { name: "Save" }).click();
  await page.getByText("Task saved.").waitFor();
  await d.waitFor({ state: "detached" });
  jobs = await call("GET", "/api/jobs");
  assert.equal(jobs[0].schedule, cron);
  await row.getByRole("button", { name: "Edit" }).click();
  assert.equal(await d.locator('select[name="schedule_kind"]').inputValue(), "custom");
  assert.equal(await d.locator('input[name="cron"]').inputValue(), cron);
  assert.equal(await d.locator('input[name="retention_mode"][value="rules"]').isChecked(), true);
  await d.getByRole("button", { name: "Save" }).click();
  await d.waitFor({ state: "detached" });
  jobs = await call("GET", "/api/jobs");
  assert.equal(jobs[0].schedule, cron);
  assert.deepEqual(jobs[0].retention, { mode: "rules", last: 10, weekly: 20 });

  // A row drawn before the last save must not fill the form: Save would put
  // the old task back. The task changes behind the page's back here.
  await call("PUT", `/api/jobs/${job.id}`, { ...jobs[0], name: "renamed elsewhere" });
  await row.getByRole("button", { name: "Edit" }).click();
  assert.equal(await d.getByLabel("Name").inputValue(), "renamed elsewhere");
  assert.equal(await d.locator('input[name="cron"]').inputValue(), cron);
});

test("a trigger that would close a loop is marked and refused", async (t) => {
  const hostId = await addHost();
  const a = await addJob(hostId, { name: "nightly", schedule: "30 1 * * *" });
  // B starts after A.
  const b = await addJob(hostId, { name: "after A", after_job_id: a.id });
  const page = await open(t, "Tasks");
  const rowA = page.locator(`tr[data-job="${a.id}"]`);
  await page.locator(`tr[data-job="${b.id}"]`).getByText('when "nightly" finishes').waitFor();
  await rowA.getByRole("button", { name: "Edit" }).click();
  const d = page.locator(".dlg");
  await d.locator('select[name="schedule_kind"]').selectOption("trigger");
  const opt = d.locator(`select[name="trigger"] option[value="job:${b.id}"]`);
  assert.equal(await opt.textContent(), "⚠ after A (loop)");
  await d.locator('select[name="trigger"]').selectOption(`job:${b.id}`);
  await d.locator(".schedule .warn").getByText('Trigger loop: "nightly" starts "after A" starts "nightly".').waitFor();
  await d.getByRole("button", { name: "Save" }).click();
  await d.locator(".schedule .error").getByText("Circular trigger: choose another task to start this one.").waitFor();
  const stored = (await call("GET", "/api/jobs")).find((j) => j.id === a.id);
  assert.equal(stored.after_job_id, undefined);
  assert.equal(stored.schedule, "30 1 * * *");
  await d.locator("button.close").click();

  // Delete asks first and removes the task.
  await page.locator(`tr[data-job="${b.id}"]`).getByRole("button", { name: "Delete" }).click();
  await page.locator(`tr[data-job="${b.id}"]`).waitFor({ state: "detached" });
  assert.deepEqual((await call("GET", "/api/jobs")).map((j) => j.id), [a.id]);
});

test("a task is paused and resumed from the list, and an edit keeps it paused", async (t) => {
  const hostId = await addHost();
  const job = await addJob(hostId, { schedule: "30 1 * * *" });
  const page = await open(t, "Tasks");
  const row = page.locator(`tr[data-job="${job.id}"]`);
  const stored = async () => (await call("GET", "/api/jobs")).find((j) => j.id === job.id);

  await row.getByRole("button", { name: "Pause" }).click();
  await row.locator(".pill").getByText("paused").waitFor();
  await page.getByText('"containers" is paused: it does not run by itself until resumed (Run now still works).').waitFor();
  let s = await stored();
  assert.equal(s.enabled, false);
  assert.equal(s.schedule, "30 1 * * *");
  assert.deepEqual(s.targets, job.targets);

  await row.getByRole("button", { name: "Edit" }).click();
  const d = page.locator(".dlg");
  await d.getByLabel("Name").fill("containers 2");
  await d.getByRole("button", { name: "Save" }).click();
  await d.waitFor({ state: "detached" });
  s = await stored();
  assert.equal(s.name, "containers 2");
  assert.equal(s.enabled, false, "the edit kept the task paused");
  await row.locator(".pill").getByText("paused").waitFor();

  await row.getByRole("button", { name: "Resume" }).click();
  await row.getByRole("button", { name: "Pause" }).waitFor();
  assert.equal(await row.locator(".pill").filter({ hasText: "paused" }).count(), 0);
  assert.equal((await stored()).enabled, true);

  // With one host, a new task shows that host's guests straight away.
  await page.getByRole("button", { name: "New backup task" }).click();
  const group = d.locator(".picker details");
  // The picker fills in once the host's guests have come.
  await group.first().waitFor();
  assert.equal(await group.count(), 1);
  assert.equal(await group.evaluate((e) => e.open), true);
  await group.getByText("100 demo-vm (VM)").waitFor();
  assert.equal(await group.getByText("100 demo-vm (VM)").isVisible(), true);
});

test("Run now: the run in Activity with the lines that prove it, its outcome in Tasks, the backup and its delete", async (t) => {
  const hostId = await addHost();
  const job = await addJob(hostId);
  const page = await open(t, "Tasks");
  const taskRow = page.locator(`tr[data-job="${job.id}"]`);
  assert.equal(await taskRow.locator(".last-run").textContent(), "never");
  await taskRow.getByRole("button", { name: "Run now" }).click();
  await page.locator('section[data-tab="Activity"]').waitFor();
  assert.equal(new URL(page.url()).hash, "#activity");
  const row = page.locator("tr[data-run]").filter({ hasText: "containers" }).first();
  await row.waitFor();
  assert.match(await row.textContent(), /containers200backup/);
  await row.getByRole("button", { name: "Log" }).click();
  const win = page.locator(".log-window");
  assert.equal(await win.locator(".dlg-title strong").textContent(), "Log of containers - 200 demo-ct");
  // The log window follows the run until it ends.
  await win.locator(".log-status .pill").getByText("finished - ok").waitFor({ timeout: 120000 });
  const [backup] = await call("GET", "/api/backups");
  assert.equal(backup.vmid, 200);
  const lines = (await win.locator("pre.log").textContent()).split("\n");
  const want = [
    `Backing up demo-ct (VMID 200) from ${host.env.DEVHOST_ADDR}`,
    `$ ssh ${host.env.DEVHOST_USER}@${host.env.DEVHOST_ADDR} vzdump 200 --stdout 1 --mode snapshot --compress 0`,
    `Done: backup ${backup.id} stored - ${L.humanBytes(backup.bytes_read)} read from the host, ` +
      `${L.humanBytes(backup.bytes_stored)} new data on the NAS`,
  ];
  for (const line of want) assert.ok(lines.includes(line), `the log has "${line}":\n${lines.join("\n")}`);
  assert.ok(backup.bytes_read > 0);
  await win.locator("button.close").click();
  await row.locator(".pill").getByText("finished - ok").waitFor();
  assert.equal(await row.locator("td").nth(5).textContent(), `read ${L.humanBytes(backup.bytes_read)}`);

  // The task list tells how the last run went, with its log.
  await page.locator('#tabs button[data-tab="Tasks"]').click();
  const last = taskRow.locator(".last-run");
  await last.locator(".pill").getByText("ok").waitFor();
  const [run] = await call("GET", "/api/runs");
  assert.match(await last.textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\dokLog$/);
  const minute = new Date(run.started_at * 1000);
  const p = (n) => String(n).padStart(2, "0");
  assert.ok((await last.textContent()).startsWith(`${minute.getFullYear()}-${p(minute.getMonth() + 1)}-${p(minute.getDate())} ${p(minute.getHours())}:${p(minute.getMinutes())}`));
  await last.getByRole("button", { name: "Log" }).click();
  assert.equal(await win.locator(".dlg-title strong").textContent(), "Log of containers - 200 demo-ct");
  await win.locator("pre.log").getByText(`Done: backup ${backup.id} stored`).waitFor();
  await win.locator("button.close").click();

  // Under Backups; its delete says what is freed now and what later.
  await page.locator('#tabs button[data-tab="Backups"]').click();
  const group = page.locator('tbody.vm[data-vmid="200"]');
  await group.waitFor();
  assert.match(await group.textContent(), /200demo-ct\S+1/);
  assert.doesNotMatch(await page.locator(".usage-line").textContent(), /No backups/);
  await group.locator("button.fold").click();
  await group.locator(`tr.version[data-backup="${backup.id}"]`).getByRole("button", { name: "Delete" }).click();
  const toast = page.locator(".toast");
  await toast.getByText(/^Backup deleted; /).waitFor();
  // Every chunk is new, so the hour of grace keeps them all for a later clean-up.
  assert.equal(
    await toast.textContent(),
    L.deletedText(0, chunkBytesOnDisk()),
  );
  assert.match(await toast.textContent(), /^Backup deleted; 0 B freed now\. \d+\.\d [KMG]B of recent data is kept for an hour/);
  await page.locator(".backups").getByText("No backups stored yet.").waitFor();
});

test("a store check shows in Activity with the lines of what it checked, a missing block fails it, and the history clears", async (t) => {
  const hostId = await addHost();
  const job = await addJob(hostId);
  const [made] = await runAndWait(job.id);
  assert.equal(made.status, "ok");
  const [backup] = await call("GET", "/api/backups");
  const chunks = [...namedChunks()];
  assert.ok(chunks.length > 0);

  const page = await open(t, "Backups");
  const check = async () => {
    await page.locator('#tabs button[data-tab="Backups"]').click();
    await page.getByRole("button", { name: "Check backups for damage" }).click();
    await page.locator('section[data-tab="Activity"]').waitFor();
    const row = page.locator("tr[data-run]").first();
    await row.locator("td").nth(3).getByText("check").waitFor();
    // The list reloads by itself while Activity is open.
    await row.locator(".pill").getByText(/^(finished - ok|failed)$/).waitFor({ timeout: 120000 });
    await row.getByRole("button", { name: "Log" }).click();
    const win = page.locator(".log-window");
    assert.equal(await win.locator(".dlg-title strong").textContent(), "Log of check backups for damage");
    await win.locator("pre.log").getByText(/^Done|FAILED/m).waitFor();
    const log = await win.locator("pre.log").textContent();
    await win.locator("button.close").click();
    return { row, log, status: await row.locator(".pill").textContent() };
  };

  const intact = await check();
  assert.equal(intact.status, "finished - ok");
  assert.match(await intact.row.locator("td").nth(6).textContent(), /^\d+s$/);
  assert.equal(
    intact.log,
    `Checking every stored block against its hash\n${chunks.length} blocks checked\n\nDone: all backups are intact\n`,
  );

  // A block gone from the store is named with the backup that needs it, and
  // the log says which backups are affected and how they get repaired.
  const lost = chunks[0];
  rmSync(join(storeDir(), "chunks", lost.slice(0, 2), lost));
  const damaged = await check();
  assert.equal(damaged.status, "failed");
  assert.equal(
    damaged.log,
    `Checking every stored block against its hash\n${chunks.length} blocks checked\n` +
      `missing chunk ${lost.slice(0, 12)} used by ${backup.id} (VMID 200)\n` +
      `backups affected: ${backup.id} (VMID 200)\n` +
      "the next backup of VMID 200 stores those blocks again where the guest still holds their data, which repairs these backups\n" +
      "\nFAILED: 1 problem(s) found\n",
  );

  await page.getByRole("button", { name: "Clear history" }).click();
  await page.getByText("Nothing has run yet.").waitFor();
  assert.deepEqual(await call("GET", "/api/runs"), []);
});
