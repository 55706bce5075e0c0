// Chunking, concurrency, ordering and error propagation of the threaded forward_batch.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sorvane/transform/batch.hpp"

namespace {

using sorvane::Chunk;
using sorvane::Complex;

struct ChunkCase {
    std::size_t m;
    unsigned hardware;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
};

std::string describe(const ChunkCase& c) {
    return case_names::label("m", c.m, "hardware", c.hardware);
}
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << describe(c); }

class PlanChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PlanChunks, ContiguousNonEmptyChunksInIndexOrder) {
    const ChunkCase& c = GetParam();
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const Chunk& ch : sorvane::plan_chunks(c.m, c.hardware)) got.emplace_back(ch.begin, ch.end);
    EXPECT_EQ(got, c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanChunks,
    ::testing::Values(
        ChunkCase{0, 8, {}},
        ChunkCase{1, 8, {{0, 1}}},
        // chunk 2, and the last three worker slots stay empty
        ChunkCase{10, 8, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
        ChunkCase{10, 0, {{0, 10}}},
        ChunkCase{10, 1, {{0, 10}}},
        ChunkCase{7, 2, {{0, 4}, {4, 7}}},
        ChunkCase{3, 64, {{0, 1}, {1, 2}, {2, 3}}}),
    case_names::Described{});

// Records the threads that call it; each new thread waits until `expected` threads have
// arrived, so the count is only reached when that many tasks really run at the same time.
class ThreadCensus {
public:
    explicit ThreadCensus(std::size_t expected) : expected_(expected) {}

    double operator()(double t) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ids_.insert(std::this_thread::get_id()).second) {
            arrived_.notify_all();
            arrived_.wait_for(lock, std::chrono::seconds(20),
                              [this] { return ids_.size() >= expected_; });
        }
        return std::exp(-t);
    }

    std::set<std::thread::id> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::size_t expected_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::set<std::thread::id> ids_;
};

struct TaskCase {
    std::size_t m;
    unsigned hardware;
    std::size_t tasks;
};

std::string describe(const TaskCase& c) {
    return case_names::label("m", c.m, "hardware", c.hardware);
}
void PrintTo(const TaskCase& c, std::ostream* os) { *os << describe(c); }

class ForwardBatchTasks : public ::testing::TestWithParam<TaskCase> {};

TEST_P(ForwardBatchTasks, OneConcurrentNewThreadPerNonEmptyChunk) {
    const TaskCase& c = GetParam();
    ThreadCensus census(c.tasks);
    const std::vector<Complex> s(c.m, Complex(1.0, 0.5));
    const auto result = sorvane::forward_batch(std::ref(census), s, {}, c.hardware);
    ASSERT_EQ(result.size(), c.m);
    const auto ids = census.ids();
    EXPECT_EQ(ids.size(), c.tasks);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "a task ran on the calling thread";
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardBatchTasks,
                         ::testing::Values(TaskCase{0, 8, 0}, TaskCase{1, 8, 1},
                                           TaskCase{10, 8, 5}, TaskCase{10, 0, 1},
                                           TaskCase{9, 3, 3}),
                         case_names::Described{});

TEST(ForwardBatch, ResultsFollowInputOrderForAnyWorkerCount) {
    const sorvane::RealFunction f = [](double t) { return std::exp(-0.7 * t) * std::cos(2.0 * t); };
    const sorvane::TransformConfig cfg;
    std::vector<Complex> s;
    for (int i = 0; i < 23; ++i) s.emplace_back(0.1 + 0.4 * i, 3.0 * ((i * 7) % 5));
    std::vector<Complex> expected;
    for (const Complex& si : s) expected.push_back(sorvane::forward(f, si, cfg));
    for (unsigned w : {1u, 2u, 4u, 8u, 64u}) {
        const auto got = sorvane::forward_batch(f, s, cfg, w);
        ASSERT_EQ(got.size(), s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]) << "element " << i << " with " << w << " workers";
        }
    }
}

// With t_max = 10 only a frequency with |s| < 0.01 makes forward sample t beyond 100, where
// f throws; a negative real part gives the domain error at once. Chunks of 2 for m = 10 and
// 8 workers: index 4 is in the third chunk, index 8 in the fifth.
struct FailureCase {
    Complex third;
    Complex fifth;
    bool domain_escapes;
};

std::string describe(const FailureCase& c) {
    return c.domain_escapes ? "domain_error_in_third_chunk" : "domain_error_in_fifth_chunk";
}
void PrintTo(const FailureCase& c, std::ostream* os) { *os << describe(c); }

class ForwardBatchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ForwardBatchFailure, EarliestFailingChunkWins) {
    const FailureCase& c = GetParam();
    const sorvane::RealFunction f = [](double t) {
        if (t > 100.0) throw std::runtime_error("late sample");
        return 1.0;
    };
    sorvane::TransformConfig cfg;
    cfg.t_max = 10.0;
    std::vector<Complex> s(10, Complex(1.0, 0.0));
    s[4] = c.third;
    s[8] = c.fifth;
    try {
        sorvane::forward_batch(f, s, cfg, 8);
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_TRUE(c.domain_escapes);
        EXPECT_STREQ(e.what(), "sorvane::forward requires Re(s) >= 0 for convergence");
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.domain_escapes);
        EXPECT_STREQ(e.what(), "late sample");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardBatchFailure,
    ::testing::Values(FailureCase{Complex(-1.0, 0.0), Complex(1e-4, 0.0), true},
                      // the later chunk's domain error is thrown first in time, yet loses
                      FailureCase{Complex(1e-4, 0.0), Complex(-1.0, 0.0), false}),
    case_names::Described{});

// The sanitizers reserve terabytes of shadow address space, which an address-space limit
// cannot accommodate.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVANE_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SORVANE_SHADOW_MEMORY 1
#endif
#endif

// Runs in a child process. The address space is capped 32 MiB above its current size and
// every new thread asks for an 8 MiB stack (whatever `ulimit -s` says), so a few threads
// start and a later one cannot: the test does not depend on the machine's load or limits.
// Started workers hold their stacks by sleeping on their first sample (the standard
// library may detach finished task threads and hand their stacks on); the alarm turns any
// hang into a failure. Exit code 0 means the wording, the code and the wait are right.
void exhaust_threads_and_report() {
    alarm(60);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
        std::_Exit(5);
    }
    const long page = sysconf(_SC_PAGESIZE);
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages == 0 || page <= 0) std::_Exit(3);
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
    const rlim_t wanted = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + (32u << 20);
    // Lowering the soft limit alone needs no privilege; a lower hard limit stays in force.
    rl.rlim_cur = (rl.rlim_max == RLIM_INFINITY || wanted < rl.rlim_max) ? wanted : rl.rlim_max;
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);

    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    const sorvane::RealFunction f = [&started, &finished](double t) {
        thread_local bool first = true;
        if (first) {
            first = false;
            started.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            finished.fetch_add(1);
        }
        return t;
    };
    const std::vector<Complex> s(256, Complex(1.0, 0.0));
    try {
        sorvane::forward_batch(f, s, {}, 256);
    } catch (const std::system_error& e) {
        const std::string what = e.what();
        const bool worded = e.code() == std::errc::resource_unavailable_try_again &&
                            what.rfind("thread constructor failed: ", 0) == 0;
        // The tasks that did start have all ended before the exception arrived.
        const bool awaited = started.load() > 0 && finished.load() == started.load();
        std::_Exit(!worded ? 2 : !awaited ? 6 : 0);
    }
    std::_Exit(1);
}

TEST(ForwardBatchDeathTest, ThreadStartFailureIsRewordedSystemError) {
#ifdef SORVANE_SHADOW_MEMORY
    GTEST_SKIP() << "the address-space limit cannot coexist with the sanitizer's shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhaust_threads_and_report(), ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
