"""The simulated Proxmox HTTPS API on ADDRESS:8006 (/api2/json/...).

It answers what a backup appliance asks of a Proxmox host: ticket login
with the test user's password (cookie PVEAuthCookie plus a CSRF token that
every write must carry), API tokens (create, list, delete; requests signed
with "Authorization: PVEAPIToken=USER!NAME=SECRET"), /version, /nodes,
/cluster/resources, /nodes/NODE/storage and /nodes/NODE/tasks. Answers are
{"data": ...}; refusals carry Proxmox's status codes (401 for credentials)
with the reason in the status line."""

import base64
import hashlib
import hmac
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import resources
from .common import API_USER, PASSWORD_FILE, Host, PveError
from .storage import storage_list

TICKET_LIFETIME = 2 * 3600


class ApiError(Exception):
    def __init__(self, status, message, errors=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.errors = errors


class State:
    """Tickets live in memory; tokens are kept in DIR/api/tokens.json (only
    the SHA-256 of each secret) so that they survive a restart of the host."""

    def __init__(self, host, fingerprint):
        self.host = host
        self.fingerprint = fingerprint
        self.lock = threading.Lock()  # guards tickets and the token file
        self.tickets = {}  # ticket -> (user, csrf, expiry)
        self.tokens_file = os.path.join(host.api, "tokens.json")

    def password(self):
        with open(PASSWORD_FILE) as f:
            return f.read().strip()

    def load_tokens(self):
        try:
            with open(self.tokens_file) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return {}

    def save_tokens(self, tokens):
        tmp = self.tokens_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(tokens, f, indent=2, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.tokens_file)


def _form(text):
    out = {}
    for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True):
        out[k] = v
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pve-api-daemon/3.0"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), fmt % args))

    # every method goes through one dispatcher
    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PUT(self):
        self.handle_api("PUT")

    def do_DELETE(self):
        self.handle_api("DELETE")

    def send_json(self, status, reason, body, extra_headers=()):
        data = json.dumps(body).encode()
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "max-age=0")
        self.send_header("Pragma", "no-cache")
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_api(self, method):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        params = _form(url.query)
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if body:
            if ctype == "application/json":
                try:
                    params.update({k: str(v) for k, v in json.loads(body).items()})
                except (ValueError, AttributeError):
                    self.send_json(400, "invalid JSON body", {"data": None})
                    return
            else:
                params.update(_form(body))
        if not url.path.startswith("/api2/json/"):
            page = b"<!DOCTYPE html><html><body>Proxmox VE stand-in host</body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html;charset=UTF-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        segments = [urllib.parse.unquote(s) for s in url.path[len("/api2/json/"):].split("/") if s]
        try:
            data, headers = route(state, self, method, segments, params)
            self.send_json(200, "OK", {"data": data}, headers)
        except ApiError as e:
            body = {"data": None, "message": e.message + "\n"}
            if e.errors:
                body["errors"] = e.errors
            self.send_json(e.status, e.message.splitlines()[0] if e.message else "error", body)
        except PveError as e:
            lines = e.message.strip().splitlines()
            status = e.status if 400 <= e.status < 600 else 500
            self.send_json(status, lines[0] if lines else "error", {"data": None, "message": e.message})


def authenticate(state, handler, method):
    """The user of a request: from an API token, or from the ticket cookie
    (writes with a ticket must carry its CSRF token). Raises 401 otherwise."""
    auth = handler.headers.get("Authorization") or ""
    if auth.startswith("PVEAPIToken"):
        value = auth[len("PVEAPIToken"):].lstrip("= ").strip()
        if "!" not in value or "=" not in value:
            raise ApiError(401, "invalid token value!")
        userid, rest = value.split("!", 1)
        tokenid, secret = rest.split("=", 1)
        with state.lock:
            tokens = state.load_tokens()
        t = tokens.get(userid, {}).get(tokenid)
        if t is None:
            raise ApiError(401, "no such token '%s' for user '%s'" % (tokenid, userid))
        if not hmac.compare_digest(t["secret_sha256"], hashlib.sha256(secret.encode()).hexdigest()):
            raise ApiError(401, "invalid token value!")
        return {"user": userid, "token": tokenid, "privsep": t.get("privsep", 1)}
    cookie = handler.headers.get("Cookie") or ""
    ticket = None
    for part in cookie.split(";"):
        name, _, value = part.strip().partition("=")
        if name == "PVEAuthCookie":
            ticket = urllib.parse.unquote(value)
    if not ticket:
        raise ApiError(401, "No ticket")
    with state.lock:
        entry = state.tickets.get(ticket)
    if entry is None or entry[2] < time.time():
        raise ApiError(401, "permission denied - invalid PVE ticket")
    if method != "GET":
        if handler.headers.get("CSRFPreventionToken") != entry[1]:
            raise ApiError(401, "Permission denied - invalid csrf token")
    return {"user": entry[0], "token": None, "privsep": 0}


def login(state, params):
    user = params.get("username", "")
    realm = params.get("realm")
    if realm and "@" not in user:
        user = user + "@" + realm
    password = params.get("password", "")
    ok = user == API_USER and hmac.compare_digest(password.encode(), state.password().encode())
    if not ok:
        # Proxmox waits before it refuses, which slows guessing.
        time.sleep(0.2)
        raise ApiError(401, "authentication failure")
    stamp = "%08X" % int(time.time())
    ticket = "PVE:%s:%s::%s" % (user, stamp, base64.b64encode(secrets.token_bytes(96)).decode())
    csrf = "%s:%s" % (stamp, base64.b64encode(secrets.token_bytes(32)).decode().rstrip("="))
    with state.lock:
        now = time.time()
        for t in [t for t, e in state.tickets.items() if e[2] < now]:
            del state.tickets[t]
        state.tickets[ticket] = (user, csrf, now + TICKET_LIFETIME)
    data = {"username": user, "ticket": ticket, "CSRFPreventionToken": csrf,
            "cap": {"vms": {"VM.Backup": 1, "VM.Allocate": 1}, "storage": {"Datastore.Allocate": 1},
                    "nodes": {"Sys.Audit": 1}, "access": {"User.Modify": 1}, "dc": {"Sys.Audit": 1}}}
    cookie = "PVEAuthCookie=%s; path=/; secure; SameSite=Lax" % urllib.parse.quote(ticket, safe="")
    return data, [("Set-Cookie", cookie)]


def token_routes(state, who, method, userid, tokenid, params):
    if userid != who["user"]:
        raise ApiError(403, "Permission check failed (/access/users/%s, User.Modify)" % userid)
    if who["token"]:
        raise ApiError(403, "Permission check failed - API tokens cannot manage tokens")
    with state.lock:
        tokens = state.load_tokens()
        mine = tokens.setdefault(userid, {})
        if tokenid is None:
            if method != "GET":
                raise ApiError(501, "Method '%s /access/users/%s/token' not implemented" % (method, userid))
            return [{"tokenid": k, "comment": v.get("comment", ""), "privsep": v.get("privsep", 1),
                     "expire": v.get("expire", 0)} for k, v in sorted(mine.items())]
        if method == "GET":
            if tokenid not in mine:
                raise ApiError(500, "no such token '%s' for user '%s'" % (tokenid, userid))
            t = mine[tokenid]
            return {"comment": t.get("comment", ""), "privsep": t.get("privsep", 1), "expire": t.get("expire", 0)}
        if method == "DELETE":
            if tokenid not in mine:
                raise ApiError(500, "no such token '%s' for user '%s'" % (tokenid, userid))
            del mine[tokenid]
            state.save_tokens(tokens)
            return None
        if method == "POST":
            if tokenid in mine:
                raise ApiError(500, "Token already exists.")
            privsep = params.get("privsep", "1")
            if privsep not in ("0", "1"):
                raise ApiError(400, "Parameter verification failed.",
                               {"privsep": "type check ('boolean') failed - got '%s'" % privsep})
            secret = str(uuid.uuid4())
            info = {"comment": params.get("comment", ""), "privsep": int(privsep),
                    "expire": int(params.get("expire", "0") or 0)}
            mine[tokenid] = dict(info, secret_sha256=hashlib.sha256(secret.encode()).hexdigest())
            state.save_tokens(tokens)
            return {"full-tokenid": "%s!%s" % (userid, tokenid), "info": info, "value": secret}
        if method == "PUT":
            if tokenid not in mine:
                raise ApiError(500, "no such token '%s' for user '%s'" % (tokenid, userid))
            for k in ("comment", "privsep", "expire"):
                if k in params:
                    mine[tokenid][k] = params[k] if k == "comment" else int(params[k])
            state.save_tokens(tokens)
            t = mine[tokenid]
            return {"comment": t.get("comment", ""), "privsep": t.get("privsep", 1), "expire": t.get("expire", 0)}
    raise ApiError(501, "Method '%s' not implemented" % method)


def route(state, handler, method, seg, params):
    host = state.host
    path = "/" + "/".join(seg)
    if seg == ["access", "ticket"]:
        if method == "POST":
            return login(state, params)
        if method == "GET":
            return None, []
    who = authenticate(state, handler, method)
    # A token with privilege separation and no permissions of its own sees
    # nothing, as on Proxmox when no ACL was granted to it.
    blind = who["token"] is not None and who["privsep"]
    if seg[:2] == ["access", "users"] and len(seg) in (4, 5) and seg[3] == "token":
        return token_routes(state, who, method, seg[2], seg[4] if len(seg) == 5 else None, params), []
    if method != "GET":
        raise ApiError(501, "Method '%s %s' not implemented" % (method, path))
    if seg == ["version"]:
        return resources.version(), []
    if seg == ["nodes"]:
        return ([] if blind else resources.nodes(host, state.fingerprint)), []
    if seg == ["cluster", "resources"]:
        try:
            data = resources.cluster_resources(host, params.get("type"), state.fingerprint)
        except PveError as e:
            raise ApiError(400, "Parameter verification failed.", {"type": e.message.splitlines()[-1]})
        return ([] if blind else data), []
    if len(seg) >= 2 and seg[0] == "nodes":
        node = seg[1]
        if not resources.node_known(host, node):
            raise ApiError(595, "no such node '%s'" % node)
        if len(seg) == 3 and seg[2] == "storage":
            return ([] if blind else storage_list(host, params.get("content"), params.get("storage"))), []
        if len(seg) == 3 and seg[2] == "tasks":
            try:
                return ([] if blind else resources.tasks(host, params)), []
            except PveError as e:
                raise ApiError(400, "Parameter verification failed.", {"param": e.message.splitlines()[-1]})
        if len(seg) == 3 and seg[2] in ("qemu", "lxc"):
            kind = seg[2]
            return ([] if blind else [g for g in resources.guests(host) if g["type"] == kind]), []
    raise ApiError(501, "Method '%s %s' not implemented" % (method, path))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, context):
        self.state = state
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a slow
        # client never holds up the others.
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address[0], e))
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def serve(root):
    host = Host(root)
    settings = host.settings()
    address = settings["address"]
    port = int(settings.get("api_port", 8006))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(host.api, "cert.pem"), os.path.join(host.api, "key.pem"))
    state = State(host, settings.get("api_fingerprint", ""))
    server = Server((address, port), state, context)
    sys.stderr.write("API listening on %s:%d\n" % (address, port))
    sys.stderr.flush()
    server.serve_forever()
