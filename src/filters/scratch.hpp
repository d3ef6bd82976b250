#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace tensor::detail {

// Scratch memory that each thread keeps between its calls. A block above
// the allocator's mmap threshold is fresh pages, zero-filled by the kernel
// on first touch, every call; that threshold starts low and a process may
// fix it there (dask's nanny does, through MALLOC_TRIM_THRESHOLD_). A
// thread keeps up to kKeptScratch bytes of the blocks it gave back, the
// oldest freed first past that, and frees them all when it ends.
inline constexpr std::size_t kKeptScratch = std::size_t{3} << 25;

// A block of at least `bytes` (the smallest kept one that is enough, or a
// new one of `bytes`), its size in `capacity`. Not zeroed.
void* take_scratch(std::size_t bytes, std::size_t& capacity);
// Back to this thread's keep: `capacity` as take_scratch gave it.
void give_scratch(void* block, std::size_t capacity) noexcept;
// Bytes this thread keeps now.
std::size_t kept_scratch() noexcept;

// An array of scratch, given back when it goes.
template <typename T>
class Scratch {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    Scratch() = default;
    explicit Scratch(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        data_ = static_cast<T*>(take_scratch(count * sizeof(T), capacity_));
    }
    ~Scratch() { reset(); }
    Scratch(Scratch&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    Scratch& operator=(Scratch&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset() noexcept {
        if (data_ != nullptr) give_scratch(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

private:
    T* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace tensor::detail
