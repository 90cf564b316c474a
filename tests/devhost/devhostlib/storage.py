"""The storages of the stand-in host, configured in DIR/dev/storage.cfg as
Proxmox configures its own in /etc/pve/storage.cfg (the host helper's dev
backend reads the same file). A new host has

    local       dir   the working folder itself; qcow2 images, container
                      folders, backups, ISO images
    nfs-backup  nfs   backups and ISO images only, so that listings by content
                      type differ; it holds no volumes here

and "devhost storage-add" adds more:

    dir  ID     a folder DIR/dev/ID; images in the storage's "format" (raw,
                the default of a directory storage, unless --format qcow2)
    lvm  ID     volume group VGNAME (ID unless --vgname): raw volumes as files
                in DIR/dev/lvm/VGNAME (its /dev/VGNAME); a new volume is a
                whole number of 4 MiB extents and holds old data, never
                zeros, as a reused logical volume does
"""

import os
import re
import shutil
import stat
import subprocess

from .common import PveError, own_like_folder

DEFAULT_CFG = """dir: local
\tpath {dev}
\tcontent backup,images,iso,rootdir,vztmpl
\tformat qcow2

nfs: nfs-backup
\texport /srv/backup
\tpath /mnt/pve/nfs-backup
\tserver 127.0.0.1
\tcontent backup,iso
"""

STORAGE_ID_RE = re.compile(r"^[a-z][a-z0-9\-_.]*[a-z0-9]$", re.I)

# lvcreate allocates whole extents of the volume group.
LVM_EXTENT = 4 << 20
# What a reused logical volume holds before anything is written to it (the
# host helper fills new volumes with the same bytes).
STALE = b"tarnvik stand-in: old data of a reused logical volume\n"


def write_default_cfg(host, uid=-1, gid=-1):
    """Writes DIR/dev/storage.cfg unless the host has one (a test may have
    changed it)."""
    path = host.storage_cfg()
    if os.path.exists(path):
        return
    with open(path + ".tmp", "w") as f:
        f.write(DEFAULT_CFG.format(dev=host.dev))
    os.replace(path + ".tmp", path)
    os.chown(path, uid, gid)


def make_folder(host, folder):
    """Makes a storage's folder and the folders above it inside DIR/dev,
    owned like DIR/dev, so that the host's tools and the host helper (the
    test user) can make volumes in it."""
    missing = []
    while folder and not os.path.isdir(folder):
        missing.append(folder)
        folder = os.path.dirname(folder)
    for path in reversed(missing):
        os.makedirs(path, exist_ok=True)
        own_like_folder(path)


def add_storage(host, sid, type_, fmt=None, content=None, vgname=None):
    """Adds a "dir" or "lvm" storage to DIR/dev/storage.cfg."""
    if not STORAGE_ID_RE.match(sid):
        raise PveError("storage ID '%s' contains illegal characters" % sid)
    if any(s["storage"] == sid for s in host.storages() or []):
        raise PveError("storage ID '%s' already defined" % sid)
    if type_ == "dir":
        if fmt not in (None, "raw", "qcow2"):
            raise PveError("format: value '%s' is not raw or qcow2" % fmt)
        lines = ["\tpath %s" % os.path.join(host.dev, sid), "\tcontent %s" % (content or "images,rootdir")]
        if fmt:
            lines.append("\tformat %s" % fmt)
    elif type_ == "lvm":
        if fmt not in (None, "raw"):
            raise PveError("an LVM storage holds raw volumes only")
        vg = vgname or sid
        if not re.match(r"^[a-zA-Z0-9][a-zA-Z0-9_.+\-]*$", vg):
            raise PveError("invalid volume group name '%s'" % vg)
        lines = ["\tvgname %s" % vg, "\tcontent %s" % (content or "images"), "\tshared 0"]
    else:
        raise PveError("this stand-in host adds storages of type dir or lvm, not '%s'" % type_)
    with open(host.storage_cfg()) as f:
        text = f.read()
    text = text.rstrip("\n") + "\n\n%s: %s\n%s\n" % (type_, sid, "\n".join(lines))
    tmp = host.storage_cfg() + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    own_like_folder(tmp)
    os.replace(tmp, host.storage_cfg())
    make_folder(host, host.storage_dir(host.storage(sid)))


def storage_list(host, content=None, storage=None):
    """Storage entries as /nodes/NODE/storage lists them, with the space of the
    file system that holds each storage's folder."""
    wanted = set(c for c in (content or "").split(",") if c)
    out = []
    for s in host.storages() or []:
        if storage and s["storage"] != storage:
            continue
        if wanted and not wanted & set(s.get("content", "").split(",")):
            continue
        folder = host.storage_dir(s)
        try:
            st = os.statvfs(folder if folder and os.path.isdir(folder) else host.dev)
            total = st.f_blocks * st.f_frsize
            avail = st.f_bavail * st.f_frsize
        except OSError:
            total = avail = 0
        used = max(total - avail, 0)
        shared = s.get("shared")
        e = {"storage": s["storage"], "type": s["type"], "content": s.get("content", ""),
             "shared": int(shared) if shared not in (None, "") else (1 if s["type"] == "nfs" else 0),
             "active": 1, "enabled": 1, "total": total, "used": used, "avail": avail,
             "used_fraction": (used / total) if total else 0}
        out.append(e)
    return out


def check_storage(host, name, content):
    if not STORAGE_ID_RE.match(name):
        raise PveError("400 Parameter verification failed.\nstorage: invalid format - storage ID '%s' contains illegal characters" % name)
    s = host.storage(name)
    if content not in s.get("content", "").split(","):
        what = {"rootdir": "container directories", "images": "VM images"}.get(content, content)
        raise PveError("storage '%s' does not support %s" % (name, what))
    return s


def alloc_volume(host, storage, vmid, size, fmt=None, uid=-1, gid=-1):
    """A new disk volume of a VM, as the host helper's "alloc-disk" makes it:
    the first free "vm-ID-disk-N" of the storage in its default format (or
    fmt on a directory storage). Returns (volid, path, format, size)."""
    s = check_storage(host, storage, "images")
    if s["type"] not in ("dir", "lvm"):
        raise PveError("storage '%s' (type %s) holds no volumes on this stand-in host" % (storage, s["type"]))
    folder = host.storage_dir(s)
    make_folder(host, folder)
    lvm = s["type"] == "lvm"
    if lvm:
        fmt = "raw"
        size = (size + LVM_EXTENT - 1) // LVM_EXTENT * LVM_EXTENT
    else:
        fmt = fmt or s.get("format") or "raw"
    taken = {n.split(".", 1)[0] for n in os.listdir(folder)}
    n = 0
    while "vm-%d-disk-%d" % (vmid, n) in taken:
        n += 1
    name = "vm-%d-disk-%d" % (vmid, n) + ("" if lvm else "." + fmt)
    path = os.path.join(folder, name)
    if lvm:
        block = (STALE * ((1 << 20) // len(STALE) + 1))[:1 << 20]
        with open(path, "xb") as f:
            done = 0
            while done < size:
                f.write(block[:min(len(block), size - done)])
                done += len(block)
    else:
        res = subprocess.run(["qemu-img", "create", "-q", "-f", fmt, path, str(size)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if res.returncode != 0:
            raise PveError("qemu-img create: %s" % (res.stderr or res.stdout).strip())
    if uid >= 0:
        os.chown(path, uid, gid)
    else:
        own_like_folder(path)
    return "%s:%s" % (storage, name), path, fmt, size


def remove_tree(path):
    """Removes a folder tree, also parts without write or read permission for
    its owner (restored container trees keep their modes)."""
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        _owner_rwx(path)
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    _owner_rwx(p)
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _owner_rwx(path):
    try:
        os.chmod(path, os.lstat(path).st_mode | stat.S_IRWXU)
    except OSError:
        pass
