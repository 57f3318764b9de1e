// Reads a checkpoint back: the file header is checked (magic, format version, byte order, its CRC),
// then each section is read whole with one read of its payload and trailer and its CRC compared
// before any field is looked at. Fields are taken from the payload with bounds checks; an array is
// a view into the payload, copied once into the object that keeps it. Every refusal is a
// CheckpointError naming the section. O(bytes read).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvane/checkpoint/byte_stream.hpp"
#include "kelvane/checkpoint/crc32c.hpp"
#include "kelvane/checkpoint/format.hpp"

namespace kelvane::checkpoint {

// Where a section sits, for errors: "section 3 (analysis 1)". Kept as its parts and spelt out only
// when a refusal needs it, so a load that succeeds builds no strings.
struct SectionName {
  std::uint32_t ordinal = 0;
  const char* label = "";
  std::int64_t index = -1;  // appended to the label when not negative

  std::string text() const {
    std::string out = "section " + std::to_string(ordinal) + " (" + label;
    if (index >= 0) out += " " + std::to_string(index);
    return out + ")";
  }
};

// One section's payload, checked, with a cursor over its fields. The payload is owned, or viewed in
// place in a source's memory that outlives the section (MemorySource).
class Section {
 public:
  Section(SectionName name, std::unique_ptr<unsigned char[]> payload, std::size_t size)
      : name_(name), owned_(std::move(payload)), payload_(owned_.get()), size_(size) {}
  Section(SectionName name, const unsigned char* payload, std::size_t size)
      : name_(name), payload_(payload), size_(size) {}

  std::string name() const { return name_.text(); }

  [[noreturn]] void refuse(const std::string& what) const { throw CheckpointError(name_.text(), what); }

  // The next 8-byte field, left unread.
  std::uint64_t peek_u64(const char* field) const {
    if (size_ - at_ < 8) refuse(std::string("field ") + field + " runs past the end of the section");
    std::uint64_t word;
    std::memcpy(&word, payload_ + at_, 8);
    return word;
  }

  std::uint64_t u64(const char* field) {
    std::uint64_t word;
    std::memcpy(&word, take(8, field), 8);
    return word;
  }
  double f64(const char* field) {
    double value;
    std::memcpy(&value, take(8, field), 8);
    return value;
  }
  bool flag(const char* field) {
    const std::uint64_t word = u64(field);
    if (word > 1) refuse(std::string("field ") + field + " is not 0 or 1");
    return word == 1;
  }
  // A count or id that must lie at or below `limit`.
  std::uint64_t bounded(const char* field, std::uint64_t limit) {
    const std::uint64_t value = u64(field);
    if (value > limit) {
      refuse(std::string("field ") + field + " is " + std::to_string(value) + ", above " + std::to_string(limit));
    }
    return value;
  }

  // The elements of an array field, in place in the payload (8-byte aligned).
  template <class T>
  std::span<const T> array(const char* field) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
    const std::uint64_t count = u64(field);
    if (count > (size_ - at_) / sizeof(T)) refuse(std::string("array ") + field + " runs past the end of the section");
    const unsigned char* data = take(padded(count * sizeof(T)), field);
    return {reinterpret_cast<const T*>(data), count};
  }
  // An array that must hold exactly `count` elements.
  template <class T>
  std::span<const T> array(const char* field, std::uint64_t count) {
    const std::span<const T> values = array<T>(field);
    if (values.size() != count) {
      refuse(std::string("array ") + field + " holds " + std::to_string(values.size()) + " elements where " +
             std::to_string(count) + " belong");
    }
    return values;
  }

  void expect_end() const {
    if (at_ != size_) refuse("holds " + std::to_string(size_ - at_) + " bytes beyond its fields");
  }

 private:
  const unsigned char* take(std::size_t bytes, const char* field) {
    if (bytes > size_ - at_) refuse(std::string("field ") + field + " runs past the end of the section");
    const unsigned char* data = payload_ + at_;
    at_ += bytes;
    return data;
  }

  SectionName name_;
  std::unique_ptr<unsigned char[]> owned_;
  const unsigned char* payload_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class SectionReader {
 public:
  explicit SectionReader(ByteSource& source) : source_(source) {
    unsigned char header[file_header_bytes];
    const std::size_t got = source_.read(header, sizeof header);
    if (got == 0) throw CheckpointError("file header", "the file is empty");
    if (got < 8 || std::memcmp(header, magic, 8) != 0) throw CheckpointError("file header", "not a kelvane checkpoint (wrong magic)");
    if (got < sizeof header) throw CheckpointError("file header", "truncated");
    const std::uint32_t version = get32(header + 8);
    if (get32(header + 44) != crc32c(header, 44)) throw CheckpointError("file header", "checksum mismatch");
    if (version > format_version) {
      throw CheckpointError("file header", "format version " + std::to_string(version) +
                                               " is newer than this library reads (" + std::to_string(format_version) +
                                               "); written by kelvane " + library_version_of(header));
    }
    if (version == 0 || get32(header + 12) != file_header_bytes) throw CheckpointError("file header", "unknown layout");
    if (get32(header + 40) != byte_order_mark) throw CheckpointError("file header", "written with another byte order");
    section_count_ = get32(header + 32);
    writer_version_ = library_version_of(header);
  }

  std::uint32_t section_count() const { return section_count_; }
  const Tag& last_tag() const { return last_tag_; }
  const std::string& writer_version() const { return writer_version_; }

  // The next section, which must carry `tag`; `label` (and `index`, when not negative) is how errors
  // call it. `label` must outlive the section (a string literal).
  Section next(Tag tag, const char* label, std::int64_t index = -1) { return next_any({tag}, label, index); }

  // The next section, which must carry one of `tags`; last_tag() tells which.
  Section next_any(std::initializer_list<Tag> tags, const char* label, std::int64_t index = -1) {
    const SectionName name{ordinal_, label, index};
    if (ordinal_ >= section_count_) refuse(name, "missing: the file header lists " + std::to_string(section_count_) + " sections");
    unsigned char header[section_header_bytes];
    if (source_.read(header, sizeof header) != sizeof header) refuse(name, "truncated (header)");
    if (get32(header + 20) != crc32c(header, 20)) refuse(name, "header checksum mismatch");
    Tag found;
    std::memcpy(found.bytes, header, 8);
    if (std::find(tags.begin(), tags.end(), found) == tags.end()) {
      std::string expected;
      for (const Tag& tag : tags) expected += (expected.empty() ? "'" : " or '") + tag.name() + "'";
      refuse(name, "is tagged '" + found.name() + "' where " + expected + " belongs");
    }
    last_tag_ = found;
    if (get32(header + 16) != ordinal_) refuse(name, "out of order");
    std::uint64_t size;
    std::memcpy(&size, header + 8, 8);
    if (size % 8 != 0) refuse(name, "has a length that is not a multiple of 8");
    std::uint64_t left = 0;
    if (source_.remaining(left) && size + section_trailer_bytes > left) refuse(name, "truncated");
    if (size > std::uint64_t{1} << 56) refuse(name, "declares an impossible length");
    const std::size_t total = static_cast<std::size_t>(size) + section_trailer_bytes;
    std::unique_ptr<unsigned char[]> owned;
    const unsigned char* payload = source_.view(total);
    if (payload == nullptr) {
      owned = read_payload(name, total);
      payload = owned.get();
    }
    const unsigned char* trailer = payload + size;
    if (get32(trailer) != crc32c(payload, size) || get32(trailer + 4) != 0) refuse(name, "checksum mismatch");
    ++ordinal_;
    if (owned) return Section(name, std::move(owned), static_cast<std::size_t>(size));
    return Section(name, payload, static_cast<std::size_t>(size));
  }

  // After the last section: the file must end.
  void expect_end() {
    if (ordinal_ != section_count_) throw CheckpointError("file", "holds more sections than this reader expected");
    unsigned char byte;
    if (source_.read(&byte, 1) != 0) throw CheckpointError("file", "holds bytes after its last section");
  }

 private:
  static std::uint32_t get32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
  }
  static std::string library_version_of(const unsigned char* header) {
    std::string version(reinterpret_cast<const char*>(header + 16), 16);
    version.resize(strnlen(version.data(), 16));
    return version;
  }

  [[noreturn]] static void refuse(const SectionName& name, const std::string& what) {
    throw CheckpointError(name.text(), what);
  }

  // One read when the source knows its length; otherwise grown chunk by chunk, so a length that
  // runs past the end of a stream is found before memory for all of it is taken.
  std::unique_ptr<unsigned char[]> read_payload(const SectionName& name, std::size_t total) {
    std::uint64_t left = 0;
    if (source_.remaining(left)) {
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[total]);
      if (source_.read(buffer.get(), total) != total) refuse(name, "truncated");
      return buffer;
    }
    constexpr std::size_t chunk = std::size_t{64} << 20;
    std::vector<unsigned char> staged;
    std::size_t have = 0;
    while (have < total) {
      const std::size_t step = std::min(chunk, total - have);
      staged.resize(have + step);
      const std::size_t got = source_.read(staged.data() + have, step);
      have += got;
      if (got < step) refuse(name, "truncated");
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[total]);
    std::memcpy(buffer.get(), staged.data(), total);
    return buffer;
  }

  ByteSource& source_;
  std::uint32_t section_count_ = 0;
  std::uint32_t ordinal_ = 0;
  std::string writer_version_;
  Tag last_tag_;
};

}  // namespace kelvane::checkpoint
