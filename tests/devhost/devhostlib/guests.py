"""Creating guests for tests and demos, and writing known content into VM
disks.

Content patterns (used by vm-create and guest-write):
    0xNN         every byte NN
    zero         zeroes, written as zero clusters (allocated, reading zero)
    random:SEED  pseudo-random bytes tied to the disk offset: byte o is byte
                 o % 65536 of the first 65536 bytes of SHAKE-256("SEED:<o // 65536>"),
                 so any range can be recomputed on its own (tests/support has
                 the same function)
"""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import uuid

from .common import GuestConfig, PveError, format_size, parse_drive, parse_size
from .qemu import Qmp, QmpError, qmp_answers
from .storage import alloc_volume


RANDOM_BLOCK = 65536


def parse_pattern(text):
    text = text.strip()
    if re.match(r"^0x[0-9a-fA-F]{1,2}$", text):
        return ("byte", int(text, 16))
    if text == "zero":
        return ("zero", 0)
    m = re.match(r"^random(?::(.*))?$", text)
    if m:
        return ("random", m.group(1) or "0")
    raise PveError("unknown content pattern '%s' (0xNN, zero or random:SEED)" % text)


def pattern_bytes(pattern, offset, length):
    kind, arg = pattern if isinstance(pattern, tuple) else parse_pattern(pattern)
    if kind == "byte":
        return bytes([arg]) * length
    if kind == "zero":
        return bytes(length)
    out = bytearray()
    block = offset // RANDOM_BLOCK
    skip = offset % RANDOM_BLOCK
    seed = arg.encode()
    while len(out) < length + skip:
        out += hashlib.shake_256(seed + b":" + str(block).encode()).digest(RANDOM_BLOCK)
        block += 1
    return bytes(out[skip:skip + length])


def parse_fill(text):
    """'OFF+LEN=PATTERN;OFF+LEN=PATTERN' -> [(off, len, pattern)]."""
    out = []
    for item in [i for i in text.split(";") if i.strip()]:
        m = re.match(r"^\s*([^+=]+)\+([^=]+)=(.+)$", item)
        if not m:
            raise PveError("bad fill item '%s' (OFFSET+LENGTH=PATTERN)" % item)
        out.append((parse_size(m.group(1)), parse_size(m.group(2)), parse_pattern(m.group(3))))
    return out


def parse_disk_spec(text):
    """'scsi0=64M[,raw][,storage=ID][:FILL]' -> (key, size, format, fill, storage).
    Without a storage the disk is a file of "local" (qcow2 unless raw); with
    one, the storage's default format unless raw or qcow2 is given."""
    m = re.match(r"^([a-z]+\d+)=([^:,]+)((?:,[a-z0-9=._\-]+)*)(?::(.*))?$", text)
    if not m:
        raise PveError("bad disk '%s' (KEY=SIZE[,raw][,storage=ID][:OFFSET+LENGTH=PATTERN;...])" % text)
    fmt = None
    storage = None
    for flag in [f for f in m.group(3).split(",") if f]:
        if flag in ("raw", "qcow2"):
            fmt = flag
        elif flag.startswith("storage="):
            storage = flag[len("storage="):]
        else:
            raise PveError("unknown disk flag '%s'" % flag)
    if storage is None:
        fmt = fmt or "qcow2"
    return m.group(1), parse_size(m.group(2)), fmt, parse_fill(m.group(4) or ""), storage


def _run(args):
    res = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if res.returncode != 0:
        raise PveError("%s: %s" % (" ".join(args[:2]), (res.stderr or res.stdout).strip()))
    return res.stdout


def _mac():
    r = random.SystemRandom()
    return "BC:24:11:%02X:%02X:%02X" % (r.randrange(256), r.randrange(256), r.randrange(256))


def write_image(path, fmt, fill, scratch):
    """Writes the fill ranges into an image that no process has open."""
    if not fill:
        return
    cmds = []
    for i, (off, length, pat) in enumerate(fill):
        if pat[0] == "byte":
            cmds += ["-c", "write -q -P 0x%02x %d %d" % (pat[1], off, length)]
        elif pat[0] == "zero":
            cmds += ["-c", "write -q -z %d %d" % (off, length)]
        else:
            src = os.path.join(scratch, "fill-%d" % i)
            with open(src, "wb") as f:
                f.write(pattern_bytes(pat, off, length))
            cmds += ["-c", "write -q -s %s %d %d" % (src, off, length)]
    _run(["qemu-io", "-f", fmt] + cmds + [path])


def create_vm(host, vmid, disks, name=None, agent=False, memory=64, uid=-1, gid=-1):
    if host.guest_exists(vmid):
        raise PveError("guest %d already exists" % vmid)
    if not disks:
        disks = ["scsi0=32M"]
    specs = [parse_disk_spec(d) for d in disks]
    keys = [s[0] for s in specs]
    if len(set(keys)) != len(keys):
        raise PveError("a disk key is given twice")
    main = {
        "boot": "order=" + specs[0][0],
        "cores": "1",
        "memory": str(memory),
        "meta": "creation-qemu=7.2.0,ctime=%d" % int(time.time()),
        "name": name or "vm%d" % vmid,
        "net0": "virtio=%s,bridge=vmbr0,firewall=1" % _mac(),
        "ostype": "l26",
        "scsihw": "virtio-scsi-pci",
        "smbios1": "uuid=%s" % uuid.uuid4(),
        "vmgenid": str(uuid.uuid4()),
    }
    if agent:
        main["agent"] = "1"
    made = []
    scratch = tempfile.mkdtemp(prefix="devhost-fill-")
    try:
        for n, (key, size, fmt, fill, storage) in enumerate(specs):
            if not re.match(r"^(scsi|virtio|sata|ide|efidisk|tpmstate)\d+$", key):
                raise PveError("unknown disk key '%s'" % key)
            for (off, length, _) in fill:
                if off + length > size:
                    raise PveError("%s: fill range %d+%d is beyond the disk's %d bytes" % (key, off, length, size))
            if storage is not None:
                # Allocated as the host helper allocates: first free name,
                # the storage's format; on LVM what is not filled stays old data.
                volid, path, fmt, size = alloc_volume(host, storage, vmid, size, fmt, uid, gid)
                made.append(path)
                write_image(path, fmt, fill, scratch)
                main[key] = "%s,size=%s" % (volid, format_size(size))
                continue
            fname = "vm-%d-disk-%d.%s" % (vmid, n, fmt)
            path = os.path.join(host.dev, fname)
            if os.path.exists(path):
                raise PveError("volume %s already exists" % fname)
            _run(["qemu-img", "create", "-q", "-f", fmt, path, str(size)])
            made.append(path)
            write_image(path, fmt, fill, scratch)
            os.chown(path, uid, gid)
            main[key] = "local:%s,size=%s" % (fname, format_size(size)) + (",format=raw" if fmt == "raw" else "")
    except BaseException:
        for p in made:
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    conf = GuestConfig()
    conf.sections[""] = main
    conf.save(host.vm_conf(vmid))
    os.chown(host.vm_conf(vmid), uid, gid)


DEMO_FILES = {
    "etc/hostname": "{name}\n",
    "etc/os-release": 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n',
    "etc/motd": "A container of the stand-in Proxmox host.\n",
    "home/demo/notes.txt": "Things to remember:\n- back up often\n- test restores\n",
    "var/log/messages": "".join("Dec 15 10:%02d:00 {name} demo[1]: line %d\n" % (i % 60, i) for i in range(400)),
}


def create_ct(host, vmid, name=None, source=None, uid=-1, gid=-1):
    if host.guest_exists(vmid):
        raise PveError("guest %d already exists" % vmid)
    name = name or "ct%d" % vmid
    volname = "subvol-%d-disk-0.subvol" % vmid
    root = os.path.join(host.dev, volname)
    if os.path.exists(root):
        raise PveError("volume %s already exists" % volname)
    try:
        if source:
            shutil.copytree(source, root, symlinks=True)
        else:
            os.makedirs(root)
            for rel, text in DEMO_FILES.items():
                p = os.path.join(root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as f:
                    f.write(text.format(name=name))
            blob = os.path.join(root, "opt/data/blob.bin")
            os.makedirs(os.path.dirname(blob))
            with open(blob, "wb") as f:
                f.write(pattern_bytes(("random", "ct%d" % vmid), 0, 1 << 20))
            tool = os.path.join(root, "usr/local/bin/hello")
            os.makedirs(os.path.dirname(tool))
            with open(tool, "w") as f:
                f.write("#!/bin/sh\necho hello\n")
            os.chmod(tool, 0o755)
            secret = os.path.join(root, "root/.secret")
            os.makedirs(os.path.dirname(secret))
            with open(secret, "w") as f:
                f.write("only for root\n")
            os.chmod(secret, 0o600)
            os.makedirs(os.path.join(root, "srv/empty"))
            os.symlink("/usr/share/zoneinfo/UTC", os.path.join(root, "etc/localtime"))
            sparse = os.path.join(root, "var/lib/sparse.img")
            os.makedirs(os.path.dirname(sparse))
            with open(sparse, "wb") as f:
                f.seek(2 << 20)
                f.write(b"data in the middle of a sparse file\n")
                f.truncate(4 << 20)
        for dirpath, dirnames, filenames in os.walk(root):
            os.lchown(dirpath, uid, gid)
            for n in dirnames + filenames:
                os.lchown(os.path.join(dirpath, n), uid, gid)
    except BaseException:
        shutil.rmtree(root, ignore_errors=True)
        raise
    main = {
        "arch": "amd64",
        "cores": "1",
        "hostname": name,
        "memory": "512",
        "net0": "name=eth0,bridge=vmbr0,hwaddr=%s,ip=dhcp,type=veth" % _mac(),
        "ostype": "debian",
        "rootfs": "local:%s,size=0T" % volname,
        "swap": "512",
        "unprivileged": "1",
    }
    os.makedirs(host.lxc, exist_ok=True)
    os.chown(host.lxc, uid, gid)
    conf = GuestConfig()
    conf.sections[""] = main
    conf.save(host.ct_conf(vmid))
    os.chown(host.ct_conf(vmid), uid, gid)


def _check_range(key, offset, length, size):
    # QEMU's qemu-io prints its errors where no caller sees them, so a write
    # it would refuse is refused here.
    if length <= 0 or offset + length > size:
        raise PveError("%s: range %d+%d is outside the disk's %d bytes" % (key, offset, length, size))


def guest_write(host, vmid, drive, offset, length, pattern, uid=-1, gid=-1):
    """Writes a pattern into a VM's disk: through QEMU (HMP qemu-io over QMP)
    when the VM runs, so that QEMU's dirty bitmaps see the write as a guest
    write; straight into the image when it is stopped."""
    pat = parse_pattern(pattern)
    conf = GuestConfig.load(host.vm_conf(vmid))
    if conf is None:
        raise PveError("no such VM %d" % vmid)
    key = drive[len("drive-"):] if drive.startswith("drive-") else drive
    if key not in conf.main:
        raise PveError("VM %d has no disk %s" % (vmid, key))
    if not qmp_answers(host, vmid):
        volid, opts = parse_drive(conf.main[key])
        path = host.volume_path(volid)
        fmt = host.volume_format(volid, opts)
        info = json.loads(_run(["qemu-img", "info", "--output=json", "-U", path]))
        _check_range(key, offset, length, int(info["virtual-size"]))
        scratch = tempfile.mkdtemp(prefix="devhost-fill-")
        try:
            write_image(path, fmt, [(offset, length, pat)], scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return
    src = None
    try:
        with Qmp(host.qmp_socket(vmid)) as q:
            size = None
            for b in q.execute("query-block") or []:
                if b.get("device") == "drive-" + key and "inserted" in b:
                    size = int(b["inserted"]["image"]["virtual-size"])
            if size is None:
                raise PveError("VM %d has no drive drive-%s" % (vmid, key))
            _check_range(key, offset, length, size)
            if pat[0] == "byte":
                io = "write -P 0x%02x %d %d" % (pat[1], offset, length)
            elif pat[0] == "zero":
                io = "write -z %d %d" % (offset, length)
            else:
                # QEMU runs inside the host and sees the host's /tmp.
                fd, src = tempfile.mkstemp(prefix="devhost-pattern-", dir=os.path.join(host.fs, "tmp"))
                with os.fdopen(fd, "wb") as f:
                    f.write(pattern_bytes(pat, offset, length))
                os.chown(src, uid, gid)
                io = "write -s /tmp/%s %d %d" % (os.path.basename(src), offset, length)
            out = q.hmp('qemu-io drive-%s "%s"' % (key, io)) or ""
    except QmpError as e:
        raise PveError("qemu-io on VM %d: %s" % (vmid, e))
    finally:
        if src:
            os.unlink(src)
    if "error" in out.lower() or "failed" in out.lower():
        raise PveError("qemu-io on VM %d: %s" % (vmid, out.strip()))
