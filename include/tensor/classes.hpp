#pragma once

// Class values written by the threshold stages. Constants only: the per-ISA
// kernel files include this header, and anything inline here would be
// compiled there with wider instructions.

namespace tensor {

inline constexpr float kStrong = 255.0f;  // at or above `high`: an edge
inline constexpr float kWeak = 50.0f;     // at or above `low` only: an edge if joined to a strong pixel
inline constexpr float kNone = 0.0f;      // below `low`, or NaN: never an edge

}  // namespace tensor
