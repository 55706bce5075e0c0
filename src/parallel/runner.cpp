// Worker count and the dynamic-chunk runner shared by every threaded path.

#include "sorvane/parallel/runner.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {

namespace {

unsigned affinity_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// ⌈quota/period⌉ (at least 1), or 0 for no quota ("max", -1, unreadable).
unsigned cpus_of(double quota, double period) {
    if (!(quota > 0.0) || !(period > 0.0)) {
        return 0;
    }
    const double cpus = std::ceil(quota / period);
    return cpus >= 1.0 ? static_cast<unsigned>(std::min(cpus, 65536.0)) : 1u;
}

unsigned v2_limit(const std::string& dir) {
    std::ifstream in(dir + "/cpu.max");
    std::string q;
    double period = 0.0;
    if (!(in >> q >> period) || q == "max") {
        return 0;
    }
    return cpus_of(std::strtod(q.c_str(), nullptr), period);
}

unsigned v1_limit(const std::string& dir) {
    std::ifstream q(dir + "/cpu.cfs_quota_us");
    std::ifstream p(dir + "/cpu.cfs_period_us");
    double quota = -1.0;
    double period = 0.0;
    if (!(q >> quota) || !(p >> period)) {
        return 0;
    }
    return cpus_of(quota, period);
}

bool is_dir(const std::string& path) {
    std::ifstream probe(path + "/cgroup.procs");
    return static_cast<bool>(probe);
}

// The smallest limit over `path` and its ancestors under `mount`, 0 when none is set. The
// walk starts at the deepest existing directory: inside a container the process's cgroup
// is mounted as the root.
unsigned walk_limit(const std::string& mount, std::string path, unsigned (*limit)(const std::string&)) {
    if (path.find("..") != std::string::npos) {
        path = "/";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    while (path.size() > 1 && !is_dir(mount + path)) {
        path.erase(path.rfind('/') == 0 ? 1 : path.rfind('/'));
    }
    unsigned best = 0;
    for (;;) {
        const unsigned here = limit(path == "/" ? mount : mount + path);
        if (here > 0 && (best == 0 || here < best)) {
            best = here;
        }
        if (path.size() <= 1) {
            break;
        }
        const std::size_t slash = path.rfind('/');
        path.erase(slash == 0 ? 1 : slash);
    }
    return best;
}

unsigned quota_threads() {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    return detail::cgroup_cpu_limit(text.str(), "/sys/fs/cgroup");
}

} // namespace

namespace detail {

unsigned cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root) {
    unsigned best = 0;
    const auto take = [&best](unsigned v) {
        if (v > 0 && (best == 0 || v < best)) {
            best = v;
        }
    };
    std::istringstream lines(proc_self_cgroup);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        // id:controllers:path, where the path may itself hold ':'.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        any = true;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            take(walk_limit(root, path, v2_limit));
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "cpu") {
                take(walk_limit(root + "/" + controllers, path, v1_limit));
                if (controllers != "cpu") {
                    take(walk_limit(root + "/cpu", path, v1_limit));
                }
            }
        }
    }
    if (!any) {
        // No /proc: the files at the mount's top, as a process at the root would see them.
        take(v2_limit(root));
        take(v1_limit(root + "/cpu"));
    }
    return best;
}

} // namespace detail

unsigned available_threads() {
    if (const char* env = std::getenv("SORVANE_NUM_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(env, &end, 10);
        if (errno == 0 && end != env && *end == '\0' && v > 0) {
            return static_cast<unsigned>(std::min(v, 65536L));
        }
    }
    unsigned n = affinity_threads();
    const unsigned q = quota_threads();
    if (q > 0) {
        n = std::min(n, q);
    }
    return std::max(n, 1u);
}

unsigned resolve_threads(int requested) {
    return requested > 0 ? static_cast<unsigned>(requested) : available_threads();
}

void parallel_for(std::size_t n, unsigned threads, std::size_t chunk,
                  const std::function<void(std::size_t, std::size_t)>& body, RunControl* ctl) {
    if (n == 0) {
        check_stop(ctl);
        return;
    }
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, n_chunks));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;

    auto work = [&]() {
        for (;;) {
            if (failed.load(std::memory_order_relaxed) ||
                (ctl != nullptr && ctl->stop.load(std::memory_order_relaxed))) {
                return;
            }
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= n_chunks) {
                return;
            }
            const std::size_t begin = c * chunk;
            const std::size_t end = std::min(n, begin + chunk);
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) {
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            if (ctl != nullptr) {
                ctl->done.fetch_add(end - begin, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (std::size_t w = 1; w < workers; ++w) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // Fewer threads than asked: the started ones and this one finish the work.
    }
    work();
    for (auto& th : pool) {
        th.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    check_stop(ctl);
}

} // namespace sorvane
