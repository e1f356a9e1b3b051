// Shared-memory zones and trees on real slab pools: init callbacks (fresh,
// reused by a reload, surviving in memory, slab exhausted), tree orders with
// CRC32 collisions, IPv4/IPv6 network trees and the node allocators.
#include "test_zones_fixture.h"

#include <functional>

namespace {

// two address texts with the same CRC32 (ngx_crc32_short)
const char *const kCollideA = "10.6.122.118";
const char *const kCollideB = "10.15.145.6";

// One row per zone init callback. `site` is the tag and `header` the size that the
// allocation-failure log line must name, and `trees` returns every tree in the shared header that
// a fresh init must leave empty.
struct ZoneKind {
    const char *name;
    ngx_shm_zone_init_pt init;
    const char *site;
    size_t header;
    std::function<uint64_t *(void *)> refresh;       // null: no refresh word
    // `count` is empty exactly where `refresh` is, and the tests only call it inside `if
    // (k.refresh)`. A row with `refresh` but no `count` would call an empty std::function and
    // throw.
    std::function<uint64_t *(void *)> count;
    std::function<std::vector<kwaf_shm_tree_t *>(void *)> trees;
};

// Returns the address rather than the value, so a test can both read the shared header word and
// overwrite it before a reload. `H` must have a `uint64_t` field of that name.
template <class H>
uint64_t *refresh_of(void *sh) { return &static_cast<H *>(sh)->refresh; }
template <class H>
uint64_t *count_of(void *sh) { return &static_cast<H *>(sh)->count; }

// Built anew on each call. `crawler` and `country` share the `kwaf_net_sh_t` header, so only their
// init callback, site tag and name tell them apart.
std::vector<ZoneKind> zone_kinds()
{
    return {
        { "stat", ngx_http_waf_stat_init_zone, "sc18", sizeof(kwaf_stat_sh_t), nullptr, nullptr,
          [](void *sh) { return std::vector<kwaf_shm_tree_t *>{ &static_cast<kwaf_stat_sh_t *>(sh)->t }; } },
        { "cidr", ngx_http_waf_cidr_init_zone, "sc11", sizeof(kwaf_cidr_sh_t),
          refresh_of<kwaf_cidr_sh_t>, count_of<kwaf_cidr_sh_t>,
          [](void *sh) {
              // The cidr header holds four trees, proxy and tor, each in a v4 and a v6 form, and
              // init must set up all of them.
              auto *h = static_cast<kwaf_cidr_sh_t *>(sh);
              return std::vector<kwaf_shm_tree_t *>{ &h->proxy4, &h->proxy6, &h->tor4, &h->tor6 };
          } },
        { "crawler", ngx_http_waf_crawler_init_zone, "sc17", sizeof(kwaf_net_sh_t),
          refresh_of<kwaf_net_sh_t>, count_of<kwaf_net_sh_t>,
          [](void *sh) {
              auto *h = static_cast<kwaf_net_sh_t *>(sh);
              return std::vector<kwaf_shm_tree_t *>{ &h->v4, &h->v6 };
          } },
        { "country", ngx_http_waf_cc_init_zone, "sc13", sizeof(kwaf_net_sh_t),
          refresh_of<kwaf_net_sh_t>, count_of<kwaf_net_sh_t>,
          [](void *sh) {
              auto *h = static_cast<kwaf_net_sh_t *>(sh);
              return std::vector<kwaf_shm_tree_t *>{ &h->v4, &h->v6 };
          } },
        { "botgate", ngx_http_waf_botgate_init_zone, "sc16", sizeof(kwaf_botgate_sh_t),
          refresh_of<kwaf_botgate_sh_t>, count_of<kwaf_botgate_sh_t>,
          [](void *sh) { return std::vector<kwaf_shm_tree_t *>{ &static_cast<kwaf_botgate_sh_t *>(sh)->t }; } },
        { "limit", ngx_http_waf_limit_init_zone, "sc4", sizeof(kwaf_limit_sh_t), nullptr, nullptr,
          [](void *sh) { return std::vector<kwaf_shm_tree_t *>{ &static_cast<kwaf_limit_sh_t *>(sh)->t }; } },
    };
}

// Counts nodes by recursion, stopping at the sentinel. An empty tree, whose root is the sentinel,
// gives 0.
size_t tree_size(ngx_rbtree_t *t)
{
    // `walk` captures itself by reference, which is why it is a std::function declared before the
    // lambda is assigned.
    std::function<size_t(ngx_rbtree_node_t *)> walk = [&](ngx_rbtree_node_t *n) -> size_t {
        return n == t->sentinel ? 0 : 1 + walk(n->left) + walk(n->right);
    };
    return walk(t->root);
}

// nodes in order (left to right)
std::vector<ngx_rbtree_node_t *> in_order(ngx_rbtree_t *t)
{
    // Collects nodes by left, self, right, so the result follows the order the tree's insert
    // function chose, which the ordering checks compare pairwise.
    std::vector<ngx_rbtree_node_t *> out;
    std::function<void(ngx_rbtree_node_t *)> walk = [&](ngx_rbtree_node_t *n) {
        if (n == t->sentinel) {
            return;
        }
        walk(n->left);
        out.push_back(n);
        walk(n->right);
    };
    walk(t->root);
    return out;
}

// Builds shared zones and network nodes on real slab pools. The nodes are inserted straight into
// the trees, bypassing the module's allocators, so the insert functions and lookups are tested on
// their own.
class ZonesTest : public ZoneTest {
protected:
    // a slab-backed zone initialised with `init`; the context is a limit
    // record, whose first two words are every zone context's
    struct Zone {
        // `ctx` is zeroed before `zone.data` points at it, so init sees a context with no `sh` or
        // `shpool`. Passing nullptr as the old data makes this a first start. `rc` is kept because
        // a constructor cannot ASSERT.
        explicit Zone(ngx_shm_zone_init_pt init, size_t size = 256 * 1024) : slab(size)
        {
            std::memset(&ctx, 0, sizeof(ctx));
            slab.zone.data = &ctx;
            rc = init(&slab.zone, nullptr);
        }
        TestSlab slab;
        kwaf_limit_zone_t ctx;
        ngx_int_t rc;
    };

    static u_char *add_net4(Zone &z, kwaf_shm_tree_t *t, const std::string &addr, int bits,
        const char *cc = "ZZ")
    {
        auto *n = static_cast<kwaf_net4_node_t *>(ngx_slab_calloc(z.slab.pool(), sizeof(kwaf_net4_node_t)));
        n->mask = mask4(bits);
        n->addr = v4(addr) & n->mask;
        n->node.key = ntohl(n->addr & n->mask);
        // Only two bytes of `cc` are copied, so the argument needs at least two characters.
        n->cc[0] = cc[0];
        n->cc[1] = cc[1];
        ngx_rbtree_insert(&t->tree, &n->node);
        return KWAF_NODE_DATA(n);
    }

    // Unlike `add_net4`, the key here is whatever the caller passes. The IPv6 insert function is
    // expected to order by masked bytes, not by key.
    static u_char *add_net6(Zone &z, kwaf_shm_tree_t *t, const std::string &addr, int bits,
        ngx_rbtree_key_t key = 0, const char *cc = "ZZ")
    {
        auto *n = static_cast<kwaf_net6_node_t *>(ngx_slab_calloc(z.slab.pool(), sizeof(kwaf_net6_node_t)));
        std::vector<u_char> b = bytes(addr);
        mask6(n->mask, bits);
        for (int i = 0; i < 16; i++) {
            n->addr[i] = b[i];          // unmasked on purpose: the order masks
        }
        // The IPv6 order test passes keys in the opposite order of the networks to show the key is
        // ignored.
        n->node.key = key;
        n->cc[0] = cc[0];
        n->cc[1] = cc[1];
        ngx_rbtree_insert(&t->tree, &n->node);
        return KWAF_NODE_DATA(n);
    }
};

// Each zone kind goes through four init cases in turn: fresh, reload with old data, a zone that
// survived in memory, and a slab with no room for the header.
TEST_F(ZonesTest, InitCallbacksSetUpReuseAndFail)
{
    for (const ZoneKind &k : zone_kinds()) {
        SCOPED_TRACE(k.name);
        Zone z(k.init);
        ASSERT_EQ(z.rc, NGX_OK);
        EXPECT_EQ(z.ctx.shpool, z.slab.pool());
        ASSERT_NE(z.ctx.sh, nullptr);
        EXPECT_EQ(z.ctx.sh, z.slab.pool()->data);
        for (kwaf_shm_tree_t *t : k.trees(z.ctx.sh)) {
            // A root equal to the sentinel means an empty tree. The black sentinel and a set
            // insert function are what `ngx_rbtree_init` leaves.
            EXPECT_EQ(t->tree.root, &t->sentinel);
            EXPECT_TRUE(ngx_rbt_is_black(&t->sentinel));
            EXPECT_NE(t->tree.insert, nullptr);
        }
        // After a fresh init, `refresh` is 1 and `count` is 0. They are then overwritten with 0
        // and 7 so the reload below shows `refresh` raised back to 1 while `count` is kept.
        if (k.refresh) {
            EXPECT_EQ(*k.refresh(z.ctx.sh), 1u);
            EXPECT_EQ(*k.count(z.ctx.sh), 0u);
            *k.refresh(z.ctx.sh) = 0;
            *k.count(z.ctx.sh) = 7;
        }

        // a reload keeps the zone: same header, trees kept, refresh raised
        kwaf_limit_zone_t next;
        std::memset(&next, 0, sizeof(next));
        z.slab.zone.data = &next;
        // Passing `&z.ctx` as the old data marks a reload. Init must take `sh` and `shpool` from
        // it instead of allocating a second header.
        ASSERT_EQ(k.init(&z.slab.zone, &z.ctx), NGX_OK);
        EXPECT_EQ(next.sh, z.ctx.sh);
        EXPECT_EQ(next.shpool, z.ctx.shpool);
        if (k.refresh) {
            EXPECT_EQ(*k.refresh(next.sh), 1u);
            EXPECT_EQ(*k.count(next.sh), 7u);
        }

        // a zone that survived in memory: the header is found again
        kwaf_limit_zone_t again;
        std::memset(&again, 0, sizeof(again));
        z.slab.zone.data = &again;
        // With `shm.exists` set and no old data, init must find the header again through
        // `pool->data`, as the first check showed it stores it there.
        z.slab.zone.shm.exists = 1;
        ASSERT_EQ(k.init(&z.slab.zone, nullptr), NGX_OK);
        EXPECT_EQ(again.sh, z.ctx.sh);

        // no room for the header: the zone fails with its site tag
        TestSlab full(64 * 1024);
        // A separate, exhausted slab is used so the zone from the first three steps stays
        // untouched and the header allocation is the first request to fail.
        full.exhaust();
        kwaf_limit_zone_t ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        full.zone.data = &ctx;
        // The log is cleared so the search below matches only this init's message.
        kwaf_test_log_clear();
        EXPECT_EQ(k.init(&full.zone, nullptr), NGX_ERROR);
        // The text includes the header size, so changing a header struct changes the expected
        // message as well.
        std::string expect = "Kestrova WAF: an error occurred while memory allocation ("
                             + std::to_string(k.header) + ") at \"" + k.site + "\"";
        EXPECT_NE(kwaf_test_log().find(expect), std::string::npos) << kwaf_test_log();
    }
}

TEST_F(ZonesTest, BotgateNodesWithCollidingTextsAreBothKeptAndFound)
{
    // This guards the test: if the two texts stop sharing a CRC32, it fails here instead of
    // passing without a collision.
    ASSERT_EQ(ngx_crc32_short((u_char *) kCollideA, strlen(kCollideA)),
              ngx_crc32_short((u_char *) kCollideB, strlen(kCollideB)));
    Zone z(ngx_http_waf_botgate_init_zone);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_botgate_sh_t *>(z.ctx.sh);
    // A non-null `botgate_on` array lets the allocator run. With it null, the allocator returns
    // nullptr (see the next test).
    mcf->botgate_on = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
    mcf->botgate_zone = &z.ctx;

    ngx_str_t a = str(kCollideA), b = str(kCollideB), c = str("2001:db8::1");
    // Refreshes the cached time so `last_seen` stamps can be compared with `ngx_time()`.
    ngx_time_update();
    u_char *na = waf_botgate_ip_alloc_node(mcf, &a);
    u_char *nb = waf_botgate_ip_alloc_node(mcf, &b);
    u_char *nc = waf_botgate_ip_alloc_node(mcf, &c);
    ASSERT_TRUE(na && nb && nc);
    // Equal keys still give distinct nodes, so the tree tells nodes apart by their text as well as
    // by key.
    EXPECT_NE(na, nb);
    EXPECT_EQ(tree_size(&sh->t.tree), 3u);

    // Each text finds its own node. The node stores the text and its CRC32 key, and `node.data` is
    // 0.
    for (auto [text, node] : { std::pair{ &a, na }, { &b, nb }, { &c, nc } }) {
        EXPECT_EQ(find_botgate_ip(&sh->t.tree, text), node);
        auto *n = KWAF_NODE(kwaf_botgate_node_t, node);
        EXPECT_EQ(std::string((char *) n->addr, n->len), s(text));
        EXPECT_EQ(n->node.key, ngx_crc32_short(text->data, text->len));
        EXPECT_EQ(n->node.data, 0);
    }
    ngx_str_t missing = str("10.6.122.119");
    EXPECT_EQ(find_botgate_ip(&sh->t.tree, &missing), nullptr);

    // the same text again: the same node, stamped anew
    KWAF_NODE(kwaf_botgate_node_t, na)->last_seen = 1;
    // `last_seen` was set to 1 just before, so the new stamp shows the existing node was
    // refreshed. The unchanged tree size shows no duplicate was added.
    EXPECT_EQ(waf_botgate_ip_alloc_node(mcf, &a), na);
    EXPECT_EQ(KWAF_NODE(kwaf_botgate_node_t, na)->last_seen, ngx_time());
    EXPECT_EQ(tree_size(&sh->t.tree), 3u);

    // in-order: by key, colliding keys by text
    auto nodes = in_order(&sh->t.tree);
    // The order rule checked here is key first, then `ngx_memn2cmp` on the texts for equal keys,
    // which compares the common bytes and then the lengths.
    for (size_t i = 1; i < nodes.size(); i++) {
        auto *p = reinterpret_cast<kwaf_botgate_node_t *>(nodes[i - 1]);
        auto *q = reinterpret_cast<kwaf_botgate_node_t *>(nodes[i]);
        EXPECT_TRUE(p->node.key < q->node.key
                    || (p->node.key == q->node.key
                        && ngx_memn2cmp(p->addr, q->addr, p->len, q->len) < 0));
    }
}

TEST_F(ZonesTest, BotgateAllocatorOffOrFull)
{
    // A smaller slab, so `exhaust()` has less to use up.
    Zone z(ngx_http_waf_botgate_init_zone, 64 * 1024);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_botgate_sh_t *>(z.ctx.sh);
    mcf->botgate_zone = &z.ctx;
    ngx_str_t a = str("192.0.2.1");

    // bot check off: nothing allocated
    mcf->botgate_on = nullptr;
    // With the bot check off, the allocator returns before touching the tree.
    EXPECT_EQ(waf_botgate_ip_alloc_node(mcf, &a), nullptr);
    EXPECT_EQ(tree_size(&sh->t.tree), 0u);

    mcf->botgate_on = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
    z.slab.exhaust();
    kwaf_test_log_clear();
    EXPECT_EQ(waf_botgate_ip_alloc_node(mcf, &a), nullptr);
    // On slab failure the allocator logs its own site tag, which differs from the zone init's tag.
    EXPECT_NE(kwaf_test_log().find("at \"sc15\""), std::string::npos) << kwaf_test_log();
    EXPECT_EQ(tree_size(&sh->t.tree), 0u);
    // the mutex was released: a second call does not hang
    EXPECT_EQ(waf_botgate_ip_alloc_node(mcf, &a), nullptr);
}

// Statistics nodes are keyed by host and port, with the CRC32 of "host:port" as the key.
TEST_F(ZonesTest, StatisticsNodesPerHostAndPort)
{
    Zone z(ngx_http_waf_stat_init_zone);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_stat_sh_t *>(z.ctx.sh);
    mcf->stat_zone = &z.ctx;
    ngx_str_t host = str("example.com"), other = str("example.org");
    ngx_time_update();

    u_char *p80 = waf_stat_alloc_node(mcf, &sh->t.tree, &host, 80);
    u_char *p443 = waf_stat_alloc_node(mcf, &sh->t.tree, &host, 443);
    u_char *o80 = waf_stat_alloc_node(mcf, &sh->t.tree, &other, 80);
    ASSERT_TRUE(p80 && p443 && o80);
    EXPECT_NE(p80, p443);
    // Asking again for an existing host and port returns the same node.
    EXPECT_EQ(waf_stat_alloc_node(mcf, &sh->t.tree, &host, 80), p80);
    EXPECT_EQ(tree_size(&sh->t.tree), 3u);

    EXPECT_EQ(find_tree_stat(&sh->t.tree, &host, 443), p443);
    // Only an exact host and port pair matches: the same host on 8080 finds nothing.
    EXPECT_EQ(find_tree_stat(&sh->t.tree, &host, 8080), nullptr);

    auto *n = KWAF_NODE(kwaf_stat_node_t, p443);
    EXPECT_EQ(n->port, 443);
    // A new node starts at slot 0, with `slots[0][0]` stamped with the current time and
    // `slots[0][13]` zero.
    EXPECT_EQ(n->slot, 0);
    EXPECT_EQ(n->slots[0][0], ngx_time());
    EXPECT_EQ(n->slots[0][13], 0);
    EXPECT_EQ(std::string((char *) n->host, n->host_len), "example.com");
    EXPECT_EQ(n->node.key, ngx_crc32_short((u_char *) "example.com:443", 15));

    // creation order in the queue
    std::vector<u_char *> order;
    // The queue holds nodes in creation order. `p80` stays first even after the repeated request,
    // so a lookup of an existing node does not move it in the queue.
    for (ngx_queue_t *q = ngx_queue_head(&sh->queue); q != ngx_queue_sentinel(&sh->queue);
         q = ngx_queue_next(q))
    {
        order.push_back(KWAF_NODE_DATA(ngx_queue_data(q, kwaf_stat_node_t, queue)));
    }
    EXPECT_EQ(order, (std::vector<u_char *>{ p80, p443, o80 }));

    // After exhaustion, a new host fails and logs this allocator's site tag.
    z.slab.exhaust();
    kwaf_test_log_clear();
    ngx_str_t third = str("example.net");
    EXPECT_EQ(waf_stat_alloc_node(mcf, &sh->t.tree, &third, 80), nullptr);
    EXPECT_NE(kwaf_test_log().find("at \"sc19\""), std::string::npos) << kwaf_test_log();
}

TEST_F(ZonesTest, StatisticsKeysThatCollideAreOrderedByTheirKeyTexts)
{
    // "uablaijhsa.com:80" and "pfcxpytzcn.com:80" have the same CRC32
    Zone z(ngx_http_waf_stat_init_zone);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_stat_sh_t *>(z.ctx.sh);
    mcf->stat_zone = &z.ctx;
    ngx_str_t a = str("uablaijhsa.com"), b = str("pfcxpytzcn.com"), c = str("example.com");
    // The unrelated key is inserted between the colliding pair, so the second colliding node lands
    // in a tree that already holds other keys.
    u_char *na = waf_stat_alloc_node(mcf, &sh->t.tree, &a, 80);
    u_char *nc = waf_stat_alloc_node(mcf, &sh->t.tree, &c, 80);
    u_char *nb = waf_stat_alloc_node(mcf, &sh->t.tree, &b, 80);
    ASSERT_TRUE(na && nb && nc);
    EXPECT_EQ(KWAF_NODE(kwaf_stat_node_t, na)->node.key, KWAF_NODE(kwaf_stat_node_t, nb)->node.key);
    EXPECT_NE(na, nb);
    EXPECT_EQ(find_tree_stat(&sh->t.tree, &a, 80), na);
    EXPECT_EQ(find_tree_stat(&sh->t.tree, &b, 80), nb);
    // The same host on another port misses, even though the port is part of the hashed text.
    EXPECT_EQ(find_tree_stat(&sh->t.tree, &a, 81), nullptr);
    // A repeat request for a colliding host returns its existing node instead of adding a third.
    EXPECT_EQ(waf_stat_alloc_node(mcf, &sh->t.tree, &b, 80), nb);

    // equal keys: "pfcx..." orders before "uabl..."
    auto nodes = in_order(&sh->t.tree);
    std::vector<u_char *> order;
    for (auto *n : nodes) {
        // Only the two colliding nodes are kept. The comparison expects each node's `color` field
        // address to equal the data pointer the allocator returned.
        if (n->key == KWAF_NODE(kwaf_stat_node_t, na)->node.key) {
            order.push_back(&n->color);
        }
    }
    EXPECT_EQ(order, (std::vector<u_char *>{ nb, na }));
}

TEST_F(ZonesTest, BlacklistAndTextTreesInProcessMemory)
{
    ngx_rbtree_t tree;
    ngx_rbtree_node_t sentinel;
    // These trees live in process memory with a stack sentinel. `mcf->bl_tree` points at the tree
    // for as long as the test runs.
    ngx_rbtree_init(&tree, &sentinel, ngx_http_waf_bl_ip_rbtree_insert_value);
    mcf->bl_tree = &tree;

    kwaf_ip_entry_t e1 = entry("10.6.122.118"), e2 = entry("10.6.122.118", "a.com"),
                    e3 = entry("10.15.145.6");
    ngx_str_t a = str(kCollideA), b = str(kCollideB);
    // A second entry for the same text reuses the node and is appended to that node's entry queue,
    // so `n2` equals `n1`.
    u_char *n1 = waf_bl_ip_alloc_node(&cf, mcf, &a, &e1);
    u_char *n2 = waf_bl_ip_alloc_node(&cf, mcf, &a, &e2);
    u_char *n3 = waf_bl_ip_alloc_node(&cf, mcf, &b, &e3);
    ASSERT_TRUE(n1 && n3);
    EXPECT_EQ(n1, n2);
    EXPECT_NE(n1, n3);
    EXPECT_EQ(find_bl_ip(&tree, &a), n1);
    EXPECT_EQ(find_bl_ip(&tree, &b), n3);

    ngx_queue_t *q = &KWAF_NODE(kwaf_bl_node_t, n1)->entries;
    EXPECT_EQ(ngx_queue_data(ngx_queue_head(q), kwaf_ip_entry_t, link), &e1);
    EXPECT_EQ(ngx_queue_data(ngx_queue_last(q), kwaf_ip_entry_t, link), &e2);
    // The head's successor is the tail, so the queue holds exactly two entries: `e1` first, then
    // `e2`.
    EXPECT_EQ(ngx_queue_next(ngx_queue_head(q)), ngx_queue_last(q));

    ngx_rbtree_t ct;
    ngx_rbtree_node_t cs;
    ngx_rbtree_init(&ct, &cs, ngx_http_waf_cidr_rbtree_insert_value);
    u_char *c1 = waf_cidr_alloc_node(&cf, mcf, &ct, &a);
    // The CIDR allocator also returns the existing node for a repeated text, so the tree ends with
    // two nodes.
    EXPECT_EQ(waf_cidr_alloc_node(&cf, mcf, &ct, &a), c1);
    u_char *c2 = waf_cidr_alloc_node(&cf, mcf, &ct, &b);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(find_tree_cidr(&ct, &a), c1);
    EXPECT_EQ(find_tree_cidr(&ct, &b), c2);
    EXPECT_EQ(tree_size(&ct), 2u);
}

TEST_F(ZonesTest, Ipv4NetworkTreesOrderAndExactLookup)
{
    Zone z(ngx_http_waf_cc_init_zone);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_net_sh_t *>(z.ctx.sh);
    struct Net { const char *addr; int bits; };
    // The list covers the /0 and /32 edges and is not in address order, so the insert function
    // must reorder it.
    const Net nets[] = { { "10.0.0.0", 8 }, { "10.1.0.0", 16 }, { "192.168.1.0", 24 },
                         { "0.0.0.0", 0 }, { "10.1.2.3", 32 }, { "172.16.0.0", 12 } };
    std::vector<u_char *> added;
    for (const Net &n : nets) {
        added.push_back(add_net4(z, &sh->v4, n.addr, n.bits));
    }
    for (size_t i = 0; i < added.size(); i++) {
        SCOPED_TRACE(nets[i].addr);
        // Both lookups find each network by its exact address and mask.
        EXPECT_EQ(find_tree_cc4(&sh->v4.tree, v4(nets[i].addr), mask4(nets[i].bits)), added[i]);
        EXPECT_EQ(find_tree_cidr4(&sh->v4.tree, v4(nets[i].addr), mask4(nets[i].bits)), added[i]);
    }
    EXPECT_EQ(find_tree_cc4(&sh->v4.tree, v4("11.0.0.0"), mask4(8)), nullptr);

    auto nodes = in_order(&sh->v4.tree);
    for (size_t i = 1; i < nodes.size(); i++) {
        // The in-order walk gives nondecreasing keys, which `add_net4` derived from the masked
        // address.
        EXPECT_LE(nodes[i - 1]->key, nodes[i]->key);
    }
}

TEST_F(ZonesTest, Ipv6NetworksOrderedByMaskedBytesWhateverTheirKeys)
{
    Zone z(ngx_http_waf_crawler_init_zone);
    ASSERT_EQ(z.rc, NGX_OK);
    auto *sh = static_cast<kwaf_net_sh_t *>(z.ctx.sh);
    // keys in the opposite order of the networks: only the bytes count
    u_char *a = add_net6(z, &sh->v6, "2001:db8:ffff::1", 32, 1);
    u_char *b = add_net6(z, &sh->v6, "2001:db8::", 48, 2);         // same masked bytes as a
    u_char *c = add_net6(z, &sh->v6, "2001:0db9::", 32, 0);
    u_char *d = add_net6(z, &sh->v6, "fe80::", 10, 99);
    // `a` and `b` compare as equal networks, yet both are kept, so an equal compare does not
    // replace the existing node on insert.
    EXPECT_EQ(tree_size(&sh->v6.tree), 4u);

    auto nodes = in_order(&sh->v6.tree);
    for (size_t i = 1; i < nodes.size(); i++) {
        auto *p = reinterpret_cast<kwaf_net6_node_t *>(nodes[i - 1]);
        auto *q = reinterpret_cast<kwaf_net6_node_t *>(nodes[i]);
        // Order is checked with the same compare function, using each node's own mask.
        EXPECT_LE(ipv6_net_compare_param(p->addr, p->mask, q->addr, q->mask), 0);
    }
    u_char m[16];
    mask6(m, 32);
    std::vector<u_char> x = bytes("2001:db9::");
    EXPECT_EQ(find_tree_cidr6(&sh->v6.tree, x.data(), m), c);
    mask6(m, 10);
    x = bytes("fe80::1");
    EXPECT_EQ(find_tree_cc6(&sh->v6.tree, x.data(), m), d);
    mask6(m, 32);
    x = bytes("2001:db8::");
    u_char *found = find_tree_cidr6(&sh->v6.tree, x.data(), m);
    // `a` and `b` are equal under the compare, so the lookup may return either one.
    EXPECT_TRUE(found == a || found == b);
    x = bytes("2002::");
    EXPECT_EQ(find_tree_cidr6(&sh->v6.tree, x.data(), m), nullptr);
}

TEST_F(ZonesTest, Ipv6CompareHelpers)
{
    // `expect` is an exact -1, 0 or 1, not just the sign.
    struct Case { const char *a, *b; int abits, bbits; int expect; };
    // 2001:db8:1::/32 against 2001:db8::/48 gives 0: each side is masked by its own mask to
    // 2001:db8::, and the differing mask lengths do not break the tie. ff00::/8 against 00ff::/8
    // gives 1 because the first masked bytes are 0xff and 0x00.
    const Case cases[] = {
        { "2001:db8::1", "2001:db8::2", 64, 64, 0 },
        { "2001:db8::1", "2001:db8::2", 128, 128, -1 },
        { "2001:db9::", "2001:db8::", 32, 32, 1 },
        { "2001:db8:1::", "2001:db8::", 32, 48, 0 },
        { "ff00::", "00ff::", 8, 8, 1 },
        { "::", "::", 0, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        std::vector<u_char> a = bytes(c.a), b = bytes(c.b);
        u_char am[16], bm[16];
        mask6(am, c.abits);
        mask6(bm, c.bbits);
        EXPECT_EQ(ipv6_net_compare_param(a.data(), am, b.data(), bm), c.expect);
        // `ipv6_with_net_compare` takes a single mask, so it is checked only where both masks are
        // equal.
        if (c.abits == c.bbits) {
            EXPECT_EQ(ipv6_with_net_compare(a.data(), b.data(), am), c.expect);
        }
    }
    std::vector<u_char> a = bytes("::1"), b = bytes("::2");
    // `ipv6_net_compare` takes no mask and compares all 16 bytes, so ::1 is below ::2.
    EXPECT_EQ(ipv6_net_compare(a.data(), b.data()), -1);
    EXPECT_EQ(ipv6_net_compare(b.data(), a.data()), 1);
    EXPECT_EQ(ipv6_net_compare(a.data(), a.data()), 0);
}

} // namespace
