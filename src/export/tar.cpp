#include "export/tar.h"

#include <cstring>

#include <fmt/format.h>

namespace tnvk {

namespace {

constexpr int64_t kUstarMaxSize = (int64_t{1} << 33) - 1;  // 11 octal digits

// An octal number in a field of `width` bytes: width - 1 digits and a NUL.
void octal(char* field, size_t width, int64_t v) {
  const std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

Result<std::string> tarHeader(std::string_view name, int64_t size, int64_t mtime) {
  if (name.size() > 100) {
    // A longer name would need a GNU long-name entry (a header and the name
    // in blocks of its own) before this header.
    const int64_t need =
        2 * kTarBlock + (static_cast<int64_t>(name.size()) + kTarBlock) / kTarBlock * kTarBlock;
    return errf("tar header for {} is {} bytes", name, need);
  }
  if (size < 0 || mtime < 0 || mtime > kUstarMaxSize) {
    return errf("tar header for {}: size or time out of range", name);
  }
  std::string h(kTarBlock, '\0');
  char* p = h.data();
  std::memcpy(p, name.data(), name.size());
  octal(p + 100, 8, 0644);
  octal(p + 108, 8, 0);  // uid
  octal(p + 116, 8, 0);  // gid
  const bool gnu = size > kUstarMaxSize;
  if (gnu) {
    // Base-256: a first byte with the high bit set, then the value in
    // big-endian binary.
    p[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i)
      p[135 - i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
  } else {
    octal(p + 124, 12, size);
  }
  octal(p + 136, 12, mtime);
  p[156] = '0';  // regular file
  if (gnu) {
    std::memcpy(p + 257, "ustar  ", 8);  // GNU magic and version, with the NUL
  } else {
    std::memcpy(p + 257, "ustar", 6);  // with the NUL
    std::memcpy(p + 263, "00", 2);
    octal(p + 329, 8, 0);  // device numbers
    octal(p + 337, 8, 0);
  }
  std::memcpy(p + 265, "tarnvik", 7);
  std::memcpy(p + 297, "tarnvik", 7);
  // The checksum counts its own field as spaces.
  std::memset(p + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(p + 148, chk.data(), 6);
  p[154] = '\0';
  p[155] = ' ';
  return h;
}

}  // namespace tnvk
