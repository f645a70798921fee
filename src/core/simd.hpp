// Portable short vectors for the hot loops: GCC vector types, unaligned loads
// and stores, and the attribute that builds a function once per instruction
// set and picks the copy at load time.
//
// Every kernel written with these keeps each lane's arithmetic in the order of
// the scalar code, so every build and every clone gives bit-identical results.
#pragma once
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VX_CLONES __attribute__((target_clones("avx2", "default")))
// For kernels written on 16-lane vectors, which AVX-512 holds in one register.
#define VX_CLONES_WIDE __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VX_CLONES
#define VX_CLONES_WIDE
#endif

// The vector helpers are internal and always inlined: the vector ABI note GCC
// emits for them concerns no real call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vx::simd {

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));
constexpr uint64_t kLanes = 8;

template <class V, class T>
inline __attribute__((always_inline)) V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V, class T>
inline __attribute__((always_inline)) void store(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
inline __attribute__((always_inline)) v8f load(const float* p) { return load<v8f>(p); }

}  // namespace vx::simd
