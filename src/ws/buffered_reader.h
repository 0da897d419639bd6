// A read buffer in front of a Stream. Whoever parses a protocol header with
// it keeps using the same reader afterwards, so that bytes which arrived
// together with the header are not lost.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "ws/stream.h"

namespace quendo::net {

// ReadLine found no line end within the allowed length.
inline const Error kErrLineTooLong = Error::Fixed("line too long");

class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  // `stream` must outlive the reader.
  explicit BufferedReader(Stream& stream, std::size_t size = kDefaultSize);

  // Fills all of `out`. A stream that ends before the first byte gives
  // kErrEndOfStream, one that ends later kErrUnexpectedEnd.
  Error ReadFull(std::span<char> out, Deadline deadline);
  // At least one and at most out.size() bytes, from the buffer first.
  Result<std::size_t> ReadSome(std::span<char> out, Deadline deadline);
  // One line up to and including "\n", which is removed together with a
  // "\r" before it. Fails when the line is longer than `max_length` bytes.
  Result<std::string> ReadLine(std::size_t max_length, Deadline deadline);

  // Bytes received but not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  Error Fill(Deadline deadline);

  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // one past the last received byte in buffer_
};

}  // namespace quendo::net
