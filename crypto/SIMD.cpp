#include "crypto/SIMD.h"

#include <atomic>

namespace i2p {
namespace crypto {

namespace {

SIMDPath Widest() {
  return CPUSupports(SIMDPath::AVX2) ? SIMDPath::AVX2 : SIMDPath::Portable;
}

std::atomic<int>& Current() {
  static std::atomic<int> path{int(Widest())};
  return path;
}

}  // namespace

bool CPUSupports(SIMDPath path) {
  switch (path) {
    case SIMDPath::Portable:
      return true;
    case SIMDPath::AVX2:
#if VANTRO_X86_SIMD
      // also true only when the OS saves the 256-bit registers; every CPU
      // with AVX2 so far has BMI1 and BMI2, which the path uses as well
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2");
#else
      return false;
#endif
  }
  return false;
}

SIMDPath GetSIMDPath() { return SIMDPath(Current().load(std::memory_order_relaxed)); }

SIMDPath LimitSIMDPath(SIMDPath limit) {
  SIMDPath path = CPUSupports(limit) ? limit : SIMDPath::Portable;
  Current().store(int(path), std::memory_order_relaxed);
  return path;
}

const char* SIMDPathName(SIMDPath path) {
  return path == SIMDPath::AVX2 ? "avx2" : "portable";
}

}  // namespace crypto
}  // namespace i2p
