// The checkpoint file's fixed parts: the file header, the section header and trailer, the section
// tags, and the error a refused file raises. Everything is little-endian, fields 8-byte aligned, so
// a section's arrays are the bytes of the vectors they came from.
//
//   file header, 48 bytes:   magic[8] | format version u32 | header bytes u32 | library version[16]
//                            | section count u32 | flags u32 | byte-order mark u32 | CRC32C of bytes 0-43
//   section, per section:    tag[8] | payload bytes u64 | ordinal u32 | CRC32C of bytes 0-19
//                            | payload (a multiple of 8 bytes) | CRC32C of the payload u32 | 4 zero bytes
//   payload:                 fields; a scalar is 8 bytes, an array a u64 count then its elements, the
//                            whole padded with zeros to 8 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::checkpoint {

inline constexpr char magic[8] = {'\x89', 'K', 'V', 'C', 'K', 'P', 'T', '\n'};
inline constexpr std::uint32_t format_version = 1;
inline constexpr std::string_view library_version = "0.1.0";
inline constexpr std::uint32_t byte_order_mark = 0x01020304u;
inline constexpr std::size_t file_header_bytes = 48;
inline constexpr std::size_t section_header_bytes = 24;
inline constexpr std::size_t section_trailer_bytes = 8;

// A file this code refuses: not a checkpoint, from a newer format, truncated, corrupt, or holding
// lengths or ids that disagree with its graph. `section` names where (empty for the file header).
class CheckpointError : public std::runtime_error {
 public:
  CheckpointError(std::string where, const std::string& what)
      : std::runtime_error(where.empty() ? what : where + ": " + what), where_(std::move(where)) {}
  const std::string& section() const { return where_; }

 private:
  std::string where_;
};

// A tag is up to 8 characters, zero-padded.
struct Tag {
  char bytes[8] = {};

  constexpr Tag() = default;
  constexpr Tag(std::string_view name) {  // NOLINT: tags are written as string literals
    for (std::size_t i = 0; i < name.size() && i < 8; ++i) bytes[i] = name[i];
  }
  std::string name() const { return std::string(bytes, strnlen(bytes, 8)); }
  friend bool operator==(const Tag& a, const Tag& b) { return std::memcmp(a.bytes, b.bytes, 8) == 0; }
};

inline constexpr std::size_t padded(std::size_t bytes) { return (bytes + 7) & ~std::size_t{7}; }

}  // namespace kelvane::checkpoint
