// What the page keeps in memory while it is open (nothing goes to browser storage).

import { api } from "./api";
import type { Retention } from "./logic";

export interface Host {
  id: number;
  name: string;
  address: string;
  port: number;
  version: string;
  verify_tls: boolean;
  ssh_user: string;
  ssh_auth?: string;
}

export interface Guest {
  vmid: number;
  name: string;
  node: string;
  type: string; // "qemu" or "lxc"
  status: string;
  maxdisk: number;
  template: boolean;
}

export interface Target {
  vmid: number;
  name: string;
  node: string;
  type: string;
  host_id: number;
}

export interface Job {
  id: number;
  name: string;
  host_id: number;
  targets: Target[];
  schedule: string;
  after_job_id?: number;
  after_restore_id?: number;
  keep_last: number;
  retention?: Retention;
  retention_summary?: string;
  mode: string;
  enabled: boolean;
  next_run?: number;
  running?: boolean;
}

export interface AuthStatus {
  version: string;
  setup_required: boolean;
  authenticated: boolean;
  user: string;
  account: string;
  login_disabled: boolean;
  via_dsm: boolean;
  password_reset: boolean;
  setup_code?: boolean;
}

export interface GuestList {
  list: Guest[];
  error: string;
  busy: boolean;
}

export const state = {
  version: "",
  status: null as AuthStatus | null,
  hosts: [] as Host[],
  jobs: [] as Job[],
  guests: new Map<number, GuestList>(),
  collapsed: new Set<number>(),
  selected: new Set<string>(), // "hostID:vmid"
  ssh: new Map<number, { text: string; detail: string }>(),
  publicKey: "",
};

// Set by the page's entry point: opens a tab by its name.
export const nav = { show: (_tab: string): void => {} };

export function guestKey(hostId: number, vmid: number): string {
  return `${hostId}:${vmid}`;
}

// A host as the user knows it: the name given when it was added, else its
// Proxmox node names once its guests are listed (the stored name is then only
// the address, which the address column shows already).
export function hostName(id: number): string {
  const h = state.hosts.find((x) => x.id === id);
  if (!h) return `host ${id}`;
  if (h.name && h.name !== h.address) return h.name;
  const nodes = [...new Set((state.guests.get(id)?.list ?? []).map((g) => g.node).filter(Boolean))];
  return nodes.length ? nodes.join(", ") : h.address;
}

export async function loadHosts(): Promise<void> {
  state.hosts = (await api<Host[]>("GET", "/api/hosts")) ?? [];
}

export async function loadJobs(): Promise<void> {
  state.jobs = (await api<Job[]>("GET", "/api/jobs")) ?? [];
}

// Refreshes one host's guests; a second call while one runs waits for nothing
// and returns, and a failure keeps the rows that were there.
export async function refreshGuests(hostId: number): Promise<void> {
  const g = state.guests.get(hostId) ?? { list: [], error: "", busy: false };
  state.guests.set(hostId, g);
  if (g.busy) return;
  g.busy = true;
  try {
    const list = (await api<Guest[]>("GET", `/api/hosts/${hostId}/guests`)) ?? [];
    g.list = list.sort((a, b) => a.vmid - b.vmid);
    g.error = "";
  } catch (e) {
    g.error = e instanceof Error ? e.message : String(e);
  } finally {
    g.busy = false;
  }
}

export async function publicKey(): Promise<string> {
  if (!state.publicKey) {
    const r = await api<{ public_key: string }>("GET", "/api/ssh/key");
    state.publicKey = r?.public_key ?? "";
  }
  return state.publicKey;
}
