// A byte stream that reads a fixed string, for a command's input.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/stream.h"

namespace tnvk::testing {

class StringStream : public ByteStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<> write(std::string_view) override { return err("read-only"); }
  void close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace tnvk::testing
