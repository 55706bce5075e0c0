#pragma once
// The forward transform at many complex frequencies, one worker thread per contiguous chunk.

#include <cstddef>
#include <vector>

#include "sorvane/transform/forward.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

// Half-open index range [begin, end) of the frequency list.
struct Chunk {
    std::size_t begin;
    std::size_t end;
};

// The non-empty chunks for m frequencies when the machine reports hardware_threads threads
// (0 or 1 means one worker): ⌈m / W⌉ elements each, in index order.
std::vector<Chunk> plan_chunks(std::size_t m, unsigned hardware_threads);

// F(s) for every element of s_vals, in order. f is called from several threads at once and
// must allow it. Each non-empty chunk runs on its own newly started thread; every started
// task has ended before this returns or throws. A worker's exception is rethrown, that of
// the earliest failing chunk; a thread that cannot be started gives std::system_error
// "thread constructor failed". Uses std::thread::hardware_concurrency() threads at most.
std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s_vals,
                                   const TransformConfig& cfg);

// The same with the hardware-thread count given by the caller instead of asked of the system.
std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s_vals,
                                   const TransformConfig& cfg, unsigned hardware_threads);

} // namespace sorvane
