// The Settings tab (host load, whether sign-in is required, the account) and
// the About tab.

import { api } from "./api";
import { el, field, toast, toastError } from "./dom";
import { state, type AuthStatus } from "./state";

export async function renderSettings(root: HTMLElement): Promise<void> {
  const [settings, status] = await Promise.all([
    api<{ host_load: string }>("GET", "/api/settings"),
    api<AuthStatus>("GET", "/api/auth/status"),
  ]);
  state.status = status;

  const load = el(
    "select",
    { name: "host_load" },
    el("option", { value: "normal" }, "Normal - fastest (6 parallel workers per disk)"),
    el("option", { value: "low" }, "Low - quieter, slower full backups (2 workers)"),
  );
  load.value = settings?.host_load === "low" ? "low" : "normal";
  load.addEventListener("change", async () => {
    try {
      await api("POST", "/api/settings", { host_load: load.value });
      toast("Saved.");
    } catch (e) {
      toastError(e);
      load.value = load.value === "low" ? "normal" : "low";
    }
  });

  root.append(
    el("h2", {}, "Load on the Proxmox hosts"),
    el("div", { className: "card" }, field("Load on the Proxmox hosts", load)),
    el("h2", {}, "Sign-in"),
    el("div", { className: "card" }, signInBox(status)),
    el("h2", {}, "Account"),
    accountForm(status),
  );
}

function signInBox(st: AuthStatus): HTMLElement {
  const box = el("input", { type: "checkbox", name: "login_required", checked: !st.login_disabled });
  // Only through DSM can sign-in be switched off; switching it back on is always allowed.
  box.disabled = !st.via_dsm && !st.login_disabled;
  const current = el("input", { type: "password", name: "login_current", autocomplete: "current-password" });
  const needsPassword = !st.password_reset;
  const currentField = field("Current password", current);
  currentField.hidden = true;
  const apply = el("button", { type: "button", hidden: true }, "Switch sign-in off");
  box.addEventListener("change", async () => {
    if (!box.checked && needsPassword) {
      currentField.hidden = false;
      apply.hidden = false;
      current.focus();
      return;
    }
    await send(box.checked, "");
  });
  apply.addEventListener("click", () => send(false, current.value));
  const send = async (required: boolean, pw: string) => {
    try {
      await api("POST", "/api/auth/login-required", { required, current: pw });
      toast(required ? "Sign-in is required again." : "Sign-in is switched off.");
      currentField.hidden = true;
      apply.hidden = true;
      current.value = "";
    } catch (e) {
      box.checked = !required;
      toastError(e);
    }
  };
  return el(
    "div",
    {},
    el("label", { className: "check" }, box, "Require sign-in with the app's own username and password"),
    box.disabled ? el("small", { className: "muted" }, "This can only be switched off when the app is opened from DSM.") : null,
    currentField,
    apply,
  );
}

function accountForm(st: AuthStatus): HTMLElement {
  const reset = st.password_reset;
  const user = el("input", { name: "account_user", value: st.account || "", autocomplete: "username" });
  const current = el("input", { type: "password", name: "account_current", autocomplete: "current-password" });
  const pw1 = el("input", { type: "password", name: "account_new", autocomplete: "new-password" });
  const pw2 = el("input", { type: "password", name: "account_repeat", autocomplete: "new-password" });
  const error = el("div", { className: "error", role: "alert" });
  const save = el("button", { type: "submit" }, "Save account");
  const form = el(
    "form",
    { className: "card form" },
    field("User name", user),
    reset ? null : field("Current password", current),
    field("New password", pw1, "Leave empty to keep the password."),
    field("Repeat the new password", pw2),
    error,
    save,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    if (pw1.value !== pw2.value) {
      error.textContent = "The new passwords do not match.";
      return;
    }
    save.disabled = true;
    try {
      await api("POST", "/api/auth/account", { current: current.value, username: user.value.trim(), password: pw1.value });
      current.value = pw1.value = pw2.value = "";
      toast("Account saved.");
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      save.disabled = false;
    }
  });
  return form;
}

export function renderAbout(root: HTMLElement): void {
  root.append(
    el(
      "div",
      { className: "card about" },
      el("img", { src: "icon.png", alt: "", width: 96, height: 96 }),
      el("h2", {}, `tarnvik ${state.version}`),
      el(
        "p",
        {},
        "tarnvik backs up the virtual machines and containers of your Proxmox VE hosts to this NAS. " +
          "Each backup reads only what changed since the last one and stores every block once, " +
          "so many versions take little space.",
      ),
      el("h3", {}, "Getting started"),
      el(
        "ol",
        {},
        el("li", {}, "Under Hosts, scan the LAN or add a Proxmox host by its address and root login."),
        el("li", {}, "Tick the guests to protect and create a backup task from the selection."),
        el("li", {}, "Pick when it runs and how many versions to keep; watch the runs under Activity."),
        el("li", {}, "Check the stored backups for damage from time to time under Backups."),
      ),
      el(
        "p",
        { className: "muted" },
        "This software comes without any warranty. Test that your backups can be restored before you rely on them.",
      ),
    ),
  );
}
