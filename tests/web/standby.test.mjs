// Restore tasks in the console against the real server and two stand-in
// Proxmox hosts: a task made in the form, run by hand until its VM is "in
// sync", the failover start with its confirmation, the pause and its reason,
// and the resume.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { root, startServer, startDevHost, launchBrowser, apiClient, signedInPage, waitUntil } from "./support.mjs";

let server, source, target, browser, call;

before(async () => {
  server = await startServer();
  source = await startDevHost();
  target = await startDevHost();
  call = await apiClient(server);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  source?.stop();
  target?.stop();
  await server?.stop();
});

const addHost = (h, name) =>
  call("POST", "/api/hosts", {
    address: h.env.DEVHOST_ADDR,
    username: h.env.DEVHOST_API_USER,
    password: h.env.DEVHOST_PASSWORD,
    name,
  });

test("a restore task made in the console keeps VM 105 in sync; Start VM pauses it with the reason; Resume lifts the pause", async (t) => {
  const tool = join(root, "tests/devhost/devhost");
  execFileSync(tool, ["vm-create", source.dir, "105", "--name", "web105", "--disk", "scsi0=8M:0+4M=random:105"]);
  const { id: srcId } = await addHost(source, "primary");
  const { id: dstId } = await addHost(target, "spare");
  const job = await call("POST", "/api/jobs", {
    name: "b105",
    host_id: srcId,
    targets: [{ vmid: 105, name: "web105", node: "devhost", type: "qemu", host_id: srcId }],
  });
  await call("POST", `/api/jobs/${job.id}/run`);
  const backupRun = await waitUntil(async () => {
    const r = (await call("GET", "/api/runs?limit=0")).find((x) => x.job_id === job.id);
    return r && r.status !== "running" ? r : null;
  }, "the backup to end");
  assert.equal(backupRun.status, "ok");

  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  const confirms = [];
  page.on("dialog", (d) => {
    confirms.push(d.message());
    d.accept();
  });
  await page.goto(`${server.base}#standby`);
  const tab = page.locator('section[data-tab="Standby"]');
  await tab.getByRole("button", { name: "New restore task…" }).click();
  const form = page.locator(".standby-form");
  await form.locator('input[name="name"]').fill("spare copies");
  await form.locator('select[name="target_host_id"]').selectOption(String(dstId));
  await form.locator(`input[data-vm="${srcId}:105"]`).check();
  await form.locator('select[name="storage"] option[value="local"]').waitFor({ state: "attached" });
  await form.locator('select[name="storage"]').selectOption("local");
  await form.getByRole("button", { name: "Save" }).click();
  await form.waitFor({ state: "detached" });

  const [task] = await call("GET", "/api/standby");
  assert.equal(task.name, "spare copies");
  assert.equal(task.target_host_id, dstId);
  assert.equal(task.storage, "local");
  assert.equal(task.keep_snapshots, 6);
  assert.deepEqual(task.targets.map((g) => [g.host_id, g.vmid]), [[srcId, 105]]);

  const card = tab.locator(`.standby[data-task="${task.id}"]`);
  await card.getByRole("button", { name: "Run now" }).click();
  const row = () => page.locator(`.standby[data-task="${task.id}"] tr[data-vm="${srcId}:105"]`);
  const statusShown = async (want) =>
    waitUntil(async () => {
      await page.locator('#tabs button[data-tab="Standby"]').click();
      await row().waitFor();
      return (await row().locator(".sync-status").textContent()) === want;
    }, `the status "${want}"`);
  await statusShown("in sync");

  await row().getByRole("button", { name: "Start VM" }).click();
  await statusShown("paused");
  assert.match(confirms.at(-1), /^Start VM 105 on spare for a failover\?/);
  assert.match(confirms.at(-1), /Its scheduled restores are paused first/);
  assert.match(await row().locator(".sync-reason").textContent(), /^the VM was started for a failover on \d{4}-\d\d-\d\d \d\d:\d\d$/);
  const running = execFileSync(tool, ["exec", target.dir, "--", "qm", "status", "105"], { encoding: "utf8" });
  assert.match(running, /status: running/);

  await row().getByRole("button", { name: "Resume restores" }).click();
  await statusShown("in sync");
  const [after] = await call("GET", "/api/standby");
  assert.equal(after.status[`${srcId}:105`].resumed, true);
  assert.equal(after.status[`${srcId}:105`].paused, undefined);
});
