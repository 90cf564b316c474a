// Unit tests of the console's pure helpers, compiled from the TypeScript source.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadModule } from "./support.mjs";

const L = await loadModule("src/web/logic.ts");

test("weekly, daily, monthly and hourly choices round-trip through the schedule string", () => {
  const cases = [
    // [form fields, schedule written, preview]
    [{ kind: "manual" }, "", "Runs manual (Run now only) (NAS time)."],
    [{ kind: "daily", time: "01:30" }, "30 1 * * *", "Runs daily at 01:30 (NAS time)."],
    [{ kind: "daily", time: "00:00" }, "0 0 * * *", "Runs daily at 00:00 (NAS time)."],
    [{ kind: "weekly", time: "22:15", days: [6, 1, 3] }, "15 22 * * 1,3,6", "Runs Mon, Wed, Sat at 22:15 (NAS time)."],
    [{ kind: "weekly", time: "07:05", days: [0, 5] }, "5 7 * * 0,5", "Runs Fri, Sun at 07:05 (NAS time)."],
    [{ kind: "monthly", time: "03:00", dom: 28 }, "0 3 28 * *", "Runs day 28 of each month at 03:00 (NAS time)."],
    [{ kind: "hours", time: "00:20", hours: 6 }, "20 */6 * * *", "Runs every 6 hours (NAS time)."],
    [{ kind: "hours", time: "00:00", hours: 1 }, "0 */1 * * *", "Runs every hour (NAS time)."],
  ];
  for (const [fields, schedule, preview] of cases) {
    const form = { ...L.defaultSchedule(), ...fields };
    assert.deepEqual(L.formToSchedule(form), { schedule }, JSON.stringify(fields));
    assert.equal(L.schedulePreview(schedule), preview);
    const back = L.scheduleToForm(schedule);
    assert.equal(back.kind, form.kind, schedule);
    if (form.kind !== "manual") assert.deepEqual(L.formToSchedule(back), { schedule }, `re-written ${schedule}`);
  }
});

test("clamps and invalid inputs in the schedule form", () => {
  const f = (x) => L.formToSchedule({ ...L.defaultSchedule(), ...x });
  assert.deepEqual(f({ kind: "monthly", dom: 31 }), { schedule: "30 1 28 * *" });
  assert.deepEqual(f({ kind: "monthly", dom: 0 }), { schedule: "30 1 1 * *" });
  assert.deepEqual(f({ kind: "hours", hours: 40 }), { schedule: "30 */23 * * *" });
  assert.deepEqual(f({ kind: "weekly", days: [] }), { error: "Pick at least one weekday." });
  assert.deepEqual(f({ kind: "weekly", days: [4, 2, 2] }), { schedule: "30 1 * * 2,4" });
  for (const time of ["24:00", "1:30", "12:60", "noon", ""]) {
    assert.deepEqual(f({ kind: "daily", time }), { error: L.TIME_ERROR }, time);
  }
  assert.equal(L.defaultSchedule().kind, "daily");
  assert.deepEqual(f({}), { schedule: "30 1 * * *" });
});

test("schedules the plain choices cannot show open as custom with the text unchanged", () => {
  for (const s of [
    "*/15 * * * *",
    "30 1 * 2 *",
    "30 1 31 * *",
    "0 */5 * * *",
    "0 1-5 * * *",
    "30 1 * * MON",
    "30 1 1 * 1",
    "0 0 * * 1-5",
  ]) {
    const f = L.scheduleToForm(s);
    assert.equal(f.kind, "custom", s);
    assert.equal(f.cron, s);
    assert.equal(L.describeSchedule(s), s);
  }
  // Saved unchanged, unless the server would refuse it.
  assert.deepEqual(L.formToSchedule(L.scheduleToForm("0 1-5 * * *")), { schedule: "0 1-5 * * *" });
  assert.deepEqual(L.formToSchedule(L.scheduleToForm("30 1 * * MON")), {
    error: 'The weekday "MON" is not a number; names such as MON or JAN are not accepted.',
  });
  assert.equal(L.scheduleToForm("   ").kind, "manual");
  assert.equal(L.scheduleToForm(" 5  4 * * * ").kind, "daily");
  // A weekday 7 is Sunday; digits are read back sorted.
  assert.deepEqual(L.scheduleToForm("0 2 * * 7,1").days, [0, 1]);
  assert.equal(L.scheduleToForm("05 02 * * *").time, "02:05");
});

// The server's own cases (its schedule parser's tests): what it accepts must
// pass here, and what it refuses must be refused here, before it is sent.
const serverAccepts = [
  "* * * * *",
  "*/15 * * * *",
  "0,30 3 1-5,10 * *",
  "5/15 1-10/3 */2 */5 *",
  "0 0 * * 7",
  "0 0 * * 0",
  "0 0 * * 5-7/2",
  "0 0 * * 2-7/2",
  "0 0 * * 0-7",
  "0 0 * * 6-7",
  "0 0 * * */2",
  "0 0 * * 7/3",
  "0 0 1-31 * *",
  "0 0 *,5 * *",
  "0 0 */10,5 * 1",
  "1, 2 3 4 5",
  "/20 0 1 1 0",
  "59 23 31 12 6",
  "  0\t3 \n* *   *  ",
  "+5 007 * * *",
  "*/99999999999999 * * * *",
  "0 0 31 2 *", // parses, though it never comes
  "*/+5 * * * *",
];
const serverRefuses = [
  // [schedule, the server's text, ours]
  ["", "need 5 fields (minute hour day month weekday), got 0", "Type a schedule of five fields: minute hour day month weekday, e.g. 30 1 * * 6."],
  ["   ", "need 5 fields (minute hour day month weekday), got 0", "Type a schedule of five fields: minute hour day month weekday, e.g. 30 1 * * 6."],
  ["* * * *", "need 5 fields (minute hour day month weekday), got 4", "A schedule has five fields (minute hour day month weekday); this one has 4."],
  ["* * * * * *", "need 5 fields (minute hour day month weekday), got 6", "A schedule has five fields (minute hour day month weekday); this one has 6."],
  ["@daily", "need 5 fields (minute hour day month weekday), got 1", "A schedule has five fields (minute hour day month weekday); this one has 1."],
  ["60 * * * *", 'field 1 ("60"): 60-60 out of range 0-59', "The minute must be from 0 to 59; 60 is outside."],
  ["61 25 * * *", 'field 1 ("61"): 61-61 out of range 0-59', "The minute must be from 0 to 59; 61 is outside."],
  ["5-1 * * * *", 'field 1 ("5-1"): 5-1 out of range 0-59', 'The range "5-1" in the minute runs backwards; put the smaller number first.'],
  ["1,60 * * * *", 'field 1 ("1,60"): 60-60 out of range 0-59', "The minute must be from 0 to 59; 60 is outside."],
  ["x * * * *", 'field 1 ("x"): not a number: "x"', 'The minute "x" is not a number; names such as MON or JAN are not accepted.'],
  ["*/0 * * * *", 'field 1 ("*/0"): bad step "0"', 'The step after "/" in the minute must be a whole number of 1 or more, not "0".'],
  ["*/-2 * * * *", 'field 1 ("*/-2"): bad step "-2"', 'The step after "/" in the minute must be a whole number of 1 or more, not "-2".'],
  ["1/ * * * *", 'field 1 ("1/"): bad step ""', '"1/" in the minute needs a number after "/".'],
  ["*/5/2 * * * *", 'field 1 ("*/5/2"): bad step "5/2"', 'The step after "/" in the minute must be a whole number of 1 or more, not "5/2".'],
  ["a-5 * * * *", 'field 1 ("a-5"): bad range start "a"', 'The range "a-5" in the minute needs one number on each side of "-".'],
  ["-5 * * * *", 'field 1 ("-5"): bad range start ""', 'The range "-5" in the minute needs one number on each side of "-".'],
  ["1-b * * * *", 'field 1 ("1-b"): bad range end "b"', 'The range "1-b" in the minute needs one number on each side of "-".'],
  ["1-2-3 * * * *", 'field 1 ("1-2-3"): bad range end "2-3"', 'The range "1-2-3" in the minute needs one number on each side of "-".'],
  ["*-5 * * * *", 'field 1 ("*-5"): bad range start "*"', 'The range "*-5" in the minute needs one number on each side of "-".'],
  ["99999999999999999999 * * * *", 'not a number: "99999999999999999999"', 'The minute "99999999999999999999" is not a number.'],
  ["9223372036854775807 * * * *", "9223372036854775807-9223372036854775807 out of range 0-59", "The minute must be from 0 to 59; 9223372036854775807 is outside."],
  ["x y * * *", 'field 1 ("x"): not a number: "x"', 'The minute "x" is not a number; names such as MON or JAN are not accepted.'],
  ["0 24 * * *", 'field 2 ("24"): 24-24 out of range 0-23', "The hour must be from 0 to 23; 24 is outside."],
  ["0 0 0 * *", 'field 3 ("0"): 0-0 out of range 1-31', "The day of the month must be from 1 to 31; 0 is outside."],
  ["0 0 32 * *", 'field 3 ("32"): 32-32 out of range 1-31', "The day of the month must be from 1 to 31; 32 is outside."],
  ["0 0 * 0 *", 'field 4 ("0"): 0-0 out of range 1-12', "The month must be from 1 to 12; 0 is outside."],
  ["0 0 * JAN *", 'field 4 ("JAN"): not a number: "JAN"', 'The month "JAN" is not a number; names such as MON or JAN are not accepted.'],
  ["0 0 * * MON", 'field 5 ("MON"): not a number: "MON"', 'The weekday "MON" is not a number; names such as MON or JAN are not accepted.'],
  ["0 0 * * 8", 'field 5 ("8"): 8-8 out of range 0-6', "The weekday must be from 0 to 7 (0 and 7 are both Sunday); 8 is outside."],
  ["0 0 * * 3-8", 'field 5 ("3-8"): 3-8 out of range 0-6', "The weekday must be from 0 to 7 (0 and 7 are both Sunday); 8 is outside."],
  ["0 0 * * 7-7", 'field 5 ("7-7"): 7-6 out of range 0-6', "A weekday range cannot start at 7; write Sunday as 0 at the start."],
  ['"5" * * * *', 'not a number: "\\"5\\""', 'The minute ""5"" is not a number.'],
  // A no-break space is no blank to the server: it stays inside the field.
  ["0\u00a03 * * * *", 'field 1 ("0\u00a03"): not a number', 'The minute "0\u00a03" is not a number.'],
];

test("a custom schedule is checked by the server's rules, in plain words", () => {
  for (const s of serverAccepts) {
    assert.equal(L.cronProblem(s), "", JSON.stringify(s));
    const form = { ...L.defaultSchedule(), kind: "custom", cron: s };
    assert.deepEqual(L.formToSchedule(form), { schedule: s.replace(/^[ \t\n]+|[ \t\n]+$/g, "") }, JSON.stringify(s));
  }
  for (const [s, server, ours] of serverRefuses) {
    assert.equal(L.cronProblem(s), ours, `${JSON.stringify(s)} (the server says ${server})`);
    const form = { ...L.defaultSchedule(), kind: "custom", cron: s };
    assert.deepEqual(L.formToSchedule(form), { error: ours }, JSON.stringify(s));
  }
});

test("retention values, checks and the estimate", () => {
  const base = L.defaultRetention();
  assert.equal(base.last, 7);
  assert.equal(base.days, 30);
  assert.equal(base.min, 10);
  const v = (x) => L.retentionValue({ ...base, ...x });
  assert.deepEqual(v({ mode: "last", last: 5 }), { value: { mode: "last", last: 5 } });
  assert.deepEqual(v({ mode: "last", last: 0 }), { error: "Keep at least 1 version." });
  assert.deepEqual(v({ mode: "days", days: 0 }), { error: "Keep all versions for at least 1 day." });
  assert.deepEqual(v({ mode: "days", days: 99999 }), { value: { mode: "days", days: 10000 } });
  assert.deepEqual(v({ mode: "all" }), { value: { mode: "all" } });
  const rules = (on, min = 10) => {
    const r = structuredClone(base.rules);
    for (const k of L.RULE_KEYS) r[k].on = on.includes(k);
    return { mode: "rules", rules: r, min };
  };
  assert.deepEqual(v(rules(["daily", "monthly"])), {
    value: { mode: "rules", last: 10, all_days: 0, daily: 7, weekly: 0, monthly: 12, yearly: 0 },
  });
  assert.deepEqual(v(rules([])), { error: "Turn on at least one rule." });
  assert.deepEqual(v(rules(["daily"], 0)), { error: "Keep at least 1 version." });

  const est = (x) => L.retentionEstimate({ ...base, ...x });
  // 7 + 4 + 12 = 23 is more than the minimum of 10.
  assert.equal(est(rules(["daily", "weekly", "monthly"])), "About 23 versions kept per guest.");
  // The minimum wins over a smaller sum, and the all-days period adds to it.
  assert.equal(
    est(rules(["all_days", "weekly"], 10)),
    "About 10 versions kept per guest, plus every version of the last 1 day.",
  );
  assert.equal(est({ mode: "last", last: 1 }), "Keeps the latest 1 version of each guest.");

  // Stored values open in the matching mode.
  const f = L.retentionToForm({ mode: "rules", last: 3, daily: 5, weekly: 0 }, 10000);
  assert.equal(f.mode, "rules");
  assert.equal(f.min, 3);
  assert.deepEqual(f.rules.daily, { on: true, n: 5 });
  assert.equal(f.rules.weekly.on, false);
  assert.equal(L.retentionToForm(undefined, 4).last, 4);
  assert.deepEqual(L.retentionToForm({ mode: "days", days: 9 }, 0).days, 9);
});

test("trigger chains: loops are named in the order tasks start each other", () => {
  const tasks = [
    { key: "job:1", name: "A", trigger: "" },
    { key: "job:2", name: "B", trigger: "job:1" }, // A starts B
    { key: "job:3", name: "C", trigger: "job:2" }, // B starts C
    { key: "job:4", name: "D", trigger: "job:4" }, // a loop on its own
  ];
  // A started by C closes A -> B -> C -> A.
  assert.equal(L.triggerLoop(tasks, "job:1", "job:3"), '"A" starts "B" starts "C" starts "A"');
  assert.equal(L.triggerLoop(tasks, "job:1", "job:2"), '"A" starts "B" starts "A"');
  assert.equal(L.triggerLoop(tasks, "job:3", "job:1"), "");
  assert.equal(L.triggerLoop(tasks, "", "job:3"), "");
  assert.equal(L.triggerLoop(tasks, "job:1", ""), "");
  // A chain into someone else's loop ends without naming a loop for this task.
  assert.equal(L.triggerLoop(tasks, "job:1", "job:4"), "");
  assert.equal(L.triggerKey(0, 5), "restore:5");
  assert.equal(L.triggerKey(2, 5), "job:2");
});

test("sizes and durations in words", () => {
  const bytes = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [64 * 1024 * 1024, "64.0 MB"],
    [5 * 1024 ** 4, "5.0 TB"],
  ];
  for (const [n, text] of bytes) assert.equal(L.humanBytes(n), text, String(n));
  const durations = [
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 00s"],
    [3599, "59m 59s"],
    [3600, "1h 00m"],
    [90061, "25h 01m"],
  ];
  for (const [s, text] of durations) assert.equal(L.durationText(s), text, String(s));
});

test("the request function: relative paths, JSON bodies and the error texts", async () => {
  const A = await loadModule("src/web/api.ts");
  let signIns = 0;
  A.setSignInHandler(() => signIns++);
  const seen = [];
  const answer = (body, status = 200, headers = {}) => {
    globalThis.fetch = async (url, init) => {
      seen.push({ url, init });
      return new Response(body, { status, headers, statusText: status === 500 ? "Internal Server Error" : "" });
    };
  };
  const failure = async (path) => {
    try {
      await A.api("GET", path);
    } catch (e) {
      return e.message;
    }
    assert.fail(`${path} did not fail`);
  };
  try {
    answer('{"id":3}');
    assert.deepEqual(await A.api("POST", "/api/jobs", { name: "x" }), { id: 3 });
    assert.equal(seen[0].url, "api/jobs");
    assert.equal(seen[0].init.headers["Content-Type"], "application/json");
    assert.equal(seen[0].init.body, '{"name":"x"}');
    answer("");
    assert.equal(await A.api("DELETE", "/api/runs"), undefined);

    const cases = [
      // [body, status, headers, error text, sign-in shown]
      ['{"detail":"no such host"}', 404, {}, "no such host", 0],
      ["{}", 500, {}, "Internal Server Error", 0],
      ["<html>Bad Gateway</html>", 502, {}, "The NAS answered with an error (HTTP 502)", 0],
      ["<html>x</html>", 200, { "X-TNVK-Status": "504" }, "The NAS answered with an error (HTTP 504)", 0],
      ["x".repeat(301), 500, {}, "The NAS answered with an error (HTTP 500)", 0],
      ["plain words", 500, {}, "plain words", 0],
      ['{"detail":"sign in required"}', 401, {}, "sign in required", 1],
    ];
    for (const [body, status, headers, text, signIn] of cases) {
      signIns = 0;
      answer(body, status, headers);
      assert.equal(await failure("/api/hosts"), text, body.slice(0, 40));
      assert.equal(signIns, signIn, body.slice(0, 40));
    }
    // A refused sign-in is the form's own error, not a trip to the sign-in screen.
    signIns = 0;
    answer('{"detail":"wrong user name or password"}', 401);
    assert.equal(await failure("/api/auth/login"), "wrong user name or password");
    assert.equal(signIns, 0);
  } finally {
    delete globalThis.fetch;
  }
});

test("a task's last pass: one run per guest, the worst outcome, the log worth reading", () => {
  const run = (id, job_id, vmid, status, started_at, host_id = 1) => ({
    id, job_id, vmid, status, started_at, host_id, kind: "backup", has_log: true,
  });
  const runs = [
    // newest first, as the server lists them
    run(9, 2, 100, "ok", 900),
    run(8, 1, 101, "ok", 800),
    run(7, 1, 100, "failed", 700),
    run(6, 1, 101, "ok", 600), // the pass before
    run(5, 1, 100, "ok", 500),
    { ...run(4, 1, 100, "ok", 400), kind: "restore" },
    run(3, 3, 100, "stopped", 300),
    run(2, 3, 100, "ok", 200),
    run(1, 4, 100, "ok", 100, 1),
  ];
  const cases = [
    // [task, guests, status, time, log run]
    [1, 2, "failed", 700, 7],
    [1, 1, "ok", 800, 8], // the task has one guest now: only the newest run counts
    [2, 1, "ok", 900, 9],
    [3, 1, "stopped", 300, 3], // the same guest twice: the older run is an earlier pass
    [4, 3, "ok", 100, 1],
  ];
  for (const [job, guests, status, at, log] of cases) {
    const p = L.lastPass(runs, job, guests);
    assert.deepEqual([p.status, p.at, p.log.id], [status, at, log], `task ${job}`);
  }
  assert.equal(L.lastPass(runs, 5, 1), null);
  // A pass still going is running, whatever the runs before it did.
  const going = [run(12, 6, 101, "running", 1200), run(11, 6, 100, "failed", 1100)];
  assert.deepEqual(L.lastPass(going, 6, 2).status, "running");
  // Two hosts number their guests alike: VM 100 of each is its own guest.
  const twoHosts = [run(21, 7, 100, "ok", 2100, 2), run(20, 7, 100, "ok", 2000, 1)];
  assert.equal(L.lastPass(twoHosts, 7, 2).at, 2000);
});

test("hosts, guests and backups in words", () => {
  const users = [
    ["root@pam", "root", "/root/.ssh/authorized_keys"],
    ["admin@pam", "admin", "/home/admin/.ssh/authorized_keys"],
    ["backup@pve", "root", "/root/.ssh/authorized_keys"],
    ["admin@pam@x", "root", "/root/.ssh/authorized_keys"], // the realm is all after the first "@"
    ["", "root", "/root/.ssh/authorized_keys"],
  ];
  for (const [api, ssh, file] of users) {
    assert.equal(L.sshUserFor(api), ssh, api);
    assert.equal(L.authorizedKeysFile(ssh), file, api);
  }

  assert.equal(L.guestSize("qemu", 64 * 1024 * 1024), "64.0 MB");
  assert.equal(L.guestSize("lxc", 8 * 1024 ** 3), "8.0 GB");
  assert.equal(L.guestSize("lxc", 0), "no size limit");
  assert.equal(L.guestSize("qemu", 0), "");

  const faults = [
    ["host 192.0.2.1 is already added", ["address"]],
    ["Proxmox rejected the connection: authentication failed or the token lacks permission", ["username", "password"]],
    ["Proxmox rejected the connection: login returned no ticket", ["username", "password"]],
    ["Proxmox rejected the connection: POST /access/ticket: Couldn't connect to server", ["address", "port"]],
    ["could not create an API token: 403 Permission check failed", []],
  ];
  for (const [msg, fields] of faults) assert.deepEqual(L.addFieldsAtFault(msg), fields, msg);

  assert.equal(L.readText(0), "no changes read");
  assert.equal(L.readText(undefined), "no changes read");
  assert.equal(L.readText(3 * 1024 * 1024), "read 3.0 MB");
  assert.equal(L.deletedText(2048, 0), "Backup deleted; 2.0 KB freed now.");
  assert.equal(
    L.deletedText(0, 6 * 1024 * 1024),
    "Backup deleted; 0 B freed now. 6.0 MB of recent data is kept for an hour and freed by the next clean-up " +
      "after that (one runs after every backup and every delete).",
  );
});

test("the overview's texts: how long ago, the calendar weeks and day colours, the byte axis", () => {
  for (const [seconds, text] of [
    [0, "just now"],
    [89, "just now"],
    [90, "2 min ago"],
    [3599, "60 min ago"],
    [3600, "1 h ago"],
    [36 * 3600 - 1, "36 h ago"],
    [36 * 3600, "2 days ago"],
    [-5, "just now"],
  ]) {
    assert.equal(L.agoText(seconds), text, `${seconds} s`);
  }

  // Monday first, this week on top; a Sunday and a Monday; across a month and a year.
  for (const [today, top, bottomFirst] of [
    ["2026-12-16", ["2026-12-14", "2026-12-20"], "2026-11-16"],
    ["2026-12-20", ["2026-12-14", "2026-12-20"], "2026-11-16"],
    ["2026-12-14", ["2026-12-14", "2026-12-20"], "2026-11-16"],
    ["2027-01-01", ["2026-12-28", "2027-01-03"], "2026-11-30"],
    // The clocks change on Sunday 2026-03-29 in Europe; noon dates never slip.
    ["2026-04-01", ["2026-03-30", "2026-04-05"], "2026-03-02"],
  ]) {
    const weeks = L.calendarWeeks(today);
    assert.equal(weeks.length, 5);
    assert.deepEqual([weeks[0][0], weeks[0][6]], top, today);
    assert.equal(weeks[4][0], bottomFirst, today);
    assert.ok(weeks[0].includes(today));
    const all = weeks.flat();
    assert.equal(new Set(all).size, 35, today);
  }

  for (const [ok, failed, cls] of [
    [0, 0, "none"],
    [3, 0, "ok"],
    [2, 1, "mixed"],
    [0, 2, "bad"],
  ]) {
    assert.equal(L.dayClass(ok, failed), cls);
  }

  const KiB = 1024;
  const MiB = 1024 * KiB;
  const GiB = 1024 * MiB;
  for (const [max, unit, step, top] of [
    [0, "B", 1, 1],
    [3, "B", 1, 3],
    [500, "B", 200, 600],
    [1023, "B", 500, 1500],
    [KiB, "KiB", 0.25, 1],
    [7 * MiB, "MiB", 2, 8],
    [1000 * MiB, "MiB", 250, 1000],
    [1001 * MiB, "MiB", 500, 1500],
    [3.5 * GiB, "GiB", 1, 4],
    [1.2 * GiB, "GiB", 0.5, 1.5],
    [5000 * GiB, "TiB", 2, 6],
  ]) {
    const a = L.byteAxis(max);
    assert.equal(a.unit, unit, `${max}`);
    assert.equal(a.step, step, `${max}`);
    assert.equal(a.ticks.at(-1), top, `${max}`);
    // At most four steps, and the top covers the largest value.
    assert.ok(a.ticks.length - 1 <= 4, `${max}: ${a.ticks}`);
    assert.ok(a.ticks.at(-1) * a.size >= max, `${max}`);
  }
});
