// The console's entry point. It reads the boot data the server puts into the
// page, then offers the account set-up or the sign-in, and shows who is signed in.

import { api, ApiError } from "./api";

interface Boot {
  setup_required: boolean;
  version: string;
}

interface AuthStatus {
  version: string;
  setup_required: boolean;
  authenticated: boolean;
  user: string;
}

declare global {
  interface Window {
    TNVK_BOOT?: Boot;
  }
}

const root = document.getElementById("app") as HTMLElement;

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<HTMLElementTagNameMap[K]> = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
}

function credentialsForm(title: string, action: string, path: string): void {
  const user = el("input", { name: "username", autocomplete: "username" });
  const pass = el("input", { name: "password", type: "password", autocomplete: "current-password" });
  const error = el("div", { className: "error" });
  const form = el(
    "form",
    {},
    el("h2", {}, title),
    el("label", {}, "Username"),
    user,
    el("label", {}, "Password"),
    pass,
    el("button", { type: "submit" }, action),
    error,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    try {
      await api("POST", path, { username: user.value, password: pass.value });
      await refresh();
    } catch (e) {
      error.textContent = e instanceof ApiError ? e.message : String(e);
    }
  });
  root.replaceChildren(form);
  user.focus();
}

function signedIn(status: AuthStatus): void {
  const out = el("button", { type: "button" }, "Sign out");
  out.addEventListener("click", async () => {
    await api("POST", "api/auth/logout");
    await refresh();
  });
  root.replaceChildren(el("h2", {}, "Signed in"), el("p", {}, `You are signed in as ${status.user}.`), out);
}

async function refresh(): Promise<void> {
  const status = await api<AuthStatus>("GET", "api/auth/status");
  (document.getElementById("version") as HTMLElement).textContent = status.version;
  if (status.setup_required) {
    credentialsForm("Create the administrator account", "Create account", "api/auth/setup");
  } else if (!status.authenticated) {
    credentialsForm("Sign in", "Sign in", "api/auth/login");
  } else {
    signedIn(status);
  }
}

const boot = window.TNVK_BOOT;
if (boot) {
  (document.getElementById("version") as HTMLElement).textContent = boot.version;
}
refresh().catch((e) => {
  root.textContent = `The server cannot be reached: ${e}`;
});
