// The small client of the Proxmox VE HTTPS API. The server uses it for four
// things only: the one password login when a host is added, the creation of
// the API token stored with the host from then on, the Proxmox version, and
// the lists of guests, online nodes and storages that the console shows.
// Everything else on a host goes over SSH and the host helper.
//
// A PVE value is made for one purpose and dropped afterwards; it is used by
// one thread at a time and is not locked.
//
// Certificates: with "verify_tls" on, the usual verification (trusted chain,
// matching name) applies. With it off, the certificate is not verified but
// pinned: the first handshake records the SHA-256 fingerprint of the host's
// certificate (fingerprint()), and any later handshake that presents another
// certificate fails before a request (and with it a password or token) is
// sent. Passwords, tickets and token secrets are never logged.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "state/records.h"

namespace tnvk {

// One guest as the console lists it.
struct Guest {
  int64_t vmid = 0;
  std::string name;  // "vm-%d" with the id when Proxmox gives none
  std::string node;
  std::string type;    // "qemu" or "lxc"
  std::string status;  // "running", "stopped", ... as Proxmox gives it
  int64_t maxdisk = 0;
  int64_t maxmem = 0;
  bool template_ = false;
};

// One storage of a node, with Proxmox's own keys.
struct Storage {
  std::string storage;
  std::string type;
  int64_t avail = 0;
  int64_t active = 0;
};

JSON toJSON(const Guest& g);
JSON toJSON(const Storage& s);
Result<> fromJSON(const JSON& j, Storage& s);

// Form fields: each key with its values, encoded with the keys in sorted order.
using FormParams = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded text of the fields.
std::string formEncode(const FormParams& params);
// One URL path segment with everything but unreserved characters escaped.
std::string pathEscape(std::string_view segment);
// "AB:CD:..." (upper-case hex pairs, as Proxmox shows certificate fingerprints).
std::string fingerprintText(std::string_view sha256_digest);

class PVE;

// A client of https://ADDRESS:PORT/api2/json (an IPv6 address in brackets);
// sends nothing yet. `pin` is a certificate fingerprint learnt earlier (empty
// on first contact); it is only used when verify_tls is off. Fails only when
// libcurl cannot make a handle.
Result<std::unique_ptr<PVE>> newPVE(const std::string& address, int port, bool verify_tls,
                                    std::string pin = {});

class PVE {
 public:
  ~PVE();
  PVE(const PVE&) = delete;
  PVE& operator=(const PVE&) = delete;

  // One API call: the raw JSON text of the answer's "data" member ("" when
  // absent). `params` go into the query for GET and into a form body
  // otherwise. Failures:
  //   "%s %s: %w" (method, path, transport cause) when no answer arrived,
  //   "authentication failed or the token lacks permission" for status 401,
  //   "%s %s: response was not JSON" for a 2xx answer that is no JSON object,
  //   "%s %s: HTTP %d %s" with the trimmed body cut to 300 bytes otherwise.
  Result<std::string> doRequest(std::string_view method, std::string_view path,
                                const FormParams* params = nullptr);

  // Ticket login: keeps the CSRF token and puts the ticket cookie in the
  // client's cookie store. "login returned no ticket" when there is none.
  Result<> login(const std::string& user, const std::string& password);
  // Deletes any token of that name, creates it anew with the user's own
  // privileges and switches the client to it; returns the token secret.
  // "token creation returned no secret" when the answer has none.
  Result<std::string> createToken(const std::string& user, const std::string& token_name);
  // The Proxmox version; empty (no error) when the answer has none.
  Result<std::string> version();
  // Every VM and container of the cluster, by node name and then by id.
  Result<std::vector<Guest>> guests();
  // The nodes that are online or report no status, in the answer's order.
  Result<std::vector<std::string>> nodes();
  // The storages of a node for a content kind ("images" when empty).
  Result<std::vector<Storage>> storages(const std::string& node, std::string content);

  // The fingerprint of the host's certificate ("AB:CD:..."): the pin given at
  // creation, or the one learnt on the first handshake; empty before any
  // contact and whenever verify_tls is on.
  const std::string& fingerprint() const { return pin_; }
  const std::string& baseURL() const { return base_; }

  static constexpr long kTimeoutMs = 30'000;
  static constexpr size_t kMaxBody = 8 << 20;
  static constexpr size_t kErrorBodyBytes = 300;

 private:
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };

  friend Result<std::unique_ptr<PVE>> newPVE(const std::string&, int, bool, std::string);
  friend Result<std::unique_ptr<PVE>> pveFromHost(const Host&);
  friend struct PVETLS;

  PVE(std::string address, std::string base, bool verify_tls, std::string pin)
      : address_(std::move(address)),
        base_(std::move(base)),
        verify_tls_(verify_tls),
        pin_(std::move(pin)) {}
  // Called during the handshake with the presented certificate's fingerprint;
  // false refuses the handshake.
  bool acceptCertificate(const std::string& fingerprint);

  std::string address_;  // host part of the base URL (brackets of IPv6 removed)
  std::string base_;
  bool verify_tls_ = false;
  std::unique_ptr<CURL, CurlDeleter> curl_;
  char errbuf_[CURL_ERROR_SIZE] = {};  // libcurl's text of the last failure
  std::string auth_;                   // Authorization header value; empty until a token is known
  std::string csrf_;                   // CSRF prevention token of a ticket login
  // The client's cookie store: it only ever holds the ticket cookie
  // "PVEAuthCookie", sent with every request while set.
  std::string ticket_;
  std::string pin_;  // expected or learnt certificate fingerprint
  // Set by the certificate check of the current request.
  std::string presented_;
  bool pin_mismatch_ = false;
};

// A client for a stored host: its address, port, certificate rule and pin;
// signed with its API token when both the token name and secret are known,
// else without credentials.
Result<std::unique_ptr<PVE>> pveFromHost(const Host& host);

// "the host's TLS certificate has changed ..." for a pinned certificate that
// another one replaced.
std::string certificateChangedText(std::string_view address, std::string_view presented,
                                   std::string_view pinned);

}  // namespace tnvk
