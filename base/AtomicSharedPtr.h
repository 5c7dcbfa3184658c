#ifndef BASE_ATOMIC_SHARED_PTR_H
#define BASE_ATOMIC_SHARED_PTR_H

// A shared pointer that one thread replaces while others take copies of it.
//
// std::atomic<std::shared_ptr> of the standard library in use (libstdc++ 12)
// ends a load with a relaxed unlock, so the reader's copy of the pointer is
// not ordered before the next store: the thread sanitizer sees a race, and
// the compiler may move that read past the unlock. Here the pointer is
// copied under a one-byte lock taken with acquire and given back with
// release. The lock is held only for a copy or a swap; a pointer let go is
// released after the lock, so no destructor runs under it.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace i2p {
namespace util {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : m_Ptr(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    Guard g(m_Lock);
    return m_Ptr;
  }

  void store(std::shared_ptr<T> p) {
    {
      Guard g(m_Lock);
      m_Ptr.swap(p);
    }
    // p, now the previous pointer, is let go here
  }

  // Puts desired in place when the current pointer is expected; otherwise
  // expected gets the current one.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> previous;
    {
      Guard g(m_Lock);
      if (m_Ptr == expected) {
        m_Ptr.swap(desired);
        return true;
      }
      previous = std::move(expected);
      expected = m_Ptr;
    }
    return false;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& lock) : m_Lock(lock) {
      while (m_Lock.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { m_Lock.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic<bool>& m_Lock;
  };

  // The lock after the pointer: a holder may then put its own small members
  // in the bytes that follow (see RouterInfo).
  std::shared_ptr<T> m_Ptr;
  mutable std::atomic<bool> m_Lock{false};
};

}  // namespace util
}  // namespace i2p

#endif
