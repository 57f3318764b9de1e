// The threads of one parallel call: the calling thread is member 0 and the others start with the team
// and are joined when it is destroyed, so no thread outlives the call that made the team. Starting a
// team of t costs t - 1 thread starts (tens of microseconds each); run costs one wake-up and one wait.
// Built with KELVANE_SINGLE_THREADED defined, a team always has one member and no thread is started.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#ifndef KELVANE_SINGLE_THREADED
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#if defined(__linux__) && !defined(KELVANE_SINGLE_THREADED)
#include <sched.h>
#endif

namespace kelvane {

// The number of cores this process may run on (its affinity mask), at least 1; the hardware's count
// where the mask cannot be read.
inline std::size_t available_threads() {
#ifdef KELVANE_SINGLE_THREADED
  return 1;
#else
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
#endif
}

class WorkerTeam {
 public:
  // A request of 0 threads means one. Throws std::system_error when a thread cannot be started, after
  // joining the ones that were.
  explicit WorkerTeam(std::size_t threads) : size_(std::max<std::size_t>(threads, 1)) {
#ifdef KELVANE_SINGLE_THREADED
    size_ = 1;
#else
    workers_.reserve(size_ - 1);
    try {
      for (std::size_t member = 1; member < size_; ++member) {
        workers_.emplace_back([this, member] { serve(member); });
      }
    } catch (...) {
      stop();
      throw;
    }
#endif
  }

  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  ~WorkerTeam() {
#ifndef KELVANE_SINGLE_THREADED
    stop();
#endif
  }

  std::size_t size() const { return size_; }

  // Runs task(member) once on every member, the calling thread as member 0, and returns when all have
  // finished. The first exception a member throws is rethrown here, after every member has finished.
  template <class Task>
  void run(Task&& task) {
    if (size_ == 1) {
      task(std::size_t{0});
      return;
    }
#ifndef KELVANE_SINGLE_THREADED
    auto* const target = &task;
    task_ = target;
    invoke_ = [](void* bound, std::size_t member) { (*static_cast<decltype(target)>(bound))(member); };
    {
      std::lock_guard lock(mutex_);
      pending_ = size_ - 1;
      failure_ = nullptr;
      ++generation_;
    }
    start_.notify_all();
    std::exception_ptr own;
    try {
      task(std::size_t{0});
    } catch (...) {
      own = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    if (own) std::rethrow_exception(own);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
#endif
  }

 private:
#ifndef KELVANE_SINGLE_THREADED
  void serve(std::size_t member) {
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      std::exception_ptr caught;
      try {
        invoke_(task_, member);
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (caught && !failure_) failure_ = caught;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::size_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  void* task_ = nullptr;
  void (*invoke_)(void*, std::size_t) = nullptr;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
#endif
  std::size_t size_;
};

// Hands out the chunks [k * chunk, min((k + 1) * chunk, count)) of a range to whichever member asks
// first: for work whose cost per index is uneven. Each chunk goes to exactly one member.
class ChunkDispenser {
 public:
  ChunkDispenser(std::size_t count, std::size_t chunk) : count_(count), chunk_(std::max<std::size_t>(chunk, 1)) {}

  // Calls body(begin, end) for chunks until none is left.
  template <class Body>
  void drain(Body&& body) {
    for (;;) {
      const std::size_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (begin >= count_) return;
      body(begin, std::min(begin + chunk_, count_));
    }
  }

 private:
  std::atomic<std::size_t> next_{0};
  std::size_t count_;
  std::size_t chunk_;
};

// The member's share of [0, count) when the range is cut into size() nearly equal, ascending pieces.
inline std::pair<std::size_t, std::size_t> even_share(std::size_t count, std::size_t members, std::size_t member) {
  const std::size_t base = count / members;
  const std::size_t extra = count % members;
  const std::size_t begin = member * base + std::min(member, extra);
  return {begin, begin + base + (member < extra ? 1 : 0)};
}

}  // namespace kelvane
