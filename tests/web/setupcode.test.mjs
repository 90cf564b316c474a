// After the server set a damaged state file aside, the console's set-up form
// asks for the set-up code the server wrote to its data folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { startServer, launchBrowser } from "./support.mjs";

let server;
let browser;
before(async () => {
  server = await startServer({ state: "{" });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("the set-up form takes the code from the NAS and nothing else", async (t) => {
  const file = join(server.dir, "data", "setup-code");
  const code = readFileSync(file, "utf8").trim();
  const ctx = await browser.newContext();
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(server.base);

  const card = page.locator("form.signin");
  await card.getByText("No administrator account exists yet. Create one to start.").waitFor();
  await card.getByText("The NAS set its damaged state file aside.", { exact: false }).waitFor();
  await card.getByLabel("User name").fill("admin");
  await card.getByLabel("Password", { exact: true }).fill("correct horse");
  await card.getByLabel("Repeat password").fill("correct horse");
  await card.getByLabel("Set-up code").fill("aaaa-bbbb-cccc");
  await card.getByRole("button", { name: "Create account and sign in" }).click();
  await card.locator(".error").getByText(`enter the set-up code from the file ${file} on the NAS`).waitFor();
  const status = await (await fetch(server.base + "api/auth/status")).json();
  assert.equal(status.setup_required, true, "a wrong code must not create the account");

  await card.getByLabel("Set-up code").fill(code);
  await card.getByRole("button", { name: "Create account and sign in" }).click();
  await page.locator("#user").getByText("signed in as admin").waitFor();
  assert.equal(existsSync(file), false, "the code is used once");
});
