#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernels.hpp"
#include "tensor/simd.hpp"

namespace tensor::simd {

namespace {

constexpr Level kLevels[] = {Level::sse2, Level::avx2, Level::avx512};

Level best() {
    if (supported(Level::avx512)) return Level::avx512;
    if (supported(Level::avx2)) return Level::avx2;
    return Level::sse2;
}

const KernelTable* table_of(Level level) {
    switch (level) {
        case Level::avx512: return &avx512::table;
        case Level::avx2: return &avx2::table;
        case Level::sse2: break;
    }
    return &sse2::table;
}

std::string levels_of_this_cpu() {
    std::string out;
    for (Level level : kLevels) {
        if (!supported(level)) continue;
        if (!out.empty()) out += ", ";
        out += name(level);
    }
    return out;
}

// HALVANE_SIMD (unset or empty: the best level) is refused, not ignored,
// when it names no level or one the CPU lacks: a run that asked for a path
// must not quietly take another.
Level from_environment() {
    const char* value = std::getenv("HALVANE_SIMD");
    if (value == nullptr || *value == '\0') return best();
    const std::string quoted = "HALVANE_SIMD is \"" + std::string(value) + "\"";
    for (Level level : kLevels) {
        if (std::string_view(value) != name(level)) continue;
        if (supported(level)) return level;
        throw std::runtime_error(quoted + ", but this CPU lacks " + name(level) + " (it has " + levels_of_this_cpu() +
                                 ")");
    }
    throw std::runtime_error(quoted + ", which is not an instruction set: use sse2, avx2 or avx512 (this CPU has " +
                             levels_of_this_cpu() + ")");
}

Level first_choice() {
    static const Level level = from_environment();
    return level;
}

// halvane._core runs kernels on many threads without the interpreter lock:
// the first use is a static initialisation, which C++ makes thread-safe
// (a throw leaves it to the next use), and a level forced later is atomic.
std::atomic<Level>& current() {
    static std::atomic<Level> level{first_choice()};
    return level;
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
    current().store(level);
    return true;
}

Level active() { return current().load(); }

void reset() { current().store(first_choice()); }

const char* name(Level level) {
    switch (level) {
        case Level::avx512: return "avx512";
        case Level::avx2: return "avx2";
        case Level::sse2: break;
    }
    return "sse2";
}

const KernelTable& kernels() { return *table_of(current().load(std::memory_order_relaxed)); }

}  // namespace tensor::simd
