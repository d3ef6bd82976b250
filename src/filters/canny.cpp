#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "bands.hpp"
#include "checks.hpp"
#include "class_map.hpp"
#include "gaussian.hpp"
#include "kernels.hpp"
#include "part_deal.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace tensor {

namespace {

// The pixel of an axis of n >= 1 pixels that position i (negative, or n
// and beyond, outside the image) shows under `border`; -1 for a zero.
long long source_index(long long i, long long n, Border border) {
    if (i >= 0 && i < n) return i;
    switch (border) {
        case Border::replicate: return i < 0 ? 0 : n - 1;
        case Border::reflect: {
            if (n == 1) return 0;
            const long long period = 2 * (n - 1);  // mirrored about 0 and n - 1, again and again
            long long k = i % period;
            if (k < 0) k += period;
            return k >= n ? period - k : k;
        }
        case Border::constant:
        case Border::valid: break;
    }
    return -1;
}

// Rows of the image padded by `pad` pixels on every side, as float, made on
// demand: the fused chain reads its input a band at a time.
class PaddedRows {
public:
    PaddedRows(SourceImage in, Border border, std::size_t pad)
        : in_(in), border_(border), pad_(pad), width_(in.cols + 2 * pad), left_(pad), right_(pad) {
        const auto n = static_cast<long long>(in.cols), p = static_cast<long long>(pad);
        for (long long c = 0; c < p; ++c) {
            left_[c] = source_index(c - p, n, border);
            right_[c] = source_index(n + c, n, border);
        }
    }

    std::size_t width() const { return width_; }

    // Padded rows [first, first + count), width() floats each.
    void fill(std::size_t first, std::size_t count, float* to) const {
        const std::size_t cols = in_.cols;
        for (std::size_t r = 0; r < count; ++r, to += width_) {
            const long long source = source_index(static_cast<long long>(first + r) - static_cast<long long>(pad_),
                                                  static_cast<long long>(in_.rows), border_);
            if (source < 0) {
                std::fill(to, to + width_, 0.0f);
                continue;
            }
            float* centre = to + pad_;
            const auto at = static_cast<std::size_t>(source) * cols;
            switch (in_.pixel) {
                case SourceImage::Pixel::float32:
                    std::memcpy(centre, static_cast<const float*>(in_.data) + at, cols * sizeof(float));
                    break;
                case SourceImage::Pixel::uint8:
                    simd::kernels().widen_bytes(static_cast<const std::uint8_t*>(in_.data) + at, centre, cols);
                    break;
                case SourceImage::Pixel::uint16:
                    simd::kernels().widen_words(static_cast<const std::uint16_t*>(in_.data) + at, centre, cols);
                    break;
            }
            for (std::size_t c = 0; c < pad_; ++c) {
                to[c] = left_[c] < 0 ? 0.0f : centre[left_[c]];
                centre[cols + c] = right_[c] < 0 ? 0.0f : centre[right_[c]];
            }
        }
    }

private:
    SourceImage in_;
    Border border_;
    std::size_t pad_, width_;
    std::vector<long long> left_, right_;  // the pixel each pad column shows, -1 for a zero
};

}  // namespace

void canny(ImageView in, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    canny(SourceImage{in.data, in.rows, in.cols}, Border::valid, out, low, high, times, options, stop);
}

void canny(SourceImage in, Border border, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    canny(in, border, EdgeMap{out.data, out.rows, out.cols}, low, high, times, options, stop);
}

namespace {

// With more threads than one, the rows are cut into up to this many shares
// a thread, of at least kShareRows rows when the image has enough. A share
// that follows the one above on its thread costs only the join of their
// border, so they can be small: the call ends with the last share taken,
// and on 15 threads shares of 32 to 36 rows took 10 to 15% off a 1920x1080
// or 4096x4096 call against shares of 64 to 72, and 3 to 6% on two.
constexpr std::size_t kSharesPerThread = 16;
constexpr std::size_t kShareRows = 32;

// Where a band's input and blur levels take more than kCachedBandBytes
// (wide images), they are not kept in the core's cache from band to band
// anyway: each thread's buffers then hold kBandsABuffer bands, and the rows
// a band keeps from the last move up only when the next would not fit.
// Narrower bands stay in the cache best in buffers of one band.
constexpr std::size_t kCachedBandBytes = 384 * 1024;
constexpr std::size_t kBandsABuffer = 4;

// Runs work(0) .. work(count - 1), each on a thread of its own: work(0) on
// the caller's, the others on kept workers. Only the caller asks `stop`;
// the others see its answer (or another's failure) through a flag, between
// their bands. The first failure other than a stop is rethrown once all are
// done.
template <typename Work>
void in_parallel(std::size_t count, const StopToken& stop, Work&& work) {
    if (count == 1) {
        work(0, stop);
        return;
    }
    struct Shared {
        const StopToken* outer;
        std::atomic<bool> stopped{false};
        std::mutex lock;
        std::condition_variable finished;
        std::size_t running = 0;
        std::exception_ptr failure, stopped_by;
    } shared;
    shared.outer = &stop;
    const StopToken theirs{
        [](void* self) { return static_cast<Shared*>(self)->stopped.load(std::memory_order_relaxed); }, &shared};
    const StopToken mine{[](void* self) {
                             auto* s = static_cast<Shared*>(self);
                             if (s->stopped.load(std::memory_order_relaxed)) return true;
                             if (!s->outer->requested()) return false;
                             s->stopped.store(true, std::memory_order_relaxed);
                             return true;
                         },
                         &shared};
    auto failed = [&](std::exception_ptr e, bool is_stop) {
        const std::lock_guard<std::mutex> hold(shared.lock);
        shared.stopped.store(true, std::memory_order_relaxed);
        if (is_stop) {
            if (!shared.stopped_by) shared.stopped_by = e;
        } else if (!shared.failure) {
            shared.failure = e;
        }
    };
    auto run = [&](std::size_t i, const StopToken& token) {
        try {
            work(i, token);
        } catch (const Stopped&) {
            failed(std::current_exception(), true);
        } catch (...) {
            failed(std::current_exception(), false);
        }
    };
    // A worker's job holds one pointer, so that the job lives inside its
    // std::function: freeing it once the caller may have returned would be
    // heap work behind the caller's back, which a fork at that moment can
    // leave locked in the child (the sanitizers' allocator has no fork
    // handler). The others take the indices 1 .. count - 1 as they start.
    struct Others {
        decltype(run)& share;
        const StopToken& theirs;
        Shared& shared;
        std::atomic<std::size_t> next{1};
    } others{run, theirs, shared};
    try {
        {
            const std::lock_guard<std::mutex> hold(shared.lock);
            shared.running = count - 1;
        }
        try {
            detail::run_on_workers(count - 1, [o = &others] {
                o->share(o->next.fetch_add(1), o->theirs);
                // the last touch of `others`: the caller may return once it sees this
                const std::lock_guard<std::mutex> hold(o->shared.lock);
                --o->shared.running;
                o->shared.finished.notify_all();
            });
        } catch (...) {
            const std::lock_guard<std::mutex> hold(shared.lock);
            shared.running = 0;  // none was queued
            throw;
        }
    } catch (...) {
        failed(std::current_exception(), false);
    }
    if (!shared.stopped.load()) run(0, mine);
    // Ctrl-C is seen only here: keep asking while the others finish.
    {
        std::unique_lock<std::mutex> hold(shared.lock);
        while (shared.running != 0) {
            if (shared.finished.wait_for(hold, std::chrono::milliseconds(20)) == std::cv_status::timeout &&
                !shared.stopped.load()) {
                hold.unlock();
                const bool asked = stop.requested();
                hold.lock();
                if (asked) {
                    shared.stopped.store(true);
                    if (!shared.stopped_by) shared.stopped_by = std::make_exception_ptr(Stopped());
                }
            }
        }
    }
    if (shared.failure) std::rethrow_exception(shared.failure);
    if (shared.stopped_by) std::rethrow_exception(shared.stopped_by);
}

// A page, in bytes and in floats.
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kPageFloats = kPageBytes / sizeof(float);

// Past this, a thread's band buffers are weighed against two whole images.
constexpr std::size_t kKeptLevelsBytes = std::size_t{64} << 20;

// Blur levels 1 .. levels of the padded image (rows x width, read in place
// or made by `padded` into the first buffer), one after the other over the
// whole image, alternating between the two buffers. Returns the last, of
// (rows - 4 * levels) x (width - 4 * levels). The rows of each level are
// shared among `threads` threads.
const float* blur_levels(SourceImage in, const PaddedRows& padded, bool in_place, std::size_t rows, std::size_t width,
                         int levels, std::size_t threads, detail::Scratch<float> (&buffers)[2], const StopToken& stop) {
    // rows [0, count) of a level, split among the threads a slice each, a
    // band of rows between two looks at `stop`
    auto shared_rows = [&](std::size_t count, auto&& make) {
        const std::size_t share = std::min(threads, count);
        in_parallel(share, stop, [&](std::size_t thread, const StopToken& halt) {
            const std::size_t end = count * (thread + 1) / share;
            for (std::size_t r = count * thread / share; r < end; r += detail::kBandRows) {
                stop_if_requested(halt);
                make(r, std::min(detail::kBandRows, end - r));
            }
        });
    };
    const float* src = static_cast<const float*>(in.data);
    if (!in_place) {
        buffers[0] = detail::Scratch<float>(rows * width);
        float* to = buffers[0].get();
        shared_rows(rows, [&](std::size_t r, std::size_t n) { padded.fill(r, n, to + r * width); });
        src = to;
    }
    const detail::GaussianKernel gaussian;
    const simd::KernelTable& k = simd::kernels();
    std::size_t src_rows = rows, src_cols = width;
    for (int l = 1; l <= levels; ++l) {
        const std::size_t dst_rows = src_rows - 4, dst_cols = src_cols - 4;
        detail::Scratch<float>& buffer = buffers[l % 2];
        if (buffer.get() == nullptr) buffer = detail::Scratch<float>(dst_rows * dst_cols);
        float* dst = buffer.get();
        shared_rows(dst_rows, [&](std::size_t r, std::size_t n) {
            k.conv(src + r * src_cols, src_cols, gaussian.taps, 5, 5, dst + r * dst_cols, n, dst_cols);
        });
        src = dst;
        src_rows = dst_rows;
        src_cols = dst_cols;
    }
    return src;
}

// Phase times, when asked for: a clock that adds the time since its last
// lap to the phase named, or does nothing at all without a record.
std::atomic<bool> timing_phases{false};
thread_local CannyPhases last_phases;

long long clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PhaseClock {
public:
    explicit PhaseClock(CannyPhases* record) : record_(record), last_(record ? clock_ns() : 0) {}
    void lap(long long CannyPhases::*phase) {
        if (record_ == nullptr) return;
        const long long now = clock_ns();
        record_->*phase += now - last_;
        last_ = now;
    }

private:
    CannyPhases* record_;
    long long last_;
};

// The chain, its caller's share timed into `phases` unless that is null.
void run_chain(SourceImage in, Border border, EdgeMap out, double low, double high, int times, CannyOptions options,
               CannyPhases* phases, const StopToken& stop) {
    auto clock_of = [&](std::size_t thread) { return PhaseClock(thread == 0 ? phases : nullptr); };
    if (times < 1) throw std::invalid_argument("canny: times must be >= 1");
    if (options.threads < 1) throw std::invalid_argument("canny: threads must be >= 1");
    if (options.scale == Scale::quantile && !(low >= 0.0 && low <= high && high <= 1.0))
        throw std::invalid_argument("canny: quantiles must satisfy 0 <= low <= high <= 1");
    const long long shrink = static_cast<long long>(chain_shrink(times));
    const ImageSpan size{nullptr, out.rows, out.cols};
    if (border == Border::valid)
        detail::require_size(size, static_cast<long long>(in.rows) - shrink, static_cast<long long>(in.cols) - shrink);
    else
        detail::require_size(size, static_cast<long long>(in.rows), static_cast<long long>(in.cols));
    const std::size_t rows = out.rows, cols = out.cols;
    if (rows == 0 || cols == 0) return;

    // A float image read with no border is read in place; anything else is
    // converted and padded a band at a time. Either way the blur reads
    // `width` columns, of which it leaves cols + 2.
    const bool in_place = border == Border::valid && in.pixel == SourceImage::Pixel::float32;
    // a blur of integer pixels holds no inf or NaN
    const bool integer = in.pixel != SourceImage::Pixel::float32;
    const PaddedRows padded(in, border, border == Border::valid ? 0 : chain_margin(times));
    const std::size_t width = in_place ? in.cols : padded.width();

    const detail::GaussianKernel gaussian;
    const float* taps = gaussian.taps;
    const simd::KernelTable& k = simd::kernels();
    constexpr std::size_t kBand = detail::kBandRows;

    // The rows are cut into shares, each made whole by one thread, a band
    // at a time. With more threads than one there are a few shares a
    // thread, dealt in runs: each thread goes down a run of its own, and
    // one that is done takes the later half of what is left of another's.
    // A thread that starts late or runs on a busy core then makes fewer,
    // and the others do not wait for it. A share that follows the one
    // above on the same thread carries its rows on; any other costs a few
    // rows made twice. The same number a thread: with one share more than
    // threads (16 for 15), one thread would make two while the rest wait.
    const std::size_t threads = std::min(static_cast<std::size_t>(options.threads), rows);
    const std::size_t parts =
        threads * std::clamp<std::size_t>(rows / (threads * kShareRows), 1, threads == 1 ? 1 : kSharesPerThread);
    auto part_start = [&](std::size_t i) { return rows * i / parts; };
    auto each_part = [&](auto&& work, auto&& done) {
        detail::PartDeal deal(parts, threads);
        in_parallel(threads, stop, [&](std::size_t thread, const StopToken& halt) {
            for (std::size_t part = deal.first(thread); part != detail::PartDeal::kNone; part = deal.next(thread, part))
                work(thread, part, deal, halt);
            done(thread);
        });
    };
    const auto nothing_more = [](std::size_t) {};

    // Blur and gradient magnitude, band by band: a band of magnitude rows
    // needs 2 more blurred rows, and each blur level 4 more of the one
    // below. Those extra rows are the next band's first ones, so each
    // thread's bands carry them down rather than make them twice.
    const std::size_t band_rows = detail::kCachedBandRows;
    const std::size_t most = std::min(band_rows, rows - part_start(parts - 1) + 1);  // the tallest band
    // the rows blur level l (1 .. times) makes beyond a band's own
    auto extra_rows = [&](int l) { return kSobelShrink + blur_shrink(times - l); };
    const std::size_t level_rows = most + extra_rows(1);
    // the input buffer's rows (each level's has 4 fewer than the one below)
    const std::size_t band_bytes = (level_rows + 4) * width * sizeof(float) * (static_cast<std::size_t>(times) + 1);
    const std::size_t bands_a_buffer = band_bytes > kCachedBandBytes ? kBandsABuffer : 1;
    const std::size_t input_rows = bands_a_buffer * (level_rows + 4);

    // Those buffers grow as times squared (a band's first level makes 4 *
    // times rows more than the band): at times=400 a 4000-column image
    // would want 57 GB a thread. Past two whole blurred images, the levels
    // below the last are made over the whole image, one after the other in
    // two buffers, and the chain goes on from the last as from a float image
    // blurred once. Each blurred value is made as a band would make it.
    if (times > 1) {
        const std::size_t kept_bytes = threads * bands_a_buffer * band_bytes;
        const std::size_t whole_bytes = 2 * (rows + static_cast<std::size_t>(shrink)) * width * sizeof(float);
        if (kept_bytes > std::max(whole_bytes, kKeptLevelsBytes)) {
            detail::Scratch<float> blurred[2];
            const std::size_t blurred_rows = rows + kSobelShrink + blur_shrink(1);
            const std::size_t blurred_cols = cols + kSobelShrink + blur_shrink(1);
            PhaseClock clock(phases);
            const float* level = blur_levels(in, padded, in_place, rows + static_cast<std::size_t>(shrink), width,
                                             times - 1, threads, blurred, stop);
            clock.lap(&CannyPhases::blur);
            run_chain(SourceImage{level, blurred_rows, blurred_cols}, Border::valid, out, low, high, 1, options, phases,
                      stop);
            return;
        }
    }
    struct alignas(64) Buffers {                    // each thread's alone in its cache lines
        std::vector<detail::Scratch<float>> level;  // one a blur level
        std::vector<float*> level_at;               // where each level's rows start in it
        detail::Scratch<float> input;
        detail::Scratch<float> ring;          // a band of magnitudes under absolute thresholds
        detail::Scratch<std::uint64_t> live;  // of each ring row, the Sobel's vectors not cut
        // The band after the last one (rows [next, ...)) needs the last
        // one's bottom rows of input and of each level: they are kept, not
        // made again. The last band started at row `at` of each buffer.
        std::size_t next = 0, last_rows = 0, at = 0;
        bool carried = false;
        detail::Scratch<std::uint64_t> strong;  // the strong cells' bits of the rows being classed
        // The share whose last row waits to be classed until the share
        // below, this thread's next, has made its first band.
        std::size_t pending = detail::PartDeal::kNone;
    };
    std::vector<Buffers> buffers(threads);

    // Gradient suppression needs each pixel's direction until its row is
    // classed: one byte, kept in the class map's cells.
    const bool directed = options.suppression == Suppression::gradient;
    const bool relative = options.scale == Scale::relative;
    detail::ClassMap classes(rows, cols);
    std::vector<detail::ClassMap::Tracker> trackers(parts);
    // A new byte map takes each band's edges as soon as they are classed,
    // while the band is still in the cache; the rest get theirs in a pass at
    // the end.
    const bool emitting = out.fresh && out.pixel == EdgeMap::Pixel::uint8;
    if (emitting) classes.emit_to(static_cast<std::uint8_t*>(out.data), out.on);

    // Absolute thresholds need nothing of the whole image: each band is
    // suppressed and classed as soon as the magnitudes below it exist, and
    // only a band of magnitudes (with the rows around it) is kept. The
    // other scales need every magnitude first, kept in a float output or
    // in a scratch image.
    const bool whole = options.scale != Scale::absolute;
    detail::Scratch<float> scratch;
    float* magnitudes = nullptr;
    if (whole) {
        if (out.pixel == EdgeMap::Pixel::float32) {
            magnitudes = static_cast<float*>(out.data);
        } else {
            scratch = detail::Scratch<float>(rows * cols);
            magnitudes = scratch.get();
        }
    }

    // Under absolute thresholds a magnitude below low is no edge, and as a
    // neighbour it only meets magnitudes at or above low, larger than it and
    // than 0 alike: the Sobel may write 0 (and any code) for it, found by
    // its square without a square root.
    const float under = whole ? 0.0f : simd::least_square_reaching(static_cast<float>(low));

    // Magnitude rows [r0, r0 + n) into `to`, the direction codes into their
    // class cells unless `codes` is false. n <= most.
    const std::size_t live_stride = simd::live_words(cols);
    auto gradient = [&](Buffers& b, std::size_t r0, std::size_t n, float* to, bool codes, std::uint64_t* live,
                        PhaseClock& watch, const StopToken& halt) {
        if (b.level.empty()) {
            if (!in_place) b.input = detail::Scratch<float>(input_rows * width);
            // Each level's rows start three quarters of a page on (mod 4096
            // bytes) from those of the one it reads: else a load ahead of a
            // store just made can match it in the low 12 address bits and
            // wait for it, as rows 16 KB apart do all the time. (At 4096
            // columns a quarter of a page made the blur 20% slower, half a
            // page 4%.)
            const float* below = in_place ? static_cast<const float*>(in.data) : b.input.get();
            for (int l = 1; l <= times; ++l) {
                b.level.emplace_back((input_rows - 4) * (width - 4) + kPageFloats);
                float* raw = b.level.back().get();
                const auto apart = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(raw) -
                                                            reinterpret_cast<std::uintptr_t>(below)) %
                                   kPageBytes;
                float* start = raw + (kPageBytes + 3 * kPageBytes / 4 - apart) % kPageBytes / sizeof(float);
                b.level_at.push_back(start);
                below = start;
            }
        }
        const bool go_on = b.carried && b.next == r0;
        // The band goes on below the rows it keeps from the last one, where
        // they are, until the buffers are full; then those rows move up,
        // all but the first few of each buffer, which the level above (the
        // Sobel: none) does not read when it takes its own kept rows over.
        const std::size_t kept_at = b.at + b.last_rows;
        auto move_up = [&](float* buffer, int level, std::size_t kept, std::size_t row_floats) {
            const std::size_t unread = level < times ? extra_rows(level + 1) : 0;
            std::memmove(buffer + unread * row_floats, buffer + (kept_at + unread) * row_floats,
                         (kept - unread) * row_floats * sizeof(float));
        };
        const bool move = go_on && kept_at + n + static_cast<std::size_t>(shrink) > input_rows;
        const std::size_t at = go_on && !move ? kept_at : 0;
        b.at = at;
        const float* src;
        if (in_place) {
            src = static_cast<const float*>(in.data) + r0 * width;
        } else {
            stop_if_requested(halt);
            watch.lap(&CannyPhases::widen);
            const std::size_t kept = go_on ? static_cast<std::size_t>(shrink) : 0;
            float* input = b.input.get();
            if (move) move_up(input, 0, kept, width);
            padded.fill(r0 + kept, n + static_cast<std::size_t>(shrink) - kept, input + (at + kept) * width);
            src = input + at * width;
            watch.lap(&CannyPhases::widen);
        }
        std::size_t src_cols = width;
        for (int l = 1; l <= times; ++l) {
            stop_if_requested(halt);
            // rows [r0, r0 + n + extra) of this level; the first `kept` are the last band's
            const std::size_t extra = extra_rows(l), dst_cols = src_cols - 4;
            const std::size_t kept = go_on ? extra : 0;
            float* dst = b.level_at[static_cast<std::size_t>(l - 1)];
            if (move) move_up(dst, l, kept, dst_cols);
            dst += at * dst_cols;
            k.conv(src + kept * src_cols, src_cols, taps, 5, 5, dst + kept * dst_cols, n + extra - kept, dst_cols);
            src = dst;
            src_cols = dst_cols;
        }
        b.next = r0 + n;
        b.last_rows = n;
        b.carried = true;
        watch.lap(&CannyPhases::blur);
        const float m = codes && directed
                            ? k.sobel_directions(src, src_cols, to, classes.scratch_row(r0), classes.stride(), n, cols,
                                                 under, integer, relative, live, live_stride)
                            : k.sobel_magnitude(src, src_cols, to, n, cols);
        watch.lap(&CannyPhases::sobel);
        return m;
    };

    float lo = static_cast<float>(low), hi = static_cast<float>(high), factor = 1.0f;
    // Suppresses and classes rows [first, last), whose magnitudes start at
    // `at` (with the rows above and below them around it), seeds them and
    // grows the edges through them. The strong cells' bits go to `strong`,
    // room for most_classed rows, and the seeds come from them.
    const bool interior = rows >= 3 && cols >= 3;
    const std::size_t words = classes.strong_words();
    const std::size_t most_classed = std::max(kBand, band_rows + 1);
    auto classify = [&](detail::ClassMap::Tracker& tracker, std::uint64_t* strong, std::size_t first, std::size_t last,
                        const float* at, const std::uint64_t* live, PhaseClock& watch, const StopToken& halt) {
        // the border rows, and all of an image under 3x3, are suppressed to 0
        const std::uint8_t zero = 0.0f >= hi   ? detail::kClassStrong
                                  : 0.0f >= lo ? detail::kClassWeak
                                               : detail::kClassNone;
        const std::size_t a = interior ? std::max<std::size_t>(first, 1) : last;
        const std::size_t b = interior ? std::max(a, std::min(last, rows - 1)) : last;
        for (std::size_t r = first; r < last; ++r)
            if (r < a || r >= b) std::memset(classes.scratch_row(r), zero, cols);
        if (a < b)
            k.suppress_classify_rows(at + (a - first) * cols, classes.scratch_row(a), classes.stride(), cols, b - a,
                                     directed, relative, factor, lo, hi, strong, words,
                                     live == nullptr ? nullptr : live + (a - first) * live_stride, live_stride);
        watch.lap(&CannyPhases::classify);
        for (std::size_t r = first; r < last; ++r) {
            if (r >= a && r < b)
                classes.seed(r, strong + (r - a) * words, tracker);
            else if (zero == detail::kClassStrong)
                classes.seed(r, tracker);
        }
        classes.grow(tracker, last, halt);
        watch.lap(&CannyPhases::track);
        if (emitting) {
            classes.emit(tracker, first, last);
            watch.lap(&CannyPhases::output);
        }
    };

    // Edges that reach across the border between two shares are grown
    // through both by the thread that finishes the second of them, while
    // the others still make theirs; only what reaches further is left for
    // the join at the end, on the caller alone.
    std::vector<std::atomic<int>> sides_tracked(parts);  // of the border above share i, 0 to 2
    std::vector<std::mutex> share_locks(parts);          // a border's two shares, while it is joined
    auto tracked = [&](std::size_t part, PhaseClock& watch, const StopToken& halt) {
        auto join_above = [&](std::size_t lower) {
            if (sides_tracked[lower].fetch_add(1, std::memory_order_acq_rel) != 1) return;
            const std::scoped_lock hold(share_locks[lower - 1], share_locks[lower]);
            classes.join_pair(trackers[lower - 1], trackers[lower], part_start(lower + 1), halt);
        };
        if (part > 0) join_above(part);
        if (part + 1 < parts) join_above(part + 1);
        watch.lap(&CannyPhases::track);
    };

    // The first pass: magnitudes of every row, and under absolute
    // thresholds the classes and edges as well.
    std::vector<float> largest(parts, kNoMagnitude);
    each_part(
        [&](std::size_t thread, std::size_t part, detail::PartDeal& deal, const StopToken& halt) {
            Buffers& b = buffers[thread];
            detail::ClassMap::Tracker& tracker = trackers[part];
            PhaseClock watch = clock_of(thread);
            const std::size_t start = part_start(part), end = part_start(part + 1);
            tracker.top = start;
            if (whole) {
                for (std::size_t r0 = start; r0 < end; r0 += band_rows) {
                    const float m = gradient(b, r0, std::min(band_rows, end - r0), magnitudes + r0 * cols, true,
                                             nullptr, watch, halt);
                    if (m > largest[part]) largest[part] = m;
                }
                return;
            }
            if (b.strong.get() == nullptr) b.strong = detail::Scratch<std::uint64_t>(most_classed * words);
            // rows r0 - 2 .. r0 + band (the last only at the end of a share that another follows)
            if (b.ring.get() == nullptr) b.ring = detail::Scratch<float>((most + 3) * cols);
            float* ring = b.ring.get();
            // Where the Sobel cuts (directions, low above 0), the classes
            // look only at the vectors it did not cut: each ring row's bits.
            const bool cuts = directed && under > 0.0f;
            if (cuts && b.live.get() == nullptr) b.live = detail::Scratch<std::uint64_t>((most + 3) * live_stride);
            std::uint64_t* lring = cuts ? b.live.get() : nullptr;
            auto live_at = [&](std::size_t row) { return lring == nullptr ? nullptr : lring + row * live_stride; };
            // The share above, when it was this thread's last, left its last
            // row and its two above it in the ring; else the row above is
            // another's, made here for this share's first row.
            const bool carried_on = part > 0 && b.pending == part - 1;
            if (start > 0 && !carried_on) gradient(b, start - 1, 1, ring + cols, false, nullptr, watch, halt);
            bool onward = false;  // this thread's next share is the one below
            for (std::size_t r0 = start; r0 < end; r0 += band_rows) {
                const std::size_t band = std::min(band_rows, end - r0);
                float* to = ring + 2 * cols;
                const float m = gradient(b, r0, band, to, true, live_at(2), watch, halt);
                if (m > largest[part]) largest[part] = m;
                // Every row but the band's last has its row below now. At
                // the end of the share the last does too, made here unless
                // this thread goes on below: then it waits for that share.
                const bool last_band = r0 + band == end;
                onward = last_band && end < rows && deal.follows(thread, part);
                if (last_band && end < rows && !onward)
                    gradient(b, end, 1, to + band * cols, false, nullptr, watch, halt);
                stop_if_requested(halt);
                if (r0 == start && carried_on) {
                    classify(trackers[part - 1], b.strong.get(), start - 1, start, ring + cols, live_at(1), watch,
                             halt);
                    tracked(part - 1, watch, halt);
                }
                const std::size_t first = r0 == start ? start : r0 - 1;
                const std::size_t last = last_band && !onward ? end : r0 + band - 1;
                classify(tracker, b.strong.get(), first, last, ring + (first + 2 - r0) * cols, live_at(first + 2 - r0),
                         watch, halt);
                // the band's last two rows are above the next band's first
                // (a share's last band may be a row: the two overlap)
                if (!last_band || onward) {
                    std::memmove(ring, ring + band * cols, 2 * cols * sizeof(float));
                    if (lring != nullptr)
                        std::memmove(lring, lring + band * live_stride, 2 * live_stride * sizeof(std::uint64_t));
                }
            }
            b.pending = onward ? part : detail::PartDeal::kNone;
            if (!onward) tracked(part, watch, halt);
        },
        [&](std::size_t thread) {
            // back to this thread's own keep of scratch memory, for its next call
            buffers[thread] = Buffers{};
        });
    buffers.clear();
    // max is the same whatever the order (NaN never counts, no -0)
    float most_largest = kNoMagnitude;
    for (const float m : largest)
        if (m > most_largest) most_largest = m;

    if (whole) {
        // the thresholds: on the magnitudes scaled to 255, or quantiles of the raw ones
        if (relative) factor = scale_factor(most_largest);
        if (options.scale == Scale::quantile) {
            const double q[2] = {low, high};
            float at[2];
            quantiles(ImageView{magnitudes, rows, cols}, q, at, 2, stop);
            // A quantile of 0 (an image mostly flat) would make every zero
            // magnitude, suppressed pixels included, an edge. Magnitudes are
            // >= 0, so ">= the smallest positive float" is "> 0".
            constexpr float kAboveZero = std::numeric_limits<float>::denorm_min();
            lo = at[0] == 0.0f ? kAboveZero : at[0];
            hi = at[1] == 0.0f ? kAboveZero : at[1];
        }
        each_part(
            [&](std::size_t thread, std::size_t part, detail::PartDeal&, const StopToken& halt) {
                const std::size_t start = part_start(part), end = part_start(part + 1);
                PhaseClock watch = clock_of(thread);
                detail::Scratch<std::uint64_t> strong(most_classed * words);
                for (std::size_t r0 = start; r0 < end; r0 += kBand) {
                    stop_if_requested(halt);
                    const std::size_t last = std::min(r0 + kBand, end);
                    classify(trackers[part], strong.get(), r0, last, magnitudes + r0 * cols, nullptr, watch, halt);
                }
                tracked(part, watch, halt);
            },
            nothing_more);
    }
    // edges that reach across more than one border
    PhaseClock clock = clock_of(0);
    if (parts > 1) classes.join(trackers.data(), parts, stop);
    trackers.clear();
    clock.lap(&CannyPhases::track);

    // Unless the bands gave it their edges, the edge map, a share at a
    // time: a pass over the whole image, the last one.
    if (!emitting)
        each_part(
            [&](std::size_t, std::size_t part, detail::PartDeal&, const StopToken&) {
                const std::size_t start = part_start(part), end = part_start(part + 1);
                if (out.pixel == EdgeMap::Pixel::float32)
                    classes.write_edges(static_cast<float*>(out.data), start, end);
                else
                    classes.write_edges(static_cast<std::uint8_t*>(out.data), out.on, start, end);
            },
            nothing_more);
    clock.lap(&CannyPhases::output);
}

}  // namespace

void time_canny_phases(bool on) { timing_phases.store(on, std::memory_order_relaxed); }

CannyPhases last_canny_phases() { return last_phases; }

void canny(SourceImage in, Border border, EdgeMap out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    if (!timing_phases.load(std::memory_order_relaxed)) {
        run_chain(in, border, out, low, high, times, options, nullptr, stop);
        return;
    }
    const long long started = clock_ns();
    CannyPhases phases;
    run_chain(in, border, out, low, high, times, options, &phases, stop);
    phases.total = clock_ns() - started;
    last_phases = phases;
}

}  // namespace tensor
