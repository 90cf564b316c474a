"""The storages of the stand-in host. "local" is the working folder itself
(a directory storage: disk images as files, container volumes as folders); a
second storage holds only backups and ISO images, so that listings by
content type differ."""

import os
import shutil
import stat

from .common import PveError

STORAGES = [
    {"storage": "local", "type": "dir", "content": "backup,images,iso,rootdir,vztmpl", "shared": 0},
    {"storage": "nfs-backup", "type": "nfs", "content": "backup,iso", "shared": 1},
]


def storage_list(host, content=None, storage=None):
    """Storage entries as /nodes/NODE/storage lists them, with the space of the
    host folder's file system."""
    try:
        st = os.statvfs(host.dev)
        total = st.f_blocks * st.f_frsize
        avail = st.f_bavail * st.f_frsize
    except OSError:
        total = avail = 0
    used = max(total - avail, 0)
    wanted = set(c for c in (content or "").split(",") if c)
    out = []
    for s in STORAGES:
        if storage and s["storage"] != storage:
            continue
        if wanted and not wanted & set(s["content"].split(",")):
            continue
        e = dict(s)
        e.update({"active": 1, "enabled": 1, "total": total, "used": used, "avail": avail,
                  "used_fraction": (used / total) if total else 0})
        out.append(e)
    return out


def check_storage(name, content):
    for s in STORAGES:
        if s["storage"] == name:
            if content not in s["content"].split(","):
                what = {"rootdir": "container directories", "images": "VM images"}.get(content, content)
                raise PveError("storage '%s' does not support %s" % (name, what))
            return s
    raise PveError("storage '%s' does not exist" % name)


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
