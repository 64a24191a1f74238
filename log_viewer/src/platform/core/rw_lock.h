// Reader-writer locks for shared state: a four-byte spinning lock for per-record data, and a value that can
// only be reached through a read or write guard of its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

// ---------------------------------------------------------------------------------------------------------------
// BasicSpinRwLock: readers share, one writer excludes everyone. Two or four bytes (the width of State), so
// every record can carry its own. Holds are short (a field lookup, an append), so waiters spin briefly and then
// yield their time slice. Meets the SharedMutex requirements used by std::shared_lock and std::unique_lock.

template <class State>
class BasicSpinRwLock {
 public:
  BasicSpinRwLock() = default;
  BasicSpinRwLock(const BasicSpinRwLock&) = delete;
  BasicSpinRwLock& operator=(const BasicSpinRwLock&) = delete;

  void lock() {
    for (unsigned spins = 0;; ++spins) {
      State expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      backoff(spins);
    }
  }
  bool try_lock() {
    State expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() { state_.store(0, std::memory_order_release); }

  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      State s = state_.load(std::memory_order_relaxed);
      // Below the writer bit and one short of it, so that the reader count never reaches the writer bit.
      if (!(s & kWriter) && s + 1 < kWriter &&
          state_.compare_exchange_weak(s, static_cast<State>(s + 1), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      backoff(spins);
    }
  }
  bool try_lock_shared() {
    State s = state_.load(std::memory_order_relaxed);
    return !(s & kWriter) && s + 1 < kWriter &&
           state_.compare_exchange_strong(s, static_cast<State>(s + 1), std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr State kWriter = static_cast<State>(State{1} << (sizeof(State) * 8 - 1));
  static void backoff(unsigned spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  std::atomic<State> state_{0};
};

using SpinRwLock = BasicSpinRwLock<uint32_t>;
using SmallSpinRwLock = BasicSpinRwLock<uint16_t>;

// ---------------------------------------------------------------------------------------------------------------
// CountedSharedMutex: a timed reader-writer mutex that counts its exclusive holds. A reader that reads the count
// before and after it waits knows how many writes it waited through; the count is raised inside each hold, so a
// reader holding the lock sees every write that ended before it got in.

class CountedSharedMutex {
 public:
  void lock() {
    mutex_.lock();
    holds_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    holds_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() { mutex_.unlock(); }

  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  template <class Rep, class Period>
  bool try_lock_shared_for(std::chrono::duration<Rep, Period> timeout) {
    return mutex_.try_lock_shared_for(timeout);
  }
  void unlock_shared() { mutex_.unlock_shared(); }

  // Exclusive holds taken so far.
  uint64_t exclusive_holds() const { return holds_.load(std::memory_order_relaxed); }

 private:
  std::shared_timed_mutex mutex_;
  std::atomic<uint64_t> holds_{0};
};

// ---------------------------------------------------------------------------------------------------------------
// RwLocked<T>: a value behind a reader-writer lock. read() and write() return guards that hold the lock for
// their lifetime and give access to the value.

template <class T, class Guard>
class LockedRef {
 public:
  LockedRef(Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  // Ends the hold before the guard goes out of scope.
  void unlock() {
    guard_.unlock();
    value_ = nullptr;
  }

 private:
  Guard guard_;
  T* value_;
};

template <class T, class Mutex = std::shared_mutex>
class RwLocked {
 public:
  using ReadRef = LockedRef<const T, std::shared_lock<Mutex>>;
  using WriteRef = LockedRef<T, std::unique_lock<Mutex>>;

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  ReadRef read() const { return ReadRef(std::shared_lock<Mutex>(mutex_), &value_); }
  WriteRef write() { return WriteRef(std::unique_lock<Mutex>(mutex_), &value_); }

  // A read hold taken within `timeout`, or nothing (Mutex must be timed).
  template <class Rep, class Period>
  std::optional<ReadRef> try_read_for(std::chrono::duration<Rep, Period> timeout) const {
    std::shared_lock<Mutex> lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(timeout)) return std::nullopt;
    return ReadRef(std::move(lock), &value_);
  }

  Mutex& mutex() const { return mutex_; }

 private:
  mutable Mutex mutex_;
  T value_;
};
