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


# The data disk of the Linux guest: files of known content (a test finds
# them again in a backup or a restored VM: known/SHA256SUMS lists the
# SHA-256 of every other file under known/, and known/blob.bin is the
# pattern random:linux-guest from offset 0), and the folder the guest's
# writer fills.
LINUX_DISK_SIZE = 64 << 20
LINUX_MEMORY = 256
LINUX_FILES = {
    "known/README.txt": b"Files of known content on the data disk of the stand-in host's Linux guest.\n",
    "known/deep/a/b/c/leaf.txt": b"a file five folders down\n",
    "known/empty": b"",
    "known/blob.bin": ("random", "linux-guest", 1 << 20),
    "known/zeros.bin": ("zero", 0, 256 << 10),
}


def linux_files(folder):
    """Writes the Linux guest's data disk contents into folder."""
    sums = []
    for rel in sorted(LINUX_FILES):
        spec = LINUX_FILES[rel]
        data = spec if isinstance(spec, bytes) else pattern_bytes((spec[0], spec[1]), 0, spec[2])
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        sums.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), rel[len("known/"):]))
    with open(os.path.join(folder, "known", "SHA256SUMS"), "w") as f:
        f.write("".join(sums))
    os.makedirs(os.path.join(folder, "wal"), exist_ok=True)


def write_linux_disk(path, fmt, size, scratch):
    """Makes the Linux guest's ext4 file system (label tnvk-data) in an
    existing image of the given size."""
    folder = os.path.join(scratch, "linux-files")
    linux_files(folder)
    raw = os.path.join(scratch, "linux-disk.raw")
    _run(["mkfs.ext4", "-q", "-F", "-L", "tnvk-data", "-E", "root_owner=0:0", "-d", folder, raw,
          "%dk" % (size // 1024)])
    _run(["qemu-img", "convert", "-q", "-n", "-f", "raw", "-O", fmt, raw, path])


def create_vm(host, vmid, disks, name=None, agent=False, memory=None, uid=-1, gid=-1, guest=None):
    """A stopped VM. With guest "linux" it boots the stand-in's Linux guest:
    scsi0 (64 MiB unless a spec without content gives its size and
    storage) holds the guest's ext4 data disk, the agent is on, the
    configuration's "args:" names the kernel and initramfs, and serial0
    logs the console to DIR/dev/ID.serial0.log."""
    if host.guest_exists(vmid):
        raise PveError("guest %d already exists" % vmid)
    if guest not in (None, "linux"):
        raise PveError("unknown guest '%s' (linux)" % guest)
    if not disks and guest is None:
        disks = ["scsi0=32M"]
    specs = [parse_disk_spec(d) for d in disks]
    keys = [s[0] for s in specs]
    if len(set(keys)) != len(keys):
        raise PveError("a disk key is given twice")
    if guest == "linux":
        if "scsi0" not in keys:
            specs.insert(0, ("scsi0", LINUX_DISK_SIZE, "qcow2", [], None))
        elif specs[keys.index("scsi0")][3]:
            raise PveError("scsi0 holds the Linux guest's file system; give it a size only")
        from .linuxguest import GuestBuildError, args_line, ensure
        try:
            ensure()
        except GuestBuildError as e:
            raise PveError("cannot build the Linux guest: %s" % e)
    if memory is None:
        memory = LINUX_MEMORY if guest == "linux" else 64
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
    if agent or guest == "linux":
        main["agent"] = "1"
    if guest == "linux":
        main["args"] = args_line()
        main["serial0"] = "socket"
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
                if guest == "linux" and key == "scsi0":
                    write_linux_disk(path, fmt, size, scratch)
                main[key] = "%s,size=%s" % (volid, format_size(size))
                continue
            fname = "vm-%d-disk-%d.%s" % (vmid, n, fmt)
            path = os.path.join(host.dev, fname)
            if os.path.exists(path):
                raise PveError("volume %s already exists" % fname)
            _run(["qemu-img", "create", "-q", "-f", fmt, path, str(size)])
            made.append(path)
            write_image(path, fmt, fill, scratch)
            if guest == "linux" and key == "scsi0":
                write_linux_disk(path, fmt, size, scratch)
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
