// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace tnvk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace tnvk::testing
