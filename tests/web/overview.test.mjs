// The Overview tab against the real server and the stand-in Proxmox host:
// opened first after sign-in; after a backup of VM 100 it shows the VM as ok
// with today's calendar cell filled and a transfer bar for today; a failed
// run shows as failed; the chart's table holds the API's numbers; a reload
// keeps the page where it was.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, startDevHost, launchBrowser, apiClient, signedInPage, waitUntil } from "./support.mjs";

let server, host, browser, call, hostId;

async function runAndWait(jobId) {
  await call("POST", `/api/jobs/${jobId}/run`);
  return waitUntil(async () => {
    const r = (await call("GET", "/api/runs?limit=0")).filter((x) => x.job_id === jobId);
    return r.length && r.every((x) => x.status !== "running") ? r : null;
  }, "the task's runs to end");
}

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
});

after(async () => {
  await browser?.close();
  host?.stop();
  await server?.stop();
});

test("after a backup of VM 100 the overview shows it ok, today filled, today's transfer, and a failed guest", async (t) => {
  // Before anything ran: every day there, empty lists.
  const empty = await call("GET", "/api/overview");
  assert.equal(empty.calendar.length, 35);
  assert.equal(empty.transfer.length, 14);
  assert.deepEqual([empty.vms, empty.running, empty.events], [[], [], []]);

  const ok = await call("POST", "/api/jobs", {
    name: "vms",
    host_id: hostId,
    targets: [{ vmid: 100, name: "demo-vm", node: "devhost", type: "qemu", host_id: hostId }],
    enabled: true,
  });
  const [done] = await runAndWait(ok.id);
  assert.equal(done.status, "ok");
  // A guest the host does not have: its only backup run fails.
  const bad = await call("POST", "/api/jobs", {
    name: "missing",
    host_id: hostId,
    targets: [{ vmid: 4242, name: "gone", node: "devhost", type: "qemu", host_id: hostId }],
    enabled: true,
  });
  const [failed] = await runAndWait(bad.id);
  assert.equal(failed.status, "failed");

  const o = await call("GET", "/api/overview");
  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  // Sign-in lands on the Overview tab.
  await page.goto(server.base);
  await page.locator('section[data-tab="Overview"]').waitFor();
  assert.equal(new URL(page.url()).hash, "#overview");
  assert.equal(await page.locator("#tabs button.active").textContent(), "Overview");

  const vm = page.locator(`tr[data-vm="${hostId}:100"]`);
  await vm.waitFor();
  assert.equal(await vm.getAttribute("data-status"), "ok");
  const cells = await vm.locator("td").allTextContents();
  assert.deepEqual([cells[0], cells[2], cells[4], cells[5]], ["100 demo-vm", "vms", "1", "✓ ok"]);
  assert.match(cells[3], /^(just now|\d+ min ago) Log$/);
  const gone = page.locator(`tr[data-vm="${hostId}:4242"]`);
  assert.equal(await gone.getAttribute("data-status"), "failed");
  assert.equal(await gone.locator(".pill").textContent(), "✕ failed");
  // Each guest's newest backup run has its log a click away.
  const win = page.locator(".log-window");
  for (const [row, title, line] of [
    [vm, "Log of vms - 100 demo-vm", /Done: backup \S+ stored/],
    [gone, "Log of missing - 4242 gone", /4242/],
  ]) {
    await row.getByRole("button", { name: "Log" }).click();
    assert.equal(await win.locator(".dlg-title strong").textContent(), title);
    await win.locator("pre.log").getByText(line).first().waitFor();
    await win.locator("button.close").click();
  }
  // The failed guest comes first.
  assert.equal(await page.locator(".ov-vms tbody tr").first().getAttribute("data-vm"), `${hostId}:4242`);

  // Today's cell: one ok and one failed run, so mixed; today is in the top row.
  const today = page.locator(`td.day[data-date="${o.today}"]`);
  assert.match(await today.getAttribute("class"), /\bmixed\b/);
  assert.match(await today.getAttribute("title"), /^\d{4}-\d\d-\d\d: 1 ok, 1 failed; read /);
  assert.equal(await page.locator("table.calendar tbody tr").first().locator(`td[data-date="${o.today}"]`).count(), 1);

  // Today's transfer bars have height; the chart's table has the API's figures, newest first.
  const bars = page.locator(`.day-bars[data-date="${o.today}"] .b`);
  for (const h of await bars.evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().height))) assert.ok(h > 0, `bar height ${h}`);
  const rows = await page
    .locator("table.transfer-table tbody tr")
    .evaluateAll((rs) => rs.map((r) => [r.dataset.date, Number(r.dataset.read), Number(r.dataset.stored)]));
  assert.deepEqual(rows, [...o.transfer].reverse().map((d) => [d.date, d.bytes_read, d.bytes_stored]));
  const todayRow = o.transfer.at(-1);
  assert.ok(todayRow.bytes_read > 0);

  // Counts and events.
  assert.match(await page.locator(".ov-counts").textContent(), /1 host.*1 VM with backups.*2 backup tasks.*0 restore tasks/);
  const events = await page.locator("ul.events li").allTextContents();
  assert.equal(events.length, 2);
  assert.match(events[0], /failed missing: 4242 gone failed/);
  assert.match(events[1], /vms: 100 demo-vm backed up/);

  // A reload fills the same boxes: the page stays scrolled where it was, and
  // an open table view stays open.
  await page.setViewportSize({ width: 900, height: 400 });
  await page.locator("details.as-table summary").click();
  await page.evaluate(() => window.scrollTo(0, 300));
  const before = await page.evaluate(() => window.scrollY);
  assert.ok(before > 0);
  const box = await page.locator(".ov-vms .ov-body").elementHandle();
  await page.waitForResponse((r) => r.url().endsWith("/api/overview"), { timeout: 30000 });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.scrollY), before);
  assert.equal(await page.locator("details.as-table").getAttribute("open"), "");
  assert.equal(await box.evaluate((b) => b.isConnected), true);
});
