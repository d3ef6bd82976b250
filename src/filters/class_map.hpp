#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scratch.hpp"
#include "tensor/stop.hpp"
#include "tensor/tensor.hpp"

namespace tensor::detail {

// The classes of hysteresis tracking, one byte a pixel.
inline constexpr std::uint8_t kClassNone = 0;
inline constexpr std::uint8_t kClassWeak = 1;    // >= low only
inline constexpr std::uint8_t kClassStrong = 2;  // >= high: an edge, not yet seeded
inline constexpr std::uint8_t kClassEdge = 4;    // an edge, seeded or reached: its neighbours visited or pending

// The classes of a rows x cols image inside a border of kClassNone, so that
// tracking looks at all eight neighbours without bounds checks. A quarter of
// the memory of a float map, and a whole row of bytes is tested at once.
class ClassMap {
public:
    ClassMap(std::size_t rows, std::size_t cols);
    ClassMap(const ClassMap&) = delete;
    ClassMap& operator=(const ClassMap&) = delete;

    // The cols cells of row r, free for the caller's own bytes until
    // classify_row(r) writes over them (the fused chain keeps its gradient
    // directions there between its two passes).
    std::uint8_t* scratch_row(std::size_t r) { return row(r); }
    std::size_t stride() const { return stride_; }

    // Classes the cols values of image row r.
    void classify_row(std::size_t r, const float* values, float low, float high);
    // Tracking, seeded row by row as rows are classed, by one or more
    // trackers over bands of rows [top, ...) of their own: seed(r) takes the
    // strong pixels of classed row r as edges, and grow(done) makes an edge
    // of every weak pixel joined to them through weak pixels, 8-connected,
    // within the tracker's rows up to done, all classed by then. Edges of
    // row done - 1 wait for the rows below them until the next grow, and
    // those of row top (top > 0) for join, which grows across the bands
    // once every tracker is done. Any such steps give the same edges.
    struct alignas(64) Tracker {  // alone in its cache lines: each thread grows its own
        std::size_t top = 0;
        std::vector<std::uint8_t*> pending;  // edges whose neighbours are still to visit
        std::vector<std::uint8_t*> waiting;  // edges of the last grown row, its row below unvisited
        std::vector<std::uint8_t*> above;    // edges of row top, its row above unvisited
        std::size_t grown = 0;
        // Cells before this one are in the edge map already (see emit).
        const std::uint8_t* emitted = nullptr;
    };
    void seed(std::size_t r, Tracker& tracker);
    // The same from the row's strong bits, bit c % 64 of word c / 64 set
    // for each strong column c (as the suppression kernel gives them), so
    // that the cells are not scanned: every such cell must be strong.
    void seed(std::size_t r, const std::uint64_t* strong, Tracker& tracker);
    // The words of strong bits a row: at least one more than its columns need.
    std::size_t strong_words() const { return cols_ / 64 + 2; }
    void grow(Tracker& tracker, std::size_t done, const StopToken& stop);
    void join(Tracker* trackers, std::size_t count, const StopToken& stop);
    // The same at one border only, between the bands of `upper` and `lower`
    // (which ends before row end), through those two bands alone, both
    // tracked and emitted: what reaches beyond them waits, as upper's top
    // row and lower's last row, for join. Nothing else may touch the two
    // meanwhile; the other bands may still be tracked.
    void join_pair(Tracker& upper, Tracker& lower, std::size_t end, const StopToken& stop);
    // Every row classed: seeds all and grows.
    void track(const StopToken& stop);
    // kStrong for edges (strong pixels and those joined to them) and kNone
    // for the rest, rows x cols.
    void write_edges(float* out) const { write_edges(out, 0, rows_); }
    // `on` for edges and 0 for the rest, one byte a pixel.
    void write_edges(std::uint8_t* out, std::uint8_t on) const { write_edges(out, on, 0, rows_); }
    // The same for rows [first, last) only, into the rows x cols map at out.
    void write_edges(float* out, std::size_t first, std::size_t last) const;
    void write_edges(std::uint8_t* out, std::uint8_t on, std::size_t first, std::size_t last) const;
    // Edges into `out` (rows x cols, `on` for an edge, 0 for the rest) as
    // rows are done, instead of write_edges once all are: emit writes rows
    // [first, last) as they stand, and from then on a tracker (or join)
    // that makes an edge before the tracker's last emitted row writes it
    // there at once. Those are few: edges mostly grow down into rows not
    // yet classed.
    void emit_to(std::uint8_t* out, std::uint8_t on) {
        out_ = out;
        on_ = on;
    }
    void emit(Tracker& tracker, std::size_t first, std::size_t last);

private:
    std::size_t rows_, cols_, stride_, size_;
    Scratch<std::uint8_t> cells_;
    std::uint8_t* out_ = nullptr;
    std::uint8_t on_ = 0;

    // An edge made in a row already emitted: into the map at once.
    void emit_late(const std::uint8_t* cell) const;

    std::uint8_t* row(std::size_t r) const { return cells_.get() + (r + 1) * stride_ + 1; }
};

}  // namespace tensor::detail
