// The Hosts tab: the Proxmox hosts with their guests, the selection that a new
// backup task starts from, the LAN scan, and the forms that add a host or change
// its SSH login.

import { api } from "./api";
import { button, dialog, el, errorText, field, markBad, pill, toast, toastError } from "./dom";
import { addFieldsAtFault, authorizedKeysFile, guestSize, sshUserFor } from "./logic";
import { guestKey, hostName, loadHosts, publicKey, refreshGuests, state, type Host, type Target } from "./state";
import { openJobForm } from "./tasks";

let view: HTMLElement | null = null;

export async function renderHosts(root: HTMLElement): Promise<void> {
  view = root;
  const scanBox = el("div", { className: "scan" });
  const count = el("span", { className: "selcount" });
  const fromSel = button("Create backup task from selection", () => {
    openJobForm(null, selectedTargets());
  });
  fromSel.id = "from-selection";
  const subnet = el("input", {
    name: "subnet",
    placeholder: "all local subnets",
    title: "Optional: the subnet to scan, e.g. 192.168.1.0/24",
  });
  subnet.setAttribute("aria-label", "Subnet to scan (optional)");
  const scanForm = el("form", { className: "scan-form" }, el("button", { type: "submit" }, "Scan LAN"), subnet);
  scanForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    scan(scanBox, subnet);
  });
  const bar = el(
    "div",
    { className: "toolbar" },
    scanForm,
    button("Add by IP", () => openAddForm("")),
    fromSel,
    count,
  );
  const table = el("div", { className: "hosts-table" });
  root.append(el("h2", {}, "Proxmox hosts"), bar, scanBox, table);
  await loadHosts();
  drawTable();
  for (const h of state.hosts) {
    checkSsh(h.id);
  }
  await refreshAllGuests();
}

export async function refreshAllGuests(): Promise<void> {
  await Promise.all(
    state.hosts.map(async (h) => {
      await refreshGuests(h.id);
      drawTable();
    }),
  );
}

async function checkSsh(id: number): Promise<void> {
  try {
    const r = await api<{ ok: boolean; detail: string }>("GET", `/api/hosts/${id}/ssh`);
    state.ssh.set(id, r.ok ? { text: "ready", detail: r.detail } : { text: "login failed", detail: r.detail });
  } catch (e) {
    state.ssh.set(id, { text: "unknown", detail: errorText(e) });
  }
  drawTable();
}

export function selectedTargets(): Target[] {
  const out: Target[] = [];
  for (const h of state.hosts) {
    for (const g of state.guests.get(h.id)?.list ?? []) {
      if (state.selected.has(guestKey(h.id, g.vmid)) && !g.template) {
        out.push({ vmid: g.vmid, name: g.name, node: g.node, type: g.type, host_id: h.id });
      }
    }
  }
  return out;
}

function drawTable(): void {
  if (!view || !view.isConnected) return;
  const table = view.querySelector(".hosts-table") as HTMLElement;
  const n = selectedTargets().length;
  (view.querySelector("#from-selection") as HTMLButtonElement).disabled = n === 0;
  (view.querySelector(".selcount") as HTMLElement).textContent =
    n === 0 ? "" : `${n} guest${n === 1 ? "" : "s"} selected`;
  if (state.hosts.length === 0) {
    table.replaceChildren(el("p", { className: "empty" }, "No Proxmox host added yet. Scan the LAN or add one by its IP address."));
    return;
  }
  const t = el(
    "table",
    { className: "grid" },
    el(
      "thead",
      {},
      el("tr", {}, ...["", "", "Host", "Address", "Proxmox VE", "SSH", ""].map((h) => el("th", { scope: "col" }, h))),
    ),
  );
  for (const h of state.hosts) t.append(hostRows(h));
  table.replaceChildren(t);
}

function hostRows(h: Host): HTMLTableSectionElement {
  const body = el("tbody", { className: "host" });
  body.dataset.host = String(h.id);
  const g = state.guests.get(h.id);
  const guests = g?.list ?? [];
  const tickable = guests.filter((x) => !x.template);
  const ticked = tickable.filter((x) => state.selected.has(guestKey(h.id, x.vmid)));
  const collapsed = state.collapsed.has(h.id);

  const all = el("input", { type: "checkbox", title: "Select all guests of this host" });
  all.checked = tickable.length > 0 && ticked.length === tickable.length;
  all.indeterminate = ticked.length > 0 && ticked.length < tickable.length;
  all.disabled = tickable.length === 0;
  all.addEventListener("change", () => {
    for (const x of tickable) {
      const k = guestKey(h.id, x.vmid);
      if (all.checked) state.selected.add(k);
      else state.selected.delete(k);
    }
    drawTable();
  });
  const fold = button(collapsed ? "▸" : "▾", () => {
    if (collapsed) state.collapsed.delete(h.id);
    else state.collapsed.add(h.id);
    drawTable();
  }, "fold");
  fold.title = collapsed ? "Show the guests" : "Hide the guests";
  const ssh = state.ssh.get(h.id);
  const sshCell = el("td", { className: "ssh" }, ssh ? ssh.text : "…");
  if (ssh?.detail) sshCell.title = ssh.detail;
  if (ssh) sshCell.classList.add(ssh.text === "ready" ? "ok" : ssh.text === "unknown" ? "muted" : "bad");
  body.append(
    el(
      "tr",
      { className: "host-row" },
      el("td", {}, fold),
      el("td", {}, all),
      el("td", {}, el("strong", {}, hostName(h.id))),
      el("td", {}, `${h.address}:${h.port}`),
      el("td", {}, h.version || "?"),
      sshCell,
      el(
        "td",
        { className: "actions" },
        button("Change", () => openSshForm(h)),
        button("Remove", () => removeHost(h), "danger"),
      ),
    ),
  );
  if (collapsed) return body;
  // The guests have columns of their own, named in a row of their own.
  if (guests.length) {
    body.append(
      el(
        "tr",
        { className: "guest-head" },
        ...["", "", "Guest", "Type", "Status", "Disk size", ""].map((t) => el("th", { scope: "col" }, t)),
      ),
    );
  }
  if (g?.error) {
    body.append(el("tr", {}, el("td", {}), el("td", { colSpan: 6, className: "error" }, `cannot list the guests: ${g.error}`)));
  }
  if (!g) body.append(el("tr", {}, el("td", {}), el("td", { colSpan: 6, className: "muted" }, "loading guests…")));
  for (const x of guests) {
    const k = guestKey(h.id, x.vmid);
    const box = el("input", { type: "checkbox", disabled: x.template, checked: state.selected.has(k) });
    box.dataset.guest = k;
    box.addEventListener("change", () => {
      if (box.checked) state.selected.add(k);
      else state.selected.delete(k);
      drawTable();
    });
    const row = el(
      "tr",
      { className: x.template ? "guest template" : "guest" },
      el("td", {}),
      el("td", {}, box),
      el("td", {}, `${x.vmid} ${x.name}`, x.template ? el("small", {}, " (template)") : null),
      el("td", {}, `${x.type === "lxc" ? "container" : "VM"} on ${x.node}`),
      el("td", {}, pill(x.status || "?", x.status === "running" ? "ok" : "muted")),
      el("td", { className: "size" }, guestSize(x.type, x.maxdisk)),
      el("td", {}),
    );
    body.append(row);
  }
  return body;
}

async function removeHost(h: Host): Promise<void> {
  if (!confirm("Remove this host? Stored backups are kept.")) return;
  try {
    await api("DELETE", `/api/hosts/${h.id}`);
    state.guests.delete(h.id);
    for (const k of [...state.selected]) if (k.startsWith(`${h.id}:`)) state.selected.delete(k);
    await loadHosts();
    drawTable();
  } catch (e) {
    toastError(e);
  }
}

// Scans the subnet typed in the field, or every subnet of the NAS when it is empty.
async function scan(box: HTMLElement, input: HTMLInputElement): Promise<void> {
  const subnet = input.value.trim();
  box.replaceChildren(el("p", { className: "muted" }, "Scanning the LAN for Proxmox hosts…"));
  try {
    const r = await api<{ subnets: string[]; found: { address: string; port: number; name: string }[] }>(
      "GET",
      subnet ? `/api/discover?cidr=${encodeURIComponent(subnet)}` : "/api/discover",
    );
    const list = el("ul", { className: "found" });
    for (const f of r.found ?? []) {
      const known = state.hosts.some((h) => h.address === f.address);
      list.append(
        el(
          "li",
          {},
          el("strong", {}, f.address),
          ` ${f.name ?? ""} `,
          known ? el("span", { className: "muted" }, "already added") : button("Add", () => openAddForm(f.address)),
        ),
      );
    }
    box.replaceChildren(
      el("p", {}, `scanned ${(r.subnets ?? []).join(", ")}`),
      (r.found ?? []).length ? list : el("p", {}, "No Proxmox hosts answered on port 8006."),
    );
  } catch (e) {
    box.replaceChildren();
    toastError(e);
    if (subnet) markBad(input);
  }
}

// The choice between a password login and the app's key, with the key shown
// for copying when it is chosen, and the file of the SSH user it goes into.
function sshChoice(passwordLabel: string, sshUser: () => string): {
  node: HTMLElement;
  select: HTMLSelectElement;
  value: () => string;
  userChanged: () => void;
} {
  const sel = el(
    "select",
    { name: "ssh_auth" },
    el("option", { value: "password" }, passwordLabel),
    el("option", { value: "key" }, "The app's SSH key"),
  );
  const keyBox = el("div", { className: "keybox", hidden: true });
  const hint = el("small", { className: "key-hint" });
  const userChanged = () => {
    hint.textContent = `Add this key to "${authorizedKeysFile(sshUser())}" on the host:`;
  };
  userChanged();
  sel.addEventListener("change", async () => {
    keyBox.hidden = sel.value !== "key";
    if (sel.value !== "key" || keyBox.childElementCount) return;
    try {
      const key = await publicKey();
      const area = el("textarea", { readOnly: true, rows: 3, value: key });
      keyBox.append(
        hint,
        area,
        button("Copy", async () => {
          try {
            await navigator.clipboard.writeText(key);
            toast("Copied.");
          } catch {
            area.select();
            document.execCommand("copy");
          }
        }),
      );
    } catch (e) {
      toastError(e);
    }
  });
  return { node: el("div", {}, field("SSH login", sel), keyBox), select: sel, value: () => sel.value, userChanged };
}

export function openAddForm(address: string): void {
  const addr = el("input", { name: "address", value: address, placeholder: "192.0.2.10" });
  const port = el("input", { name: "port", value: "8006", inputMode: "numeric" });
  const user = el("input", { name: "username", value: "root@pam" });
  const pass = el("input", { name: "password", type: "password" });
  const tls = el("input", { type: "checkbox", name: "verify_tls" });
  const ssh = sshChoice("Password (the same as above)", () => sshUserFor(user.value.trim()));
  user.addEventListener("input", ssh.userChanged);
  const error = el("div", { className: "error", role: "alert" });
  const busy = el("div", { className: "busy-line", role: "status" });
  const save = el("button", { type: "submit" }, "Add host");
  const form = el(
    "form",
    { className: "form" },
    field("Address", addr),
    field("Port", port),
    field("User name", user),
    field("Password", pass),
    el("label", { className: "check" }, tls, "Verify TLS certificate"),
    ssh.node,
    error,
    busy,
    save,
  );
  const dlg = dialog("Add a Proxmox host", form);
  // An error goes as soon as the user changes something.
  form.addEventListener("input", () => (error.textContent = ""));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    if (!addr.value.trim()) {
      error.textContent = "Type the address of the Proxmox host.";
      markBad(addr);
      addr.focus();
      return;
    }
    if (!pass.value) {
      error.textContent = "Type the password of the Proxmox user.";
      markBad(pass);
      pass.focus();
      return;
    }
    save.disabled = true;
    dlg.busy = true;
    busy.textContent = "connecting…";
    try {
      const r = await api<{ id: number; version: string; ssh_ok: boolean; ssh_detail: string }>("POST", "/api/hosts", {
        address: addr.value.trim(),
        port: Number(port.value) || 8006,
        username: user.value.trim(),
        password: pass.value,
        verify_tls: tls.checked,
        ssh_auth: ssh.value(),
      });
      dlg.busy = false;
      dlg.close();
      if (r.ssh_ok) toast(`Connected to Proxmox VE ${r.version}; SSH login works.`, 6);
      else toast(`Connected to Proxmox VE ${r.version}, but SSH refused the login: ${r.ssh_detail}`, 12, "error");
      await loadHosts();
      drawTable();
      checkSsh(r.id);
      await refreshGuests(r.id);
      drawTable();
    } catch (e) {
      const msg = errorText(e);
      if (!dlg.box.isConnected) {
        toastError(e, 8);
        return;
      }
      error.textContent = msg;
      const inputs = { address: addr, port, username: user, password: pass };
      const bad = addFieldsAtFault(msg);
      for (const k of bad) markBad(inputs[k]);
      if (bad.length) inputs[bad[bad.length - 1]].focus();
    } finally {
      save.disabled = false;
      dlg.busy = false;
      busy.textContent = "";
    }
  });
  addr.focus();
}

function openSshForm(h: Host): void {
  const user = el("input", { name: "ssh_user", value: h.ssh_user || "root" });
  const pass = el("input", { name: "ssh_password", type: "password" });
  const ssh = sshChoice("Password", () => user.value.trim() || "root");
  user.addEventListener("input", ssh.userChanged);
  const passField = field("Password", pass);
  ssh.select.addEventListener("change", () => {
    passField.hidden = ssh.value() === "key";
  });
  const error = el("div", { className: "error", role: "alert" });
  const busy = el("div", { className: "busy-line", role: "status" });
  const save = el("button", { type: "submit" }, "Save");
  const form = el("form", { className: "form" }, field("SSH user", user), ssh.node, passField, error, busy, save);
  const dlg = dialog(`SSH login for ${hostName(h.id)}`, form);
  form.addEventListener("input", () => (error.textContent = ""));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    if (ssh.value() !== "key" && !pass.value) {
      error.textContent = "Type the SSH password.";
      markBad(pass);
      pass.focus();
      return;
    }
    save.disabled = true;
    dlg.busy = true;
    // The server tries the login before it keeps it; a wrong password takes a while.
    busy.textContent = "checking…";
    try {
      await api("POST", `/api/hosts/${h.id}/ssh`, {
        ssh_user: user.value.trim(),
        ssh_auth: ssh.value(),
        ssh_password: pass.value,
      });
      dlg.busy = false;
      dlg.close();
      toast("SSH login works.");
      checkSsh(h.id);
    } catch (e) {
      if (!dlg.box.isConnected) {
        toastError(e, 8);
        return;
      }
      error.textContent = errorText(e);
      if (ssh.value() !== "key") markBad(pass);
    } finally {
      save.disabled = false;
      dlg.busy = false;
      busy.textContent = "";
    }
  });
}
