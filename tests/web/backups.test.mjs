// The Backups tab's grouping, sizes and delete, with the store's answers given
// by the test (the server makes no backup without a Proxmox host to read).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, apiClient } from "./support.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const MiB = 1024 * 1024;
const backups = [
  { id: "b-100-old", vmid: 100, name: "web", type: "qemu", host: "pve1", host_id: 1, time: "2026-12-01T01:30:00Z", size: 64 * MiB, bytes_read: 64 * MiB, bytes_stored: 20 * MiB, incremental: false, disks: 1 },
  { id: "b-200", vmid: 200, name: "dns", type: "lxc", host: "pve1", host_id: 1, time: "2026-12-02T01:30:00Z", size: 8 * MiB, bytes_read: 8 * MiB, bytes_stored: 2 * MiB, incremental: false, disks: 1 },
  { id: "b-100-new", vmid: 100, name: "web", type: "qemu", host: "pve1", host_id: 1, time: "2026-12-03T01:30:00Z", size: 64 * MiB, bytes_read: 3 * MiB, bytes_stored: MiB, incremental: true, disks: 1 },
];
const usage = {
  total: 23 * MiB,
  guests: { 100: { vmid: 100, name: "web", stored: 21 * MiB, own: 19 * MiB }, 200: { vmid: 200, name: "dns", stored: 2 * MiB, own: 2 * MiB } },
  exclusive: { "b-100-new": MiB, "b-100-old": 0, "b-200": 2 * MiB },
  volume_total: 1000 * MiB,
  volume_free: 900 * MiB,
};

test("stored backups are grouped by guest, newest first, and a version is deleted after asking", async (t) => {
  const call = await apiClient(server);
  // The real answers first: an empty store.
  assert.deepEqual(await call("GET", "/api/backups"), []);
  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(server.base);
  await page.getByLabel("User name").fill("admin");
  await page.locator('input[name="password"]').fill("correct horse");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator('#tabs button[data-tab="Backups"]').click();
  await page.locator(".usage-line").getByText("No backups stored yet.").waitFor();

  let list = backups;
  const deleted = [];
  await page.route("**/api/backups/usage", (r) => r.fulfill({ json: usage }));
  await page.route("**/api/backups", (r) => r.fulfill({ json: list }));
  await page.route("**/api/backups/b-*", (r) => {
    if (r.request().method() !== "DELETE") return r.continue();
    const id = r.request().url().split("/").pop();
    deleted.push(id);
    list = list.filter((b) => b.id !== id);
    return r.fulfill({ json: { ok: true, freed_bytes: MiB, pending_bytes: 5 * MiB } });
  });
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.locator('#tabs button[data-tab="Backups"]').click();
  await page.locator(".usage-line").getByText("The backups take 23.0 MB in the shared folder tarnvik.").waitFor();
  // Volume bar: backups, other data (1000 - 900 - 23), free.
  assert.match(await page.locator(".space .legend").textContent(), /backups 23\.0 MB .*other data 77\.0 MB .*free 900\.0 MB/);

  const groups = page.locator("tbody.vm");
  assert.deepEqual(await groups.evaluateAll((g) => g.map((x) => x.dataset.vmid)), ["100", "200"]);
  const web = page.locator('tbody.vm[data-vmid="100"]');
  assert.match(await web.locator("tr.group").textContent(), /^▸100webpve12/);
  assert.match(await web.locator(".bar").getAttribute("title"), /21\.0 MB stored, 2\.0 MB shared with other guests, 19\.0 MB its own/);
  await web.locator("button.fold").click();
  const versions = web.locator("tr.version");
  assert.deepEqual(await versions.evaluateAll((v) => v.map((x) => x.dataset.backup)), ["b-100-new", "b-100-old"]);
  assert.match(await versions.nth(0).textContent(), /64\.0 MBincremental, read 3\.0 MBfrees 1\.0 MB/);
  assert.match(await versions.nth(1).textContent(), /full, read 64\.0 MBfrees 0 B/);
  // Restore is not offered; export is, for each VM version.
  assert.equal(await web.getByRole("button", { name: /Restore/ }).count(), 0);
  assert.equal(await web.getByRole("button", { name: "Export…" }).count(), 2);

  await versions.nth(1).getByRole("button", { name: "Delete" }).click();
  // What the delete freed now, and what waits for the hour of grace.
  await page
    .getByText(
      "Backup deleted; 1.0 MB freed now. 5.0 MB of recent data is kept for an hour and freed by the next " +
        "clean-up after that (one runs after every backup and every delete).",
    )
    .waitFor();
  assert.deepEqual(dialogs, ["Delete this backup? This cannot be undone."]);
  assert.deepEqual(deleted, ["b-100-old"]);
  await web.locator("tr.version").nth(1).waitFor({ state: "detached" });
  assert.match(await web.locator("tr.group").textContent(), /^▾100webpve11/);

  // A container's version offers no export.
  const dns = page.locator('tbody.vm[data-vmid="200"]');
  await dns.locator("button.fold").click();
  await dns.locator('tr.version[data-backup="b-200"]').waitFor();
  assert.equal(await dns.getByRole("button", { name: /Export/ }).count(), 0);
});
