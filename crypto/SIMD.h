#ifndef CRYPTO_SIMD_H
#define CRYPTO_SIMD_H

// Which vector code the hot cryptographic loops use. The build never assumes
// more than baseline x86-64: the wider paths are compiled for their own
// functions only and chosen here at run time from what the CPU reports.

// The x86 paths need the compiler's per-function target attribute.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VANTRO_X86_SIMD 1
#else
#define VANTRO_X86_SIMD 0
#endif

// Around the code of the AVX2 path in its own files: every function defined
// between the two is compiled for AVX2, BMI1 and BMI2, nothing else is.
// Include every header a file needs before VANTRO_AVX2_BEGIN, so that no
// inline function shared with other files is compiled for it; only templates
// meant to be instantiated for the path with types of the file's own come
// after it.
#if defined(__clang__)
#define VANTRO_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2\"))), apply_to = function)")
#define VANTRO_AVX2_END _Pragma("clang attribute pop")
#else
#define VANTRO_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define VANTRO_AVX2_END _Pragma("GCC pop_options")
#endif

namespace i2p {
namespace crypto {

// AVX2 stands for AVX2 with BMI1 and BMI2 (Haswell, Zen and later).
enum class SIMDPath { Portable = 0, AVX2 = 1 };

// Whether this build has the path at all and the CPU (and OS) can run it.
bool CPUSupports(SIMDPath path);

// The path in use: the widest the CPU supports unless LimitSIMDPath lowered it.
SIMDPath GetSIMDPath();

// Uses at most `limit` from now on, never more than the CPU supports; gives
// the path now in effect. Every path computes the same bytes; tests use this
// to run each of them, benchmarks to compare them.
SIMDPath LimitSIMDPath(SIMDPath limit);

const char* SIMDPathName(SIMDPath path);

}  // namespace crypto
}  // namespace i2p

#endif
