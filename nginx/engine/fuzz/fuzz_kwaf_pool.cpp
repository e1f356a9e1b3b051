// Drives a tracked pool with operations decoded from the input and checks
// every result against a plain model of the blocks.
#include "kwaf_testlib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One block as allocated: its address, the requested size, and live until a release succeeds.
struct Model {
    u_char *data;
    size_t size;
    bool live;
};

// Once the input runs out each read yields 0 and n stays 0, which ends the main loop; word()
// combines two reads into 0..65535.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { if (!n) return 0; n--; return *p++; }
    uint16_t word() { return (uint16_t) (byte() | (byte() << 8)); }
};

void check_at(bool ok, int line)
{
    if (!ok) {
        fprintf(stderr, "model mismatch at line %d\n", line);
        std::abort();
    }
}

#define check(x) check_at((x), __LINE__)
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    ngx_pool_t *pool = ngx_create_pool(1024, kwaf_test_log_object());
    u_char err;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    check(kp != nullptr && err == KWAF_MEM_OK);

    std::vector<Model> blocks;
    uint64_t allocated = 0, freed = 0;
    Reader in{data, size};
    // Static storage, so the source bytes start as zeros.
    static u_char src[70000];

    while (in.n) {
        uint8_t op = in.byte() % 6;
        // op is 0..5: 0 allocates, 1 releases, 2 and 3 copy to a block's start, and 4 and 5 copy
        // inside one; with no blocks yet, every op allocates.
        if (op == 0 || blocks.empty()) {                     // allocate
            size_t n = in.word();
            if (in.byte() & 1) {
                n += 5000;                                   // nginx frees large blocks
            }
            // kwaf_pcalloc takes the pool by address, so kp may change; every byte it returns must
            // already be zero.
            auto *p = static_cast<u_char *>(kwaf_pcalloc(n, &err, &kp));
            check(p != nullptr && err == KWAF_MEM_OK);
            for (size_t i = 0; i < n; i++) {
                check(p[i] == 0);
            }
            blocks.push_back({p, n, true});
            allocated += n;
            continue;
        }

        // The pick can land on a released block, so stale addresses are exercised too.
        Model &b = blocks[in.word() % blocks.size()];
        // A pointer means the first live block (allocation order) that
        // starts there: zero-size blocks can share their address with a
        // later block, and released addresses come back from the heap.
        Model *t = nullptr;
        for (auto &o : blocks) {
            if (o.live && o.data == b.data) {
                t = &o;
                break;
            }
        }

        switch (op) {
        case 1:                                              // release
            kwaf_pfree(b.data, &err, kp);
            // An address with no live owner must report NOT_FOUND, and only a successful release
            // adds that block's requested size to freed.
            check(err == (t ? KWAF_MEM_OK : KWAF_MEM_NOT_FOUND));
            if (t) {
                t->live = false;
                freed += t->size;
            }
            break;
        case 2:
        case 3: {                                            // copy to the start
            // len runs from 0 to size + 2: for a 4-byte block, 5 and 6 must give TOO_LONG.
            size_t len = in.word() % (b.size + 3);
            kwaf_pmemcpy(b.data, src, len, &err, kp);
            if (t == nullptr) {
                check(err == KWAF_MEM_BLOCK_NOT_FOUND);
            } else {
                check(err == (len <= t->size ? KWAF_MEM_OK : KWAF_MEM_TOO_LONG));
            }
            break;
        }
        default: {                                           // copy inside
            if (t == nullptr) {
                break;
            }
            // off and len each run from 0 to size + 3; the fits test is written as len <= size -
            // off so the sum cannot overflow. For a size of 10, off 7 with len 3 fits and ends at
            // data + 10, while len 4 must give TOO_LONG and null.
            size_t off = in.word() % (t->size + 4);
            size_t len = in.word() % (t->size + 4);
            auto *end = (u_char *) kwaf_pcpymemfrom(t->data, t->data + off, src, len, &err, kp);
            bool fits = off <= t->size && len <= t->size - off;
            check(err == (fits ? KWAF_MEM_OK : KWAF_MEM_TOO_LONG));
            check(fits ? end == t->data + off + len : end == nullptr);
            break;
        }
        }
        // The allocating branch continues past these checks. The maximum counts every byte ever
        // allocated, freed counts the bytes released, and current use is their difference.
        check(kwaf_getpoolmax(kp) == allocated);
        check(kwaf_getpoolfreed(kp) == freed);
        check(kwaf_getpoolalloc(kp) == allocated - freed);
    }

    kwaf_cleanpool(kp);
    // Cleaning the pool must bring current use back to zero.
    check(kwaf_getpoolalloc(kp) == 0);
    ngx_destroy_pool(pool);
    return 0;
}
