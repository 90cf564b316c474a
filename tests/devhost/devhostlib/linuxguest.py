"""A real Linux guest for the stand-in host, built from Debian packages only.

The guest is a Debian cloud kernel and an initramfs with busybox, the
virtio drivers that Proxmox-style VMs need, and the QEMU guest agent. It
mounts its first SCSI disk (an ext4 file system made by vm-create) at /data,
starts the agent on its virtio-serial port and runs a writer that keeps
appending checksummed records to files there (guest/writer.awk describes
them), and reports every step on its serial console.

The packages are fetched with "apt-get download" and unpacked with
"dpkg-deb -x"; nothing is installed on this machine. The result is kept in
CACHE (vmlinuz, initrd.img) and rebuilt only when the Debian version of a
package or the guest's own files change: STAMP records what the build was
made from. Guest configurations name the files by their CACHE paths in an
"args:" line, so a VM restored from such a configuration boots the same way.
"""

import fcntl
import hashlib
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

CACHE = "/var/cache/tnvk-guest"
KERNEL = os.path.join(CACHE, "vmlinuz")
INITRD = os.path.join(CACHE, "initrd.img")
STAMP = os.path.join(CACHE, "stamp")
KERNEL_META = "linux-image-cloud-amd64"
PACKAGES = ("busybox-static", "qemu-guest-agent")
# The drivers of the devices the stand-in's QEMU gives a VM: virtio-scsi
# disks, the agent's virtio-serial port and virtio network cards (whose MAC
# addresses the guest shows). ext4 is built into the kernel.
MODULES = ("virtio_pci", "virtio_scsi", "sd_mod", "virtio_console", "virtio_net")
APPEND = "console=ttyS0 quiet"
GUEST_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest")
# Changes of how the initramfs is put together that the guest's files do not show.
RECIPE = "4"


class GuestBuildError(Exception):
    pass


def args_line():
    """The "args:" value of a VM that boots this guest."""
    return "-kernel %s -initrd %s -append '%s'" % (KERNEL, INITRD, APPEND)


def _run(args, cwd=None, what=None):
    res = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if res.returncode != 0:
        raise GuestBuildError("%s: %s" % (what or " ".join(args[:2]), (res.stderr or res.stdout).strip()))
    return res.stdout


def _apt(args, what):
    res = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env=dict(os.environ, LANG="C", LC_ALL="C"))
    return res.returncode, res.stdout, (res.stderr or "").strip() or what


def _resolve():
    """{package: candidate version} of the kernel image package that
    KERNEL_META depends on and of PACKAGES, or None when apt does not know
    them. One apt-cache call: each one reads every package list."""
    code, out, _ = _apt(["apt-cache", "show", "--no-all-versions", KERNEL_META] + list(PACKAGES), "apt-cache show")
    if code != 0:
        return None
    versions = {}
    for stanza in out.split("\n\n"):
        pkg = re.search(r"^Package:\s*(\S+)", stanza, re.M)
        ver = re.search(r"^Version:\s*(\S+)", stanza, re.M)
        if not pkg or not ver:
            continue
        if pkg.group(1) == KERNEL_META:
            image = re.search(r"^Depends:.*?\b(linux-image-[^\s,]+)\s*\(=\s*([^)\s]+)\)", stanza, re.M)
            if image:
                versions[image.group(1)] = image.group(2)
        elif pkg.group(1) in PACKAGES:
            versions[pkg.group(1)] = ver.group(1)
    wanted = len(PACKAGES) + 1
    return versions if len(versions) == wanted else None


def _lists_fingerprint():
    """Changes whenever apt's package lists or sources do: the candidate
    versions cannot change without it, so an unchanged fingerprint spares
    the seconds that apt-cache takes."""
    h = hashlib.sha256()
    for folder in ("/var/lib/apt/lists", "/etc/apt/sources.list.d", "/etc/apt/preferences.d"):
        try:
            names = sorted(os.listdir(folder))
        except FileNotFoundError:
            continue
        for name in names:
            try:
                st = os.stat(os.path.join(folder, name))
            except FileNotFoundError:
                continue
            if stat.S_ISREG(st.st_mode):
                h.update(("%s/%s %d %d\n" % (folder, name, st.st_size, st.st_mtime_ns)).encode())
    for path in ("/etc/apt/sources.list", "/etc/apt/preferences"):
        try:
            st = os.stat(path)
            h.update(("%s %d %d\n" % (path, st.st_size, st.st_mtime_ns)).encode())
        except FileNotFoundError:
            pass
    return h.hexdigest()


def _guest_files_digest():
    h = hashlib.sha256(RECIPE.encode())
    for name in sorted(os.listdir(GUEST_FILES)):
        with open(os.path.join(GUEST_FILES, name), "rb") as f:
            h.update(name.encode() + b"\0" + f.read() + b"\0")
    return h.hexdigest()[:16]


def _stamp():
    try:
        with open(STAMP) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def _write_stamp(stamp):
    with open(STAMP + ".tmp", "w") as f:
        json.dump(stamp, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(STAMP + ".tmp", STAMP)


def built_versions():
    """The package versions of the guest in CACHE, or None."""
    stamp = _stamp()
    return stamp.get("versions") if stamp and os.path.isfile(KERNEL) and os.path.isfile(INITRD) else None


def ensure(log=None):
    """Makes sure CACHE holds the guest for the packages' current versions;
    builds it when not. Returns the kernel and initramfs paths. Needs root.
    Without package lists (a fresh machine) apt's lists are updated once;
    without any way to reach the packages a guest built before is kept."""
    log = log or (lambda msg: sys.stderr.write(msg + "\n"))
    if os.geteuid() != 0:
        raise GuestBuildError("building the Linux guest needs root")
    os.makedirs(CACHE, mode=0o755, exist_ok=True)
    fd = os.open(os.path.join(CACHE, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        # Two hosts that start at once build once.
        fcntl.flock(fd, fcntl.LOCK_EX)
        files = _guest_files_digest()
        stamp = _stamp() if built_versions() is not None else None
        if stamp and stamp.get("lists") == _lists_fingerprint() and stamp.get("guest_files") == files:
            return KERNEL, INITRD
        versions = _resolve()
        if versions is None:
            code, _, err = _apt(["apt-get", "update", "-qq"], "apt-get update")
            versions = _resolve()
            if versions is None:
                if stamp:
                    log("tnvk-guest: apt knows no %s (%s); keeping the guest built before" % (KERNEL_META, err))
                    return KERNEL, INITRD
                raise GuestBuildError("apt knows no %s: %s" % (KERNEL_META, err))
        new = {"versions": versions, "guest_files": files, "lists": _lists_fingerprint()}
        if stamp and stamp.get("versions") == versions and stamp.get("guest_files") == files:
            _write_stamp(new)
            return KERNEL, INITRD
        started = time.monotonic()
        _build(versions)
        _write_stamp(new)
        log("tnvk-guest: built the Linux guest (%s) in %.1f s" % (
            ", ".join("%s %s" % (n, versions[n]) for n in sorted(versions)), time.monotonic() - started))
        return KERNEL, INITRD
    finally:
        os.close(fd)


def _deb_name(pkg, version):
    # apt-get download names files PKG_VERSION_ARCH.deb with ":" as "%3a".
    return "%s_%s_amd64.deb" % (pkg, version.replace(":", "%3a"))


def _download(versions, debs):
    """The .deb files of exactly these versions in debs/, downloading what is
    missing; files of other versions go."""
    os.makedirs(debs, mode=0o755, exist_ok=True)
    want = {_deb_name(p, v) for p, v in versions.items()}
    for name in os.listdir(debs):
        if name not in want:
            os.unlink(os.path.join(debs, name))
    missing = [p for p, v in versions.items() if not os.path.isfile(os.path.join(debs, _deb_name(p, v)))]
    if missing:
        work = tempfile.mkdtemp(prefix="download-", dir=CACHE)
        try:
            # apt fetches as its own unprivileged user, which must be able to
            # write where it downloads.
            try:
                apt_user = pwd.getpwnam("_apt")
                os.chown(work, apt_user.pw_uid, -1)
            except KeyError:
                pass
            _run(["apt-get", "download", "-q"] + ["%s=%s" % (p, versions[p]) for p in missing], cwd=work,
                 what="apt-get download")
            for name in os.listdir(work):
                if name in want:
                    os.replace(os.path.join(work, name), os.path.join(debs, name))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    paths = [os.path.join(debs, _deb_name(p, v)) for p, v in versions.items()]
    for p in paths:
        if not os.path.isfile(p):
            raise GuestBuildError("apt-get download did not give %s" % os.path.basename(p))
    return paths


def _module_depends(path):
    """The "depends=" entry of a kernel module's .modinfo strings."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    return [d for d in m.group(1).decode().split(",") if d] if m else []


def _module_order(moddir, wanted):
    """The modules to load, each after the modules it depends on."""
    index = {}
    for dirpath, _, files in os.walk(moddir):
        for name in files:
            if name.endswith(".ko"):
                index[name[:-3].replace("-", "_")] = os.path.join(dirpath, name)
    order = []

    def visit(name, path):
        key = name.replace("-", "_")
        if key in order:
            return
        if key in path:
            raise GuestBuildError("kernel modules depend on each other in a circle: %s" % " -> ".join(path))
        if key not in index:
            raise GuestBuildError("the kernel package has no module %s" % key)
        for dep in _module_depends(index[key]):
            visit(dep, path + [key])
        order.append(key)

    for name in wanted:
        visit(name, [])
    return [(m, index[m]) for m in order]


def _libraries(binary):
    """The shared libraries (and the loader) that ldd lists for a program,
    as absolute paths on this machine."""
    out = _run(["ldd", binary], what="ldd %s" % binary)
    libs = []
    for line in out.splitlines():
        m = re.search(r"=>\s*(/\S+)", line) or re.match(r"^\s*(/\S+)", line)
        if m:
            libs.append(m.group(1))
        elif "not found" in line:
            raise GuestBuildError("%s needs %s, which this machine lacks" % (binary, line.split()[0]))
    return libs


def _copy_real(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(os.path.realpath(src), dst)
    os.chmod(dst, 0o755)


def _stage(tree, root, versions):
    """Lays out the initramfs in root from the unpacked packages in tree."""
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "run", "tmp", "data",
              "lib/modules", "etc/tnvk", "var"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    os.symlink("../run", os.path.join(root, "var/run"))
    # The kernel opens the console for the first process before anything
    # could mount /dev.
    os.mknod(os.path.join(root, "dev/console"), 0o600 | stat.S_IFCHR, os.makedev(5, 1))

    busybox = os.path.join(tree, "bin/busybox")
    _copy_real(busybox, os.path.join(root, "bin/busybox"))
    for applet in _run([busybox, "--list-full"], what="busybox --list-full").split():
        link = os.path.join(root, applet)
        if applet == "bin/busybox" or os.path.lexists(link):
            continue
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink("/bin/busybox", link)
    os.symlink("/bin/busybox", os.path.join(root, "init"))

    moddirs = [d for d in os.listdir(os.path.join(tree, "lib/modules"))]
    if len(moddirs) != 1:
        raise GuestBuildError("expected one kernel's modules, found %s" % moddirs)
    order = _module_order(os.path.join(tree, "lib/modules", moddirs[0]), MODULES)
    for name, path in order:
        shutil.copyfile(path, os.path.join(root, "lib/modules", name + ".ko"))

    agent = os.path.join(tree, "usr/sbin/qemu-ga")
    _copy_real(agent, os.path.join(root, "usr/sbin/qemu-ga"))
    for lib in _libraries(agent):
        _copy_real(lib, os.path.join(root, lib.lstrip("/")))

    files = {
        "etc/inittab": ("inittab", 0o644),
        "etc/tnvk/boot": ("boot", 0o755),
        "etc/tnvk/halt": ("halt", 0o755),
        "etc/tnvk/writer.awk": ("writer.awk", 0o644),
        "sbin/shutdown": ("shutdown", 0o755),
    }
    for dst, (src, mode) in files.items():
        path = os.path.join(root, dst)
        if os.path.lexists(path):
            os.unlink(path)
        shutil.copyfile(os.path.join(GUEST_FILES, src), path)
        os.chmod(path, mode)
    with open(os.path.join(root, "etc/tnvk/modules"), "w") as f:
        f.write("".join(name + "\n" for name, _ in order))
    with open(os.path.join(root, "etc/tnvk/versions"), "w") as f:
        f.write("".join("%s=%s\n" % (p, versions[p]) for p in sorted(versions)))
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\n")
    with open(os.path.join(root, "etc/group"), "w") as f:
        f.write("root:x:0:\n")


def _cpio_newc(root, out):
    """Writes the tree as a "newc" cpio archive, the initramfs format; paths
    sorted, so the same tree gives the same bytes."""
    ino = 1
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            entries.append(os.path.join(dirpath, name))
    entries.sort(key=lambda p: os.path.relpath(p, root))

    def header(name, st, size):
        nonlocal ino
        fields = [ino, st.st_mode, 0, 0, 1 if not stat.S_ISDIR(st.st_mode) else 2, 0, size, 0, 0,
                  os.major(st.st_rdev) if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else 0,
                  os.minor(st.st_rdev) if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else 0,
                  len(name) + 1, 0]
        ino += 1
        h = b"070701" + b"".join(b"%08X" % v for v in fields) + name + b"\0"
        return h + b"\0" * (-len(h) % 4)

    for path in entries:
        st = os.lstat(path)
        name = os.path.relpath(path, root).encode()
        if stat.S_ISLNK(st.st_mode):
            data = os.readlink(path).encode()
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                data = f.read()
        else:
            data = b""
        out.write(header(name, st, len(data)))
        out.write(data + b"\0" * (-len(data) % 4))
    trailer = os.stat(root)
    out.write(header(b"TRAILER!!!", trailer, 0))


def _build(versions):
    debs = _download(versions, os.path.join(CACHE, "debs"))
    work = tempfile.mkdtemp(prefix="build-", dir=CACHE)
    try:
        tree = os.path.join(work, "tree")
        for deb in debs:
            _run(["dpkg-deb", "-x", deb, tree], what="dpkg-deb -x %s" % os.path.basename(deb))
        kernels = [n for n in os.listdir(os.path.join(tree, "boot")) if n.startswith("vmlinuz-")]
        if len(kernels) != 1:
            raise GuestBuildError("expected one kernel in the package, found %s" % kernels)
        root = os.path.join(work, "root")
        _stage(tree, root, versions)
        # Not compressed: the guest runs without KVM, where unpacking costs
        # more than QEMU's copy of a few more megabytes.
        with open(INITRD + ".tmp", "wb") as f:
            _cpio_newc(root, f)
        shutil.copyfile(os.path.join(tree, "boot", kernels[0]), KERNEL + ".tmp")
        try:
            os.unlink(STAMP)  # no stamp names a half-replaced pair
        except FileNotFoundError:
            pass
        for path in (KERNEL, INITRD):
            os.chmod(path + ".tmp", 0o644)
            os.replace(path + ".tmp", path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for path in (KERNEL, INITRD):
            try:
                os.unlink(path + ".tmp")
            except FileNotFoundError:
                pass
