#include "kernels.hpp"
#include "tensor/filters.hpp"

namespace tensor::simd {

namespace {

Level best() {
    if (supported(Level::avx512)) return Level::avx512;
    if (supported(Level::avx2)) return Level::avx2;
    return Level::sse2;
}

const KernelTable* table_of(Level level) {
    switch (level) {
        case Level::avx512: return &avx512_kernels;
        case Level::avx2: return &avx2_kernels;
        case Level::sse2: break;
    }
    return &sse2_kernels;
}

// Picked on first use; the module runs under the interpreter lock and the
// tests on one thread, so no lock is needed.
struct Active {
    Level level = best();
    const KernelTable* table = table_of(level);
};

Active& current() {
    static Active active;
    return active;
}

}  // namespace

bool supported(Level level) {
    __builtin_cpu_init();
    switch (level) {
        case Level::avx512: return __builtin_cpu_supports("avx512f");
        case Level::avx2: return __builtin_cpu_supports("avx2");
        case Level::sse2: return true;
    }
    return false;
}

bool force(Level level) {
    if (!supported(level)) return false;
    current() = Active{level, table_of(level)};
    return true;
}

Level active() { return current().level; }

void reset() { force(best()); }

const char* name(Level level) {
    switch (level) {
        case Level::avx512: return "avx512";
        case Level::avx2: return "avx2";
        case Level::sse2: break;
    }
    return "sse2";
}

const KernelTable& kernels() { return *current().table; }

}  // namespace tensor::simd
