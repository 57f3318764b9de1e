// Writes an array whose elements are produced one at a time (a merged row, a struct's fields) through
// a 1 MiB staging buffer, so the section writer sees few large pieces. Allocates the buffer once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kelvane/checkpoint/section_writer.hpp"

namespace kelvane::checkpoint {

template <class T>
class StagedArray {
 public:
  StagedArray(SectionWriter& writer, std::uint64_t count) : writer_(writer), count_(count) {
    writer_.begin_array(count);
  }
  StagedArray(const StagedArray&) = delete;
  StagedArray& operator=(const StagedArray&) = delete;

  void push(const T& value) {
    if (used_ == capacity) flush();
    buffer_[used_++] = value;
  }
  void push(const T* values, std::size_t size) {
    if (used_ + size <= capacity) {  // the common case: a row that fits
      std::memcpy(buffer_.get() + used_, values, size * sizeof(T));
      used_ += size;
      return;
    }
    while (size > 0) {
      if (used_ == capacity) flush();
      const std::size_t step = std::min(size, capacity - used_);
      std::memcpy(buffer_.get() + used_, values, step * sizeof(T));
      used_ += step;
      values += step;
      size -= step;
    }
  }

  // Writes what is staged and the padding; the caller must have pushed exactly `count` elements.
  void finish() {
    flush();
    writer_.end_array(count_ * sizeof(T));
  }

 private:
  static constexpr std::size_t capacity = (std::size_t{1} << 20) / sizeof(T);

  void flush() {
    writer_.bytes(buffer_.get(), used_ * sizeof(T));
    used_ = 0;
  }

  SectionWriter& writer_;
  std::uint64_t count_;
  std::unique_ptr<T[]> buffer_{new T[capacity]};
  std::size_t used_ = 0;
};

}  // namespace kelvane::checkpoint
