#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tensor {

namespace detail {

// Arrays of a huge page or more start on a huge-page boundary and ask the
// kernel for transparent huge pages over all of their memory (as numpy
// does for its large arrays): with 4 KiB pages a fresh image costs one
// page fault per 1024 floats, and the hint only ever covers whole aligned
// 2 MiB pages. Smaller arrays take plain array new. Only a hint: if the
// kernel declines, nothing changes.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

template <typename T>
bool huge_array(std::size_t count) {
    return count >= kHugePage / sizeof(T);
}

template <typename T>
T* new_array(std::size_t count, bool zero) {
    if (!huge_array<T>(count)) return zero ? new T[count]() : new T[count];
    T* data = zero ? new (std::align_val_t{kHugePage}) T[count]() : new (std::align_val_t{kHugePage}) T[count];
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(data, count * sizeof(T), MADV_HUGEPAGE);
#endif
    return data;
}

// The deallocation that matches new_array for the same count.
template <typename T>
void delete_array(T* data, std::size_t count) noexcept {
    static_assert(std::is_trivially_destructible_v<T>, "arrays are freed without running destructors");
    if (huge_array<T>(count))
        ::operator delete[](data, std::align_val_t{kHugePage});
    else
        delete[] data;
}

}  // namespace detail

// Number of elements of a shape. The count must fit a signed 32-bit int;
// a negative size or a count beyond that range is refused as an invalid
// array length, before anything is allocated.
inline int element_count(int rank, const int* dims) {
    bool empty = false;
    for (int a = 0; a < rank; ++a) {
        if (dims[a] < 0) throw std::bad_array_new_length();
        if (dims[a] == 0) empty = true;
    }
    if (empty) return 0;
    std::int64_t count = 1;
    for (int a = 0; a < rank; ++a) {
        count *= dims[a];  // both factors < 2^31: no overflow in 64 bits
        if (count > std::numeric_limits<int>::max()) throw std::bad_array_new_length();
    }
    return static_cast<int>(count);
}

// Tag of the constructor that leaves the elements unwritten, for callers
// that write every one of them before the tensor is handed out.
struct Uninitialized {};
inline constexpr Uninitialized uninitialized{};

// An N-dimensional row-major array. rank_ 0 is a scalar (no dims_, one
// element); rank_ -1 with both arrays null is the null tensor, the state
// of a moved-from tensor.
template <typename T>
class Tensor {
public:
    int rank_ = 0;
    int* dims_ = nullptr;
    T* data_ = nullptr;

    // Scalar tensor. Elements are zero-filled by every constructor so that
    // no uninitialised memory is ever read back.
    Tensor() : data_(detail::new_array<T>(1, /*zero=*/true)) {}

    Tensor(int rank, const int* dims) {
        if (rank < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        if (rank == 0) {
            data_ = detail::new_array<T>(1, /*zero=*/true);
            return;
        }
        if (dims == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
        allocate(rank, dims);
    }

    Tensor(int rows, int cols) {
        const int dims[2] = {rows, cols};
        allocate(2, dims);
    }

    Tensor(int rank, const int* dims, Uninitialized) {
        if (rank <= 0 || dims == nullptr) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        allocate(rank, dims, /*zero=*/false);
    }

    Tensor(int rows, int cols, Uninitialized) {
        const int dims[2] = {rows, cols};
        allocate(2, dims, /*zero=*/false);
    }

    Tensor(const Tensor& other) : rank_(other.rank_) {
        if (other.data_ == nullptr) {  // copy of the null tensor
            rank_ = -1;
            return;
        }
        if (rank_ > 0) {
            allocate(rank_, other.dims_, /*zero=*/false);  // every element is copied below
        } else {
            data_ = detail::new_array<T>(1, /*zero=*/true);
        }
        std::copy(other.data_, other.data_ + length(), data_);
    }

    Tensor(Tensor&& other) noexcept : rank_(other.rank_), dims_(other.dims_), data_(other.data_) {
        other.rank_ = -1;
        other.dims_ = nullptr;
        other.data_ = nullptr;
    }

    Tensor& operator=(Tensor&& other) noexcept {
        if (this != &other) {
            release();
            rank_ = other.rank_;
            dims_ = other.dims_;
            data_ = other.data_;
            other.rank_ = -1;
            other.dims_ = nullptr;
            other.data_ = nullptr;
        }
        return *this;
    }

    Tensor& operator=(const Tensor& other) {
        if (this != &other) *this = Tensor(other);
        return *this;
    }

    ~Tensor() { release(); }

    // Storage for a Tensor object starts zeroed. An embedding that allocates
    // the object first and constructs it later (or never, if its user skips
    // the constructor) then finds rank 0 and no arrays, never stale bits.
    static void* operator new(std::size_t size) {
        void* storage = ::operator new(size);
        std::memset(storage, 0, size);
        return storage;
    }
    static void operator delete(void* storage) noexcept { ::operator delete(storage); }

    int rank() const { return rank_; }

    int length() const {
        if (rank_ <= 0) return 1;
        int count = 1;  // validated when the shape was built: cannot overflow
        for (int a = 0; a < rank_; ++a) count *= dims_[a];
        return count;
    }

    // Unchecked row-major offset; the caller keeps every index in range.
    std::size_t offset(const int* idx) const {
        std::size_t off = 0;
        for (int a = 0; a < rank_; ++a)
            off = off * static_cast<std::size_t>(dims_[a]) + static_cast<std::size_t>(idx[a]);
        return off;
    }

    template <typename... Idx>
    T& operator()(Idx... idx) {
        return data_[checked_offset(idx...)];
    }

    template <typename... Idx>
    const T& operator()(Idx... idx) const {
        return data_[checked_offset(idx...)];
    }

private:
    void allocate(int rank, const int* dims, bool zero = true) {
        const int count = element_count(rank, dims);
        std::unique_ptr<int[]> shape(new int[rank]);
        std::copy(dims, dims + rank, shape.get());
        data_ = detail::new_array<T>(static_cast<std::size_t>(count), zero);
        rank_ = rank;
        dims_ = shape.release();
    }

    void release() noexcept {
        if (data_ != nullptr) detail::delete_array(data_, static_cast<std::size_t>(length()));
        rank_ = -1;
        data_ = nullptr;
        delete[] dims_;
        dims_ = nullptr;
    }

    template <typename... Idx>
    std::size_t checked_offset(Idx... idx) const {
        if (static_cast<int>(sizeof...(Idx)) != rank_) throw std::runtime_error("Error: incorrect number of indexes");
        if constexpr (sizeof...(Idx) == 0) {
            return 0;
        } else {
            const int indices[] = {static_cast<int>(idx)...};
            return offset(indices);
        }
    }
};

}  // namespace tensor
