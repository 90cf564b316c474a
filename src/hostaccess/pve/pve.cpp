/*
 * Talks to the Proxmox VE HTTPS API through one reused libcurl easy handle and turns its JSON
 * answers into the app's records. Each public operation builds a path and form fields, calls
 * doRequest, and hands the unwrapped "data" text to a decoder in the pve namespace. doRequest sets
 * every option again on each call, adds the ticket cookie, CSRF token or API token that login and
 * createToken stored, and maps transport and HTTP failures to error text. With verify_tls off, the
 * PVETLS hooks replace certificate verification with a SHA-256 pin check that acceptCertificate
 * makes during each handshake. The check records presented_ and pin_mismatch_ for doRequest's
 * error text.
 */
#include "hostaccess/pve/pve.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "common/text.h"
#include "hostaccess/pve/curl_internal.h"
#include "hostaccess/pve/pve_internal.h"

namespace tnvk {

// libcurl's global setup runs once per process, however many clients newPVE makes or from which
// threads.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes one byte as "%XY" in upper-case hex, for example ',' (0x2C) as "%2C".
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Query component escaping: blanks become "+", everything but unreserved
// characters is %-escaped.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head of the list, which still owns every earlier node. The old
// pointer is released before reset so that unique_ptr does not free nodes the new head still links
// to. On failure the list is left as it was.
Result<> appendHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return err("out of memory for a request header");
  list.release();
  list.reset(next);
  return {};
}

// What one transfer collects.
struct Transfer {
  std::string body;
  long status = 0;            // status of the last status line seen
  bool headers_done = false;  // the final answer's headers were read
  bool truncated = false;     // the body reached the cap; the rest was not read
  size_t cap = PVE::kMaxBody;
};

// Returning fewer bytes than offered makes libcurl abort the transfer with a write error. With the
// 8 MiB cap, a body of cap-10 bytes and a 100-byte chunk, room is 10, so those 10 bytes are kept
// and 0 is returned.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // min() keeps room at zero rather than letting the unsigned subtraction wrap.
  size_t room = t->cap - std::min(t->cap, t->body.size());
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer: what lies beyond is not read
  }
  t->body.append(data, len);
  return len;
}

// Runs for every header line of every response in the transfer, interim ones included.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line such as "HTTP/1.1 200 OK" or "HTTP/2 401" yields the three characters after the
  // first space. An unparsable code gives status 0.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = parseInt(trimSpace(line.substr(sp + 1, 3)));
      t->status = code ? static_cast<long>(*code) : 0;
    }
    // A new status line starts a new header block, so a finished interim block no longer counts.
    t->headers_done = false;
  } else if (trimSpace(line).empty() && t->status >= 200) {
    t->headers_done = true;
  }
  return size * n;
}

// A colon can only come from an IPv6 address here, so "fe80::1" becomes "[fe80::1]" and the port
// can follow it in the URL.
std::string bracketed(const std::string& address) {
  if (address.find(':') != std::string::npos && !address.starts_with("[")) {
    return "[" + address + "]";
  }
  return address;
}

// Fingerprints compare without regard to case and separators, so that a
// pin written by hand in another common form still matches.
std::string normalFingerprint(std::string_view fp) {
  std::string out;
  for (char c : fp) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// OpenSSL hooks: the pin check runs inside the handshake, so a host that
// presents another certificate never receives a request.
struct PVETLS {
  static int exIndex() {
    static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
  }

  // Called by libcurl with the SSL_CTX of the connection being set up; `self` is the PVE passed as
  // CURLOPT_SSL_CTX_DATA.
  static CURLcode onContext(CURL*, void* ssl_ctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The certificate is not verified against a trust store: the pin is the
    // only check, made on the leaf certificate the host presents.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &PVETLS::onVerify, self);
    return CURLE_OK;
  }

  // Replaces OpenSSL's chain verification. Returning 0 makes the handshake fail, so no request
  // bytes are sent.
  static int onVerify(X509_STORE_CTX* store, void* self) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(leaf, EVP_sha256(), md, &len) != 1) return 0;
    std::string digest(reinterpret_cast<const char*>(md), len);
    return static_cast<PVE*>(self)->acceptCertificate(fingerprintText(digest)) ? 1 : 0;
  }
};

// Each digest byte becomes two upper-case hex digits, with a colon between bytes: 0xAB 0x01 gives
// "AB:01".
std::string fingerprintText(std::string_view digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : digest) {
    if (!out.empty()) out += ':';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string certificateChangedText(std::string_view address, std::string_view presented,
                                   std::string_view pinned) {
  return fmt::format(
      "the host's TLS certificate has changed for {} (it presents SHA-256 {}, the app trusts {}). "
      "If the host's certificate was renewed or the host reinstalled, remove the host and add it "
      "again",
      address, presented, pinned);
}

// A key with several values repeats: {"a": {"1","2"}, "b": {"x y"}} gives "a=1&a=2&b=x+y". A key
// with no values writes nothing.
std::string formEncode(const FormParams& params) {
  std::string out;
  for (const auto& [key, values] : params) {  // std::map: keys in sorted order
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(key);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

// "root@pam" stays as it is, while "a/b" becomes "a%2Fb", so the segment cannot split the path.
std::string pathEscape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    // Reserved characters that keep no meaning inside one segment stay as
    // they are (a user "root@pam" stays readable in the path).
    bool keep =
        isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

JSON toJSON(const Guest& g) {
  JSON j = JSON::object();
  j["vmid"] = g.vmid;
  j["name"] = g.name;
  j["node"] = g.node;
  j["type"] = g.type;
  j["status"] = g.status;
  j["maxdisk"] = g.maxdisk;
  j["maxmem"] = g.maxmem;
  j["template"] = g.template_;
  return j;
}

JSON toJSON(const Storage& s) {
  JSON j = JSON::object();
  j["storage"] = s.storage;
  j["type"] = s.type;
  j["avail"] = s.avail;
  j["active"] = s.active;
  return j;
}

Result<> fromJSON(const JSON& j, Storage& s) {
  JSONIn in(j);
  in.get("storage", s.storage);
  in.get("type", s.type);
  in.get("avail", s.avail);
  in.get("active", s.active);
  return in.done();
}

Result<std::unique_ptr<PVE>> newPVE(const std::string& address, int port, bool verify_tls,
                                    std::string pin) {
  curlGlobalInit();
  std::string host = address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string base = fmt::format("https://{}:{}/api2/json", bracketed(host), port);
  // A pin given with verify_tls on is dropped, so fingerprint() stays empty in that mode.
  std::unique_ptr<PVE> p(new PVE(std::move(host), std::move(base), verify_tls,
                                 verify_tls ? std::string() : std::move(pin)));
  // The handle is made after construction because the constructor cannot fail; a null handle is
  // reported instead.
  p->curl_.reset(curl_easy_init());
  if (!p->curl_) return err("cannot make an HTTP client (libcurl)");
  return p;
}

Result<std::unique_ptr<PVE>> pveFromHost(const Host& host) {
  auto p = TNVK_TRY(newPVE(host.address, host.port, host.verify_tls, host.tls_fingerprint));
  // A name without a secret, or a secret without a name, leaves the client unsigned.
  if (!host.token_name.empty() && !host.token_secret.empty()) {
    p->auth_ =
        fmt::format("PVEAPIToken={}!{}={}", host.api_user, host.token_name, host.token_secret);
  }
  return p;
}

PVE::~PVE() = default;

bool PVE::acceptCertificate(const std::string& fingerprint) {
  // Kept for the mismatch message that doRequest builds when this check refuses.
  presented_ = fingerprint;
  if (pin_.empty()) {
    pin_ = fingerprint;  // first contact: trust and remember
    return true;
  }
  // Both sides are normalized, so a pin typed in lower case or without colons still matches the
  // "AB:CD:..." form.
  if (normalFingerprint(pin_) == normalFingerprint(fingerprint)) return true;
  pin_mismatch_ = true;
  return false;
}

Result<std::string> PVE::doRequest(std::string_view method, std::string_view path,
                                   const FormParams* params) {
  const bool get = method == "GET";
  std::string url = base_ + std::string(path);
  std::string body;
  const bool has_body = params && !get;
  // For GET the fields become the query string. For any other method they become the body, and a
  // GET with no params sends no "?".
  if (params && get) {
    url += "?" + formEncode(*params);
  } else if (has_body) {
    body = formEncode(*params);
  }

  // The header list must outlive curl_easy_perform, because libcurl uses it during the transfer.
  // It is freed when this function returns.
  Slist headers;
  // No "Expect: 100-continue" round trip for form bodies.
  TNVK_TRY(appendHeader(headers, "Expect:"));
  // POST and PUT without fields still say "Content-Length: 0", as servers
  // expect a length with these methods; but no Content-Type goes along.
  const bool empty_body = !has_body && (method == "POST" || method == "PUT");
  if (has_body) TNVK_TRY(appendHeader(headers, "Content-Type: application/x-www-form-urlencoded"));
  // A header with no value removes the one libcurl would add, so an empty POST or PUT goes without
  // a form Content-Type.
  if (empty_body) TNVK_TRY(appendHeader(headers, "Content-Type:"));
  if (!auth_.empty()) TNVK_TRY(appendHeader(headers, "Authorization: " + auth_));
  // The CSRF token goes only with methods that can change state, as GET needs none.
  if (!csrf_.empty() && !get) TNVK_TRY(appendHeader(headers, "CSRFPreventionToken: " + csrf_));

  CURL* c = curl_.get();
  // Resetting drops the options of the previous call but keeps its
  // connection for reuse.
  curl_easy_reset(c);
  Transfer t;
  // Cleared so that a failure without libcurl text does not show the message of an earlier call.
  errbuf_[0] = '\0';
  std::string method_text(method);
  std::string cookie = "PVEAuthCookie=" + ticket_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https is allowed, so the transfer cannot switch to another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Timeouts then work without signals, which matters when the client is used off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!ticket_.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  if (verify_tls_) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &PVETLS::onContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
    // Every new connection makes a full handshake, so the pin is checked on
    // each one.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (has_body || empty_body) {
    // The size is set before the fields, and an empty body gives "Content-Length: 0".
    // CUSTOMREQUEST then replaces curl's POST verb with PUT, DELETE or whatever was asked.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else {
    // For example a DELETE without params: only the verb changes and no body is sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  // Reset per call so that a mismatch from an earlier request cannot explain this one.
  presented_.clear();
  pin_mismatch_ = false;
  CURLcode rc = curl_easy_perform(c);
  // A failure after the answer's headers is a failed read of the body: what
  // was read so far is used.
  if (rc != CURLE_OK && !t.headers_done) {
    std::string cause;
    // The cause is chosen in this order: a changed certificate first, then libcurl's own text,
    // then the generic text for the result code.
    if (pin_mismatch_) {
      cause = certificateChangedText(address_, presented_, pin_);
    } else if (errbuf_[0] != '\0') {
      cause = std::string(trimSpace(errbuf_));
    } else {
      cause = curl_easy_strerror(rc);
    }
    return errf("{} {}: {}", method, path, cause);
  }

  long status = t.status;
  // A 401 gets a fixed message without the method, path or body.
  if (status == 401) return err("authentication failed or the token lacks permission");
  if (status >= 200 && status <= 299) {
    auto data = pve::envelopeData(t.body);
    if (!data) return errf("{} {}: response was not JSON", method, path);
    return data;
  }
  std::string_view text = trimSpace(t.body);
  // The body in the error is trimmed and then cut to kErrorBodyBytes, so a large HTML error page
  // adds at most 300 bytes.
  if (text.size() > kErrorBodyBytes) text = text.substr(0, kErrorBodyBytes);
  return errf("{} {}: HTTP {} {}", method, path, status, text);
}

Result<> PVE::login(const std::string& user, const std::string& password) {
  FormParams p{{"username", {user}}, {"password", {password}}};
  // The password goes in the form body of a POST, never in the URL.
  std::string data = TNVK_TRY(doRequest("POST", "/access/ticket", &p));
  pve::Ticket t = pve::decodeTicket(data);
  if (t.ticket.empty()) return err("login returned no ticket");
  // From here every request carries the ticket cookie, and every non-GET request carries the CSRF
  // token.
  csrf_ = std::move(t.csrf);
  ticket_ = std::move(t.ticket);
  return {};
}

Result<std::string> PVE::createToken(const std::string& user, const std::string& token_name) {
  std::string path = "/access/users/" + pathEscape(user) + "/token/" + pathEscape(token_name);
  // A token of that name left from an earlier addition of the same host goes
  // first; when there is none, the delete fails and creation goes ahead.
  ignoreError(doRequest("DELETE", path));
  // privsep "0" gives the token the user's own privileges, as the header describes.
  FormParams p{{"comment", {"tarnvik (NAS backup app)"}}, {"privsep", {"0"}}};
  std::string data = TNVK_TRY(doRequest("POST", path, &p));
  std::string value = pve::decodeTokenValue(data);
  if (value.empty()) return err("token creation returned no secret");
  // From here requests carry the token header; the ticket and CSRF token are dropped so only the
  // token authenticates.
  auth_ = fmt::format("PVEAPIToken={}!{}={}", user, token_name, value);
  csrf_.clear();
  ticket_.clear();  // the ticket cookie is not sent any more
  return value;
}

Result<std::string> PVE::version() {
  std::string data = TNVK_TRY(doRequest("GET", "/version"));
  return pve::decodeVersion(data);
}

namespace {

struct RawGuest {
  int64_t vmid = 0;
  std::string name, node, type, status;
  int64_t maxdisk = 0, maxmem = 0, templ = 0;
};

Result<> fromJSON(const JSON& j, RawGuest& g) {
  JSONIn in(j);
  in.get("vmid", g.vmid);
  in.get("name", g.name);
  in.get("node", g.node);
  in.get("type", g.type);
  in.get("status", g.status);
  in.get("maxdisk", g.maxdisk);
  in.get("maxmem", g.maxmem);
  in.get("template", g.templ);
  return in.done();
}

struct RawNode {
  std::string node, status;
};

Result<> fromJSON(const JSON& j, RawNode& n) {
  JSONIn in(j);
  in.get("node", n.node);
  in.get("status", n.status);
  return in.done();
}

// Decodes "data" as a list; null (as Proxmox sends for nothing) is empty.
template <class T>
Result<std::vector<T>> decodeList(std::string_view data) {
  auto j = TNVK_TRY(parseJSON(data));
  JSON wrapper = JSON::object();
  wrapper["data"] = std::move(j);
  std::vector<T> out;
  JSONIn in(wrapper);
  in.get("data", out);
  TNVK_TRY(in.done());
  return out;
}

}  // namespace

namespace pve {

Result<std::string> envelopeData(std::string_view body) {
  auto j = TNVK_TRY(parseJSON(body));
  if (!j.is_object()) return err("not a JSON object");
  auto it = j.find("data");
  // An answer without "data" is not an error; callers get "" and their decoders treat it as empty.
  if (it == j.end()) return std::string();
  return jsonCompact(*it);
}

Ticket decodeTicket(std::string_view data) {
  Ticket t;
  auto j = parseJSON(data);
  if (j) {
    JSONIn in(*j);
    in.get("ticket", t.ticket);
    in.get("CSRFPreventionToken", t.csrf);
    // A body that is not an object, or whose members have the wrong type, gives an empty ticket,
    // which login reports as no ticket.
    if (!in.ok() || !j->is_object()) t.ticket.clear();
  }
  return t;
}

std::string decodeTokenValue(std::string_view data) {
  std::string value;
  auto j = parseJSON(data);
  if (j && j->is_object()) {
    JSONIn in(*j);
    in.get("value", value);
    if (!in.ok()) value.clear();
  }
  return value;
}

std::string decodeVersion(std::string_view data) {
  std::string v;
  auto j = parseJSON(data);
  if (!j || !j->is_object()) return std::string();
  JSONIn in(*j);
  in.get("version", v);
  if (!in.ok()) return std::string();
  return v;
}

Result<std::vector<Guest>> decodeGuests(std::string_view data) {
  auto raw = TNVK_TRY(decodeList<RawGuest>(data));
  std::vector<Guest> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    Guest g;
    g.vmid = r.vmid;
    // A guest without a name gets one from its id: vmid 101 becomes "vm-101".
    g.name = r.name.empty() ? fmt::format("vm-{}", r.vmid) : std::move(r.name);
    g.node = std::move(r.node);
    g.type = std::move(r.type);
    g.status = std::move(r.status);
    g.maxdisk = r.maxdisk;
    g.maxmem = r.maxmem;
    g.template_ = r.templ == 1;
    out.push_back(std::move(g));
  }
  // (pve2,100), (pve1,105), (pve1,101) sort to pve1/101, pve1/105, pve2/100.
  std::stable_sort(out.begin(), out.end(), [](const Guest& a, const Guest& b) {
    if (a.node != b.node) return a.node < b.node;
    return a.vmid < b.vmid;
  });
  return out;
}

Result<std::vector<std::string>> decodeNodes(std::string_view data) {
  auto raw = TNVK_TRY(decodeList<RawNode>(data));
  std::vector<std::string> out;
  for (auto& n : raw) {
    // "offline" and any other status are left out.
    if (n.status == "online" || n.status.empty()) out.push_back(std::move(n.node));
  }
  return out;
}

Result<std::vector<Storage>> decodeStorages(std::string_view data) {
  return decodeList<Storage>(data);
}

}  // namespace pve

Result<std::vector<Guest>> PVE::guests() {
  // The query becomes "?type=vm", which limits the resources to guests.
  FormParams p{{"type", {"vm"}}};
  std::string data = TNVK_TRY(doRequest("GET", "/cluster/resources", &p));
  return pve::decodeGuests(data);
}

Result<std::vector<std::string>> PVE::nodes() {
  std::string data = TNVK_TRY(doRequest("GET", "/nodes"));
  return pve::decodeNodes(data);
}

Result<std::vector<Storage>> PVE::storages(const std::string& node, std::string content) {
  // An empty kind becomes "images", giving "/nodes/NODE/storage?content=images".
  if (content.empty()) content = "images";
  FormParams p{{"content", {content}}};
  std::string data = TNVK_TRY(doRequest("GET", "/nodes/" + pathEscape(node) + "/storage", &p));
  return pve::decodeStorages(data);
}

}  // namespace tnvk
