/*
 * Walks the tree recursively without following links, keying each entry by relative path to its
 * octal permission bits plus "dir", "link TARGET", or "file " and its contents' SHA-256.
 */
#include "support/tree.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sys.h"

namespace tnvk::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would follow the tree's own symbolic links.
    auto rel = e.path().lexically_relative(root).string();
    // symlink_status describes a link itself, not what it points to.
    auto st = e.symlink_status();
    std::string what = fmt::format("{:o} ", static_cast<unsigned>(st.permissions()));
    if (fs::is_symlink(st)) {
      what += "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      what += "dir";
    } else {
      auto data = readFile(e.path().string());
      // A file that cannot be read still gets an entry, marked "unreadable".
      what += "file " + (data ? sha256Hex(*data) : "unreadable");
    }
    out[rel] = what;
  }
  return out;
}

}  // namespace tnvk::testing
