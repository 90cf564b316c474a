#include "hostaccess/ssh/ssh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/net.h"
#include "common/sync.h"
#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

namespace {

constexpr std::string_view kKeyComment = "tarnvik";
constexpr std::string_view kKeyFile = "id_ed25519";

// libssh's own preference with AES-GCM first: with AES-NI it is by far the
// fastest cipher, and libssh would otherwise take ChaCha20.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr";

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The parts of OpenSSH's binary key formats: big-endian lengths and texts.
void putU32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(c, 4);
}
void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// A new Ed25519 key pair in OpenSSH's private-key format ("openssh-key-v1",
// unencrypted), PEM-wrapped, with the comment in the key as ssh-keygen
// writes it. libssh cannot put a comment into the keys it writes.
Result<std::string> newOpenSSHKey(std::string_view comment) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return err("generate an Ed25519 key: OpenSSL failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  unsigned char pub[32], seed[32];
  size_t pub_len = sizeof pub, seed_len = sizeof seed;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1 ||
      EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seed_len) != 1 || pub_len != 32 ||
      seed_len != 32) {
    return err("generate an Ed25519 key: cannot read the key's bytes");
  }
  std::string_view pubv(reinterpret_cast<const char*>(pub), 32);
  std::string_view seedv(reinterpret_cast<const char*>(seed), 32);

  std::string pub_blob;
  putString(pub_blob, "ssh-ed25519");
  putString(pub_blob, pubv);

  std::string check = TNVK_TRY(randomBytes(4));
  std::string priv;
  priv += check;
  priv += check;
  putString(priv, "ssh-ed25519");
  putString(priv, pubv);
  putString(priv, std::string(seedv) + std::string(pubv));
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
  OPENSSL_cleanse(seed, sizeof seed);

  std::string body("openssh-key-v1", 15);  // with its terminating zero
  putString(body, "none");
  putString(body, "none");
  putString(body, "");
  putU32(body, 1);
  putString(body, pub_blob);
  putString(body, priv);
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = base64Encode(body);
  OPENSSL_cleanse(body.data(), body.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) {
    pem += b64.substr(i, 70);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

Result<KeyPtr> importKey(const std::string& pem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return err("not an unencrypted OpenSSH private key");
  }
  return KeyPtr(key);
}

// "ssh-ed25519 AAAA..." of a public key (no comment).
Result<std::string> keyLine(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return err("cannot encode the public key");
  }
  std::string line = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return line;
}

enum class Auth { kOk, kRefused };

Result<Auth> authPassword(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Auth::kOk;
  if (rc == SSH_AUTH_ERROR) return errf("ssh login: {}", ssh_get_error(s));
  int methods = ssh_userauth_list(s, nullptr);
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return Auth::kOk;
    if (rc == SSH_AUTH_ERROR) return errf("ssh login: {}", ssh_get_error(s));
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    // Every question of every challenge gets the password. A host that
    // keeps asking forever is refused after a while.
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 32; ++round) {
      int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
          return errf("ssh login: {}", ssh_get_error(s));
        }
      }
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return Auth::kOk;
    if (rc == SSH_AUTH_ERROR) return errf("ssh login: {}", ssh_get_error(s));
  }
  return Auth::kRefused;
}

// A buffer that output pumps of several threads append to.
struct SharedText {
  std::mutex mu;  // guards text
  std::string text;
};

// Copies one output stream of a channel to a writer until its end. A writer
// that fails stops taking output; the stream is still read to its end so
// that the command does not stall.
void pumpOutput(ByteStream& from, const OutputWriter& to, std::mutex* lock) {
  std::string buf(256 << 10, '\0');
  bool writing = static_cast<bool>(to);
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!writing) continue;
    Result<> w;
    if (lock != nullptr) {
      std::lock_guard lk(*lock);
      w = to(std::string_view(buf.data(), *n));
    } else {
      w = to(std::string_view(buf.data(), *n));
    }
    if (!w) writing = false;
  }
}

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string keyFingerprint(std::string_view key_line) {
  auto parts = splitString(trimSpace(key_line), ' ');
  if (parts.size() < 2) return "";
  auto blob = base64Decode(parts[1]);
  if (!blob) return "";
  std::string b64 =
      base64Encode(std::string_view(reinterpret_cast<const char*>(sha256(*blob).data()), 32));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// ---- Remote ----

Remote::~Remote() {
  bool ended;
  {
    std::lock_guard lk(mu_);
    ended = done_;
  }
  if (!ended) ignoreError(kill());
  ignoreError(wait());
  if (input_thread_.joinable()) input_thread_.join();
}

void Remote::begin(const StartOptions& opts) {
  if (opts.pipes) return;
  if (opts.input != nullptr) {
    ByteStream* source = opts.input;
    input_thread_ = std::jthread([this, source] {
      std::string buf(256 << 10, '\0');
      for (;;) {
        auto n = source->read(buf.data(), buf.size());
        if (!n) {
          input_result_ = unexpected(n.error().wrap("read the command's input"));
          break;
        }
        if (*n == 0) break;
        if (!chan_->write(std::string_view(buf.data(), *n))) return;  // the command has ended
      }
      ignoreError(chan_->closeWrite());
    });
  } else {
    ignoreError(chan_->closeWrite());
  }
  std::mutex* lock = opts.same_writer ? &write_mu_ : nullptr;
  const OutputWriter& err_writer = opts.same_writer ? opts.stdout_writer : opts.stderr_writer;
  // Once both streams have ended the command's output is complete: the
  // objects that mark its end are closed then, whether or not anybody waits.
  output_thread_ = std::jthread([this, w = opts.stdout_writer, lock] {
    auto s = chan_->stdoutReader();
    pumpOutput(*s, w, lock);
    if (pumps_left_.fetch_sub(1) == 1) runClosers();
  });
  error_thread_ = std::jthread([this, w = err_writer, lock] {
    auto s = chan_->stderrReader();
    pumpOutput(*s, w, lock);
    if (pumps_left_.fetch_sub(1) == 1) runClosers();
  });
}

void Remote::runClosers() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(mu_);
    closers_done_ = true;
    closers.swap(closers_);
  }
  for (auto& c : closers) c();
}

Result<> Remote::wait() {
  {
    std::unique_lock lk(mu_);
    if (waiting_) {
      cv_.wait(lk, [&] { return done_; });
      return outcome_;
    }
    waiting_ = true;
  }
  Result<> outcome = chan_->waitExit();
  // Everything the command wrote reaches the writers before the end is told.
  if (output_thread_.joinable()) output_thread_.join();
  if (error_thread_.joinable()) error_thread_.join();
  if (outcome && input_thread_.joinable()) {
    // The command succeeded, so it read its input to the end (or ignored
    // it): the copy has finished or fails at its next write.
    endTransport();
    input_thread_.join();
    if (!input_result_) outcome = input_result_;
  }
  runClosers();
  // What the command wrote and the caller has not read yet through its
  // pipes stays readable after the connection is gone.
  endTransport();
  std::lock_guard lk(mu_);
  outcome_ = outcome;
  done_ = true;
  cv_.notify_all();
  return outcome;
}

Result<> Remote::kill() {
  ignoreError(chan_->signal("KILL"));
  chan_->close();
  endTransport();
  return {};
}

void Remote::endTransport() {
  if (owns_conn_) {
    conn_->close();
  } else {
    chan_->close();
  }
}

std::unique_ptr<ByteStream> Remote::stdinPipe() {
  return chan_->stdinWriter();
}
std::unique_ptr<ByteStream> Remote::stdoutPipe() {
  return chan_->stdoutReader();
}
std::unique_ptr<ByteStream> Remote::stderrPipe() {
  return chan_->stderrReader();
}

void Remote::closeOnEnd(std::function<void()> closer) {
  std::unique_lock lk(mu_);
  if (closers_done_) {
    lk.unlock();
    closer();
    return;
  }
  closers_.push_back(std::move(closer));
}

// ---- SSH ----

SSH::SSH(std::chrono::milliseconds dial_timeout, HostKeyRecorder record_host_key)
    : dial_timeout_(dial_timeout), record_host_key_(std::move(record_host_key)) {}

SSH::~SSH() {
  if (!private_key_.empty()) OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

Result<> SSH::loadOrCreateKey(const std::string& dir) {
  TNVK_TRY(makeDirs(dir, 0700));
  std::string path = dir + "/" + std::string(kKeyFile);
  auto text = readFile(path);
  if (!text) {
    std::string pem = TNVK_TRY(newOpenSSHKey(kKeyComment));
    TNVK_TRY_CTX(writeFileAtomic(path, pem, 0600), "write {}", path);
    text = std::move(pem);
  }
  auto key = importKey(*text);
  if (!key) return unexpected(key.error().wrap(path));
  std::string line = TNVK_TRY_CTX(keyLine(key->get()), "{}", path);
  private_key_ = std::move(*text);
  public_key_ = std::string(trimSpace(line)) + " " + std::string(kKeyComment);
  // Only a convenience for people who look into the folder.
  ignoreError(writeFileAtomic(path + ".pub", public_key_ + "\n", 0644, Durable::kNo));
  return {};
}

Result<std::unique_ptr<SSHConnection>> SSH::dial(const SSHLogin& h) const {
  const std::string user = h.user.empty() ? "root" : h.user;
  const bool key_login = h.use_key;
  if (key_login && private_key_.empty()) return err("the app has no SSH key yet");
  if (!key_login && h.password.empty()) {
    return errf("no SSH password is stored for {}; enter the host's password again", h.name);
  }
  const int port = h.port != 0 ? h.port : 22;
  const std::string addr = hostPort(h.address, port);
  // The TCP connection is made here so that the dial limit covers exactly the
  // connect: libssh's own connect has no limit of its own.
  // A session waits on the host's answers for as long as the host works
  // (hashing a large disk), so only the kernel's probes tell a busy host
  // from one the network has lost.
  Fd fd = TNVK_TRY(dialTcp(h.address, port, dial_timeout_, {.no_delay = true, .keep_alive = true}));

  SessionPtr s(ssh_new());
  if (!s) return err("ssh: cannot make a session");
  long timeout_s = std::max<long>(1, static_cast<long>((dial_timeout_.count() + 999) / 1000));
  int no = 0;
  const char* nowhere = "/dev/null";
  // Only the settings made here: no ~/.ssh/config, no known_hosts files (the
  // host's record holds the trusted key).
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, h.address.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, nowhere) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout_s) != SSH_OK) {
    return errf("ssh: options: {}", ssh_get_error(s.get()));
  }
  socket_t sock = fd.get();
  if (ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock) != SSH_OK) {
    return errf("ssh: options: {}", ssh_get_error(s.get()));
  }
  fd.release();  // the session closes it from now on

  if (ssh_connect(s.get()) != SSH_OK) {
    return errf("ssh handshake with {}: {}", addr, ssh_get_error(s.get()));
  }

  // Host-key trust, checked before any credential is sent.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s.get(), &server_key) != SSH_OK || server_key == nullptr) {
    return errf("ssh handshake with {}: the host presented no key", addr);
  }
  KeyPtr server_key_owner(server_key);
  std::string line = TNVK_TRY_CTX(keyLine(server_key), "ssh handshake with {}", addr);
  if (!h.host_key.empty()) {
    if (h.host_key != line) {
      // Nothing is sent to a host that may not be the one the user added.
      return unexpected(Error(fmt::format(
          "the host's SSH key has changed for {} ({}). If the host was reinstalled, remove it "
          "and add it again",
          h.address, keyFingerprint(line))));
    }
  } else if (record_host_key_) {
    TNVK_TRY(record_host_key_(h.host_id, line));
  }

  Auth outcome;
  if (key_login) {
    KeyPtr key = TNVK_TRY(importKey(private_key_));
    int rc = ssh_userauth_publickey(s.get(), nullptr, key.get());
    if (rc == SSH_AUTH_ERROR) return errf("ssh login: {}", ssh_get_error(s.get()));
    outcome = rc == SSH_AUTH_SUCCESS ? Auth::kOk : Auth::kRefused;
  } else {
    outcome = TNVK_TRY(authPassword(s.get(), h.password));
  }
  if (outcome == Auth::kRefused) {
    if (key_login) {
      return errf(
          "{} refused the app's SSH key for user {} - add the public key to that user's "
          "authorized_keys on the host",
          h.address, quote(user));
    }
    return errf(
        "{} refused the SSH login for user {} - wrong password, or that user is not allowed to "
        "log in over SSH",
        h.address, quote(user));
  }
  return SSHConnection::adopt(s.release());
}

Result<std::unique_ptr<Remote>> SSH::start(const SSHLogin& login, const std::string& command,
                                           const StartOptions& opts) const {
  std::shared_ptr<SSHConnection> conn = TNVK_TRY(dial(login));
  return startOn(std::move(conn), command, opts);
}

Result<std::unique_ptr<Remote>> SSH::startOn(std::shared_ptr<SSHConnection> conn,
                                             const std::string& command,
                                             const StartOptions& opts) const {
  auto chan = TNVK_TRY(conn->exec(command));
  std::unique_ptr<Remote> r(new Remote(std::move(conn), std::move(chan), !opts.keep_connection));
  r->begin(opts);
  return r;
}

AccessResult SSH::checkAccessWithin(const SSHLogin& login, std::chrono::milliseconds limit) const {
  return probeWithin(login, limit).access;
}

Probe SSH::probeWithin(const SSHLogin& login, std::chrono::milliseconds limit) const {
  auto conn = dial(login);
  if (!conn) return {{false, conn.error().message()}, nullptr};
  std::shared_ptr<SSHConnection> shared = std::move(*conn);
  AccessResult access = probeOn(shared, limit);
  if (!access.ok) {
    shared->close();
    return {std::move(access), nullptr};
  }
  return {std::move(access), std::move(shared)};
}

AccessResult SSH::probeOn(const std::shared_ptr<SSHConnection>& conn,
                          std::chrono::milliseconds limit, std::string_view command) const {
  auto out = std::make_shared<SharedText>();
  StartOptions opts;
  opts.stdout_writer = [out](std::string_view d) -> Result<> {
    std::lock_guard lk(out->mu);
    out->text.append(d);
    return {};
  };
  opts.same_writer = true;
  opts.keep_connection = true;
  auto started = startOn(conn, std::string(command), opts);
  if (!started) return {false, started.error().message()};
  std::shared_ptr<Remote> remote = std::move(*started);

  auto slot = std::make_shared<OutcomeSlot<Result<>>>();
  std::jthread waiter([remote, slot] { slot->set(remote->wait()); });
  std::optional<Result<>> outcome = slot->waitFor(limit);
  if (!outcome) {
    ignoreError(remote->kill());
    // The waiter returns once the connection is gone.
    conn->close();
    return {false, "timed out talking to the host over SSH"};
  }
  std::string detail;
  {
    std::lock_guard lk(out->mu);
    detail = std::string(trimSpace(out->text));
  }
  if (*outcome) return {true, detail};
  if (!detail.empty()) return {false, detail};
  return {false, "perl or qemu-nbd is not available for this user on the host: " +
                     outcome->error().message()};
}

}  // namespace tnvk
