/*
 * Serves the hosts routes through one shared HostRoutes object that keeps its own copy of the
 * dependencies. Adding a host signs in with the user's password once, creates the app's API token
 * there, and stores the host with that token and the certificate fingerprint this connection saw.
 * The guest, node and storage lists each build a fresh client from the stored host, and may pin
 * its certificate on that first contact. The SSH routes test a login through the SSH probe, and a
 * change is stored only after the probe passes; removing a host then calls resync.
 */
#include "server/api.h"

#include <memory>

#include "common/log.h"
#include "hostaccess/pve/discovery.h"
#include "hostaccess/pve/pve.h"

namespace tnvk {

namespace {

// The token id created on every added host, and stored as the host's token_name.
constexpr const char* kTokenName = "tarnvik";

// The body of POST /api/hosts; every key is optional for decoding.
struct AddHostBody {
  // Keys missing from the body leave these empty, 0 or false; add then replaces some of them with
  // defaults.
  std::string address, name, username, password, ssh_user, ssh_password, ssh_auth;
  int port = 0;
  bool verify_tls = false;
};

Result<> fromJSON(const JSON& j, AddHostBody& b) {
  JSONIn in(j);
  in.get("address", b.address);
  in.get("name", b.name);
  in.get("port", b.port);
  in.get("username", b.username);
  in.get("password", b.password);
  in.get("verify_tls", b.verify_tls);
  in.get("ssh_user", b.ssh_user);
  in.get("ssh_password", b.ssh_password);
  in.get("ssh_auth", b.ssh_auth);
  return in.done();
}

// The body of POST /api/hosts/{id}/ssh.
struct SSHBody {
  std::string ssh_user, ssh_password, ssh_auth;
};

Result<> fromJSON(const JSON& j, SSHBody& b) {
  JSONIn in(j);
  in.get("ssh_user", b.ssh_user);
  in.get("ssh_password", b.ssh_password);
  in.get("ssh_auth", b.ssh_auth);
  return in.done();
}

// Every route lambda shares one instance, so all the handlers use the same copy of the
// dependencies.
class HostRoutes {
 public:
  explicit HostRoutes(const HostRoutesDeps& deps) : d_(deps) {}

  void discover(Call& c);
  void list(Call& c);
  void add(Call& c);
  void remove(Call& c);
  void guests(Call& c);
  void nodes(Call& c);
  void storages(Call& c);
  void sshStatus(Call& c);
  void sshChange(Call& c);
  std::string publicKey() const { return d_.ssh.publicKey(); }

 private:
  // The host of the path's {id}, or 404 "no such host" (also for an id that
  // is not a number) before anything else is read.
  std::optional<Host> hostOr404(Call& c);
  // An API client with the host's token; 502 when none can be made.
  std::unique_ptr<PVE> clientOr502(Call& c, const Host& h);
  // Remembers the certificate that the first contact with a host saw, for a
  // host stored before certificates were pinned.
  void keepPin(const Host& h, const PVE& pve);
  // Probes the login that loginFor derives from the Host it is given, so sshChange can test a
  // candidate before it is stored.
  AccessResult checkAccess(const Host& h) const { return d_.ssh.checkAccess(loginFor(h)); }

  HostRoutesDeps d_;
};

std::optional<Host> HostRoutes::hostOr404(Call& c) {
  auto h = d_.state.host(c.pathInt("id"));
  if (!h) fail(c.res, 404, "no such host");
  return h;
}

std::unique_ptr<PVE> HostRoutes::clientOr502(Call& c, const Host& h) {
  auto pve = pveFromHost(h);
  if (!pve) {
    fail(c.res, 502, pve.error().message());
    return nullptr;
  }
  return std::move(*pve);
}

void HostRoutes::keepPin(const Host& h, const PVE& pve) {
  // Does nothing when the host verifies TLS, when it already has a pin, or when the client saw no
  // certificate.
  if (h.verify_tls || !h.tls_fingerprint.empty() || pve.fingerprint().empty()) return;
  std::string pin = pve.fingerprint();
  // The test is repeated on the stored copy, because another request may have pinned it since h
  // was read; the pin already stored is kept.
  auto r = d_.state.updateHost(h.id, [&](Host& x) {
    if (!x.verify_tls && x.tls_fingerprint.empty()) x.tls_fingerprint = pin;
  });
  // A failed pin is only logged, so the listing that triggered it still gets its answer.
  if (!r) logf("cannot record the API certificate of host {}: {}", h.id, r.error().message());
}

void HostRoutes::discover(Call& c) {
  // With no cidr the answer lists the local subnets, but scan still receives the request's cidr as
  // given, even when it is empty.
  std::string cidr = c.req.get_param_value("cidr");
  JSON subnets = JSON::array();
  if (cidr.empty()) {
    for (const auto& s : discovery::localCIDRs()) subnets.push_back(s);
  } else {
    subnets.push_back(cidr);
  }
  const Config& cfg = d_.config;
  auto found = discovery::scan(cidr, cfg.pve_port, cfg.discovery_timeout, cfg.discovery_workers);
  if (!found) return fail(c.res, 400, found.error().message());
  JSON list = JSON::array();
  for (const auto& f : *found) list.push_back(discovery::toJSON(f));
  JSON j = JSON::object();
  j["subnets"] = std::move(subnets);
  j["found"] = std::move(list);
  writeJSON(c.res, 200, j);
}

void HostRoutes::list(Call& c) {
  JSON j = JSON::array();
  for (const auto& h : d_.state.hosts()) j.push_back(toJSON(h));
  writeJSON(c.res, 200, j);
}

void HostRoutes::add(Call& c) {
  AddHostBody b;
  if (!readJSON(c, b)) return;
  // Only these two fields are required; the others get defaults below.
  if (b.address.empty() || b.password.empty()) {
    return fail(c.res, 400, "address and password are required");
  }
  const bool key_login = b.ssh_auth == "key";
  // A key login is refused before any host is contacted when the app has no public key.
  if (key_login && publicKey().empty()) {
    return fail(c.res, 400, "the app has no SSH key; check the log");
  }
  // For example, an empty body user becomes root@pam, whose SSH user is root, and the SSH password
  // falls back to the API password.
  if (b.port == 0) b.port = d_.config.pve_port;
  if (b.username.empty()) b.username = "root@pam";
  if (b.ssh_user.empty()) b.ssh_user = defaultSSHUser(b.username);
  if (b.ssh_password.empty()) b.ssh_password = b.password;
  // Addresses are compared as exact strings, and a second host with the same address is refused
  // with 400.
  for (const auto& h : d_.state.hosts()) {
    if (h.address == b.address)
      return fail(c.res, 400, fmt::format("host {} is already added", b.address));
  }

  // Connect, login and token creation happen in that order, and any failure answers 400 before
  // anything is stored.
  auto pve = newPVE(b.address, b.port, b.verify_tls);
  if (!pve)
    return fail(c.res, 400,
                fmt::format("Proxmox rejected the connection: {}", pve.error().message()));
  if (auto r = (*pve)->login(b.username, b.password); !r) {
    return fail(c.res, 400,
                fmt::format("Proxmox rejected the connection: {}", r.error().message()));
  }
  auto secret = (*pve)->createToken(b.username, kTokenName);
  if (!secret) {
    return fail(c.res, 400,
                fmt::format("could not create an API token: {}", secret.error().message()));
  }
  // The version is only shown; a host that does not tell it is still added.
  std::string version = (*pve)->version().value_or("");

  Host h;
  h.name = b.name.empty() ? b.address : b.name;
  h.address = b.address;
  h.port = b.port;
  h.verify_tls = b.verify_tls;
  h.api_user = b.username;
  h.token_name = kTokenName;
  h.token_secret = *secret;
  h.ssh_user = b.ssh_user;
  h.ssh_password = b.ssh_password;
  h.ssh_auth = key_login ? "key" : "";
  // The certificate seen during the add is stored as the pin for later clients.
  h.tls_fingerprint = (*pve)->fingerprint();
  h.version = version;
  if (auto r = d_.state.addHost(h); !r) return fail(c.res, 400, r.error().message());

  // The host stays whatever the check says; the SSH routes fix the login.
  AccessResult access = checkAccess(h);
  JSON j = JSON::object();
  j["id"] = h.id;
  j["version"] = version;
  j["ssh_ok"] = access.ok;
  j["ssh_detail"] = access.detail;
  writeJSON(c.res, 200, j);
}

void HostRoutes::remove(Call& c) {
  // resync runs only after a successful delete and is skipped when it holds no function.
  if (auto r = d_.state.deleteHost(c.pathInt("id")); !r) {
    return fail(c.res, 500, r.error().message());
  }
  if (d_.resync) d_.resync();
  writeJSON(c.res, 200, okJSON());
}

void HostRoutes::guests(Call& c) {
  auto h = hostOr404(c);
  if (!h) return;
  auto pve = clientOr502(c, *h);
  if (!pve) return;
  auto list = pve->guests();
  // keepPin runs before the list result is checked, so a call that reached the host pins its
  // certificate even if the listing itself failed.
  keepPin(*h, *pve);
  if (!list) return fail(c.res, 502, list.error().message());
  JSON j = JSON::array();
  for (const auto& g : *list) j.push_back(toJSON(g));
  writeJSON(c.res, 200, j);
}

void HostRoutes::nodes(Call& c) {
  auto h = hostOr404(c);
  if (!h) return;
  auto pve = clientOr502(c, *h);
  if (!pve) return;
  auto list = pve->nodes();
  keepPin(*h, *pve);
  if (!list) return fail(c.res, 502, list.error().message());
  JSON j = JSON::array();
  for (const auto& n : *list) j.push_back(n);
  writeJSON(c.res, 200, j);
}

void HostRoutes::storages(Call& c) {
  auto h = hostOr404(c);
  if (!h) return;
  std::string node = c.req.get_param_value("node");
  if (node.empty()) return fail(c.res, 400, "node is required");
  // Storages for containers when asked for exactly that, else for VM disks.
  std::string content = c.req.get_param_value("content") == "rootdir" ? "rootdir" : "images";
  auto pve = clientOr502(c, *h);
  if (!pve) return;
  auto list = pve->storages(node, content);
  keepPin(*h, *pve);
  if (!list) return fail(c.res, 502, list.error().message());
  JSON j = JSON::array();
  for (const auto& s : *list) j.push_back(toJSON(s));
  writeJSON(c.res, 200, j);
}

void HostRoutes::sshStatus(Call& c) {
  auto h = hostOr404(c);
  if (!h) return;
  AccessResult access = checkAccess(*h);
  JSON j = JSON::object();
  j["ok"] = access.ok;
  j["detail"] = access.detail;
  // An empty stored user is shown as root, and any ssh_auth other than "key" is shown as password.
  j["ssh_user"] = h->ssh_user.empty() ? "root" : h->ssh_user;
  j["auth"] = h->ssh_auth == "key" ? "key" : "password";
  j["public_key"] = publicKey();
  writeJSON(c.res, 200, j);
}

void HostRoutes::sshChange(Call& c) {
  auto h = hostOr404(c);
  if (!h) return;
  SSHBody b;
  if (!readJSON(c, b)) return;
  // The requested changes are applied to a copy of the host, so the stored host stays as it was
  // until the probe succeeds.
  Host candidate = *h;
  if (!b.ssh_user.empty()) candidate.ssh_user = b.ssh_user;
  const bool key_login = b.ssh_auth == "key";
  if (key_login) {
    if (publicKey().empty()) return fail(c.res, 400, "the app has no SSH key; check the log");
    candidate.ssh_auth = "key";  // the stored password stays for a later switch back
  } else {
    // Switching to or keeping a password login needs the password in every request, even when only
    // the user changes.
    if (b.ssh_password.empty()) return fail(c.res, 400, "a password is required");
    candidate.ssh_auth = "";
    candidate.ssh_password = b.ssh_password;
  }
  // Nothing is stored unless the new login works.
  AccessResult access = checkAccess(candidate);
  if (!access.ok) return fail(c.res, 400, access.detail);
  // Only the SSH fields are written; with a key login the stored password is left as it was.
  auto r = d_.state.updateHost(h->id, [&](Host& x) {
    x.ssh_user = candidate.ssh_user;
    x.ssh_auth = candidate.ssh_auth;
    if (!key_login) x.ssh_password = candidate.ssh_password;
  });
  if (!r) return fail(c.res, 500, r.error().message());
  writeJSON(c.res, 200, okJSON());
}

}  // namespace

std::string defaultSSHUser(const std::string& api_user) {
  auto at = api_user.find('@');
  // For example, backup@pve gives root, and a name with no "@" also gives root.
  if (at != std::string::npos && api_user.substr(at + 1) == "pam") return api_user.substr(0, at);
  return "root";
}

void registerHostRoutes(Router& router, const HostRoutesDeps& deps) {
  // The lambdas capture the shared_ptr, which keeps the HostRoutes object alive as long as the
  // router holds any of them.
  auto r = std::make_shared<HostRoutes>(deps);
  router.add("GET", "/api/discover", [r](Call& c) { r->discover(c); });
  router.add("GET", "/api/hosts", [r](Call& c) { r->list(c); });
  router.add("POST", "/api/hosts", [r](Call& c) { r->add(c); });
  router.add("DELETE", "/api/hosts/{id}", [r](Call& c) { r->remove(c); });
  router.add("GET", "/api/hosts/{id}/guests", [r](Call& c) { r->guests(c); });
  router.add("GET", "/api/hosts/{id}/nodes", [r](Call& c) { r->nodes(c); });
  router.add("GET", "/api/hosts/{id}/storages", [r](Call& c) { r->storages(c); });
  router.add("GET", "/api/hosts/{id}/ssh", [r](Call& c) { r->sshStatus(c); });
  router.add("POST", "/api/hosts/{id}/ssh", [r](Call& c) { r->sshChange(c); });
  // Answers the app's public key, which is empty when the app has none.
  router.add("GET", "/api/ssh/key", [r](Call& c) {
    JSON body = JSON::object();
    body["public_key"] = r->publicKey();
    writeJSON(c.res, 200, body);
  });
}

}  // namespace tnvk
