// Restore tasks: standby copies of chosen VMs on a second host. The list of
// tasks with each VM's status (and why its restores are paused), the form
// that makes or changes a task, and the failover start and the resume of a
// standby VM.

import { api } from "./api";
import { button, dialog, el, field, timeText, toast, toastError } from "./dom";
import { hostName, loadHosts, loadJobs, refreshGuests, state, type Target } from "./state";

export interface SyncState {
  backup_id?: string;
  backup_time?: number;
  synced_at?: number;
  full_check_at?: number;
  in_progress?: boolean;
  last_error?: string;
  paused?: boolean;
  pause_reason?: string;
  resumed?: boolean;
}

export interface StandbyTask {
  id: number;
  name: string;
  target_host_id: number;
  node: string;
  storage: string;
  targets: Target[];
  overwrite?: boolean;
  after_job_id?: number;
  after_restore_id?: number;
  schedule?: string;
  keep_snapshots?: number;
  enabled?: boolean;
  status?: Record<string, SyncState>;
  next_run?: number;
  running?: boolean;
}

// One word for a standby VM's state, as the list shows it.
export function syncStatusText(st: SyncState | undefined): string {
  if (!st) return "not restored yet";
  if (st.paused) return "paused";
  if (st.in_progress) return st.last_error ? "failed while writing" : "restoring";
  if (st.last_error) return "failed";
  if (st.synced_at) return "in sync";
  return "not restored yet";
}

// What the start button asks before it acts.
export function startConfirmText(vmid: number, host: string): string {
  return (
    `Start VM ${vmid} on ${host} for a failover?\n\n` +
    "Its scheduled restores are paused first, so that no restore overwrites what the VM does from now on. " +
    "If its last restore was interrupted, the VM goes back to its newest sync point before it starts. " +
    "Choose 'Resume restores' later to let the restore task overwrite it with the latest backup again."
  );
}

let tasks: StandbyTask[] = [];

async function load(): Promise<void> {
  tasks = (await api<StandbyTask[]>("GET", "/api/standby")) ?? [];
}

function triggerText(t: StandbyTask): string {
  if (t.after_job_id) {
    const j = state.jobs.find((x) => x.id === t.after_job_id);
    return `after backup task ${j ? j.name : t.after_job_id}`;
  }
  if (t.after_restore_id) {
    const r = tasks.find((x) => x.id === t.after_restore_id);
    return `after restore task ${r ? r.name : t.after_restore_id}`;
  }
  return t.schedule ? `schedule ${t.schedule}` : "by hand";
}

export async function renderStandby(root: HTMLElement): Promise<void> {
  await Promise.all([loadHosts(), loadJobs(), load()]);
  const list = el("div", { className: "standby-list" });
  root.replaceChildren(
    el(
      "div",
      { className: "toolbar" },
      el("h2", {}, "Restore tasks"),
      button("New restore task…", () => openForm(root, null)),
    ),
    el(
      "p",
      { className: "hint" },
      "A restore task keeps standby copies of VMs on another host, refreshed from their latest backups.",
    ),
    list,
  );
  if (!tasks.length) list.append(el("p", { className: "empty" }, "No restore tasks yet."));
  for (const t of tasks) list.append(taskCard(root, t));
}

function taskCard(root: HTMLElement, t: StandbyTask): HTMLElement {
  const again = () => renderStandby(root).catch(toastError);
  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (e) {
      toastError(e);
    }
    await again();
  };
  const head = el(
    "div",
    { className: "standby-head" },
    el("strong", {}, t.name),
    el("span", {}, ` to ${hostName(t.target_host_id)} (${t.storage}), ${triggerText(t)}`),
    t.next_run ? el("span", {}, `, next ${timeText(t.next_run)}`) : null,
    t.running ? el("span", { className: "pill running" }, "running") : null,
    button("Run now", () =>
      act(async () => {
        const r = await api<{ note: string }>("POST", `/api/standby/${t.id}/run`);
        toast(r.note);
      }),
    ),
    t.running ? button("Stop", () => act(() => api("POST", `/api/standby/${t.id}/stop`))) : null,
    button("Edit…", () => openForm(root, t)),
    button("Delete", () => {
      if (!confirm(`Delete the restore task ${t.name}? The standby VMs on the host stay.`)) return;
      void act(() => api("DELETE", `/api/standby/${t.id}`));
    }),
  );
  const rows = t.targets.map((g) => {
    const key = `${g.host_id}:${g.vmid}`;
    const st = t.status?.[key];
    const status = syncStatusText(st);
    const body = { host_id: g.host_id, vmid: g.vmid };
    const tr = el(
      "tr",
      {},
      el("td", {}, `${g.vmid} ${g.name}`),
      el("td", { className: "sync-status" }, status),
      el("td", {}, st?.backup_id ?? ""),
      el("td", {}, st?.synced_at ? timeText(st.synced_at) : ""),
      el("td", { className: "sync-reason" }, st?.paused ? (st.pause_reason ?? "") : (st?.last_error ?? "")),
      el(
        "td",
        {},
        button("Start VM", () => {
          if (!confirm(startConfirmText(g.vmid, hostName(t.target_host_id)))) return;
          void act(async () => {
            const r = await api<{ note: string }>("POST", `/api/standby/${t.id}/start`, body);
            toast(r.note, 8);
          });
        }),
        st?.paused
          ? button("Resume restores", () => act(() => api("POST", `/api/standby/${t.id}/resume`, body)))
          : null,
      ),
    );
    tr.dataset.vm = key;
    return tr;
  });
  const card = el(
    "div",
    { className: "card standby" },
    head,
    el(
      "table",
      {},
      el(
        "thead",
        {},
        el("tr", {}, ...["VM", "Status", "Backup", "Synced", "Note", ""].map((h) => el("th", {}, h))),
      ),
      el("tbody", {}, ...rows),
    ),
  );
  card.dataset.task = String(t.id);
  return card;
}

async function openForm(root: HTMLElement, shown: StandbyTask | null): Promise<void> {
  try {
    await Promise.all([loadHosts(), loadJobs(), load()]);
  } catch (e) {
    toastError(e);
    return;
  }
  // The clicked row may predate the last save; a form filled from it would
  // put the old task back on Save.
  const t = shown ? (tasks.find((x) => x.id === shown.id) ?? null) : null;
  if (shown && !t) {
    toast("This restore task was deleted meanwhile.", 5, "error");
    await renderStandby(root).catch(toastError);
    return;
  }
  const name = el("input", { name: "name", value: t?.name ?? "" });
  const hostSel = el("select", { name: "target_host_id" });
  hostSel.append(el("option", { value: "" }, "choose…"));
  for (const h of state.hosts) hostSel.append(el("option", { value: String(h.id) }, hostName(h.id)));
  hostSel.value = t ? String(t.target_host_id) : "";
  const nodeSel = el("select", { name: "node" });
  const storageSel = el("select", { name: "storage" });
  const vms = el("div", { className: "vm-picks" });
  const schedule = el("input", { name: "schedule", value: t?.schedule ?? "", placeholder: "for example 30 2 * * *" });
  const trigger = el("select", { name: "trigger" });
  trigger.append(el("option", { value: "" }, "no trigger: by schedule or by hand"));
  for (const j of state.jobs) trigger.append(el("option", { value: `job:${j.id}` }, `after backup task ${j.name}`));
  for (const r of tasks) {
    if (r.id !== t?.id) trigger.append(el("option", { value: `restore:${r.id}` }, `after restore task ${r.name}`));
  }
  trigger.value = t?.after_job_id ? `job:${t.after_job_id}` : t?.after_restore_id ? `restore:${t.after_restore_id}` : "";
  const keep = el("input", { name: "keep_snapshots", type: "number", min: "0", max: "50", value: String(t?.keep_snapshots ?? 6) });
  const overwrite = el("input", { name: "overwrite", type: "checkbox", checked: !!t?.overwrite });
  const enabled = el("input", { name: "enabled", type: "checkbox", checked: t ? !!t.enabled : true });
  const error = el("div", { className: "error", role: "alert" });
  const chosen = new Set((t?.targets ?? []).map((g) => `${g.host_id}:${g.vmid}`));

  const fillHost = async () => {
    const id = Number(hostSel.value);
    nodeSel.replaceChildren();
    storageSel.replaceChildren();
    vms.replaceChildren();
    if (!id) return;
    try {
      const nodes = (await api<string[]>("GET", `/api/hosts/${id}/nodes`)) ?? [];
      for (const n of nodes) nodeSel.append(el("option", { value: n }, n));
      if (t?.node && nodes.includes(t.node)) nodeSel.value = t.node;
      const storages = (await api<{ storage: string }[]>("GET", `/api/hosts/${id}/storages?node=${encodeURIComponent(nodeSel.value)}`)) ?? [];
      for (const s of storages) storageSel.append(el("option", { value: s.storage }, s.storage));
      if (t?.storage) storageSel.value = t.storage;
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    }
    // The VMs of every other host.
    for (const h of state.hosts) {
      if (h.id === id) continue;
      await refreshGuests(h.id);
      for (const g of state.guests.get(h.id)?.list ?? []) {
        if (g.type !== "qemu" || g.template) continue;
        const key = `${h.id}:${g.vmid}`;
        const box = el("input", { type: "checkbox", checked: chosen.has(key) });
        box.dataset.vm = key;
        box.addEventListener("change", () => (box.checked ? chosen.add(key) : chosen.delete(key)));
        vms.append(el("label", { className: "pick" }, box, ` ${g.vmid} ${g.name} (${hostName(h.id)})`));
      }
    }
  };
  hostSel.addEventListener("change", () => void fillHost());

  const save = button("Save", async () => {
    const targets: Target[] = [];
    for (const h of state.hosts) {
      for (const g of state.guests.get(h.id)?.list ?? []) {
        if (chosen.has(`${h.id}:${g.vmid}`)) targets.push({ vmid: g.vmid, name: g.name, node: g.node, type: g.type, host_id: h.id });
      }
    }
    const [kind, id] = trigger.value.split(":");
    const body = {
      name: name.value,
      target_host_id: Number(hostSel.value) || 0,
      node: nodeSel.value,
      storage: storageSel.value,
      targets,
      after_job_id: kind === "job" ? Number(id) : 0,
      after_restore_id: kind === "restore" ? Number(id) : 0,
      overwrite: overwrite.checked,
      schedule: schedule.value,
      keep_snapshots: Number(keep.value),
      enabled: enabled.checked,
    };
    try {
      if (t) await api("PUT", `/api/standby/${t.id}`, body);
      else await api("POST", "/api/standby", body);
      d.close();
      await renderStandby(root);
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    }
  });
  const form = el(
    "div",
    { className: "standby-form" },
    field("Name", name),
    field("Target host", hostSel),
    field("Node", nodeSel),
    field("Storage", storageSel, "where the disks of new standby VMs go"),
    el("div", {}, el("strong", {}, "VMs"), vms),
    field("Schedule", schedule, "empty: only by trigger or by hand"),
    field("Or run", trigger, "a triggered task has no schedule"),
    field("Keep snapshots", keep, "sync points kept per VM (0 to 50)"),
    el("label", {}, overwrite, " Overwrite existing VMs"),
    el("label", {}, enabled, " Enabled"),
    error,
    save,
  );
  const d = dialog(t ? `Restore task ${t.name}` : "New restore task", form);
  await fillHost();
}
