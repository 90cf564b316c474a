"""qm: the stand-in for Proxmox's VM tool. VMs are real QEMU processes;
snapshots are qcow2 internal snapshots plus configuration sections, as on a
Proxmox directory storage."""

import json
import os
import re
import subprocess
import sys
import time

from . import cliargs
from .common import (DISK_KEY_RE, SNAPSHOT_NAME_RE, GuestConfig, Host, PveError, agent_enabled, check_lock,
                     format_size, parse_drive, format_drive, parse_size, parse_vmid, task, vm_disks)
from .qemu import QmpError, agent_command, qmp_command, start_vm, stop_vm, vm_pid, vm_running

USAGE = """USAGE: qm <COMMAND> [ARGS] [OPTIONS]
       qm start <vmid> [--skiplock] [--timeout <n>]
       qm stop <vmid> [--skiplock] [--timeout <n>]
       qm shutdown <vmid> [--timeout <n>] [--forceStop] [--skiplock]
       qm suspend <vmid> | qm resume <vmid>
       qm status <vmid> | qm config <vmid> [--snapshot <name>] | qm list
       qm snapshot <vmid> <snapname> [--description <text>]
       qm delsnapshot <vmid> <snapname> [--force]
       qm rollback <vmid> <snapname> [--start]
       qm listsnapshot <vmid>
       qm unlock <vmid>
       qm resize <vmid> <disk> <size> [--skiplock]
       qm set <vmid> [--<key> <value>]... [--delete <keys>]
       qm destroy <vmid> [--purge] [--skiplock]
"""


def load(host, vmid):
    conf = GuestConfig.load(host.vm_conf(vmid))
    if conf is None:
        raise PveError("Configuration file 'nodes/%s/qemu-server/%d.conf' does not exist" % (host.node(), vmid))
    return conf


def run(args, what):
    res = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if res.returncode != 0:
        raise PveError("%s: %s" % (what, res.stdout.decode(errors="replace").strip()))
    return res.stdout.decode(errors="replace")




def cmd_start(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["timeout", "machine", "migratedfrom", "stateuri"], ["skiplock"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmstart", vmid):
        conf = load(host, vmid)
        check_lock(conf, skiplock=opts.get("skiplock"))
        start_vm(host, vmid)


def cmd_stop(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["timeout"], ["skiplock", "keepActive", "overrule-shutdown"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmstop", vmid):
        conf = load(host, vmid)
        check_lock(conf, skiplock=opts.get("skiplock"))
        stop_vm(host, vmid, timeout=int(opts.get("timeout", 10)))


def cmd_shutdown(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["timeout"], ["skiplock", "forceStop", "keepActive"])
    vmid = parse_vmid(vmid)
    timeout = int(opts.get("timeout", 600))
    with host.guest_lock(vmid), task(host, "qmshutdown", vmid):
        conf = load(host, vmid)
        check_lock(conf, skiplock=opts.get("skiplock"))
        pid = vm_pid(host, vmid)
        if pid is None:
            return
        if agent_enabled(conf.main) and _agent_shutdown(host, vmid):
            # A guest with a running agent (the Linux guest) shuts itself
            # down cleanly, as Proxmox asks it to.
            deadline = time.monotonic() + timeout
            while vm_running(host, vmid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if vm_running(host, vmid) and not opts.get("forceStop"):
                raise PveError("VM quit/powerdown failed - got timeout")
            stop_vm(host, vmid)
            return
        try:
            qmp_command(host, vmid, "system_powerdown")
        except QmpError as e:
            raise PveError("VM %d qmp command 'system_powerdown' failed - %s" % (vmid, e))
        # The stand-in guests run no operating system. They act on the power
        # button at once, unless DIR/dev/ID.noacpi says that this guest
        # ignores it (for tests of a guest that does not shut down).
        if os.path.exists(os.path.join(host.dev, "%d.noacpi" % vmid)):
            deadline = time.monotonic() + timeout
            while vm_running(host, vmid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if vm_running(host, vmid):
                if opts.get("forceStop"):
                    stop_vm(host, vmid)
                    return
                raise PveError("VM quit/powerdown failed - got timeout")
            return
        stop_vm(host, vmid, timeout=timeout)


def _agent_shutdown(host, vmid):
    """Asks the guest agent to power the guest off; False when no agent
    answers (the guest then gets the power button)."""
    if not os.path.exists(host.qga_socket(vmid)):
        return False
    try:
        agent_command(host, vmid, "guest-shutdown", sync_timeout=5, timeout=2, answer=False)
    except QmpError:
        return False
    return True


def cmd_suspend(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], [], ["skiplock", "todisk"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmsuspend", vmid):
        check_lock(load(host, vmid), skiplock=opts.get("skiplock"))
        if not vm_running(host, vmid):
            raise PveError("VM %d not running" % vmid)
        qmp_command(host, vmid, "stop")


def cmd_resume(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], [], ["skiplock", "nocheck"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmresume", vmid):
        load(host, vmid)
        if not vm_running(host, vmid):
            raise PveError("VM %d not running" % vmid)
        qmp_command(host, vmid, "cont")


def cmd_status(host, args):
    (vmid,), _ = cliargs.parse(args, ["vmid"], [], ["verbose"])
    vmid = parse_vmid(vmid)
    load(host, vmid)
    print("status: %s" % ("running" if vm_running(host, vmid) else "stopped"))


def cmd_config(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["snapshot"], ["current"])
    vmid = parse_vmid(vmid)
    conf = load(host, vmid)
    name = opts.get("snapshot", "")
    if name and name not in conf.sections:
        raise PveError("snapshot '%s' does not exist" % name)
    section = conf.sections[name]
    desc = conf.descriptions.get(name, [])
    if desc:
        print("description: %s" % "\n".join(desc))
    for key in sorted(section):
        print("%s: %s" % (key, section[key]))


def cmd_list(host, args):
    cliargs.parse(args, [], [], ["full"])
    print("%10s %-20s %-10s %-10s %-12s %-10s" % ("VMID", "NAME", "STATUS", "MEM(MB)", "BOOTDISK(GB)", "PID"))
    for vmid in host.vmids():
        conf = GuestConfig.load(host.vm_conf(vmid))
        if conf is None:
            continue
        disks = vm_disks(conf.main)
        size = parse_size(disks[0][2].get("size", "0")) if disks else 0
        pid = vm_pid(host, vmid)
        print("%10d %-20s %-10s %-10s %-12.2f %-10s" % (
            vmid, conf.main.get("name", "VM %d" % vmid), "running" if pid else "stopped",
            conf.main.get("memory", "512"), size / (1 << 30), pid or 0))


def _snapshot_disks(host, section):
    """The disks of a section that take part in snapshots: (key, path, format)."""
    out = []
    for key, volid, opts in vm_disks(section):
        path = host.volume_path(volid)
        out.append((key, path, host.volume_format(volid, opts)))
    return out


def cmd_snapshot(host, args):
    (vmid, name), opts = cliargs.parse(args, ["vmid", "snapname"], ["description"], ["vmstate"])
    vmid = parse_vmid(vmid)
    if not SNAPSHOT_NAME_RE.match(name) or name in ("current", "PENDING"):
        raise PveError("400 Parameter verification failed.\nsnapname: invalid format - invalid configuration ID '%s'" % name)
    with host.guest_lock(vmid), task(host, "qmsnapshot", vmid):
        conf = load(host, vmid)
        check_lock(conf)
        if name in conf.sections:
            raise PveError("snapshot name '%s' already used" % name)
        if opts.get("vmstate"):
            raise PveError("snapshots with RAM are not supported on this stand-in host")
        disks = _snapshot_disks(host, conf.main)
        for key, path, fmt in disks:
            if fmt != "qcow2":
                raise PveError("snapshot feature is not available")
        running = vm_running(host, vmid)
        done = []
        try:
            for key, path, fmt in disks:
                if running:
                    qmp_command(host, vmid, "blockdev-snapshot-internal-sync", {"device": "drive-" + key, "name": name})
                else:
                    run(["qemu-img", "snapshot", "-c", name, path], "snapshot of %s failed" % key)
                done.append((key, path))
        except (PveError, QmpError) as e:
            for key, path in done:
                if running:
                    try:
                        qmp_command(host, vmid, "blockdev-snapshot-delete-internal-sync", {"device": "drive-" + key, "name": name})
                    except QmpError:
                        pass
                else:
                    subprocess.run(["qemu-img", "snapshot", "-d", name, path], capture_output=True)
            raise PveError("snapshot create failed: %s" % (e.message if isinstance(e, PveError) else e))
        snap = {k: v for k, v in conf.main.items() if k != "lock"}
        snap["snaptime"] = str(int(time.time()))
        conf.sections[name] = snap
        desc = opts.get("description")
        conf.descriptions[name] = desc.split("\n") if desc else []
        conf.main["parent"] = name
        conf.save(host.vm_conf(vmid))


def cmd_delsnapshot(host, args):
    (vmid, name), opts = cliargs.parse(args, ["vmid", "snapname"], [], ["force"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmdelsnapshot", vmid):
        conf = load(host, vmid)
        check_lock(conf)
        if name not in conf.snapshots():
            raise PveError("snapshot '%s' does not exist" % name)
        snap = conf.sections[name]
        running = vm_running(host, vmid)
        for key, path, fmt in _snapshot_disks(host, snap):
            if not os.path.exists(path):
                continue
            try:
                if running and key in conf.main and parse_drive(conf.main[key])[0] == parse_drive(snap[key])[0]:
                    qmp_command(host, vmid, "blockdev-snapshot-delete-internal-sync", {"device": "drive-" + key, "name": name})
                else:
                    run(["qemu-img", "snapshot", "-d", name, path], "delete snapshot of %s failed" % key)
            except (PveError, QmpError) as e:
                if not opts.get("force"):
                    raise PveError(e.message if isinstance(e, PveError) else str(e))
        parent = snap.get("parent")
        for other in conf.snapshots():
            if conf.sections[other].get("parent") == name:
                if parent:
                    conf.sections[other]["parent"] = parent
                else:
                    conf.sections[other].pop("parent", None)
        if conf.main.get("parent") == name:
            if parent:
                conf.main["parent"] = parent
            else:
                conf.main.pop("parent", None)
        del conf.sections[name]
        conf.descriptions.pop(name, None)
        conf.save(host.vm_conf(vmid))


def cmd_rollback(host, args):
    (vmid, name), opts = cliargs.parse(args, ["vmid", "snapname"], [], ["start"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmrollback", vmid):
        conf = load(host, vmid)
        check_lock(conf)
        if name not in conf.snapshots():
            raise PveError("snapshot '%s' does not exist" % name)
        snap = conf.sections[name]
        if vm_running(host, vmid):
            stop_vm(host, vmid)
        for key, path, fmt in _snapshot_disks(host, snap):
            run(["qemu-img", "snapshot", "-a", name, path], "rollback of %s failed" % key)
        main = {k: v for k, v in snap.items() if k not in ("snaptime", "vmstate", "snapstate")}
        main["parent"] = name
        conf.sections = {"": main, **{k: v for k, v in conf.sections.items() if k}}
        conf.save(host.vm_conf(vmid))
        if opts.get("start"):
            start_vm(host, vmid)


def cmd_listsnapshot(host, args):
    (vmid,), _ = cliargs.parse(args, ["vmid"], [])
    vmid = parse_vmid(vmid)
    conf = load(host, vmid)
    for name in conf.snapshots():
        snap = conf.sections[name]
        t = int(snap.get("snaptime", "0"))
        desc = " ".join(conf.descriptions.get(name, []))
        print("%-24s %s %s" % (name, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)), desc))
    print("%-24s %s" % ("current", "You are here!"))


def cmd_unlock(host, args):
    (vmid,), _ = cliargs.parse(args, ["vmid"], [])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid):
        conf = load(host, vmid)
        if conf.main.pop("lock", None) is not None:
            conf.save(host.vm_conf(vmid))


def cmd_resize(host, args):
    (vmid, key, size), opts = cliargs.parse(args, ["vmid", "disk", "size"], ["digest"], ["skiplock"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid):
        conf = load(host, vmid)
        check_lock(conf, skiplock=opts.get("skiplock"))
        if key not in conf.main:
            raise PveError("disk '%s' does not exist" % key)
        volid, dopts = parse_drive(conf.main[key])
        path = host.volume_path(volid)
        fmt = host.volume_format(volid, dopts)
        info = run(["qemu-img", "info", "--output=json", "-U", path], "qemu-img info")
        current = int(json.loads(info)["virtual-size"])
        grow = size.startswith("+")
        new = current + parse_size(size[1:]) if grow else parse_size(size)
        if new < current:
            raise PveError("shrinking disks is not supported")
        if new != current:
            if vm_running(host, vmid):
                try:
                    qmp_command(host, vmid, "block_resize", {"device": "drive-" + key, "size": new})
                except QmpError as e:
                    raise PveError("VM %d qmp command 'block_resize' failed - %s" % (vmid, e))
            else:
                run(["qemu-img", "resize", "-f", fmt, path, str(new)], "qemu-img resize")
        dopts["size"] = format_size(new)
        conf.main[key] = format_drive(volid, dopts)
        conf.save(host.vm_conf(vmid))


def cmd_set(host, args):
    if not args:
        raise PveError("400 not enough arguments\n<vmid>")
    vmid = parse_vmid(args[0])
    _, opts = cliargs.parse(args[1:], [], [], [], free_options=True)
    with host.guest_lock(vmid):
        conf = load(host, vmid)
        skiplock = opts.pop("skiplock", None) in ("1", "yes", "true")
        if "lock" not in opts:
            check_lock(conf, skiplock=skiplock)
        delete = opts.pop("delete", "")
        opts.pop("digest", None)
        for key in [k for k in delete.split(",") if k]:
            conf.main.pop(key, None)
        for key, value in opts.items():
            if key == "description":
                conf.descriptions[""] = value.split("\n")
            else:
                conf.main[key] = value
        conf.save(host.vm_conf(vmid))


def cmd_destroy(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], [], ["purge", "skiplock", "destroy-unreferenced-disks"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "qmdestroy", vmid):
        conf = load(host, vmid)
        check_lock(conf, skiplock=opts.get("skiplock"))
        if vm_running(host, vmid):
            raise PveError("VM %d is running - destroy failed" % vmid)
        paths = set()
        for section in conf.sections.values():
            for key, value in section.items():
                if DISK_KEY_RE.match(key) or re.match(r"^unused\d+$", key):
                    volid, _ = parse_drive(value)
                    if volid and volid != "none" and "cdrom" not in volid:
                        paths.add(host.volume_path(volid))
        for path in paths:
            if os.path.basename(path).startswith("vm-%d-" % vmid):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
        os.unlink(host.vm_conf(vmid))


COMMANDS = {
    "start": cmd_start, "stop": cmd_stop, "shutdown": cmd_shutdown, "suspend": cmd_suspend,
    "resume": cmd_resume, "status": cmd_status, "config": cmd_config, "list": cmd_list,
    "snapshot": cmd_snapshot, "delsnapshot": cmd_delsnapshot, "rollback": cmd_rollback,
    "listsnapshot": cmd_listsnapshot, "unlock": cmd_unlock, "resize": cmd_resize, "set": cmd_set,
    "destroy": cmd_destroy,
}


def main(argv):
    if not argv or argv[0] in ("help", "-h", "--help"):
        sys.stdout.write(USAGE)
        return 0 if argv else 255
    fn = COMMANDS.get(argv[0])
    if fn is None:
        raise PveError("unknown command 'qm %s'\n%s" % (argv[0], USAGE))
    return fn(Host.from_tool(), argv[1:])
