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
    assert.deepEqual(L.formToSchedule(f), { schedule: s.trim() });
    assert.equal(L.describeSchedule(s), s);
  }
  assert.equal(L.scheduleToForm("   ").kind, "manual");
  assert.equal(L.scheduleToForm(" 5  4 * * * ").kind, "daily");
  // A weekday 7 is Sunday; digits are read back sorted.
  assert.deepEqual(L.scheduleToForm("0 2 * * 7,1").days, [0, 1]);
  assert.equal(L.scheduleToForm("05 02 * * *").time, "02:05");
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
