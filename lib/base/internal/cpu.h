// What the processor offers beyond the instruction set the code is compiled for, for the loops
// that have a vector form.
#pragma once

namespace velnor::base::internal {

// Whether the processor has AVX2 (never off x86). Asked once, on first use, which may come
// from a static initializer of any file.
inline bool HasAVX2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace velnor::base::internal
