"""Entry points of the programs in a host's DIR/bin."""

import sys

from .common import run_tool


def main(name):
    if name == "qm":
        from . import qm
        run_tool(qm.main)
    elif name == "pct":
        from . import pct
        run_tool(pct.main)
    elif name == "vzdump":
        from . import pct
        run_tool(pct.vzdump_main)
    elif name == "pvesh":
        from . import pvesh
        run_tool(pvesh.main)
    elif name == "pveversion":
        from . import pvesh
        run_tool(pvesh.pveversion_main)
    elif name == "devhost-host":
        # Internal: the host's first process and its API server.
        if sys.argv[1] == "init":
            from . import hostctl
            hostctl.init_main(sys.argv[2], int(sys.argv[3]))
        elif sys.argv[1] == "watch":
            from . import hostctl
            hostctl.watch_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        elif sys.argv[1] == "api":
            from . import api
            api.serve(sys.argv[2])
    else:
        sys.stderr.write("unknown tool %s\n" % name)
        sys.exit(127)
