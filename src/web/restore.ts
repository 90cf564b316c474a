// The restore form: where a stored backup goes (host, node, storage, VMID) and
// how (thin, new MAC addresses, over an existing VM). The restore itself runs
// on the NAS and shows in Activity.

import { api } from "./api";
import { dialog, el, errorText, field, markBad, timeText, toast } from "./dom";
import { humanBytes, restoreProblem } from "./logic";
import { hostName, loadHosts, nav, state } from "./state";

export interface RestoreSource {
  id: string;
  vmid: number;
  name: string;
  type: string;
  host_id: number;
  time: string;
}

interface Storage {
  storage: string;
  type: string;
  avail: number;
}

// Fills a select with options; the previous choice stays chosen when it is
// still offered.
function fill(sel: HTMLSelectElement, options: [string, string][], wanted = sel.value): void {
  sel.replaceChildren(...options.map(([value, text]) => el("option", { value }, text)));
  if (options.some(([v]) => v === wanted)) sel.value = wanted;
}

export async function openRestoreForm(b: RestoreSource): Promise<void> {
  if (state.hosts.length === 0) await loadHosts();
  if (state.hosts.length === 0) {
    toast("Add a Proxmox host first.", 6, "error");
    return;
  }
  const isCT = b.type === "lxc";
  const host = el("select", { name: "host_id" });
  fill(
    host,
    state.hosts.map((h) => [String(h.id), hostName(h.id)]),
    String(state.hosts.some((h) => h.id === b.host_id) ? b.host_id : state.hosts[0].id),
  );
  const node = el("select", { name: "node" });
  const storage = el("select", { name: "storage" });
  const vmid = el("input", { name: "vmid", className: "num", value: String(b.vmid), inputMode: "numeric" });
  const thin = el("input", { type: "checkbox", name: "thin", checked: true });
  const unique = el("input", { type: "checkbox", name: "unique" });
  const force = el("input", { type: "checkbox", name: "force" });
  const error = el("div", { className: "error", role: "alert" });
  const busy = el("div", { className: "busy-line", role: "status" });
  const save = el("button", { type: "submit" }, "Restore");
  const form = el(
    "form",
    { className: "form restore-form" },
    el("p", { className: "muted" }, `Backup of ${b.vmid}${b.name ? ` ${b.name}` : ""} from ${timeText(b.time)}`),
    field("Destination host", host),
    field("Node", node),
    field("Storage", storage, isCT ? "Storages that hold container volumes." : "Storages that hold VM disks."),
    field("New VMID", vmid),
    el("label", { className: "check" }, thin, "Thin provision"),
    el("label", { className: "check" }, unique, "Generate new MAC addresses for the VM"),
    el("label", { className: "check" }, force, "Restore over an existing VM with this ID"),
    error,
    busy,
    save,
  );
  const dlg = dialog(`Restore ${b.vmid}${b.name ? ` ${b.name}` : ""}`, form);
  dlg.box.classList.add("restore-window");
  form.addEventListener("input", () => (error.textContent = ""));

  // Lists of the host and node chosen; an answer for an earlier choice is dropped.
  let asked = 0;
  const loadStorages = async () => {
    const ask = ++asked;
    storage.replaceChildren();
    if (!node.value) return;
    busy.textContent = "listing storages…";
    try {
      const q = `node=${encodeURIComponent(node.value)}&content=${isCT ? "rootdir" : "images"}`;
      const list = (await api<Storage[]>("GET", `/api/hosts/${host.value}/storages?${q}`)) ?? [];
      if (ask !== asked) return;
      fill(
        storage,
        list.map((s) => [s.storage, `${s.storage} (${s.type}, ${humanBytes(s.avail)} free)`]),
      );
      if (list.length === 0) error.textContent = "This node has no storage for this backup.";
    } catch (e) {
      if (ask === asked) error.textContent = `cannot list the storages: ${errorText(e)}`;
    } finally {
      if (ask === asked) busy.textContent = "";
    }
  };
  const loadNodes = async () => {
    const ask = ++asked;
    node.replaceChildren();
    storage.replaceChildren();
    busy.textContent = "listing nodes…";
    try {
      const list = (await api<string[]>("GET", `/api/hosts/${host.value}/nodes`)) ?? [];
      if (ask !== asked) return;
      fill(node, list.map((n) => [n, n]));
      busy.textContent = "";
      await loadStorages();
    } catch (e) {
      if (ask === asked) {
        busy.textContent = "";
        error.textContent = `cannot list the nodes: ${errorText(e)}`;
      }
    }
  };
  host.addEventListener("change", loadNodes);
  node.addEventListener("change", loadStorages);

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    const problem = restoreProblem(vmid.value, storage.value);
    if (problem) {
      error.textContent = problem.text;
      const at = problem.field === "vmid" ? vmid : storage;
      markBad(at);
      at.focus();
      return;
    }
    const target = Number(vmid.value.trim());
    if (
      force.checked &&
      !confirm(
        `Restore over VM ${target} on ${hostName(Number(host.value))}? Its disks and configuration are replaced by ` +
          "the backup's; what it holds now is lost.",
      )
    ) {
      return;
    }
    save.disabled = true;
    dlg.busy = true;
    busy.textContent = "starting…";
    try {
      const r = await api<{ note?: string }>("POST", "/api/restore", {
        backup_id: b.id,
        backup_vmid: b.vmid,
        host_id: Number(host.value),
        vmid: target,
        storage: storage.value,
        thin: thin.checked,
        unique: unique.checked,
        force: force.checked,
      });
      dlg.busy = false;
      dlg.close();
      toast(r?.note || "Restore started; watch Activity.", 6);
      nav.show("Activity");
    } catch (e) {
      error.textContent = errorText(e);
    } finally {
      save.disabled = false;
      dlg.busy = false;
      busy.textContent = "";
    }
  });
  await loadNodes();
}
