// Writes a checkpoint: the file header, then each section as its header (with the payload length
// given up front), the payload streamed field by field with its CRC32C taken on the way, and the
// trailer holding that CRC. A section's arrays are written from where they live, so saving copies
// nothing beyond the sink's buffer. O(bytes written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "kelvane/checkpoint/byte_stream.hpp"
#include "kelvane/checkpoint/crc32c.hpp"
#include "kelvane/checkpoint/format.hpp"

namespace kelvane::checkpoint {

// The payload bytes of fields, to give a section's length before it is written.
struct FieldBytes {
  std::uint64_t total = 0;
  FieldBytes& scalar(std::size_t count = 1) {
    total += 8 * count;
    return *this;
  }
  template <class T>
  FieldBytes& array(std::size_t count) {
    total += 8 + padded(count * sizeof(T));
    return *this;
  }
};

class SectionWriter {
 public:
  SectionWriter(ByteSink& sink, std::uint32_t section_count) : sink_(sink) {
    unsigned char header[file_header_bytes] = {};
    std::memcpy(header, magic, 8);
    put32(header + 8, format_version);
    put32(header + 12, static_cast<std::uint32_t>(file_header_bytes));
    std::memcpy(header + 16, library_version.data(), library_version.size());
    put32(header + 32, section_count);
    put32(header + 36, 0);
    put32(header + 40, byte_order_mark);
    put32(header + 44, crc32c(header, 44));
    sink_.write(header, sizeof header);
  }

  void begin(Tag tag, std::uint64_t payload_bytes) {
    if (open_) throw std::logic_error("checkpoint: a section began inside another");
    unsigned char header[section_header_bytes] = {};
    std::memcpy(header, tag.bytes, 8);
    std::memcpy(header + 8, &payload_bytes, 8);
    put32(header + 16, ordinal_++);
    put32(header + 20, crc32c(header, 20));
    sink_.write(header, sizeof header);
    open_ = true;
    declared_ = payload_bytes;
    written_ = 0;
    crc_ = 0;
  }

  template <class T>
    requires std::is_arithmetic_v<T>
  void scalar(T value) {
    std::uint64_t word = 0;
    if constexpr (std::is_floating_point_v<T>) {
      static_assert(sizeof(T) == 8);
      std::memcpy(&word, &value, 8);
    } else {
      word = static_cast<std::uint64_t>(value);
    }
    bytes(&word, 8);
  }

  // Elements must be trivially copyable with a fixed layout (integers, doubles, plain structs).
  template <class T>
  void array(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    scalar(static_cast<std::uint64_t>(values.size()));
    bytes(values.data(), values.size_bytes());
    pad(values.size_bytes());
  }

  // An array written in pieces: its count first, then `count` elements over several calls to bytes(),
  // then end_array().
  void begin_array(std::uint64_t count) { scalar(count); }
  void end_array(std::uint64_t element_bytes) { pad(element_bytes); }

  void bytes(const void* data, std::size_t size) {
    if (size == 0) return;
    written_ += size;
    if (written_ > declared_) throw std::logic_error("checkpoint: a section wrote more than it declared");
    crc_ = crc32c(data, size, crc_);
    sink_.write(data, size);
  }

  void end() {
    if (written_ != declared_) throw std::logic_error("checkpoint: a section wrote less than it declared");
    unsigned char trailer[section_trailer_bytes] = {};
    put32(trailer, crc_);
    sink_.write(trailer, sizeof trailer);
    open_ = false;
  }

 private:
  static void put32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

  void pad(std::size_t size) {
    static constexpr unsigned char zeros[8] = {};
    bytes(zeros, padded(size) - size);
  }

  ByteSink& sink_;
  std::uint32_t ordinal_ = 0;
  bool open_ = false;
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace kelvane::checkpoint
