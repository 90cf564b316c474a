// The restore form against the real server and the stand-in Proxmox host: a
// backup of VM 100 restored as a new VM, the run followed in Activity; the
// overwrite choice asks first and says so in what is sent.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, startDevHost, launchBrowser, apiClient, signedInPage, waitUntil } from "./support.mjs";

let server, host, browser, call, hostId, backup;

before(async () => {
  server = await startServer();
  host = await startDevHost();
  call = await apiClient(server);
  browser = await launchBrowser();
  hostId = (
    await call("POST", "/api/hosts", {
      address: host.env.DEVHOST_ADDR,
      username: host.env.DEVHOST_API_USER,
      password: host.env.DEVHOST_PASSWORD,
    })
  ).id;
  const job = await call("POST", "/api/jobs", {
    name: "vms",
    host_id: hostId,
    targets: [{ vmid: 100, name: "demo-vm", node: "devhost", type: "qemu", host_id: hostId }],
    enabled: true,
  });
  await call("POST", `/api/jobs/${job.id}/run`);
  const runs = await waitUntil(async () => {
    const r = (await call("GET", "/api/runs?limit=0")).filter((x) => x.job_id === job.id);
    return r.length && r.every((x) => x.status !== "running") ? r : null;
  }, "the backup of VM 100");
  assert.equal(runs[0].status, "ok", `the backup of VM 100 ended ${runs[0].status}: ${runs[0].error}`);
  [backup] = await call("GET", "/api/backups?vmid=100");
});

after(async () => {
  await browser?.close();
  host?.stop();
  await server?.stop();
});

// The Backups tab with VM 100's versions shown, and the restore form of its backup.
async function openForm(t) {
  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  const posted = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname.endsWith("/api/restore")) posted.push(r.postDataJSON());
  });
  await page.goto(`${server.base}#backups`);
  const group = page.locator('tbody.vm[data-vmid="100"]');
  await group.waitFor();
  await group.locator("button.fold").click();
  await group.locator(`tr.version[data-backup="${backup.id}"]`).getByRole("button", { name: "Restore…" }).click();
  const form = page.locator(".restore-window form");
  // The host's node and its storages for VM disks are listed by themselves.
  await form.locator('select[name="storage"] option[value="local"]').waitFor({ state: "attached" });
  return { page, form, posted };
}

test("a backup of VM 100 is restored as VM 110 from the form, and the run ends ok in Activity", async (t) => {
  const { page, form, posted } = await openForm(t);
  assert.match(await form.locator("p.muted").textContent(), /^Backup of 100 demo-vm from \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(await form.locator('select[name="host_id"]').inputValue(), String(hostId));
  assert.equal(await form.locator('select[name="node"]').inputValue(), "devhost");
  assert.equal(await form.locator('input[name="vmid"]').inputValue(), "100");
  assert.equal(await form.locator('input[name="thin"]').isChecked(), true);
  assert.equal(await form.locator('input[name="unique"]').isChecked(), false);
  assert.equal(await form.locator('input[name="force"]').isChecked(), false);

  // A VMID the server would refuse is caught by the form, and nothing is sent.
  for (const bad of ["99", "abc", ""]) {
    await form.locator('input[name="vmid"]').fill(bad);
    await form.getByRole("button", { name: "Restore" }).click();
    await form.locator(".error").getByText("The VMID must be a whole number from 100 to 999999999.").waitFor();
    assert.equal(await form.locator('input[name="vmid"]').getAttribute("aria-invalid"), "true");
  }
  assert.deepEqual(posted, []);

  await form.locator('input[name="vmid"]').fill("110");
  await form.locator('select[name="storage"]').selectOption("local");
  await form.getByRole("button", { name: "Restore" }).click();
  await page.locator('section[data-tab="Activity"]').waitFor();
  assert.deepEqual(posted, [
    {
      backup_id: backup.id,
      backup_vmid: 100,
      host_id: hostId,
      vmid: 110,
      storage: "local",
      thin: true,
      unique: false,
      force: false,
    },
  ]);
  const row = page.locator("tr[data-run]").filter({ hasText: `restore ${backup.id}` }).first();
  await row.waitFor();
  await row.locator(".pill").getByText("finished - ok").waitFor({ timeout: 180000 });
  const [run] = (await call("GET", "/api/runs?limit=0")).filter((r) => r.kind === "restore");
  assert.equal(run.status, "ok");
  assert.equal(run.vmid, 110);
  // The new VM is on the host, next to the one it came from.
  const guests = await call("GET", `/api/hosts/${hostId}/guests`);
  assert.ok(
    guests.some((g) => g.vmid === 110 && g.type === "qemu"),
    `VM 110 on the host: ${JSON.stringify(guests.map((g) => g.vmid))}`,
  );
});

test("restoring over an existing VM asks first; declined sends nothing, accepted sends force", async (t) => {
  const { page, form, posted } = await openForm(t);
  // Only what the form sends is looked at here: the restore over an existing
  // VM has tests of its own.
  await page.route("**/api/restore", (r) => r.fulfill({ json: { note: "restore started; watch Activity" } }));
  const asked = [];
  let answer = false;
  page.on("dialog", (d) => {
    asked.push(d.message());
    return answer ? d.accept() : d.dismiss();
  });
  await form.locator('input[name="force"]').check();
  await form.locator('input[name="unique"]').check();
  await form.locator('input[name="thin"]').uncheck();
  await form.getByRole("button", { name: "Restore" }).click();
  await waitUntil(async () => asked.length === 1, "the question before an overwrite", 30000);
  assert.match(asked[0], /^Restore over VM 100 on \S+\? Its disks and configuration are replaced/);
  assert.deepEqual(posted, []);
  assert.equal(await form.isVisible(), true);

  answer = true;
  await form.getByRole("button", { name: "Restore" }).click();
  await page.locator('section[data-tab="Activity"]').waitFor();
  assert.equal(asked.length, 2);
  assert.deepEqual(posted, [
    {
      backup_id: backup.id,
      backup_vmid: 100,
      host_id: hostId,
      vmid: 100,
      storage: "local",
      thin: false,
      unique: true,
      force: true,
    },
  ]);
});
