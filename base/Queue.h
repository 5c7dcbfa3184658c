#ifndef BASE_QUEUE_H
#define BASE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace i2p {
namespace util {

// Thread-safe FIFO through which one thread hands items to another.
// Elements are shared pointers; an empty pointer means "nothing".
template <typename Element>
class Queue {
 public:
  void Put(Element e) {
    std::unique_lock<std::mutex> l(m_Mutex);
    m_Queue.push_back(std::move(e));
    m_Cond.notify_one();
  }

  template <template <typename, typename...> class Container, typename... R>
  void Put(Container<Element, R...>& list) {
    if (list.empty()) return;
    std::unique_lock<std::mutex> l(m_Mutex);
    for (auto& e : list) m_Queue.push_back(std::move(e));
    list.clear();
    m_Cond.notify_one();
  }

  Element Get() {
    std::unique_lock<std::mutex> l(m_Mutex);
    return GetNonThreadSafe();
  }

  Element GetNonThreadSafe(bool peek = false) {
    if (m_Queue.empty()) return Element();
    if (peek) return m_Queue.front();
    Element e = std::move(m_Queue.front());
    m_Queue.pop_front();
    return e;
  }

  void GetWholeQueue(std::list<Element>& list) {
    list.clear();
    std::unique_lock<std::mutex> l(m_Mutex);
    m_Queue.swap(list);
  }

  // No predicate: a return does not mean an element is there.
  void Wait() {
    std::unique_lock<std::mutex> l(m_Mutex);
    m_Cond.wait(l);
  }

  // True when signalled before the time ran out.
  bool Wait(int sec, int usec_ms) {
    std::unique_lock<std::mutex> l(m_Mutex);
    return m_Cond.wait_for(l, std::chrono::seconds(sec) + std::chrono::milliseconds(usec_ms)) !=
           std::cv_status::timeout;
  }

  // Waits while the queue is empty and keepWaiting() holds, both checked under
  // the queue's lock, so a Put or WakeUp between the caller's last look and the
  // wait cannot be missed.
  template <typename Pred>
  void WaitWhileEmpty(Pred keepWaiting) {
    std::unique_lock<std::mutex> l(m_Mutex);
    while (m_Queue.empty() && keepWaiting()) m_Cond.wait(l);
  }

  // The same for at most timeout, for a consumer that also has periodic work.
  template <typename Pred>
  void WaitWhileEmptyFor(std::chrono::milliseconds timeout, Pred keepWaiting) {
    std::unique_lock<std::mutex> l(m_Mutex);
    m_Cond.wait_for(l, timeout, [&] { return !m_Queue.empty() || !keepWaiting(); });
  }

  void WakeUp() {
    std::unique_lock<std::mutex> l(m_Mutex);
    m_Cond.notify_all();
  }

  bool IsEmpty() {
    std::unique_lock<std::mutex> l(m_Mutex);
    return m_Queue.empty();
  }

  size_t GetSize() {
    std::unique_lock<std::mutex> l(m_Mutex);
    return m_Queue.size();
  }

 private:
  std::list<Element> m_Queue;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
};

}  // namespace util
}  // namespace i2p

#endif
