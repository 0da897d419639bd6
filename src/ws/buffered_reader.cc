/*
 * Puts one fixed buffer between a Stream and its reader. The unread bytes lie from begin_ up to
 * end_: Fill adds to them with a single stream read, while ReadSome and ReadLine take from the
 * front by moving begin_. Both refill only once nothing is left unread, and ReadFull loops over
 * ReadSome. No lock guards the positions, so only one thread at a time may read.
 */
#include "ws/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace quendo::net {

BufferedReader::BufferedReader(Stream& stream, std::size_t size) : stream_(stream), buffer_(size) {}

Error BufferedReader::Fill(Deadline deadline) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size() && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = stream_.Read(std::span<char>(buffer_).subspan(end_), deadline);
  if (!got.ok()) return got.error();
  end_ += *got;
  return {};
}

Result<std::size_t> BufferedReader::ReadSome(std::span<char> out, Deadline deadline) {
  if (out.empty()) return std::size_t{0};
  if (begin_ == end_) {
    // A large read bypasses the buffer instead of copying through it.
    if (out.size() >= buffer_.size()) return stream_.Read(out, deadline);
    if (Error err = Fill(deadline)) return err;
  }
  const std::size_t count = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, count);
  begin_ += count;
  return count;
}

Error BufferedReader::ReadFull(std::span<char> out, Deadline deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = ReadSome(out.subspan(done), deadline);
    if (!got.ok()) {
      if (done > 0 && Is(got.error(), kErrEndOfStream)) return kErrUnexpectedEnd;
      return got.error();
    }
    done += *got;
  }
  return {};
}

Result<std::string> BufferedReader::ReadLine(std::size_t max_length, Deadline deadline) {
  std::string line;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    const std::size_t take =
        newline != nullptr ? static_cast<const char*>(newline) - start + 1 : end_ - begin_;
    // The 2 extra bytes leave room for "\r\n". With max_length 10, ten characters plus "\r\n" make
    // 12 and pass; eleven plus "\n" also make 12 and are caught by the length check at the end.
    if (line.size() + take > max_length + 2) return kErrLineTooLong;
    line.append(start, take);
    begin_ += take;
    if (newline != nullptr) break;
    // The part taken so far has already left the buffer, so a line cut off by an error such as a
    // time-out cannot be resumed.
    if (Error err = Fill(deadline)) {
      if (!line.empty() && Is(err, kErrEndOfStream)) return kErrUnexpectedEnd;
      return err;
    }
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_length) return kErrLineTooLong;
  return line;
}

}  // namespace quendo::net
