// Guarded: a value that is only reached under its mutex.
#pragma once

#include <mutex>
#include <utility>

namespace korvane {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Runs `body` on the value with the lock held, and answers what it answers.
    template <typename F>
    auto with(F&& body) {
        std::lock_guard lock(mutex_);
        return body(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace korvane
