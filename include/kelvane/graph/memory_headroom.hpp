// How much fresh memory this process can still write before the kernel must refuse it or kill the
// process: what the machine has available (free and reclaimable memory plus free swap), capped by the
// memory limit of every cgroup the process belongs to. A call that is about to write a large fresh
// array asks first and fails with std::bad_alloc instead of being killed half-way. Asking reads a few
// small files under /proc and /sys, some tens of microseconds, so it is done for large writes only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <unistd.h>

namespace kelvane {

namespace memory_headroom_detail {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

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

// Limit minus the part of the usage that reclaim cannot free (page cache can be dropped), for one
// cgroup directory; unlimited when it has no limit.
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
          room = std::min(room, cgroup_chain_room(mount, path, "memory.max", "memory.current", "file "));
        }
      } else if (controllers.find(",memory,") != std::string::npos) {
        room = std::min(room, cgroup_chain_room("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                                                "memory.usage_in_bytes", "total_cache "));
      }
    }
    line = end + 1;
  }
  return room;
}

inline std::uint64_t machine_headroom() {
  if (const std::optional<std::string> meminfo = read_file("/proc/meminfo")) {
    const std::optional<std::uint64_t> available = field(*meminfo, "MemAvailable:");
    if (available) return (*available + field(*meminfo, "SwapFree:").value_or(0)) * 1024;
  }
  // Without /proc, all the machine has is the most that could ever be written.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return unlimited;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace memory_headroom_detail

// Writes smaller than this are not checked: they cost more to check than the check could save.
inline constexpr std::size_t memory_check_min_bytes = std::size_t{64} << 20;

// Bytes of fresh memory the process can still write, by the machine and by its cgroups.
inline std::uint64_t memory_headroom() {
  return std::min(memory_headroom_detail::machine_headroom(), memory_headroom_detail::cgroup_headroom());
}

// Throws std::bad_alloc, before anything is written, when writing `bytes` of fresh memory would leave
// less than an eighth of the headroom free: the headroom is an estimate, and a process that takes
// the last of it is the one the kernel kills. Free below memory_check_min_bytes.
inline void ensure_memory_for(std::size_t bytes) {
  if (bytes < memory_check_min_bytes) return;
  const std::uint64_t headroom = memory_headroom();
  if (bytes > headroom - headroom / 8) throw std::bad_alloc();
}

}  // namespace kelvane
