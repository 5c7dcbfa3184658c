#ifndef BASE_SCOPE_GUARD_H
#define BASE_SCOPE_GUARD_H

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace i2p {
namespace util {

// Puts an object's bytes back as they were at construction when the scope
// ends, however it ends, so that work done on it in between is discarded.
template <typename T>
class SaveStateHelper {
  static_assert(std::is_trivially_copyable_v<T>, "SaveStateHelper needs a trivially copyable type");

 public:
  explicit SaveStateHelper(T& object) : m_Object(object) { std::memcpy(m_Saved, &object, sizeof(T)); }
  ~SaveStateHelper() { std::memcpy(&m_Object, m_Saved, sizeof(T)); }
  SaveStateHelper(const SaveStateHelper&) = delete;
  SaveStateHelper& operator=(const SaveStateHelper&) = delete;

 private:
  T& m_Object;
  alignas(T) uint8_t m_Saved[sizeof(T)];
};

// Calls the stored callable when the scope ends, also on exceptions.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : m_F(std::move(f)) {}
  ~Defer() { m_F(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F m_F;
};

}  // namespace util
}  // namespace i2p

#endif
