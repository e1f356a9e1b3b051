// Tracked-pool lookups as the pool grows: releases and bounded copies of
// blocks in a pool of N blocks, timed for a small and a large N. With a walk
// over every header the time per operation grows with N; the indexed lookup
// keeps it nearly flat. Prints nanoseconds per operation and the ratio.
#include "kwaf_testlib.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double ns_per_op(size_t blocks, size_t rounds)
{
    double total = 0;
    size_t ops = 0;
    static u_char src[64];

    for (size_t round = 0; round < rounds; round++) {
        ngx_pool_t *pool = ngx_create_pool(16384, kwaf_test_log_object());
        u_char err;
        kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
        std::vector<void *> ptrs(blocks);
        for (auto &p : ptrs) {
            p = kwaf_palloc(32, &err, &kp);
        }

        auto t0 = std::chrono::steady_clock::now();
        // copies into every block, then releases in allocation order (the
        // last ones are the farthest from the list head)
        for (void *p : ptrs) {
            kwaf_pmemcpy(p, src, 32, &err, kp);
        }
        for (void *p : ptrs) {
            kwaf_pfree(p, &err, kp);
        }
        auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ops += 2 * blocks;
        ngx_destroy_pool(pool);
    }
    return total / (double) ops;
}

} // namespace

int main(int argc, char **argv)
{
    kwaf_test_init();
    size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    size_t large = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;

    ns_per_op(small, 2);                       // warm-up
    double a = ns_per_op(small, 20);
    double b = ns_per_op(large, 2);
    std::printf("blocks=%zu ns/op=%.1f\n", small, a);
    std::printf("blocks=%zu ns/op=%.1f\n", large, b);
    std::printf("ratio large/small per op: %.2f (a walk over every header would be ~%.0f)\n",
                b / a, (double) large / (double) small);
    return 0;
}
