#ifndef BASE_READ_EXACT_H
#define BASE_READ_EXACT_H

#include <cstddef>
#include <istream>

namespace i2p {
namespace util {

// Reads exactly len bytes into buf; false when the stream ends or fails first.
inline bool ReadExact(std::istream& s, void* buf, size_t len) {
  s.read(static_cast<char*>(buf), static_cast<std::streamsize>(len));
  return s && static_cast<size_t>(s.gcount()) == len;
}

}  // namespace util
}  // namespace i2p

#endif
