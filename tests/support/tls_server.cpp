/*
 * start makes a fresh P-256 key and a self-signed certificate for the address, keeps its SHA-256
 * digest as colon-separated hex, and gives both to httplib's SSLServer. One recording lambda is
 * registered for GET, POST, PUT and DELETE on every path. It copies each request into seen_ under
 * mu_ and then calls the test's handler. The accept loop runs on thread_, which the destructor
 * stops and joins.
 */
#include "support/tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace tnvk::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Each byte becomes two uppercase hex digits, joined by colons: {0xAB, 0x0C} gives "AB:0C".
std::string hexPairs(const unsigned char* md, unsigned int len) {
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

Result<std::pair<std::unique_ptr<X509, CertFree>, std::unique_ptr<EVP_PKEY, KeyFree>>> selfSigned(
    const std::string& address) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return err("EC key generation failed");
  std::unique_ptr<X509, CertFree> x(X509_new());
  if (!x) return err("X509_new failed");
  // Version 2 is the zero-based encoding of an X.509 v3 certificate, which extensions such as
  // subjectAltName need.
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // The certificate is valid from an hour ago for 30 days, so a client whose clock is a little
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarnvik tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
  // An issuer equal to the subject makes the certificate self-signed.
  X509_set_issuer_name(x.get(), name);
  // An IP entry needs a numeric address; a host name makes the extension fail and start return an
  // error.
  std::string san = "IP:" + address;
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return err("cannot add the address");
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return err("X509_sign failed");
  return std::make_pair(std::move(x), std::move(key));
}

}  // namespace

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Result<std::unique_ptr<TLSServer>> TLSServer::start(const std::string& address, int port,
                                                    Handler handler) {
  auto pair = selfSigned(address);
  if (!pair) return unexpected(pair.error());
  auto& [cert, key] = *pair;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &len);

  std::unique_ptr<TLSServer> s(new TLSServer());
  s->fingerprint_ = hexPairs(md, len);
  s->handler_ = std::move(handler);
  s->server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!s->server_->is_valid()) return err("the TLS server did not take the certificate");
  // srv is a raw pointer to the TLSServer, which owns server_ and stops it in its destructor, so
  // it outlives every call of this lambda.
  auto record = [srv = s.get()](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    seen.target = req.target;
    seen.path = req.path;
    auto q = req.target.find('?');
    // The query is everything after the first '?' of the target, left escaped.
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    seen.body = req.body;
    seen.headers = req.headers;
    {
      std::lock_guard lock(srv->mu_);
      srv->seen_.push_back(std::move(seen));
    }
    srv->handler_(req, res);
  };
  s->server_->Get(".*", record);
  s->server_->Post(".*", record);
  s->server_->Put(".*", record);
  s->server_->Delete(".*", record);
  if (port == 0) {
    // With port 0 the server binds any free port and reports the one it took.
    s->port_ = s->server_->bind_to_any_port(address);
    if (s->port_ <= 0) return errf("cannot listen on {}", address);
  } else {
    if (!s->server_->bind_to_port(address, port))
      return errf("cannot listen on {}:{}", address, port);
    s->port_ = port;
  }
  s->thread_ = std::thread([srv = s->server_.get()] { srv->listen_after_bind(); });
  // stop() only ends a server that already runs its accept loop.
  while (!s->server_->is_running()) std::this_thread::yield();
  return s;
}

TLSServer::~TLSServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> TLSServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TLSServer::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

}  // namespace tnvk::testing
