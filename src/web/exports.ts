// The export of a VM backup as an OVA file (the dialog with the VM's facts,
// the target and the controller) and the exported files of the Backups tab,
// with their download links and delete.

import { api, relative } from "./api";
import { button, dialog, el, field, timeText, toast, toastError } from "./dom";
import { humanBytes } from "./logic";

interface ExportInfo {
  container: boolean;
  name: string;
  cpus: number;
  memory_mb: number;
  efi: boolean;
  ostype: string;
  windows: boolean;
  disks: { key: string; size: number }[];
  nics: number;
  estimate: number;
  free: number;
  file: string;
}

interface ExportFile {
  name: string;
  size: number;
  modified: number;
}

// The backup whose export is asked for: its id, and its VMID, since backup
// ids are unique only per guest.
export interface ExportSource {
  id: string;
  vmid: number;
}

// The OVF holds one to four network cards, whatever the VM has.
export function nicCount(n: number): number {
  return Math.min(4, Math.max(1, n || 0));
}

// What to know before starting the VM on a desktop; `windows` and `uefi` are
// the hints that matter more for such a guest.
const HINTS: { text: string; windows?: boolean; uefi?: boolean }[] = [
  { text: "Copy the file to the computer first; the network cards are attached to NAT, so the VM reaches the network through the computer." },
  { text: "Windows guests: the disks become SATA or IDE disks, and Windows needs that driver at boot. If it stops with INACCESSIBLE_BOOT_DEVICE, export again with the IDE controller.", windows: true },
  { text: "Windows may ask for reactivation on the new hardware; with BitLocker, have the recovery key at hand.", windows: true },
  { text: "UEFI guests in VirtualBox: enable EFI in the VM's system settings if it does not boot.", uefi: true },
  { text: "Linux guests may name their network cards differently (for example enp0s3 instead of ens18); adjust the network configuration if there is no network." },
  { text: "Install the desktop's guest tools (VMware Tools or VirtualBox Guest Additions) for display and mouse." },
  { text: "Computers with Apple Silicon (M1 and later) cannot run these x86 VMs." },
];

function hintList(windows: boolean, uefi: boolean): HTMLElement {
  return el(
    "ul",
    { className: "hints" },
    ...HINTS.map((h) => {
      const li = el("li", {}, h.text);
      if ((h.windows && windows) || (h.uefi && uefi)) li.className = "warn";
      return li;
    }),
  );
}

function exportPath(b: ExportSource): string {
  return `/api/backups/${encodeURIComponent(b.id)}/export?vmid=${b.vmid}`;
}

// The export dialog of a VM backup; `done` runs after an export was started.
export async function openExportDialog(b: ExportSource, done?: () => void): Promise<void> {
  let info: ExportInfo;
  try {
    info = await api<ExportInfo>("GET", exportPath(b));
  } catch (e) {
    toastError(e);
    return;
  }
  const target = el(
    "select",
    { name: "target" },
    el("option", { value: "vmware" }, "VMware Workstation / Fusion"),
    el("option", { value: "virtualbox" }, "VirtualBox"),
  );
  const ide = el("option", { value: "ide" }, "IDE");
  // IDE holds at most 4 disks.
  ide.disabled = info.disks.length > 4;
  const controller = el("select", { name: "controller" }, el("option", { value: "sata" }, "SATA (recommended)"), ide);
  const facts = el(
    "dl",
    { className: "facts" },
    el("dt", {}, "CPUs"),
    el("dd", {}, String(info.cpus)),
    el("dt", {}, "Memory"),
    el("dd", {}, `${info.memory_mb} MB`),
    el("dt", {}, "Firmware"),
    el("dd", {}, info.efi ? "UEFI" : "BIOS"),
    el("dt", {}, "Disks"),
    el("dd", {}, info.disks.map((d) => `${d.key} (${humanBytes(d.size)})`).join(", ") || "none"),
    el("dt", {}, "Network cards"),
    el("dd", {}, String(nicCount(info.nics))),
    el("dt", {}, "Size"),
    el("dd", { className: "estimate" }, `at most about ${humanBytes(info.estimate)}, ${humanBytes(info.free)} free`),
  );
  const space =
    info.estimate > info.free
      ? el("p", { className: "warn space-warning" }, "The estimate is more than the free space in the exports folder; the export may run out of space.")
      : null;
  const result = el("p", { className: "export-result" });
  const error = el("div", { className: "error" });
  const start = el("button", { type: "submit" }, "Export");
  const form = el(
    "form",
    { className: "form export-form" },
    facts,
    space,
    field("For", target),
    field("Disk controller", controller),
    start,
    error,
    result,
    el("h3", {}, "Before starting it"),
    hintList(info.windows, info.efi),
  );
  const d = dialog(`Export ${info.name || `VM ${b.vmid}`} as OVA`, form);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    start.disabled = true;
    d.busy = true;
    try {
      const r = await api<{ note?: string; file?: string }>("POST", exportPath(b), {
        target: target.value,
        controller: controller.value,
      });
      result.textContent = `Exporting to ${r?.file ?? ""}; watch Activity.`;
      toast(r?.note || "export started; watch Activity", 6);
      done?.();
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      start.disabled = false;
      d.busy = false;
    }
  });
  if (info.container) {
    start.disabled = true;
    error.textContent = "containers cannot be exported; only VMs can";
  }
}

// Fills `box` with the exported files; hidden when there are none or the
// list cannot be had.
export async function drawExportedFiles(box: HTMLElement): Promise<void> {
  let files: ExportFile[];
  try {
    files = (await api<ExportFile[]>("GET", "/api/exports")) ?? [];
  } catch {
    files = [];
  }
  if (files.length === 0) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const t = el(
    "table",
    { className: "grid exports" },
    el("thead", {}, el("tr", {}, ...["Name", "Size", "Created", ""].map((h) => el("th", {}, h)))),
  );
  const body = el("tbody", {});
  for (const f of files) {
    const link = el("a", { href: relative(`/api/exports/${encodeURIComponent(f.name)}`), download: f.name }, "Download");
    const row = el(
      "tr",
      {},
      el("td", {}, f.name),
      el("td", {}, humanBytes(f.size)),
      el("td", {}, timeText(f.modified)),
      el(
        "td",
        { className: "actions" },
        link,
        button("Notes…", () => dialog("Before starting an exported VM", hintList(false, false))),
        button("Delete", () => deleteFile(f, box), "danger"),
      ),
    );
    row.dataset.file = f.name;
    body.append(row);
  }
  t.append(body);
  box.hidden = false;
  box.replaceChildren(el("h2", {}, "Exported files"), t);
}

async function deleteFile(f: ExportFile, box: HTMLElement): Promise<void> {
  if (!confirm(`Delete ${f.name}?`)) return;
  try {
    await api("DELETE", `/api/exports/${encodeURIComponent(f.name)}`);
    await drawExportedFiles(box);
  } catch (e) {
    toastError(e);
  }
}
