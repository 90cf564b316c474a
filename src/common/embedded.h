// Files built into the executable (the console, the host helper). Each set is
// generated at build time by tnvk_embed() in cmake/tnvk.cmake.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tnvk {

struct EmbeddedFile {
  std::string_view name;  // the file's base name, such as "app.js"
  std::string_view data;
};

// The file of that base name in a generated set, or nullopt.
inline std::optional<std::string_view> findEmbedded(const EmbeddedFile* files, std::size_t count,
                                                    std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (files[i].name == name) return files[i].data;
  }
  return std::nullopt;
}

}  // namespace tnvk
