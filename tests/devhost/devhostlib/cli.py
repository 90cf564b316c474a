"""The devhost command: start, stop and drive stand-in Proxmox hosts."""

import argparse
import json
import os
import pwd
import sys

from . import hostctl
from .common import USER, Host, PveError, Task, append_task, parse_size, parse_vmid

USAGE = """devhost: a stand-in Proxmox VE host on a loopback address, for tests and demos.

  devhost start DIR [--no-guests] [--addr 127.X.Y.Z] [--node NAME] [--owner-fd N]
        Starts the host whose folder is DIR (made when missing) and writes DIR/env.
        A new folder gets VM 100 and container 200 unless --no-guests is given;
        a folder used before keeps its address, keys and guests. With --owner-fd,
        N is the read end of a pipe: when its write end closes (its owner ended)
        before "stop", the host stops by itself and DIR is removed.
  devhost stop DIR
        Stops the host; no process of it is left.
  devhost status DIR            "running" (exit 0) or "stopped" (exit 3)
  devhost env DIR               prints DIR/env
  devhost exec DIR [--root] -- COMMAND [ARG...]
        Runs a command inside the host as the test user, with the environment
        of an SSH session (TNVK_DEV_DIR, the stand-in tools first on PATH).
  devhost vm-create DIR VMID [--name NAME] [--agent] [--memory MIB] [--guest linux] --disk SPEC [--disk SPEC...]
        SPEC is KEY=SIZE[,raw][,storage=ID][:OFFSET+LENGTH=PATTERN;...], e.g.
        scsi0=64M:0+8M=0x11;16M+4M=random:7  (PATTERN: 0xNN, zero, random:SEED)
        --guest linux: the VM boots a real Linux guest (built on first use):
        scsi0 (64M unless a SPEC without content sizes it) holds its ext4
        data disk, it runs the QEMU guest agent and a writer of checksummed
        records, and its console is logged to DIR/dev/VMID.serial0.log.
  devhost agent DIR VMID COMMAND [ARGUMENTS-JSON] [--timeout SECONDS]
        Sends a command to the QEMU guest agent of a running VM and prints its
        "return" as JSON (exit 1 on an error, 4 when the agent does not answer).
  devhost guest-build
        Builds the Linux guest in /var/cache/tnvk-guest when the Debian
        packages changed since the last build (vm-create and start do it too).
  devhost storage-add DIR ID --type dir [--format raw|qcow2] [--content LIST]
  devhost storage-add DIR ID --type lvm [--vgname NAME] [--content LIST]
        Adds a storage: a directory DIR/dev/ID, or an LVM volume group whose
        new volumes hold old data (never zeros).
  devhost ct-create DIR CTID [--name NAME] [--from FOLDER]
  devhost vm-start DIR VMID | devhost vm-stop DIR VMID
  devhost guest-write DIR VMID DRIVE OFFSET LENGTH PATTERN
        Writes into a VM disk: through QEMU when the VM runs (a guest write that
        dirty bitmaps see), into the image when it is stopped.
  devhost qmp DIR VMID COMMAND [ARGUMENTS-JSON]
        Runs a QMP command on a running VM and prints its "return" as JSON.
  devhost task-add DIR --type TYPE --id ID [--starttime UNIX] [--status TEXT]
        Adds an entry to the host's task history (for what the stand-in cannot
        do itself, such as a migration).
  devhost pattern PATTERN OFFSET LENGTH
        Writes the bytes of a content pattern to standard output.
"""


def _user_ids():
    pw = pwd.getpwnam(USER)
    return pw.pw_uid, pw.pw_gid


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help", "help"):
        sys.stdout.write(USAGE)
        return 0 if argv else 2
    cmd, rest = argv[0], argv[1:]
    try:
        return COMMANDS[cmd](rest) if cmd in COMMANDS else _usage_error("unknown command %s" % cmd)
    except PveError as e:
        sys.stderr.write("devhost %s: %s\n" % (cmd, e.message.rstrip("\n")))
        return e.status if e.status != 255 else 1


def _usage_error(msg):
    sys.stderr.write("devhost: %s\n\n%s" % (msg, USAGE))
    return 2


def _parser(prog):
    return argparse.ArgumentParser(prog="devhost " + prog, add_help=False)


def cmd_start(args):
    p = _parser("start")
    p.add_argument("dir")
    p.add_argument("--no-guests", action="store_true")
    p.add_argument("--addr")
    p.add_argument("--node")
    p.add_argument("--owner-fd", type=int)
    a = p.parse_args(args)
    host = hostctl.start(a.dir, guests=not a.no_guests, address=a.addr, node=a.node, owner_fd=a.owner_fd)
    with open(os.path.join(host.root, "env")) as f:
        sys.stdout.write(f.read())
    return 0


def cmd_stop(args):
    p = _parser("stop")
    p.add_argument("dir")
    a = p.parse_args(args)
    hostctl.stop(a.dir)
    return 0


def cmd_status(args):
    p = _parser("status")
    p.add_argument("dir")
    a = p.parse_args(args)
    running = hostctl.running_state(Host(a.dir)) is not None
    print("running" if running else "stopped")
    return 0 if running else 3


def cmd_env(args):
    p = _parser("env")
    p.add_argument("dir")
    a = p.parse_args(args)
    with open(os.path.join(Host(a.dir).root, "env")) as f:
        sys.stdout.write(f.read())
    return 0


def cmd_exec(args):
    as_root = False
    if "--" in args:
        head, tail = args[:args.index("--")], args[args.index("--") + 1:]
    else:
        head, tail = args[:1], args[1:]
    if "--root" in head:
        as_root = True
        head.remove("--root")
    if len(head) != 1 or not tail:
        return _usage_error("exec needs DIR and a command")
    hostctl.require_root()
    cmd = hostctl.exec_args(Host(head[0]), tail, as_root)
    sys.stdout.flush()
    os.execvp(cmd[0], cmd)


def cmd_vm_create(args):
    p = _parser("vm-create")
    p.add_argument("dir")
    p.add_argument("vmid")
    p.add_argument("--name")
    p.add_argument("--agent", action="store_true")
    p.add_argument("--memory", type=int)
    p.add_argument("--guest")
    p.add_argument("--disk", action="append", default=[])
    a = p.parse_args(args)
    from .guests import create_vm
    uid, gid = _user_ids()
    create_vm(Host(a.dir), parse_vmid(a.vmid), a.disk, name=a.name, agent=a.agent, memory=a.memory,
              uid=uid, gid=gid, guest=a.guest)
    return 0


def cmd_agent(args):
    p = _parser("agent")
    p.add_argument("dir")
    p.add_argument("vmid")
    p.add_argument("command")
    p.add_argument("arguments", nargs="?")
    p.add_argument("--timeout", type=float, default=30)
    a = p.parse_args(args)
    from .qemu import AgentTimeout, QmpError, agent_command
    try:
        arguments = json.loads(a.arguments) if a.arguments else None
    except ValueError as e:
        raise PveError("arguments are not JSON: %s" % e, 2)
    try:
        result = agent_command(Host(a.dir), parse_vmid(a.vmid), a.command, arguments, timeout=a.timeout,
                               sync_timeout=a.timeout)
    except AgentTimeout as e:
        raise PveError("the guest agent did not answer: %s" % e, 4)
    except QmpError as e:
        raise PveError(str(e), 1)
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


def cmd_guest_build(args):
    _parser("guest-build").parse_args(args)
    hostctl.require_root()
    import time
    from .linuxguest import GuestBuildError, built_versions, ensure
    started = time.monotonic()
    try:
        kernel, initrd = ensure()
    except GuestBuildError as e:
        raise PveError("cannot build the Linux guest: %s" % e, 1)
    for pkg, version in sorted((built_versions() or {}).items()):
        print("%s %s" % (pkg, version))
    print("kernel %s\ninitrd %s\nready in %.1f s" % (kernel, initrd, time.monotonic() - started))
    return 0


def cmd_ct_create(args):
    p = _parser("ct-create")
    p.add_argument("dir")
    p.add_argument("ctid")
    p.add_argument("--name")
    p.add_argument("--from", dest="source")
    a = p.parse_args(args)
    from .guests import create_ct
    uid, gid = _user_ids()
    create_ct(Host(a.dir), parse_vmid(a.ctid), name=a.name, source=a.source, uid=uid, gid=gid)
    return 0


def _run_inside(dir_, argv):
    import subprocess
    cmd = hostctl.exec_args(Host(dir_), argv)
    return subprocess.run(cmd).returncode


def cmd_vm_start(args):
    p = _parser("vm-start")
    p.add_argument("dir")
    p.add_argument("vmid")
    a = p.parse_args(args)
    return _run_inside(a.dir, ["qm", "start", str(parse_vmid(a.vmid))])


def cmd_vm_stop(args):
    p = _parser("vm-stop")
    p.add_argument("dir")
    p.add_argument("vmid")
    a = p.parse_args(args)
    return _run_inside(a.dir, ["qm", "stop", str(parse_vmid(a.vmid))])


def cmd_guest_write(args):
    p = _parser("guest-write")
    for name in ("dir", "vmid", "drive", "offset", "length", "pattern"):
        p.add_argument(name)
    a = p.parse_args(args)
    from .guests import guest_write
    uid, gid = _user_ids()
    guest_write(Host(a.dir), parse_vmid(a.vmid), a.drive, parse_size(a.offset), parse_size(a.length),
                a.pattern, uid=uid, gid=gid)
    return 0


def cmd_qmp(args):
    p = _parser("qmp")
    p.add_argument("dir")
    p.add_argument("vmid")
    p.add_argument("command")
    p.add_argument("arguments", nargs="?")
    a = p.parse_args(args)
    from .qemu import QmpError, qmp_command
    try:
        arguments = json.loads(a.arguments) if a.arguments else None
    except ValueError as e:
        raise PveError("arguments are not JSON: %s" % e, 2)
    try:
        result = qmp_command(Host(a.dir), parse_vmid(a.vmid), a.command, arguments)
    except QmpError as e:
        raise PveError(str(e), 1)
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


def cmd_task_add(args):
    p = _parser("task-add")
    p.add_argument("dir")
    p.add_argument("--type", required=True)
    p.add_argument("--id", required=True)
    p.add_argument("--starttime", type=int)
    p.add_argument("--status", default="OK")
    a = p.parse_args(args)
    host = Host(a.dir)
    t = Task(host, a.type, a.id)
    if a.starttime is not None:
        t.starttime = a.starttime
        t.upid = "UPID:%s:%08X:%08X:%08X:%s:%s:%s:" % (host.node(), t.pid, t.pstart, t.starttime, t.type, t.id, t.user)
    entry = {"upid": t.upid, "node": host.node(), "pid": t.pid, "pstart": t.pstart, "starttime": t.starttime,
             "endtime": max(t.starttime, t.starttime + 1), "type": t.type, "id": t.id, "user": t.user,
             "status": a.status}
    append_task(host, entry, ["added by devhost task-add"])
    print(t.upid)
    return 0


def cmd_storage_add(args):
    p = _parser("storage-add")
    p.add_argument("dir")
    p.add_argument("id")
    p.add_argument("--type", required=True)
    p.add_argument("--format")
    p.add_argument("--content")
    p.add_argument("--vgname")
    a = p.parse_args(args)
    from .storage import add_storage
    add_storage(Host(a.dir), a.id, a.type, a.format, a.content, a.vgname)
    return 0


def cmd_pattern(args):
    p = _parser("pattern")
    p.add_argument("pattern")
    p.add_argument("offset")
    p.add_argument("length")
    a = p.parse_args(args)
    from .guests import pattern_bytes
    sys.stdout.buffer.write(pattern_bytes(a.pattern, parse_size(a.offset), parse_size(a.length)))
    return 0


COMMANDS = {
    "start": cmd_start, "stop": cmd_stop, "status": cmd_status, "env": cmd_env, "exec": cmd_exec,
    "vm-create": cmd_vm_create, "ct-create": cmd_ct_create, "vm-start": cmd_vm_start,
    "vm-stop": cmd_vm_stop, "guest-write": cmd_guest_write, "qmp": cmd_qmp, "task-add": cmd_task_add,
    "pattern": cmd_pattern, "storage-add": cmd_storage_add, "agent": cmd_agent,
    "guest-build": cmd_guest_build,
}
