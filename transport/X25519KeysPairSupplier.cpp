/*
 * Keeps a queue of ready X25519 key pairs so that callers seldom have to generate one themselves.
 * A worker thread fills the queue to its target size and sleeps until a pair is taken; Acquire
 * falls back to generating a pair on the spot when the queue is empty, and Return puts unused
 * pairs back. The queue, the running flag and the thread pointer are shared under one mutex, while
 * key generation runs outside it. Stop joins the worker and empties the queue, after which Start
 * may be called again.
 */
#include "transport/X25519KeysPairSupplier.h"

#include <chrono>

#include "base/Log.h"
#include "base/Thread.h"

namespace i2p {
namespace transport {

X25519KeysPairSupplier::X25519KeysPairSupplier(int size) : m_QueueSize(size) {}

X25519KeysPairSupplier::~X25519KeysPairSupplier() { Stop(); }

void X25519KeysPairSupplier::Start() {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (m_Thread) return;
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>(&X25519KeysPairSupplier::Run, this);
}

// The thread pointer is moved out under the lock, so a second call finds nothing to join. Joining
// must happen without the lock, because the worker needs it to see the cleared flag.
void X25519KeysPairSupplier::Stop() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_IsRunning = false;
    thread = std::move(m_Thread);
  }
  m_Acquired.notify_one();
  if (thread && thread->joinable()) thread->join();
  std::list<std::shared_ptr<i2p::crypto::X25519Keys> > queue;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    queue.swap(m_Queue);
  }
  // The queued pairs are let go before the pool is cleaned up, and outside the lock.
  queue.clear();
  m_KeysPool.CleanUpMt();
}

// The caller must hold the mutex. The result can be negative, since Return may grow the queue past
// its target; Run treats that as nothing to do.
int X25519KeysPairSupplier::Missing() const { return m_QueueSize - static_cast<int>(m_Queue.size()); }

void X25519KeysPairSupplier::Run() {
  i2p::util::SetThreadName("Ephemerals");
  int missing = 0;
  while (true) {
    if (missing <= 0) {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (!m_IsRunning) break;
      missing = Missing();
    }
    int generated = 0;
    // Refills until the target is met or a full queue's worth has been made. With a target of 5,
    // making 2 and then finding 4 missing brings generated to 6, which triggers the pause below.
    while (missing > 0 && generated < m_QueueSize) {
      const size_t length = CreateEphemeralKeys(missing);
      generated += missing;
      missing = m_QueueSize - static_cast<int>(length);
    }
    if (generated > m_QueueSize) {
      // consumers take pairs as fast as they come: let them make their own
      LogPrint(eLogWarning, "Transports: ", generated, " ephemeral keys generated at the time");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      missing = 0;
      continue;
    }
    m_KeysPool.CleanUpMt();
    std::unique_lock<std::mutex> l(m_Mutex);
    // The flag is checked under the same lock the wait releases, so Stop's notification cannot
    // slip in between.
    if (!m_IsRunning) break;
    m_Acquired.wait(l);
    missing = Missing();
  }
}

size_t X25519KeysPairSupplier::CreateEphemeralKeys(int count) {
  if (count > 0) {
    std::list<std::shared_ptr<i2p::crypto::X25519Keys> > pairs;
    for (int i = 0; i < count; i++) {
      auto pair = m_KeysPool.AcquireSharedMt();
      pair->GenerateKeys();
      pairs.push_back(std::move(pair));
    }
    std::lock_guard<std::mutex> l(m_Mutex);
    // Splicing moves the finished list in constant time, so consumers are not held up while keys
    // are generated.
    m_Queue.splice(m_Queue.end(), pairs);
  }
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Queue.size();
}

std::shared_ptr<i2p::crypto::X25519Keys> X25519KeysPairSupplier::Acquire() {
  std::shared_ptr<i2p::crypto::X25519Keys> pair;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    if (!m_Queue.empty()) {
      pair = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
  }
  if (pair) {
    m_Acquired.notify_one();
    return pair;
  }
  pair = m_KeysPool.AcquireSharedMt();
  pair->GenerateKeys();
  return pair;
}

void X25519KeysPairSupplier::Return(std::shared_ptr<i2p::crypto::X25519Keys> pair) {
  if (!pair) {
    LogPrint(eLogError, "Transports: Return null keys");
    return;
  }
  std::lock_guard<std::mutex> l(m_Mutex);
  // The queue stops growing at twice its target; with a target of 5, a pair returned to a queue of
  // 10 is dropped.
  if (static_cast<int>(m_Queue.size()) < 2 * m_QueueSize) m_Queue.push_back(std::move(pair));
}

size_t X25519KeysPairSupplier::GetQueueLength() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Queue.size();
}

}  // namespace transport
}  // namespace i2p
