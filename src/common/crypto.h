// Hashes, keys and randomness on OpenSSL, plus the hex and Base64 forms that
// records use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tnvk {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string hexEncode(std::string_view bytes);
template <size_t N>
std::string hexEncode(const std::array<unsigned char, N>& a) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
// Upper- or lower-case digits; nullopt for odd length or other characters.
std::optional<std::string> hexDecode(std::string_view hex);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(size_t n);

// PBKDF2 with HMAC-SHA-256.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len);

// Compares two texts over their whole length without stopping at the first
// difference; texts of different length are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with a random 12-byte nonce: the result is nonce, cipher text
// and the 16-byte tag. The key must have 32 bytes. `aad` is authenticated but
// not stored: the same text must be given to open the value again (it binds a
// sealed value to its place, so values cannot be swapped between records).
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plain,
                               std::string_view aad = {});
// Fails when the data or the aad was changed or the key is wrong.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad = {});

}  // namespace tnvk
