// The console's entry point: the boot data, the sign-in card, the header with
// its tabs, and the timers that keep the open tab current.

import { api, setSignInHandler } from "./api";
import { button, el, errorText, toastError } from "./dom";
import { nav, state, type AuthStatus } from "./state";
import { renderHosts, refreshAllGuests } from "./hosts";
import { renderTasks } from "./tasks";
import { renderStandby } from "./standby";
import { renderBackups } from "./backups";
import { renderActivity, reloadRuns } from "./activity";
import { renderSettings, renderAbout } from "./settings";
import { renderOverview, reloadOverview } from "./overview";

interface Boot {
  setup_required: boolean;
  version: string;
  setup_code?: boolean;
}

declare global {
  interface Window {
    TNVK_BOOT?: Boot;
  }
}

const TABS: [string, (root: HTMLElement) => void | Promise<void>][] = [
  ["Overview", renderOverview],
  ["Hosts", renderHosts],
  ["Tasks", renderTasks],
  ["Standby", renderStandby],
  ["Backups", renderBackups],
  ["Activity", renderActivity],
  ["Settings", renderSettings],
  ["About", renderAbout],
];

const main = document.getElementById("app") as HTMLElement;
const header = document.querySelector("header") as HTMLElement;
let current = "";
// Set-up needs the code the server wrote on the NAS (after its state file was damaged).
let setupCode = false;

function userLine(user: string): string {
  if (!user) return "";
  if (user === "dsm:DSM user") return "opened from DSM";
  const dsm = user.startsWith("dsm:");
  return `signed in as ${dsm ? user.slice(4) : user}${dsm ? " (DSM)" : ""}`;
}

function renderHeader(): void {
  const nav = document.getElementById("tabs") as HTMLElement;
  const who = document.getElementById("user") as HTMLElement;
  const out = document.getElementById("signout") as HTMLButtonElement;
  const user = state.status?.authenticated ? state.status.user : "";
  who.textContent = userLine(user);
  out.hidden = !user || user.startsWith("dsm:");
  nav.replaceChildren(
    ...(user
      ? TABS.map(([name]) => {
          const b = button(name, () => show(name), name === current ? "tab active" : "tab");
          b.dataset.tab = name;
          return b;
        })
      : []),
  );
}

// The open tab lives in the URL's fragment ("#tasks"), so that a reload keeps
// it and Back goes to the tab before.
function tabInUrl(): string | undefined {
  const want = decodeURIComponent(location.hash.slice(1)).toLowerCase();
  return TABS.find(([n]) => n.toLowerCase() === want)?.[0];
}

function show(name: string, replace = false): void {
  const tab = TABS.find(([n]) => n === name);
  if (!tab) return;
  current = name;
  const hash = `#${name.toLowerCase()}`;
  if (location.hash !== hash) {
    // The first tab shown replaces the entry, so Back leaves the page
    // rather than landing on a URL that shows the same tab again.
    if (replace) history.replaceState(history.state, "", hash);
    else location.hash = hash;
  }
  renderHeader();
  const root = el("section", { className: "tab-body" });
  root.dataset.tab = name;
  main.replaceChildren(root);
  Promise.resolve(tab[1](root)).catch(toastError);
}
nav.show = show;

export function currentTab(): string {
  return current;
}

function signIn(create: boolean, problem = "", name = ""): void {
  current = "";
  state.status = state.status ? { ...state.status, authenticated: false, user: "" } : null;
  renderHeader();
  const user = el("input", { name: "username", autocomplete: "username", value: name });
  const pass = el("input", {
    name: "password",
    type: "password",
    autocomplete: create ? "new-password" : "current-password",
  });
  const repeat = el("input", { name: "repeat", type: "password", autocomplete: "new-password" });
  const askCode = create && setupCode;
  const code = el("input", { name: "code", autocomplete: "off" });
  const error = el("div", { className: "error", role: "alert" });
  const submit = el("button", { type: "submit" }, create ? "Create account and sign in" : "Sign in");
  let foot = `tarnvik ${state.version}`;
  if (problem) foot += ` - cannot reach the service: ${problem}`;
  const form = el(
    "form",
    { className: "card signin" },
    el("h2", {}, create ? "Create the administrator account" : "Sign in"),
    el("p", {}, create ? "No administrator account exists yet. Create one to start." : "Sign in to continue."),
    el("label", {}, "User name", user),
    el("label", {}, "Password", pass),
    create ? el("label", {}, "Repeat password", repeat) : null,
    askCode
      ? el(
          "p",
          {},
          "The NAS set its damaged state file aside. Enter the set-up code that it wrote to the file named in its log (setup-code in its data folder).",
        )
      : null,
    askCode ? el("label", {}, "Set-up code", code) : null,
    submit,
    error,
    el("div", { className: "card-foot" }, foot),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    if (create && pass.value !== repeat.value) {
      error.textContent = "The passwords do not match.";
      return;
    }
    submit.disabled = true;
    try {
      await api("POST", create ? "/api/auth/setup" : "/api/auth/login", {
        username: user.value,
        password: pass.value,
        ...(askCode ? { code: code.value } : {}),
      });
      await start();
    } catch (e) {
      const msg = errorText(e);
      if (!create && msg.includes("No administrator account")) {
        signIn(true, "", user.value);
        return;
      }
      error.textContent = msg;
    } finally {
      submit.disabled = false;
    }
  });
  main.replaceChildren(form);
  (name ? pass : user).focus();
}

async function start(): Promise<void> {
  let st: AuthStatus;
  try {
    st = await api<AuthStatus>("GET", "/api/auth/status");
  } catch (e) {
    signIn(false, errorText(e));
    return;
  }
  state.status = st;
  if (st.version) state.version = st.version;
  setupCode = !!st.setup_code;
  if (st.setup_required) return signIn(true);
  if (!st.authenticated) return signIn(false);
  show(tabInUrl() ?? "Overview", true);
}

function init(): void {
  const who = el("span", { id: "user", className: "user" });
  const out = button("Sign out", async () => {
    try {
      await api("POST", "/api/auth/logout");
    } catch (e) {
      toastError(e);
    }
    signIn(false);
  });
  out.id = "signout";
  out.hidden = true;
  header.append(el("nav", { id: "tabs" }), who, out);
  setSignInHandler(() => {
    if (state.status?.authenticated || current) signIn(false);
  });

  window.addEventListener("hashchange", () => {
    if (!current) return; // the sign-in card: the tab opens after it
    const name = tabInUrl();
    if (!name) show("Overview", true);
    else if (name !== current) show(name);
  });

  const boot = window.TNVK_BOOT;
  state.version = boot?.version ?? "";
  setupCode = !!boot?.setup_code;
  if (boot?.setup_required) signIn(true);
  else start();

  setInterval(() => {
    if (current === "Activity") reloadRuns();
  }, 5000);
  setInterval(() => {
    if (current === "Hosts" && document.visibilityState === "visible") refreshAllGuests();
  }, 10000);
  setInterval(() => {
    if (current === "Overview" && document.visibilityState === "visible") reloadOverview().catch(toastError);
  }, 10000);
}

init();
