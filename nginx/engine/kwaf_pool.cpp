// Tracked memory pools and their heap twins.
//
// Every block handed out gets a header on the pool's list (allocation order,
// kept after release so a second release is recognised).
//
// A tracked pool carves its headers and its blocks of up to
// KWAF_POOL_SMALL_MAX bytes from a few chunks taken from the nginx pool, so
// a request's working memory comes in few blocks and an allocation is a pop
// from a free list or a bump. Each carved block is preceded by a word that
// points to its header, and each chunk keeps one bit per word of its area
// marking the starts of live blocks: release and bounded copies find a
// carved block in constant time, and a pointer that is no live block start
// is told apart without reading anything the pool did not write. A released
// block goes to the free list of its size class and serves a later
// allocation of the same request, so memory does not grow with the number
// of values. Larger blocks come from the nginx pool one by one, as do the
// heap twins' blocks; live ones are indexed by data address in an rbtree
// embedded in the headers (O(log n) lookups). The results and error codes
// are those of a walk from `head` (first header whose `data` equals the
// pointer).
#include "kwaf_pool.h"

#include <cstddef>
#include <cstring>

#include <sanitizer/asan_interface.h>

extern "C" {
kwaf_pool_t kwaf_global_mem;
}

namespace {

inline kwaf_mem_block_t *block_of(ngx_rbtree_node_t *n)
{
    return reinterpret_cast<kwaf_mem_block_t *>(
        reinterpret_cast<u_char *>(n) - offsetof(kwaf_mem_block_t, node));
}

// Orders by address, then by allocation sequence (equal addresses only occur
// for zero-size blocks).
void index_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
    ngx_rbtree_node_t *sentinel)
{
    ngx_rbtree_node_t **p;
    uint64_t seq = block_of(node)->seq;

    for ( ;; ) {
        if (node->key != temp->key) {
            p = (node->key < temp->key) ? &temp->left : &temp->right;
        } else {
            p = (seq < block_of(temp)->seq) ? &temp->left : &temp->right;
        }
        if (*p == sentinel) {
            break;
        }
        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    ngx_rbt_red(node);
}

inline void index_ready(kwaf_pool_t *kp)
{
    if (kp->index.root == NULL) {
        ngx_rbtree_init(&kp->index, &kp->sentinel, index_insert);
    }
}

// First live header (allocation order) whose data is p, or NULL.
kwaf_mem_block_t *index_find(kwaf_pool_t *kp, const void *p)
{
    if (kp->index.root == NULL || p == NULL) {
        return NULL;
    }

    auto key = (ngx_rbtree_key_t) (uintptr_t) p;
    ngx_rbtree_node_t *n = kp->index.root, *s = kp->index.sentinel, *found = NULL;

    while (n != s) {
        if (key < n->key) {
            n = n->left;
        } else if (key > n->key) {
            n = n->right;
        } else {
            found = n;          // keep going left for an earlier twin
            n = n->left;
        }
    }

    return found ? block_of(found) : NULL;
}

// ---------------------------------------------------------------- chunks --

constexpr size_t kWord = sizeof(void *);
// the first chunk fits a request pool's own blocks, as the small
// allocations it replaces did; later ones double
constexpr size_t kFirstChunk = 2048;
constexpr size_t kLastChunk = 65536;
constexpr size_t kHeader = (sizeof(kwaf_mem_block_t) + kWord - 1) & ~(kWord - 1);

// Size classes: 8 .. 128 bytes in steps of 8, then eight steps per power of
// two (at most an eighth of a block is rounding).
inline unsigned class_of(size_t n)
{
    if (n <= 128) {
        return n ? (unsigned) ((n + 7) / 8 - 1) : 0;
    }
    unsigned k = 63 - (unsigned) __builtin_clzll((unsigned long long) (n - 1));
    unsigned m = (unsigned) ((n - 1) >> (k - 3));           // 8 .. 15
    return 16 + (k - 7) * 8 + (m - 8);
}

inline size_t class_size(unsigned c)
{
    if (c < 16) {
        return (c + 1) * 8;
    }
    unsigned k = (c - 16) / 8 + 7, j = (c - 16) % 8;
    return (size_t) (9 + j) << (k - 3);
}

static_assert(KWAF_POOL_SMALL_MAX == 1024 && KWAF_POOL_CLASSES == 40,
              "the largest small block is the largest class");

// The word before a carved block and the link of a free one are the pool's
// own: under ASan they stay poisoned, so the pool reads them unchecked.
#if KWAF_ASAN
#define KWAF_OWN_WORD __attribute__((noinline, no_sanitize_address))
#else
#define KWAF_OWN_WORD inline
#endif

KWAF_OWN_WORD void *own_get(const void *at)
{
    return *static_cast<void *const *>(at);
}

KWAF_OWN_WORD void own_set(void *at, void *v)
{
    *static_cast<void **>(at) = v;
}

inline size_t area_of(size_t total)
{
    size_t words = total / (64 * kWord) + 1;
    return total - offsetof(kwaf_chunk_t, live) - words * sizeof(uint64_t);
}

inline kwaf_chunk_t *chunk_of(const kwaf_pool_t *kp, const u_char *p)
{
    for (kwaf_chunk_t *c = kp->chunks; c; c = c->next) {
        if (p >= c->area && p < c->end) {
            return c;
        }
    }
    return NULL;
}

inline void mark(kwaf_chunk_t *c, const u_char *data, bool live)
{
    size_t bit = (size_t) (data - c->area) / kWord;
    uint64_t m = (uint64_t) 1 << (bit % 64);
    if (live) {
        c->live[bit / 64] |= m;
    } else {
        c->live[bit / 64] &= ~m;
    }
}

// The live carved block that starts at p, or NULL when p is no such start.
// *chunk: the chunk p lies in, NULL when none.
kwaf_mem_block_t *carved_find(const kwaf_pool_t *kp, const void *p, kwaf_chunk_t **chunk)
{
    auto *at = static_cast<const u_char *>(p);
    kwaf_chunk_t *c = chunk_of(kp, at);

    *chunk = c;
    if (c == NULL || (size_t) (at - c->area) % kWord) {
        return NULL;
    }
    size_t bit = (size_t) (at - c->area) / kWord;
    if (!(c->live[bit / 64] >> (bit % 64) & 1)) {
        return NULL;
    }
    return static_cast<kwaf_mem_block_t *>(own_get(at - kWord));
}

// The free list of class c: a block given back goes on top; a list whose
// bit is clear is empty, whatever its slot holds (a new pool's slots are
// not cleared).
void give_slot(kwaf_pool_t *kp, unsigned c, u_char *data)
{
    uint64_t bit = (uint64_t) 1 << c;
    own_set(data, (kp->slots_held & bit) ? kp->free_slots[c] : NULL);
    kp->free_slots[c] = data;
    kp->slots_held |= bit;
}

u_char *take_slot(kwaf_pool_t *kp, unsigned c)
{
    uint64_t bit = (uint64_t) 1 << c;
    if (!(kp->slots_held & bit)) {
        return NULL;
    }
    auto *data = static_cast<u_char *>(kp->free_slots[c]);
    kp->free_slots[c] = own_get(data);
    if (kp->free_slots[c] == NULL) {
        kp->slots_held &= ~bit;
    }
    return data;
}

// Hands the rest of the newest chunk to the free lists, largest classes
// first, so nothing of it is lost when a new chunk is started.
void retire_room(kwaf_pool_t *kp)
{
    while (kp->end - kp->pos >= (ptrdiff_t) (2 * kWord)) {
        size_t room = (size_t) (kp->end - kp->pos) - kWord;
        unsigned c = room >= KWAF_POOL_SMALL_MAX ? KWAF_POOL_CLASSES - 1 : class_of(room);
        if (class_size(c) > room) {
            c--;
        }
        u_char *data = kp->pos + kWord;
        give_slot(kp, c, data);
        kp->pos = data + class_size(c);
    }
    kp->pos = kp->end;
}

// `total` bytes at c become the newest chunk, its area the room at pos
void start_chunk(kwaf_pool_t *kp, kwaf_chunk_t *c, size_t total)
{
    c->area = reinterpret_cast<u_char *>(c) + (total - area_of(total));
    c->end = reinterpret_cast<u_char *>(c) + total;
    ngx_memzero(c->live, (size_t) (c->area - reinterpret_cast<u_char *>(c->live)));
    ASAN_POISON_MEMORY_REGION(c->area, (size_t) (c->end - c->area));
    c->next = kp->chunks;
    kp->chunks = c;
    kp->pos = c->area;
    kp->end = c->end;
}

// Room for `need` more bytes at pos; false when the nginx pool has none.
bool room_for(kwaf_pool_t *kp, size_t need)
{
    if ((size_t) (kp->end - kp->pos) >= need) {
        return true;
    }

    size_t total = kp->next_chunk ? kp->next_chunk : kFirstChunk;
    while (area_of(total) < need) {
        total *= 2;
    }
    auto *c = static_cast<kwaf_chunk_t *>(ngx_palloc(kp->pool, total));
    if (c == NULL) {
        return false;
    }
    kp->next_chunk = total < kLastChunk ? total * 2 : total;

    retire_room(kp);
    start_chunk(kp, c, total);
    return true;
}

kwaf_mem_block_t *carve_header(kwaf_pool_t *kp)
{
    kwaf_mem_block_t *b = kp->spare;
    if (b) {
        kp->spare = NULL;
        return b;
    }
    if (!room_for(kp, kHeader)) {
        return NULL;
    }
    b = reinterpret_cast<kwaf_mem_block_t *>(kp->pos);
    ASAN_UNPOISON_MEMORY_REGION(b, kHeader);
    kp->pos += kHeader;
    return b;
}

u_char *carve_block(kwaf_pool_t *kp, size_t size)
{
    unsigned c = class_of(size);
    u_char *data = take_slot(kp, c);

    if (data == NULL) {
        if (!room_for(kp, kWord + class_size(c))) {
            return NULL;
        }
        data = kp->pos + kWord;
        kp->pos = data + class_size(c);
    }
    ASAN_UNPOISON_MEMORY_REGION(data, size);
    return data;
}

void uncarve_block(kwaf_pool_t *kp, kwaf_chunk_t *c, kwaf_mem_block_t *b)
{
    auto *data = static_cast<u_char *>(b->data);
    unsigned k = class_of(b->size);

    mark(c, data, false);
    ASAN_POISON_MEMORY_REGION(data, class_size(k));
    give_slot(kp, k, data);
}

// Fills a new header and appends it to the list; the counters grow.
void append(kwaf_pool_t *kp, kwaf_mem_block_t *b, kwaf_pool_t *owner, void *data,
    size_t size)
{
    ngx_memzero(b, sizeof(kwaf_mem_block_t));
    b->magic = KWAF_BLOCK_MAGIC;
    b->data = data;
    b->size = size;
    b->owner = owner;
    b->live = 1;
    b->next = NULL;
    b->seq = kp->seq++;
    b->node.key = (ngx_rbtree_key_t) (uintptr_t) data;

    kp->allocated += size;
    kp->in_use += size;

    if (kp->tail == NULL) {
        kp->head = b;
    } else {
        kp->tail->next = b;
    }
    kp->tail = b;
}

void index_add(kwaf_pool_t *kp, kwaf_mem_block_t *b)
{
    index_ready(kp);
    ngx_rbtree_insert(&kp->index, &b->node);
}

// What releasing p finds when no live block starts there: a NULL pointer
// matches the first released header, if any.
u_char not_found(const kwaf_pool_t *kp, const void *p)
{
    return (p == NULL && kp->released) ? KWAF_MEM_ALREADY_FREED : KWAF_MEM_NOT_FOUND;
}

void released(kwaf_pool_t *kp, kwaf_mem_block_t *b)
{
    b->live = 0;
    b->data = NULL;
    kp->in_use -= b->size;
    kp->freed += b->size;
    kp->released++;
}

// A tracked pool's allocation: header and small blocks carved from chunks,
// larger blocks from the nginx pool and indexed.
void *pool_alloc(kwaf_pool_t *kp, size_t size, u_char *err)
{
    *err = KWAF_MEM_OK;

    kwaf_mem_block_t *b = carve_header(kp);
    if (b == NULL) {
        *err = KWAF_MEM_HEADER_ALLOC_FAILED;
        return NULL;
    }

    if (size > KWAF_POOL_SMALL_MAX) {
        void *data = ngx_palloc(kp->pool, size);
        if (data == NULL) {
            kp->spare = b;
            *err = KWAF_MEM_DATA_ALLOC_FAILED;
            return NULL;
        }
        append(kp, b, kp, data, size);
        index_add(kp, b);
        return data;
    }

    u_char *data = carve_block(kp, size);
    if (data == NULL) {
        kp->spare = b;
        *err = KWAF_MEM_DATA_ALLOC_FAILED;
        return NULL;
    }
    own_set(data - kWord, b);
    mark(chunk_of(kp, data), data, true);
    append(kp, b, kp, data, size);
    b->carved = 1;
    return data;
}

// First live header (allocation order) whose data is p, or NULL.
// *chunk: the chunk p lies in, NULL when none.
kwaf_mem_block_t *lookup(kwaf_pool_t *kp, const void *p, kwaf_chunk_t **chunk)
{
    kwaf_mem_block_t *b = carved_find(kp, p, chunk);
    return *chunk ? b : index_find(kp, p);
}

void pool_free(kwaf_pool_t *kp, void *p, u_char *err)
{
    kwaf_chunk_t *c;
    kwaf_mem_block_t *b = p ? lookup(kp, p, &c) : NULL;

    if (b == NULL) {
        *err = not_found(kp, p);
        return;
    }

    if (b->carved) {
        uncarve_block(kp, c, b);
    } else {
        ngx_rbtree_delete(&kp->index, &b->node);
        ngx_pfree(kp->pool, b->data);
    }
    released(kp, b);
    *err = KWAF_MEM_OK;
}

// Shared tail of the bounded copies once the arguments passed their checks.
u_char copy_into(kwaf_pool_t *kp, void *block, void *dst, const void *src,
    size_t len)
{
    kwaf_chunk_t *c;
    kwaf_mem_block_t *b = lookup(kp, block, &c);

    if (b == NULL) {
        return KWAF_MEM_BLOCK_NOT_FOUND;
    }
    if (!b->live) {
        return KWAF_MEM_NOT_LIVE;
    }

    auto start = (uintptr_t) block, end = start + b->size, at = (uintptr_t) dst;

    // a destination past the block's end has no room at all (no wrap-around)
    if (at > end || len > end - at) {
        return KWAF_MEM_TOO_LONG;
    }

    if (len) {
        std::memmove(dst, src, len);
    }
    return KWAF_MEM_OK;
}

inline bool no_pool(kwaf_pool_t *kp)
{
    return kp == NULL || kp->pool == NULL;
}

void pool_memcpyfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err, kwaf_pool_t *kp, bool need_pool)
{
    if (src == NULL || dst == NULL || block == NULL) {
        *err = KWAF_MEM_NULL_ARG;
        return;
    }
    if ((uintptr_t) block > (uintptr_t) dst) {
        *err = KWAF_MEM_BEFORE_BLOCK;
        return;
    }
    // copies only need the tracked record (its list), not its nginx pool
    if (need_pool && kp == NULL) {
        *err = KWAF_MEM_NO_POOL;
        return;
    }
    *err = copy_into(kp, block, dst, src, len);
}

void pool_memcpy(void *dst, const void *src, size_t len, u_char *err,
    kwaf_pool_t *kp, bool need_pool)
{
    if (dst == NULL || src == NULL) {
        *err = KWAF_MEM_NULL_ARG;
        return;
    }
    if (need_pool && kp == NULL) {
        *err = KWAF_MEM_NO_POOL;
        return;
    }
    *err = copy_into(kp, dst, dst, src, len);
}

} // namespace

extern "C" {

kwaf_pool_t *
kwaf_create_pool(u_char *err, ngx_pool_t *pool)
{
    if (pool == NULL) {
        *err = KWAF_MEM_NO_POOL;
        return NULL;
    }

    auto *kp = static_cast<kwaf_pool_t *>(ngx_palloc(pool, sizeof(kwaf_pool_t)));
    if (kp == NULL) {
        *err = KWAF_MEM_POOL_ALLOC_FAILED;
        return NULL;
    }
    return kwaf_init_pool(kp, pool, NULL, 0, err);
}

kwaf_pool_t *
kwaf_init_pool(kwaf_pool_t *kp, ngx_pool_t *pool, void *first, size_t size, u_char *err)
{
    if (pool == NULL) {
        *err = KWAF_MEM_NO_POOL;
        return NULL;
    }

    // the free lists' slots are read only once given a block
    ngx_memzero(kp, offsetof(kwaf_pool_t, free_slots));
    kp->magic = KWAF_POOL_MAGIC;
    kp->pool = pool;
    index_ready(kp);
    // a first chunk too small for a header and a block is not taken
    if (first != NULL && (uintptr_t) first % kWord == 0
        && size >= kFirstChunk / 2 && size <= kLastChunk)
    {
        start_chunk(kp, static_cast<kwaf_chunk_t *>(first), size);
        kp->next_chunk = kFirstChunk * 2;
    }
    *err = KWAF_MEM_OK;
    return kp;
}

void *
kwaf_palloc(size_t size, u_char *err, kwaf_pool_t **handle)
{
    kwaf_pool_t *kp = handle ? *handle : NULL;

    if (no_pool(kp)) {
        *err = KWAF_MEM_NO_POOL;
        return NULL;
    }
    return pool_alloc(kp, size, err);
}

void *
kwaf_pcalloc(size_t size, u_char *err, kwaf_pool_t **handle)
{
    void *p = kwaf_palloc(size, err, handle);

    if (*err != KWAF_MEM_OK) {
        return NULL;
    }
    ngx_memzero(p, size);
    return p;
}

void
kwaf_pfree(void *p, u_char *err, kwaf_pool_t *pool)
{
    if (no_pool(pool)) {
        *err = KWAF_MEM_NO_POOL;
        return;
    }
    pool_free(pool, p, err);
}

void
kwaf_pmemcpy(void *dst, const void *src, size_t len, u_char *err,
    kwaf_pool_t *pool)
{
    pool_memcpy(dst, src, len, err, pool, true);
}

void
kwaf_pmemcpyfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err, kwaf_pool_t *pool)
{
    pool_memcpyfrom(block, dst, src, len, err, pool, true);
}

void *
kwaf_pcpymem(void *dst, const void *src, size_t len, u_char *err,
    kwaf_pool_t *pool)
{
    kwaf_pmemcpy(dst, src, len, err, pool);
    return *err == KWAF_MEM_OK ? static_cast<u_char *>(dst) + len : NULL;
}

void *
kwaf_pcpymemfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err, kwaf_pool_t *pool)
{
    kwaf_pmemcpyfrom(block, dst, src, len, err, pool);
    return *err == KWAF_MEM_OK ? static_cast<u_char *>(dst) + len : NULL;
}

void
kwaf_cleanpool(kwaf_pool_t *pool)
{
    if (pool == NULL) {
        return;
    }

    kwaf_mem_block_t *b = pool->head;
    // the heap record's blocks and headers go back to the heap; a tracked
    // pool's headers and carved blocks go with their chunks
    bool heap = pool == &kwaf_global_mem;

    while (b) {
        kwaf_mem_block_t *next = b->next;

        if (b->live && b->data) {
            if (heap) {
                ngx_free(b->data);
            } else if (pool->pool && !b->carved) {
                ngx_pfree(pool->pool, b->data);
            }
            pool->in_use -= b->size;
            pool->freed += b->size;
        }
        if (heap) {
            ngx_free(b);
        }
        b = next;
    }

    for (kwaf_chunk_t *c = pool->chunks, *next; c; c = next) {
        next = c->next;
        ASAN_UNPOISON_MEMORY_REGION(c->area, (size_t) (c->end - c->area));
        ngx_pfree(pool->pool, c);
    }

    pool->head = NULL;
    pool->tail = NULL;
    pool->released = 0;
    pool->chunks = NULL;
    pool->pos = NULL;
    pool->end = NULL;
    pool->spare = NULL;
    pool->slots_held = 0;
    pool->index.root = NULL;
    index_ready(pool);
}

uint64_t
kwaf_getpoolmax(kwaf_pool_t *pool)
{
    return pool ? pool->allocated : 0;
}

uint64_t
kwaf_getpoolalloc(kwaf_pool_t *pool)
{
    return pool ? pool->in_use : 0;
}

uint64_t
kwaf_getpoolfreed(kwaf_pool_t *pool)
{
    return pool ? pool->freed : 0;
}

kwaf_mem_array_t *
kwaf_mem_array_create(kwaf_pool_t **handle, uint32_t n, uint32_t size)
{
    u_char err;

    auto *a = static_cast<kwaf_mem_array_t *>(
        kwaf_pcalloc(sizeof(kwaf_mem_array_t), &err, handle));
    if (a == NULL) {
        return NULL;
    }

    a->nelts = 0;
    a->nalloc = n;
    a->step = n;
    a->size = size;
    a->pool = *handle;

    // the storage size is a 32-bit quantity: a product that does not fit is
    // refused rather than wrapped to a small block the pushes would overrun
    uint64_t bytes = (uint64_t) n * size;
    a->elts = bytes > UINT32_MAX ? NULL : kwaf_pcalloc((size_t) bytes, &err, handle);
    if (a->elts == NULL) {
        kwaf_pfree(a, &err, *handle);
        return NULL;
    }

    return a;
}

void *
kwaf_mem_array_push(kwaf_mem_array_t *a)
{
    u_char err;

    kwaf_chunk_t *c;
    if (a == NULL || a->elts == NULL || lookup(a->pool, a->elts, &c) == NULL) {
        return NULL;
    }

    if (a->nelts == a->nalloc) {
        uint64_t cap, bytes;

        if (__builtin_add_overflow((uint64_t) a->step, a->nalloc, &cap)
            || __builtin_mul_overflow(cap, a->size, &bytes)
            || cap > UINT32_MAX || bytes > SIZE_MAX)
        {
            return NULL;
        }

        void *elts = kwaf_pcalloc((size_t) bytes, &err, &a->pool);
        if (elts == NULL) {
            return NULL;
        }

        std::memcpy(elts, a->elts, (size_t) (a->nalloc * a->size));
        a->elts = elts;
        a->nalloc = cap;
        a->step = (uint32_t) cap;
    }

    void *elt = static_cast<u_char *>(a->elts) + a->nelts * a->size;
    a->nelts++;
    return elt;
}

ngx_int_t
kwaf_mem_array_destroy(kwaf_mem_array_t *a)
{
    u_char err;

    if (a == NULL) {
        return 0;
    }

    kwaf_pool_t *kp = a->pool;
    kwaf_pfree(a->elts, &err, kp);
    kwaf_pfree(a, &err, kp);
    return 0;
}

void *
kwaf_alloc(size_t size, u_char *err)
{
    *err = KWAF_MEM_OK;

    auto *b = static_cast<kwaf_mem_block_t *>(ngx_alloc(sizeof(kwaf_mem_block_t),
                                                         ngx_cycle->log));
    if (b == NULL) {
        *err = KWAF_MEM_HEADER_ALLOC_FAILED;
        return NULL;
    }

    void *data = ngx_alloc(size, ngx_cycle->log);
    if (data == NULL) {
        ngx_free(b);
        *err = KWAF_MEM_DATA_ALLOC_FAILED;
        return NULL;
    }

    append(&kwaf_global_mem, b, NULL, data, size);
    index_add(&kwaf_global_mem, b);
    return data;
}

void *
kwaf_calloc(size_t size, u_char *err)
{
    void *p = kwaf_alloc(size, err);

    if (*err != KWAF_MEM_OK) {
        return NULL;
    }
    ngx_memzero(p, size);
    return p;
}

void
kwaf_free(void *p, u_char *err)
{
    kwaf_pool_t *kp = &kwaf_global_mem;
    kwaf_mem_block_t *b = index_find(kp, p);

    if (b == NULL) {
        *err = not_found(kp, p);
        return;
    }

    ngx_rbtree_delete(&kp->index, &b->node);
    ngx_free(b->data);
    released(kp, b);
    *err = KWAF_MEM_OK;
}

void
kwaf_memcpy(void *dst, const void *src, size_t len, u_char *err)
{
    pool_memcpy(dst, src, len, err, &kwaf_global_mem, false);
}

void
kwaf_memcpyfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err)
{
    pool_memcpyfrom(block, dst, src, len, err, &kwaf_global_mem, false);
}

void *
kwaf_cpymem(void *dst, const void *src, size_t len, u_char *err)
{
    kwaf_memcpy(dst, src, len, err);
    return *err == KWAF_MEM_OK ? static_cast<u_char *>(dst) + len : NULL;
}

void *
kwaf_cpymemfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err)
{
    kwaf_memcpyfrom(block, dst, src, len, err);
    return *err == KWAF_MEM_OK ? static_cast<u_char *>(dst) + len : NULL;
}

}
