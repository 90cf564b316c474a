/*
 * Wraps OpenSSL's EVP interfaces and Linux getrandom into small helpers: one-shot and incremental
 * SHA-256, hex and Base64 conversion, PBKDF2 key derivation, constant-time comparison and
 * AES-256-GCM sealing. A sealed value carries its random nonce in front and its tag at the end, so
 * opening it needs only the key and the same aad. OpenSSL contexts live in small structs that free
 * them in their destructors, so every early return releases them. Only the random and GCM
 * functions report failures as Results.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "common/sys.h"

namespace tnvk {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  // len receives the digest length, which is always 32 for SHA-256, so it is not checked.
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

struct Sha256::Impl {
  // Impl keeps the OpenSSL context out of the header; the unique_ptr in Sha256 owns it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  // Re-initialising after the final step lets the same object hash a new message: after finish(),
  // update("x") and finish() give sha256("x").
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // For byte 0xfe, c >> 4 is 15 ('f') and c & 15 is 14 ('e').
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "fE", hi is 15 and lo is 14, giving 15 << 4 | 14 = 254.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Every 3 input bytes become 4 characters, rounded up: the 4 bytes of "foob" need 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n is the number of characters EVP_EncodeBlock wrote.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // EVP_DecodeBlock works on whole groups of 4 characters; the character loop keeps input to the
  // standard alphabet plus '='.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // 3 bytes per 4 characters before padding is removed: "Zm9vYg==" gives room for 6.
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  // Counts at most two trailing '=' characters; each one stands for a byte that EVP_DecodeBlock
  // counted as zero.
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  // For "Zm9vYg==", n is 6 and pad is 2, so 4 bytes remain.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so the loop continues from got; an
    // interrupted call is retried.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("random", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  return hexEncode(TNVK_TRY(randomBytes(n)));
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len) {
  std::string key(key_len, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(key_len), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The lengths are already known to be equal here, so CRYPTO_memcmp runs over every byte.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// A sealed value is laid out as nonce (12 bytes), cipher text, tag (16 bytes), so it is at least
// 28 bytes long.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plain, std::string_view aad) {
  if (key.size() != 32) return err("seal: the key must have 32 bytes");
  std::string nonce = TNVK_TRY(randomBytes(kNonceLen));
  CipherCtx c;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Sealing "pw" gives 12 + 2 + 16 = 30 bytes; GCM cipher text has the same length as the plain
  // text.
  std::string out = nonce;
  out.resize(kNonceLen + plain.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  int len = 0, fin = 0;
  int aad_len = 0;
  // The order matters: key and nonce first, then the aad (passed with a null output and skipped
  // when empty), then the plain text, then the final step, which writes nothing for GCM. The tag
  // is read last and written right after the cipher text.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c.ctx, nullptr, &aad_len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.ctx, dst, &len, u(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) != 1) {
    return err("seal: encryption failed");
  }
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32) return err("open sealed value: the key must have 32 bytes");
  if (sealed.size() < kNonceLen + kTagLen) return err("open sealed value: too short");
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view nonce = sealed.substr(0, kNonceLen);
  // The body is everything between the nonce and the trailing tag; it is empty when sealed is
  // exactly 28 bytes.
  std::string_view body = sealed.substr(kNonceLen, sealed.size() - kNonceLen - kTagLen);
  // Copied into a mutable string because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  CipherCtx c;
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  int aad_len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c.ctx, nullptr, &aad_len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.ctx, dst, &len, u(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + len, &fin) != 1) {
    // Any failing step gives this same message, so a wrong key cannot be told apart from damaged
    // data or a different aad.
    return err("open sealed value: authentication failed (wrong key or damaged data)");
  }
  return out;
}

}  // namespace tnvk
