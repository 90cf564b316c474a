// The console's layout at a phone's width, its contrast in both themes, its
// navigation (the tab in the URL, closing dialogs) and how run outcomes read,
// against the real server for sign-in and settings. The lists are answered by
// the test with records shaped like the server's, long names included, since
// the stand-in host has no hosts or guests to fill every table and state with.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startServer, launchBrowser, apiClient, signedInPage, root } from "./support.mjs";

let server, browser, call;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  call = await apiClient(server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const GiB = 1024 ** 3;
const now = Math.floor(Date.now() / 1000);
const target = (vmid, name, type, host_id = 1) => ({ vmid, name, node: "pve-node-one", type, host_id });
const fixtures = {
  "GET /api/hosts": [
    { id: 1, name: "192.0.2.10", address: "192.0.2.10", port: 8006, version: "8.2.4", verify_tls: false, ssh_user: "root" },
    {
      id: 2,
      name: "pve-backup-site-b.example.internal",
      address: "pve-backup-site-b.example.internal",
      port: 8006,
      version: "",
      verify_tls: false,
      ssh_user: "backupoperator",
    },
  ],
  "GET /api/hosts/1/guests": [
    { vmid: 100, name: "webserver-production-frontend-01", node: "pve-node-one", type: "qemu", status: "running", maxdisk: 32 * GiB, template: false },
    { vmid: 200, name: "dns", node: "pve-node-one", type: "lxc", status: "stopped", maxdisk: 0, template: false },
    { vmid: 9000, name: "debian-12-cloudinit-template", node: "pve-node-one", type: "qemu", status: "stopped", maxdisk: 2 * GiB, template: true },
  ],
  "GET /api/hosts/2/guests": [
    { vmid: 100, name: "mail", node: "pve-node-two", type: "qemu", status: "running", maxdisk: 64 * GiB, template: false },
  ],
  "GET /api/hosts/1/ssh": { ok: true, detail: "pve-manager/8.2.4/faa83925c9641325 (running kernel: 6.8.4-2-pve)" },
  "GET /api/hosts/2/ssh": { ok: false, detail: "Permission denied (publickey,password)." },
  "GET /api/jobs": [
    {
      id: 1,
      name: "nightly",
      host_id: 1,
      targets: [target(100, "webserver-production-frontend-01", "qemu"), target(200, "dns", "lxc")],
      schedule: "",
      after_job_id: 2,
      keep_last: 10000,
      retention: { mode: "rules", last: 10, all_days: 1, daily: 7, weekly: 4, monthly: 12 },
      retention_summary: "all versions for 1 day, 7 daily, 4 weekly, 12 monthly, at least 10",
      mode: "snapshot",
      enabled: true,
    },
    {
      id: 2,
      name: "weekly copy of the mail server with a long name",
      host_id: 2,
      targets: [target(100, "mail", "qemu", 2)],
      schedule: "",
      after_job_id: 1,
      keep_last: 7,
      retention: { mode: "last", last: 7 },
      retention_summary: "last 7",
      mode: "stop",
      enabled: false,
    },
    {
      id: 3,
      name: "hourly",
      host_id: 1,
      targets: [target(200, "dns", "lxc")],
      schedule: "15 */6 * * *",
      keep_last: 7,
      mode: "snapshot",
      enabled: true,
      next_run: now + 3600,
      running: true,
    },
  ],
  "GET /api/runs": [
    { id: 5, job_id: 3, job_name: "hourly", host_id: 1, vmid: 200, guest_name: "dns", guest_type: "lxc", kind: "backup", status: "running", started_at: now - 30, bytes: 123456789, percent: 42, has_log: true },
    { id: 4, job_name: "check backups for damage", host_id: 0, vmid: 0, guest_name: "", guest_type: "", kind: "check", status: "stopped", started_at: now - 400, finished_at: now - 390, percent: -1, has_log: true },
    // The last pass of "nightly": the container had nothing new, the VM failed.
    { id: 3, job_id: 1, job_name: "nightly", host_id: 1, vmid: 200, guest_name: "dns", guest_type: "lxc", kind: "backup", status: "ok", started_at: now - 600, finished_at: now - 590, percent: 100, has_log: true },
    { id: 2, job_id: 1, job_name: "nightly", host_id: 1, vmid: 100, guest_name: "webserver-production-frontend-01", guest_type: "qemu", kind: "backup", status: "failed", started_at: now - 700, finished_at: now - 610, percent: -1, has_log: true },
    { id: 1, job_id: 1, job_name: "nightly", host_id: 1, vmid: 200, guest_name: "dns", guest_type: "lxc", kind: "backup", status: "ok", started_at: now - 90000, finished_at: now - 89000, bytes: 5 * GiB, percent: 100, has_log: true },
  ],
  "GET /api/backups": [
    { id: "20261201-013000", vmid: 100, name: "webserver-production-frontend-01", type: "qemu", host: "192.0.2.10", host_id: 1, time: "2026-12-01T01:30:00.123+01:00", size: 32 * GiB, bytes_read: 0, bytes_stored: 0, incremental: false, disks: 2 },
    { id: "20261130-013000", vmid: 100, name: "webserver-production-frontend-01", type: "qemu", host: "192.0.2.10", host_id: 1, time: "2026-11-30T01:30:00.123+01:00", size: 32 * GiB, bytes_read: 3 * GiB, bytes_stored: GiB, incremental: true, disks: 2 },
    { id: "20261130-013500", vmid: 200, name: "dns", type: "lxc", host: "192.0.2.10", host_id: 1, time: "2026-11-30T01:35:00.123+01:00", size: GiB, bytes_read: GiB, bytes_stored: GiB / 2, incremental: false, disks: 0 },
  ],
  "GET /api/backups/usage": {
    total: 3 * GiB,
    guests: { 100: { vmid: 100, name: "webserver-production-frontend-01", stored: 2.5 * GiB, own: 2 * GiB }, 200: { vmid: 200, name: "dns", stored: GiB / 2, own: GiB / 2 } },
    exclusive: { "20261201-013000": 0, "20261130-013000": GiB, "20261130-013500": GiB / 2 },
    volume_total: 4000 * GiB,
    volume_free: 1000 * GiB,
  },
};
// The overview: every status, running work with and without a percentage,
// calendar days of every colour, a chart with a large and a small day.
const dayKey = (back) => {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - back);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};
const day = (back) => {
  const ok = back % 4 === 0 ? 0 : back % 5;
  const failed = back % 3 === 0 ? 1 : 0;
  return { date: dayKey(back), ok, failed, bytes_read: back === 2 ? 0 : (back + 1) * 700 * 1024 ** 2, bytes_stored: back * 90 * 1024 ** 2 };
};
fixtures["GET /api/overview"] = {
  hosts: 2,
  protected: 3,
  backup_tasks: 3,
  restore_tasks: 1,
  calendar: Array.from({ length: 35 }, (_, i) => day(34 - i)),
  transfer: Array.from({ length: 14 }, (_, i) => day(13 - i)),
  running: [
    { task: "hourly", guest: "200 dns", kind: "backup", percent: 42 },
    { task: "restore 20261201-013000", guest: "110 webserver-production-frontend-01", kind: "restore", percent: -1 },
  ],
  next: { task: "weekly copy of the mail server with a long name", kind: "backup", at: now + 3600 },
  vms: [
    { host_id: 1, host: "192.0.2.10", vmid: 100, name: "webserver-production-frontend-01", task: "nightly", last: now - 86400 * 3, versions: 2, status: "failed" },
    { host_id: 2, host: "pve-backup-site-b.example.internal", vmid: 100, name: "mail", task: "weekly copy of the mail server with a long name", last: now - 86400 * 9, versions: 4, status: "overdue" },
    { host_id: 1, host: "192.0.2.10", vmid: 300, name: "new", task: "nightly", versions: 0, status: "never" },
    { host_id: 1, host: "192.0.2.10", vmid: 200, name: "dns", task: "hourly", last: now - 4000, versions: 12, status: "running" },
    { host_id: 9, host: "", vmid: 400, name: "old", last: now - 60, versions: 1, status: "ok" },
  ],
  stored: 3 * GiB,
  disk_size: 97 * GiB,
  logical_all: 160 * GiB,
  versions: 19,
  volume_total: 4000 * GiB,
  volume_free: 1000 * GiB,
  events: [
    { at: now - 600, text: "nightly: 100 webserver-production-frontend-01 failed", failed: true, run_id: 2 },
    { at: now - 590, text: "nightly: 200 dns backed up", failed: false, run_id: 3 },
    { at: now - 89000, text: "nightly: 200 dns stopped", failed: false, run_id: 1 },
  ],
  today: dayKey(0),
  first_weekday: 1,
};
fixtures["GET /api/hosts/1/nodes"] = ["pve-node-one"];
fixtures["GET /api/hosts/1/storages"] = [
  { storage: "local-lvm-on-the-second-ssd-pool", type: "lvmthin", avail: 500 * GiB, active: 1 },
  { storage: "local", type: "dir", avail: 12 * GiB, active: 1 },
];

// Screenshots of what the tests looked at, to be looked at by people.
const shotDir = join(root, "build", "screenshots");
mkdirSync(shotDir, { recursive: true });
const shoot = (page, name) => page.screenshot({ path: join(shotDir, `${name}.png`), fullPage: true });

const log = (id) => ({
  log:
    `Backing up run ${id}\n$ ssh root@192.0.2.10 vzdump 200 --stdout 1 --mode snapshot --compress 0\n` +
    `scsi0: chunk ${"0123456789abcdef".repeat(4)} is not in the store and is read again from the host\n`,
});

// A signed-in page whose lists are the fixtures above; other calls reach the server.
async function fixturePage(t, { width = 1280, scheme = "light" } = {}) {
  const { ctx, page } = await signedInPage(browser, server, call);
  t.after(() => ctx.close());
  await page.setViewportSize({ width, height: 740 });
  await page.emulateMedia({ colorScheme: scheme });
  page.on("dialog", (d) => d.accept());
  await page.route("**/api/**", (r) => {
    const path = new URL(r.request().url()).pathname;
    const key = `${r.request().method()} ${path}`;
    if (key in fixtures) return r.fulfill({ json: fixtures[key] });
    const m = /^GET \/api\/runs\/(\d+)\/log$/.exec(key);
    if (m) return r.fulfill({ json: log(m[1]) });
    return r.continue();
  });
  return page;
}

const tab = (page, name) => page.locator(`#tabs button[data-tab="${name}"]`).click();

// Waits until a tab shows its data.
async function showTab(page, name) {
  await tab(page, name);
  const ready = {
    Overview: "tr[data-vm] >> nth=4",
    Hosts: "tr.guest >> nth=3",
    Tasks: "tr[data-job] >> nth=2",
    Backups: "tbody.vm >> nth=1",
    Activity: "tr[data-run] >> nth=4",
    Settings: 'select[name="host_load"]',
    About: ".about",
  }[name];
  await page.locator(`section[data-tab="${name}"]`).locator(ready).waitFor();
}

const TABS = ["Overview", "Hosts", "Tasks", "Backups", "Activity", "Settings", "About"];

// What sticks out sideways: the page's scroll width, and every element that
// reaches past the window without a box of its own that scrolls or clips it
// (a dialog's shade does not count: a dialog must fit, not scroll).
function sideways(page) {
  return page.evaluate(() => {
    const W = window.innerWidth;
    const inside = (r) => r.left >= -0.5 && r.right <= W + 0.5;
    const out = [];
    for (const e of document.querySelectorAll("body *")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || inside(r)) continue;
      let held = false;
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (a.classList.contains("shade")) continue;
        if (getComputedStyle(a).overflowX !== "visible" && inside(a.getBoundingClientRect())) {
          held = true;
          break;
        }
      }
      if (!held) out.push(`${e.tagName.toLowerCase()}.${e.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, out: out.slice(0, 10) };
  });
}

async function assertFits(page, where) {
  const s = await sideways(page);
  assert.ok(s.scrollWidth <= 375, `${where}: the page is ${s.scrollWidth} px wide`);
  assert.deepEqual(s.out, [], `${where}: elements past the window's edge`);
}

test("at a phone's 375 px nothing scrolls sideways, on any tab or open dialog", async (t) => {
  const page = await fixturePage(t, { width: 375 });
  await page.goto(server.base);
  for (const name of TABS) {
    await showTab(page, name);
    await shoot(page, `phone-${name.toLowerCase()}`);
    await assertFits(page, name);
  }
  const d = page.locator(".dlg");
  const close = async () => {
    await d.locator("button.close").click();
    await d.waitFor({ state: "detached" });
  };

  await showTab(page, "Hosts");
  await page.getByRole("button", { name: "Add by IP" }).click();
  await d.locator('select[name="ssh_auth"]').selectOption("key");
  await d.locator(".keybox textarea").waitFor();
  await d.getByRole("button", { name: "Add host" }).click();
  await d.locator(".error").filter({ hasText: /\S/ }).waitFor();
  await assertFits(page, "the add-host form");
  await close();
  await page.locator('tbody.host[data-host="2"]').getByRole("button", { name: "Change" }).click();
  await d.locator('select[name="ssh_auth"]').selectOption("key");
  await d.locator(".keybox textarea").waitFor();
  await assertFits(page, "the SSH login form");
  await close();
  await page.locator('input[data-guest="1:100"]').check();
  await page.locator("#from-selection").click();
  await d.locator(".picker details").first().waitFor();
  await d.locator('select[name="schedule_kind"]').selectOption("weekly");
  await d.locator('input[name="retention_mode"][value="rules"]').check();
  await assertFits(page, "the new task form");
  await d.locator('select[name="schedule_kind"]').selectOption("custom");
  await d.locator('input[name="cron"]').fill("61 25 * * *");
  await assertFits(page, "the new task form with a schedule problem");
  await close();

  await showTab(page, "Tasks");
  await page.locator('tr[data-job="1"]').getByRole("button", { name: "Edit" }).click();
  await d.locator(".schedule .warn").filter({ hasText: /\S/ }).waitFor();
  await assertFits(page, "the task form with a trigger");
  await close();

  await showTab(page, "Activity");
  await page.locator('tr[data-run="3"]').getByRole("button", { name: "Log" }).click();
  await page.locator("pre.log").filter({ hasText: /\S/ }).waitFor();
  await assertFits(page, "the log window");
  await close();

  await showTab(page, "Backups");
  await page.locator('tbody.vm[data-vmid="100"] button.fold').click();
  await page.locator("tr.version").first().waitFor();
  await assertFits(page, "an opened guest under Backups");
  await page.locator("tr.version").first().getByRole("button", { name: "Restore…" }).click();
  await d.locator('select[name="storage"] option').first().waitFor({ state: "attached" });
  await d.locator('input[name="vmid"]').fill("9");
  await d.getByRole("button", { name: "Restore" }).click();
  await d.locator(".error").filter({ hasText: /\S/ }).waitFor();
  await shoot(page, "phone-restore-form");
  await assertFits(page, "the restore form with a problem");
  await close();
});

// Text against what is behind it, as drawn: the backgrounds of the element
// and its ancestors painted in order on a canvas, the text colour over them
// with the opacity of the chain. Small text needs 4.5:1, large text 3:1.
// Not counted: what is disabled, and template guests, which are dimmed on
// purpose as the rows that cannot be picked.
function lowContrast(page) {
  return page.evaluate(() => {
    const cv = document.createElement("canvas");
    cv.width = cv.height = 1;
    const cx = cv.getContext("2d", { willReadFrequently: true });
    const pixel = () => [...cx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    const lum = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const out = [];
    const seen = new Set();
    const check = (e) => {
      if (seen.has(e)) return;
      seen.add(e);
      if (!e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return;
      if (e.closest(":disabled, .template, option, optgroup, script, style")) return;
      const chain = [];
      for (let a = e; a; a = a.parentElement) chain.unshift(a);
      cx.globalAlpha = 1;
      cx.fillStyle = "#fff";
      cx.fillRect(0, 0, 1, 1);
      let opacity = 1;
      for (const a of chain) {
        const st = getComputedStyle(a);
        opacity *= Number(st.opacity);
        cx.fillStyle = st.backgroundColor;
        cx.fillRect(0, 0, 1, 1);
      }
      const bg = pixel();
      const st = getComputedStyle(e);
      cx.globalAlpha = opacity;
      cx.fillStyle = st.color;
      cx.fillRect(0, 0, 1, 1);
      const fg = pixel();
      const size = parseFloat(st.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
      const r = ratio(fg, bg);
      if (r < (large ? 3 : 4.5)) {
        const text = (e.value || e.textContent || "").trim().slice(0, 40);
        out.push(`"${text}" (${e.tagName.toLowerCase()}.${e.className}) ${st.color} on rgb(${bg}) ${r.toFixed(2)}:1`);
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.textContent.trim() && n.parentElement) check(n.parentElement);
    }
    for (const e of document.querySelectorAll("input:not([type=checkbox]):not([type=radio]), select, textarea")) {
      if (e.value) check(e);
    }
    return out;
  });
}

test("text meets 4.5:1 (large text 3:1) on every tab and dialog, in the light and the dark theme", async (t) => {
  for (const scheme of ["light", "dark"]) {
    const page = await fixturePage(t, { scheme });
    await page.goto(server.base);
    const bad = [];
    const look = async (where) => {
      for (const line of await lowContrast(page)) bad.push(`${scheme}, ${where}: ${line}`);
    };
    for (const name of TABS) {
      await showTab(page, name);
      if (name === "Backups") {
        await page.locator('tbody.vm[data-vmid="100"] button.fold').click();
        await page.locator("tr.version").first().waitFor();
      }
      await shoot(page, `${scheme}-${name.toLowerCase()}`);
      await look(name);
    }
    // The guest opened above stays open.
    await showTab(page, "Backups");
    await page.locator("tr.version").first().getByRole("button", { name: "Restore…" }).click();
    await page.locator('.dlg select[name="storage"] option').first().waitFor({ state: "attached" });
    await page.locator('.dlg input[name="vmid"]').fill("9");
    await page.locator(".dlg").getByRole("button", { name: "Restore" }).click();
    await page.locator(".dlg .error").filter({ hasText: /\S/ }).waitFor();
    await shoot(page, `${scheme}-restore-form`);
    await look("the restore form with a problem");
    await page.locator(".dlg button.close").click();
    const d = page.locator(".dlg");
    await showTab(page, "Hosts");
    await page.getByRole("button", { name: "Add by IP" }).click();
    await d.getByRole("button", { name: "Add host" }).click();
    await d.locator(".error").filter({ hasText: /\S/ }).waitFor();
    await look("the add-host form with an error");
    await d.locator("button.close").click();
    await showTab(page, "Tasks");
    await page.locator('tr[data-job="1"]').getByRole("button", { name: "Edit" }).click();
    await d.locator(".schedule .warn").filter({ hasText: /\S/ }).waitFor();
    await d.getByRole("button", { name: "Save" }).click();
    await d.locator(".schedule .error").filter({ hasText: /\S/ }).waitFor();
    await look("the task form with a loop and a schedule problem");
    await d.locator("button.close").click();
    await showTab(page, "Activity");
    await page.locator('tr[data-run="5"]').getByRole("button", { name: "Log" }).click();
    await page.locator("pre.log").filter({ hasText: /\S/ }).waitFor();
    await page.locator(".log-status").filter({ hasText: /42%/ }).waitFor();
    await look("the log window");
    await d.locator("button.close").click();
    // Both kinds of message.
    await page.route("**/api/runs", (r) =>
      r.request().method() === "DELETE"
        ? r.fulfill({ status: 500, json: { detail: "the history could not be cleared" } })
        : r.fallback(),
    );
    await page.getByRole("button", { name: "Clear history" }).click();
    await page.locator(".toast.error").waitFor();
    await look("an error message");
    await showTab(page, "Settings");
    await page.locator('select[name="host_load"]').selectOption("low");
    await page.locator(".toast").getByText("Saved.").waitFor();
    await look("a message");
    assert.deepEqual(bad, []);
  }
});

test("the open tab is in the URL: reload keeps it and Back returns to the tab before", async (t) => {
  const page = await fixturePage(t);
  await page.goto("about:blank");
  await page.goto(server.base);
  const shown = async (name) => {
    await page.locator(`section[data-tab="${name}"]`).waitFor();
    assert.equal(new URL(page.url()).hash, `#${name.toLowerCase()}`);
    assert.equal(await page.locator("#tabs button.active").textContent(), name);
  };
  await shown("Overview");
  await tab(page, "Tasks");
  await shown("Tasks");
  await tab(page, "Backups");
  await shown("Backups");
  await page.goBack();
  await shown("Tasks");
  await page.reload();
  await shown("Tasks");
  await page.goForward();
  await shown("Backups");
  await page.goBack();
  await page.goBack();
  await shown("Overview");
  // The first tab took the place of the bare address: one more Back leaves.
  await page.goBack();
  assert.equal(page.url(), "about:blank");
  await page.goto(`${server.base}#settings`);
  await shown("Settings");
  await page.goto(`${server.base}#nothing`);
  await shown("Overview");
});

test("Escape and a click outside close a dialog, but not while its request runs; messages do not pile up", async (t) => {
  const page = await fixturePage(t);
  await page.goto(`${server.base}#hosts`);
  await page.locator("tr.guest").first().waitFor();
  const d = page.locator(".dlg");
  const add = () => page.getByRole("button", { name: "Add by IP" }).click();

  await add();
  await page.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  await add();
  await d.getByText("Port").click();
  assert.equal(await d.count(), 1, "a click inside keeps it");
  await page.mouse.click(3, 3);
  await d.waitFor({ state: "detached" });

  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/hosts", async (r) => {
    if (r.request().method() !== "POST") return r.fallback();
    await held;
    await r.fulfill({ status: 400, json: { detail: "host 192.0.2.10 is already added" } });
  });
  await add();
  await d.getByLabel("Address").fill("192.0.2.10");
  await d.locator('input[name="password"]').fill("secret");
  await d.getByRole("button", { name: "Add host" }).click();
  await d.locator(".busy-line").getByText("connecting…").waitFor();
  await page.keyboard.press("Escape");
  await page.mouse.click(3, 3);
  assert.equal(await d.count(), 1, "a dialog whose request runs stays open");
  release();
  await d.locator(".error").getByText("host 192.0.2.10 is already added").waitFor();
  assert.equal(await d.getByLabel("Address").getAttribute("aria-invalid"), "true");
  await page.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });

  // A second failure replaces the first message.
  let n = 0;
  await page.route("**/api/hosts/2", (r) => r.fulfill({ status: 500, json: { detail: `failure ${++n}` } }));
  const remove = page.locator('tbody.host[data-host="2"]').getByRole("button", { name: "Remove" });
  await remove.click();
  await page.locator(".toast").getByText("failure 1").waitFor();
  await remove.click();
  await page.locator(".toast").getByText("failure 2").waitFor();
  assert.deepEqual(await page.locator(".toast").allTextContents(), ["failure 2"]);
});

test("run outcomes read plainly: nothing new read, the worst of a task's last pass, the guest in a log's title", async (t) => {
  const page = await fixturePage(t);
  await page.goto(`${server.base}#activity`);
  const progress = (id) => page.locator(`tr[data-run="${id}"] td`).nth(5).textContent();
  await page.locator('tr[data-run="1"]').waitFor();
  assert.equal(await progress(3), "no changes read");
  assert.equal(await progress(1), "read 5.0 GB");
  assert.equal(await progress(4), "");
  assert.match(await progress(5), /42% 117\.7 MB/);

  // "nightly" last backed up the container fine and failed on the VM: failed,
  // with the VM's log; its earlier pass does not count.
  await tab(page, "Tasks");
  const last = page.locator('tr[data-job="1"] .last-run');
  await last.locator(".pill").getByText("failed").waitFor();
  await last.getByRole("button", { name: "Log" }).click();
  const title = page.locator(".log-window .dlg-title strong");
  assert.equal(await title.textContent(), "Log of nightly - 100 webserver-production-frontend-01");
  await page.locator("pre.log").getByText("Backing up run 2").waitFor();
  await page.locator(".log-window button.close").click();
  assert.match(await page.locator('tr[data-job="3"] .last-run').textContent(), /running/);
  assert.equal(await page.locator('tr[data-job="2"] .last-run').textContent(), "never");
  // Paused, with the way back; the others can be paused.
  const row2 = page.locator('tr[data-job="2"]');
  assert.match(await row2.locator("td").first().textContent(), /paused/);
  assert.equal(await row2.getByRole("button", { name: "Resume" }).count(), 1);
  assert.equal(await page.locator('tr[data-job="1"]').getByRole("button", { name: "Pause" }).count(), 1);

  await tab(page, "Backups");
  const vm = page.locator('tbody.vm[data-vmid="100"]');
  await vm.locator("button.fold").click();
  const versions = vm.locator("tr.version");
  assert.match(await versions.nth(0).textContent(), /no changes read/);
  assert.match(await versions.nth(1).textContent(), /incremental, read 3\.0 GB/);
});
