#include "sorvane/transform/batch.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

namespace sorvane {

std::vector<Chunk> plan_chunks(std::size_t m, unsigned hardware_threads) {
    const std::size_t workers = hardware_threads > 1 ? hardware_threads : 1;
    const std::size_t chunk = (m + workers - 1) / workers;
    std::vector<Chunk> chunks;
    for (std::size_t k = 0; k < workers; ++k) {
        const std::size_t begin = k * chunk;
        if (begin >= m) break; // every later slot is empty too
        chunks.push_back({begin, std::min(begin + chunk, m)});
    }
    return chunks;
}

std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s_vals,
                                   const TransformConfig& cfg) {
    return forward_batch(f, s_vals, cfg, std::thread::hardware_concurrency());
}

std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s_vals,
                                   const TransformConfig& cfg, unsigned hardware_threads) {
    // Declared before the futures so that it outlives them: destroying a future of an
    // asynchronous task waits for the task, which may still be writing here.
    std::vector<Complex> result(s_vals.size(), Complex(0.0, 0.0));
    const std::vector<Chunk> chunks = plan_chunks(s_vals.size(), hardware_threads);

    std::vector<std::future<void>> tasks;
    tasks.reserve(chunks.size()); // no reallocation once tasks run
    for (const Chunk& c : chunks) {
        try {
            tasks.push_back(std::async(std::launch::async, [&f, &s_vals, &cfg, &result, c] {
                for (std::size_t i = c.begin; i < c.end; ++i) {
                    result[i] = forward(f, s_vals[i], cfg);
                }
            }));
        } catch (const std::system_error& e) {
            // The library's wording varies; keep the code, fix the text. Tasks already
            // started are awaited (their own outcomes discarded) before this leaves.
            for (std::future<void>& task : tasks) task.wait();
            throw std::system_error(e.code(), "thread constructor failed");
        }
    }

    // In chunk order: the first get() that throws carries the earliest failing chunk's
    // exception; unwinding then destroys the remaining futures, each waiting for its task.
    for (std::future<void>& task : tasks) task.get();
    return result;
}

} // namespace sorvane
