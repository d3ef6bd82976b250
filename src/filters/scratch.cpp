/*
 * Lends out byte blocks and takes them back into a list that belongs to the calling thread, so no
 * lock is needed. A take removes the block from the list and its size from the running total; a
 * give appends it, then frees from the front while the total exceeds kKeptScratch. A block joins
 * the keep of whichever thread returns it.
 */
#include "scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

namespace tensor::detail {

namespace {

struct Block {
    std::uint8_t* data;
    std::size_t size;
};

// The blocks given back, oldest first.
struct Kept {
    std::vector<Block> blocks;
    std::size_t bytes = 0;
    ~Kept() {
        for (const Block& b : blocks) delete_array(b.data, b.size);
    }
};
thread_local Kept kept;

constexpr std::size_t kSmall = std::size_t{1} << 16;

}  // namespace

void* take_scratch(std::size_t bytes, std::size_t& capacity) {
    Kept& k = kept;
    std::size_t best = k.blocks.size();
    // the smallest that is enough, unless it is far larger: it may be the one a larger take will want
    for (std::size_t i = 0; i < k.blocks.size(); ++i) {
        const std::size_t size = k.blocks[i].size;
        // For 100000 bytes, a kept block of up to 200000 will do; for 1000, kSmall allows up to
        // 66536.
        if (size >= bytes && size - bytes <= std::max(bytes, kSmall) &&
            (best == k.blocks.size() || size < k.blocks[best].size))
            best = i;
    }
    if (best < k.blocks.size()) {
        const Block b = k.blocks[best];
        // Erasing keeps the rest in order of age, which give_scratch relies on.
        k.blocks.erase(k.blocks.begin() + static_cast<std::ptrdiff_t>(best));
        k.bytes -= b.size;
        capacity = b.size;
        return b.data;
    }
    capacity = bytes == 0 ? 1 : bytes;
    return new_array<std::uint8_t>(capacity, /*zero=*/false);
}

void give_scratch(void* block, std::size_t capacity) noexcept {
    auto* data = static_cast<std::uint8_t*>(block);
    Kept& k = kept;
    if (capacity > kKeptScratch) {
        delete_array(data, capacity);
        return;
    }
    try {
        k.blocks.push_back({data, capacity});
    } catch (...) {  // no room to note it: freed instead
        delete_array(data, capacity);
        return;
    }
    k.bytes += capacity;
    std::size_t drop = 0;
    // Stops at the newest block at the latest, as it fits the limit alone.
    while (k.bytes > kKeptScratch) {
        delete_array(k.blocks[drop].data, k.blocks[drop].size);
        k.bytes -= k.blocks[drop].size;
        ++drop;
    }
    k.blocks.erase(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::size_t kept_scratch() noexcept { return kept.bytes; }

}  // namespace tensor::detail
