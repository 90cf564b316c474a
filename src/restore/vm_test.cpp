// The restore's pieces that need no host: how a chunk is cut into runs of
// data and zeros.
#include "restore/vm.h"

#include <gtest/gtest.h>

namespace tnvk {
namespace {

TEST(DataRuns, AlternatingRunsCoverTheBufferExactly) {
  auto blocks = [](std::string_view kinds, size_t last = 4) {
    // One 4-byte block per letter: 'd' data, 'z' zeros; the last block may
    // be shorter.
    std::string buf;
    for (size_t i = 0; i < kinds.size(); ++i) {
      size_t n = i + 1 == kinds.size() ? last : 4;
      buf += std::string(n, kinds[i] == 'd' ? 'x' : '\0');
    }
    return buf;
  };
  struct Case {
    std::string name;
    std::string buf;
    std::vector<ByteRun> want;
  } cases[] = {
      {"empty", "", {}},
      {"all zero", blocks("zzz"), {{0, 12, true}}},
      {"all data", blocks("dd"), {{0, 8, false}}},
      {"data zero data", blocks("dzzd"), {{0, 4, false}, {4, 8, true}, {12, 4, false}}},
      {"short last zero block", blocks("dz", 3), {{0, 4, false}, {4, 3, true}}},
      {"short last data block", blocks("zd", 1), {{0, 4, true}, {4, 1, false}}},
      // One non-zero byte makes its whole block data.
      {"one byte",
       std::string(4, '\0') + std::string("\0\0\0\1", 4) + std::string(4, '\0'),
       {{0, 4, true}, {4, 4, false}, {8, 4, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dataRuns(c.buf, 4), c.want);
  }
}

}  // namespace
}  // namespace tnvk
