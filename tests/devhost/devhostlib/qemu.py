"""QEMU for the stand-in host: a QMP client, and starting and stopping VMs the
way Proxmox starts them (drives named drive-KEY, a QMP socket ID.qmp)."""

import json
import os
import random
import re
import shlex
import socket
import subprocess
import time

from .common import GuestConfig, PveError, agent_enabled, pid_alive, vm_disks

QEMU = "/usr/bin/qemu-system-x86_64"


class QmpError(Exception):
    pass


class Qmp:
    """One QMP connection. Every command waits for its answer; events that
    arrive in between are skipped."""

    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError as e:
            self.sock.close()
            raise QmpError("cannot connect to QMP socket %s: %s" % (path, e.strerror or e))
        self.buf = b""
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise QmpError("QMP connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, arguments=None):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            answer = self._read()
            if "event" in answer:
                continue
            if "error" in answer:
                raise QmpError(answer["error"].get("desc", "QMP error"))
            return answer.get("return")

    def hmp(self, command_line):
        return self.execute("human-monitor-command", {"command-line": command_line})


class AgentTimeout(QmpError):
    pass


def agent_command(host, vmid, command, arguments=None, timeout=10, sync_timeout=10, answer=True):
    """One command to the QEMU guest agent of a running VM, the way
    Proxmox's monitor code sends one: a guest-sync-delimited with a fresh id
    first (its 0xFF byte marks where the answer begins, so that a stale
    answer of an earlier client is skipped), then the command. Fails with
    AgentTimeout when the agent does not answer in time (the channel exists
    as soon as QEMU runs; the agent only when the guest runs one). With
    answer=False (guest-shutdown answers only on failure) a missing answer
    within the time limit counts as success."""
    path = host.qga_socket(vmid)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            s.settimeout(sync_timeout)
            s.connect(path)
        except OSError as e:
            raise QmpError("cannot connect to the guest agent socket %s: %s" % (path, e.strerror or e))
        ident = random.randrange(1, 1 << 31)
        buf = b""

        def line(limit):
            nonlocal buf
            s.settimeout(limit)
            while b"\n" not in buf:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    raise AgentTimeout("got timeout")
                if not data:
                    raise QmpError("guest agent connection closed")
                buf += data
            out, buf = buf.split(b"\n", 1)
            return out

        s.sendall(b"\xff" + json.dumps({"execute": "guest-sync-delimited", "arguments": {"id": ident}}).encode() + b"\n")
        while True:
            raw = line(sync_timeout)
            if b"\xff" in raw:
                raw = raw[raw.rindex(b"\xff") + 1:]
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if isinstance(msg, dict) and msg.get("return") == ident:
                break
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        s.sendall(json.dumps(msg).encode() + b"\n")
        try:
            got = json.loads(line(timeout))
        except AgentTimeout:
            if not answer:
                return None
            raise
        if "error" in got:
            raise QmpError(got["error"].get("desc", "guest agent error"))
        return got.get("return")
    finally:
        s.close()


def qmp_command(host, vmid, command, arguments=None):
    with Qmp(host.qmp_socket(vmid)) as q:
        return q.execute(command, arguments)


def vm_pid(host, vmid):
    """The QEMU process id of a running VM (as seen inside the host), or None."""
    try:
        with open(host.pid_file(vmid)) as f:
            pid = int(f.read().strip() or 0)
    except (OSError, ValueError):
        return None
    if pid <= 0 or not pid_alive(pid):
        return None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"qemu-system" not in f.read():
                return None
    except OSError:
        return None
    return pid


def vm_running(host, vmid):
    return vm_pid(host, vmid) is not None


def qmp_answers(host, vmid):
    """True when a QEMU answers on the VM's QMP socket. Unlike vm_running this
    also works outside the host's PID namespace."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(host.qmp_socket(vmid))
        return s.recv(1).startswith(b"{")
    except OSError:
        return False
    finally:
        s.close()


def _direct_io_works(path):
    """cache=none needs O_DIRECT, which some file systems (older tmpfs) lack."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError:
        return False
    os.close(fd)
    return True


def _default_aio():
    """Proxmox gives a disk without an "aio" option io_uring (on directory
    storage); a kernel with io_uring turned off gets the thread pool."""
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as f:
            if f.read().strip() != "0":
                return "threads"
    except OSError:
        pass
    return "io_uring"


# Proxmox's network card models and the QEMU devices it gives them.
NIC_MODELS = {"virtio": "virtio-net-pci", "e1000": "e1000", "e1000e": "e1000e", "rtl8139": "rtl8139",
              "vmxnet3": "vmxnet3", "i82551": "i82551", "i82557b": "i82557b", "i82559er": "i82559er",
              "ne2k_pci": "ne2k_pci", "pcnet": "pcnet"}
NET_KEY_RE = re.compile(r"^net(\d+)$")
MAC_RE = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")


def _nic_args(main):
    """The network cards of netN lines ("virtio=BC:24:11:..,bridge=vmbr0",
    or "model=virtio,macaddr=..."), with their MAC addresses and ids netN as
    Proxmox gives them. The stand-in has no bridges, so a card has no peer:
    the guest sees it, nothing reaches it."""
    out = []
    nets = sorted(((int(m.group(1)), key) for key in main for m in [NET_KEY_RE.match(key)] if m))
    for _, key in nets:
        model, mac = None, None
        for part in main[key].split(","):
            name, _, value = part.partition("=")
            if name in NIC_MODELS and model is None:
                model, mac = name, value or None
            elif name == "model":
                model = value
            elif name == "macaddr":
                mac = value
        if model not in NIC_MODELS:
            raise PveError("unable to parse network options '%s': no known model" % main[key])
        if mac is None or not MAC_RE.match(mac):
            raise PveError("unable to parse network options '%s': invalid MAC address" % main[key])
        # No option ROM: with no network to boot from, iPXE would only spin
        # in the VMs that run no guest OS.
        out += ["-device", "%s,mac=%s,id=%s,romfile=" % (NIC_MODELS[model], mac, key)]
    return out


def qemu_command(host, vmid, conf):
    """The QEMU command line for a VM, in the form Proxmox uses for drives."""
    main = conf.main
    try:
        memory = int(main.get("memory", "64"))
    except ValueError:
        memory = 64
    # Extra arguments (Proxmox's "args:") are how a VM boots the stand-in's
    # Linux guest; without them no guest OS runs and the VM never needs much.
    try:
        extra = shlex.split(main.get("args", ""))
    except ValueError as e:
        raise PveError("unable to parse args: %s" % e)
    memory = max(16, min(memory, 2048 if "-kernel" in extra else 128))
    name = main.get("name") or "vm%d" % vmid
    args = [QEMU, "-name", "%s,debug-threads=on" % name, "-machine", "pc,accel=tcg",
            "-nodefaults", "-display", "none", "-m", str(memory), "-smp", "1",
            "-daemonize", "-pidfile", host.pid_file(vmid),
            "-qmp", "unix:%s,server=on,wait=off" % host.qmp_socket(vmid)]
    disks = vm_disks(main)
    # As Proxmox: "virtio-scsi-single" gives every SCSI disk a controller of
    # its own, which a disk with "iothread=1" runs in an I/O thread; VirtIO
    # disks take the option directly. Other controllers have one for all.
    single = main.get("scsihw", "") == "virtio-scsi-single"
    if not single and any(k.startswith("scsi") for k, _, _ in disks):
        args += ["-device", "virtio-scsi-pci,id=scsihw0"]
    if any(k.startswith("sata") for k, _, _ in disks):
        args += ["-device", "ahci,id=ahci0"]
    for key, volid, opts in disks:
        path = host.volume_path(volid)
        if not os.path.exists(path):
            raise PveError("volume '%s' does not exist" % volid)
        fmt = host.volume_format(volid, opts)
        cache = opts.get("cache") or ("none" if _direct_io_works(path) else "writeback")
        aio = opts.get("aio") or _default_aio()
        drive = "file=%s,if=none,id=drive-%s,format=%s,cache=%s,aio=%s,discard=on,detect-zeroes=unmap" % (
            path, key, fmt, cache, aio)
        args += ["-drive", drive]
        num = int(key.lstrip("abcdefghijklmnopqrstuvwxyz"))
        iothread = opts.get("iothread") == "1" and (single or key.startswith("virtio"))
        if key.startswith("scsi"):
            bus, scsi_id = "scsihw0.0", num
            if single:
                controller = "virtioscsi%d" % num
                device = "virtio-scsi-pci,id=%s" % controller
                if iothread:
                    args += ["-object", "iothread,id=iothread-%s" % controller]
                    device += ",iothread=iothread-%s" % controller
                args += ["-device", device]
                bus, scsi_id = controller + ".0", 0
            args += ["-device", "scsi-hd,bus=%s,channel=0,scsi-id=%d,lun=0,drive=drive-%s,id=%s" % (bus, scsi_id, key, key)]
        elif key.startswith("virtio"):
            device = "virtio-blk-pci,drive=drive-%s,id=%s" % (key, key)
            if iothread:
                args += ["-object", "iothread,id=iothread-%s" % key]
                device += ",iothread=iothread-%s" % key
            args += ["-device", device]
        elif key.startswith("ide"):
            args += ["-device", "ide-hd,bus=ide.%d,unit=%d,drive=drive-%s,id=%s" % (num // 2, num % 2, key, key)]
        elif key.startswith("sata"):
            args += ["-device", "ide-hd,bus=ahci0.%d,drive=drive-%s,id=%s" % (num, key, key)]
        # efidisk and tpmstate volumes stay block backends without a device:
        # no firmware here reads them, but they are in the VM like on Proxmox.
    args += _nic_args(main)
    vmgenid = main.get("vmgenid", "")
    if vmgenid not in ("", "0"):
        # As Proxmox: the guest reads it to notice that it was copied or
        # restored; "0" turns it off.
        args += ["-device", "vmgenid,guid=%s" % vmgenid]
    if agent_enabled(main):
        # As Proxmox adds the agent's channel: present whether or not the
        # guest runs an agent.
        args += ["-chardev", "socket,path=%s,server=on,wait=off,id=qga0" % host.qga_socket(vmid),
                 "-device", "virtio-serial,id=qga0", "-device",
                 "virtserialport,chardev=qga0,name=org.qemu.guest_agent.0"]
    if "serial0" in main:
        # Proxmox gives serial0 a socket for its console viewer; here the
        # console goes to a file that tests and people can read.
        args += ["-chardev", "file,id=serial0,path=%s" % host.console_log(vmid),
                 "-device", "isa-serial,chardev=serial0"]
    # Proxmox appends "args:" last, split as a shell would.
    return args + extra


def start_vm(host, vmid):
    conf = GuestConfig.load(host.vm_conf(vmid))
    if conf is None:
        raise PveError("Configuration file 'nodes/%s/qemu-server/%d.conf' does not exist" % (host.node(), vmid))
    if vm_running(host, vmid):
        raise PveError("VM %d already running" % vmid)
    for stale in (host.qmp_socket(vmid), host.pid_file(vmid), host.qga_socket(vmid)):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass
    args = qemu_command(host, vmid, conf)
    # With -daemonize the first process exits once the VM is set up, so its
    # status tells whether the start worked.
    res = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120)
    if res.returncode != 0:
        out = res.stdout.decode(errors="replace").strip()
        raise PveError("start failed: QEMU exited with code %d%s" % (res.returncode, ("\n" + out) if out else ""))
    if not vm_running(host, vmid):
        raise PveError("start failed: QEMU is not running")


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while pid_alive(pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def stop_vm(host, vmid, timeout=10):
    """Stops QEMU: "quit" over QMP, then TERM and KILL, as Proxmox's stop does."""
    pid = vm_pid(host, vmid)
    if pid is None:
        _remove_runtime(host, vmid)
        return False
    try:
        qmp_command(host, vmid, "quit")
    except (QmpError, OSError, ValueError):
        pass
    if not wait_gone(pid, timeout):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
        if not wait_gone(pid, 5):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
            wait_gone(pid, 5)
    _remove_runtime(host, vmid)
    return True


def _remove_runtime(host, vmid):
    for path in (host.qmp_socket(vmid), host.pid_file(vmid), host.qga_socket(vmid)):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
