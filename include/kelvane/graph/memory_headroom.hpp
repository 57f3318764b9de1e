// The memory check: before a call writes anything large it estimates its whole peak and asks once
// whether that much fresh memory is there, failing with std::bad_alloc before it writes instead of
// being killed half-way by the kernel. What is there comes from a replaceable source, one per
// process: by default, on Linux, what the machine has available (MemAvailable plus free swap) capped
// by the limit minus the usage of every memory cgroup the process belongs to; elsewhere the physical
// memory. An embedding program sets its own source (set_memory_available_source) or none, which turns
// the check off. Reading the default source costs some tens of microseconds (a few small files under
// /proc and /sys), so small asks are answered from the last reading while it is recent and the
// headroom it saw is ample; where headroom is small every ask reads again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace kelvane {

// What a memory source returns when it sets no bound.
inline constexpr std::uint64_t memory_unlimited = std::numeric_limits<std::uint64_t>::max();

// Bytes of fresh memory the process can still write, or memory_unlimited. Called from any thread.
using MemoryAvailableSource = std::uint64_t (*)();

namespace detail {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

#if defined(__linux__)

inline std::optional<std::string> read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// The number after `key` at the start of a line of `text` ("MemAvailable:", "file "), if any.
inline std::optional<std::uint64_t> field(const std::string& text, const char* key) {
  const std::size_t key_length = std::strlen(key);
  for (std::size_t line = 0; line < text.size();) {
    if (text.compare(line, key_length, key) == 0) {
      unsigned long long value = 0;
      if (std::sscanf(text.c_str() + line + key_length, " %llu", &value) == 1) return value;
      return std::nullopt;
    }
    const std::size_t end = text.find('\n', line);
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> number_in(const std::string& path) {
  const std::optional<std::string> text = read_file(path);
  unsigned long long value = 0;
  if (!text || std::sscanf(text->c_str(), "%llu", &value) != 1) return std::nullopt;
  return value;
}

// Limit minus usage, for one cgroup directory; unlimited when it has no limit. Of the page cache only
// the inactive part counts as free: the kernel drops it first, where the active part (the mapped code
// of the interpreter and its libraries among it) is what a process under pressure thrashes on.
inline std::uint64_t cgroup_room(const std::string& directory, const char* limit_file, const char* usage_file,
                                 const char* cache_key) {
  const std::optional<std::uint64_t> limit = number_in(directory + "/" + limit_file);  // "max" reads as none
  const std::optional<std::uint64_t> usage = number_in(directory + "/" + usage_file);
  if (!limit || !usage) return unlimited;
  std::uint64_t pinned = *usage;
  if (const std::optional<std::string> stat = read_file(directory + "/memory.stat")) {
    pinned -= std::min(pinned, field(*stat, cache_key).value_or(0));
  }
  return *limit > pinned ? *limit - pinned : 0;
}

// The smallest room over a cgroup and its ancestors, below the hierarchy mounted at `mount`.
inline std::uint64_t cgroup_chain_room(const std::string& mount, std::string path, const char* limit_file,
                                       const char* usage_file, const char* cache_key) {
  std::uint64_t room = unlimited;
  while (true) {
    room = std::min(room, cgroup_room(mount + path, limit_file, usage_file, cache_key));
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return room;
}

inline std::uint64_t cgroup_headroom() {
  const std::optional<std::string> membership = read_file("/proc/self/cgroup");
  if (!membership) return unlimited;
  std::uint64_t room = unlimited;
  std::size_t line = 0;
  while (line < membership->size()) {
    std::size_t end = membership->find('\n', line);
    if (end == std::string::npos) end = membership->size();
    // Lines read "id:controllers:path"; the unified (v2) hierarchy has id 0 and no controllers.
    const std::string entry = membership->substr(line, end - line);
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    if (second != std::string::npos) {
      const std::string controllers = "," + entry.substr(first + 1, second - first - 1) + ",";
      const std::string path = entry.substr(second + 1);
      if (entry.compare(0, first, "0") == 0 && controllers == ",,") {
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
          room = std::min(room, cgroup_chain_room(mount, path, "memory.max", "memory.current", "inactive_file "));
        }
      } else if (controllers.find(",memory,") != std::string::npos) {
        room = std::min(room, cgroup_chain_room("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                                                "memory.usage_in_bytes", "total_inactive_file "));
      }
    }
    line = end + 1;
  }
  return room;
}

#else

inline std::uint64_t cgroup_headroom() { return unlimited; }

#endif  // __linux__

inline std::uint64_t machine_headroom() {
#if defined(__linux__)
  if (const std::optional<std::string> meminfo = read_file("/proc/meminfo")) {
    const std::optional<std::uint64_t> available = field(*meminfo, "MemAvailable:");
    if (available) return (*available + field(*meminfo, "SwapFree:").value_or(0)) * 1024;
  }
#endif
  // Without /proc, all the machine has is the most that could ever be written.
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return unlimited;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#else
  return unlimited;
#endif
}

inline std::uint64_t system_memory_available() {
  return std::min(machine_headroom(), cgroup_headroom());
}

inline std::atomic<MemoryAvailableSource>& memory_source() {
  static std::atomic<MemoryAvailableSource> source{&system_memory_available};
  return source;
}

// The last reading of the source, for small asks: when it was taken, what it gave, and how much
// small asks have taken from it since.
struct MemoryReading {
  std::atomic<std::int64_t> taken_ns{std::numeric_limits<std::int64_t>::min() / 2};
  std::atomic<std::uint64_t> headroom{0};
  std::atomic<std::uint64_t> asked_since{0};
};

inline MemoryReading& last_memory_reading() {
  static MemoryReading reading;
  return reading;
}

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

// The default source: the machine and its cgroups on Linux (reads /proc and /sys), the physical
// memory elsewhere.
inline std::uint64_t system_memory_available() { return detail::system_memory_available(); }

// Replaces the process's memory source; nullptr turns the check off. Returns the previous source.
inline MemoryAvailableSource set_memory_available_source(MemoryAvailableSource source) noexcept {
  detail::last_memory_reading().taken_ns.store(std::numeric_limits<std::int64_t>::min() / 2);
  return detail::memory_source().exchange(source);
}

inline MemoryAvailableSource memory_available_source() noexcept { return detail::memory_source().load(); }

// Bytes of fresh memory the process can still write, by its source; memory_unlimited without one.
inline std::uint64_t memory_headroom() {
  const MemoryAvailableSource source = memory_available_source();
  return source == nullptr ? memory_unlimited : source();
}

// Asks below this are answered from a reading younger than memory_reading_max_age_ns, while the asks
// since that reading stay below a sixteenth of the headroom it saw; any other ask reads the source.
inline constexpr std::size_t memory_small_ask_bytes = std::size_t{64} << 20;
inline constexpr std::int64_t memory_reading_max_age_ns = 20'000'000;
// Memory the process has reserved but the kernel has not charged yet (pages a call has mapped and
// not yet touched, per-CPU charge batches, allocator slack), and what the program around the call
// allocates meanwhile, are invisible to the source: an ask fits where it leaves an eighth of the
// headroom unused, and another eighth up to this margin.
inline constexpr std::uint64_t memory_uncharged_margin = std::uint64_t{16} << 20;

// Whether `bytes` more fit in `headroom`, with the margins above.
inline bool memory_fits(std::uint64_t bytes, std::uint64_t headroom) {
  if (headroom == memory_unlimited) return true;
  const std::uint64_t margin = headroom / 8 + std::min(memory_uncharged_margin, headroom / 8);
  return margin <= headroom && bytes <= headroom - margin;
}

// Throws std::bad_alloc, before anything is written, when `bytes` of fresh memory would not fit. A
// call asks once for its whole estimated peak before it writes; a phase that learns its exact sizes
// later (with everything before it written, so charged and seen by the source) asks again.
inline void ensure_memory_for(std::size_t bytes) {
  const MemoryAvailableSource source = memory_available_source();
  if (source == nullptr) return;
  detail::MemoryReading& last = detail::last_memory_reading();
  const std::int64_t now = detail::steady_now_ns();
  if (bytes < memory_small_ask_bytes && now - last.taken_ns.load(std::memory_order_relaxed) < memory_reading_max_age_ns) {
    const std::uint64_t asked = last.asked_since.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (asked < last.headroom.load(std::memory_order_relaxed) / 16) return;
  }
  const std::uint64_t headroom = source();
  last.headroom.store(headroom, std::memory_order_relaxed);
  last.asked_since.store(0, std::memory_order_relaxed);
  last.taken_ns.store(now, std::memory_order_relaxed);
  if (!memory_fits(bytes, headroom)) throw std::bad_alloc();
}

// Saturating sum and product for peak estimates, which may be computed from untrusted counts.
inline std::size_t memory_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
inline std::size_t memory_times(std::size_t count, std::size_t bytes) {
  return bytes != 0 && count > std::numeric_limits<std::size_t>::max() / bytes ? std::numeric_limits<std::size_t>::max()
                                                                               : count * bytes;
}

}  // namespace kelvane
