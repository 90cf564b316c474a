/*
 * Checks the crypto helpers against fixed digests and round trips. It covers one-shot and
 * incremental SHA-256, a PBKDF2 vector, hex and Base64 encoding with malformed input, and random
 * hex. It also covers sealing, with tampered bytes, a wrong key, too-short input and a mismatched
 * aad.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

namespace tnvk {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Feeding "a" and then "bc" tests that pieces hash like one input.
  h.update("a");
  h.update("bc");
  EXPECT_EQ(hexEncode(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914 section 11 test vector for PBKDF2-HMAC-SHA-256.
  EXPECT_EQ(hexEncode(pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, HexAndBase64RoundTrip) {
  std::string bytes("\x00\x01\xfe\xff", 4);
  EXPECT_EQ(hexEncode(bytes), "0001feff");
  EXPECT_EQ(hexDecode("0001FEff"), bytes);
  // Odd length is rejected.
  EXPECT_FALSE(hexDecode("abc"));
  // A character that is not a hex digit is rejected.
  EXPECT_FALSE(hexDecode("zz"));
  // Lengths 0 to 4 cover every padding case: "f" ends with two '=', "fo" with one and "foo" with
  // none.
  for (std::string s :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), bytes}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // Seven characters is not a multiple of 4.
  EXPECT_FALSE(base64Decode("Zm9vYg="));
  // '!' is outside the alphabet.
  EXPECT_FALSE(base64Decode("Zm9v!g=="));
}

TEST(Crypto, RandomAndSeal) {
  auto a = randomHex(16), b = randomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 16-byte random draws are expected to differ.
  EXPECT_NE(*a, *b);
  std::string key(32, 'k');
  auto sealed = aesGcmSeal(key, "secret token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(aesGcmOpen(key, *sealed).value(), "secret token");
  std::string tampered = *sealed;
  // Byte 14 lies in the cipher text, just past the 12-byte nonce, so flipping one bit there must
  // fail the tag check.
  tampered[14] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, tampered));
  EXPECT_FALSE(aesGcmOpen(std::string(32, 'x'), *sealed));
  // Five bytes is shorter than the 28-byte minimum of nonce plus tag.
  EXPECT_FALSE(aesGcmOpen(key, "short"));
  auto bound = aesGcmSeal(key, "pw", "host:1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(aesGcmOpen(key, *bound, "host:1").value(), "pw");
  // The same sealed value fails when opened with a different aad.
  EXPECT_FALSE(aesGcmOpen(key, *bound, "host:2"));
}

// Only the answers are checked here; the timing is not measurable in a test.
TEST(Crypto, ConstantTimeEqualAnswers) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace tnvk
