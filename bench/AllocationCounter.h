// Counts heap allocations made through the global operator new, which this benchmark
// executable replaces (AllocationCounter.cpp). Two views: the calling thread's own count, and
// the count over every thread of the process (an in-process server included).
#pragma once

#include <cstdint>

namespace tarsen::bench {

std::uint64_t allocationsOnThisThread() noexcept;
std::uint64_t allocationsInProcess() noexcept;

// Allocations made between construction and a reading, per thread and process-wide.
class AllocationScope {
  public:
    AllocationScope() noexcept
        : thread_(allocationsOnThisThread()), process_(allocationsInProcess()) {}
    std::uint64_t onThisThread() const noexcept { return allocationsOnThisThread() - thread_; }
    std::uint64_t inProcess() const noexcept { return allocationsInProcess() - process_; }

  private:
    std::uint64_t thread_;
    std::uint64_t process_;
};

}  // namespace tarsen::bench
