// A vector of trivially copyable values whose fresh elements read as zero without being written, for
// arrays indexed by vertex id. Above 128 KiB the elements live in an anonymous mapping of their own
// (reserved, not committed: MAP_NORESERVE), so growing to n elements costs address space and O(1)
// time, and memory is taken page by page only where elements are written; growth beyond the capacity
// moves page tables (mremap) instead of copying. Elements removed by a shrink or clear are zeroed
// again, by handing whole pages back (MADV_DONTNEED) and clearing the partial pages at the ends, so a
// regrown range reads zero again and never a stale value. Smaller arrays stay on the heap and cost
// what a std::vector costs. Under AddressSanitizer every array stays on the heap, where it is checked.
//
// A zero element must be the value-initialised T: resize(n) and growth give zero bytes, not T{}.
// Filling with a non-zero value writes, after checking that memory exists for it (ensure_memory_for);
// fresh_bytes_of_writes tells a caller what scattered writes would newly commit. Huge pages are declined for mapped arrays, so a sparse write costs one
// small page, not two megabytes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kelvane/graph/memory_headroom.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_HEAP_ONLY_ARRAYS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_HEAP_ONLY_ARRAYS 1
#endif
#endif

namespace kelvane::detail {

namespace lazy_zero_detail {

inline std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

inline std::size_t round_up_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

// Arrays at least this large are mapped; below it a heap block is cheaper than a page and a syscall.
inline constexpr std::size_t mapping_min_bytes = std::size_t{128} << 10;

// memmove that accepts the null pointers of an empty vector.
inline void move_bytes(void* to, const void* from, std::size_t size) {
  if (size > 0) std::memmove(to, from, size);
}

inline bool is_zero(const void* bytes, std::size_t size) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  // Word by word where it can, which is what makes scanning whole pages cheap.
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, first + i, sizeof word);
    if (word != 0) return false;
  }
  return std::all_of(first + i, first + size, [](unsigned char b) { return b == 0; });
}

// Makes [first, first + size) of a mapping read zero: whole pages are returned to the kernel, which
// maps them to zero again on the next touch, and only the partial pages at the ends are written.
inline void zero_mapped(unsigned char* first, std::size_t size) {
  const std::size_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const std::uintptr_t end = begin + size;
  const std::uintptr_t inner_begin = (begin + page - 1) / page * page;
  const std::uintptr_t inner_end = end / page * page;
  if (inner_end <= inner_begin ||
      madvise(reinterpret_cast<void*>(inner_begin), inner_end - inner_begin, MADV_DONTNEED) != 0) {
    std::memset(first, 0, size);
    return;
  }
  std::memset(first, 0, inner_begin - begin);
  std::memset(reinterpret_cast<unsigned char*>(inner_end), 0, end - inner_end);
}

// Tells, page by page from the first page of a mapping, whether the kernel backs it: in memory
// (perhaps by the shared zero page) or swapped out. Read from /proc/self/pagemap a chunk at a time;
// where that cannot be read, every page counts as backed.
class BackedPages {
 public:
  BackedPages(const void* first, std::size_t pages)
      : next_page_(reinterpret_cast<std::uintptr_t>(first) / page_size()), end_page_(next_page_ + pages) {
    file_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  }
  BackedPages(const BackedPages&) = delete;
  BackedPages& operator=(const BackedPages&) = delete;
  ~BackedPages() {
    if (file_ >= 0) close(file_);
  }

  bool next() {
    if (file_ < 0) return true;
    if (at_ == filled_) {
      const std::size_t want = std::min<std::size_t>(chunk, end_page_ - next_page_);
      const ssize_t got = pread(file_, entries_, want * sizeof(std::uint64_t),
                                static_cast<off_t>(next_page_ * sizeof(std::uint64_t)));
      if (got < static_cast<ssize_t>(sizeof(std::uint64_t))) {
        close(file_);
        file_ = -1;
        return true;
      }
      filled_ = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
      next_page_ += filled_;
      at_ = 0;
    }
    constexpr std::uint64_t present_or_swapped = std::uint64_t{3} << 62;
    return (entries_[at_++] & present_or_swapped) != 0;
  }

 private:
  static constexpr std::size_t chunk = 1024;
  int file_ = -1;
  std::uintptr_t next_page_;
  std::uintptr_t end_page_;
  std::uint64_t entries_[chunk];
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
};

}  // namespace lazy_zero_detail

template <class T>
class LazyZeroVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are moved and zeroed as bytes");
  static_assert(sizeof(T) <= 4096, "an element spans at most one page");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  LazyZeroVector() noexcept = default;
  explicit LazyZeroVector(size_type n) { resize(n); }
  LazyZeroVector(size_type n, const T& value) { resize(n, value); }
  LazyZeroVector(std::initializer_list<T> values) { insert(end(), values.begin(), values.end()); }
  template <std::forward_iterator Iterator>
  LazyZeroVector(Iterator first, Iterator last) {
    insert(end(), first, last);
  }

  // Copies only the pages of other that hold a non-zero byte; the others stay untouched here too.
  LazyZeroVector(const LazyZeroVector& other) {
    if (other.size_ == 0) return;
    reallocate(other.size_);
    copy_skipping_zero_pages(other);
    size_ = other.size_;
  }
  LazyZeroVector(LazyZeroVector&& other) noexcept { swap(other); }
  LazyZeroVector& operator=(const LazyZeroVector& other) {
    if (this != &other) LazyZeroVector(other).swap(*this);
    return *this;
  }
  LazyZeroVector& operator=(LazyZeroVector&& other) noexcept {
    LazyZeroVector(std::move(other)).swap(*this);
    return *this;
  }
  ~LazyZeroVector() { release(data_, capacity_, mapped_); }

  void swap(LazyZeroVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }
  friend void swap(LazyZeroVector& a, LazyZeroVector& b) noexcept { a.swap(b); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  static constexpr size_type max_size() noexcept {
    return static_cast<size_type>(std::numeric_limits<difference_type>::max()) / sizeof(T);
  }
  // Whether the elements live in a mapping of their own rather than on the heap.
  bool mapped() const noexcept { return mapped_; }

  // Bytes that writing the elements at the indices index(0) .. index(count - 1) (ascending) would
  // newly commit: the pages among theirs that the process holds no memory for yet, every page past
  // the capacity among them. Heap arrays hold all of theirs. One mincore call per window of 4096
  // pages that holds any of them: O(count) plus the windows.
  template <class Index>
  std::size_t fresh_bytes_of_writes(std::size_t count, Index&& index) const {
    if (count == 0) return 0;
    const std::size_t page = lazy_zero_detail::page_size();
    constexpr std::size_t window_pages = 4096;
    unsigned char resident[window_pages];
    // Pages past these are fresh; a heap block's own are all written.
    const std::size_t mapped_pages =
        mapped_ ? lazy_zero_detail::round_up_to_pages(capacity_ * sizeof(T)) / page : capacity_ * sizeof(T) / page;
    std::size_t window = std::numeric_limits<std::size_t>::max();
    std::size_t last_page = std::numeric_limits<std::size_t>::max();
    std::size_t fresh = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t first = static_cast<std::size_t>(index(k)) * sizeof(T) / page;
      const std::size_t end = (static_cast<std::size_t>(index(k)) * sizeof(T) + sizeof(T) - 1) / page;
      for (std::size_t p = std::max(first, last_page == std::numeric_limits<std::size_t>::max() ? first : last_page + 1);
           p <= end; ++p) {
        if (p >= mapped_pages || !mapped_) {
          if (p >= mapped_pages) fresh += page;
          last_page = p;
          continue;
        }
        if (p / window_pages != window) {
          window = p / window_pages;
          const std::size_t pages = std::min(window_pages, mapped_pages - window * window_pages);
          auto* start = reinterpret_cast<unsigned char*>(data_) + window * window_pages * page;
          if (mincore(start, pages * page, resident) != 0) std::memset(resident, 0, sizeof resident);
        }
        if ((resident[p % window_pages] & 1) == 0) fresh += page;
        last_page = p;
      }
    }
    return fresh;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  // Capacity for exactly n elements (a std::vector's reserve); on failure nothing changes.
  void reserve(size_type n) {
    if (n > capacity_) reallocate(n);
  }

  // Growth gives zero elements and writes nothing; shrinking zeroes the removed elements again.
  void resize(size_type n) {
    if (n <= size_) {
      truncate(n);
      return;
    }
    reserve_for_growth(n);
    size_ = n;
  }

  // Growth with a zero value writes nothing; another value is written, after checking that memory
  // exists for it. Strong guarantee.
  void resize(size_type n, const T& value) {
    if (n <= size_ || is_zero(value)) {
      resize(n);
      return;
    }
    ensure_memory_for((n - size_) * sizeof(T));
    reserve_for_growth(n);
    std::fill(data_ + size_, data_ + n, value);
    size_ = n;
  }

  // n copies of value; with a zero value this costs what clear() costs and writes nothing else.
  void assign(size_type n, const T& value) {
    const bool zero = is_zero(value);
    if (!zero) ensure_memory_for(n * sizeof(T));
    if (n > capacity_) {
      // Fresh storage, so the old elements are neither copied nor written.
      LazyZeroVector fresh;
      fresh.reallocate(n);
      if (!zero) std::fill(fresh.data_, fresh.data_ + n, value);
      fresh.size_ = n;
      swap(fresh);
      return;
    }
    if (zero) {
      clear();
    } else {
      std::fill(data_, data_ + std::min(n, size_), value);
      if (n > size_) std::fill(data_ + size_, data_ + n, value);
      truncate(n);
    }
    size_ = n;
  }
  template <std::forward_iterator Iterator>
  void assign(Iterator first, Iterator last) {
    LazyZeroVector fresh(first, last);
    swap(fresh);
  }

  void clear() noexcept { truncate(0); }

  // Calls visit(first, last) for runs of indices [first, last) that cover every element holding a
  // non-zero byte: the whole array on the heap, and in a mapping only its pages that the kernel backs
  // (in memory or swapped out), since a page never touched reads zero. Visiting the rest would map
  // each of its pages for nothing.
  template <class Visit>
  void for_each_backed_run(Visit&& visit) const {
    if (!mapped_) {
      if (size_ > 0) visit(size_type{0}, size_);
      return;
    }
    const std::size_t page = lazy_zero_detail::page_size();
    const std::size_t pages = lazy_zero_detail::round_up_to_pages(size_ * sizeof(T)) / page;
    lazy_zero_detail::BackedPages backed(data_, pages);
    std::size_t run_start = pages;  // the first page of the run being gathered, or none
    const auto close_run = [&](std::size_t run_end) {
      if (run_start == pages) return;
      const size_type first = run_start * page / sizeof(T);
      const size_type last = std::min<size_type>(size_, (run_end * page + sizeof(T) - 1) / sizeof(T));
      if (first < last) visit(first, last);
      run_start = pages;
    };
    for (std::size_t k = 0; k < pages; ++k) {
      if (!backed.next()) {
        close_run(k);
      } else if (run_start == pages) {
        run_start = k;
      }
    }
    close_run(pages);
  }

  // Makes every element read zero and keeps the size. Unlike clear(), the pages stay: only elements
  // that are not zero are written, so the pages in memory stay there for the writes to come, and
  // pages never touched are not touched now.
  void zero_in_place() noexcept {
    const std::size_t page = lazy_zero_detail::page_size();
    auto* const bytes = reinterpret_cast<unsigned char*>(data_);
    for_each_backed_run([&](size_type first, size_type last) {
      // Page by page, so that a page that reads zero (perhaps the kernel's shared zero page) is not
      // written and so not copied.
      const std::size_t end = last * sizeof(T);
      for (std::size_t at = first * sizeof(T); at < end;) {
        const std::size_t length = std::min(end, (at / page + 1) * page) - at;
        if (!lazy_zero_detail::is_zero(bytes + at, length)) std::memset(bytes + at, 0, length);
        at += length;
      }
    });
  }

  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T copy = value;  // value may live in this vector
      reserve_for_growth(size_ + 1);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = value;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }
  void pop_back() noexcept { truncate(size_ - 1); }

  template <std::forward_iterator Iterator>
  iterator insert(const_iterator position, Iterator first, Iterator last) {
    const auto index = static_cast<size_type>(position - data_);
    const auto count = static_cast<size_type>(std::distance(first, last));
    if (count == 0) return data_ + index;
    if (count > max_size() - size_) throw std::length_error("LazyZeroVector::insert");
    ensure_memory_for(count * sizeof(T));
    bool aliased = false;
    if constexpr (std::is_pointer_v<Iterator>) {
      aliased = std::less_equal<>{}(static_cast<const T*>(data_), static_cast<const T*>(first)) &&
                std::less<>{}(static_cast<const T*>(first), static_cast<const T*>(data_ + size_));
    }
    if (aliased || size_ + count > capacity_) {
      // The source may live in this vector: copy it out of the old storage before moving on.
      LazyZeroVector grown;
      grown.reallocate(size_ + count > capacity_ ? growth_capacity(size_ + count) : capacity_);
      lazy_zero_detail::move_bytes(grown.data_, data_, index * sizeof(T));
      std::copy(first, last, grown.data_ + index);
      lazy_zero_detail::move_bytes(grown.data_ + index + count, data_ + index, (size_ - index) * sizeof(T));
      grown.size_ = size_ + count;
      swap(grown);
      return data_ + index;
    }
    lazy_zero_detail::move_bytes(data_ + index + count, data_ + index, (size_ - index) * sizeof(T));
    std::copy(first, last, data_ + index);
    size_ += count;
    return data_ + index;
  }
  iterator insert(const_iterator position, const T& value) {
    const T copy = value;
    return insert(position, &copy, &copy + 1);
  }

  iterator erase(const_iterator first, const_iterator last) noexcept {
    const auto index = static_cast<size_type>(first - data_);
    const auto count = static_cast<size_type>(last - first);
    lazy_zero_detail::move_bytes(data_ + index, data_ + index + count, (size_ - index - count) * sizeof(T));
    truncate(size_ - count);
    return data_ + index;
  }
  iterator erase(const_iterator position) noexcept { return erase(position, position + 1); }

  friend bool operator==(const LazyZeroVector& a, const LazyZeroVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Only types without padding can be judged by their bytes; others are always written.
  static bool is_zero(const T& value) {
    if constexpr (std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>) {
      return lazy_zero_detail::is_zero(&value, sizeof(T));
    } else {
      return false;
    }
  }

  static bool maps(std::size_t bytes) {
#if defined(KELVANE_HEAP_ONLY_ARRAYS)
    (void)bytes;
    return false;
#else
    return bytes >= lazy_zero_detail::mapping_min_bytes;
#endif
  }

  size_type growth_capacity(size_type n) const {
    if (n > max_size()) throw std::length_error("LazyZeroVector::resize");
    return std::max(n, capacity_ > max_size() / 2 ? max_size() : 2 * capacity_);
  }
  void reserve_for_growth(size_type n) {
    if (n > capacity_) reallocate(growth_capacity(n));
  }

  // Every element in [size_, capacity_) reads zero: fresh storage is zero, and this restores it.
  void truncate(size_type n) noexcept {
    if (n >= size_) return;
    auto* first = reinterpret_cast<unsigned char*>(data_ + n);
    const std::size_t bytes = (size_ - n) * sizeof(T);
    if (mapped_) {
      lazy_zero_detail::zero_mapped(first, bytes);
    } else {
      std::memset(first, 0, bytes);
    }
    size_ = n;
  }

  // Moves the elements to storage for at least n elements, all of whose others read zero. On
  // failure nothing changes.
  void reallocate(size_type n) {
    if (n > max_size()) throw std::length_error("LazyZeroVector::reserve");
    const std::size_t bytes = n * sizeof(T);
    if (!maps(bytes)) {
      void* block = ::operator new(bytes);
      std::memset(block, 0, bytes);
      lazy_zero_detail::move_bytes(block, data_, size_ * sizeof(T));
      release(data_, capacity_, mapped_);
      data_ = static_cast<T*>(block);
      capacity_ = n;
      mapped_ = false;
      return;
    }
    const std::size_t mapped_bytes = lazy_zero_detail::round_up_to_pages(bytes);
    void* region = MAP_FAILED;
    if (mapped_) {
      region = mremap(data_, lazy_zero_detail::round_up_to_pages(capacity_ * sizeof(T)), mapped_bytes, MREMAP_MAYMOVE);
    } else {
      region = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (region != MAP_FAILED) {
        madvise(region, mapped_bytes, MADV_NOHUGEPAGE);
        lazy_zero_detail::move_bytes(region, data_, size_ * sizeof(T));
        release(data_, capacity_, mapped_);
      }
    }
    if (region == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(region);
    capacity_ = mapped_bytes / sizeof(T);
    mapped_ = true;
  }

  static void release(T* data, size_type capacity, bool mapped) noexcept {
    if (data == nullptr) return;
    if (mapped) {
      munmap(data, lazy_zero_detail::round_up_to_pages(capacity * sizeof(T)));
    } else {
      ::operator delete(data);
    }
  }

  void copy_skipping_zero_pages(const LazyZeroVector& other) {
    const std::size_t bytes = other.size_ * sizeof(T);
    const auto* from = reinterpret_cast<const unsigned char*>(other.data_);
    auto* to = reinterpret_cast<unsigned char*>(data_);
    if (!mapped_) {
      lazy_zero_detail::move_bytes(to, from, bytes);
      return;
    }
    const std::size_t page = lazy_zero_detail::page_size();
    for (std::size_t offset = 0; offset < bytes; offset += page) {
      const std::size_t length = std::min(page, bytes - offset);
      if (!lazy_zero_detail::is_zero(from + offset, length)) std::memcpy(to + offset, from + offset, length);
    }
  }

  T* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace kelvane::detail
