// A reusable barrier for the members of one WorkerTeam::run: the last member to arrive runs a
// completion step alone, then releases the others. A waiting member spins briefly, then sleeps on
// the phase word (a futex on Linux), so an oversubscribed machine does not burn the cores that the
// late member needs. One pass costs a few hundred nanoseconds when every member has its own core.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvane::detail {

class SpinBarrier {
 public:
  explicit SpinBarrier(std::size_t members) : members_(members) {}
  SpinBarrier(const SpinBarrier&) = delete;
  SpinBarrier& operator=(const SpinBarrier&) = delete;

  // Waits until every member has arrived; done() runs once, on the last one, before any returns.
  // Everything a member wrote before arriving is visible to every member after it returns.
  template <class Completion>
  void arrive_and_wait(Completion&& done) {
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
      done();
      arrived_.store(0, std::memory_order_relaxed);
      phase_.store(phase + 1, std::memory_order_release);
      phase_.notify_all();
      return;
    }
    for (int spin = 0; spin < spins; ++spin) {
      if (phase_.load(std::memory_order_acquire) != phase) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (phase_.load(std::memory_order_acquire) == phase) phase_.wait(phase, std::memory_order_acquire);
  }

 private:
  static constexpr int spins = 4096;
  const std::size_t members_;
  alignas(64) std::atomic<std::size_t> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
};

}  // namespace kelvane::detail
