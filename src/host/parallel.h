// Work spread over threads, for the pure C++ kernels (distances over blocks
// of pairs). The work is cut into blocks that the threads take in turn; each
// block writes only its own part of the result, so the result is the same
// for every number of threads.
//
// Only the calling thread, R's, looks for interrupts: between two blocks of
// its own. When the user stops the run, or a block fails, every thread stops
// at its next block boundary and is joined before the exception leaves, so
// no thread outlives the call and nothing it holds is lost. A block must not
// call R, draw random numbers or print.
#pragma once

#include "host/host.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// The number of threads the kernels may use, from the option
// `sorvaten.threads` that the R functions set (1 when it is unset or not a
// whole number of at least 1). Read on R's thread, before the work starts.
int threads();

// Runs block(b, worker) for b = 0 .. blocks-1 on at most `threads` threads,
// the calling one included; `worker`, from 0 (the calling thread) to
// threads - 1, names the thread that runs the block, so that a block may use
// a scratch space of that thread's own.
template <typename Block>
void for_each_block(std::size_t blocks, int threads, Block block) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failure_lock;

  auto work = [&](int worker) {
    const bool calling_thread = worker == 0;
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return;
      try {
        block(b, worker);
        if (calling_thread) check_interrupt();
      } catch (...) {
        {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
        }
        stop.store(true);
        return;
      }
    }
  };

  const std::size_t helpers =
      std::min<std::size_t>(blocks > 0 ? blocks - 1 : 0, threads > 1 ? static_cast<std::size_t>(threads - 1) : 0);
  std::vector<std::thread> pool;
  try {
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work, static_cast<int>(t + 1));
  } catch (...) {
    // No thread to spare: the threads started so far and this one share the work.
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace host
