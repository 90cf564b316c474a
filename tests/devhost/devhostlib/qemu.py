"""QEMU for the stand-in host: a QMP client, and starting and stopping VMs the
way Proxmox starts them (drives named drive-KEY, a QMP socket ID.qmp)."""

import json
import os
import socket
import subprocess
import time

from .common import GuestConfig, PveError, pid_alive, vm_disks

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


def qemu_command(host, vmid, conf):
    """The QEMU command line for a VM, in the form Proxmox uses for drives."""
    main = conf.main
    try:
        memory = int(main.get("memory", "64"))
    except ValueError:
        memory = 64
    # No guest OS runs, so the VM never needs much; keep many VMs cheap.
    memory = max(16, min(memory, 128))
    name = main.get("name") or "vm%d" % vmid
    args = [QEMU, "-name", "%s,debug-threads=on" % name, "-machine", "pc,accel=tcg",
            "-nodefaults", "-display", "none", "-m", str(memory), "-smp", "1",
            "-daemonize", "-pidfile", host.pid_file(vmid),
            "-qmp", "unix:%s,server=on,wait=off" % host.qmp_socket(vmid)]
    disks = vm_disks(main)
    if any(k.startswith("scsi") for k, _, _ in disks):
        args += ["-device", "virtio-scsi-pci,id=scsihw0"]
    if any(k.startswith("sata") for k, _, _ in disks):
        args += ["-device", "ahci,id=ahci0"]
    for key, volid, opts in disks:
        path = host.volume_path(volid)
        if not os.path.exists(path):
            raise PveError("volume '%s' does not exist" % volid)
        fmt = host.volume_format(volid, opts)
        cache = opts.get("cache") or ("none" if _direct_io_works(path) else "writeback")
        drive = "file=%s,if=none,id=drive-%s,format=%s,cache=%s,aio=threads,discard=on,detect-zeroes=unmap" % (
            path, key, fmt, cache)
        args += ["-drive", drive]
        num = int(key.lstrip("abcdefghijklmnopqrstuvwxyz"))
        if key.startswith("scsi"):
            args += ["-device", "scsi-hd,bus=scsihw0.0,channel=0,scsi-id=%d,lun=0,drive=drive-%s,id=%s" % (num, key, key)]
        elif key.startswith("virtio"):
            args += ["-device", "virtio-blk-pci,drive=drive-%s,id=%s" % (key, key)]
        elif key.startswith("ide"):
            args += ["-device", "ide-hd,bus=ide.%d,unit=%d,drive=drive-%s,id=%s" % (num // 2, num % 2, key, key)]
        elif key.startswith("sata"):
            args += ["-device", "ide-hd,bus=ahci0.%d,drive=drive-%s,id=%s" % (num, key, key)]
        # efidisk and tpmstate volumes stay block backends without a device:
        # no firmware here reads them, but they are in the VM like on Proxmox.
    return args


def start_vm(host, vmid):
    conf = GuestConfig.load(host.vm_conf(vmid))
    if conf is None:
        raise PveError("Configuration file 'nodes/%s/qemu-server/%d.conf' does not exist" % (host.node(), vmid))
    if vm_running(host, vmid):
        raise PveError("VM %d already running" % vmid)
    for stale in (host.qmp_socket(vmid), host.pid_file(vmid)):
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
    for path in (host.qmp_socket(vmid), host.pid_file(vmid)):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
