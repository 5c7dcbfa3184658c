#ifndef BASE_MEMORY_POOL_H
#define BASE_MEMORY_POOL_H

// Free-list pools for objects created and dropped at high rates. A free block
// holds the link to the next free block in its own first bytes, so the list
// costs no memory of its own; objects handed out are not tracked.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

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
  }
  // Whether released blocks wait on the free list.
  bool HasFree() const { return m_Head != nullptr; }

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

  // The pool must outlive every pointer handed out here.
  template <typename... TArgs>
  std::shared_ptr<T> AcquireShared(TArgs&&... args) {
    return std::shared_ptr<T>(Acquire(std::forward<TArgs>(args)...), [this](T* t) { Release(t); });
  }

 private:
  friend class MemoryPoolMt<T>;

  static constexpr size_t kBlockSize = sizeof(T) > sizeof(T*) ? sizeof(T) : sizeof(T*);
  static constexpr size_t kBlockAlign = alignof(T) > alignof(T*) ? alignof(T) : alignof(T*);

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

  // The object and its shared pointer's counts come in one block of the
  // pool's second free list (a pointer wrapped around a block of the first
  // one would cost a separate control block on the heap). The object is
  // destroyed when the last shared pointer lets go, and its block goes back
  // to this pool when the last weak pointer does; the pool must outlive both.
  template <typename... TArgs>
  std::shared_ptr<T> AcquireSharedMt(TArgs&&... args) {
    return std::allocate_shared<T>(SharedAllocator<T, PoolPointer>(PoolPointer{this}),
                                   std::forward<TArgs>(args)...);
  }

  // The same from a process-wide pool that Get returns. The allocator then
  // holds no pointer, so neither does each block: 8 bytes fewer per object,
  // which counts for the tens of thousands of objects a large store keeps.
  template <MemoryPoolMt& (*Get)(), typename... TArgs>
  static std::shared_ptr<T> AcquireSharedFrom(TArgs&&... args) {
    return std::allocate_shared<T>(SharedAllocator<T, PoolGetter<Get>>(),
                                   std::forward<TArgs>(args)...);
  }

  bool HasFreeMt() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Pool.HasFree();
  }

  void CleanUpMt() {
    T* head;
    SharedBlock* shared;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      head = m_Pool.Detach();
      shared = m_SharedHead;
      m_SharedHead = nullptr;
    }
    MemoryPool<T>::FreeChain(head);
    FreeSharedChain(shared);
  }

  ~MemoryPoolMt() { FreeSharedChain(m_SharedHead); }

 private:
  // A free block of the second list; its first bytes link to the next one.
  struct SharedBlock {
    SharedBlock* next;
  };

  // Blocks of the second list: allocate_shared asks, for a given T, always
  // for one object of the same control-block type, whose alignment is T's
  // or a pointer's, so one fixed alignment serves every block.
  static constexpr size_t kSharedAlign =
      alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t);

  static void* AllocateShared(size_t size) { return AllocateAligned<kSharedAlign>(size); }
  static void FreeShared(void* p) noexcept { FreeAligned<kSharedAlign>(p); }

  // Where a shared allocator finds its pool: a pointer it carries, or a
  // function it names, which costs no storage.
  struct PoolPointer {
    MemoryPoolMt* pool;
    MemoryPoolMt* Pool() const { return pool; }
  };
  template <MemoryPoolMt& (*Get)()>
  struct PoolGetter {
    MemoryPoolMt* Pool() const { return &Get(); }
  };

  template <typename U, typename Owner>
  class SharedAllocator : private Owner {
   public:
    using value_type = U;
    template <typename V>
    struct rebind {
      using other = SharedAllocator<V, Owner>;
    };
    explicit SharedAllocator(Owner owner = Owner()) : Owner(owner) {}
    template <typename V>
    SharedAllocator(const SharedAllocator<V, Owner>& other) : Owner(other.GetOwner()) {}

    U* allocate(size_t n) {
      static_assert(sizeof(U) >= sizeof(SharedBlock) && alignof(U) <= kSharedAlign);
      if (n == 1)
        if (void* block = this->Pool()->TakeShared(sizeof(U))) return static_cast<U*>(block);
      return static_cast<U*>(AllocateShared(n * sizeof(U)));
    }
    void deallocate(U* p, size_t n) noexcept {
      if (n == 1)
        this->Pool()->GiveShared(p, sizeof(U));
      else
        FreeShared(p);
    }
    template <typename V>
    bool operator==(const SharedAllocator<V, Owner>& other) const {
      return this->Pool() == other.GetOwner().Pool();
    }
    const Owner& GetOwner() const { return *this; }
  };

  // The two allocator forms make control blocks of different sizes: the list
  // keeps blocks of the size first given back, and other sizes are freed.
  void* TakeShared(size_t size) {
    std::lock_guard<std::mutex> l(m_Mutex);
    SharedBlock* block = size == m_SharedSize ? m_SharedHead : nullptr;
    if (block) m_SharedHead = block->next;
    return block;
  }
  void GiveShared(void* p, size_t size) noexcept {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (!m_SharedSize) m_SharedSize = size;
      if (size == m_SharedSize) {
        m_SharedHead = ::new (p) SharedBlock{m_SharedHead};
        return;
      }
    }
    FreeShared(p);
  }
  static void FreeSharedChain(SharedBlock* head) noexcept {
    while (head) {
      SharedBlock* next = head->next;
      FreeShared(head);
      head = next;
    }
  }

  MemoryPool<T> m_Pool;
  SharedBlock* m_SharedHead = nullptr;
  size_t m_SharedSize = 0;  // of the blocks on the second list
  std::mutex m_Mutex;
};

}  // namespace util
}  // namespace i2p

#endif
