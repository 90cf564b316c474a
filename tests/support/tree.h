// A folder tree as a map from relative path to "MODE kind detail" (a file's
// SHA-256, a link's target), for comparing two trees name by name, mode by
// mode and byte by byte.
#pragma once

#include <map>
#include <string>

namespace tnvk::testing {

std::map<std::string, std::string> treeOf(const std::string& root);

}  // namespace tnvk::testing
