// Pure helpers of the console: schedule strings and the form choices they map
// to, retention values, trigger chains, and the texts for sizes and durations.
// Nothing here touches the page, so the unit tests run it under node.

// ---- sizes and durations ----

// "512 B" below 1 KiB, else one decimal with the binary unit (as the server logs).
export function humanBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, Math.floor(n || 0))} B`;
  const units = "KMGTPE";
  let div = 1024;
  let exp = 0;
  while (n / div >= 1024 && exp < units.length - 1) {
    div *= 1024;
    exp++;
  }
  return `${(n / div).toFixed(1)} ${units[exp]}B`;
}

// Seconds below a minute, minutes and seconds below an hour, else hours and minutes.
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
  return `${Math.floor(s / 3600)}h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}m`;
}

// ---- hosts and guests ----

// A guest's disk size for the hosts table. A container whose root disk was
// made without a size (a folder on directory storage) has none to show.
export function guestSize(type: string, maxdisk: number): string {
  if (maxdisk > 0) return humanBytes(maxdisk);
  return type === "lxc" ? "no size limit" : "";
}

// The SSH user the server takes for an API user when none is given: the
// name of a "pam" user (the host's own account), else root.
export function sshUserFor(apiUser: string): string {
  const at = apiUser.indexOf("@");
  if (at > 0 && apiUser.slice(at + 1) === "pam") return apiUser.slice(0, at);
  return "root";
}

// The file where an SSH user's accepted keys live on a Proxmox (Debian) host.
export function authorizedKeysFile(user: string): string {
  return user === "root" || user === "" ? "/root/.ssh/authorized_keys" : `/home/${user}/.ssh/authorized_keys`;
}

// Which fields of the add-host form a refusal is about, from the server's
// text: the address (already added), the login (refused by Proxmox), or the
// address and port (no Proxmox API answered at all).
export function addFieldsAtFault(msg: string): ("address" | "port" | "username" | "password")[] {
  if (msg.includes("is already added")) return ["address"];
  if (!msg.startsWith("Proxmox rejected the connection: ")) return [];
  if (/authentication failed|login returned no ticket/.test(msg)) return ["username", "password"];
  return ["address", "port"];
}

// ---- schedules ----

export type ScheduleKind = "manual" | "daily" | "weekly" | "monthly" | "hours" | "custom";

export interface ScheduleForm {
  kind: ScheduleKind;
  time: string; // HH:MM
  days: number[]; // weekdays, Sunday 0
  dom: number; // day of the month
  hours: number; // every N hours
  cron: string;
}

export const HOUR_CHOICES = [1, 2, 3, 4, 6, 8, 12];
export const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function defaultSchedule(): ScheduleForm {
  return { kind: "daily", time: "01:30", days: [6], dom: 1, hours: 6, cron: "" };
}

const plainNumber = /^\d{1,2}$/;

function timeOf(minute: string, hour: string): string | undefined {
  if (!plainNumber.test(minute) || !plainNumber.test(hour)) return undefined;
  const m = Number(minute);
  const h = Number(hour);
  if (m > 59 || h > 23) return undefined;
  return `${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}`;
}

// The form choice for a stored schedule. Anything the plain choices cannot show
// exactly opens as custom with the text unchanged, so saving never alters it.
export function scheduleToForm(schedule: string): ScheduleForm {
  const f = defaultSchedule();
  const text = schedule.trim();
  if (text === "") return { ...f, kind: "manual" };
  const custom = { ...f, kind: "custom" as const, cron: schedule };
  const fields = text.split(/\s+/);
  if (fields.length !== 5) return custom;
  const [min, hour, dom, month, dow] = fields;
  if (month !== "*") return custom;
  const every = /^\*\/(\d{1,2})$/.exec(hour);
  if (every) {
    const n = Number(every[1]);
    if (!plainNumber.test(min) || Number(min) > 59) return custom;
    if (dom !== "*" || dow !== "*" || !HOUR_CHOICES.includes(n)) return custom;
    return { ...f, kind: "hours", hours: n, time: `00:${String(Number(min)).padStart(2, "0")}` };
  }
  const time = timeOf(min, hour);
  if (!time) return custom;
  if (dom === "*" && dow === "*") return { ...f, kind: "daily", time };
  if (dom === "*" && /^[0-7](,[0-7])*$/.test(dow)) {
    const days = [...new Set(dow.split(",").map((d) => Number(d) % 7))].sort((a, b) => a - b);
    return { ...f, kind: "weekly", time, days };
  }
  if (dow === "*" && plainNumber.test(dom) && Number(dom) >= 1 && Number(dom) <= 28) {
    return { ...f, kind: "monthly", time, dom: Number(dom) };
  }
  return custom;
}

export const TIME_ERROR = "Time must be HH:MM, 24-hour, e.g. 01:30 or 22:15.";
export const WEEKDAY_ERROR = "Pick at least one weekday.";

function clamp(n: number, lo: number, hi: number): number {
  if (!Number.isFinite(n)) return lo;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

// ---- custom schedules, checked by the server's rules ----

// The server splits and trims on these six characters only; a no-break space
// is part of a field there, so it is here too.
const BLANKS = /[ \t\n\v\f\r]+/;
function trimBlanks(s: string): string {
  return s.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, "");
}

const CRON_FIELDS = [
  { name: "minute", low: 0, high: 59 },
  { name: "hour", low: 0, high: 23 },
  { name: "day of the month", low: 1, high: 31 },
  { name: "month", low: 1, high: 12 },
  { name: "weekday", low: 0, high: 6 },
];

// A whole number as the server reads one: an optional sign and digits that fit
// in 64 bits; anything else is no number.
function cronInt(s: string): bigint | undefined {
  if (!/^[+-]?[0-9]+$/.test(s)) return undefined;
  const v = BigInt(s);
  if (v > BigInt("9223372036854775807") || v < BigInt("-9223372036854775808")) return undefined;
  return v;
}

// What is wrong with one comma-separated part of a field, in plain words, or "".
function cronPartProblem(whole: string, field: (typeof CRON_FIELDS)[number], dow: boolean): string {
  let part = whole;
  const slash = part.indexOf("/");
  if (slash >= 0) {
    const step = part.slice(slash + 1);
    const n = cronInt(step);
    if (n === undefined || n < BigInt(1)) {
      return step === ""
        ? `"${whole}" in the ${field.name} needs a number after "/".`
        : `The step after "/" in the ${field.name} must be a whole number of 1 or more, not "${step}".`;
    }
    part = part.slice(0, slash);
  }
  const low = BigInt(field.low);
  const high = BigInt(field.high);
  let start: bigint;
  let end: bigint;
  if (part === "*" || part === "") {
    start = low;
    end = high;
  } else if (!part.includes("-")) {
    const n = cronInt(part);
    if (n === undefined) {
      return /[a-z]/i.test(part)
        ? `The ${field.name} "${part}" is not a number; names such as MON or JAN are not accepted.`
        : `The ${field.name} "${part}" is not a number.`;
    }
    start = end = dow && n === BigInt(7) ? BigInt(0) : n;
  } else {
    const dash = part.indexOf("-");
    const a = cronInt(part.slice(0, dash));
    const b = cronInt(part.slice(dash + 1));
    if (a === undefined || b === undefined) {
      return `The range "${part}" in the ${field.name} needs one number on each side of "-".`;
    }
    start = a;
    end = b;
  }
  // A weekday range may end at 7 (Sunday); 7 counts as 0 only on its own.
  if (dow && end === BigInt(7)) end = BigInt(6);
  const bounds = dow
    ? "The weekday must be from 0 to 7 (0 and 7 are both Sunday)"
    : `The ${field.name} must be from ${field.low} to ${field.high}`;
  if (start < low) return `${bounds}; ${start} is outside.`;
  if (end > high) return `${bounds}; ${end} is outside.`;
  if (start > high) {
    if (dow && start === BigInt(7)) return `A weekday range cannot start at 7; write Sunday as 0 at the start.`;
    return `${bounds}; ${start} is outside.`;
  }
  if (end < start) return `The range "${part}" in the ${field.name} runs backwards; put the smaller number first.`;
  return "";
}

// Checks a custom schedule with the rules the server applies when the task is
// saved, so that a schedule shown as valid is never refused. Returns what is
// wrong in plain words, or "" when the server will accept it.
export function cronProblem(text: string): string {
  const fields = trimBlanks(text).split(BLANKS).filter((f) => f !== "");
  if (fields.length === 0) return "Type a schedule of five fields: minute hour day month weekday, e.g. 30 1 * * 6.";
  if (fields.length !== 5) {
    return `A schedule has five fields (minute hour day month weekday); this one has ${fields.length}.`;
  }
  for (let i = 0; i < 5; i++) {
    for (const part of fields[i].split(",")) {
      const problem = cronPartProblem(part, CRON_FIELDS[i], i === 4);
      if (problem) return problem;
    }
  }
  return "";
}

// The schedule string for a form choice, or the text of what is wrong.
export function formToSchedule(f: ScheduleForm): { schedule: string } | { error: string } {
  if (f.kind === "manual") return { schedule: "" };
  if (f.kind === "custom") {
    const problem = cronProblem(f.cron);
    return problem ? { error: problem } : { schedule: trimBlanks(f.cron) };
  }
  if (f.kind === "hours") {
    const n = clamp(f.hours, 1, 23);
    const minute = /^\d{1,2}:(\d{2})$/.exec(f.time)?.[1] ?? "0";
    return { schedule: `${Number(minute) % 60} */${n} * * *` };
  }
  const t = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(f.time.trim());
  if (!t) return { error: TIME_ERROR };
  const mh = `${Number(t[2])} ${Number(t[1])}`;
  if (f.kind === "daily") return { schedule: `${mh} * * *` };
  if (f.kind === "weekly") {
    const days = [...new Set(f.days.map((d) => d % 7))].sort((a, b) => a - b);
    if (days.length === 0) return { error: WEEKDAY_ERROR };
    return { schedule: `${mh} * * ${days.join(",")}` };
  }
  return { schedule: `${mh} ${clamp(f.dom, 1, 28)} * *` };
}

// How a schedule string runs, in words ("manual (Run now only)", "daily at 01:30").
export function describeSchedule(schedule: string): string {
  const f = scheduleToForm(schedule);
  switch (f.kind) {
    case "manual":
      return "manual (Run now only)";
    case "hours":
      return f.hours === 1 ? "every hour" : `every ${f.hours} hours`;
    case "daily":
      return `daily at ${f.time}`;
    case "weekly": {
      // Monday first, as a week is read.
      const order = [...f.days].sort((a, b) => ((a + 6) % 7) - ((b + 6) % 7));
      return `${order.map((d) => WEEKDAYS[d]).join(", ")} at ${f.time}`;
    }
    case "monthly":
      return `day ${f.dom} of each month at ${f.time}`;
    default:
      return schedule.trim();
  }
}

export function schedulePreview(schedule: string): string {
  return `Runs ${describeSchedule(schedule)} (NAS time).`;
}

// ---- retention ----

export interface Retention {
  mode: string;
  last?: number;
  days?: number;
  all_days?: number;
  daily?: number;
  weekly?: number;
  monthly?: number;
  yearly?: number;
}

export type RuleKey = "all_days" | "daily" | "weekly" | "monthly" | "yearly";
export const RULE_KEYS: RuleKey[] = ["all_days", "daily", "weekly", "monthly", "yearly"];

export interface RetentionForm {
  mode: "last" | "days" | "rules" | "all";
  last: number;
  days: number;
  rules: Record<RuleKey, { on: boolean; n: number }>;
  min: number; // "Always keep the latest" in rules mode
}

export const RETENTION_MAX = 10000;

export function defaultRetention(): RetentionForm {
  return {
    mode: "last",
    last: 7,
    days: 30,
    rules: {
      all_days: { on: true, n: 1 },
      daily: { on: true, n: 7 },
      weekly: { on: true, n: 4 },
      monthly: { on: true, n: 12 },
      yearly: { on: false, n: 3 },
    },
    min: 10,
  };
}

// The form for a task's stored retention (or its older keep_last alone).
export function retentionToForm(r: Retention | undefined, keepLast: number): RetentionForm {
  const f = defaultRetention();
  if (!r) {
    if (keepLast > 0) f.last = keepLast;
    return f;
  }
  if (r.mode === "days") return { ...f, mode: "days", days: r.days || f.days };
  if (r.mode === "all") return { ...f, mode: "all" };
  if (r.mode === "rules") {
    for (const k of RULE_KEYS) {
      const n = r[k] ?? 0;
      f.rules[k] = n > 0 ? { on: true, n } : { on: false, n: f.rules[k].n };
    }
    return { ...f, mode: "rules", min: r.last || 1 };
  }
  return { ...f, mode: "last", last: r.last || keepLast || f.last };
}

function count(n: number): number {
  return Number.isFinite(n) ? Math.min(RETENTION_MAX, Math.floor(n)) : 0;
}

// The value sent to the server, or the text of what is wrong.
export function retentionValue(f: RetentionForm): { value: Retention } | { error: string } {
  switch (f.mode) {
    case "all":
      return { value: { mode: "all" } };
    case "days":
      if (!(count(f.days) >= 1)) return { error: "Keep all versions for at least 1 day." };
      return { value: { mode: "days", days: count(f.days) } };
    case "rules": {
      if (!(count(f.min) >= 1)) return { error: "Keep at least 1 version." };
      if (!RULE_KEYS.some((k) => f.rules[k].on)) return { error: "Turn on at least one rule." };
      const v: Retention = { mode: "rules", last: count(f.min) };
      for (const k of RULE_KEYS) {
        const rule = f.rules[k];
        if (rule.on && !(count(rule.n) >= 1)) {
          return { error: k === "all_days" ? "Keep all versions for at least 1 day." : "Keep at least 1 version." };
        }
        v[k] = rule.on ? count(rule.n) : 0;
      }
      return { value: v };
    }
    default:
      if (!(count(f.last) >= 1)) return { error: "Keep at least 1 version." };
      return { value: { mode: "last", last: count(f.last) } };
  }
}

// What a rule set keeps per guest: the larger of the summed calendar rules and
// the minimum, plus every version of the all-days period when that rule is on.
export function retentionEstimate(f: RetentionForm): string {
  switch (f.mode) {
    case "all":
      return "Every version is kept; nothing is deleted.";
    case "days":
      return `Every version of the last ${count(f.days)} days is kept.`;
    case "rules": {
      let sum = 0;
      for (const k of ["daily", "weekly", "monthly", "yearly"] as RuleKey[]) {
        if (f.rules[k].on) sum += Math.max(0, count(f.rules[k].n));
      }
      const n = Math.max(sum, count(f.min));
      let text = `About ${n} version${n === 1 ? "" : "s"} kept per guest`;
      if (f.rules.all_days.on) {
        const d = count(f.rules.all_days.n);
        text += `, plus every version of the last ${d} day${d === 1 ? "" : "s"}`;
      }
      return text + ".";
    }
    default:
      return `Keeps the latest ${count(f.last)} version${count(f.last) === 1 ? "" : "s"} of each guest.`;
  }
}

// ---- task triggers ----

export interface TriggerTask {
  key: string; // "job:ID" or "restore:ID"
  name: string;
  trigger: string; // the key of the task that starts it, or ""
}

export function triggerKey(afterJob?: number, afterRestore?: number): string {
  if (afterJob) return `job:${afterJob}`;
  if (afterRestore) return `restore:${afterRestore}`;
  return "";
}

// The loop that choosing `chosen` to start task `own` would close, named as
// '"A" starts "B" starts "A"', or "" when the chain ends. A new task (no key)
// cannot be in a loop: nothing can name it yet.
export function triggerLoop(tasks: TriggerTask[], own: string, chosen: string): string {
  if (!own || !chosen) return "";
  const byKey = new Map(tasks.map((t) => [t.key, t]));
  const nameOf = (k: string) => `"${byKey.get(k)?.name ?? k}"`;
  // Walk from the chosen task back along "is started by"; the chain reads the
  // other way round, so it is reversed for the text.
  const chain = [own];
  const seen = new Set<string>([own]);
  let cur = chosen;
  while (cur) {
    if (cur === own) {
      chain.push(own);
      return chain.reverse().map(nameOf).join(" starts ");
    }
    if (seen.has(cur)) return ""; // a loop that does not pass through this task
    seen.add(cur);
    chain.push(cur);
    cur = cur === own ? chosen : (byKey.get(cur)?.trigger ?? "");
  }
  return "";
}

// ---- runs ----

export interface RunRecord {
  id: number;
  job_id?: number;
  host_id: number;
  vmid: number;
  kind: string;
  status: string;
  started_at: number;
  has_log: boolean;
}

// How a backup task's last pass over its guests went. The runs come newest
// first; the pass is the task's newest runs up to one per guest (a guest met a
// second time belongs to an earlier pass). Its outcome is the worst of them,
// its time the start of its first run, and its log the failed (or stopped)
// run, else the newest. None when the task has no run kept.
export function lastPass<R extends RunRecord>(
  runs: R[],
  jobId: number,
  guests: number,
): { status: string; at: number; log: R } | null {
  const pass: R[] = [];
  const seen = new Set<string>();
  for (const r of runs) {
    if (r.kind !== "backup" || r.job_id !== jobId) continue;
    const key = `${r.host_id}:${r.vmid}`;
    if (seen.has(key) || pass.length >= Math.max(1, guests)) break;
    seen.add(key);
    pass.push(r);
  }
  if (pass.length === 0) return null;
  const rank = ["running", "failed", "stopped", "ok"];
  const worst = (r: R) => (rank.includes(r.status) ? rank.indexOf(r.status) : rank.length);
  const status = pass.reduce((a, b) => (worst(b) < worst(a) ? b : a)).status;
  const log = pass.find((r) => r.status === "failed") ?? pass.find((r) => r.status === "stopped") ?? pass[0];
  return { status, at: Math.min(...pass.map((r) => r.started_at)), log };
}

// What a finished backup read, in words: a run whose data were all on the NAS
// already read nothing new.
export function readText(bytes: number | undefined): string {
  return bytes ? `read ${humanBytes(bytes)}` : "no changes read";
}

// The message after a backup is deleted. Data that no backup uses any more is
// kept for an hour after it was last written or found, so that a backup in
// progress can still name it; the next reclaim after that frees it.
export function deletedText(freed: number, pending: number): string {
  const now = `Backup deleted; ${humanBytes(freed)} freed now`;
  if (pending <= 0) return `${now}.`;
  return (
    `${now}. ${humanBytes(pending)} of recent data is kept for an hour and freed by the next clean-up ` +
    "after that (one runs after every backup and every delete)."
  );
}

// What is wrong with the restore form's VMID and storage, if anything. Proxmox
// takes VMIDs from 100 to 999999999; the server refuses anything below 100.
export function restoreProblem(vmid: string, storage: string): { field: "vmid" | "storage"; text: string } | null {
  const v = vmid.trim();
  if (!/^[0-9]+$/.test(v) || Number(v) < 100 || Number(v) > 999999999) {
    return { field: "vmid", text: "The VMID must be a whole number from 100 to 999999999." };
  }
  if (!storage) return { field: "storage", text: "Choose a storage." };
  return null;
}

// ---- the overview ----

// How long ago, roughly: "just now" under 90 s, then minutes under an hour,
// hours under 36 hours, else days.
export function agoText(seconds: number): string {
  const s = Math.max(0, seconds);
  if (s < 90) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 36 * 3600) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

// "1 host" / "2 hosts".
export function countText(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// The value axis of a byte chart: the binary unit that the largest value
// reaches, and a step of 1, 2, 2.5, 5 or 10 times a power of ten (in that
// unit) so that at most four steps cover the largest value.
export function byteAxis(max: number): { unit: string; size: number; step: number; ticks: number[] } {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (i < units.length - 1 && max >= 1024 ** (i + 1)) i++;
  const size = 1024 ** i;
  const v = Math.max(max / size, 0);
  let step = 1;
  if (v > 0) {
    const base = 10 ** Math.floor(Math.log10(v / 4));
    step = [1, 2, 2.5, 5, 10].map((m) => m * base).find((s) => Math.ceil(v / s - 1e-9) <= 4) ?? 10 * base;
    if (i === 0 && step < 1) step = 1; // no fractions of a byte
  }
  const n = Math.max(1, Math.ceil(v / step - 1e-9));
  const ticks = Array.from({ length: n + 1 }, (_, k) => Number((k * step).toPrecision(12)));
  return { unit: units[i], size, step, ticks };
}

// The dates ("YYYY-MM-DD", local) of the five calendar weeks, Monday first,
// the week of `today` on top.
export function calendarWeeks(today: string): string[][] {
  const [y, m, d] = today.split("-").map(Number);
  const day = new Date(y, m - 1, d, 12);
  const monday = new Date(y, m - 1, d - ((day.getDay() + 6) % 7), 12);
  const p = (n: number) => String(n).padStart(2, "0");
  const key = (x: Date) => `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())}`;
  const weeks: string[][] = [];
  for (let w = 0; w < 5; w++) {
    const row: string[] = [];
    for (let k = 0; k < 7; k++) {
      row.push(key(new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() - 7 * w + k, 12)));
    }
    weeks.push(row);
  }
  return weeks;
}

// The colour class of a past calendar day.
export function dayClass(ok: number, failed: number): "none" | "ok" | "mixed" | "bad" {
  if (ok + failed === 0) return "none";
  if (failed === 0) return "ok";
  return ok === 0 ? "bad" : "mixed";
}
