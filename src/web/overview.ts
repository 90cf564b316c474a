// The Overview tab: counts, the five-week calendar, running work and the next
// start, the status of every guest, the space, the transfer of the last two
// weeks and the recent events. A reload fills the same boxes again, so the
// page neither flickers nor loses its scroll position.

import { api } from "./api";
import { bar, button, el, pill, timeText, toastError } from "./dom";
import { agoText, byteAxis, calendarWeeks, countText, dayClass, humanBytes } from "./logic";
import { openLog, type Run } from "./activity";

interface Day {
  date: string;
  ok: number;
  failed: number;
  bytes_read: number;
  bytes_stored: number;
}

interface VM {
  host_id: number;
  host: string;
  vmid: number;
  name: string;
  task?: string;
  last?: number;
  versions: number;
  status: string;
}

export interface OverviewData {
  hosts: number;
  protected: number;
  backup_tasks: number;
  restore_tasks: number;
  calendar: Day[];
  transfer: Day[];
  running: { task: string; guest: string; kind: string; percent: number }[];
  next?: { task: string; kind: string; at: number };
  vms: VM[];
  stored: number;
  disk_size: number;
  logical_all: number;
  versions: number;
  volume_total: number;
  volume_free: number;
  events: { at: number; text: string; failed: boolean; run_id: number }[];
  today: string;
  first_weekday: number;
}

let view: HTMLElement | null = null;
let loading = false;

export async function renderOverview(root: HTMLElement): Promise<void> {
  view = root;
  const box = (cls: string, title: string) =>
    el("div", { className: `ov-box ${cls}` }, el("h2", {}, title), el("div", { className: "ov-body" }));
  root.append(
    el("div", { className: "ov-counts" }),
    el(
      "div",
      { className: "ov-grid" },
      box("ov-calendar", "Backups in the last five weeks"),
      box("ov-running", "Running now"),
    ),
    box("ov-vms", "Last backup per VM"),
    el("div", { className: "ov-grid" }, box("ov-storage", "Storage"), box("ov-events", "Recent events")),
    box("ov-transfer", "Transferred per day"),
  );
  await reloadOverview();
}

// Called by the page's timer while the tab is open; one load at a time.
export async function reloadOverview(): Promise<void> {
  if (!view || !view.isConnected || loading) return;
  loading = true;
  try {
    const o = await api<OverviewData>("GET", "/api/overview");
    if (!view.isConnected || !o) return;
    draw(o);
  } finally {
    loading = false;
  }
}

function body(cls: string): HTMLElement {
  return view!.querySelector(`.${cls} .ov-body`) as HTMLElement;
}

function draw(o: OverviewData): void {
  const now = Date.now() / 1000;
  (view!.querySelector(".ov-counts") as HTMLElement).replaceChildren(
    ...[
      countText(o.hosts, "host", "hosts"),
      countText(o.protected, "VM with backups", "VMs with backups"),
      countText(o.backup_tasks, "backup task", "backup tasks"),
      countText(o.restore_tasks, "restore task", "restore tasks"),
    ].map((t) => {
      const [n, ...rest] = t.split(" ");
      return el("div", { className: "ov-count" }, el("strong", {}, n), ` ${rest.join(" ")}`);
    }),
  );
  drawCalendar(o);
  drawRunning(o);
  drawVMs(o, now);
  drawStorage(o);
  drawEvents(o);
  drawTransfer(o);
}

function dayMonth(date: string): string {
  const [, m, d] = date.split("-").map(Number);
  return `${d}.${m}.`;
}

function drawCalendar(o: OverviewData): void {
  const byDate = new Map(o.calendar.map((d) => [d.date, d]));
  const head = el(
    "tr",
    {},
    el("th", {}),
    ...["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"].map((d) => el("th", { scope: "col" }, d)),
  );
  const rows = calendarWeeks(o.today).map((week, w) => {
    const label = w === 0 ? "This week" : `${dayMonth(week[0])}–${dayMonth(week[6])}`;
    return el(
      "tr",
      {},
      el("th", { scope: "row" }, label),
      ...week.map((date) => {
        const d = byDate.get(date);
        const future = date > o.today;
        const cls = future ? "future" : d ? dayClass(d.ok, d.failed) : "none";
        const tip = future
          ? `${date}: still to come`
          : d
            ? `${date}: ${d.ok} ok, ${d.failed} failed; read ${humanBytes(d.bytes_read)}, ` +
              `${humanBytes(d.bytes_stored)} new on the NAS`
            : `${date}: no data`;
        const td = el("td", { className: `day ${cls}${date === o.today ? " today" : ""}`, title: tip });
        td.dataset.date = date;
        td.setAttribute("aria-label", tip);
        td.append(el("span", {}, String(Number(date.slice(8)))));
        return td;
      }),
    );
  });
  body("ov-calendar").replaceChildren(
    el("table", { className: "calendar" }, el("thead", {}, head), el("tbody", {}, ...rows)),
    el(
      "div",
      { className: "legend" },
      el("span", { className: "key day ok" }),
      " all OK ",
      el("span", { className: "key day mixed" }),
      " some failed ",
      el("span", { className: "key day bad" }),
      " all failed ",
      el("span", { className: "key day none" }),
      " nothing ran",
    ),
  );
}

function drawRunning(o: OverviewData): void {
  const items = o.running.map((r) => {
    const b = r.percent >= 0 ? bar([[r.percent / 100, "seg-backups", `${r.percent} %`]]) : bar([]);
    return el(
      "div",
      { className: "ov-run" },
      el("div", {}, `${r.task || r.kind} - ${r.guest}`),
      el("div", { className: "progress" }, b, r.percent >= 0 ? `${r.percent} %` : "starting"),
    );
  });
  body("ov-running").replaceChildren(
    ...(items.length ? items : [el("p", { className: "muted" }, "Nothing runs now.")]),
    el(
      "p",
      { className: "ov-next" },
      o.next
        ? `Next: ${o.next.task} (${o.next.kind} task) at ${timeText(o.next.at)}`
        : "No task is scheduled.",
    ),
  );
}

const statusPills: Record<string, [string, string]> = {
  ok: ["✓ ok", "ok"],
  failed: ["✕ failed", "bad"],
  overdue: ["! overdue", "warn"],
  never: ["no backup yet", "muted"],
  running: ["running", "run"],
};

function drawVMs(o: OverviewData, now: number): void {
  if (o.vms.length === 0) {
    body("ov-vms").replaceChildren(el("p", { className: "muted" }, "No VMs are backed up or in a backup task yet."));
    return;
  }
  const t = el(
    "table",
    { className: "grid" },
    el("thead", {}, el("tr", {}, ...["VM", "Host", "Task", "Last backup", "Versions", "Status"].map((h) => el("th", {}, h)))),
  );
  const tb = el("tbody", {});
  for (const v of o.vms) {
    const [text, kind] = statusPills[v.status] ?? [v.status, "muted"];
    const last = el("td", { className: "when" }, v.last ? agoText(now - v.last) : "never");
    if (v.last) last.title = timeText(v.last);
    if (v.last || v.status === "failed") last.append(" ", button("Log", () => showGuestLog(v), "small"));
    const row = el(
      "tr",
      {},
      el("td", {}, v.name ? `${v.vmid} ${v.name}` : String(v.vmid)),
      el("td", {}, v.host || "(removed)"),
      el("td", {}, v.task ?? ""),
      last,
      el("td", {}, String(v.versions)),
      el("td", {}, pill(text, kind)),
    );
    row.dataset.vm = `${v.host_id}:${v.vmid}`;
    row.dataset.status = v.status;
    tb.append(row);
  }
  t.append(tb);
  body("ov-vms").replaceChildren(el("div", { className: "table-box" }, t));
}

function drawStorage(o: OverviewData): void {
  const total = o.volume_total;
  const other = Math.max(0, total - o.volume_free - o.stored);
  const saving = o.logical_all > 0 ? Math.round(100 * (1 - o.stored / o.logical_all)) : 0;
  const parts: (Node | null)[] = [
    el(
      "dl",
      { className: "ov-figures" },
      el("dt", {}, "Stored"),
      el("dd", {}, humanBytes(o.stored)),
      el("dt", {}, "Disks protected"),
      el("dd", {}, humanBytes(o.disk_size)),
      el("dt", {}, "Saved by deduplication"),
      el("dd", {}, `${saving} %`),
      el("dt", {}, "Versions kept"),
      el("dd", {}, String(o.versions)),
    ),
    total
      ? bar([
          [o.stored / total, "seg-backups", `backups ${humanBytes(o.stored)}`],
          [other / total, "seg-other", `other data ${humanBytes(other)}`],
          [o.volume_free / total, "seg-free", `free ${humanBytes(o.volume_free)}`],
        ])
      : null,
    total
      ? el(
          "div",
          { className: "legend" },
          el("span", { className: "key seg-backups" }),
          ` backups ${humanBytes(o.stored)} `,
          el("span", { className: "key seg-other" }),
          ` other data ${humanBytes(other)} `,
          el("span", { className: "key seg-free" }),
          ` free ${humanBytes(o.volume_free)}`,
        )
      : null,
  ];
  body("ov-storage").replaceChildren(...(parts.filter((x) => x !== null) as Node[]));
}

function drawEvents(o: OverviewData): void {
  if (o.events.length === 0) {
    body("ov-events").replaceChildren(el("p", { className: "muted" }, "Nothing has happened yet."));
    return;
  }
  body("ov-events").replaceChildren(
    el(
      "ul",
      { className: "events" },
      ...o.events.map((e) =>
        el(
          "li",
          { className: e.failed ? "failed" : "" },
          el("span", { className: "when" }, timeText(e.at)),
          " ",
          e.failed ? pill("failed", "bad") : null,
          ` ${e.text} `,
          button("Log", () => showLog(e.run_id), "small"),
        ),
      ),
    ),
  );
}

// The log of the guest's newest finished backup run.
async function showGuestLog(v: VM): Promise<void> {
  try {
    const runs = (await api<Run[]>("GET", "/api/runs?limit=0")) ?? [];
    const r = runs.find(
      (x) => x.kind === "backup" && x.status !== "running" && x.host_id === v.host_id && x.vmid === v.vmid,
    );
    if (!r || !r.has_log) throw new Error("No log of this VM's backups is kept any more.");
    openLog(r);
  } catch (e) {
    toastError(e);
  }
}

async function showLog(runId: number): Promise<void> {
  try {
    const runs = (await api<Run[]>("GET", "/api/runs?limit=0")) ?? [];
    const r = runs.find((x) => x.id === runId);
    if (!r) throw new Error("This run is no longer in the history.");
    openLog(r);
  } catch (e) {
    toastError(e);
  }
}

function drawTransfer(o: OverviewData): void {
  const max = Math.max(0, ...o.transfer.flatMap((d) => [d.bytes_read, d.bytes_stored]));
  const axis = byteAxis(max);
  const top = axis.ticks[axis.ticks.length - 1] * axis.size;
  const fmt = (v: number) => `${Number(v.toPrecision(6))} ${axis.unit}`;
  const chart = el("div", { className: "chart" });
  chart.setAttribute("aria-hidden", "true");
  const plot = el("div", { className: "plot" });
  for (const t of axis.ticks) {
    const line = el("div", { className: "tick" }, el("span", {}, fmt(t)));
    line.style.bottom = `${(t * axis.size * 100) / top}%`;
    plot.append(line);
  }
  for (const [i, d] of o.transfer.entries()) {
    // On a narrow screen every second date is left out, counted from today.
    const alt = (o.transfer.length - 1 - i) % 2 === 1 ? " alt" : "";
    const g = el("div", { className: `day-bars${alt}`, title: `${d.date}: read ${humanBytes(d.bytes_read)}, new ${humanBytes(d.bytes_stored)}` });
    g.dataset.date = d.date;
    for (const [v, cls] of [
      [d.bytes_read, "read"],
      [d.bytes_stored, "stored"],
    ] as [number, string][]) {
      const b = el("div", { className: `b ${cls}` });
      b.style.height = v > 0 ? `max(1px, ${(v * 100) / top}%)` : "0";
      g.append(b);
    }
    g.append(el("span", { className: "lbl" }, dayMonth(d.date)));
    plot.append(g);
  }
  chart.append(plot);
  const table = el(
    "table",
    { className: "grid transfer-table" },
    el("caption", {}, "Transferred per day, newest first"),
    el(
      "thead",
      {},
      el("tr", {}, el("th", { scope: "col" }, "Day"), el("th", { scope: "col" }, "Read from Proxmox"), el("th", { scope: "col" }, "New on the NAS")),
    ),
    el(
      "tbody",
      {},
      ...[...o.transfer].reverse().map((d) => {
        const tr = el(
          "tr",
          {},
          el("th", { scope: "row" }, d.date),
          el("td", {}, humanBytes(d.bytes_read)),
          el("td", {}, humanBytes(d.bytes_stored)),
        );
        tr.dataset.date = d.date;
        tr.dataset.read = String(d.bytes_read);
        tr.dataset.stored = String(d.bytes_stored);
        return tr;
      }),
    ),
  );
  // The chart and its table: the table is what screen readers get, and what
  // anyone can open below the chart.
  const details = el("details", { className: "as-table" }, el("summary", {}, "Show as a table"), table);
  const keep = body("ov-transfer").querySelector("details") as HTMLDetailsElement | null;
  if (keep?.open) details.open = true;
  body("ov-transfer").replaceChildren(
    chart,
    el(
      "div",
      { className: "legend" },
      el("span", { className: "key b read" }),
      " read from Proxmox ",
      el("span", { className: "key b stored" }),
      " new data on the NAS",
    ),
    details,
  );
}
