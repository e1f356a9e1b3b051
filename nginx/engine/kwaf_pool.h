// Tracked memory pools: bookkeeping over an nginx pool (and a heap twin) so
// that every copy is bounded by its block and double releases are reported.
#ifndef KWAF_POOL_H
#define KWAF_POOL_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
}

#include <cstdint>

// built under AddressSanitizer: the pool poisons what no caller may touch
#include "kwaf_asan.h"

extern "C" {

enum {
    KWAF_MEM_OK = 0,
    KWAF_MEM_DATA_ALLOC_FAILED = 1,
    KWAF_MEM_HEADER_ALLOC_FAILED = 2,
    KWAF_MEM_NOT_FOUND = 3,
    KWAF_MEM_ALREADY_FREED = 4,
    KWAF_MEM_NULL_ARG = 5,
    KWAF_MEM_TOO_LONG = 6,
    KWAF_MEM_NOT_LIVE = 7,
    KWAF_MEM_BLOCK_NOT_FOUND = 8,
    KWAF_MEM_POOL_ALLOC_FAILED = 9,
    KWAF_MEM_NO_POOL = 10,
    KWAF_MEM_BEFORE_BLOCK = 11
};

#define KWAF_POOL_MAGIC   0x4B574650u
#define KWAF_BLOCK_MAGIC  0x4B57464Du

typedef struct kwaf_pool_s       kwaf_pool_t;
typedef struct kwaf_mem_block_s  kwaf_mem_block_t;
typedef struct kwaf_chunk_s      kwaf_chunk_t;

// Blocks of up to KWAF_POOL_SMALL_MAX bytes, and every header, are carved
// from a few chunks of the nginx pool; a released small block waits in the
// free list of its size class until a later allocation takes it again.
#define KWAF_POOL_SMALL_MAX  1024
#define KWAF_POOL_CLASSES    40

struct kwaf_mem_block_s {
    uint32_t            magic;
    void               *data;      // NULL once released
    uint64_t            size;
    kwaf_pool_t        *owner;     // NULL for heap blocks
    uint8_t             live;
    kwaf_mem_block_t   *next;      // allocation order

    // Index of live blocks by data address (after the fields above, which
    // keep their order): lookups are O(log n) instead of a walk of every
    // header ever made. `seq` orders equal addresses (zero-size blocks) so
    // the earliest live header wins, as a walk from `head` would find it.
    ngx_rbtree_node_t   node;
    uint64_t            seq;
    uint8_t             carved;    // data lies in a chunk (not in the index)
};

struct kwaf_chunk_s {
    kwaf_chunk_t       *next;
    u_char             *area;      // carved space: headers and blocks
    u_char             *end;
    uint64_t            live[1];   // a bit per word of the area: a live block starts there
};

struct kwaf_pool_s {
    uint32_t            magic;
    kwaf_mem_block_t   *head;
    uint64_t            allocated;  // only grows
    uint64_t            in_use;     // allocated - freed
    uint64_t            freed;      // only grows
    ngx_pool_t         *pool;
    kwaf_mem_block_t   *tail;

    // index of live blocks (see kwaf_mem_block_t); set up on first use so a
    // zeroed record (kwaf_global_mem) works as is
    ngx_rbtree_t        index;
    ngx_rbtree_node_t   sentinel;
    uint64_t            seq;
    uint64_t            released;   // headers on the list with data NULL

    // chunks, newest first; [pos, end) is the newest one's unused room
    kwaf_chunk_t       *chunks;
    u_char             *pos;
    u_char             *end;
    size_t              next_chunk;
    kwaf_mem_block_t   *spare;      // a header whose data allocation failed
    uint64_t            slots_held; // a bit per class whose free list holds a block
    void               *free_slots[KWAF_POOL_CLASSES];  // read only where held
};

typedef struct {
    void               *elts;
    uint32_t            nelts;
    uint64_t            nalloc;
    uint64_t            size;
    uint32_t            step;
    kwaf_pool_t        *pool;
} kwaf_mem_array_t;

extern kwaf_pool_t kwaf_global_mem;

kwaf_pool_t *kwaf_create_pool(u_char *err, ngx_pool_t *pool);
// A tracked pool in a record the caller keeps (as long as the pool is
// used); `first`, when given, is its first chunk of `size` bytes (aligned
// to a word; from 1 KB to 64 KB), which the nginx pool then need not give.
kwaf_pool_t *kwaf_init_pool(kwaf_pool_t *kp, ngx_pool_t *pool, void *first, size_t size,
    u_char *err);
void *kwaf_palloc(size_t size, u_char *err, kwaf_pool_t **handle);
void *kwaf_pcalloc(size_t size, u_char *err, kwaf_pool_t **handle);
void kwaf_pfree(void *p, u_char *err, kwaf_pool_t *pool);
void kwaf_pmemcpy(void *dst, const void *src, size_t len, u_char *err,
    kwaf_pool_t *pool);
void kwaf_pmemcpyfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err, kwaf_pool_t *pool);
void *kwaf_pcpymem(void *dst, const void *src, size_t len, u_char *err,
    kwaf_pool_t *pool);
void *kwaf_pcpymemfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err, kwaf_pool_t *pool);
void kwaf_cleanpool(kwaf_pool_t *pool);
uint64_t kwaf_getpoolmax(kwaf_pool_t *pool);
uint64_t kwaf_getpoolalloc(kwaf_pool_t *pool);
uint64_t kwaf_getpoolfreed(kwaf_pool_t *pool);

kwaf_mem_array_t *kwaf_mem_array_create(kwaf_pool_t **handle, uint32_t n,
    uint32_t size);
void *kwaf_mem_array_push(kwaf_mem_array_t *a);
ngx_int_t kwaf_mem_array_destroy(kwaf_mem_array_t *a);

void *kwaf_alloc(size_t size, u_char *err);
void *kwaf_calloc(size_t size, u_char *err);
void kwaf_free(void *p, u_char *err);
void kwaf_memcpy(void *dst, const void *src, size_t len, u_char *err);
void kwaf_memcpyfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err);
void *kwaf_cpymem(void *dst, const void *src, size_t len, u_char *err);
void *kwaf_cpymemfrom(void *block, void *dst, const void *src, size_t len,
    u_char *err);

}

#endif
