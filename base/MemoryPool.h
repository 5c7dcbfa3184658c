#ifndef BASE_MEMORY_POOL_H
#define BASE_MEMORY_POOL_H

// Free-list pools for objects created and dropped at high rates. A free block
// holds the link to the next free block in its own first bytes, so the list
// costs no memory of its own; objects handed out are not tracked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

// Under the address sanitizer a kept block is poisoned but for its link, so
// that a use after release is still reported as one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRO_POOL_POISON 1
#endif
#endif
#if !defined(VANTRO_POOL_POISON) && defined(__SANITIZE_ADDRESS__)
#define VANTRO_POOL_POISON 1
#endif
#ifdef VANTRO_POOL_POISON
#include <sanitizer/asan_interface.h>
#define VANTRO_POOL_POISON_REGION(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VANTRO_POOL_UNPOISON_REGION(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VANTRO_POOL_POISON_REGION(p, n) ((void)(p), (void)(n))
#define VANTRO_POOL_UNPOISON_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace i2p {
namespace util {

template <typename T>
class MemoryPoolMt;

// The plain operator new where its alignment serves: the aligned one rounds
// the size up to a multiple of the alignment before the allocator rounds it
// again, up to 16 bytes more per block.
template <size_t Align>
void* AllocateAligned(size_t size) {
  if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator new(size, std::align_val_t(Align));
  else
    return ::operator new(size);
}

template <size_t Align>
void FreeAligned(void* p) noexcept {
  if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    ::operator delete(p, std::align_val_t(Align));
  else
    ::operator delete(p);
}

namespace pool_detail {

// A free list of control blocks that allocate_shared made for one pool: each
// free block links to the next in its first bytes. allocate_shared asks, for
// a given T and allocator, always for one object of the same control-block
// type, so the list keeps blocks of the size first given back and frees
// others. Never more than limit blocks wait on it.
template <size_t Align>
class SharedBlockList {
 public:
  struct Block {
    Block* next;
  };
  SharedBlockList() = default;
  SharedBlockList(const SharedBlockList&) = delete;
  SharedBlockList& operator=(const SharedBlockList&) = delete;
  ~SharedBlockList() { FreeAll(); }

  static void* Allocate(size_t size) { return AllocateAligned<Align>(size); }
  static void Free(void* p) noexcept { FreeAligned<Align>(p); }

  void* Take(size_t size) {
    Block* block = size == m_Size ? m_Head : nullptr;
    if (block) {
      m_Head = block->next;
      m_Count--;
      VANTRO_POOL_UNPOISON_REGION(block, size);
    }
    return block;
  }
  // False when the block was not kept: the caller frees it.
  bool Keep(void* p, size_t size) noexcept {
    if (!m_Size) m_Size = size;
    if (size != m_Size || m_Count >= m_Limit) return false;
    m_Head = ::new (p) Block{m_Head};
    m_Count++;
    VANTRO_POOL_POISON_REGION(static_cast<char*>(p) + sizeof(Block), size - sizeof(Block));
    return true;
  }
  void SetLimit(size_t limit) { m_Limit = limit; }
  bool HasFree() const { return m_Head != nullptr; }
  Block* Detach() {
    Block* head = m_Head;
    m_Head = nullptr;
    m_Count = 0;
    return head;
  }
  void FreeAll() noexcept { FreeChain(Detach()); }
  static void FreeChain(Block* head) noexcept {
    while (head) {
      Block* next = head->next;
      VANTRO_POOL_UNPOISON_REGION(head, sizeof(Block));  // the allocator's own marks follow
      Free(head);
      head = next;
    }
  }

 private:
  Block* m_Head = nullptr;
  size_t m_Size = 0;  // of the blocks kept
  size_t m_Count = 0;
  size_t m_Limit = SIZE_MAX;
};

// The allocator given to allocate_shared: single blocks come from and go
// back to the pool that Owner names (its TakeShared and GiveShared).
template <typename U, typename Owner, size_t Align>
class SharedAllocator : private Owner {
 public:
  using value_type = U;
  template <typename V>
  struct rebind {
    using other = SharedAllocator<V, Owner, Align>;
  };
  explicit SharedAllocator(Owner owner = Owner()) : Owner(owner) {}
  template <typename V>
  SharedAllocator(const SharedAllocator<V, Owner, Align>& other) : Owner(other.GetOwner()) {}

  U* allocate(size_t n) {
    static_assert(sizeof(U) >= sizeof(void*) && alignof(U) <= Align);
    if (n == 1)
      if (void* block = this->Pool()->TakeShared(sizeof(U))) return static_cast<U*>(block);
    return static_cast<U*>(SharedBlockList<Align>::Allocate(n * sizeof(U)));
  }
  void deallocate(U* p, size_t n) noexcept {
    if (n == 1)
      this->Pool()->GiveShared(p, sizeof(U));
    else
      SharedBlockList<Align>::Free(p);
  }
  template <typename V>
  bool operator==(const SharedAllocator<V, Owner, Align>& other) const {
    return this->Pool() == other.GetOwner().Pool();
  }
  const Owner& GetOwner() const { return *this; }
};

// An owner that carries a pointer to its pool.
template <typename P>
struct PoolPointer {
  P* pool;
  P* Pool() const { return pool; }
};

}  // namespace pool_detail

template <typename T>
class MemoryPool {
 public:
  MemoryPool() : m_Head(nullptr) {}
  ~MemoryPool() { CleanUp(); }
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Frees every block on the free list.
  void CleanUp() {
    FreeChain(m_Head);
    m_Head = nullptr;
    m_Shared.FreeAll();
  }
  // Whether released blocks wait on the free list; of shared objects, on the
  // second list.
  bool HasFree() const { return m_Head != nullptr; }
  bool HasFreeShared() const { return m_Shared.HasFree(); }

  // Reuses the most recently released block when there is one. With no
  // arguments the object is value-initialised (zeroed, then constructed).
  template <typename... TArgs>
  T* Acquire(TArgs&&... args) {
    if (!m_Head) return Create(std::forward<TArgs>(args)...);
    T* block = m_Head;
    m_Head = Next(block);
    try {
      return ::new (static_cast<void*>(block)) T(std::forward<TArgs>(args)...);
    } catch (...) {
      Splice(block);
      throw;
    }
  }

  void Release(T* t) {
    if (!t) return;
    t->~T();
    Splice(t);
  }

  // Puts a destroyed object's block at the head of the free list.
  void Splice(T* block) { Splice(block, block); }

  // Puts a chain of blocks, already linked from first to last, at the head.
  void Splice(T* first, T* last) {
    SetNext(last, m_Head);
    m_Head = first;
  }

  // The object and its shared pointer's counts come in one block of the
  // pool's second free list: a pointer wrapped around a block of the first
  // list would cost a separate control block on the heap for each object.
  // The object is destroyed when the last shared pointer lets go, and its
  // block goes back when the last weak pointer does; the pool must outlive
  // both.
  template <typename... TArgs>
  std::shared_ptr<T> AcquireShared(TArgs&&... args) {
    using Allocator = pool_detail::SharedAllocator<T, pool_detail::PoolPointer<MemoryPool>, kSharedAlign>;
    return std::allocate_shared<T>(Allocator({this}), std::forward<TArgs>(args)...);
  }

 private:
  friend class MemoryPoolMt<T>;

  static constexpr size_t kBlockSize = sizeof(T) > sizeof(T*) ? sizeof(T) : sizeof(T*);
  static constexpr size_t kBlockAlign = alignof(T) > alignof(T*) ? alignof(T) : alignof(T*);
  // Control blocks align as T or a pointer: one fixed alignment serves all.
  static constexpr size_t kSharedAlign =
      alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t);
  using SharedBlocks = pool_detail::SharedBlockList<kSharedAlign>;
  template <typename, typename, size_t>
  friend class pool_detail::SharedAllocator;

  void* TakeShared(size_t size) { return m_Shared.Take(size); }
  void GiveShared(void* p, size_t size) noexcept {
    if (!m_Shared.Keep(p, size)) SharedBlocks::Free(p);
  }

  static void* AllocateBlock() { return AllocateAligned<kBlockAlign>(kBlockSize); }
  static void FreeBlock(void* p) noexcept { FreeAligned<kBlockAlign>(p); }

  // A fresh block with a new object in it; the block is freed if T throws.
  template <typename... TArgs>
  static T* Create(TArgs&&... args) {
    void* p = AllocateBlock();
    try {
      return ::new (p) T(std::forward<TArgs>(args)...);
    } catch (...) {
      FreeBlock(p);
      throw;
    }
  }

  // The link is a pointer object placed in the storage of the destroyed T.
  static T* Next(T* block) { return *std::launder(reinterpret_cast<T**>(block)); }
  static void SetNext(T* block, T* next) { ::new (static_cast<void*>(block)) T*(next); }

  static void FreeChain(T* head) noexcept {
    while (head) {
      T* next = Next(head);
      FreeBlock(head);
      head = next;
    }
  }

  T* Detach() {
    T* head = m_Head;
    m_Head = nullptr;
    return head;
  }

  T* m_Head;
  SharedBlocks m_Shared;
};

// The same pool shared by threads. The mutex covers the list operations only;
// allocation, construction of new objects and destruction run outside it.
template <typename T>
class MemoryPoolMt {
 public:
  MemoryPoolMt() = default;
  MemoryPoolMt(const MemoryPoolMt&) = delete;
  MemoryPoolMt& operator=(const MemoryPoolMt&) = delete;

  // Construction into a reused block happens under the mutex, so T's
  // constructor must not take other locks.
  template <typename... TArgs>
  T* AcquireMt(TArgs&&... args) {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (m_Pool.HasFree()) return m_Pool.Acquire(std::forward<TArgs>(args)...);
    }
    return MemoryPool<T>::Create(std::forward<TArgs>(args)...);
  }

  void ReleaseMt(T* t) {
    if (!t) return;
    t->~T();
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Pool.Splice(t);
  }

  // Destroys the objects and links their blocks outside the mutex (each one
  // in list order becomes the new head), then splices the chain in one step.
  template <template <typename, typename...> class Container, typename... R>
  void ReleaseMt(const Container<T*, R...>& objects) {
    T* head = nullptr;
    T* tail = nullptr;
    for (T* t : objects) {
      if (!t) continue;
      t->~T();
      MemoryPool<T>::SetNext(t, head);
      head = t;
      if (!tail) tail = t;
    }
    if (!head) return;
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Pool.Splice(head, tail);
  }

  // As MemoryPool's AcquireShared, from this pool's second free list.
  template <typename... TArgs>
  std::shared_ptr<T> AcquireSharedMt(TArgs&&... args) {
    using Allocator = pool_detail::SharedAllocator<T, pool_detail::PoolPointer<MemoryPoolMt>, kSharedAlign>;
    return std::allocate_shared<T>(Allocator({this}), std::forward<TArgs>(args)...);
  }

  // The same from a process-wide pool that Get returns. The allocator then
  // holds no pointer, so neither does each block: 8 bytes fewer per object,
  // which counts for the tens of thousands of objects a large store keeps.
  template <MemoryPoolMt& (*Get)(), typename... TArgs>
  static std::shared_ptr<T> AcquireSharedFrom(TArgs&&... args) {
    return std::allocate_shared<T>(pool_detail::SharedAllocator<T, PoolGetter<Get>, kSharedAlign>(),
                                   std::forward<TArgs>(args)...);
  }

  // At most limit blocks of the second list wait for reuse; more are freed.
  void SetSharedLimitMt(size_t limit) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Pool.m_Shared.SetLimit(limit);
  }

  bool HasFreeMt() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Pool.HasFree();
  }

  void CleanUpMt() {
    T* head;
    typename SharedBlocks::Block* shared;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      head = m_Pool.Detach();
      shared = m_Pool.m_Shared.Detach();
    }
    MemoryPool<T>::FreeChain(head);
    SharedBlocks::FreeChain(shared);
  }

 private:
  static constexpr size_t kSharedAlign = MemoryPool<T>::kSharedAlign;
  using SharedBlocks = typename MemoryPool<T>::SharedBlocks;
  template <typename, typename, size_t>
  friend class pool_detail::SharedAllocator;

  // An owner that names a function returning the pool: it costs no storage.
  template <MemoryPoolMt& (*Get)()>
  struct PoolGetter {
    MemoryPoolMt* Pool() const { return &Get(); }
  };

  void* TakeShared(size_t size) {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Pool.m_Shared.Take(size);
  }
  void GiveShared(void* p, size_t size) noexcept {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (m_Pool.m_Shared.Keep(p, size)) return;
    }
    SharedBlocks::Free(p);  // outside the mutex
  }

  MemoryPool<T> m_Pool;
  std::mutex m_Mutex;
};

}  // namespace util
}  // namespace i2p

#endif
