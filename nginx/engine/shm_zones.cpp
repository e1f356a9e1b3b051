// Shared-memory zones (bot-check addresses, statistics, proxy/Tor, crawler
// and country networks) and the process-memory blacklist and text trees:
// zone init callbacks, tree orders, lookups and node allocators.
#include "kwaf_engine.h"
#include "kwaf_lists.h"
#include "rules_util.h"

#include <cstring>
#include <type_traits>

namespace {

// Passes the failure to kwaf_rules::alloc_failed at NGX_LOG_ERR with the fixed "error" and "os"
// strings. `site` is a short tag that tells the allocations apart, and `mcf` may be null, as it is
// when init_zone calls this.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, log, size, site);
}

// Binds the tree to its own sentinel and to the order callback. Every later ngx_rbtree_insert on
// this tree places nodes through `insert`, so the lookup used on the tree must walk the same
// order.
void tree_setup(kwaf_shm_tree_t *t, ngx_rbtree_insert_pt insert)
{
    ngx_rbtree_init(&t->tree, &t->sentinel, insert);
}

// The one init procedure of every zone; `refresh` raises the header's
// refresh word when a reload keeps the zone.
template <class H>
ngx_int_t init_zone(ngx_shm_zone_t *shm_zone, void *data, bool zeroed, const char *site,
    void (*setup)(H *), bool refresh)
{
    // The context of the current cycle is taken from shm_zone->data. It receives the header and
    // pool pointers on every path that returns NGX_OK.
    auto *ctx = static_cast<kwaf_zone_ctx_t *>(shm_zone->data);

    // A non-null `data` is the previous cycle's context for a zone that a reload keeps. The new
    // context adopts the old header and pool without allocating, so trees, queues and counts
    // survive the reload.
    if (data) {
        auto *old = static_cast<kwaf_zone_ctx_t *>(data);
        ctx->sh = old->sh;
        ctx->shpool = old->shpool;
        // This is chosen at compile time. The statistics header is never flagged here, and for
        // every other header type the refresh word is set to 1 only when `refresh` is asked for
        // and a header already exists.
        if constexpr (!std::is_same_v<H, kwaf_stat_sh_t>) {
            if (refresh && ctx->sh) {
                static_cast<H *>(ctx->sh)->refresh = 1;
            }
        }
        return NGX_OK;
    }

    // The slab pool sits at the start of the zone's mapping, so the pool pointer is the mapping
    // address itself.
    ctx->shpool = reinterpret_cast<ngx_slab_pool_t *>(shm_zone->shm.addr);
    // When the segment already exists, the header pointer is read back from shpool->data, where
    // the creating init stored it below. No setup is run again.
    if (shm_zone->shm.exists) {
        ctx->sh = ctx->shpool->data;
        return NGX_OK;
    }

    // `zeroed` picks calloc over alloc. Only the statistics zone passes false, so any header
    // fields that setup_stat does not set start with whatever the slab hands out.
    void *p = zeroed ? ngx_slab_calloc(ctx->shpool, sizeof(H))
                     : ngx_slab_alloc(ctx->shpool, sizeof(H));
    if (p == nullptr) {
        alloc_failed(nullptr, shm_zone->shm.log ? shm_zone->shm.log : ngx_cycle->log,
                     sizeof(H), site);
        return NGX_ERROR;
    }
    auto *sh = static_cast<H *>(p);
    ctx->sh = sh;
    // Storing the header in the pool's data word is what lets the exists path above find it again.
    ctx->shpool->data = sh;
    // Setup runs only for a freshly allocated header, never for an adopted or existing one.
    setup(sh);
    return NGX_OK;
}

// ---- tree orders -------------------------------------------------------------------

// Shared insert walk: `before` tells whether the new node orders before temp.
template <class Before>
void insert_walk(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
    ngx_rbtree_node_t *sentinel, Before before)
{
    // This is the usual nginx insert shape. It descends by `before`, hangs the node on the first
    // sentinel child and paints it red, and ngx_rbtree_insert then rebalances. A node equal to
    // temp goes right, so the tree itself accepts duplicates; the allocators avoid them by looking
    // up first.
    ngx_rbtree_node_t **p;
    for (;;) {
        p = before(node, temp) ? &temp->left : &temp->right;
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

// by key, then by text (ngx_memn2cmp of the new node's text against temp's)
template <class Text>
void insert_text_keyed(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
    ngx_rbtree_node_t *sentinel, Text text)
{
    // The key is the CRC32 of the text, set by the allocators. The text comparison only breaks
    // ties between different texts with the same CRC, which is the same order find_text_keyed
    // follows.
    insert_walk(temp, node, sentinel, [&](ngx_rbtree_node_t *n, ngx_rbtree_node_t *t) {
        if (n->key != t->key) {
            return n->key < t->key;
        }
        ngx_str_t a = text(n), b = text(t);
        return ngx_memn2cmp(a.data, b.data, a.len, b.len) < 0;
    });
}

// Text-keyed walk; cmp(node) < 0 when the searched text orders before it.
template <class Text>
ngx_rbtree_node_t *find_text_keyed(ngx_rbtree_t *tree, ngx_str_t *text, Text node_text)
{
    // A null tree, a null root or a null text yields nullptr. An empty nginx tree has root equal
    // to the sentinel, and the loop then ends at once.
    if (tree == nullptr || tree->root == nullptr || text == nullptr) {
        return nullptr;
    }
    // This key must be computed exactly as the allocators compute it, ngx_crc32_short over the
    // whole text, or the walk branches the wrong way.
    ngx_rbtree_key_t key = ngx_crc32_short(text->data, text->len);
    ngx_rbtree_node_t *node = tree->root, *sentinel = tree->sentinel;
    while (node != sentinel) {
        if (key != node->key) {
            node = key < node->key ? node->left : node->right;
            continue;
        }
        ngx_str_t t = node_text(node);
        ngx_int_t rc = ngx_memn2cmp(text->data, t.data, text->len, t.len);
        if (rc == 0) {
            return node;
        }
        // On equal CRC but different text, the walk continues in the direction ngx_memn2cmp gives.
        // This mirrors the tie-break in insert_text_keyed.
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}

ngx_str_t botgate_text(ngx_rbtree_node_t *n)
{
    // The cast assumes each node struct begins with its ngx_rbtree_node_t. The allocators insert
    // &n->node, so the tree's pointers are also the struct's address.
    auto *b = reinterpret_cast<kwaf_botgate_node_t *>(n);
    return ngx_str_t{ b->len, b->addr };
}

ngx_str_t bl_text(ngx_rbtree_node_t *n)
{
    auto *b = reinterpret_cast<kwaf_bl_node_t *>(n);
    return ngx_str_t{ b->len, b->text };
}

ngx_str_t cidr_text(ngx_rbtree_node_t *n)
{
    auto *b = reinterpret_cast<kwaf_text_node_t *>(n);
    return ngx_str_t{ b->len, b->text };
}

// "host:port", at most KWAF_STAT_KEY_MAX characters
struct StatKey {
    // The buffer is one byte wider than the limit. ngx_snprintf writes at most KWAF_STAT_KEY_MAX
    // bytes and adds no terminator, so a longer "host:port" is cut. For example, host "a.b" with
    // port 80 gives "a.b:80", length 6.
    u_char buf[KWAF_STAT_KEY_MAX + 1];
    ngx_str_t s;

    StatKey(const u_char *host, size_t len, unsigned port)
    {
        ngx_str_t h{ len, const_cast<u_char *>(host) };
        u_char *end = ngx_snprintf(buf, KWAF_STAT_KEY_MAX, "%V:%d", &h, (int) port);
        s = ngx_str_t{ (size_t) (end - buf), buf };
    }
};

// Rebuilds the same "host:port" text from a stored node. The CRC and the comparisons therefore see
// one form on both the search side and the stored side.
StatKey stat_key(ngx_rbtree_node_t *n)
{
    auto *s = reinterpret_cast<kwaf_stat_node_t *>(n);
    return StatKey(s->host, s->host_len, s->port);
}

// Converting to host order makes `<` follow numeric address order rather than the byte order in
// memory.
uint32_t host4(uint32_t net_order)
{
    return ntohl(net_order);
}

// Compares the addresses byte by byte, first byte first, returning -1, 0 or 1. For network-order
// IPv6 bytes this is numeric order.
int cmp16(const u_char *a, const u_char *b)
{
    for (int i = 0; i < 16; i++) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

void mask16(u_char *out, const u_char *a, const u_char *m)
{
    for (int i = 0; i < 16; i++) {
        out[i] = a[i] & m[i];
    }
}

void insert4(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // Orders by key first, then by the node's own masked network in host order. find4 searches
    // with key = host4(addr & mask), so stored nodes must carry that key for lookups to reach
    // them.
    insert_walk(temp, node, sentinel, [](ngx_rbtree_node_t *n, ngx_rbtree_node_t *t) {
        if (n->key != t->key) {
            return n->key < t->key;
        }
        auto *a = reinterpret_cast<kwaf_net4_node_t *>(n);
        auto *b = reinterpret_cast<kwaf_net4_node_t *>(t);
        return host4(a->addr & a->mask) < host4(b->addr & b->mask);
    });
}

void insert6(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // node->key is ignored here. IPv6 nodes are ordered only by each address masked with its own
    // mask, which is the same order find6 walks.
    insert_walk(temp, node, sentinel, [](ngx_rbtree_node_t *n, ngx_rbtree_node_t *t) {
        auto *a = reinterpret_cast<kwaf_net6_node_t *>(n);
        auto *b = reinterpret_cast<kwaf_net6_node_t *>(t);
        return ipv6_net_compare_param(a->addr, a->mask, b->addr, b->mask) < 0;
    });
}

u_char *find4(ngx_rbtree_t *tree, uint32_t addr, uint32_t mask)
{
    if (tree == nullptr || tree->root == nullptr) {
        return nullptr;
    }
    ngx_rbtree_key_t key = host4(addr & mask);
    ngx_rbtree_node_t *node = tree->root, *sentinel = tree->sentinel;
    while (node != sentinel) {
        if (key != node->key) {
            node = key < node->key ? node->left : node->right;
            continue;
        }
        auto *n = reinterpret_cast<kwaf_net4_node_t *>(node);
        uint32_t own = host4(n->addr & n->mask);
        if (own == key) {
            // As in every lookup in this file, the handle returned is the address of the node's
            // color byte.
            return &node->color;
        }
        node = key < own ? node->left : node->right;
    }
    return nullptr;
}

u_char *find6(ngx_rbtree_t *tree, const u_char *addr, const u_char *mask)
{
    if (tree == nullptr || tree->root == nullptr) {
        return nullptr;
    }
    // `want` uses the caller's mask, and each node is masked by its own. A hit is the first node
    // on the path whose masked address equals `want`.
    u_char want[16];
    mask16(want, addr, mask);
    ngx_rbtree_node_t *node = tree->root, *sentinel = tree->sentinel;
    while (node != sentinel) {
        auto *n = reinterpret_cast<kwaf_net6_node_t *>(node);
        u_char own[16];
        mask16(own, n->addr, n->mask);
        int rc = cmp16(want, own);
        if (rc == 0) {
            return &node->color;
        }
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}

void setup_stat(kwaf_stat_sh_t *sh)
{
    // The statistics tree orders by the "host:port" CRC, and the queue is initialised empty.
    tree_setup(&sh->t, ngx_http_waf_stat_rbtree_insert_value);
    ngx_queue_init(&sh->queue);
}

void setup_cidr(kwaf_cidr_sh_t *sh)
{
    // Proxy and Tor trees use the cidr4 and cidr6 orders. These forward to the same insert4 and
    // insert6 as the ip orders used by setup_cc.
    tree_setup(&sh->proxy4, ngx_http_waf_cidr4_rbtree_insert_value);
    tree_setup(&sh->proxy6, ngx_http_waf_cidr6_rbtree_insert_value);
    tree_setup(&sh->tor4, ngx_http_waf_cidr4_rbtree_insert_value);
    tree_setup(&sh->tor6, ngx_http_waf_cidr6_rbtree_insert_value);
    // A fresh zone starts with a zero count and with refresh set to 1, the same word init_zone
    // raises on a kept zone.
    sh->count = 0;
    sh->refresh = 1;
}

void setup_crawler(kwaf_net_sh_t *sh)
{
    tree_setup(&sh->v4, ngx_http_waf_cidr4_rbtree_insert_value);
    tree_setup(&sh->v6, ngx_http_waf_cidr6_rbtree_insert_value);
    sh->count = 0;
    sh->refresh = 1;
}

void setup_cc(kwaf_net_sh_t *sh)
{
    tree_setup(&sh->v4, ngx_http_waf_ip4_rbtree_insert_value);
    tree_setup(&sh->v6, ngx_http_waf_ip6_rbtree_insert_value);
    sh->count = 0;
    sh->refresh = 1;
}

void setup_botgate(kwaf_botgate_sh_t *sh)
{
    tree_setup(&sh->t, ngx_http_waf_botgate_rbtree_insert_value);
    sh->count = 0;
    sh->refresh = 1;
}

ngx_log_t *cycle_log()
{
    // ngx_cycle may be null this early, in which case a null log is passed on to the failure
    // report.
    return ngx_cycle ? ngx_cycle->log : nullptr;
}

} // namespace

extern "C" {

// ---- init callbacks ---------------------------------------------------------------

ngx_int_t ngx_http_waf_stat_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    // The statistics header is allocated unzeroed and never gets a refresh flag.
    return init_zone<kwaf_stat_sh_t>(shm_zone, data, false, "sc18", setup_stat, false);
}

ngx_int_t ngx_http_waf_cidr_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    // The remaining four zones all allocate zeroed headers and ask for the refresh flag when a
    // reload keeps them.
    return init_zone<kwaf_cidr_sh_t>(shm_zone, data, true, "sc11", setup_cidr, true);
}

ngx_int_t ngx_http_waf_crawler_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    return init_zone<kwaf_net_sh_t>(shm_zone, data, true, "sc17", setup_crawler, true);
}

ngx_int_t ngx_http_waf_cc_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    return init_zone<kwaf_net_sh_t>(shm_zone, data, true, "sc13", setup_cc, true);
}

ngx_int_t ngx_http_waf_botgate_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    return init_zone<kwaf_botgate_sh_t>(shm_zone, data, true, "sc16", setup_botgate, true);
}

// ---- insert callbacks -------------------------------------------------------------

void ngx_http_waf_botgate_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    insert_text_keyed(temp, node, sentinel, botgate_text);
}

void ngx_http_waf_cidr_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // Despite the name, this order is text-keyed: the CRC of the text, then the text bytes. It
    // matches find_tree_cidr and waf_cidr_alloc_node, not the numeric cidr4 and cidr6 orders.
    insert_text_keyed(temp, node, sentinel, cidr_text);
}

void ngx_http_waf_bl_ip_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    insert_text_keyed(temp, node, sentinel, bl_text);
}

void ngx_http_waf_stat_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // Orders by the CRC of "host:port", then by the rebuilt texts themselves. find_tree_stat walks
    // the same order.
    insert_walk(temp, node, sentinel, [](ngx_rbtree_node_t *n, ngx_rbtree_node_t *t) {
        if (n->key != t->key) {
            return n->key < t->key;
        }
        StatKey a = stat_key(n), b = stat_key(t);
        return ngx_memn2cmp(a.buf, b.buf, a.s.len, b.s.len) < 0;
    });
}

void ngx_http_waf_ip4_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // The ip4 and cidr4 orders are identical because both use insert4.
    insert4(temp, node, sentinel);
}

void ngx_http_waf_cidr4_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    insert4(temp, node, sentinel);
}

void ngx_http_waf_ip6_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    // The ip6 and cidr6 orders are identical because both use insert6.
    insert6(temp, node, sentinel);
}

void ngx_http_waf_cidr6_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    insert6(temp, node, sentinel);
}

// ---- lookups ------------------------------------------------------------------------

u_char *find_botgate_ip(ngx_rbtree_t *tree, ngx_str_t *addr)
{
    // Returns the node's color-byte handle, or nullptr when the address text is absent.
    ngx_rbtree_node_t *n = find_text_keyed(tree, addr, botgate_text);
    return n ? &n->color : nullptr;
}

u_char *find_bl_ip(ngx_rbtree_t *tree, ngx_str_t *text)
{
    ngx_rbtree_node_t *n = find_text_keyed(tree, text, bl_text);
    return n ? &n->color : nullptr;
}

u_char *find_tree_cidr(ngx_rbtree_t *tree, ngx_str_t *text)
{
    ngx_rbtree_node_t *n = find_text_keyed(tree, text, cidr_text);
    return n ? &n->color : nullptr;
}

u_char *find_tree_stat(ngx_rbtree_t *tree, ngx_str_t *host, uint16_t port)
{
    if (tree == nullptr || tree->root == nullptr || host == nullptr) {
        return nullptr;
    }
    // Because StatKey cuts at KWAF_STAT_KEY_MAX, two pairs whose "host:port" share the same cut
    // prefix find the same node.
    StatKey k(host->data, host->len, port);
    ngx_rbtree_key_t key = ngx_crc32_short(k.s.data, k.s.len);
    ngx_rbtree_node_t *node = tree->root, *sentinel = tree->sentinel;
    while (node != sentinel) {
        if (key != node->key) {
            node = key < node->key ? node->left : node->right;
            continue;
        }
        StatKey t = stat_key(node);
        ngx_int_t rc = ngx_memn2cmp(k.s.data, t.buf, k.s.len, t.s.len);
        if (rc == 0) {
            return &node->color;
        }
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}

u_char *find_tree_cc4(ngx_rbtree_t *tree, uint32_t addr, uint32_t mask)
{
    return find4(tree, addr, mask);
}

u_char *find_tree_cidr4(ngx_rbtree_t *tree, uint32_t addr, uint32_t mask)
{
    return find4(tree, addr, mask);
}

u_char *find_tree_cc6(ngx_rbtree_t *tree, const u_char *addr, const u_char *mask)
{
    return find6(tree, addr, mask);
}

u_char *find_tree_cidr6(ngx_rbtree_t *tree, const u_char *addr, const u_char *mask)
{
    return find6(tree, addr, mask);
}

ngx_int_t ipv6_net_compare(const u_char *a, const u_char *b)
{
    return cmp16(a, b);
}

ngx_int_t ipv6_net_compare_param(const u_char *a, const u_char *amask,
    const u_char *b, const u_char *bmask)
{
    u_char x[16], y[16];
    mask16(x, a, amask);
    mask16(y, b, bmask);
    return cmp16(x, y);
}

// ---- allocators -------------------------------------------------------------------------

u_char *waf_botgate_ip_alloc_node(kwaf_main_conf_t *mcf, ngx_str_t *addr)
{
    // A null configuration, a null botgate_on, a null address or a zone without a header gives
    // nullptr. Nothing is inserted in that case.
    if (mcf == nullptr || mcf->botgate_on == nullptr || addr == nullptr) {
        return nullptr;
    }
    auto *zone = static_cast<kwaf_zone_ctx_t *>(mcf->botgate_zone);
    if (zone == nullptr || zone->sh == nullptr) {
        return nullptr;
    }
    auto *sh = static_cast<kwaf_botgate_sh_t *>(zone->sh);
    ngx_slab_pool_t *shpool = zone->shpool;

    // One lock covers both lookup and insert. Two processes adding the same address therefore
    // cannot both insert it.
    ngx_shmtx_lock(&shpool->mutex);
    u_char *data = find_botgate_ip(&sh->t.tree, addr);
    if (data == nullptr) {
        // The size is the struct up to `addr` plus the text bytes, with no terminator. The stored
        // len is what bounds the text.
        size_t size = offsetof(kwaf_botgate_node_t, addr) + addr->len;
        auto *n = static_cast<kwaf_botgate_node_t *>(ngx_slab_alloc_locked(shpool, size));
        if (n == nullptr) {
            ngx_shmtx_unlock(&shpool->mutex);
            alloc_failed(mcf, cycle_log(), size, "sc15");
            return nullptr;
        }
        n->node.key = ngx_crc32_short(addr->data, addr->len);
        n->node.data = 0;
        n->len = (uint16_t) addr->len;
        ngx_memcpy(n->addr, addr->data, addr->len);
        ngx_rbtree_insert(&sh->t.tree, &n->node);
        data = KWAF_NODE_DATA(n);
    }
    // last_seen is updated under the lock for both a new node and an existing one.
    KWAF_NODE(kwaf_botgate_node_t, data)->last_seen = ngx_time();
    ngx_shmtx_unlock(&shpool->mutex);
    return data;
}

u_char *waf_stat_alloc_node(kwaf_main_conf_t *mcf, ngx_rbtree_t *tree, ngx_str_t *host,
    uint16_t port)
{
    if (mcf == nullptr || tree == nullptr || host == nullptr) {
        return nullptr;
    }
    auto *zone = static_cast<kwaf_zone_ctx_t *>(mcf->stat_zone);
    if (zone == nullptr || zone->sh == nullptr) {
        return nullptr;
    }
    auto *sh = static_cast<kwaf_stat_sh_t *>(zone->sh);
    ngx_slab_pool_t *shpool = zone->shpool;
    // The key text and the time are taken before the lock. The lookup itself is repeated under the
    // lock.
    StatKey k(host->data, host->len, port);
    time_t now = ngx_time();

    ngx_shmtx_lock(&shpool->mutex);
    // The lookup and the insert use the caller's `tree`, while the new node joins the queue of the
    // zone header.
    u_char *data = find_tree_stat(tree, host, port);
    if (data) {
        ngx_shmtx_unlock(&shpool->mutex);
        return data;
    }
    size_t size = offsetof(kwaf_stat_node_t, host) + host->len;
    // calloc zeroes every counter. Only slot 0 and its first entry are then set, to the creation
    // time.
    auto *n = static_cast<kwaf_stat_node_t *>(ngx_slab_calloc_locked(shpool, size));
    if (n == nullptr) {
        ngx_shmtx_unlock(&shpool->mutex);
        alloc_failed(mcf, cycle_log(), size, "sc19");
        return nullptr;
    }
    n->node.key = ngx_crc32_short(k.s.data, k.s.len);
    n->host_len = host->len;
    ngx_memcpy(n->host, host->data, host->len);
    n->port = port;
    n->slot = 0;
    n->slots[0][0] = now;
    ngx_rbtree_insert(tree, &n->node);
    // New nodes go to the queue's tail, so the queue runs from oldest to newest creation.
    ngx_queue_insert_tail(&sh->queue, &n->queue);
    ngx_shmtx_unlock(&shpool->mutex);
    return KWAF_NODE_DATA(n);
}

u_char *waf_bl_ip_alloc_node(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *text,
    kwaf_ip_entry_t *entry)
{
    // This runs at configuration time. It uses process memory from cf->pool and no lock.
    if (cf == nullptr || mcf == nullptr || mcf->bl_tree == nullptr || text == nullptr
        || entry == nullptr)
    {
        return nullptr;
    }
    u_char *data = find_bl_ip(mcf->bl_tree, text);
    if (data) {
        // A text that is already present gets the new entry appended to its list. One node can
        // therefore carry several entries, in the order they were read.
        ngx_queue_insert_tail(&KWAF_NODE(kwaf_bl_node_t, data)->entries, &entry->link);
        return data;
    }
    size_t size = offsetof(kwaf_bl_node_t, text) + text->len;
    auto *n = static_cast<kwaf_bl_node_t *>(ngx_pcalloc(cf->pool, size));
    if (n == nullptr) {
        alloc_failed(mcf, cf->log, size, "sc9");
        return nullptr;
    }
    n->node.key = ngx_crc32_short(text->data, text->len);
    ngx_queue_init(&n->entries);
    ngx_queue_insert_tail(&n->entries, &entry->link);
    n->len = (uint16_t) text->len;
    ngx_memcpy(n->text, text->data, text->len);
    ngx_rbtree_insert(mcf->bl_tree, &n->node);
    return KWAF_NODE_DATA(n);
}

u_char *waf_cidr_alloc_node(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_rbtree_t *tree,
    ngx_str_t *text)
{
    // `mcf` may be null here; it is only passed on to the failure report.
    if (cf == nullptr || tree == nullptr || text == nullptr) {
        return nullptr;
    }
    u_char *data = find_tree_cidr(tree, text);
    // A duplicate text returns the existing node unchanged.
    if (data) {
        return data;
    }
    size_t size = offsetof(kwaf_text_node_t, text) + text->len;
    auto *n = static_cast<kwaf_text_node_t *>(ngx_pcalloc(cf->pool, size));
    if (n == nullptr) {
        alloc_failed(mcf, cf->log, size, "sc10");
        return nullptr;
    }
    n->node.key = ngx_crc32_short(text->data, text->len);
    n->len = (uint16_t) text->len;
    ngx_memcpy(n->text, text->data, text->len);
    ngx_rbtree_insert(tree, &n->node);
    return KWAF_NODE_DATA(n);
}

} // extern "C"
