// Tracked memory pools and their heap twins.
//
// Every block handed out gets a header on the pool's list (allocation order,
// kept after release so a second release is recognised). Live blocks are
// also indexed by data address in an rbtree embedded in the headers, so
// release and bounded copies find their block in O(log n); the results and
// error codes are those of a walk from `head` (first header whose `data`
// equals the pointer).
#include "kwaf_pool.h"

#include <cstddef>
#include <cstring>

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

// Where memory comes from: the tracked pool's nginx pool or the heap.
struct pool_source {
    ngx_pool_t *pool;
    void *get(size_t n) const { return ngx_palloc(pool, n); }
    void put(void *p) const { ngx_pfree(pool, p); }
};

struct heap_source {
    void *get(size_t n) const { return ngx_alloc(n, ngx_cycle->log); }
    void put(void *p) const { ngx_free(p); }
};

template <typename Source>
void *track_alloc(kwaf_pool_t *kp, kwaf_pool_t *owner, const Source &src,
    size_t size, u_char *err)
{
    *err = KWAF_MEM_OK;

    auto *b = static_cast<kwaf_mem_block_t *>(src.get(sizeof(kwaf_mem_block_t)));
    if (b == NULL) {
        *err = KWAF_MEM_HEADER_ALLOC_FAILED;
        return NULL;
    }

    void *data = src.get(size);
    if (data == NULL) {
        src.put(b);
        *err = KWAF_MEM_DATA_ALLOC_FAILED;
        return NULL;
    }

    ngx_memzero(b, sizeof(kwaf_mem_block_t));
    b->magic = KWAF_BLOCK_MAGIC;
    b->data = data;
    b->size = size;
    b->owner = owner;
    b->live = 1;
    b->next = NULL;

    kp->allocated += size;
    kp->in_use += size;

    if (kp->tail == NULL) {
        kp->head = b;
    } else {
        kp->tail->next = b;
    }
    kp->tail = b;

    index_ready(kp);
    b->seq = kp->seq++;
    b->node.key = (ngx_rbtree_key_t) (uintptr_t) data;
    ngx_rbtree_insert(&kp->index, &b->node);

    return data;
}

template <typename Source>
void track_free(kwaf_pool_t *kp, const Source &src, void *p, u_char *err)
{
    kwaf_mem_block_t *b = index_find(kp, p);

    if (b == NULL) {
        // A NULL pointer matches the first released header, if any.
        *err = (p == NULL && kp->released) ? KWAF_MEM_ALREADY_FREED
                                           : KWAF_MEM_NOT_FOUND;
        return;
    }

    ngx_rbtree_delete(&kp->index, &b->node);
    src.put(b->data);
    b->live = 0;
    b->data = NULL;
    kp->in_use -= b->size;
    kp->freed += b->size;
    kp->released++;
    *err = KWAF_MEM_OK;
}

// Shared tail of the bounded copies once the arguments passed their checks.
u_char copy_into(kwaf_pool_t *kp, void *block, void *dst, const void *src,
    size_t len)
{
    kwaf_mem_block_t *b = index_find(kp, block);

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

    auto *kp = static_cast<kwaf_pool_t *>(ngx_pcalloc(pool, sizeof(kwaf_pool_t)));
    if (kp == NULL) {
        *err = KWAF_MEM_POOL_ALLOC_FAILED;
        return NULL;
    }

    kp->magic = KWAF_POOL_MAGIC;
    kp->pool = pool;
    index_ready(kp);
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
    return track_alloc(kp, kp, pool_source{kp->pool}, size, err);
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
    track_free(pool, pool_source{pool->pool}, p, err);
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
    // the heap record's blocks and headers go back to the heap
    bool heap = pool == &kwaf_global_mem;

    while (b) {
        kwaf_mem_block_t *next = b->next;

        if (b->live && b->data) {
            if (heap) {
                ngx_free(b->data);
            } else if (pool->pool) {
                ngx_pfree(pool->pool, b->data);
            }
            pool->in_use -= b->size;
            pool->freed += b->size;
        }
        if (heap) {
            ngx_free(b);
        } else if (pool->pool) {
            ngx_pfree(pool->pool, b);
        }
        b = next;
    }

    pool->head = NULL;
    pool->tail = NULL;
    pool->released = 0;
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

    if (a == NULL || a->elts == NULL || index_find(a->pool, a->elts) == NULL) {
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
    return track_alloc(&kwaf_global_mem, NULL, heap_source{}, size, err);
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
    track_free(&kwaf_global_mem, heap_source{}, p, err);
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
