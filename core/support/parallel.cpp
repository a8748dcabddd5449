/*
 * Spreads the indexes over the calling thread and temporary helpers, which all draw from one
 * atomic counter, so a slow item holds up only its own thread.
 */
#include "core/support/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace korvane {

void for_each_bounded(size_t count, size_t at_once, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    // The caller is one worker: count 10 with at_once 4 starts 3 helpers, count 0 none.
    const size_t helpers = std::min(count, std::max<size_t>(at_once, 1)) - (count > 0 ? 1 : 0);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(drain);
    drain();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace korvane
