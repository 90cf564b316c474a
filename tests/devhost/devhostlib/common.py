"""Pieces shared by the stand-in host's tools: the host's folder layout, guest
configuration files, sizes, locks and the task history.

Layout of a host folder DIR (see README.md for the full description):

    DIR/dev/            the working folder of the host (TNVK_DEV_DIR)
        ID.conf         VM configuration, Proxmox format
        ID.qmp          QMP socket of a running VM
        ID.pid          QEMU's pid file (pid inside the host)
        ID.qga          guest agent socket of a running VM with the agent on
        ID.serial0.log  serial console of a VM with a serial0 port
        vm-ID-disk-N.qcow2   disk images ("local:vm-ID-disk-N.qcow2")
        subvol-ID-disk-0.subvol/   container root folders
        lxc/ID.conf     container configuration
    DIR/tasks/index.jsonl   task history, one JSON object per line
    DIR/locks/          lock files of guest configurations
"""

import contextlib
import fcntl
import json
import os
import re
import sys
import time

# The account that logs in over SSH and owns the guests. The set-up creates it
# and never touches any other account.
USER = "tnvkdev"
USER_COMMENT = "tarnvik stand-in host test user"
REALM = "pam"
API_USER = USER + "@" + REALM
STATE_DIR = "/var/lib/tnvk-devhost"
PASSWORD_FILE = STATE_DIR + "/password"

PVE_VERSION = "8.2.4"
PVE_RELEASE = "8.2"
PVE_REPOID = "devhost"

DISK_KEY_RE = re.compile(r"^(ide|sata|scsi|virtio|efidisk|tpmstate)(\d+)$")
SNAPSHOT_NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_\-]{1,39}$")


class PveError(Exception):
    """A failure of a stand-in tool: the message goes to standard error and the
    tool exits with the status (255, as Proxmox's command-line tools do)."""

    def __init__(self, message, status=255):
        super().__init__(message)
        self.message = message
        self.status = status


def run_tool(fn):
    """Runs a tool's main function and turns PveError into an exit status."""
    try:
        status = fn(sys.argv[1:])
    except PveError as e:
        sys.stdout.flush()
        msg = e.message if e.message.endswith("\n") else e.message + "\n"
        sys.stderr.write(msg)
        sys.stderr.flush()
        os._exit(e.status)
    except BrokenPipeError:
        os._exit(141)
    except KeyboardInterrupt:
        os._exit(130)
    sys.stdout.flush()
    sys.exit(status or 0)


# ---------------------------------------------------------------- the host --


class Host:
    """The folder of one stand-in host. Inside the host the tools find it from
    their own location (DIR/bin/TOOL); outside, the CLI is given DIR."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.dev = os.path.join(self.root, "dev")
        self.lxc = os.path.join(self.dev, "lxc")
        self.tasks = os.path.join(self.root, "tasks")
        self.locks = os.path.join(self.root, "locks")
        self.run = os.path.join(self.root, "run")
        self.log = os.path.join(self.root, "log")
        self.bin = os.path.join(self.root, "bin")
        self.lib = os.path.join(self.root, "lib")
        self.ssh = os.path.join(self.root, "ssh")
        self.api = os.path.join(self.root, "api")
        self.fs = os.path.join(self.root, "fs")

    @staticmethod
    def from_tool():
        """The host a tool in DIR/bin belongs to."""
        here = os.path.dirname(os.path.realpath(sys.argv[0]))
        return Host(os.path.dirname(here))

    def settings(self):
        try:
            with open(os.path.join(self.root, "devhost.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def node(self):
        return self.settings().get("node") or "devhost"

    # guests
    def vm_conf(self, vmid):
        return os.path.join(self.dev, "%d.conf" % vmid)

    def ct_conf(self, vmid):
        return os.path.join(self.lxc, "%d.conf" % vmid)

    def qmp_socket(self, vmid):
        return os.path.join(self.dev, "%d.qmp" % vmid)

    def pid_file(self, vmid):
        return os.path.join(self.dev, "%d.pid" % vmid)

    def qga_socket(self, vmid):
        """The guest agent's socket, present while a VM with the agent on runs
        (Proxmox's /var/run/qemu-server/ID.qga)."""
        return os.path.join(self.dev, "%d.qga" % vmid)

    def console_log(self, vmid):
        """Where the serial console of a VM with a serial0 port is logged;
        each start begins it anew, and it stays after the VM stops."""
        return os.path.join(self.dev, "%d.serial0.log" % vmid)

    def ct_state_file(self, vmid):
        return os.path.join(self.lxc, "%d.running" % vmid)

    # storages
    def storage_cfg(self):
        return os.path.join(self.dev, "storage.cfg")

    def storages(self):
        """The storages of DIR/dev/storage.cfg in file order (None when the
        file is missing): dicts of "storage", "type" and the section's keys."""
        try:
            with open(self.storage_cfg()) as f:
                return parse_storage_cfg(f.read())
        except FileNotFoundError:
            return None

    def storage(self, sid):
        for s in self.storages() or []:
            if s["storage"] == sid:
                return s
        raise PveError("storage '%s' does not exist" % sid)

    def storage_dir(self, scfg):
        """The folder that holds a storage's volumes: a directory storage's
        path; DIR/dev/lvm/VGNAME for an LVM storage (its /dev/VGNAME)."""
        if scfg["type"] == "lvm":
            return os.path.join(self.dev, "lvm", scfg.get("vgname") or scfg["storage"])
        return scfg.get("path", "")

    def volume_path(self, volid):
        """Where a volume lives: the last path component of the part after the
        first colon, inside the folder of the storage before the colon, or
        inside the working folder when the configuration does not name that
        storage (as the host helper finds it)."""
        if volid.startswith("/"):
            return volid
        sid, rest = volid.split(":", 1) if ":" in volid else ("", volid)
        folder = ""
        for s in self.storages() or []:
            if s["storage"] == sid:
                folder = self.storage_dir(s)
        return os.path.join(folder or self.dev, rest.rsplit("/", 1)[-1])

    def volume_format(self, volid, opts):
        """A disk's format: its "format" option, else raw on LVM and for
        .raw files and devices, qcow2 otherwise."""
        if opts.get("format"):
            return opts["format"]
        sid = volid.split(":", 1)[0] if ":" in volid else ""
        if any(s["storage"] == sid and s["type"] == "lvm" for s in self.storages() or []):
            return "raw"
        path = self.volume_path(volid)
        return "raw" if path.endswith(".raw") or path.startswith("/dev/") else "qcow2"

    def vmids(self):
        out = []
        for name in os.listdir(self.dev):
            m = re.match(r"^(\d+)\.conf$", name)
            if m:
                out.append(int(m.group(1)))
        return sorted(out)

    def ctids(self):
        out = []
        if os.path.isdir(self.lxc):
            for name in os.listdir(self.lxc):
                m = re.match(r"^(\d+)\.conf$", name)
                if m:
                    out.append(int(m.group(1)))
        return sorted(out)

    def guest_exists(self, vmid):
        return os.path.exists(self.vm_conf(vmid)) or os.path.exists(self.ct_conf(vmid))

    @contextlib.contextmanager
    def guest_lock(self, vmid):
        """Serialises changes of one guest's configuration, as Proxmox's
        lock-ID.conf files do."""
        os.makedirs(self.locks, exist_ok=True)
        path = os.path.join(self.locks, "lock-%d.conf" % vmid)
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        own_like_folder(path)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)


def parse_storage_cfg(text):
    """Proxmox's storage.cfg: "TYPE: ID" opens a storage, indented "KEY VALUE"
    lines give its properties."""
    out = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.match(r"^([a-z0-9]+):\s*(\S+)\s*$", line)
        if m:
            out.append({"type": m.group(1), "storage": m.group(2)})
            continue
        m = re.match(r"^\s+(\S+)(?:\s+(.*?))?\s*$", line)
        if m and out:
            out[-1][m.group(1)] = m.group(2) or ""
    return out


def parse_vmid(text):
    if not re.match(r"^[1-9][0-9]{2,8}$", str(text)):
        raise PveError("400 Parameter verification failed.\nvmid: invalid format - value must be an integer from 100 to 999999999")
    return int(text)


# ---------------------------------------------------------------- sizes --

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_size(text):
    """Proxmox sizes: a number with an optional K, M, G or T (powers of 1024);
    a bare number is bytes. Fractions are allowed with a unit."""
    m = re.match(r"^(\d+(?:\.\d+)?)([KMGT]?)B?$", str(text).strip(), re.I)
    if not m:
        raise PveError("invalid size '%s'" % text)
    value = float(m.group(1)) if "." in m.group(1) else int(m.group(1))
    return int(value * _UNITS[m.group(2).upper()])


def format_size(size):
    """The size as Proxmox writes it in a disk line: the largest unit that
    divides it exactly, bytes otherwise."""
    size = int(size)
    for unit, mult in (("T", 1 << 40), ("G", 1 << 30), ("M", 1 << 20), ("K", 1 << 10)):
        if size and size % mult == 0:
            return "%d%s" % (size // mult, unit)
    return str(size)


# ---------------------------------------------------------------- configs --


class GuestConfig:
    """A guest configuration: the main section, then bracketed sections
    (snapshots, and Proxmox's [PENDING] and [special:...] sections). Each
    section is an ordered dict of keys plus its description, which Proxmox
    writes as '#' comment lines at the top of the section."""

    def __init__(self):
        self.sections = {"": {}}
        self.descriptions = {"": []}

    @staticmethod
    def parse(text):
        conf = GuestConfig()
        current = ""
        for line in text.splitlines():
            if not line.strip():
                continue
            m = re.match(r"^\[([^\]]+)\]\s*$", line)
            if m:
                current = m.group(1)
                conf.sections.setdefault(current, {})
                conf.descriptions.setdefault(current, [])
                continue
            if line.startswith("#"):
                conf.descriptions[current].append(line[1:])
                continue
            m = re.match(r"^([A-Za-z][A-Za-z0-9_\-]*)\s*:\s*(.*?)\s*$", line)
            if m:
                conf.sections[current][m.group(1)] = m.group(2)
        return conf

    @staticmethod
    def load(path):
        try:
            with open(path) as f:
                return GuestConfig.parse(f.read())
        except FileNotFoundError:
            return None

    @property
    def main(self):
        return self.sections[""]

    def snapshots(self):
        """Snapshot sections in file order (not PENDING or special: ones)."""
        return [n for n in self.sections if n and n != "PENDING" and not n.startswith("special:")]

    def text(self):
        """As Proxmox writes it: the main section, [PENDING], special
        sections, then the snapshots sorted by name, each section after an
        empty line, keys sorted, the description as '#' lines on top."""
        out = []
        snaps = sorted(self.snapshots())
        others = [n for n in self.sections if n not in snaps]
        for name in others + snaps:
            keys = self.sections[name]
            if name:
                out.append("")
                out.append("[%s]" % name)
            for d in self.descriptions.get(name, []):
                out.append("#" + d)
            for key in sorted(keys):
                out.append("%s: %s" % (key, keys[key]))
        return "\n".join(out) + "\n"

    def save(self, path):
        tmp = "%s.tmp.%d" % (path, os.getpid())
        with open(tmp, "w") as f:
            f.write(self.text())
            f.flush()
            os.fsync(f.fileno())
        own_like_folder(tmp)
        os.replace(tmp, path)


def parse_drive(value):
    """Splits a disk line's value into (volid or None, options dict)."""
    parts = value.split(",")
    volid = None
    opts = {}
    for i, part in enumerate(parts):
        if i == 0 and "=" not in part:
            volid = part
            continue
        if "=" in part:
            k, v = part.split("=", 1)
            opts[k] = v
        elif part:
            opts[part] = "1"
    if volid is None and "file" in opts:
        volid = opts["file"]
    return volid, opts


def format_drive(volid, opts):
    parts = [volid] + ["%s=%s" % (k, v) for k, v in opts.items() if k != "file"]
    return ",".join(parts)


def vm_disks(section):
    """The disks of a configuration section that hold a volume, in key order:
    (key, volid, options). CD-ROMs and "none" are skipped."""
    out = []
    for key, value in section.items():
        if not DISK_KEY_RE.match(key):
            continue
        volid, opts = parse_drive(value)
        if not volid or volid == "none" or "cdrom" in volid or opts.get("media") == "cdrom":
            continue
        out.append((key, volid, opts))

    def order(item):
        m = DISK_KEY_RE.match(item[0])
        return (m.group(1), int(m.group(2)))

    return sorted(out, key=order)


def agent_enabled(section):
    """Whether a configuration's "agent" option is on: "1", "enabled=1",
    each possibly followed by more options ("1,fstrim_cloned_disks=1")."""
    value = section.get("agent", "")
    for i, part in enumerate(value.split(",")):
        k, _, v = part.partition("=")
        if i == 0 and not v:
            return k.strip() in ("1", "yes", "on", "true")
        if k.strip() == "enabled":
            return v.strip() in ("1", "yes", "on", "true")
    return False


def check_lock(conf, kind="VM", skiplock=False):
    lock = conf.main.get("lock")
    if lock and not skiplock:
        raise PveError("%s is locked (%s)" % (kind, lock))


# ---------------------------------------------------------------- processes --


def process_start_ticks(pid):
    """Start time of a process in clock ticks (field 22 of /proc/PID/stat)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0
    return int(stat.rsplit(")", 1)[1].split()[19])


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); it is gone for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except OSError:
        return False


# ---------------------------------------------------------------- tasks --


class Task:
    """One entry of the host's task history. Tools record what Proxmox
    records for the same command (qmstart for "qm start", and so on); the
    entry is appended when the task ends, with status "OK" or the error."""

    def __init__(self, host, type_, id_, user="root@pam"):
        self.host = host
        self.type = type_
        self.id = str(id_)
        self.user = user
        self.pid = os.getpid()
        self.pstart = process_start_ticks(self.pid)
        self.starttime = int(time.time())
        self.upid = "UPID:%s:%08X:%08X:%08X:%s:%s:%s:" % (
            host.node(), self.pid, self.pstart, self.starttime, self.type, self.id, self.user)
        self.lines = []

    def log(self, line):
        self.lines.append(line)

    def finish(self, status):
        entry = {
            "upid": self.upid,
            "node": self.host.node(),
            "pid": self.pid,
            "pstart": self.pstart,
            "starttime": self.starttime,
            "endtime": int(time.time()),
            "type": self.type,
            "id": self.id,
            "user": self.user,
            "status": status,
        }
        append_task(self.host, entry, self.lines + ["TASK " + ("OK" if status == "OK" else "ERROR: " + status)])


def own_like_folder(path):
    """Files that root makes in the host's folders (devhost run as root, or
    "devhost exec --root") go to the folder's owner, the test user, so that
    the tools in its sessions can still change them."""
    if os.geteuid() == 0:
        st = os.stat(os.path.dirname(path))
        try:
            os.chown(path, st.st_uid, st.st_gid)
        except OSError:
            pass


def append_task(host, entry, lines=()):
    logs = os.path.join(host.tasks, "log")
    if not os.path.isdir(logs):
        os.makedirs(logs, exist_ok=True)
        own_like_folder(logs)
    name = entry["upid"].replace(":", "_").replace("/", "_").replace("@", "_")
    try:
        with open(os.path.join(logs, name), "w") as f:
            for line in lines:
                f.write(line.rstrip("\n") + "\n")
        own_like_folder(os.path.join(logs, name))
    except OSError:
        pass
    index = os.path.join(host.tasks, "index.jsonl")
    fd = os.open(index, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    own_like_folder(index)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, (json.dumps(entry, sort_keys=True) + "\n").encode())
    finally:
        os.close(fd)


@contextlib.contextmanager
def task(host, type_, id_):
    """Records the block as a task; a PveError is recorded as the task's
    failure and passed on."""
    t = Task(host, type_, id_)
    try:
        yield t
    except PveError as e:
        t.finish(e.message.strip().splitlines()[-1] if e.message.strip() else "error")
        raise
    except Exception as e:  # recorded, then passed on unchanged
        t.finish(str(e) or type(e).__name__)
        raise
    t.finish("OK")


def read_tasks(host):
    """Every recorded task, oldest first."""
    out = []
    try:
        with open(os.path.join(host.tasks, "index.jsonl")) as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    except FileNotFoundError:
        pass
    return out


def list_tasks(host, vmid=None, since=None, until=None, limit=50, start=0, source="archive",
               typefilter=None, userfilter=None, errors=False, statusfilter=None):
    """The task list as Proxmox's /nodes/NODE/tasks answers it: newest first,
    filtered, then paged with start and limit. Every recorded task has ended,
    so source "active" lists nothing."""
    if source == "active":
        return []
    # Newest first; tasks of the same second in the order they were recorded.
    tasks = [t for _, t in sorted(enumerate(read_tasks(host)), key=lambda it: (it[1]["starttime"], it[0]),
                                  reverse=True)]
    out = []
    for t in tasks:
        if vmid is not None and t.get("id") != str(vmid):
            continue
        if since is not None and t["starttime"] < since:
            continue
        if until is not None and t["starttime"] > until:
            continue
        if typefilter and t["type"] != typefilter:
            continue
        if userfilter and userfilter not in t["user"]:
            continue
        if errors and t["status"] == "OK":
            continue
        if statusfilter:
            kinds = set(statusfilter.split(","))
            kind = "ok" if t["status"] == "OK" else ("warning" if t["status"].startswith("WARNINGS") else "error")
            if kind not in kinds:
                continue
        out.append(t)
    return out[start:start + limit] if limit else out[start:]
