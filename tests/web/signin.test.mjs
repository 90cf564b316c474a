// The console's first visit, sign-in, sign-out, the account change and the
// sign-in screen after a session ends, in Chromium against the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser } from "./support.mjs";

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("first visit creates the account, then sign-out, sign-in and the account change", async (t) => {
  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(server.base);

  // No account yet: the create form with its repeat field, straight from the boot data.
  const card = page.locator("form.signin");
  await card.getByText("No administrator account exists yet. Create one to start.").waitFor();
  assert.match(await card.locator(".card-foot").textContent(), /^tarnvik \S+/);
  await card.getByLabel("User name").fill("admin");
  await card.getByLabel("Password", { exact: true }).fill("correct horse");
  await card.getByLabel("Repeat password").fill("correct hors");
  await card.getByRole("button", { name: "Create account and sign in" }).click();
  await card.getByText("The passwords do not match.").waitFor();
  const status = await (await fetch(server.base + "api/auth/status")).json();
  assert.equal(status.setup_required, true, "a mismatch must not create the account");

  await card.getByLabel("Repeat password").fill("correct horse");
  await card.getByRole("button", { name: "Create account and sign in" }).click();
  await page.locator("#user").getByText("signed in as admin").waitFor();
  // Overview opens first, and every tab is in the header.
  await page.locator('section[data-tab="Overview"]').waitFor();
  const tabs = await page.locator("#tabs button").allTextContents();
  assert.deepEqual(tabs, ["Overview", "Hosts", "Tasks", "Standby", "Backups", "Activity", "Settings", "About"]);
  await page.getByText("0 hosts", { exact: false }).waitFor();
  await page.locator('#tabs button[data-tab="Hosts"]').click();
  await page.getByText("No Proxmox host added yet.", { exact: false }).waitFor();

  // Sign out, then a wrong and a right password.
  await page.locator("#signout").click();
  await card.getByText("Sign in to continue.").waitFor();
  assert.equal(await page.locator("#user").textContent(), "");
  assert.equal(await card.getByLabel("Repeat password").count(), 0);
  await card.getByLabel("User name").fill("admin");
  await card.getByLabel("Password", { exact: true }).fill("wrong");
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.locator(".error").filter({ hasText: /\S/ }).waitFor();
  await card.getByLabel("Password", { exact: true }).fill("correct horse");
  await card.getByRole("button", { name: "Sign in" }).click();
  await page.locator("#user").getByText("signed in as admin").waitFor();

  // The account change: a mismatch stays local, then a new name and password.
  await page.locator('#tabs button[data-tab="Settings"]').click();
  const acct = page.locator("form.form").filter({ has: page.getByRole("button", { name: "Save account" }) });
  await acct.locator('input[name="account_user"]').fill("operator");
  await acct.locator('input[name="account_current"]').fill("correct horse");
  await acct.locator('input[name="account_new"]').fill("battery staple");
  await acct.locator('input[name="account_repeat"]').fill("battery stapl");
  await acct.getByRole("button", { name: "Save account" }).click();
  await acct.getByText("The new passwords do not match.").waitFor();
  await acct.locator('input[name="account_repeat"]').fill("battery staple");
  await acct.getByRole("button", { name: "Save account" }).click();
  await page.getByText("Account saved.").waitFor();
  await page.locator("#signout").click();
  await card.getByLabel("User name").fill("operator");
  await card.getByLabel("Password", { exact: true }).fill("battery staple");
  await card.getByRole("button", { name: "Sign in" }).click();
  await page.locator("#user").getByText("signed in as operator").waitFor();

  // The settings choice is saved at once.
  await page.locator('#tabs button[data-tab="Settings"]').click();
  await page.locator('select[name="host_load"]').selectOption("low");
  await page.getByText("Saved.").waitFor();
  const cookie = (await ctx.cookies())[0];
  const s = await fetch(server.base + "api/settings", { headers: { Cookie: `${cookie.name}=${cookie.value}` } });
  assert.deepEqual(await s.json(), { host_load: "low" });

  // A session that ends brings back the sign-in card on the next call.
  await ctx.clearCookies();
  await page.locator('#tabs button[data-tab="Tasks"]').click();
  await card.getByText("Sign in to continue.").waitFor();
  assert.equal(await page.locator("#tabs button").count(), 0);
});

test("a failing server is reported on the card, not as a blank page", async (t) => {
  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  // With an account in place the page asks the server for its status.
  await fetch(server.base + "api/auth/setup", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: "x", password: "long enough password" }),
  });
  const page = await ctx.newPage();
  // A web server in front answering with its own error page.
  await page.route("**/api/auth/status", (r) =>
    r.fulfill({ status: 502, contentType: "text/html", body: "<html><body>Bad Gateway</body></html>" }),
  );
  await page.goto(server.base);
  await page
    .locator(".card-foot")
    .getByText(/^tarnvik \S+ - cannot reach the service: The NAS answered with an error \(HTTP 502\)$/)
    .waitFor();
});
