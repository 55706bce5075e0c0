// The shared thread runner: every index once, errors and stop requests surface, thread counts.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "case_names.hpp"

#include "sorvane/parallel/runner.hpp"

namespace {

struct Case {
    std::size_t n;
    unsigned threads;
    std::size_t chunk;
};

std::string describe(const Case& c) {
    return case_names::label("n", c.n, "threads", c.threads, "chunk", c.chunk);
}
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

class ParallelFor : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelFor, VisitsEveryIndexOnceAndCountsProgress) {
    const Case c = GetParam();
    std::vector<std::atomic<int>> hits(c.n);
    sorvane::RunControl ctl;
    sorvane::parallel_for(
        c.n, c.threads, c.chunk,
        [&](std::size_t b, std::size_t e) {
            ASSERT_LE(b, e);
            ASSERT_LE(e, c.n);
            for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        },
        &ctl);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    EXPECT_EQ(ctl.done.load(), c.n);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelFor,
                         ::testing::Values(Case{0, 2, 4}, Case{1, 4, 1}, Case{7, 2, 3},
                                           Case{1000, 3, 16}, Case{5, 8, 0}, Case{64, 1, 64}),
                         case_names::Described{});

TEST(ParallelFor, RethrowsTheFirstErrorAndStopsHandingOutWork) {
    // One worker makes the order fixed: nothing after the failing chunk runs.
    std::atomic<std::size_t> calls{0};
    EXPECT_THROW(sorvane::parallel_for(10000, 1, 1,
                                       [&](std::size_t b, std::size_t) {
                                           calls.fetch_add(1);
                                           if (b == 3) throw std::domain_error("bad item");
                                       }),
                 std::domain_error);
    EXPECT_EQ(calls.load(), 4u);
    // With several workers failing at once, exactly one error comes out, whole. How many
    // chunks the other worker finishes first depends on the scheduler, so it is not counted.
    try {
        sorvane::parallel_for(10000, 2, 1, [](std::size_t b, std::size_t) {
            throw std::runtime_error("item " + std::to_string(b));
        });
        ADD_FAILURE() << "no error surfaced";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("item ", 0), 0u) << e.what();
    }
}

TEST(ParallelFor, StopFlagEndsTheRunWithInterrupted) {
    sorvane::RunControl ctl;
    std::atomic<std::size_t> calls{0};
    EXPECT_THROW(sorvane::parallel_for(
                     100000, 2, 1,
                     [&](std::size_t, std::size_t) {
                         const std::size_t k = calls.fetch_add(1);
                         if (k == 10) ctl.stop.store(true);
                         // Later chunks wait for the request, so the count does not race it.
                         while (k > 10 && !ctl.stop.load()) std::this_thread::yield();
                     },
                     &ctl),
                 sorvane::Interrupted);
    // The stopping chunk, plus at most one chunk each worker had already taken.
    EXPECT_LE(calls.load(), 12u);
    // A stop requested before the start runs nothing.
    std::atomic<std::size_t> none{0};
    EXPECT_THROW(sorvane::parallel_for(
                     10, 2, 1, [&](std::size_t, std::size_t) { none.fetch_add(1); }, &ctl),
                 sorvane::Interrupted);
    EXPECT_EQ(none.load(), 0u);
}

TEST(Threads, EnvironmentOverridesAndRequestsWin) {
    ::setenv("SORVANE_NUM_THREADS", "3", 1);
    EXPECT_EQ(sorvane::available_threads(), 3u);
    for (const char* bad : {"0", "-2", "two", "", "4x"}) {
        ::setenv("SORVANE_NUM_THREADS", bad, 1);
        EXPECT_GE(sorvane::available_threads(), 1u) << bad;
    }
    ::unsetenv("SORVANE_NUM_THREADS");
    const unsigned automatic = sorvane::available_threads();
    EXPECT_GE(automatic, 1u);
    EXPECT_EQ(sorvane::resolve_threads(5), 5u);
    EXPECT_EQ(sorvane::resolve_threads(0), automatic);
    EXPECT_EQ(sorvane::resolve_threads(-1), automatic);
}

// A cgroup tree in a temporary directory: each entry is (directory, file, contents); every
// directory gets the cgroup.procs file that marks a cgroup.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("sorvane-cgroup-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& dir, const std::string& file, const std::string& text) {
        const auto d = root_ / dir;
        std::filesystem::create_directories(d);
        std::ofstream(d / "cgroup.procs") << "";
        std::ofstream(d / file) << text;
    }
    unsigned limit(const std::string& proc) const {
        return sorvane::detail::cgroup_cpu_limit(proc, root_.string());
    }
    std::filesystem::path root_;
};

TEST_F(CgroupTree, V2TakesTheSmallestQuotaOnThePathUp) {
    write("", "cpu.max", "max 100000\n");
    write("a", "cpu.max", "250000 100000\n");
    write("a/b", "cpu.max", "max 100000\n");
    write("a/b/c", "cpu.max", "600000 100000\n");
    EXPECT_EQ(limit("0::/a/b\n"), 3u);   // ⌈2.5⌉ from a; b and the root set none
    EXPECT_EQ(limit("0::/a/b/c\n"), 3u); // c allows 6, but its parent a only 3
    EXPECT_EQ(limit("0::/\n"), 0u);
}

TEST_F(CgroupTree, ContainerPathsNotUnderTheMountWalkUpToIt) {
    write("", "cpu.max", "150000 100000\n");
    EXPECT_EQ(limit("0::/docker/0123abcd\n"), 2u);
    EXPECT_EQ(limit("0::/../../outside\n"), 2u);
}

TEST_F(CgroupTree, V1CpuControllerUnderItsJoinedOrOwnName) {
    write("cpu,cpuacct/job", "cpu.cfs_quota_us", "50000\n");
    write("cpu,cpuacct/job", "cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit("4:cpu,cpuacct:/job\n3:memory:/job\n"), 1u); // a half CPU rounds up to 1
    write("cpu", "cpu.cfs_quota_us", "-1\n");
    write("cpu", "cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit("1:cpu:/\n2:cpuacct:/\n0::/\n"), 0u);
}

TEST_F(CgroupTree, WithoutProcTheTopFilesCount) {
    write("", "cpu.max", "400000 100000\n");
    EXPECT_EQ(limit(""), 4u);
    write("", "cpu.max", "garbage\n");
    EXPECT_EQ(limit(""), 0u);
}

} // namespace
