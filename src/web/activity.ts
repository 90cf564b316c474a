// The Activity tab: the recent runs with their state and progress, stopping a
// run, its log in a window that follows a running run, and clearing the history.

import { api } from "./api";
import { bar, button, dialog, draggable, el, pill, timeText, toastError } from "./dom";
import { durationText, humanBytes, readText } from "./logic";

export interface Run {
  id: number;
  job_id?: number;
  job_name: string;
  host_id: number;
  vmid: number;
  guest_name: string;
  guest_type: string;
  kind: string;
  status: string;
  started_at: number;
  finished_at?: number;
  bytes?: number;
  percent: number;
  has_log: boolean;
}

const STOP_CONFIRM =
  "Stop this run? The guests of its task that have not been reached are skipped, a stopped backup keeps nothing, " +
  "and a restore over an existing VM leaves that VM locked until the next restore finishes it.";

let view: HTMLElement | null = null;
let runs: Run[] = [];

export async function renderActivity(root: HTMLElement): Promise<void> {
  view = root;
  const clear = button("Clear history", async () => {
    if (!confirm("Clear the history of finished runs?")) return;
    try {
      await api("DELETE", "/api/runs");
      await reloadRuns();
    } catch (e) {
      toastError(e);
    }
  });
  root.append(el("h2", {}, "Activity"), el("div", { className: "toolbar" }, clear), el("div", { className: "runs" }));
  await reloadRuns();
}

async function fetchRuns(): Promise<Run[]> {
  runs = (await api<Run[]>("GET", "/api/runs?limit=100")) ?? [];
  return runs;
}

export async function reloadRuns(): Promise<void> {
  try {
    await fetchRuns();
  } catch (e) {
    toastError(e);
    return;
  }
  draw();
}

export function statusPill(status: string): HTMLElement {
  switch (status) {
    case "ok":
      return pill("finished - ok", "ok");
    case "failed":
      return pill("failed", "bad");
    case "running":
      return pill("running", "run");
    case "stopped":
      return pill("stopped by user", "muted");
    default:
      return pill(status, "muted");
  }
}

function progress(r: Run): Node | string {
  if (r.status === "ok" && r.kind === "backup") return readText(r.bytes);
  if (r.status !== "running") return r.bytes ? humanBytes(r.bytes) : "";
  const parts: Node[] = [];
  if (r.percent >= 0) {
    const b = bar([[r.percent / 100, "seg-backups", `${r.percent}%`]]);
    parts.push(b, el("span", {}, ` ${r.percent}% `));
  }
  parts.push(el("span", {}, r.bytes ? humanBytes(r.bytes) : r.percent >= 0 ? "" : "starting"));
  return el("div", { className: "progress" }, ...parts);
}

function duration(r: Run): string {
  const end = r.finished_at || (r.status === "running" ? Date.now() / 1000 : 0);
  return end && r.started_at ? durationText(end - r.started_at) : "";
}

function draw(): void {
  if (!view || !view.isConnected) return;
  const box = view.querySelector(".runs") as HTMLElement;
  if (runs.length === 0) {
    box.replaceChildren(el("p", { className: "empty" }, "Nothing has run yet."));
    return;
  }
  const t = el(
    "table",
    { className: "grid" },
    el(
      "thead",
      {},
      el(
        "tr",
        {},
        ...["Started", "Task", "VMID", "Kind", "Status", "Progress", "Duration", ""].map((h) => el("th", {}, h)),
      ),
    ),
  );
  const body = el("tbody");
  for (const r of runs) {
    const row = el(
      "tr",
      {},
      el("td", {}, timeText(r.started_at)),
      el("td", {}, r.job_name),
      el("td", { title: r.guest_name }, r.vmid ? String(r.vmid) : ""),
      el("td", {}, r.kind),
      el("td", {}, statusPill(r.status)),
      el("td", {}, progress(r)),
      el("td", {}, duration(r)),
      el(
        "td",
        { className: "actions" },
        r.status === "running" && r.kind !== "check" ? button("Stop", () => stopRun(r)) : null,
        r.has_log ? button("Log", () => openLog(r)) : null,
      ),
    );
    row.dataset.run = String(r.id);
    body.append(row);
  }
  t.append(body);
  box.replaceChildren(t);
}

async function stopRun(r: Run): Promise<void> {
  if (!confirm(STOP_CONFIRM)) return;
  try {
    await api("POST", `/api/runs/${r.id}/stop`);
    setTimeout(reloadRuns, 1500);
  } catch (e) {
    toastError(e);
  }
}

// "Log of nightly - 100 web": the task and the guest the run worked on.
export function logTitle(r: Run): string {
  const guest = r.vmid ? `${r.vmid} ${r.guest_name ?? ""}`.trim() : "";
  return guest ? `Log of ${r.job_name} - ${guest}` : `Log of ${r.job_name}`;
}

export function openLog(r: Run): void {
  const pre = el("pre", { className: "log" });
  const status = el("div", { className: "log-status" });
  let timer = 0;
  const dlg = dialog(logTitle(r), el("div", {}, status, pre), () => {
    clearTimeout(timer);
  });
  dlg.box.classList.add("log-window");
  draggable(dlg.box, dlg.box.querySelector(".dlg-title") as HTMLElement);
  const poll = async () => {
    let running = false;
    try {
      const [log] = await Promise.all([api<{ log: string }>("GET", `/api/runs/${r.id}/log`), fetchRuns()]);
      const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = log?.log ?? "";
      if (atBottom) pre.scrollTop = pre.scrollHeight;
      const cur = runs.find((x) => x.id === r.id);
      running = cur?.status === "running";
      status.replaceChildren(
        cur ? statusPill(cur.status) : "",
        running && cur
          ? ` ${cur.percent >= 0 ? `${cur.percent}% ` : ""}${cur.bytes ? `${humanBytes(cur.bytes)} transferred` : ""}`
          : "",
      );
      draw();
    } catch (e) {
      toastError(e);
    }
    if (running && dlg.box.isConnected) timer = window.setTimeout(poll, 2000);
  };
  poll();
}
