// Bounded fan-out: runs one piece of work per index on a few threads at once, for work that
// mostly waits (a child process per item), and returns when every piece is done.
#pragma once

#include <cstddef>
#include <functional>

namespace korvane {

// Calls work(i) for every i below `count`, at most `at_once` calls at a time; the calling
// thread takes part. `work` must not throw.
void for_each_bounded(size_t count, size_t at_once, const std::function<void(size_t)>& work);

}  // namespace korvane
