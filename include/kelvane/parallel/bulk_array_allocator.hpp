// The allocator of large arrays that are about to be written whole: value-initialisation leaves trivial
// elements unwritten, so each page is first touched by the member that writes it rather than zeroed
// by the calling thread; and arrays of 4 MiB or more are aligned to 2 MiB with huge pages advised on
// Linux, which turns a page fault per 4 KiB into one per 2 MiB (at 100+ MB, most of a build's time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kelvane::detail {

template <class T>
struct BulkArrayAllocator {
  using value_type = T;
  static constexpr std::size_t huge_page = std::size_t{1} << 21;
  static constexpr std::size_t huge_from = std::size_t{1} << 22;

  BulkArrayAllocator() noexcept = default;
  template <class U>
  BulkArrayAllocator(const BulkArrayAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < huge_from) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    void* const memory = ::operator new(bytes, std::align_val_t{huge_page});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where it is refused the pages are ordinary ones.
    (void)madvise(memory, bytes - bytes % huge_page, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(memory);
  }

  void deallocate(T* memory, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    ::operator delete(memory, bytes < huge_from ? std::align_val_t{alignof(T)} : std::align_val_t{huge_page});
  }

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const BulkArrayAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector for large arrays written whole: resize(n) leaves new trivial elements unwritten.
template <class T>
using BulkArray = std::vector<T, BulkArrayAllocator<T>>;

}  // namespace kelvane::detail
