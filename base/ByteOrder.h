#ifndef BASE_BYTE_ORDER_H
#define BASE_BYTE_ORDER_H

// Unaligned integer loads and stores for wire and file formats.
// memcpy keeps the access well defined on any alignment; compilers turn it
// into a single move.

#include <cstdint>
#include <cstring>

inline void htobuf16(void* buf, uint16_t v) { std::memcpy(buf, &v, 2); }
inline void htobuf32(void* buf, uint32_t v) { std::memcpy(buf, &v, 4); }
inline void htobuf64(void* buf, uint64_t v) { std::memcpy(buf, &v, 8); }

inline uint16_t buf16toh(const void* buf) { uint16_t v; std::memcpy(&v, buf, 2); return v; }
inline uint32_t buf32toh(const void* buf) { uint32_t v; std::memcpy(&v, buf, 4); return v; }
inline uint64_t buf64toh(const void* buf) { uint64_t v; std::memcpy(&v, buf, 8); return v; }

inline void htobe16buf(void* buf, uint16_t v) { htobuf16(buf, __builtin_bswap16(v)); }
inline void htobe32buf(void* buf, uint32_t v) { htobuf32(buf, __builtin_bswap32(v)); }
inline void htobe64buf(void* buf, uint64_t v) { htobuf64(buf, __builtin_bswap64(v)); }

inline uint16_t bufbe16toh(const void* buf) { return __builtin_bswap16(buf16toh(buf)); }
inline uint32_t bufbe32toh(const void* buf) { return __builtin_bswap32(buf32toh(buf)); }
inline uint64_t bufbe64toh(const void* buf) { return __builtin_bswap64(buf64toh(buf)); }

// The hosts we build for are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

inline void htole16buf(void* buf, uint16_t v) { htobuf16(buf, v); }
inline void htole32buf(void* buf, uint32_t v) { htobuf32(buf, v); }
inline void htole64buf(void* buf, uint64_t v) { htobuf64(buf, v); }

inline uint16_t bufle16toh(const void* buf) { return buf16toh(buf); }
inline uint32_t bufle32toh(const void* buf) { return buf32toh(buf); }
inline uint64_t bufle64toh(const void* buf) { return buf64toh(buf); }

#endif
