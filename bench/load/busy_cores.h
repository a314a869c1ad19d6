// A load generator for benchmarks that measure under a busy machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/cpu_time.h"

namespace quorril::bench {

// Keeps every core busy with plain arithmetic until destroyed, and tells how
// much CPU time its threads have used (updated every few microseconds).
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    used_ = std::vector<std::atomic<double>>(n);
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        const double start = platform::thread_cpu_seconds();
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 20000; ++k) x = x * 1.0000001 + 1e-9;
          used_[i].store(platform::thread_cpu_seconds() - start, std::memory_order_relaxed);
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  double cpu_seconds() const {
    double sum = 0;
    for (const auto& u : used_) sum += u.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<double>> used_;
  std::vector<std::thread> threads_;
};

}  // namespace quorril::bench
