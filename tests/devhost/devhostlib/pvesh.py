"""pvesh and pveversion: the stand-in for Proxmox's API shell (read-only "get"
of the paths the host reports about itself) and its version tool."""

import json
import os
import re
import sys

from .common import PVE_VERSION, PVE_REPOID, Host, PveError
from . import resources
from .storage import storage_list


def get(host, path, params):
    path = "/" + path.strip("/")
    if path == "/version":
        return resources.version()
    if path == "/nodes":
        return resources.nodes(host)
    if path == "/cluster/resources":
        return resources.cluster_resources(host, params.get("type"))
    m = re.match(r"^/nodes/([^/]+)/(tasks|storage)$", path)
    if m:
        if not resources.node_known(host, m.group(1)):
            raise PveError("hostname lookup '%s' failed - failed to get address info for: %s: Name or service not known" % (m.group(1), m.group(1)))
        if m.group(2) == "tasks":
            return resources.tasks(host, params)
        return storage_list(host, params.get("content"), params.get("storage"))
    raise PveError("No 'get' handler defined for '%s'" % path)


def _text(data):
    if isinstance(data, list):
        if not data:
            return ""
        keys = sorted({k for row in data if isinstance(row, dict) for k in row})
        widths = {k: max(len(k), *(len(str(row.get(k, ""))) for row in data)) for k in keys}
        lines = [" ".join(k.ljust(widths[k]) for k in keys)]
        for row in data:
            lines.append(" ".join(str(row.get(k, "")).ljust(widths[k]) for k in keys))
        return "\n".join(l.rstrip() for l in lines) + "\n"
    if isinstance(data, dict):
        return "".join("%s: %s\n" % (k, data[k]) for k in sorted(data))
    return "%s\n" % data


def main(argv):
    host = Host.from_tool()
    if len(argv) < 2 or argv[0] in ("help", "-h", "--help"):
        sys.stdout.write("USAGE: pvesh get <api_path> [OPTIONS] [FORMAT_OPTIONS]\n")
        return 0 if argv and argv[0] != "get" else 255
    if argv[0] != "get":
        raise PveError("this stand-in host answers only 'pvesh get'")
    path = argv[1]
    params = {}
    fmt = "text"
    i = 2
    while i < len(argv):
        a = argv[i]
        if not a.startswith("-"):
            raise PveError("400 too many arguments")
        name = a.lstrip("-")
        value = None
        if "=" in name:
            name, value = name.split("=", 1)
        if name in ("noborder", "noheader", "human-readable", "quiet"):
            if value is None and i + 1 < len(argv) and argv[i + 1] in ("0", "1"):
                i += 1
            i += 1
            continue
        if value is None:
            if i + 1 >= len(argv):
                raise PveError("400 not enough arguments\nmissing value for option '%s'" % name)
            value = argv[i + 1]
            i += 1
        i += 1
        if name == "output-format":
            if value not in ("json", "json-pretty", "text", "yaml"):
                raise PveError("400 Parameter verification failed.\noutput-format: value '%s' does not have a value in the enumeration 'text, json, json-pretty, yaml'" % value)
            fmt = value
        else:
            params[name] = value
    data = get(host, path, params)
    if fmt == "json":
        sys.stdout.write(json.dumps(data, separators=(",", ":"), sort_keys=True) + "\n")
    elif fmt == "json-pretty":
        sys.stdout.write(json.dumps(data, indent=3, sort_keys=True) + "\n")
    else:
        sys.stdout.write(_text(data))
    return 0


def pveversion_main(argv):
    kernel = os.uname().release
    if argv and argv[0] in ("-v", "--verbose"):
        qemu = "unknown"
        try:
            import subprocess
            out = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True, text=True).stdout
            m = re.search(r"version (\S+)", out)
            if m:
                qemu = m.group(1)
        except OSError:
            pass
        sys.stdout.write("proxmox-ve: %s (running kernel: %s)\n" % (PVE_VERSION, kernel))
        sys.stdout.write("pve-manager: %s (running version: %s/%s)\n" % (PVE_VERSION, PVE_VERSION, PVE_REPOID))
        sys.stdout.write("pve-qemu-kvm: %s\n" % qemu)
        return 0
    sys.stdout.write("pve-manager/%s/%s (running kernel: %s)\n" % (PVE_VERSION, PVE_REPOID, kernel))
    return 0
