"""Starting and stopping a stand-in host.

A running host is a process tree in namespaces of its own, made with
unshare: a PID namespace (stopping the host ends its first process, and the
kernel then ends every process in it: sshd and its sessions, QEMU, qemu-nbd,
the API server), a mount namespace in which /tmp and /var/tmp are folders
of DIR/fs (so that two hosts never share the fixed socket and image paths
that a backup appliance uses there), and a UTS namespace with the node name
as host name. The network is the machine's own: each host listens on a
loopback address of its own, SSH on port 22 and the API on 8006.
"""

import contextlib
import fcntl
import json
import os
import pwd
import random
import re
import secrets
import select
import shutil
import signal
import socket
import string
import subprocess
import sys
import time
import warnings

from .common import (PASSWORD_FILE, STATE_DIR, USER, USER_COMMENT, API_USER, Host, PveError,
                     process_start_ticks, pid_alive)

with warnings.catch_warnings():
    # Deprecated since Python 3.11, but there in Debian 12; without it the
    # password is simply set again at every start.
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import crypt
    except ImportError:
        crypt = None

PYTHON = "/usr/bin/python3"
SSHD = "/usr/sbin/sshd"
TOOLS = ["qm", "pct", "vzdump", "pvesh", "pveversion", "devhost-host"]
SSH_PORT = 22
API_PORT = 8006
READY_TIMEOUT = 30
SAFE_PATH_RE = re.compile(r"^/[A-Za-z0-9._/+\-]+$")


def require_root():
    if os.geteuid() != 0:
        raise PveError("the stand-in host must be started and stopped as root "
                       "(it creates its test user and listens on port 22)", 1)


@contextlib.contextmanager
def flocked(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


# ------------------------------------------------------------ the test user --


def _shadow_hash(user):
    try:
        with open("/etc/shadow") as f:
            for line in f:
                parts = line.split(":")
                if parts[0] == user:
                    return parts[1]
    except OSError:
        pass
    return ""


PROFILE_MARK = "# tarnvik stand-in host:"
PROFILE_BLOCK = """
# tarnvik stand-in host: the host's tools come first in login shells too
# (its sshd sets TNVK_DEV_DIR to DIR/dev; the tools are in DIR/bin).
if [ -n "$TNVK_DEV_DIR" ]; then PATH="${TNVK_DEV_DIR%/dev}/bin:$PATH"; fi
"""


def ensure_user():
    """Creates the dedicated test account on first use and gives it the
    password kept in STATE_DIR. Refuses an account of that name that it did
    not create; no other account is ever touched."""
    os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
    with flocked(os.path.join(STATE_DIR, "lock")):
        try:
            pw = pwd.getpwnam(USER)
        except KeyError:
            pw = None
        if pw is not None and pw.pw_gecos.split(",")[0] != USER_COMMENT:
            raise PveError("an account named %s exists that the stand-in host did not create; "
                           "refusing to touch it" % USER, 1)
        if pw is None:
            res = subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash",
                                  "--comment", USER_COMMENT, USER], capture_output=True, text=True)
            if res.returncode != 0:
                raise PveError("useradd %s: %s" % (USER, res.stderr.strip()), 1)
            pw = pwd.getpwnam(USER)
        password = ""
        try:
            with open(PASSWORD_FILE) as f:
                password = f.read().strip()
        except FileNotFoundError:
            pass
        if not password:
            alphabet = string.ascii_letters + string.digits
            password = "".join(secrets.choice(alphabet) for _ in range(20))
            fd = os.open(PASSWORD_FILE + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(password + "\n")
            os.replace(PASSWORD_FILE + ".tmp", PASSWORD_FILE)
        stored = _shadow_hash(USER)
        if not stored or stored[0] in "!*" or crypt is None or crypt.crypt(password, stored) != stored:
            res = subprocess.run(["chpasswd"], input="%s:%s\n" % (USER, password), capture_output=True, text=True)
            if res.returncode != 0:
                raise PveError("chpasswd: %s" % res.stderr.strip(), 1)
        profile = os.path.join(pw.pw_dir, ".profile")
        try:
            with open(profile) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if PROFILE_MARK not in text:
            with open(profile, "a") as f:
                f.write(PROFILE_BLOCK)
            os.chown(profile, pw.pw_uid, pw.pw_gid)
        return pw, password


def user_can_reach(pw, path):
    """True when the test user may enter the folder (every parent searchable)."""
    res = subprocess.run(["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups",
                          "/usr/bin/test", "-x", path], capture_output=True)
    return res.returncode == 0


# ------------------------------------------------------------ set-up --


def _address_free(address):
    for port in (SSH_PORT, API_PORT):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((address, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def random_address():
    r = random.SystemRandom()
    for _ in range(100):
        a = "127.%d.%d.%d" % (r.randrange(1, 255), r.randrange(0, 256), r.randrange(1, 255))
        if _address_free(a):
            return a
    raise PveError("found no free loopback address", 1)


def install_tools(host):
    """Copies the tools into DIR/bin and DIR/lib, so that the test user can
    run them wherever the sources are, and a running host keeps its own copy."""
    src = os.path.dirname(os.path.abspath(__file__))
    dst = os.path.join(host.lib, "devhostlib")
    if os.path.exists(dst):
        shutil.rmtree(dst)
    os.makedirs(host.lib, exist_ok=True)
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    subprocess.run([PYTHON, "-m", "compileall", "-q", dst], check=False, capture_output=True)
    os.makedirs(host.bin, exist_ok=True)
    for name in TOOLS:
        path = os.path.join(host.bin, name)
        with open(path, "w") as f:
            f.write("#!%s -I\n"
                    "import os, sys\n"
                    "sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), 'lib'))\n"
                    "from devhostlib import tools\n"
                    "tools.main(%r)\n" % (PYTHON, name))
        os.chmod(path, 0o755)
    for dirpath, dirnames, filenames in os.walk(host.lib):
        os.chmod(dirpath, 0o755)
        for n in filenames:
            os.chmod(os.path.join(dirpath, n), 0o644)


def make_cert(host, address, node):
    key = os.path.join(host.api, "key.pem")
    cert = os.path.join(host.api, "cert.pem")
    res = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "3650", "-subj", "/OU=PVE Cluster Node/O=Proxmox Virtual Environment/CN=%s" % node,
                          "-addext", "subjectAltName=IP:%s,DNS:%s" % (address, node),
                          "-keyout", key, "-out", cert], capture_output=True, text=True)
    if res.returncode != 0:
        raise PveError("openssl: %s" % res.stderr.strip(), 1)
    os.chmod(key, 0o600)


def cert_fingerprint(host):
    res = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                          os.path.join(host.api, "cert.pem")], capture_output=True, text=True)
    m = re.search(r"=([0-9A-F:]+)", res.stdout)
    return m.group(1) if m else ""


def write_sshd_config(host, address):
    path = os.path.join(host.ssh, "sshd_config")
    session_path = "%s:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin" % host.bin
    with open(path, "w") as f:
        f.write("""# sshd of a stand-in Proxmox host (written by devhost start)
ListenAddress {addr}:{port}
HostKey {ssh}/ssh_host_ed25519_key
PidFile none
AuthorizedKeysFile {ssh}/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM yes
PermitRootLogin no
AllowUsers {user}
SetEnv TNVK_DEV_DIR={dev} TNVK_DEV_TASKS={tasks} PATH={path}
# Forwarding to the host's Unix sockets (qemu-nbd, QEMU's NBD server) needs
# local forwarding allowed as a whole; OpenSSH has no switch for sockets alone.
AllowStreamLocalForwarding local
AllowTcpForwarding local
X11Forwarding no
PrintMotd no
MaxStartups 64:30:128
MaxSessions 64
LoginGraceTime 30
LogLevel VERBOSE
Subsystem sftp internal-sftp
""".format(addr=address, port=SSH_PORT, ssh=host.ssh, user=USER, dev=host.dev, path=session_path,
           tasks=os.path.join(host.tasks, "index.jsonl")))


def shell_quote(v):
    return "'" + str(v).replace("'", "'\\''") + "'"


def write_env(host, settings, password, pw):
    with open(os.path.join(host.ssh, "ssh_host_ed25519_key.pub")) as f:
        hostkey = " ".join(f.read().split()[:2])
    fp = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(host.ssh, "ssh_host_ed25519_key.pub")],
                        capture_output=True, text=True).stdout.split()
    values = [
        ("DEVHOST_DIR", host.root),
        ("DEVHOST_ADDR", settings["address"]),
        ("DEVHOST_SSH_PORT", SSH_PORT),
        ("DEVHOST_API_PORT", API_PORT),
        ("DEVHOST_USER", USER),
        ("DEVHOST_PASSWORD", password),
        ("DEVHOST_API_USER", API_USER),
        ("DEVHOST_NODE", settings["node"]),
        ("DEVHOST_DEV_DIR", host.dev),
        ("DEVHOST_AUTHORIZED_KEYS", os.path.join(host.ssh, "authorized_keys")),
        ("DEVHOST_SSH_HOST_KEY", hostkey),
        ("DEVHOST_SSH_FINGERPRINT", fp[1] if len(fp) > 1 else ""),
        ("DEVHOST_API_CERT", os.path.join(host.api, "cert.pem")),
        ("DEVHOST_API_FINGERPRINT", settings.get("api_fingerprint", "")),
        ("DEVHOST_TMP", os.path.join(host.fs, "tmp")),
        ("DEVHOST_VAR_TMP", os.path.join(host.fs, "var", "tmp")),
        ("DEVHOST_UID", pw.pw_uid),
        ("DEVHOST_GID", pw.pw_gid),
    ]
    path = os.path.join(host.root, "env")
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("# stand-in Proxmox host (devhost start); a shell file\n")
        for k, v in values:
            f.write("%s=%s\n" % (k, shell_quote(v)))
    # Whoever ran "sudo devhost start" may read the file.
    sudo_uid = os.environ.get("SUDO_UID")
    if sudo_uid and sudo_uid.isdigit():
        os.chown(path + ".tmp", int(sudo_uid), -1)
    os.replace(path + ".tmp", path)


def save_settings(host, settings):
    tmp = os.path.join(host.root, "devhost.json.tmp")
    with open(tmp, "w") as f:
        json.dump(settings, f, indent=2, sort_keys=True)
    os.replace(tmp, os.path.join(host.root, "devhost.json"))


def _state_path(host):
    return os.path.join(host.run, "host.json")


def read_state(host):
    try:
        with open(_state_path(host)) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def _same_process(pid, ticks):
    return pid and pid_alive(pid) and process_start_ticks(pid) == ticks


def running_state(host):
    """The run state when the host's first process is still the one started."""
    state = read_state(host)
    if state and _same_process(state.get("init_pid"), state.get("init_start")):
        return state
    return None


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def start(root, guests=True, address=None, node=None, owner_fd=None):
    """Starts the host in root. With owner_fd (the read end of a pipe whose
    write end only the owner holds), the host also stops, and its folder is
    removed, when the owner ends without stopping it: a test that crashes
    leaves nothing running."""
    require_root()
    for tool in (SSHD, "/usr/bin/qemu-system-x86_64", "/usr/bin/qemu-img", "/usr/bin/qemu-nbd",
                 "/usr/bin/openssl", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setpriv"):
        if not os.access(tool, os.X_OK):
            raise PveError("%s is missing; run scripts/install-deps" % tool, 1)
    root = os.path.realpath(root)
    if not SAFE_PATH_RE.match(root):
        raise PveError("the host folder's path may hold only letters, digits and . _ / + -: %s" % root, 1)
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    host = Host(root)
    with flocked(os.path.join(root, ".lock")):
        if running_state(host):
            raise PveError("the stand-in host in %s is already running" % root, 1)
        pw, password = ensure_user()
        if not user_can_reach(pw, root):
            raise PveError("the test user %s cannot enter %s; use a folder whose parents everyone may "
                           "enter (for example under /tmp)" % (USER, root), 1)
        fresh = not os.path.exists(os.path.join(root, "devhost.json"))
        settings = host.settings()
        if node:
            settings["node"] = node
        settings.setdefault("node", "devhost")
        if not re.match(r"^[a-z0-9][a-z0-9\-]{0,62}$", settings["node"]):
            raise PveError("invalid node name '%s'" % settings["node"], 1)

        for d in (host.run, host.log, host.ssh):
            os.makedirs(d, exist_ok=True)
        os.makedirs(host.api, mode=0o700, exist_ok=True)
        for d in (host.dev, host.lxc, host.tasks, host.locks):
            os.makedirs(d, exist_ok=True)
            os.chown(d, pw.pw_uid, pw.pw_gid)
            os.chmod(d, 0o755)
        from .storage import write_default_cfg
        write_default_cfg(host, pw.pw_uid, pw.pw_gid)
        for d in (os.path.join(host.fs, "tmp"), os.path.join(host.fs, "var", "tmp")):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o1777)
        install_tools(host)
        key = os.path.join(host.ssh, "ssh_host_ed25519_key")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "root@" + settings["node"],
                            "-f", key], check=True)
        keys = os.path.join(host.ssh, "authorized_keys")
        if not os.path.exists(keys):
            open(keys, "a").close()
        os.chmod(keys, 0o644)

        if guests and fresh:
            from .guests import create_ct, create_vm
            create_vm(host, 100, [
                "scsi0=64M:0+8M=0x11;16M+4M=random:100;24M+4M=zero;40M+1M=0x22",
                "scsi1=10752K:0+1M=0x33;8M+2560K=random:101",
            ], name="demo-vm", uid=pw.pw_uid, gid=pw.pw_gid)
            create_ct(host, 200, name="demo-ct", uid=pw.pw_uid, gid=pw.pw_gid)

        _ensure_linux_guest(host)

        fixed = address or settings.get("address")
        attempts = 1 if fixed else 5
        last_error = None
        for _ in range(attempts):
            addr = fixed or random_address()
            if not re.match(r"^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$", addr):
                raise PveError("the address must be a loopback address 127.x.y.z: %s" % addr, 1)
            if settings.get("address") != addr or not os.path.exists(os.path.join(host.api, "cert.pem")):
                make_cert(host, addr, settings["node"])
            settings["address"] = addr
            settings["api_fingerprint"] = cert_fingerprint(host)
            save_settings(host, settings)
            write_sshd_config(host, addr)
            try:
                state = _launch(host)
            except PveError as e:
                last_error = e
                if fixed or "Address already in use" not in e.message:
                    raise
                continue
            if owner_fd is not None:
                state.update(_watch_owner(host, owner_fd, state))
            with open(_state_path(host) + ".tmp", "w") as f:
                json.dump(state, f)
            os.replace(_state_path(host) + ".tmp", _state_path(host))
            write_env(host, settings, password, pw)
            return host
        raise last_error


def _ensure_linux_guest(host):
    """A host with VMs that boot the Linux guest gets it built (or rebuilt
    for new package versions) before anything can start them."""
    from .common import GuestConfig
    from .linuxguest import CACHE, GuestBuildError, ensure
    for vmid in host.vmids():
        conf = GuestConfig.load(host.vm_conf(vmid))
        if conf and any(CACHE in section.get("args", "") for section in conf.sections.values()):
            try:
                ensure()
            except GuestBuildError as e:
                raise PveError("cannot build the Linux guest of VM %d: %s" % (vmid, e), 1)
            return


def _launch(host):
    r, w = os.pipe()
    log_path = os.path.join(host.log, "init.log")
    log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    log = open(log_path, "ab")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    try:
        proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--uts", "--mount-proc",
             "--propagation", "private", PYTHON, "-I", os.path.join(host.bin, "devhost-host"), "init",
             host.root, str(w)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(w,), env=env,
            start_new_session=True, cwd="/")
    finally:
        os.close(w)
        log.close()
    answer = b""
    deadline = time.monotonic() + READY_TIMEOUT
    try:
        while not answer.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                break
            data = os.read(r, 4096)
            if not data:
                break
            answer += data
    finally:
        os.close(r)
    text = answer.decode(errors="replace").strip()
    if text != "ready":
        _kill_tree(proc.pid)
        proc.wait()
        if not text:
            # unshare itself failed (no namespaces allowed here?) or the
            # first process died before it could answer: its log says why.
            try:
                with open(log_path, errors="replace") as f:
                    f.seek(log_start)
                    tail = f.read().strip().splitlines()[-3:]
            except OSError:
                tail = []
            text = " / ".join(tail) or "no answer within %d s" % READY_TIMEOUT
        raise PveError("the stand-in host did not start: %s" % text, 1)
    # unshare --fork runs the host's first process as its one child.
    kids = _children(proc.pid)
    if len(kids) != 1:
        _kill_tree(proc.pid)
        proc.wait()
        raise PveError("the stand-in host did not start: no first process", 1)
    init = kids[0]
    # The Popen object is dropped on purpose: the host outlives this command,
    # and "devhost stop" ends it by its process ids.
    proc.returncode = 0
    return {"unshare_pid": proc.pid, "unshare_start": process_start_ticks(proc.pid),
            "init_pid": init, "init_start": process_start_ticks(init),
            "pidns": os.readlink("/proc/%d/ns/pid" % init)}


def _watch_owner(host, owner_fd, state):
    """Starts the watcher of a host's owner (outside the host's namespaces)."""
    proc = subprocess.Popen(
        [PYTHON, "-I", os.path.join(host.bin, "devhost-host"), "watch", host.root, str(owner_fd),
         str(state["unshare_pid"]), str(state["unshare_start"])],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(host.log, "watch.log"), "ab"), pass_fds=(owner_fd,),
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}, start_new_session=True, cwd="/")
    proc.returncode = 0  # it outlives this command; "stop" waits for it by id
    return {"watch_pid": proc.pid, "watch_start": process_start_ticks(proc.pid)}


def watch_main(root, owner_fd, unshare_pid, unshare_start):
    """Waits for whichever comes first: the host stops (the watcher is done),
    or the owner's end of the pipe closes (the owner is gone: stop the host
    and remove its folder)."""
    try:
        host_fd = os.pidfd_open(unshare_pid)
    except ProcessLookupError:
        return
    if process_start_ticks(unshare_pid) != unshare_start:
        return
    p = select.poll()
    p.register(owner_fd, select.POLLIN | select.POLLHUP)
    p.register(host_fd, select.POLLIN)
    while True:
        ready = dict(p.poll())
        if host_fd in ready:
            return
        if owner_fd in ready:
            try:
                data = os.read(owner_fd, 4096)
            except OSError:
                data = b""
            if data:
                continue  # the owner wrote something; only the end counts
            break
    sys.stderr.write("%s the owner of %s ended without stopping it; stopping it\n"
                     % (time.strftime("%Y-%m-%d %H:%M:%S"), root))
    stop(root)
    shutil.rmtree(root, ignore_errors=True)


def _kill_tree(unshare_pid):
    for child in _children(unshare_pid):
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.kill(unshare_pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _wait_exit(pid, ticks, timeout):
    """Waits for a process that is not our child to end."""
    if not _same_process(pid, ticks):
        return True
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        p = select.poll()
        p.register(fd, select.POLLIN)
        if p.poll(int(timeout * 1000)):
            return True
    finally:
        os.close(fd)
    return not _same_process(pid, ticks)


def processes_in(pidns):
    """Process ids (as seen here) of every process in a PID namespace."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/pid" % name) == pidns:
                out.append(int(name))
        except OSError:
            pass
    return out


def stop(root):
    require_root()
    root = os.path.realpath(root)
    host = Host(root)
    if not os.path.isdir(root):
        return False
    with flocked(os.path.join(root, ".lock")):
        state = read_state(host)
        was_running = False
        if state and _same_process(state.get("init_pid"), state.get("init_start")):
            was_running = True
            os.kill(state["init_pid"], signal.SIGTERM)
            if not _wait_exit(state["unshare_pid"], state["unshare_start"], 20):
                os.kill(state["init_pid"], signal.SIGKILL)
                _wait_exit(state["unshare_pid"], state["unshare_start"], 10)
        if state and state.get("pidns"):
            # The kernel ends every process of the namespace with its first
            # one; make sure, since this is what "stop" promises.
            left = processes_in(state["pidns"])
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if left:
                deadline = time.monotonic() + 5
                while processes_in(state["pidns"]) and time.monotonic() < deadline:
                    time.sleep(0.02)
                if processes_in(state["pidns"]):
                    raise PveError("processes of the stand-in host are still running: %s" % left, 1)
        if state and state.get("watch_pid") and state["watch_pid"] != os.getpid():
            # The owner's watcher ends once the host has.
            if not _wait_exit(state["watch_pid"], state["watch_start"], 10):
                os.kill(state["watch_pid"], signal.SIGKILL)
        # Runtime files of a host that is down.
        for name in os.listdir(host.dev) if os.path.isdir(host.dev) else []:
            if re.match(r"^\d+\.(qmp|pid|qga)$", name):
                os.unlink(os.path.join(host.dev, name))
        for name in os.listdir(host.lxc) if os.path.isdir(host.lxc) else []:
            if name.endswith(".running"):
                os.unlink(os.path.join(host.lxc, name))
        try:
            os.unlink(_state_path(host))
        except FileNotFoundError:
            pass
        return was_running


def exec_args(host, argv, as_root=False):
    """The command line that runs argv inside a running host: in its
    namespaces, as the test user with a session's environment (or as root)."""
    state = running_state(host)
    if state is None:
        raise PveError("the stand-in host in %s is not running" % host.root, 1)
    pw = pwd.getpwnam(USER)
    user = pw if not as_root else pwd.getpwuid(0)
    env = ["PATH=%s:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin" % host.bin,
           "TNVK_DEV_DIR=" + host.dev, "TNVK_DEV_TASKS=" + os.path.join(host.tasks, "index.jsonl"),
           "HOME=" + user.pw_dir, "USER=" + user.pw_name,
           "LOGNAME=" + user.pw_name, "SHELL=/bin/bash", "LANG=C.UTF-8"]
    cmd = ["nsenter", "--target", str(state["init_pid"]), "--mount", "--uts", "--pid", "--wd=" + host.dev, "--"]
    if not as_root:
        cmd += ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--init-groups", "--"]
    return cmd + ["/usr/bin/env", "-i"] + env + list(argv)


# ------------------------------------------------------------ inside --


class _Shutdown(Exception):
    pass


def _mount(args):
    res = subprocess.run(["mount"] + args, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError("mount %s: %s" % (" ".join(args), res.stderr.strip()))


def init_main(root, ready_fd):
    """The first process of a host's PID namespace: sets up the mounts and the
    host name, starts sshd and the API server, reports readiness on the pipe,
    then reaps orphans until it is told to stop."""
    host = Host(root)
    ready = os.fdopen(ready_fd, "w")
    children = {}

    def fail(msg):
        ready.write("error: %s\n" % msg)
        ready.flush()
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os._exit(1)

    try:
        settings = host.settings()
        done = set()
        for t in ("/tmp", "/var/tmp"):
            real = os.path.realpath(t)
            if real in done:
                continue
            done.add(real)
            new = os.path.join(host.fs, real.lstrip("/"))
            if root == real or root.startswith(real + "/"):
                # The host folder itself lies below the folder being replaced:
                # keep it reachable under its own path.
                inner = os.path.join(new, os.path.relpath(root, real))
                os.makedirs(inner, exist_ok=True)
                _mount(["--bind", root, inner])
            _mount(["--rbind", new, real])
        socket.sethostname(settings["node"])
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        with open(os.path.join(host.log, "sshd.log"), "ab") as log:
            p = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(host.ssh, "sshd_config")],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
            children[p.pid] = "sshd"
        with open(os.path.join(host.log, "api.log"), "ab") as log:
            p = subprocess.Popen([PYTHON, "-I", os.path.join(host.bin, "devhost-host"), "api", root],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
            children[p.pid] = "api"
        address = settings["address"]
        deadline = time.monotonic() + READY_TIMEOUT - 2
        pending = {SSH_PORT, API_PORT}
        while pending:
            for pid, name in list(children.items()):
                got, status = os.waitpid(pid, os.WNOHANG)
                if got:
                    logname = "sshd.log" if name == "sshd" else "api.log"
                    try:
                        with open(os.path.join(host.log, logname)) as f:
                            tail = f.read().strip().splitlines()[-3:]
                    except OSError:
                        tail = []
                    del children[pid]
                    fail("%s exited: %s" % (name, " / ".join(tail)))
            for port in list(pending):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(1)
                try:
                    s.connect((address, port))
                    if port == SSH_PORT and not s.recv(64).startswith(b"SSH-"):
                        continue
                    pending.discard(port)
                except OSError:
                    pass
                finally:
                    s.close()
            if pending:
                if time.monotonic() > deadline:
                    fail("ports %s did not open" % sorted(pending))
                time.sleep(0.02)
    except Exception as e:
        fail(str(e))

    def on_signal(signum, frame):
        raise _Shutdown()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    ready.write("ready\n")
    ready.close()
    try:
        while True:
            try:
                pid, status = os.wait()
            except ChildProcessError:
                signal.pause()
                continue
            if pid in children:
                sys.stderr.write("%s %s ended with status %d\n" % (time.strftime("%H:%M:%S"), children.pop(pid), status))
                sys.stderr.flush()
    except _Shutdown:
        pass
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    # Everyone gets TERM first (QEMU and qemu-nbd close their images cleanly);
    # what is left when this process exits the kernel kills.
    try:
        os.kill(-1, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.02)
    os._exit(0)
