#pragma once
// The one place that runs work on threads: worker count from the CPU affinity, the cgroup
// quota and SORVANE_NUM_THREADS; dynamic chunks; a stop flag polled between chunks; a
// progress counter a caller may read while the work runs.

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace sorvane {

// Shared between the caller and the workers of one run. The caller may set `stop` from any
// thread; long loops poll it and end by throwing Interrupted. `done` counts finished items.
struct RunControl {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{0};
};

// Thrown by work that saw the stop flag; nothing it was writing is to be used.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted when ctl is given and its stop flag is set.
inline void check_stop(const RunControl* ctl) {
    if (ctl != nullptr && ctl->stop.load(std::memory_order_relaxed)) {
        throw Interrupted();
    }
}

// Threads this process may use: the CPUs of its affinity mask, capped by a cgroup CPU quota
// (rounded up), or SORVANE_NUM_THREADS when that holds a positive integer. At least 1.
unsigned available_threads();

namespace detail {

// CPUs granted by cgroup CPU quotas, given the text of /proc/self/cgroup and the directory
// the cgroup file systems are mounted under (/sys/fs/cgroup): the smallest ⌈quota/period⌉
// over the process's cgroup and its ancestors, from v2 cpu.max and from the v1 cpu
// controller's cpu.cfs_quota_us/cpu.cfs_period_us; 0 when no quota is set anywhere. A
// cgroup path that is not found under the mount (a container sees its own cgroup as the
// root) is walked up until it is.
unsigned cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root);

} // namespace detail

// `requested` when positive, else available_threads().
unsigned resolve_threads(int requested);

// Calls body(begin, end) over [0, n) in chunks of at most `chunk` indices handed out in
// order to `threads` workers (the caller's thread is one of them), so slow items do not
// leave a worker idle. Every started worker has ended before this returns or throws. The
// first exception thrown by a body is rethrown (the others stop at their next chunk); when
// ctl's stop flag is set, the remaining chunks are skipped and Interrupted is thrown.
// `done` in ctl is advanced by each finished chunk's size.
void parallel_for(std::size_t n, unsigned threads, std::size_t chunk,
                  const std::function<void(std::size_t, std::size_t)>& body,
                  RunControl* ctl = nullptr);

} // namespace sorvane
