// The Tasks tab: the backup tasks and the form that makes or changes one, with
// its schedule, trigger, retention and guest picker.

import { api } from "./api";
import { openLog, type Run } from "./activity";
import { button, dialog, el, errorText, field, pill, timeText, toast, toastError } from "./dom";
import {
  defaultSchedule,
  describeSchedule,
  formToSchedule,
  HOUR_CHOICES,
  lastPass,
  RETENTION_MAX,
  retentionEstimate,
  retentionToForm,
  retentionValue,
  RULE_KEYS,
  scheduleToForm,
  schedulePreview,
  triggerKey,
  triggerLoop,
  WEEKDAY_ERROR,
  WEEKDAYS,
  type RetentionForm,
  type RuleKey,
  type ScheduleForm,
  type TriggerTask,
} from "./logic";
import { guestKey, hostName, loadHosts, loadJobs, nav, refreshGuests, state, type Job, type Target } from "./state";

export const LOOP_ERROR = "Circular trigger: choose another task to start this one.";
const NO_TRIGGER = "Pick the task that starts this one.";
const STOP_CONFIRM =
  "Stop this task? The guests it has not reached yet are skipped, and the backup that is being made is not kept.";

let view: HTMLElement | null = null;

function triggerTasks(): TriggerTask[] {
  return state.jobs.map((j) => ({
    key: `job:${j.id}`,
    name: j.name,
    trigger: triggerKey(j.after_job_id, j.after_restore_id),
  }));
}

// How a task starts, in words: its trigger or its schedule.
export function startsText(j: Job): string {
  if (j.after_job_id) {
    const t = state.jobs.find((x) => x.id === j.after_job_id);
    return t ? `when "${t.name}" finishes` : "when a deleted task finishes";
  }
  if (j.after_restore_id) return `when restore task ${j.after_restore_id} finishes`;
  return describeSchedule(j.schedule);
}

export async function renderTasks(root: HTMLElement): Promise<void> {
  view = root;
  const add = button("New backup task", () => {
    if (state.hosts.length === 0) {
      toast("Add a Proxmox host first.", 5, "error");
      return;
    }
    openJobForm(null, []);
  });
  root.append(el("h2", {}, "Backup tasks"), el("div", { className: "toolbar" }, add), el("div", { className: "jobs" }));
  await Promise.all([loadHosts(), loadJobs(), loadRuns()]);
  drawJobs();
}

// Every kept run (at most a few hundred), so that a task that last ran long
// ago still shows how that went.
let runs: Run[] = [];
async function loadRuns(): Promise<void> {
  try {
    runs = (await api<Run[]>("GET", "/api/runs?limit=0")) ?? [];
  } catch (e) {
    // The list of tasks is still worth showing without the outcomes.
    toastError(e);
  }
}

async function reload(): Promise<void> {
  try {
    await Promise.all([loadJobs(), loadRuns()]);
    drawJobs();
  } catch (e) {
    toastError(e);
  }
}

// How the task's last pass over its guests went, with its log.
function lastRunCell(j: Job): HTMLElement {
  const cell = el("td", { className: "last-run" });
  const p = lastPass(runs, j.id, j.targets.length);
  if (!p) {
    cell.append(el("span", { className: "muted" }, "never"));
    return cell;
  }
  const kinds: Record<string, string> = { ok: "ok", failed: "bad", running: "run" };
  const kind = kinds[p.status] ?? "muted";
  cell.append(timeText(p.at), pill(p.status, kind));
  if (p.log.has_log) {
    const b = button("Log", () => openLog(p.log));
    b.title = `The log of ${p.log.vmid} ${p.log.guest_name}`.trim();
    cell.append(b);
  }
  return cell;
}

function drawJobs(): void {
  if (!view || !view.isConnected) return;
  const box = view.querySelector(".jobs") as HTMLElement;
  if (state.jobs.length === 0) {
    box.replaceChildren(el("p", { className: "empty" }, "No backup task yet."));
    return;
  }
  const tasks = triggerTasks();
  const t = el(
    "table",
    { className: "grid" },
    el(
      "thead",
      {},
      el(
        "tr",
        {},
        ...["Name", "Hosts", "Guests", "Starts", "Keep", "Next run", "Last run", ""].map((h) =>
          el("th", { scope: "col" }, h),
        ),
      ),
    ),
  );
  const body = el("tbody");
  for (const j of state.jobs) {
    const own = `job:${j.id}`;
    const loop = triggerLoop(tasks, own, triggerKey(j.after_job_id, j.after_restore_id));
    const hosts = [...new Set(j.targets.map((x) => x.host_id || j.host_id))].map(hostName).join(", ");
    const guests = el("td", {}, String(j.targets.length));
    guests.title = j.targets.map((x) => `${x.vmid} ${x.name}`).join("\n");
    const keep = j.retention_summary || `last ${j.keep_last}`;
    const run = j.running
      ? button("Stop", () => stopJob(j))
      : button("Run now", () => runJob(j));
    const row = el(
      "tr",
      {},
      el(
        "td",
        {},
        el("strong", {}, j.name),
        !j.enabled ? pill("paused", "muted") : null,
        j.running ? pill("running", "run") : null,
        loop ? pill("trigger loop", "bad") : null,
      ),
      el("td", {}, hosts),
      guests,
      el("td", {}, startsText(j)),
      el("td", {}, keep),
      el("td", { className: "when" }, j.schedule && j.next_run ? timeText(j.next_run) : ""),
      lastRunCell(j),
      el(
        "td",
        { className: "actions" },
        run,
        j.enabled
          ? button("Pause", () => setEnabled(j, false))
          : button("Resume", () => setEnabled(j, true)),
        button("Edit", () => openJobForm(j, j.targets)),
        button("Delete", () => deleteJob(j), "danger"),
      ),
    );
    row.dataset.job = String(j.id);
    body.append(row);
  }
  t.append(body);
  box.replaceChildren(t);
}

async function runJob(j: Job): Promise<void> {
  try {
    await api("POST", `/api/jobs/${j.id}/run`);
    nav.show("Activity");
  } catch (e) {
    toastError(e);
  }
}

// The body that stores a task as it is, but for the changes given.
function jobBody(j: Job, change: Partial<Job>): Record<string, unknown> {
  const t = { ...j, ...change };
  return {
    name: t.name,
    host_id: t.host_id,
    targets: t.targets,
    after_job_id: t.after_job_id ?? 0,
    after_restore_id: t.after_restore_id ?? 0,
    schedule: t.schedule,
    keep_last: t.keep_last,
    retention: t.retention,
    mode: t.mode,
    enabled: t.enabled,
  };
}

// Pause keeps the task and its schedule but fires nothing by the clock.
async function setEnabled(j: Job, enabled: boolean): Promise<void> {
  try {
    // From the stored record, so that a change made elsewhere is not undone.
    await loadJobs();
    const cur = state.jobs.find((x) => x.id === j.id);
    if (cur) {
      await api("PUT", `/api/jobs/${j.id}`, jobBody(cur, { enabled }));
      toast(
        enabled
          ? `"${cur.name}" runs on its schedule again.`
          : `"${cur.name}" is paused: it does not run by itself until resumed (Run now still works).`,
        6,
      );
    }
  } catch (e) {
    toastError(e);
  }
  await reload();
}

async function stopJob(j: Job): Promise<void> {
  if (!confirm(STOP_CONFIRM)) return;
  try {
    await api("POST", `/api/jobs/${j.id}/stop`);
    setTimeout(reload, 1500);
  } catch (e) {
    toastError(e);
  }
}

async function deleteJob(j: Job): Promise<void> {
  if (!confirm("Delete this task? Stored backups are kept.")) return;
  try {
    await api("DELETE", `/api/jobs/${j.id}`);
    await reload();
  } catch (e) {
    toastError(e);
  }
}

// ---- the schedule block ----

interface ScheduleBlock {
  node: HTMLElement;
  // The schedule and trigger to save, or an error text.
  value(): { schedule: string; after_job_id: number; after_restore_id: number } | { error: string };
}

function scheduleBlock(job: Job | null): ScheduleBlock {
  const own = job ? `job:${job.id}` : "";
  const trig = job ? triggerKey(job.after_job_id, job.after_restore_id) : "";
  const f: ScheduleForm = job ? scheduleToForm(job.schedule) : defaultSchedule();
  const kind = el(
    "select",
    { name: "schedule_kind" },
    ...(
      [
        ["manual", "Manually (Run now only)"],
        ["daily", "Every day"],
        ["weekly", "On certain weekdays"],
        ["monthly", "Once a month"],
        ["hours", "Every few hours"],
        ["trigger", "When another task finishes"],
        ["custom", "Custom (cron)"],
      ] as const
    ).map(([v, t]) => el("option", { value: v }, t)),
  );
  kind.value = trig ? "trigger" : f.kind;
  const time = el("input", { name: "time", value: f.time, placeholder: "01:30", size: 6 });
  const days = WEEKDAYS.map((d, i) => {
    const box = el("input", { type: "checkbox", value: String(i), checked: f.days.includes(i) });
    box.dataset.day = d;
    return { i, box, label: el("label", { className: "check day" }, box, d) };
  });
  // Monday first on the page.
  const dayRow = el("div", { className: "days" }, ...[1, 2, 3, 4, 5, 6, 0].map((i) => days[i].label));
  const dom = el("input", { name: "dom", type: "number", min: "1", max: "28", value: String(f.dom) });
  const hours = el("select", { name: "hours" }, ...HOUR_CHOICES.map((n) => el("option", { value: String(n) }, String(n))));
  hours.value = String(f.hours);
  const cron = el("input", { name: "cron", value: f.kind === "custom" ? f.cron : "", placeholder: "30 1 * * 6" });
  const tasks = triggerTasks();
  const trigger = el("select", { name: "trigger" });
  const group = el("optgroup", { label: "Backup tasks" });
  for (const t of tasks) {
    if (t.key === own) continue;
    const loop = triggerLoop(tasks, own, t.key);
    group.append(el("option", { value: t.key }, loop ? `⚠ ${t.name} (loop)` : t.name));
  }
  trigger.append(group);
  if (trig.startsWith("restore:")) {
    // Kept as it is: restore tasks are not listed here.
    trigger.append(el("option", { value: trig }, `restore task ${trig.slice(8)}`));
  }
  if (trig) trigger.value = trig;
  const preview = el("div", { className: "preview" });
  const warn = el("div", { className: "warn" });
  // What keeps the schedule from being saved, shown under the field at fault
  // and gone as soon as its cause is.
  const problem = el("div", { className: "error", role: "alert" });

  const parts: Record<string, HTMLElement> = {
    daily: el("div", {}, field("At (HH:MM)", time)),
    weekly: el("div", {}, dayRow),
    monthly: el("div", {}, field("Day of the month (1-28)", dom)),
    hours: el("div", {}, field("Every N hours", hours)),
    trigger: el("div", {}, field("Start after", trigger)),
    custom: el("div", {}, field("Schedule (minute hour day month weekday)", cron)),
  };
  // The problem goes under its part, and the input at fault (if one) is marked.
  const showProblem = (text: string, at: HTMLElement, input?: HTMLElement) => {
    problem.textContent = text;
    at.append(problem);
    input?.classList.add("bad");
    input?.setAttribute("aria-invalid", "true");
  };
  const form = (): ScheduleForm => ({
    kind: kind.value === "trigger" ? "manual" : (kind.value as ScheduleForm["kind"]),
    time: time.value.trim(),
    days: days.filter((d) => d.box.checked).map((d) => d.i),
    dom: Number(dom.value),
    hours: Number(hours.value),
    cron: cron.value,
  });
  const update = () => {
    const k = kind.value;
    parts.daily.hidden = !["daily", "weekly", "monthly"].includes(k);
    parts.weekly.hidden = k !== "weekly";
    parts.monthly.hidden = k !== "monthly";
    parts.hours.hidden = k !== "hours";
    parts.trigger.hidden = k !== "trigger";
    parts.custom.hidden = k !== "custom";
    warn.textContent = "";
    problem.textContent = "";
    preview.hidden = false;
    for (const input of [time, cron]) {
      input.classList.remove("bad");
      input.removeAttribute("aria-invalid");
    }
    if (k === "trigger") {
      const t = tasks.find((x) => x.key === trigger.value);
      preview.textContent = trigger.value ? `Runs when "${t?.name ?? trigger.value}" finishes.` : "";
      if (!trigger.value) showProblem(NO_TRIGGER, parts.trigger);
      const loop = triggerLoop(tasks, own, trigger.value);
      if (loop) warn.textContent = `⚠ Trigger loop: ${loop}.`;
      return;
    }
    const r = formToSchedule(form());
    if ("error" in r) {
      // Never a preview of a schedule that cannot be saved.
      preview.textContent = "";
      preview.hidden = true;
      if (k === "custom") showProblem(r.error, parts.custom, cron);
      else if (r.error === WEEKDAY_ERROR) showProblem(r.error, parts.weekly);
      else showProblem(r.error, parts.daily, time);
      return;
    }
    preview.textContent = schedulePreview(r.schedule);
  };
  for (const input of [kind, time, dom, hours, cron, trigger, ...days.map((d) => d.box)]) {
    input.addEventListener("input", update);
    input.addEventListener("change", update);
  }
  update();
  const node = el(
    "fieldset",
    { className: "schedule" },
    el("legend", {}, "Schedule"),
    field("Start", kind),
    ...Object.values(parts),
    preview,
    warn,
  );
  return {
    node,
    value() {
      update();
      if (problem.textContent) return { error: problem.textContent };
      if (kind.value === "trigger") {
        if (triggerLoop(tasks, own, trigger.value)) {
          showProblem(LOOP_ERROR, parts.trigger);
          return { error: LOOP_ERROR };
        }
        const id = Number(trigger.value.split(":")[1]);
        const isJob = trigger.value.startsWith("job:");
        return { schedule: "", after_job_id: isJob ? id : 0, after_restore_id: isJob ? 0 : id };
      }
      const r = formToSchedule(form());
      if ("error" in r) return r;
      return { schedule: r.schedule, after_job_id: 0, after_restore_id: 0 };
    },
  };
}

// ---- the retention block ----

function retentionBlock(job: Job | null): { node: HTMLElement; value: () => ReturnType<typeof retentionValue> } {
  const f: RetentionForm = job ? retentionToForm(job.retention, job.keep_last) : retentionToForm(undefined, 0);
  const num = (name: string, v: number) =>
    el("input", { type: "number", name, min: "1", max: String(RETENTION_MAX), value: String(v), className: "num" });
  const modes = (
    [
      ["last", "The latest versions"],
      ["days", "All versions for a number of days"],
      ["rules", "Advanced rules"],
      ["all", "All versions"],
    ] as const
  ).map(([v, t]) => {
    const r = el("input", { type: "radio", name: "retention_mode", value: v, checked: f.mode === v });
    return { v, r, label: el("label", { className: "check" }, r, t) };
  });
  const last = num("keep_last", f.last);
  const days = num("keep_days", f.days);
  const min = num("rule_last", f.min);
  const labels: Record<RuleKey, string> = {
    all_days: "Keep all versions for (days)",
    daily: "The latest version of the day, for (days)",
    weekly: "The latest version of the week, for (weeks)",
    monthly: "The latest version of the month, for (months)",
    yearly: "The latest version of the year, for (years)",
  };
  const rules = RULE_KEYS.map((k) => {
    const on = el("input", { type: "checkbox", name: `rule_${k}_on`, checked: f.rules[k].on });
    const n = num(`rule_${k}`, f.rules[k].n);
    return { k, on, n, node: el("div", { className: "rule" }, el("label", { className: "check" }, on, labels[k]), n) };
  });
  const lastBox = el("div", {}, field("Versions to keep", last));
  const daysBox = el("div", {}, field("Days", days));
  const rulesBox = el(
    "div",
    { className: "rules" },
    ...rules.map((r) => r.node),
    el("div", { className: "rule" }, el("span", {}, "Always keep the latest (versions)"), min),
  );
  const estimate = el("div", { className: "preview" });
  const error = el("div", { className: "error" });
  const read = (): RetentionForm => {
    const out: RetentionForm = {
      mode: (modes.find((m) => m.r.checked)?.v ?? "last") as RetentionForm["mode"],
      last: Number(last.value),
      days: Number(days.value),
      min: Number(min.value),
      rules: { ...f.rules },
    };
    for (const r of rules) out.rules[r.k] = { on: r.on.checked, n: Number(r.n.value) };
    return out;
  };
  const update = () => {
    const cur = read();
    lastBox.hidden = cur.mode !== "last";
    daysBox.hidden = cur.mode !== "days";
    rulesBox.hidden = cur.mode !== "rules";
    const v = retentionValue(cur);
    error.textContent = "error" in v ? v.error : "";
    estimate.textContent = "error" in v ? "" : retentionEstimate(cur);
  };
  const node = el(
    "fieldset",
    { className: "retention" },
    el("legend", {}, "Keep"),
    el("div", { className: "modes" }, ...modes.map((m) => m.label)),
    lastBox,
    daysBox,
    rulesBox,
    estimate,
    error,
  );
  node.addEventListener("input", update);
  node.addEventListener("change", update);
  update();
  return { node, value: () => retentionValue(read()) };
}

// ---- the guest picker ----

function guestPicker(initial: Target[]): { node: HTMLElement; value: () => Target[] } {
  const picked = new Map<string, Target>();
  for (const t of initial) picked.set(guestKey(t.host_id, t.vmid), { ...t });
  const filter = el("input", { type: "search", placeholder: "Filter by VMID or name", className: "filter" });
  const chips = el("div", { className: "chips" });
  const groups = el("div", { className: "groups" });
  const open = new Set<number>(initial.map((t) => t.host_id));
  // With one host there is nothing to choose between: show its guests.
  if (state.hosts.length === 1) open.add(state.hosts[0].id);
  const draw = () => {
    const q = filter.value.trim().toLowerCase();
    chips.replaceChildren(
      ...[...picked.entries()].map(([k, t]) => {
        const [hid] = k.split(":").map(Number);
        const gl = state.guests.get(hid);
        const exists = gl?.list.some((g) => g.vmid === t.vmid);
        // Only a finished listing (or a removed host) can say the guest is gone.
        const known = !state.hosts.some((h) => h.id === hid) || (!!gl && !gl.busy && !gl.error);
        return el(
          "span",
          { className: "chip" },
          `${t.vmid} ${t.name}`,
          !exists && known ? el("small", { className: "warn" }, " not found on the host any more") : null,
          button("×", () => {
            picked.delete(k);
            draw();
          }, "chip-x"),
        );
      }),
    );
    if (picked.size === 0) chips.append(el("span", { className: "muted" }, "No guest picked yet."));
    groups.replaceChildren();
    for (const h of state.hosts) {
      const gl = state.guests.get(h.id);
      const list = (gl?.list ?? []).filter((g) => !q || String(g.vmid).includes(q) || g.name.toLowerCase().includes(q));
      if (q && list.length === 0) continue;
      const total = gl?.list.length ?? 0;
      const sel = (gl?.list ?? []).filter((g) => picked.has(guestKey(h.id, g.vmid))).length;
      const det = el("details", { open: !!q || open.has(h.id) });
      det.addEventListener("toggle", () => {
        if (det.open) open.add(h.id);
        else open.delete(h.id);
      });
      det.append(el("summary", {}, `${hostName(h.id)} (${sel} of ${total} selected)`));
      if (gl?.error) det.append(el("div", { className: "error" }, `cannot list the guests: ${gl.error}`));
      if (!gl) det.append(el("div", { className: "muted" }, "loading…"));
      for (const g of list) {
        const k = guestKey(h.id, g.vmid);
        const box = el("input", { type: "checkbox", checked: picked.has(k), disabled: g.template });
        box.dataset.guest = k;
        box.addEventListener("change", () => {
          if (box.checked) picked.set(k, { vmid: g.vmid, name: g.name, node: g.node, type: g.type, host_id: h.id });
          else picked.delete(k);
          draw();
        });
        det.append(
          el(
            "label",
            { className: g.template ? "check pick template" : "check pick" },
            box,
            `${g.vmid} ${g.name} (${g.type === "lxc" ? "container" : "VM"}${g.template ? ", template" : ""})`,
          ),
        );
      }
      groups.append(det);
    }
  };
  filter.addEventListener("input", draw);
  draw();
  // Load the guests of hosts not listed yet, then draw again.
  for (const h of state.hosts) {
    if (!state.guests.get(h.id)?.list.length) refreshGuests(h.id).then(draw);
  }
  const node = el("fieldset", { className: "picker" }, el("legend", {}, "Guests"), filter, chips, groups);
  return { node, value: () => [...picked.values()] };
}

// ---- the form ----

export async function openJobForm(shown: Job | null, shownTargets: Target[]): Promise<void> {
  try {
    await Promise.all([loadHosts(), loadJobs()]);
  } catch (e) {
    toastError(e);
    return;
  }
  // The row that was clicked may predate the last save (its redraw is still
  // on the way); a form filled from it would put the old task back on Save.
  const job = shown ? (state.jobs.find((j) => j.id === shown.id) ?? null) : null;
  if (shown && !job) {
    toast("This task was deleted meanwhile.", 5, "error");
    await reload();
    return;
  }
  const targets = job ? job.targets : shownTargets;
  if (state.hosts.length === 0) {
    toast("Add a Proxmox host first.", 5, "error");
    return;
  }
  const name = el("input", { name: "name", value: job ? job.name : "nightly" });
  const sched = scheduleBlock(job);
  const ret = retentionBlock(job);
  const mode = el(
    "select",
    { name: "mode" },
    el("option", { value: "snapshot" }, "Keep the guest running"),
    el("option", { value: "suspend" }, "Pause the guest briefly"),
    el("option", { value: "stop" }, "Shut the guest down"),
  );
  mode.value = job?.mode || "snapshot";
  const picker = guestPicker(targets);
  const error = el("div", { className: "error", role: "alert" });
  const save = el("button", { type: "submit" }, "Save");
  const form = el(
    "form",
    { className: "form wide job-form" },
    field("Name", name),
    sched.node,
    ret.node,
    field("While backing up", mode),
    picker.node,
    error,
    save,
  );
  const dlg = dialog(job ? `Edit "${job.name}"` : "New backup task", form);
  // The form's error is about what was sent; any change makes it stale.
  const clear = () => (error.textContent = "");
  form.addEventListener("input", clear);
  form.addEventListener("change", clear);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    // The schedule and retention blocks show their own problems by their fields.
    const s = sched.value();
    if ("error" in s) {
      sched.node.scrollIntoView({ block: "nearest" });
      return;
    }
    const r = ret.value();
    if ("error" in r) {
      ret.node.scrollIntoView({ block: "nearest" });
      return;
    }
    const picked = picker.value();
    if (picked.length === 0) {
      error.textContent = "Tick at least one guest.";
      return;
    }
    const body = {
      name: name.value.trim() || "backup",
      host_id: picked[0].host_id,
      targets: picked.map((t) => ({ vmid: t.vmid, name: t.name, node: t.node, type: t.type, host_id: t.host_id })),
      after_job_id: s.after_job_id,
      after_restore_id: s.after_restore_id,
      schedule: s.schedule,
      keep_last: r.value.mode === "last" ? (r.value.last ?? 0) : 0,
      retention: r.value,
      mode: mode.value,
      // An edit keeps a paused task paused.
      enabled: job ? job.enabled : true,
    };
    save.disabled = true;
    dlg.busy = true;
    try {
      if (job) await api("PUT", `/api/jobs/${job.id}`, body);
      else await api("POST", "/api/jobs", body);
      dlg.busy = false;
      dlg.close();
      toast(job ? "Task saved." : "Task created.");
      if (view?.isConnected) await reload();
      else nav.show("Tasks");
    } catch (e) {
      if (dlg.box.isConnected) error.textContent = errorText(e);
      else toastError(e);
    } finally {
      save.disabled = false;
      dlg.busy = false;
    }
  });
}
