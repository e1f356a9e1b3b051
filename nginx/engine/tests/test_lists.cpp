// IP, host and country lists against a request with a client address:
// entry match (networks, ranges, host restriction), check_ip's flags, the
// blacklist, network trees with overlapping networks, countries, host and
// host/URL lists, base64 exemptions and the OpenAPI schema choice.
#include "test_zones_fixture.h"

#include <functional>

namespace {

// Checks the WAF's IP, host, URL, string, country and OpenAPI list checks against the fixture's
// request `r`, pool, main conf `mcf` and request context `ctx`. The nested `Zone` and `add_net`
// build shared-memory network trees the way the zone init functions expect. `host_entry`,
// `url_entry` and `array` build pool-backed list arrays. Each test sets the request state first
// through the fixture's `client()`, `server()` and `local()` calls and the `uri()` helper. It then
// runs the check and compares the flag or output it writes. Cases in one loop share `r` and `ctx`,
// so each case resets whatever its check reads or writes before calling it.
class ListsTest : public ZoneTest {
protected:
    // Builds a 256 KiB test slab and runs a zone init function on it. It keeps the result in `rc`,
    // and tests assert `rc == NGX_OK` before reading `ctx.sh`.
    struct Zone {
        explicit Zone(ngx_shm_zone_init_pt init) : slab(256 * 1024)
        {
            // `ctx` starts zeroed so that the only fields set are those the init function writes.
            std::memset(&ctx, 0, sizeof(ctx));
            // Must come before `init`: the init function reaches the context through `zone.data`,
            // and the tests later read the trees it allocated as `ctx.sh`.
            slab.zone.data = &ctx;
            // A null second argument is nginx's "no previous zone data", so the zone is
            // initialised fresh.
            rc = init(&slab.zone, nullptr);
        }
        TestSlab slab;
        kwaf_zone_ctx_t ctx;
        ngx_int_t rc;
    };

    // "addr/bits" into a network tree (IPv4 or IPv6 by the text)
    static void add_net(Zone &z, kwaf_shm_tree_t *v4t, kwaf_shm_tree_t *v6t,
        const std::string &cidr, const char *cc = "ZZ")
    {
        // The text must contain "/bits". The part before the slash is parsed to raw address bytes.
        auto slash = cidr.find('/');
        std::vector<u_char> b = bytes(cidr.substr(0, slash));
        int bits = std::stoi(cidr.substr(slash + 1));
        // A 4-byte address goes into the IPv4 tree; anything else is treated as a 16-byte IPv6
        // address.
        if (b.size() == 4) {
            auto *n = static_cast<kwaf_net4_node_t *>(
                ngx_slab_calloc(z.slab.pool(), sizeof(kwaf_net4_node_t)));
            n->mask = mask4(bits);
            std::memcpy(&n->addr, b.data(), 4);
            n->addr &= n->mask;
            n->node.key = ntohl(n->addr);
            // Exactly two bytes are copied, with no terminator. The country code defaults to "ZZ"
            // for trees whose code is never read.
            std::memcpy(n->cc, cc, 2);
            ngx_rbtree_insert(&v4t->tree, &n->node);
        } else {
            auto *n = static_cast<kwaf_net6_node_t *>(
                ngx_slab_calloc(z.slab.pool(), sizeof(kwaf_net6_node_t)));
            // The IPv6 mask is built per byte and applied to each of the 16 address bytes.
            // "2001:db8::/32" keeps the first four bytes and zeroes the rest.
            mask6(n->mask, bits);
            for (int i = 0; i < 16; i++) {
                n->addr[i] = b[i] & n->mask[i];
            }
            std::memcpy(n->cc, cc, 2);
            ngx_rbtree_insert(&v6t->tree, &n->node);
        }
    }

    // Port 0 means any port. `is_pattern` is set for a leading dot (".a.com") or any '*' ("*",
    // "*.a.com"), and an empty name is never a pattern.
    kwaf_host_entry_t host_entry(const std::string &h, uint64_t port = 0)
    {
        kwaf_host_entry_t e{};
        e.host = str(h);
        e.port = port;
        e.is_pattern = !h.empty() && (h[0] == '.' || h.find('*') != std::string::npos);
        return e;
    }

    // Copies each item into a fresh pool array in order. An empty initializer gives an array with
    // no elements, which `StringListMatches` uses as an empty list.
    template <class T>
    ngx_array_t *array(std::initializer_list<T> items)
    {
        ngx_array_t *a = ngx_array_create(pool, 4, sizeof(T));
        for (const T &t : items) {
            *static_cast<T *>(ngx_array_push(a)) = t;
        }
        return a;
    }

    // `prefix` chooses whether the URI part must only begin the request URI (1) or equal it (0).
    kwaf_url_entry_t url_entry(const std::string &text, uint64_t prefix)
    {
        kwaf_url_entry_t e{};
        e.text = str(text);
        e.prefix = prefix;
        return e;
    }

    void uri(const std::string &u) { r.uri = str(u); }
};

TEST_F(ListsTest, EntryMatchTable)
{
    struct Case {
        const char *client;
        kwaf_ip_entry_t e;
        const char *server;
        bool with_host;
        bool expect;
    };
    const Case cases[] = {
        { "192.0.2.10", entry("192.0.2.0/24"), "a.com", true, true },
        { "192.0.3.10", entry("192.0.2.0/24"), "a.com", true, false },
        { "192.0.2.10", entry("192.0.2.10"), "a.com", true, true },
        // ranges: only with is_range
        { "10.0.0.50", entry("10.0.0.10", "", 0, "10.0.0.99"), "a.com", true, true },
        { "10.0.0.100", entry("10.0.0.10", "", 0, "10.0.0.99"), "a.com", true, false },
        { "10.0.0.5", entry("10.0.0.10", "", 0, "10.0.0.99"), "a.com", true, false },
        { "10.0.0.99", entry("10.0.0.10", "", 0, "10.0.0.99"), "a.com", true, true },
        // families never cross
        { "2001:db8::1", entry("0.0.0.0/0"), "a.com", true, false },
        { "192.0.2.1", entry("::/0"), "a.com", true, false },
        { "2001:db8::1", entry("2001:db8::/32"), "a.com", true, true },
        { "2001:db9::1", entry("2001:db8::/32"), "a.com", true, false },
        { "2001:db8::80", entry("2001:db8::10", "", 0, "2001:db8::ff"), "a.com", true, true },
        { "2001:db8::1:0", entry("2001:db8::10", "", 0, "2001:db8::ff"), "a.com", true, false },
        // host restriction
        { "192.0.2.10", entry("192.0.2.0/24", "a.com"), "a.com", true, true },
        { "192.0.2.10", entry("192.0.2.0/24", "a.com"), "b.com", true, false },
        { "192.0.2.10", entry("192.0.2.0/24", "*"), "b.com", true, true },
        { "192.0.2.10", entry("192.0.2.0/24", ".a.com"), "x.a.com", true, true },
        { "192.0.2.10", entry("192.0.2.0/24", "a.com"), "b.com", false, true },
        { "192.0.2.10", entry("192.0.2.0/24", "a.com"), "", true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " host " + c.server);
        std::vector<u_char> b = bytes(c.client);
        ngx_str_t server = str(c.server);
        // The family comes from the byte count. An empty server name is passed as null rather than
        // as a zero-length string.
        EXPECT_EQ(kwaf_ip_entry_match(&c.e, b.size() == 4 ? AF_INET : AF_INET6, b.data(),
                                      server.len ? &server : nullptr, c.with_host) == 1,
                  c.expect);

        client(c.client);
        r.headers_in.server = server;
        uint64_t out = 0;
        // With `with_host` false no list is given at all, so `out` must stay 0. That is why the
        // expectation below needs both `with_host` and `expect`.
        check_ip_n(c.with_host ? ip_list({ entry("203.0.113.0/24"), c.e }) : nullptr, &out, &r);
        EXPECT_EQ(out, c.with_host && c.expect ? 1u : 0u);
    }
}

TEST_F(ListsTest, CheckIpSetsFlagsFromItsLists)
{
    struct Case {
        const char *name;
        std::function<void(kwaf_main_conf_t *)> conf;
        std::function<int64_t(kwaf_request_ctx_t *)> flag;
        int64_t expect;
    };
    auto match = [this] { return ip_list({ entry("203.0.113.0/24"), entry("192.0.2.0/24") }); };
    auto miss = [this] { return ip_list({ entry("203.0.113.0/24") }); };
    const Case cases[] = {
        { "lm", [&](kwaf_main_conf_t *m) { m->lm_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->lm; }, 1 },
        { "lm miss", [&](kwaf_main_conf_t *m) { m->lm_ips = miss(); }, [](kwaf_request_ctx_t *c) { return c->lm; }, 0 },
        { "geo", [&](kwaf_main_conf_t *m) { m->geo_exempt_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->geo_exempt; }, 1 },
        // the exemption list takes networks only, not ranges
        { "geo range", [&](kwaf_main_conf_t *m) { m->geo_exempt_ips = ip_list({ entry("192.0.2.1", "", 0, "192.0.2.200") }); },
          [](kwaf_request_ctx_t *c) { return c->geo_exempt; }, 0 },
        { "af skip", [&](kwaf_main_conf_t *m) { m->af_skip_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->af_skip; }, 1 },
        { "af lm", [&](kwaf_main_conf_t *m) { m->af_lm_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->af_lm; }, 1 },
        { "av skip", [&](kwaf_main_conf_t *m) { m->av_skip_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->av_skip; }, 1 },
        { "av lm", [&](kwaf_main_conf_t *m) { m->av_lm_ips = match(); }, [](kwaf_request_ctx_t *c) { return c->av_lm; }, 1 },
        { "av lm miss", [&](kwaf_main_conf_t *m) { m->av_lm_ips = miss(); }, [](kwaf_request_ctx_t *c) { return c->av_lm; }, 0 },
    };
    server("a.com");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kwaf_main_conf_t m{};
        // The blacklist range queue must be a valid empty queue even though no case fills it,
        // because `check_ip` gets the whole conf.
        ngx_queue_init(&m.bl_ranges);
        c.conf(&m);
        kwaf_request_ctx_t x{};
        x.geo_exempt = 7;       // only a configured exemption list decides it
        EXPECT_EQ(check_ip(&m, &x, &r), NGX_OK);
        EXPECT_EQ(c.flag(&x), c.expect);
        // The sentinel is checked only when no exemption list is configured; otherwise the case's
        // own expectation covers `geo_exempt`.
        if (m.geo_exempt_ips == nullptr) {
            EXPECT_EQ(x.geo_exempt, 7);
        }
    }
}

// The logger list is scanned in order for an entry whose host matches a.com or "*". Within it, a
// matching IP whose flag is 1 gives mode 3, and one whose flag is 0 gives 1. An entry whose IPs
// all miss does not stop the scan. "host mode 1" and "empty ips" show the mode with no IPs to
// test, and "other host" and "none" leave 0.
TEST_F(ListsTest, RequestLoggerHosts)
{
    auto logger = [this](const char *host, uint64_t all, uint64_t mode, ngx_array_t *ips) {
        kwaf_logger_entry_t e{};
        e.host = str(host);
        e.all = all;
        e.mode = mode;
        e.ips = ips;
        return e;
    };
    kwaf_ip_entry_t mode3 = entry("192.0.2.0/24");
    // Flag 1 on a matching IP entry is what turns mode 1 into mode 3 in the cases below.
    mode3.flag = 1;
    struct Case {
        const char *name;
        std::vector<kwaf_logger_entry_t> list;
        int64_t expect;
    };
    const Case cases[] = {
        { "star all", { logger("*", 1, 1, nullptr) }, 3 },
        { "host mode 1", { logger("a.com", 0, 0, nullptr) }, 1 },
        { "other host", { logger("b.com", 1, 1, nullptr) }, 0 },
        { "empty ips", { logger("a.com", 0, 1, ngx_array_create(pool, 1, sizeof(kwaf_ip_entry_t))) }, 3 },
        { "ip flag 1", { logger("a.com", 0, 0, ip_list({ mode3 })) }, 3 },
        { "ip flag 0", { logger("a.com", 0, 1, ip_list({ entry("192.0.2.0/24") })) }, 1 },
        // no IP of the first host matches: the scan goes on
        { "next entry", { logger("a.com", 0, 1, ip_list({ entry("203.0.113.0/24") })),
                          logger("*", 0, 0, ip_list({ mode3 })) }, 3 },
        { "none", { logger("a.com", 0, 1, ip_list({ entry("203.0.113.0/24") })) }, 0 },
    };
    server("a.com");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kwaf_main_conf_t m{};
        // The list is rebuilt per case, so entries from earlier cases never carry over.
        m.logger_hosts = ngx_array_create(pool, 2, sizeof(kwaf_logger_entry_t));
        for (const auto &e : c.list) {
            *static_cast<kwaf_logger_entry_t *>(ngx_array_push(m.logger_hosts)) = e;
        }
        kwaf_request_ctx_t x{};
        check_ip(&m, &x, &r);
        EXPECT_EQ(x.logger_mode, c.expect);
    }
}

TEST_F(ListsTest, BlacklistAddressNodeDecidesAloneThenRanges)
{
    ngx_rbtree_t tree;
    ngx_rbtree_node_t sentinel;
    ngx_rbtree_init(&tree, &sentinel, ngx_http_waf_bl_ip_rbtree_insert_value);
    mcf->bl_tree = &tree;
    ngx_queue_init(&mcf->bl_ranges);

    // 192.0.2.10 listed for b.com only; 192.0.2.0/24 for every host;
    // 2001:db8::/32 with events (flag); 198.51.100.7 listed twice
    auto *entries = ngx_array_create(pool, 8, sizeof(kwaf_ip_entry_t));
    auto push = [&](kwaf_ip_entry_t e) {
        auto *p = static_cast<kwaf_ip_entry_t *>(ngx_array_push(entries));
        *p = e;
        return p;
    };
    mcf->bl_ips = entries;
    kwaf_ip_entry_t *only_b = push(entry("192.0.2.10", "b.com"));
    kwaf_ip_entry_t *net = push(entry("192.0.2.0/24"));
    kwaf_ip_entry_t *v6 = push(entry("2001:db8::/32", "", 5));
    kwaf_ip_entry_t *twice_a = push(entry("198.51.100.7", "other.com", 1));
    kwaf_ip_entry_t *twice_b = push(entry("198.51.100.7", "*", 0));

    // The address bytes are copied into pool memory so the node key outlives the local vector `b`.
    auto key = [&](const char *a) {
        std::vector<u_char> b = bytes(a);
        ngx_str_t s;
        s.len = b.size();
        s.data = static_cast<u_char *>(ngx_pnalloc(pool, b.size()));
        std::memcpy(s.data, b.data(), b.size());
        return s;
    };
    ngx_str_t k1 = key("192.0.2.10"), k2 = key("198.51.100.7");
    ASSERT_NE(waf_bl_ip_alloc_node(&cf, mcf, &k1, only_b), nullptr);
    ASSERT_NE(waf_bl_ip_alloc_node(&cf, mcf, &k2, twice_a), nullptr);
    ASSERT_NE(waf_bl_ip_alloc_node(&cf, mcf, &k2, twice_b), nullptr);
    // Network entries join the range queue through their own `link` field, so the queue holds the
    // array elements themselves.
    ngx_queue_insert_tail(&mcf->bl_ranges, &net->link);
    ngx_queue_insert_tail(&mcf->bl_ranges, &v6->link);

    struct Case { const char *client, *server; int64_t expect; };
    const Case cases[] = {
        { "192.0.2.10", "a.com", 0 },       // its own node says b.com only
        { "192.0.2.10", "b.com", 1 },
        { "192.0.2.11", "a.com", 1 },       // the network
        { "192.0.3.1", "a.com", 0 },
        { "2001:db8::5", "a.com", 2 },      // flag: also an event
        { "2001:db9::5", "a.com", 0 },
        { "198.51.100.7", "a.com", 1 },     // first entry with a matching host: "*"
        { "198.51.100.7", "other.com", 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.server);
        client(c.client);
        server(c.server);
        kwaf_request_ctx_t x{};
        check_ip(mcf, &x, &r);
        EXPECT_EQ(x.ip_blacklisted, c.expect);
    }

    // an empty configured list switches the blacklist off
    entries->nelts = 0;
    client("192.0.2.11");
    kwaf_request_ctx_t x{};
    check_ip(mcf, &x, &r);
    EXPECT_EQ(x.ip_blacklisted, 0);
}

TEST_F(ListsTest, NetworkChecksFindAnyCoveringNetwork)
{
    // The cidr zone holds the proxy and Tor trees, and the crawler zone holds its own v4/v6 pair.
    Zone cidr(ngx_http_waf_cidr_init_zone), crawler(ngx_http_waf_crawler_init_zone);
    ASSERT_EQ(cidr.rc, NGX_OK);
    ASSERT_EQ(crawler.rc, NGX_OK);
    auto *sh = static_cast<kwaf_cidr_sh_t *>(cidr.ctx.sh);
    auto *csh = static_cast<kwaf_net_sh_t *>(crawler.ctx.sh);

    // overlapping networks of many lengths, so that a plain walk under each
    // node's own mask steps past the covering one
    for (const char *n : { "10.1.0.0/16", "10.0.0.0/8", "10.1.2.0/24", "10.200.0.0/16",
                           "11.0.0.0/8", "9.0.0.0/8", "10.1.2.3/32", "10.128.0.0/9",
                           "2001:db8:1::/48", "2001:db8::/32", "2001:db8:1:2::/64",
                           "2001:db9::/32" }) {
        add_net(cidr, &sh->proxy4, &sh->proxy6, n);
    }
    add_net(cidr, &sh->tor4, &sh->tor6, "198.51.100.0/24");
    add_net(crawler, &csh->v4, &csh->v6, "66.249.64.0/19");
    add_net(crawler, &csh->v4, &csh->v6, "2001:4860::/32");

    mcf->cidr_zone = &cidr.ctx;
    mcf->crawler_cidr = &crawler.ctx;
    mcf->proxy_cidr = 1;
    mcf->tor_cidr = 1;

    struct Case { const char *client; int64_t proxy, tor, crawler; };
    const Case cases[] = {
        { "10.2.0.1", 1, 0, 0 },        // only the /8 covers it
        { "10.1.9.9", 1, 0, 0 },
        { "10.1.2.3", 1, 0, 0 },
        { "10.255.255.255", 1, 0, 0 },
        { "12.0.0.1", 0, 0, 0 },
        { "8.255.255.255", 0, 0, 0 },
        { "198.51.100.9", 0, 1, 0 },
        { "66.249.70.1", 0, 0, 1 },
        { "2001:db8:ffff::1", 1, 0, 0 },    // only the /32 covers it
        { "2001:db8:1:2::1", 1, 0, 0 },
        { "2001:dba::1", 0, 0, 0 },
        { "2001:4860:4860::8888", 0, 0, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client);
        client(c.client);
        kwaf_request_ctx_t x{};
        // Sentinel 9 shows that `check_proxy_cidr` writes 0 on a miss rather than leaving the
        // field alone.
        x.proxy = x.tor = x.crawler = 9;
        // Returns 0 when a proxy network covers the client and -1 otherwise. A second context `y`
        // then checks that `check_ip` sets all three flags at once.
        EXPECT_EQ(check_proxy_cidr(mcf, &r, &x, nullptr), c.proxy ? 0 : -1);
        EXPECT_EQ(x.proxy, c.proxy);
        kwaf_request_ctx_t y{};
        check_ip(mcf, &y, &r);
        EXPECT_EQ(y.proxy, c.proxy);
        EXPECT_EQ(y.tor, c.tor);
        EXPECT_EQ(y.crawler, c.crawler);
    }

    // proxy on, Tor off: tor stays 0; no cidr zone: neither is looked at
    client("198.51.100.9");
    mcf->tor_cidr = 0;
    kwaf_request_ctx_t x{};
    check_ip(mcf, &x, &r);
    EXPECT_EQ(x.tor, 0);
    mcf->tor_cidr = 1;
    mcf->cidr_zone = nullptr;
    client("10.2.0.1");
    kwaf_request_ctx_t y{};
    y.proxy = 5;
    check_ip(mcf, &y, &r);
    EXPECT_EQ(y.proxy, 5);
}

TEST_F(ListsTest, CountryOfTheMostSpecificNetwork)
{
    Zone cc(ngx_http_waf_cc_init_zone);
    ASSERT_EQ(cc.rc, NGX_OK);
    auto *sh = static_cast<kwaf_net_sh_t *>(cc.ctx.sh);
    add_net(cc, &sh->v4, &sh->v6, "10.0.0.0/8", "US");
    add_net(cc, &sh->v4, &sh->v6, "10.1.0.0/16", "DE");
    add_net(cc, &sh->v4, &sh->v6, "192.0.2.0/24", "FR");
    add_net(cc, &sh->v4, &sh->v6, "2001:db8::/32", "JP");
    add_net(cc, &sh->v4, &sh->v6, "2001:db8:aa::/48", "KR");
    mcf->cc_zone = &cc.ctx;

    struct Case { const char *client; const char *cc; };
    const Case cases[] = {
        { "10.1.2.3", "DE" }, { "10.2.0.1", "US" }, { "192.0.2.200", "FR" },
        { "2001:db8:aa::1", "KR" }, { "2001:db8:bb::1", "JP" },
        { "203.0.113.1", "" }, { "2001:db9::1", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client);
        client(c.client);
        // Cleared before each lookup so that `s()` shows "<null>" when nothing was set.
        ngx_str_null(&ctx->country);
        ngx_int_t rc = get_kwaf_request_country(mcf, &r, ctx);
        EXPECT_EQ(rc, *c.cc ? 0 : -1);
        EXPECT_EQ(s(ctx->country), *c.cc ? std::string(c.cc) : "<null>");
        // a second lookup releases the first text and takes a new one
        EXPECT_EQ(get_kwaf_request_country(mcf, &r, ctx), rc);
        EXPECT_EQ(ctx->country.len, *c.cc ? 2u : 0u);
    }
    // no block for the code: the allocation line with the family's site
    kwaf_pool_t *kept = ctx->pool;
    for (auto [addr, site] : { std::pair{ "10.1.2.3", "rp234" }, { "2001:db8:aa::1", "rp235" } }) {
        client(addr);
        ctx->pool = nullptr;
        kwaf_test_log_clear();
        EXPECT_EQ(get_kwaf_request_country(mcf, &r, ctx), -1);
        EXPECT_EQ(ctx->country.len, 0u);
        EXPECT_NE(kwaf_test_log().find(std::string("memory allocation (3) at \"") + site + "\""),
                  std::string::npos) << kwaf_test_log();
    }
    // The pool is restored so later calls and teardown use the fixture's pool again.
    ctx->pool = kept;

    // Without a country zone the lookup returns -1 and leaves the country empty.
    mcf->cc_zone = nullptr;
    client("10.1.2.3");
    EXPECT_EQ(get_kwaf_request_country(mcf, &r, ctx), -1);
    EXPECT_EQ(ctx->country.len, 0u);
}

// Names compare case-insensitively and at full length, so "a.co" and "a.com.x" fail. A nonzero
// port must equal the local port. ".a.com" also matches a.com itself, while "*.a.com" needs a
// label before ".a.com", so "xa.com" fails.
TEST_F(ListsTest, HostListsByNameAndPort)
{
    struct Case { kwaf_host_entry_t e; const char *server; unsigned port; bool expect; };
    const Case cases[] = {
        { host_entry("a.com"), "A.COM", 8080, true },
        { host_entry("a.com"), "a.co", 8080, false },
        { host_entry("a.com"), "a.com.x", 8080, false },
        { host_entry("a.com", 8080), "a.com", 8080, true },
        { host_entry("a.com", 8080), "a.com", 9090, false },
        { host_entry("*"), "anything", 1, true },
        { host_entry(".a.com"), "x.a.com", 80, true },
        { host_entry(".a.com"), "a.com", 80, true },
        { host_entry("*.a.com"), "x.a.com", 80, true },
        { host_entry("*.a.com"), "xa.com", 80, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(s(c.e.host) + " vs " + c.server);
        server(c.server);
        local(c.port);
        uint64_t out = 0;
        // A "zzz.org" decoy comes first, so the match has to be found past a non-matching entry.
        check_host_n(array({ host_entry("zzz.org"), c.e }), &out, &r);
        EXPECT_EQ(out, c.expect ? 1u : 0u);
        // by name: no port test
        ngx_str_t name = str(c.server);
        out = 0;
        // Matching by name alone skips the port test, so a.com:8080 still matches when the local
        // port is 9090.
        check_host_h(array({ c.e }), &out, &name);
        EXPECT_EQ(out, (c.expect || (c.e.port && c.e.port != c.port)) ? 1u : 0u);
    }
    uint64_t out = 0;
    // A null list leaves `out` at 0.
    check_host_n(nullptr, &out, &r);
    EXPECT_EQ(out, 0u);
}

// An entry's text is host[:port][/path]. With `prefix` 1 the path must begin the URI, so "/API/v1"
// matches "a.com/api" and "/ap" does not. With `prefix` 0 it must equal the whole URI, so "/API"
// matches and "/api/v1" does not. Both comparisons ignore case, and an entry with no path matches
// any URI.
TEST_F(ListsTest, HostUrlListsWithPortsAndUriParts)
{
    struct Case { const char *text; uint64_t prefix; const char *server; unsigned port;
                  const char *uri; bool expect; };
    const Case cases[] = {
        { "a.com", 0, "a.com", 80, "/x", true },
        { "a.com:80", 0, "a.com", 80, "/x", true },
        { "a.com:81", 0, "a.com", 80, "/x", false },
        { "a.com/api", 1, "a.com", 80, "/API/v1", true },
        { "a.com/api", 1, "a.com", 80, "/ap", false },
        { "a.com/api", 0, "a.com", 80, "/API", true },
        { "a.com/api", 0, "a.com", 80, "/api/v1", false },
        { "*/login", 0, "z.org", 80, "/login", true },
        { ".a.com/x", 1, "b.a.com", 80, "/x/y", true },
        { "*.a.com", 0, "a.com", 80, "/", false },
        { "A.com", 0, "a.COM", 80, "/", true },
        { "b.com", 0, "a.com", 80, "/", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.server + c.uri);
        server(c.server);
        local(c.port);
        uri(c.uri);
        uint64_t out = 0;
        // The "nomatch.example" decoy makes the scan go past a miss before reaching the case's
        // entry.
        check_domain_url_n(array({ url_entry("nomatch.example", 0), url_entry(c.text, c.prefix) }),
                           &out, &r);
        EXPECT_EQ(out, c.expect ? 1u : 0u);
    }
}

// Only the low byte of each matching entry's zone mask is ORed into `b64_off`, so 0x102 adds 2.
// The path is a case-insensitive prefix of "/Upload/file". Entries with no URI part, another host,
// or a path longer than the URI add nothing, giving 2|4|8 = 14.
TEST_F(ListsTest, Base64ExemptionsOrTheirZones)
{
    auto b64 = [this](const char *text, uint64_t zones) {
        kwaf_b64_entry_t e{};
        e.text = str(text);
        e.zone_mask = zones;
        return e;
    };
    server("a.com");
    uri("/Upload/file");
    // Reset so the result holds only the bits this call ORs in.
    ctx->b64_off = 0;
    check_b64_dd_host_url_n(array({ b64("a.com/upload", 0x102),     // low byte only
                                    b64("*/UPLOAD/", 4),
                                    b64(".a.com/up", 8),
                                    b64("a.com", 1),                 // no URI part: ignored
                                    b64("b.com/upload", 16),
                                    b64("a.com/upload/file/more", 32) }),
                            ctx, &r);
    EXPECT_EQ(ctx->b64_off, 2 | 4 | 8);
}

// `check_str_match` needs identical bytes and length, and `check_strcase_match` ignores case. "ab"
// and "abcd" differ in length and "" matches nothing, so all three give 0 from both. A null list
// or an empty array also gives 0.
TEST_F(ListsTest, StringListMatches)
{
    ngx_array_t *list = array({ str("abc"), str("De") });
    struct Case { const char *v; ngx_int_t exact, nocase; };
    const Case cases[] = { { "abc", 1, 1 }, { "ABC", 0, 1 }, { "de", 0, 1 }, { "ab", 0, 0 },
                           { "abcd", 0, 0 }, { "", 0, 0 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        ngx_str_t v = str(c.v);
        EXPECT_EQ(check_str_match(list, &v), c.exact);
        EXPECT_EQ(check_strcase_match(list, &v), c.nocase);
    }
    ngx_str_t v = str("abc");
    EXPECT_EQ(check_str_match(nullptr, &v), 0);
    EXPECT_EQ(check_strcase_match(array<ngx_str_t>({}), &v), 0);
}

// Among host matches, an exact name ends the scan at once. Otherwise a leading-dot pattern beats
// "*.", "*" is taken only when nothing else matches, and equal scores keep the earliest entry. The
// entry's path must be a case-insensitive prefix of the request path. The chosen host text comes
// back in `key`.
TEST_F(ListsTest, OpenApiSchemaChoice)
{
    auto oa = [this](const char *host, uint64_t pattern, const char *path) {
        kwaf_openapi_entry_t e{};
        e.host = str(host);
        e.host_is_pattern = pattern;
        e.path = str(path);
        return e;
    };
    struct Case {
        const char *name;
        std::vector<kwaf_openapi_entry_t> list;
        const char *path;
        uint64_t out;
        const char *key;
    };
    const Case cases[] = {
        { "dot beats star-dot", { oa("*.a.com", 1, "/"), oa(".a.com", 1, "/") }, "/v1", 1, ".a.com" },
        { "star only when alone", { oa("*", 1, "/"), oa("*.a.com", 1, "/") }, "/v1", 1, "*.a.com" },
        { "star alone", { oa("*", 1, "/"), oa("b.com", 0, "/") }, "/v1", 1, "*" },
        { "plain ends the scan", { oa(".a.com", 1, "/"), oa("x.a.com", 0, "/"), oa(".x.a.com", 1, "/") },
          "/v1", 1, "x.a.com" },
        { "equal scores: earliest", { oa("*.a.com", 1, "/"), oa("*.A.COM", 1, "/") }, "/v1", 1, "*.a.com" },
        { "path prefix, case ignored", { oa("x.a.com", 0, "/API") }, "/api/users", 1, "x.a.com" },
        { "path too short", { oa("x.a.com", 0, "/api/users") }, "/api", 0, "" },
        { "no host", { oa("b.com", 0, "/") }, "/", 0, "" },
    };
    server("x.a.com");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ngx_array_t *list = ngx_array_create(pool, 4, sizeof(kwaf_openapi_entry_t));
        for (const auto &e : c.list) {
            *static_cast<kwaf_openapi_entry_t *>(ngx_array_push(list)) = e;
        }
        ngx_str_t path = str(c.path), key = { 0, nullptr };
        // Sentinel 7 shows that a given list makes the check write 0 on a miss.
        uint64_t out = 7;
        check_openapi_match(&path, list, &out, &r, &key);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(key.data ? std::string((char *) key.data, key.len) : std::string(), c.key);
        if (key.data) {
            // The key is NUL-terminated, so its text can be used as a C string.
            EXPECT_EQ(key.data[key.len], '\0');
        }
        // without a key destination only the flag is given
        out = 7;
        // A null key destination is allowed; only `out` is written.
        check_openapi_match(&path, list, &out, &r, nullptr);
        EXPECT_EQ(out, c.out);
    }

    // a regular-expression path
    ngx_regex_compile_t rc{};
    // `ngx_regex_compile` writes any error text into the caller's buffer, so the buffer and its
    // length must be set before the call.
    u_char errstr[NGX_MAX_CONF_ERRSTR];
    rc.pattern = str("^/users/[0-9]+$");
    rc.pool = pool;
    rc.err.len = NGX_MAX_CONF_ERRSTR;
    rc.err.data = errstr;
    ASSERT_EQ(ngx_regex_compile(&rc), NGX_OK);
    // With `path_is_regex` set, the compiled pattern replaces the prefix test. The pattern is
    // anchored at both ends, so "/users/x" fails.
    kwaf_openapi_entry_t e = oa("x.a.com", 0, "");
    e.path_is_regex = 1;
    e.path_regex = &rc;
    ngx_array_t *list = array({ e });
    for (auto [p, want] : { std::pair{ "/users/42", 1u }, { "/users/x", 0u } }) {
        ngx_str_t path = str(p);
        uint64_t out = 0;
        check_openapi_match(&path, list, &out, &r, nullptr);
        EXPECT_EQ(out, want) << p;
    }

    // no list: the flag is left as it was
    ngx_str_t path = str("/");
    uint64_t out = 7;
    // With a null list `out` keeps its value 7, unlike the miss cases above, which write 0.
    check_openapi_match(&path, nullptr, &out, &r, nullptr);
    EXPECT_EQ(out, 7u);
}

} // namespace
