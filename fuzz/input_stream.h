// A stream that hands out fuzz input in pieces of a chosen size, so that
// the buffered readers meet every split of what they parse. Writes succeed
// and are dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "ws/stream.h"

namespace quendo::fuzz {

class InputStream final : public net::Stream {
 public:
  InputStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  Result<std::size_t> Read(std::span<char> out, net::Deadline) override {
    if (closed_) return net::kErrClosed;
    if (data_.empty()) return net::kErrEndOfStream;
    const std::size_t count = std::min({out.size(), data_.size(), piece_});
    std::copy_n(data_.data(), count, out.data());
    data_.remove_prefix(count);
    return count;
  }
  Error Write(std::string_view, net::Deadline) override {
    return closed_ ? net::kErrClosed : Error();
  }
  Error Close() override {
    if (closed_) return net::kErrClosed;
    closed_ = true;
    return {};
  }

 private:
  std::string_view data_;
  const std::size_t piece_;
  bool closed_ = false;
};

}  // namespace quendo::fuzz
