#pragma once

#include <cstddef>
#include <functional>

namespace tensor::detail {

// Runs `job` `count` times, each on a kept worker thread: one that waits
// idle, or a new one when none does. A worker waits for the next job when
// it is done, unless kept_workers() others already wait, so a call shared
// among threads neither starts threads nor finds their scratch keeps
// empty. The jobs are queued at once and the idle workers woken together.
// Throws std::system_error, with no job run, when a thread cannot start.
void run_on_workers(std::size_t count, const std::function<void()>& job);

// Workers that wait idle at most: the cores, at least one.
std::size_t kept_workers();

}  // namespace tensor::detail
