"""What the host reports about itself, shared by the HTTPS API and pvesh:
version, nodes, cluster resources, storages and the task list."""

import os
import time

from .common import (PVE_RELEASE, PVE_REPOID, PVE_VERSION, GuestConfig, PveError, list_tasks,
                     parse_drive, parse_size, vm_disks)
from .pct import ct_running
from .qemu import vm_running
from .storage import storage_list


def version():
    return {"version": PVE_VERSION, "release": PVE_RELEASE, "repoid": PVE_REPOID}


def _meminfo():
    total = avail = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    total = int(line.split()[1]) * 1024
                elif line.startswith("MemAvailable:"):
                    avail = int(line.split()[1]) * 1024
    except OSError:
        pass
    return total, total - avail


def _uptime():
    try:
        with open("/proc/uptime") as f:
            return int(float(f.read().split()[0]))
    except OSError:
        return 0


def nodes(host, fingerprint=""):
    total, used = _meminfo()
    st = os.statvfs(host.dev)
    entry = {"node": host.node(), "status": "online", "type": "node", "id": "node/" + host.node(),
             "level": "", "cpu": 0.01, "maxcpu": os.cpu_count() or 1, "mem": used, "maxmem": total,
             "disk": (st.f_blocks - st.f_bavail) * st.f_frsize, "maxdisk": st.f_blocks * st.f_frsize,
             "uptime": _uptime()}
    if fingerprint:
        entry["ssl_fingerprint"] = fingerprint
    return [entry]


def _qemu_entry(host, vmid):
    conf = GuestConfig.load(host.vm_conf(vmid))
    if conf is None:
        return None
    main = conf.main
    disks = vm_disks(main)
    boot = None
    order = main.get("boot", "")
    if order.startswith("order="):
        first = order[6:].split(";")[0]
        boot = next((d for d in disks if d[0] == first), None)
    if boot is None and disks:
        boot = disks[0]
    maxdisk = parse_size(boot[2].get("size", "0")) if boot else 0
    running = vm_running(host, vmid)
    e = {"id": "qemu/%d" % vmid, "type": "qemu", "vmid": vmid, "node": host.node(),
         # Proxmox names a VM without a name "VM <id>".
         "name": main.get("name") or "VM %d" % vmid,
         "status": "running" if running else "stopped",
         "maxdisk": maxdisk, "maxmem": int(main.get("memory", "512")) * 1024 * 1024,
         "maxcpu": int(main.get("cores", "1")) * int(main.get("sockets", "1")),
         "template": 1 if main.get("template") == "1" else 0,
         "cpu": 0, "mem": 0, "disk": 0, "diskread": 0, "diskwrite": 0, "netin": 0, "netout": 0,
         "uptime": 0}
    if main.get("lock"):
        e["lock"] = main["lock"]
    return e


def _lxc_entry(host, vmid):
    conf = GuestConfig.load(host.ct_conf(vmid))
    if conf is None:
        return None
    main = conf.main
    _, ropts = parse_drive(main.get("rootfs", "x"))
    e = {"id": "lxc/%d" % vmid, "type": "lxc", "vmid": vmid, "node": host.node(),
         "name": main.get("hostname") or "CT%d" % vmid,
         "status": "running" if ct_running(host, vmid) else "stopped",
         "maxdisk": parse_size(ropts.get("size", "0")), "maxmem": int(main.get("memory", "512")) * 1024 * 1024,
         "maxcpu": int(main.get("cores", "1")), "template": 1 if main.get("template") == "1" else 0,
         "cpu": 0, "mem": 0, "disk": 0, "diskread": 0, "diskwrite": 0, "netin": 0, "netout": 0,
         "uptime": 0}
    if main.get("lock"):
        e["lock"] = main["lock"]
    return e


def guests(host):
    out = []
    for vmid in host.vmids():
        e = _qemu_entry(host, vmid)
        if e:
            out.append(e)
    for vmid in host.ctids():
        e = _lxc_entry(host, vmid)
        if e:
            out.append(e)
    return out


def cluster_resources(host, type_=None, fingerprint=""):
    """/cluster/resources: guests (type "vm"), storages, nodes."""
    if type_ not in (None, "", "vm", "storage", "node", "sdn", "pool"):
        raise PveError("400 Parameter verification failed.\ntype: value '%s' does not have a value in the enumeration 'vm, storage, node, sdn'" % type_, 400)
    out = []
    if type_ in (None, "", "vm"):
        out += guests(host)
    if type_ in (None, "", "storage"):
        for s in storage_list(host):
            out.append({"id": "storage/%s/%s" % (host.node(), s["storage"]), "type": "storage",
                        "storage": s["storage"], "node": host.node(), "status": "available",
                        "plugintype": s["type"], "content": s["content"], "shared": s["shared"],
                        "disk": s["used"], "maxdisk": s["total"]})
    if type_ in (None, "", "node"):
        for n in nodes(host, fingerprint):
            out.append(n)
    return out


def node_known(host, node):
    return node in (host.node(), "localhost")


def tasks(host, params):
    """The task list with Proxmox's parameters (all optional, as text)."""
    def num(name, default=None):
        v = params.get(name)
        if v is None or v == "":
            return default
        try:
            return int(v)
        except ValueError:
            raise PveError("400 Parameter verification failed.\n%s: type check ('integer') failed - got '%s'" % (name, v), 400)

    source = params.get("source") or "archive"
    if source not in ("archive", "active", "all"):
        raise PveError("400 Parameter verification failed.\nsource: value '%s' does not have a value in the enumeration 'archive, active, all'" % source, 400)
    return list_tasks(host, vmid=num("vmid"), since=num("since"), until=num("until"),
                      limit=num("limit", 50), start=num("start", 0), source=source,
                      typefilter=params.get("typefilter"), userfilter=params.get("userfilter"),
                      errors=params.get("errors") in ("1", "true"), statusfilter=params.get("statusfilter"))


def now():
    return int(time.time())
