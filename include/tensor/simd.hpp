#pragma once

namespace tensor {

// Instruction-set selection for the filters. Every level gives the same
// bits; the one named by the environment variable HALVANE_SIMD (sse2, avx2
// or avx512), else the best one the CPU supports, is active unless a test
// forces another. It is read on first use, which throws std::runtime_error
// when it names no level or one the CPU lacks (and so does every use after).
namespace simd {

enum class Level { sse2, avx2, avx512 };

bool supported(Level level);
// Makes `level` active; false (and nothing changes) when the CPU lacks it.
bool force(Level level);
Level active();
// Back to the level chosen on first use.
void reset();
const char* name(Level level);

}  // namespace simd

}  // namespace tensor
