#ifndef TRANSPORT_X25519_KEYS_PAIR_SUPPLIER_H
#define TRANSPORT_X25519_KEYS_PAIR_SUPPLIER_H

// A queue of pre-generated ephemeral X25519 pairs, refilled on the
// "Ephemerals" thread, so that handshakes, tunnel builds and garlic messages
// usually take a pair without computing one.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/MemoryPool.h"
#include "crypto/X25519.h"

namespace i2p {
namespace transport {

class X25519KeysPairSupplier {
 public:
  explicit X25519KeysPairSupplier(int size);
  ~X25519KeysPairSupplier();
  X25519KeysPairSupplier(const X25519KeysPairSupplier&) = delete;
  X25519KeysPairSupplier& operator=(const X25519KeysPairSupplier&) = delete;

  void Start();
  void Stop();

  // A ready pair, or one generated on the calling thread when none is ready.
  // The pair belongs to the caller.
  std::shared_ptr<i2p::crypto::X25519Keys> Acquire();
  // Takes back an unused pair while fewer than twice the queue size wait.
  void Return(std::shared_ptr<i2p::crypto::X25519Keys> pair);

  size_t GetQueueLength() const;

 private:
  void Run();
  // Generates count pairs outside the mutex and queues them; the queue length.
  size_t CreateEphemeralKeys(int count);
  int Missing() const;  // under m_Mutex

  const int m_QueueSize;
  i2p::util::MemoryPoolMt<i2p::crypto::X25519Keys> m_KeysPool;
  std::list<std::shared_ptr<i2p::crypto::X25519Keys> > m_Queue;
  bool m_IsRunning = false;
  std::unique_ptr<std::thread> m_Thread;
  std::condition_variable m_Acquired;
  mutable std::mutex m_Mutex;
};

}  // namespace transport
}  // namespace i2p

#endif
