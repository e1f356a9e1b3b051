// Tracked pools and heap twins: error codes, bounds, counters and lookups.
#include "kwaf_testlib.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// One family of operations: the tracked pool or its heap twin.
struct Family {
    const char *name;
    void *(*alloc)(kwaf_pool_t **h, size_t n, u_char *err);
    void (*release)(kwaf_pool_t *kp, void *p, u_char *err);
    void (*copy)(kwaf_pool_t *kp, void *dst, const void *src, size_t n, u_char *err);
    void (*copyfrom)(kwaf_pool_t *kp, void *blk, void *dst, const void *src, size_t n,
                     u_char *err);
    void *(*cpy)(kwaf_pool_t *kp, void *dst, const void *src, size_t n, u_char *err);
    void *(*cpyfrom)(kwaf_pool_t *kp, void *blk, void *dst, const void *src, size_t n,
                     u_char *err);
    kwaf_pool_t *(*counters)(kwaf_pool_t *kp);
};

const Family pool_family = {
    "pool",
    [](kwaf_pool_t **h, size_t n, u_char *e) { return kwaf_pcalloc(n, e, h); },
    [](kwaf_pool_t *kp, void *p, u_char *e) { kwaf_pfree(p, e, kp); },
    [](kwaf_pool_t *kp, void *d, const void *s, size_t n, u_char *e) { kwaf_pmemcpy(d, s, n, e, kp); },
    [](kwaf_pool_t *kp, void *b, void *d, const void *s, size_t n, u_char *e) {
        kwaf_pmemcpyfrom(b, d, s, n, e, kp); },
    [](kwaf_pool_t *kp, void *d, const void *s, size_t n, u_char *e) { return kwaf_pcpymem(d, s, n, e, kp); },
    [](kwaf_pool_t *kp, void *b, void *d, const void *s, size_t n, u_char *e) {
        return kwaf_pcpymemfrom(b, d, s, n, e, kp); },
    [](kwaf_pool_t *kp) { return kp; },
};

const Family heap_family = {
    "heap",
    [](kwaf_pool_t **, size_t n, u_char *e) { return kwaf_calloc(n, e); },
    [](kwaf_pool_t *, void *p, u_char *e) { kwaf_free(p, e); },
    [](kwaf_pool_t *, void *d, const void *s, size_t n, u_char *e) { kwaf_memcpy(d, s, n, e); },
    [](kwaf_pool_t *, void *b, void *d, const void *s, size_t n, u_char *e) {
        kwaf_memcpyfrom(b, d, s, n, e); },
    [](kwaf_pool_t *, void *d, const void *s, size_t n, u_char *e) { return kwaf_cpymem(d, s, n, e); },
    [](kwaf_pool_t *, void *b, void *d, const void *s, size_t n, u_char *e) {
        return kwaf_cpymemfrom(b, d, s, n, e); },
    [](kwaf_pool_t *) { return &kwaf_global_mem; },
};

enum class Op { copy, copyfrom, cpy, cpyfrom };
enum class Target { live, released, null_dst, null_src, null_block };

struct CopyCase {
    const char *what;
    Op op;
    Target target;
    long offset;        // dst relative to the block start (inner forms)
    size_t len;
    u_char err;
};

constexpr size_t kSize = 16;

const CopyCase copy_cases[] = {
    {"exact size fits", Op::copy, Target::live, 0, kSize, KWAF_MEM_OK},
    {"one past size", Op::copy, Target::live, 0, kSize + 1, KWAF_MEM_TOO_LONG},
    {"zero bytes", Op::copy, Target::live, 0, 0, KWAF_MEM_OK},
    {"inner pointer is no block start", Op::copy, Target::live, 4, 1, KWAF_MEM_BLOCK_NOT_FOUND},
    {"released block", Op::copy, Target::released, 0, 1, KWAF_MEM_BLOCK_NOT_FOUND},
    {"null dst", Op::copy, Target::null_dst, 0, 1, KWAF_MEM_NULL_ARG},
    {"null src", Op::copy, Target::null_src, 0, 1, KWAF_MEM_NULL_ARG},
    {"cpy exact", Op::cpy, Target::live, 0, kSize, KWAF_MEM_OK},
    {"cpy too long", Op::cpy, Target::live, 0, kSize + 1, KWAF_MEM_TOO_LONG},
    {"from: room left at +5", Op::copyfrom, Target::live, 5, kSize - 5, KWAF_MEM_OK},
    {"from: one past room at +5", Op::copyfrom, Target::live, 5, kSize - 4, KWAF_MEM_TOO_LONG},
    {"from: at the end, nothing", Op::copyfrom, Target::live, kSize, 0, KWAF_MEM_OK},
    {"from: at the end, one byte", Op::copyfrom, Target::live, kSize, 1, KWAF_MEM_TOO_LONG},
    // past the end the room is negative: must not wrap to a huge size
    {"from: past the end", Op::copyfrom, Target::live, kSize + 8, 1, KWAF_MEM_TOO_LONG},
    {"from: past the end, zero bytes", Op::copyfrom, Target::live, kSize + 8, 0, KWAF_MEM_TOO_LONG},
    {"from: one before block", Op::copyfrom, Target::live, -1, 1, KWAF_MEM_BEFORE_BLOCK},
    {"from: released block", Op::copyfrom, Target::released, 0, 1, KWAF_MEM_BLOCK_NOT_FOUND},
    {"from: null block", Op::copyfrom, Target::null_block, 0, 1, KWAF_MEM_NULL_ARG},
    {"from: null src", Op::copyfrom, Target::null_src, 0, 1, KWAF_MEM_NULL_ARG},
    {"cpyfrom fits", Op::cpyfrom, Target::live, 3, kSize - 3, KWAF_MEM_OK},
    {"cpyfrom too long", Op::cpyfrom, Target::live, 3, kSize, KWAF_MEM_TOO_LONG},
};

class PoolCopyTable : public NgxPoolTest,
                      public ::testing::WithParamInterface<const Family *> {};

TEST_P(PoolCopyTable, CopiesAreBoundedAndCodesExact)
{
    const Family &f = *GetParam();
    std::vector<u_char> src(kSize * 3, 'S');

    for (const CopyCase &c : copy_cases) {
        SCOPED_TRACE(std::string(f.name) + ": " + c.what);
        u_char err = 0xee;
        auto *blk = static_cast<u_char *>(f.alloc(&kp, kSize, &err));
        ASSERT_EQ(err, KWAF_MEM_OK);
        ASSERT_NE(blk, nullptr);
        std::memset(blk, 'b', kSize);
        std::vector<u_char> before(blk, blk + kSize);

        u_char *block = blk;
        const void *from = src.data();
        if (c.target == Target::released) {
            f.release(kp, blk, &err);
            ASSERT_EQ(err, KWAF_MEM_OK);
        }
        if (c.target == Target::null_dst || c.target == Target::null_block) {
            block = nullptr;
        }
        if (c.target == Target::null_src) {
            from = nullptr;
        }
        // out-of-block destinations are only formed, never written: a wrong
        // accept would show as an error-code mismatch (and under ASan as an
        // overflow of the heap block)
        u_char *dst = reinterpret_cast<u_char *>(
            reinterpret_cast<uintptr_t>(blk) + c.offset);

        u_char err2 = 0xee;
        void *ret = reinterpret_cast<void *>(1);
        switch (c.op) {
        case Op::copy:
            f.copy(kp, block ? dst : nullptr, from, c.len, &err2);
            break;
        case Op::cpy:
            ret = f.cpy(kp, block ? dst : nullptr, from, c.len, &err2);
            break;
        case Op::copyfrom:
            f.copyfrom(kp, block, dst, from, c.len, &err2);
            break;
        case Op::cpyfrom:
            ret = f.cpyfrom(kp, block, dst, from, c.len, &err2);
            break;
        }
        EXPECT_EQ(err2, c.err);

        if (c.op == Op::cpy || c.op == Op::cpyfrom) {
            if (c.err == KWAF_MEM_OK) {
                u_char *start = c.op == Op::cpy ? blk : blk + c.offset;
                EXPECT_EQ(ret, start + c.len);
            } else {
                EXPECT_EQ(ret, nullptr);
            }
        }

        if (c.target == Target::live && c.offset >= 0 && c.offset <= (long) kSize) {
            // the block holds exactly the copied bytes; nothing else changed
            size_t at = c.op == Op::copy || c.op == Op::cpy ? 0 : (size_t) c.offset;
            for (size_t i = 0; i < kSize; i++) {
                bool copied = c.err == KWAF_MEM_OK && i >= at && i < at + c.len;
                EXPECT_EQ(blk[i], copied ? 'S' : before[i]) << "byte " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PoolCopyTable,
    ::testing::Values(&pool_family, &heap_family),
    [](const auto &info) { return std::string(info.param->name); });

TEST_F(NgxPoolTest, NoPoolCases)
{
    // allocation and release need the nginx pool; copies need only the
    // tracked record, so a record without nginx pool just finds no block
    kwaf_pool_t bare{};
    struct {
        const char *what;
        kwaf_pool_t *held;
        u_char copy_err;
    } cases[] = {
        {"handle holds NULL", nullptr, KWAF_MEM_NO_POOL},
        {"tracked pool without nginx pool", &bare, KWAF_MEM_BLOCK_NOT_FOUND},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kwaf_pool_t *h = c.held;
        u_char err = 0xee;
        EXPECT_EQ(kwaf_pcalloc(8, &err, &h), nullptr);
        EXPECT_EQ(err, KWAF_MEM_NO_POOL);
        err = 0xee;
        EXPECT_EQ(kwaf_palloc(8, &err, &h), nullptr);
        EXPECT_EQ(err, KWAF_MEM_NO_POOL);
        err = 0xee;
        kwaf_pfree(&bare, &err, c.held);
        EXPECT_EQ(err, KWAF_MEM_NO_POOL);
        u_char buf[4] = {9, 9, 9, 9}, src[4] = {1, 2, 3, 4};
        err = 0xee;
        kwaf_pmemcpy(buf, src, 4, &err, c.held);
        EXPECT_EQ(err, c.copy_err);
        err = 0xee;
        kwaf_pmemcpyfrom(buf, buf + 1, src, 1, &err, c.held);
        EXPECT_EQ(err, c.copy_err);
        // the NULL-argument and before-block checks come first
        kwaf_pmemcpy(nullptr, src, 4, &err, c.held);
        EXPECT_EQ(err, KWAF_MEM_NULL_ARG);
        kwaf_pmemcpyfrom(buf + 1, buf, src, 1, &err, c.held);
        EXPECT_EQ(err, KWAF_MEM_BEFORE_BLOCK);
        EXPECT_EQ(buf[0], 9);
    }
    u_char err0;
    EXPECT_EQ(kwaf_palloc(1, &err0, nullptr), nullptr);
    EXPECT_EQ(err0, KWAF_MEM_NO_POOL);
    EXPECT_EQ(bare.allocated, 0u);
    EXPECT_EQ(bare.head, nullptr);

    u_char err = 0xee;
    EXPECT_EQ(kwaf_create_pool(&err, nullptr), nullptr);
    EXPECT_EQ(err, KWAF_MEM_NO_POOL);
    kwaf_pool_t *h = nullptr;
    EXPECT_EQ(kwaf_mem_array_create(&h, 4, 4), nullptr);
}

TEST_F(NgxPoolTest, CreatedPoolIsEmpty)
{
    EXPECT_EQ(kp->magic, KWAF_POOL_MAGIC);
    EXPECT_EQ(kp->pool, pool);
    EXPECT_EQ(kp->head, nullptr);
    EXPECT_EQ(kp->tail, nullptr);
    EXPECT_EQ(kwaf_getpoolmax(kp), 0u);
    EXPECT_EQ(kwaf_getpoolalloc(kp), 0u);
    EXPECT_EQ(kwaf_getpoolfreed(kp), 0u);
    EXPECT_EQ(kwaf_getpoolmax(nullptr), 0u);
    EXPECT_EQ(kwaf_getpoolalloc(nullptr), 0u);
    EXPECT_EQ(kwaf_getpoolfreed(nullptr), 0u);
}

TEST_F(NgxPoolTest, ReleaseCodesAndHeaders)
{
    u_char err;
    auto *a = static_cast<u_char *>(kwaf_pcalloc(10, &err, &kp));
    auto *b = static_cast<u_char *>(kwaf_pcalloc(20, &err, &kp));
    ASSERT_EQ(err, KWAF_MEM_OK);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(b[i], 0);
    }

    // header fields and list order
    ASSERT_EQ(kp->head->data, a);
    ASSERT_EQ(kp->head->next->data, b);
    EXPECT_EQ(kp->tail, kp->head->next);
    EXPECT_EQ(kp->head->magic, KWAF_BLOCK_MAGIC);
    EXPECT_EQ(kp->head->owner, kp);
    EXPECT_EQ(kp->head->size, 10u);
    EXPECT_EQ(kp->head->live, 1);

    // NULL before any release: no header has NULL data
    kwaf_pfree(nullptr, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);

    u_char stray;
    kwaf_pfree(&stray, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    kwaf_pfree(a + 1, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    EXPECT_EQ(kwaf_getpoolfreed(kp), 0u);
    EXPECT_EQ(kwaf_getpoolalloc(kp), 30u);

    kwaf_pfree(a, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);
    EXPECT_EQ(kp->head->live, 0);
    EXPECT_EQ(kp->head->data, nullptr);
    EXPECT_EQ(kwaf_getpoolfreed(kp), 10u);
    EXPECT_EQ(kwaf_getpoolalloc(kp), 20u);
    EXPECT_EQ(kwaf_getpoolmax(kp), 30u);

    // second release of the same pointer: its header no longer carries it
    kwaf_pfree(a, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    // a NULL pointer matches the released header, whose data is NULL
    kwaf_pfree(nullptr, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_ALREADY_FREED);
    EXPECT_EQ(kwaf_getpoolfreed(kp), 10u);
}

size_t chunk_count(const kwaf_pool_t *kp)
{
    size_t n = 0;
    for (const kwaf_chunk_t *c = kp->chunks; c; c = c->next) {
        n++;
    }
    return n;
}

size_t chunk_bytes(const kwaf_pool_t *kp)
{
    size_t n = 0;
    for (const kwaf_chunk_t *c = kp->chunks; c; c = c->next) {
        n += (size_t) (c->end - (const u_char *) c);
    }
    return n;
}

// A pool in a record of the caller's: a first chunk it is given (aligned,
// 1 KB to 64 KB) serves the small blocks before the nginx pool is asked
// for anything; one it cannot take is left alone. Either way the pool
// behaves as a created one: release codes, spill to the nginx pool, a
// clean start.
TEST_F(NgxPoolTest, PoolInACallersRecordTakesItsFirstChunk)
{
    alignas(16) static u_char room[65536 + 32];
    struct C {
        const char *what;
        size_t offset, size;
        bool taken;
    } cases[] = {
        { "aligned, 4 KB", 0, 4096, true },
        { "aligned, 1 KB", 16, 1024, true },
        { "aligned, 64 KB is the most", 0, 65536 + 8, false },
        { "too small", 0, 1016, false },
        { "not aligned", 4, 4096, false },
        { "none", 0, 0, false },
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.what);
        ngx_pool_t *np = ngx_create_pool(4096, kwaf_test_log_object());
        ASSERT_NE(np, nullptr);
        u_char *first = c.size ? room + c.offset : nullptr;
        size_t room_size = c.size <= sizeof(room) - c.offset ? c.size : sizeof(room) - c.offset;
        kwaf_pool_t rec;
        std::memset(&rec, 0x5a, sizeof(rec));
        u_char err = 0xee;
        kwaf_pool_t *k = kwaf_init_pool(&rec, np, first, c.size, &err);
        ASSERT_EQ(k, &rec);
        EXPECT_EQ(err, KWAF_MEM_OK);
        EXPECT_EQ(k->head, nullptr);
        EXPECT_EQ(kwaf_getpoolmax(k), 0u);
        u_char *last = np->d.last;

        auto *a = static_cast<u_char *>(kwaf_pcalloc(40, &err, &k));
        auto *b = static_cast<u_char *>(kwaf_palloc(100, &err, &k));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        bool inside = a >= room + c.offset && b + 100 <= room + c.offset + room_size;
        EXPECT_EQ(inside, c.taken);
        // the nginx pool gave nothing while the chunk had room
        EXPECT_EQ(np->d.last == last, c.taken);

        kwaf_pfree(a, &err, k);
        EXPECT_EQ(err, KWAF_MEM_OK);
        kwaf_pfree(a, &err, k);
        EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
        EXPECT_EQ(kwaf_pcalloc(40, &err, &k), a);          // the released block again
        // released blocks of one class come back last first, then new ones
        void *c1 = kwaf_palloc(40, &err, &k), *c2 = kwaf_palloc(40, &err, &k);
        ASSERT_NE(c1, nullptr);
        ASSERT_NE(c2, nullptr);
        kwaf_pfree(c1, &err, k);
        kwaf_pfree(c2, &err, k);
        EXPECT_EQ(kwaf_palloc(40, &err, &k), c2);
        EXPECT_EQ(kwaf_palloc(40, &err, &k), c1);
        void *c3 = kwaf_palloc(40, &err, &k);
        EXPECT_NE(c3, nullptr);
        EXPECT_NE(c3, c1);
        EXPECT_NE(c3, c2);
        // more than the chunk holds: the rest comes from the nginx pool
        std::vector<u_char *> more;
        for (int i = 0; i < 40; i++) {
            auto *p = static_cast<u_char *>(kwaf_palloc(300, &err, &k));
            ASSERT_NE(p, nullptr);
            std::memset(p, i, 300);
            more.push_back(p);
        }
        for (int i = 0; i < 40; i++) {
            EXPECT_EQ(more[i][0], (u_char) i);
            EXPECT_EQ(more[i][299], (u_char) i);
        }
        kwaf_cleanpool(k);
        EXPECT_NE(kwaf_palloc(10, &err, &k), nullptr);
        EXPECT_EQ(err, KWAF_MEM_OK);
        ngx_destroy_pool(np);
    }
    u_char err = 0xee;
    kwaf_pool_t rec;
    EXPECT_EQ(kwaf_init_pool(&rec, nullptr, room, 4096, &err), nullptr);
    EXPECT_EQ(err, KWAF_MEM_NO_POOL);
}

TEST_F(NgxPoolTest, ZeroSizeBlocksHaveAddressesOfTheirOwn)
{
    u_char err, src[1] = {'x'};
    void *zero = kwaf_palloc(0, &err, &kp);
    ASSERT_EQ(err, KWAF_MEM_OK);
    void *one = kwaf_palloc(1, &err, &kp);
    ASSERT_EQ(err, KWAF_MEM_OK);
    EXPECT_NE(zero, one);
    kwaf_pmemcpy(zero, src, 1, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_TOO_LONG);
    kwaf_pmemcpy(one, src, 1, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);
    kwaf_pfree(zero, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);
    kwaf_pmemcpy(one, src, 1, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK) << "releasing its neighbour leaves a block alone";
    kwaf_pfree(one, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);
}

// Sizes on both sides of the class edges and of the small/large boundary.
const size_t edge_sizes[] = { 1, 7, 8, 9, 127, 128, 129, 144, 145, 1000, 4096, 4097,
                              KWAF_POOL_SMALL_MAX - 1, KWAF_POOL_SMALL_MAX,
                              KWAF_POOL_SMALL_MAX + 1, 20000 };

TEST_F(NgxPoolTest, ReleasedBlocksServeLaterAllocations)
{
    u_char err;
    for (size_t n : edge_sizes) {
        SCOPED_TRACE(n);
        bool small = n <= KWAF_POOL_SMALL_MAX;
        auto *a = static_cast<u_char *>(kwaf_pcalloc(n, &err, &kp));
        ASSERT_NE(a, nullptr);
        kwaf_mem_block_t *ha = kp->tail;
        EXPECT_EQ(ha->carved, small ? 1 : 0);
        ngx_memset(a, 0xab, n);
        kwaf_pfree(a, &err, kp);
        ASSERT_EQ(err, KWAF_MEM_OK);

        auto *b = static_cast<u_char *>(kwaf_pcalloc(n, &err, &kp));
        ASSERT_NE(b, nullptr);
        if (small) {
            EXPECT_EQ(b, a) << "a small block comes back from its free list";
        }
        EXPECT_NE(kp->tail, ha) << "headers are never reused";
        EXPECT_EQ(ha->live, 0);
        EXPECT_EQ(ha->data, nullptr);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(b[i], 0) << "pcalloc zeroes a reused block";
        }
        // the old pointer means the new block now; the old header is gone
        kwaf_pfree(b, &err, kp);
        EXPECT_EQ(err, KWAF_MEM_OK);
        kwaf_pfree(b, &err, kp);
        EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    }
}

TEST_F(NgxPoolTest, WorkingMemoryDoesNotGrowWithReleasedValues)
{
    // values copied and released one after another, as the inspection of a
    // request does: the blocks come back, only the headers accumulate
    u_char err;
    for (int i = 0; i < 20; i++) {
        void *p = kwaf_palloc(KWAF_POOL_SMALL_MAX - 24, &err, &kp);
        void *q = kwaf_palloc(40 + i, &err, &kp);
        kwaf_pfree(p, &err, kp);
        kwaf_pfree(q, &err, kp);
    }
    size_t before = chunk_bytes(kp);
    for (int i = 0; i < 5000; i++) {
        void *p = kwaf_palloc(KWAF_POOL_SMALL_MAX - 24, &err, &kp);
        ASSERT_NE(p, nullptr);
        void *q = kwaf_palloc(40 + i % 20, &err, &kp);
        ASSERT_NE(q, nullptr);
        kwaf_pfree(p, &err, kp);
        kwaf_pfree(q, &err, kp);
    }
    // 10000 headers with the chunks' bitmaps, and at most one chunk of
    // slack; without reuse the 5000 blocks alone would take 5 MB
    size_t headers = 10000 * sizeof(kwaf_mem_block_t);
    EXPECT_LE(chunk_bytes(kp) - before, headers * 17 / 16 + 65536);
    EXPECT_LT(chunk_bytes(kp), headers * 2);
    EXPECT_EQ(kwaf_getpoolalloc(kp), 0u);
}

TEST_F(NgxPoolTest, BlocksAreAlignedAndDisjoint)
{
    std::mt19937 rng(11);
    std::vector<std::pair<u_char *, size_t>> live;
    u_char err;
    for (int i = 0; i < 4000; i++) {
        if (live.empty() || rng() % 3) {
            size_t n = rng() % 4 ? rng() % 200 : rng() % (2 * KWAF_POOL_SMALL_MAX);
            auto *p = static_cast<u_char *>(kwaf_palloc(n, &err, &kp));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ((uintptr_t) p % sizeof(void *), 0u) << n;
            ngx_memset(p, (int) (live.size() * 7 + 1), n);
            live.emplace_back(p, n);
        } else {
            size_t k = rng() % live.size();
            std::swap(live[k], live.back());
            kwaf_pfree(live.back().first, &err, kp);
            ASSERT_EQ(err, KWAF_MEM_OK);
            live.pop_back();
            // refill the moved entry's pattern under its new position
            if (k < live.size()) {
                ngx_memset(live[k].first, (int) (k * 7 + 1), live[k].second);
            }
        }
    }
    // a block overlapping another would have had its pattern overwritten
    for (size_t k = 0; k < live.size(); k++) {
        for (size_t i = 0; i < live[k].second; i++) {
            ASSERT_EQ(live[k].first[i], (u_char) (k * 7 + 1)) << "block " << k;
        }
    }
}

TEST_F(NgxPoolTest, LookupsRefusePointersIntoBlocksAndHeaders)
{
    u_char err, src[4] = {};
    for (size_t n : edge_sizes) {
        SCOPED_TRACE(n);
        auto *p = static_cast<u_char *>(kwaf_pcalloc(n, &err, &kp));
        ASSERT_NE(p, nullptr);
        for (long off : { 1L, 8L, -8L }) {
            if (off > 0 && (size_t) off >= n) {
                continue;
            }
            kwaf_pmemcpy(p + off, src, 1, &err, kp);
            EXPECT_EQ(err, KWAF_MEM_BLOCK_NOT_FOUND) << off;
            kwaf_pfree(p + off, &err, kp);
            EXPECT_EQ(err, KWAF_MEM_NOT_FOUND) << off;
        }
        kwaf_pfree(kp->tail, &err, kp);
        EXPECT_EQ(err, KWAF_MEM_NOT_FOUND) << "a header is no block";
        EXPECT_EQ(kp->tail->live, 1);
    }
}

TEST_F(NgxPoolTest, FailedDataAllocationChangesNothing)
{
#if KWAF_ASAN
    GTEST_SKIP() << "ASan refuses the impossible size instead of failing it";
#endif
    u_char err;
    void *a = kwaf_pcalloc(16, &err, &kp);
    ASSERT_NE(a, nullptr);
    kwaf_mem_block_t *tail = kp->tail;
    size_t chunks = chunk_count(kp);

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kwaf_pcalloc(SIZE_MAX / 2, &err, &kp), nullptr);
        EXPECT_EQ(err, KWAF_MEM_DATA_ALLOC_FAILED);
        EXPECT_EQ(kp->tail, tail);
        EXPECT_EQ(kwaf_getpoolmax(kp), 16u);
        EXPECT_EQ(kwaf_getpoolalloc(kp), 16u);
    }
    // the header set aside by the failures serves the next allocation
    void *b = kwaf_pcalloc(16, &err, &kp);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(chunk_count(kp), chunks);
    EXPECT_EQ(tail->next, kp->tail);
}

#if KWAF_ASAN
// ASan still sees a write past a carved block and a read of a released one.
TEST_F(NgxPoolTest, SanitizerSeesMisuseOfCarvedBlocks)
{
    u_char err;
    auto *p = static_cast<u_char *>(kwaf_palloc(13, &err, &kp));
    ASSERT_NE(p, nullptr);
    volatile u_char *v = p;
    EXPECT_DEATH(v[13] = 1, "AddressSanitizer");
    kwaf_pfree(p, &err, kp);
    EXPECT_DEATH((void) v[0], "AddressSanitizer");
}
#endif

TEST_F(NgxPoolTest, CountersHoldOverRandomSequences)
{
    std::mt19937 rng(7);
    std::vector<std::pair<u_char *, size_t>> live;
    uint64_t total = 0, released = 0;
    u_char err;

    for (int i = 0; i < 3000; i++) {
        if (live.empty() || rng() % 3) {
            // some blocks are large: nginx frees those on release, so the
            // heap hands their addresses out again
            size_t n = rng() % 8 ? rng() % 300 : 5000 + rng() % 300;
            auto *p = static_cast<u_char *>(kwaf_pcalloc(n, &err, &kp));
            ASSERT_EQ(err, KWAF_MEM_OK);
            live.emplace_back(p, n);
            total += n;
        } else {
            size_t k = rng() % live.size();
            kwaf_pfree(live[k].first, &err, kp);
            ASSERT_EQ(err, KWAF_MEM_OK);
            released += live[k].second;
            // a later block at the same address is found through its own header
            live.erase(live.begin() + (long) k);
        }
        ASSERT_EQ(kwaf_getpoolalloc(kp), kwaf_getpoolmax(kp) - kwaf_getpoolfreed(kp));
    }
    EXPECT_EQ(kwaf_getpoolmax(kp), total);
    EXPECT_EQ(kwaf_getpoolfreed(kp), released);

    // every live block still accepts a full-size copy
    std::vector<u_char> src(6000, 'x');
    for (auto &[p, n] : live) {
        kwaf_pmemcpy(p, src.data(), n, &err, kp);
        ASSERT_EQ(err, KWAF_MEM_OK);
    }
}

TEST_F(NgxPoolTest, CleanPoolForgetsEveryBlock)
{
    kwaf_cleanpool(nullptr);           // nothing to do
    kwaf_cleanpool(kp);                // empty pool: nothing changes
    EXPECT_EQ(kwaf_getpoolmax(kp), 0u);
    EXPECT_EQ(kp->head, nullptr);

    u_char err;
    void *a = kwaf_pcalloc(8, &err, &kp);
    void *b = kwaf_pcalloc(24, &err, &kp);
    kwaf_pfree(a, &err, kp);
    kwaf_cleanpool(kp);
    EXPECT_EQ(kp->head, nullptr);
    EXPECT_EQ(kp->tail, nullptr);
    EXPECT_EQ(kwaf_getpoolmax(kp), 32u);
    EXPECT_EQ(kwaf_getpoolfreed(kp), 32u);
    EXPECT_EQ(kwaf_getpoolalloc(kp), 0u);

    kwaf_pfree(b, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    u_char src[4] = {};
    kwaf_pmemcpy(b, src, 1, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_BLOCK_NOT_FOUND);
    // the list was emptied: NULL no longer meets a released header
    kwaf_pfree(nullptr, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);

    // the pool stays usable
    void *c = kwaf_pcalloc(4, &err, &kp);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kp->head, kp->tail);
    kwaf_pmemcpy(c, src, 4, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);
}

TEST_F(NgxPoolTest, ArrayDoublesAndKeepsElements)
{
    kwaf_mem_array_t *a = kwaf_mem_array_create(&kp, 4, 16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nalloc, 4u);
    EXPECT_EQ(a->step, 4u);
    EXPECT_EQ(a->size, 16u);
    EXPECT_EQ(a->pool, kp);

    struct { int pushes; uint64_t nalloc; } growth[] = {{4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
    int pushed = 0;
    void *first_storage = a->elts;
    for (auto &g : growth) {
        while (pushed < g.pushes) {
            void *storage_before = a->elts;
            auto *e = static_cast<u_char *>(kwaf_mem_array_push(a));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e, static_cast<u_char *>(a->elts) + pushed * 16);
            if (pushed == 4) {
                EXPECT_NE(a->elts, storage_before) << "fifth push moves the elements";
            }
            std::memset(e, pushed + 1, 16);
            pushed++;
        }
        EXPECT_EQ(a->nalloc, g.nalloc) << "after " << g.pushes << " pushes";
        EXPECT_EQ(a->nelts, (uint32_t) g.pushes);
    }
    for (int i = 0; i < pushed; i++) {
        EXPECT_EQ(static_cast<u_char *>(a->elts)[i * 16 + 15], i + 1);
    }

    // the first storage block is still live in the pool until it is cleaned
    u_char err;
    kwaf_pfree(first_storage, &err, kp);
    EXPECT_EQ(err, KWAF_MEM_OK);

    // storage released: pushes are refused (the record goes too, so a copy
    // of it asks)
    kwaf_mem_array_t copy = *a;
    EXPECT_EQ(kwaf_mem_array_destroy(a), 0);
    EXPECT_EQ(kwaf_mem_array_push(&copy), nullptr);
}

TEST_F(NgxPoolTest, ArraySizesThatWouldOverflow)
{
    // n x size beyond 32 bits is refused, never truncated to a small block
    // that pushes would overrun; the record is released again
    struct { uint32_t n, size; bool ok; } cases[] = {
        {0x10001, 0x10000, false},      // 2^32 + 2^16: would wrap to 64 KiB
        {0x10000, 0x10000, false},      // exactly 2^32: would wrap to 0
        {0xffffffff, 2, false},
        {0x1000, 0x10, true},
    };
    for (auto &c : cases) {
        uint64_t max0 = kwaf_getpoolmax(kp), freed0 = kwaf_getpoolfreed(kp);
        kwaf_mem_array_t *a = kwaf_mem_array_create(&kp, c.n, c.size);
        EXPECT_EQ(a != nullptr, c.ok) << c.n << " x " << c.size;
        if (!c.ok) {
            EXPECT_EQ(kwaf_getpoolmax(kp) - max0, kwaf_getpoolfreed(kp) - freed0)
                << "the record is released";
        } else {
            EXPECT_EQ(kwaf_getpoolmax(kp) - max0,
                      sizeof(kwaf_mem_array_t) + (uint64_t) c.n * c.size);
        }
    }

    kwaf_mem_array_t *b = kwaf_mem_array_create(&kp, 1, 8);
    ASSERT_NE(b, nullptr);
    b->nelts = b->nalloc = 0xffffffffull;   // a full array whose growth overflows
    b->step = 0xffffffffu;
    EXPECT_EQ(kwaf_mem_array_push(b), nullptr);
}

TEST(HeapTwins, CountersOnGlobalRecord)
{
    kwaf_test_init();
    uint64_t max0 = kwaf_getpoolmax(&kwaf_global_mem);
    uint64_t freed0 = kwaf_getpoolfreed(&kwaf_global_mem);
    u_char err;
    void *p = kwaf_calloc(40, &err);
    ASSERT_EQ(err, KWAF_MEM_OK);
    EXPECT_EQ(kwaf_global_mem.tail->owner, nullptr);
    EXPECT_EQ(kwaf_getpoolmax(&kwaf_global_mem), max0 + 40);
    kwaf_free(p, &err);
    EXPECT_EQ(err, KWAF_MEM_OK);
    EXPECT_EQ(kwaf_getpoolfreed(&kwaf_global_mem), freed0 + 40);
    kwaf_free(p, &err);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    kwaf_free(nullptr, &err);
    EXPECT_EQ(err, KWAF_MEM_ALREADY_FREED);

    // cleaning the heap record returns its live blocks to the heap (ASan
    // would report a double free or a leak of headers used afterwards)
    void *q = kwaf_alloc(24, &err);
    ASSERT_EQ(err, KWAF_MEM_OK);
    uint64_t in_use = kwaf_getpoolalloc(&kwaf_global_mem);
    kwaf_cleanpool(&kwaf_global_mem);
    EXPECT_EQ(kwaf_global_mem.head, nullptr);
    EXPECT_EQ(kwaf_getpoolalloc(&kwaf_global_mem), 0u);
    EXPECT_EQ(kwaf_getpoolfreed(&kwaf_global_mem), freed0 + 40 + in_use);
    kwaf_free(q, &err);
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
    void *r = kwaf_calloc(8, &err);
    EXPECT_NE(r, nullptr);
    kwaf_free(r, &err);
    EXPECT_EQ(err, KWAF_MEM_OK);
}

} // namespace
