// A word that several threads read and write without a lock (a stop request, a running flag, a
// job's state). Every access is atomic and sequentially consistent; a record of such words stays
// copyable, copying each word's value (the copy as a whole is not one atomic step).
#pragma once

#include <atomic>

template <typename T>
struct SharedWord : std::atomic<T> {
  constexpr SharedWord() noexcept : std::atomic<T>(T{}) {}
  constexpr SharedWord(T v) noexcept : std::atomic<T>(v) {}  // NOLINT: a word stands for its value
  SharedWord(const SharedWord& o) noexcept : std::atomic<T>(o.load()) {}
  SharedWord& operator=(const SharedWord& o) noexcept {
    this->store(o.load());
    return *this;
  }
  using std::atomic<T>::operator=;
};
