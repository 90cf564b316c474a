"""pct and vzdump: the stand-in for Proxmox's container tools. A container
is a folder tree (its root file system, a "subvol" volume of the directory
storage) and a configuration; no container process runs, so "running" is a
recorded state. Dumps and restores are real tar archives in vzdump's form:
the configuration travels as ./etc/vzdump/pct.conf at the archive's start."""

import os
import subprocess
import sys
import tempfile
import time

from . import cliargs
from .common import GuestConfig, Host, PveError, check_lock, parse_drive, parse_vmid, task
from .storage import STORAGE_ID_RE, check_storage, make_folder, remove_tree

# Proxmox's common tar flags for container archives.
TAR_FLAGS = ["--blocking-factor=2048", "--numeric-owner", "--acls", "--xattrs",
             "--xattrs-include=user.*", "--xattrs-include=security.capability",
             "--warning=no-file-ignored", "--warning=no-xattr-write"]

USAGE = """USAGE: pct <COMMAND> [ARGS] [OPTIONS]
       pct restore <vmid> <ostemplate|-> --storage <storage> [--force] [--hostname <name>]
       pct start <vmid> | pct stop <vmid> | pct shutdown <vmid>
       pct status <vmid> | pct config <vmid> | pct list
       pct set <vmid> [--<key> <value>]... [--delete <keys>]
       pct unlock <vmid>
       pct destroy <vmid> [--force] [--purge] [--destroy-unreferenced-disks]
"""


def load(host, vmid):
    conf = GuestConfig.load(host.ct_conf(vmid))
    if conf is None:
        raise PveError("Configuration file 'nodes/%s/lxc/%d.conf' does not exist" % (host.node(), vmid))
    return conf


def ct_running(host, vmid):
    return os.path.exists(host.ct_state_file(vmid))


def set_running(host, vmid, running):
    if running:
        with open(host.ct_state_file(vmid), "w") as f:
            f.write("%d\n" % int(time.time()))
    else:
        try:
            os.unlink(host.ct_state_file(vmid))
        except FileNotFoundError:
            pass


def rootfs_path(host, conf):
    volid, _ = parse_drive(conf.main.get("rootfs", ""))
    if not volid:
        raise PveError("container has no root file system")
    return host.volume_path(volid)


def ct_volumes(host, conf):
    """Every volume folder of a container: rootfs, mount points, unused ones."""
    paths = []
    for section in conf.sections.values():
        for key, value in section.items():
            if key == "rootfs" or key.startswith("mp") or key.startswith("unused"):
                volid, _ = parse_drive(value)
                if volid and ":" in volid:
                    paths.append(host.volume_path(volid))
    return sorted(set(paths))


def cmd_start(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], [], ["skiplock", "debug"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "vzstart", vmid):
        conf = load(host, vmid)
        check_lock(conf, "CT", opts.get("skiplock"))
        if ct_running(host, vmid):
            raise PveError("CT %d already running" % vmid)
        set_running(host, vmid, True)


def cmd_stop(host, args, type_="vzstop"):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["timeout"], ["skiplock", "forceStop", "overrule-shutdown"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, type_, vmid):
        conf = load(host, vmid)
        check_lock(conf, "CT", opts.get("skiplock"))
        if not ct_running(host, vmid):
            raise PveError("CT %d not running" % vmid)
        set_running(host, vmid, False)


def cmd_shutdown(host, args):
    cmd_stop(host, args, "vzshutdown")


def cmd_status(host, args):
    (vmid,), _ = cliargs.parse(args, ["vmid"], [], ["verbose"])
    vmid = parse_vmid(vmid)
    load(host, vmid)
    print("status: %s" % ("running" if ct_running(host, vmid) else "stopped"))


def cmd_config(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], ["snapshot"], ["current"])
    vmid = parse_vmid(vmid)
    conf = load(host, vmid)
    for key in sorted(conf.main):
        print("%s: %s" % (key, conf.main[key]))


def cmd_list(host, args):
    cliargs.parse(args, [], [])
    print("%-10s %-10s %-4s %s" % ("VMID", "Status", "Lock", "Name"))
    for vmid in host.ctids():
        conf = GuestConfig.load(host.ct_conf(vmid))
        if conf is None:
            continue
        print("%-10d %-10s %-4s %s" % (vmid, "running" if ct_running(host, vmid) else "stopped",
                                       conf.main.get("lock", ""), conf.main.get("hostname", "CT%d" % vmid)))


def cmd_set(host, args):
    if not args:
        raise PveError("400 not enough arguments\n<vmid>")
    vmid = parse_vmid(args[0])
    _, opts = cliargs.parse(args[1:], [], [], [], free_options=True)
    with host.guest_lock(vmid):
        conf = load(host, vmid)
        if "lock" not in opts:
            check_lock(conf, "CT")
        for key in [k for k in opts.pop("delete", "").split(",") if k]:
            conf.main.pop(key, None)
        for key, value in opts.items():
            conf.main[key] = value
        conf.save(host.ct_conf(vmid))


def cmd_unlock(host, args):
    (vmid,), _ = cliargs.parse(args, ["vmid"], [])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid):
        conf = load(host, vmid)
        if conf.main.pop("lock", None) is not None:
            conf.save(host.ct_conf(vmid))


def destroy_ct(host, vmid, conf):
    for path in ct_volumes(host, conf):
        if os.path.basename(path).startswith("subvol-%d-" % vmid):
            remove_tree(path)
    set_running(host, vmid, False)
    os.unlink(host.ct_conf(vmid))


def cmd_destroy(host, args):
    (vmid,), opts = cliargs.parse(args, ["vmid"], [], ["force", "purge", "destroy-unreferenced-disks"])
    vmid = parse_vmid(vmid)
    with host.guest_lock(vmid), task(host, "vzdestroy", vmid):
        conf = load(host, vmid)
        check_lock(conf, "CT")
        if ct_running(host, vmid):
            if not opts.get("force"):
                raise PveError("CT %d is running - destroy failed" % vmid)
            set_running(host, vmid, False)
        destroy_ct(host, vmid, conf)


RESTORE_VALUE_OPTIONS = ["storage", "hostname", "memory", "swap", "cores", "description", "rootfs",
                         "pool", "bwlimit", "arch", "ostype", "net0", "nameserver", "searchdomain"]
RESTORE_BOOL_OPTIONS = ["force", "unprivileged", "unique", "ignore-unpack-errors", "start", "onboot"]


def cmd_restore(host, args):
    (vmid, archive), opts = cliargs.parse(args, ["vmid", "ostemplate"], RESTORE_VALUE_OPTIONS, RESTORE_BOOL_OPTIONS)
    vmid = parse_vmid(vmid)
    storage = opts.get("storage", "local")
    # Parameters are checked before any task starts, as Proxmox's tools do.
    if not STORAGE_ID_RE.match(storage):
        raise PveError("400 Parameter verification failed.\nstorage: invalid format - storage ID '%s' contains illegal characters" % storage)
    node = host.node()
    with host.guest_lock(vmid), task(host, "vzrestore", vmid):
        try:
            _restore(host, vmid, archive, storage, opts, node)
        except PveError as e:
            raise PveError("unable to restore CT %d - %s" % (vmid, e.message.rstrip("\n")))


def _restore(host, vmid, archive, storage, opts, node):
    if os.path.exists(host.vm_conf(vmid)):
        raise PveError("VM %d already exists on node '%s'" % (vmid, node))
    old = GuestConfig.load(host.ct_conf(vmid))
    if old is not None:
        if not opts.get("force"):
            raise PveError("CT %d already exists on node '%s'" % (vmid, node))
        if ct_running(host, vmid):
            raise PveError("CT is running")
        check_lock(old, "CT")
    scfg = check_storage(host, storage, "rootdir")
    if scfg["type"] != "dir":
        raise PveError("this stand-in host restores containers to directory storages only, not '%s' (%s)"
                       % (storage, scfg["type"]))
    if archive != "-":
        if not os.path.isfile(archive):
            raise PveError("can't find file '%s'" % archive)
    volname = "subvol-%d-disk-0.subvol" % vmid
    folder = host.storage_dir(scfg)
    make_folder(host, folder)
    final = os.path.join(folder, volname)
    work = tempfile.mkdtemp(prefix=".restore-%d-" % vmid, dir=folder)
    try:
        print("extracting archive '%s'" % archive, flush=True)
        tar = ["tar", "xpf", archive, "--totals"] + TAR_FLAGS + ["-C", work]
        # A dump streamed from another host arrives on standard input.
        res = subprocess.run(tar, stdin=None if archive == "-" else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = res.stdout.decode(errors="replace")
        sys.stdout.write(out)
        if res.returncode != 0:
            raise PveError("command '%s' failed: exit code %d" % (" ".join(tar), res.returncode))
        conf_file = os.path.join(work, "etc", "vzdump", "pct.conf")
        try:
            with open(conf_file) as f:
                conf = GuestConfig.parse(f.read())
        except FileNotFoundError:
            raise PveError("archive contains no container configuration (etc/vzdump/pct.conf)")
        print("recovering backed-up configuration from '%s'" % archive, flush=True)
        for name in ("pct.conf", "pct.fw"):
            try:
                os.unlink(os.path.join(work, "etc", "vzdump", name))
            except FileNotFoundError:
                pass
        try:
            os.rmdir(os.path.join(work, "etc", "vzdump"))
        except OSError:
            pass
        main = {k: v for k, v in conf.main.items() if k not in ("lock", "parent") and not k.startswith("unused")
                and not k.startswith("mp")}
        _, ropts = parse_drive(conf.main.get("rootfs", "x"))
        ropts["size"] = ropts.get("size", "0T")
        main["rootfs"] = ",".join(["%s:%s" % (storage, volname)] + ["%s=%s" % kv for kv in ropts.items()])
        for key in ("hostname", "memory", "swap", "cores", "arch", "ostype", "net0"):
            if key in opts:
                main[key] = opts[key]
        if opts.get("unprivileged"):
            main["unprivileged"] = "1"
        new = GuestConfig()
        new.sections[""] = main
        new.descriptions[""] = [opts["description"]] if "description" in opts else conf.descriptions.get("", [])
        if old is not None:
            destroy_ct(host, vmid, old)
        remove_tree(final)
        os.chmod(work, 0o755)
        os.rename(work, final)
        work = None
        os.makedirs(host.lxc, exist_ok=True)
        new.save(host.ct_conf(vmid))
        print("Detected container architecture: %s" % main.get("arch", "amd64"), flush=True)
    finally:
        if work:
            remove_tree(work)


def vzdump_main(argv):
    """vzdump VMID --stdout 1 --mode M --compress 0: a container's dump as an
    uncompressed tar on standard output, messages on standard error."""
    host = Host.from_tool()
    (vmid,), opts = cliargs.parse(argv, ["vmid"], ["mode", "compress", "storage", "dumpdir", "bwlimit",
                                                   "ionice", "lockwait", "stopwait", "tmpdir",
                                                   "notes-template", "zstd", "pigz"],
                                  ["stdout", "quiet", "remove", "all", "protected"])

    def log(line):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()

    vmid = parse_vmid(vmid)
    mode = opts.get("mode", "snapshot")
    if mode not in ("snapshot", "suspend", "stop"):
        raise PveError("400 Parameter verification failed.\nmode: value '%s' does not have a value in the enumeration 'snapshot, suspend, stop'" % mode)
    if not opts.get("stdout"):
        raise PveError("this stand-in host writes dumps only to standard output (--stdout 1)")
    if opts.get("compress", "0") not in ("0",):
        raise PveError("this stand-in host writes only uncompressed dumps (--compress 0)")
    log("INFO: starting new backup job: vzdump " + " ".join(argv))
    start = time.time()
    try:
        _dump(host, vmid, mode, log, start)
    except PveError as e:
        log("ERROR: Backup of VM %d failed - %s" % (vmid, e.message.strip()))
        log("INFO: Failed at %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
        log("INFO: Backup job finished with errors")
        raise PveError("job errors")
    log("INFO: Backup job finished successfully")
    return 0


def _dump(host, vmid, mode, log, start):
    if os.path.exists(host.vm_conf(vmid)):
        raise PveError("this stand-in host dumps containers only; VM %d has no container archive" % vmid)
    with host.guest_lock(vmid):
        conf = GuestConfig.load(host.ct_conf(vmid))
        if conf is None:
            raise PveError("unable to find VM '%d'" % vmid)
        check_lock(conf, "CT")
        conf.main["lock"] = "backup"
        conf.save(host.ct_conf(vmid))
    stopped_for_dump = False
    try:
        log("INFO: Starting Backup of VM %d (lxc)" % vmid)
        log("INFO: Backup started at %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
        running = ct_running(host, vmid)
        log("INFO: status = %s" % ("running" if running else "stopped"))
        log("INFO: CT Name: %s" % conf.main.get("hostname", "CT%d" % vmid))
        log("INFO: including mount point rootfs ('/') in backup")
        if not running:
            # A stopped guest is dumped as it is, whatever mode was asked for.
            mode = "stop"
        elif mode == "snapshot":
            log("INFO: mode failure - some volumes do not support snapshots")
            log("INFO: trying 'suspend' mode instead")
            mode = "suspend"
        log("INFO: backup mode: %s" % mode)
        log("INFO: ionice priority: 7")
        if mode == "stop" and running:
            log("INFO: stopping virtual guest")
            set_running(host, vmid, False)
            stopped_for_dump = True
        rootfs = rootfs_path(host, conf)
        if not os.path.isdir(rootfs):
            raise PveError("mount point rootfs: no such folder %s" % rootfs)
        dumped = {k: v for k, v in conf.main.items() if k != "lock"}
        tmp = tempfile.mkdtemp(prefix="vzdumptmp%d_" % os.getpid(), dir="/var/tmp")
        try:
            os.makedirs(os.path.join(tmp, "etc", "vzdump"))
            saved = GuestConfig()
            saved.sections[""] = dumped
            saved.descriptions[""] = conf.descriptions.get("", [])
            saved.save(os.path.join(tmp, "etc", "vzdump", "pct.conf"))
            log("INFO: creating vzdump archive on standard output")
            tar = (["tar", "cpf", "-", "--totals"] + TAR_FLAGS +
                   ["--one-file-system", "--sort=name", "--directory=" + tmp, "./etc/vzdump/pct.conf",
                    "--directory=" + rootfs, "--anchored", "./"])
            sys.stdout.flush()
            proc = subprocess.Popen(tar, stdin=subprocess.DEVNULL, stdout=sys.stdout.fileno(),
                                    stderr=subprocess.PIPE)
            for raw in proc.stderr:
                log("INFO: " + raw.decode(errors="replace").rstrip("\n"))
            status = proc.wait()
            if status != 0:
                raise PveError("command '%s' failed: exit code %d" % (" ".join(tar), status))
        finally:
            remove_tree(tmp)
        if stopped_for_dump:
            log("INFO: restarting vm")
            set_running(host, vmid, True)
            stopped_for_dump = False
        elapsed = int(time.time() - start)
        log("INFO: Finished Backup of VM %d (%02d:%02d:%02d)" % (vmid, elapsed // 3600, elapsed // 60 % 60, elapsed % 60))
        log("INFO: Backup finished at %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    finally:
        if stopped_for_dump:
            set_running(host, vmid, True)
        with host.guest_lock(vmid):
            conf = GuestConfig.load(host.ct_conf(vmid))
            if conf is not None and conf.main.get("lock") == "backup":
                del conf.main["lock"]
                conf.save(host.ct_conf(vmid))


COMMANDS = {
    "restore": cmd_restore, "start": cmd_start, "stop": cmd_stop, "shutdown": cmd_shutdown,
    "status": cmd_status, "config": cmd_config, "list": cmd_list, "set": cmd_set,
    "unlock": cmd_unlock, "destroy": cmd_destroy,
}


def main(argv):
    if not argv or argv[0] in ("help", "-h", "--help"):
        sys.stdout.write(USAGE)
        return 0 if argv else 255
    fn = COMMANDS.get(argv[0])
    if fn is None:
        raise PveError("unknown command 'pct %s'\n%s" % (argv[0], USAGE))
    return fn(Host.from_tool(), argv[1:])
