// The Backups tab: the space the backups take, the store check, and the stored
// backups grouped by guest with their versions.

import { api } from "./api";
import { bar, button, el, timeText, toast, toastError } from "./dom";
import { drawExportedFiles, openExportDialog } from "./exports";
import { deletedText, humanBytes, readText } from "./logic";
import { nav } from "./state";

interface Backup {
  id: string;
  vmid: number;
  name: string;
  type: string;
  host: string;
  host_id: number;
  time: string;
  size: number;
  bytes_read: number;
  bytes_stored: number;
  incremental: boolean;
}

interface Usage {
  total: number;
  guests: Record<string, { vmid: number; name: string; stored: number; own: number }>;
  exclusive: Record<string, number>;
  volume_total: number;
  volume_free: number;
}

let view: HTMLElement | null = null;
const opened = new Set<number>();

export async function renderBackups(root: HTMLElement): Promise<void> {
  view = root;
  const check = button("Check backups for damage", async () => {
    try {
      const r = await api<{ note?: string }>("POST", "/api/repo/check");
      toast(r?.note || "Check started.", 6);
      nav.show("Activity");
    } catch (e) {
      toastError(e);
    }
  });
  root.append(
    el("h2", {}, "Space"),
    el("div", { className: "space" }),
    el("div", { className: "toolbar" }, check),
    el("h2", {}, "Stored backups"),
    el("div", { className: "backups" }),
    el("div", { className: "exported", hidden: true }),
  );
  await reload();
}

async function reload(): Promise<void> {
  const [usage, list] = await Promise.all([
    api<Usage>("GET", "/api/backups/usage").catch((e) => {
      toastError(e);
      return null;
    }),
    api<Backup[]>("GET", "/api/backups"),
  ]);
  if (!view || !view.isConnected) return;
  drawSpace(usage);
  drawList(list ?? [], usage);
  await drawExportedFiles(view.querySelector(".exported") as HTMLElement);
}

function drawSpace(u: Usage | null): void {
  const box = view!.querySelector(".space") as HTMLElement;
  if (!u) {
    box.replaceChildren();
    return;
  }
  const total = u.volume_total || 0;
  const other = Math.max(0, total - u.volume_free - u.total);
  const parts: [number, string, string][] = total
    ? [
        [u.total / total, "seg-backups", `backups ${humanBytes(u.total)}`],
        [other / total, "seg-other", `other data ${humanBytes(other)}`],
        [u.volume_free / total, "seg-free", `free ${humanBytes(u.volume_free)}`],
      ]
    : [];
  box.replaceChildren(
    bar(parts),
    el(
      "div",
      { className: "legend" },
      el("span", { className: "key seg-backups" }),
      ` backups ${humanBytes(u.total)} `,
      el("span", { className: "key seg-other" }),
      ` other data ${humanBytes(other)} `,
      el("span", { className: "key seg-free" }),
      ` free ${humanBytes(u.volume_free)}`,
    ),
    el(
      "p",
      { className: "usage-line" },
      u.total > 0
        ? `The backups take ${humanBytes(u.total)} in the shared folder tarnvik.`
        : "No backups stored yet.",
    ),
  );
}

function drawList(list: Backup[], u: Usage | null): void {
  const box = view!.querySelector(".backups") as HTMLElement;
  if (list.length === 0) {
    box.replaceChildren(el("p", { className: "empty" }, "No backups stored yet."));
    return;
  }
  const groups = new Map<number, Backup[]>();
  for (const b of [...list].sort((a, b) => Date.parse(b.time) - Date.parse(a.time))) {
    const g = groups.get(b.vmid) ?? [];
    g.push(b);
    groups.set(b.vmid, g);
  }
  const largest = Math.max(1, ...Object.values(u?.guests ?? {}).map((g) => g.stored));
  const t = el(
    "table",
    { className: "grid" },
    el(
      "thead",
      {},
      el("tr", {}, ...["", "VMID", "Name", "Host", "Versions", "Space", "Latest"].map((h) => el("th", {}, h))),
    ),
  );
  for (const [vmid, versions] of groups) {
    const latest = versions[0];
    const gu = u?.guests[String(vmid)];
    const isOpen = opened.has(vmid);
    const body = el("tbody", { className: "vm" });
    body.dataset.vmid = String(vmid);
    const space = el("td", {});
    if (gu) {
      const b = bar([[gu.stored / largest, "seg-backups", ""]]);
      b.title = `${humanBytes(gu.stored)} stored, ${humanBytes(gu.stored - gu.own)} shared with other guests, ${humanBytes(gu.own)} its own`;
      space.append(b);
    }
    body.append(
      el(
        "tr",
        { className: "group" },
        el(
          "td",
          {},
          button(isOpen ? "▾" : "▸", () => {
            if (isOpen) opened.delete(vmid);
            else opened.add(vmid);
            drawList(list, u);
          }, "fold"),
        ),
        el("td", {}, String(vmid)),
        el("td", {}, latest.name),
        el("td", {}, latest.host),
        el("td", {}, String(versions.length)),
        space,
        el("td", {}, timeText(latest.time)),
      ),
    );
    if (isOpen) {
      for (const b of versions) {
        const frees = u?.exclusive[b.id];
        const row = el(
          "tr",
          { className: "version" },
          el("td", {}),
          el("td", { colSpan: 2 }, timeText(b.time)),
          el("td", {}, humanBytes(b.size)),
          el("td", {}, b.bytes_read ? `${b.incremental ? "incremental" : "full"}, ${readText(b.bytes_read)}` : readText(0)),
          el("td", {}, frees !== undefined ? `frees ${humanBytes(frees)}` : ""),
          el(
            "td",
            { className: "actions" },
            b.type === "lxc"
              ? null
              : button("Export…", () =>
                  openExportDialog(b, () => drawExportedFiles(view!.querySelector(".exported") as HTMLElement)),
                ),
            button("Delete", () => deleteBackup(b), "danger"),
          ),
        );
        row.dataset.backup = b.id;
        body.append(row);
      }
    }
    t.append(body);
  }
  box.replaceChildren(t);
}

async function deleteBackup(b: Backup): Promise<void> {
  if (!confirm("Delete this backup? This cannot be undone.")) return;
  try {
    const r = await api<{ freed_bytes?: number; pending_bytes?: number }>(
      "DELETE",
      `/api/backups/${encodeURIComponent(b.id)}`,
    );
    toast(deletedText(r?.freed_bytes ?? 0, r?.pending_bytes ?? 0), 8);
    await reload();
  } catch (e) {
    toastError(e);
  }
}
