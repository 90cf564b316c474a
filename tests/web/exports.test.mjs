// Exporting a VM backup from the console against the real server and the
// stand-in Proxmox host: the dialog's facts, a VirtualBox export that
// finishes in Activity, the file listed under the backups with a download
// link that returns the file itself, and its delete.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { startServer, startDevHost, launchBrowser, apiClient, signedInPage, waitUntil, loadModule } from "./support.mjs";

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

const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

test("VM 100's backup exported for VirtualBox: run finished, file listed, downloaded whole, deleted", async (t) => {
  const { id: hostId } = await call("POST", "/api/hosts", {
    address: host.env.DEVHOST_ADDR,
    username: host.env.DEVHOST_API_USER,
    password: host.env.DEVHOST_PASSWORD,
  });
  const job = await call("POST", "/api/jobs", {
    name: "vms",
    host_id: hostId,
    targets: [{ vmid: 100, name: "demo-vm", node: "devhost", type: "qemu", host_id: hostId }],
    enabled: true,
  });
  await call("POST", `/api/jobs/${job.id}/run`);
  const [backupRun] = await waitUntil(async () => {
    const runs = (await call("GET", "/api/runs?limit=0")).filter((r) => r.job_id === job.id);
    return runs.length && runs.every((r) => r.status !== "running") ? runs : null;
  }, "the backup to end");
  assert.equal(backupRun.status, "ok");
  const [backup] = await call("GET", "/api/backups");

  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  page.on("dialog", (d) => d.accept());
  await page.goto(`${server.base}#backups`);
  await page.locator('section[data-tab="Backups"]').waitFor();
  // No exports yet: the panel is not shown.
  assert.equal(await page.locator(".exported").isVisible(), false);
  const group = page.locator('tbody.vm[data-vmid="100"]');
  await group.locator("button.fold").click();
  await group.locator(`tr.version[data-backup="${backup.id}"]`).getByRole("button", { name: "Export…" }).click();

  const dlg = page.locator(".dlg", { has: page.locator(".export-form") });
  await dlg.waitFor();
  assert.equal(await dlg.locator(".dlg-title strong").textContent(), "Export demo-vm as OVA");
  const facts = await dlg.locator("dl.facts").textContent();
  assert.match(facts, /Disksscsi0 \(64\.0 MB\), scsi1 \(10\.5 MB\)/);
  assert.match(facts, /FirmwareBIOS/);
  assert.match(facts, /Network cards1/);
  await dlg.locator('select[name="target"]').selectOption("virtualbox");
  assert.equal(await dlg.locator('select[name="controller"]').inputValue(), "sata");
  await dlg.getByRole("button", { name: "Export", exact: true }).click();
  const result = dlg.locator(".export-result");
  await result.getByText(/^Exporting to 100-demo-vm-\d{8}-\d{4}-virtualbox\.ova; watch Activity\.$/).waitFor();
  const file = /Exporting to (\S+);/.exec(await result.textContent())[1];
  await dlg.locator("button.close").click();

  // The run in Activity, to its end.
  await page.locator('#tabs button[data-tab="Activity"]').click();
  const row = page.locator("tr[data-run]").filter({ hasText: "export for VirtualBox" }).first();
  await row.locator(".pill").getByText("finished - ok").waitFor({ timeout: 180000 });

  const onDisk = readFileSync(join(server.dir, "exports", file));
  await page.locator('#tabs button[data-tab="Backups"]').click();
  const listed = page.locator(`.exported tr[data-file="${file}"]`);
  await listed.waitFor();
  assert.equal(await listed.locator("td").nth(1).textContent(), L.humanBytes(onDisk.length));

  // The link downloads the file itself.
  const [download] = await Promise.all([page.waitForEvent("download"), listed.getByRole("link", { name: "Download" }).click()]);
  assert.equal(download.suggestedFilename(), file);
  const got = readFileSync(await download.path());
  assert.equal(got.length, onDisk.length);
  assert.equal(sha256(got), sha256(onDisk));

  await listed.getByRole("button", { name: "Delete" }).click();
  await page.locator(".exported").waitFor({ state: "hidden" });
  assert.equal(existsSync(join(server.dir, "exports", file)), false);
  assert.deepEqual(readdirSync(join(server.dir, "exports")), []);
});
