"""Argument parsing in the style of Proxmox's command-line tools: positional
arguments first, then options written "--name value", "-name value" or
"--name=value"; a boolean option alone means 1."""

from .common import PveError

BOOL_WORDS = {"0": 0, "1": 1, "no": 0, "yes": 1, "false": 0, "true": 1, "off": 0, "on": 1}


def parse(args, positional, options, booleans=(), free_options=False):
    """Returns (list of positional values, dict of options).

    positional: names of the required positional arguments, in order.
    options: names of options that take a value.
    booleans: names of options that take 0/1 or nothing.
    free_options: accept any option name with a value (qm set)."""
    pos = []
    opts = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("-") and len(a) > 1 and not _is_number(a):
            name = a.lstrip("-")
            value = None
            if "=" in name:
                name, value = name.split("=", 1)
            if name in booleans:
                if value is None and i + 1 < len(args) and args[i + 1].lower() in BOOL_WORDS:
                    value = args[i + 1]
                    i += 1
                if value is None:
                    value = "1"
                if value.lower() not in BOOL_WORDS:
                    raise PveError("400 Parameter verification failed.\n%s: type check ('boolean') failed - got '%s'" % (name, value))
                opts[name] = BOOL_WORDS[value.lower()]
            elif name in options or free_options:
                if value is None:
                    if i + 1 >= len(args):
                        raise PveError("400 not enough arguments\nmissing value for option '%s'" % name)
                    value = args[i + 1]
                    i += 1
                opts[name] = value
            else:
                raise PveError("Unknown option: %s\n400 unable to parse option" % name)
        else:
            pos.append(a)
        i += 1
    if len(pos) < len(positional):
        raise PveError("400 not enough arguments\n%s" % " ".join("<%s>" % p for p in positional[len(pos):]))
    if len(pos) > len(positional):
        raise PveError("400 too many arguments")
    return pos, opts


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False
