// Rate limits on real slab-backed zones: `kwaf_limit` and management-text
// parsing, zone choice by Host, counting windows, bans, their copies and
// expiry (the clock is nginx's cached ngx_current_msec, set by the tests),
// zek block types, collisions and a full zone.
#include "test_zones_fixture.h"

#include <map>
#include <memory>

namespace {

// The line logged when a ban begins. Tests count it to tell a fresh ban apart from the "has
// already been banned" line written on later requests.
const char *const kBanned =
    "banned due to exceeding the blocking limit in \"kwaf_limit\" parameter";

// Builds on ZoneTest. Each test gets an empty zone queue, a fixed clock and a default client, then
// creates zones on private slabs or through the directive parser.
class LimitsTest : public ZoneTest {
protected:
    // The order matters: the base fixture must set up `pool`, `cf` and `mcf` before the
    // shared-memory list and the zone queue are reset on top of them.
    void SetUp() override
    {
        ZoneTest::SetUp();
        // The directive registers one ngx_shm_zone_t here per accepted entry. DirectiveArguments
        // expects all four of its entries to land in this first part of four.
        ASSERT_EQ(ngx_list_init(&conf_cycle.shared_memory, pool, 4, sizeof(ngx_shm_zone_t)), NGX_OK);
        conf_cycle.log = kwaf_test_log_object();
        ngx_queue_init(&mcf->limit_zones);
        cmd.name = ngx_string("kwaf_limit");
        // ngx_current_msec is a process-wide global. It is saved here and restored in TearDown so
        // later tests see the real value. 1000000 is a fixed start for the window and ban
        // arithmetic.
        saved_msec = ngx_current_msec;
        ngx_current_msec = 1000000;
        // With no Host header set, requests from this address fall to the default zone.
        client("192.0.2.10");
    }

    void TearDown() override
    {
        // Restored before the base teardown so no other test inherits the moved clock.
        ngx_current_msec = saved_msec;
        ZoneTest::TearDown();
    }

    // a zone on its own slab, linked as the directive would link it
    kwaf_limit_zone_t *zone(const std::string &domain, uint64_t rate, uint64_t period_ms,
        uint64_t block_ms, size_t slab_size = 256 * 1024)
    {
        // The slab lives in `slabs` until the fixture is destroyed. The zone record stays
        // reachable through the shm zone's data, and init runs with no old data.
        slabs.push_back(std::make_unique<TestSlab>(slab_size));
        auto *z = static_cast<kwaf_limit_zone_t *>(ngx_pcalloc(pool, sizeof(kwaf_limit_zone_t)));
        z->domain = str(domain);
        z->rate = rate;
        z->period = period_ms;
        z->block_time = block_ms;
        slabs.back()->zone.data = z;
        EXPECT_EQ(ngx_http_waf_limit_init_zone(&slabs.back()->zone, nullptr), NGX_OK);
        // This mirrors the directive's linking: the default zone goes at the tail and every other
        // zone at the head, so the newest named zone is tried first.
        if (domain == KWAF_LIMIT_DEFAULT) {
            ngx_queue_insert_tail(&mcf->limit_zones, &z->link);
        } else {
            ngx_queue_insert_head(&mcf->limit_zones, &z->link);
        }
        return z;
    }

    // the directive with these arguments
    char *directive(std::initializer_list<std::string> args)
    {
        // Element 0 is the directive name, as nginx passes it. The argument array is reset so
        // earlier calls leave nothing behind.
        std::vector<std::string> all{ "kwaf_limit" };
        all.insert(all.end(), args);
        cf.args->nelts = 0;
        for (const auto &a : all) {
            *static_cast<ngx_str_t *>(ngx_array_push(cf.args)) = str(a);
        }
        return ngx_http_waf_read_limits_conf(&cf, &cmd, mcf);
    }

    // Walks the queue from head to tail, so the vector's order is the order in which zones are
    // tried.
    std::vector<kwaf_limit_zone_t *> zones()
    {
        std::vector<kwaf_limit_zone_t *> out;
        for (ngx_queue_t *q = ngx_queue_head(&mcf->limit_zones);
             q != ngx_queue_sentinel(&mcf->limit_zones); q = ngx_queue_next(q))
        {
            out.push_back(ngx_queue_data(q, kwaf_limit_zone_t, link));
        }
        return out;
    }

    // one request: the step-0 handler, then (when counted) the counter
    int64_t request(bool counted)
    {
        // A fresh context for each call. `counted == false` runs only the step-0 check, like a
        // request that is never counted. The returned state is 0 when the request passes.
        kwaf_request_ctx_t x{};
        ngx_http_waf_limit_req_handler(mcf, &x, &r);
        if (counted) {
            ngx_http_waf_limit_counter_increment(mcf, &x, &r);
        }
        last_zone = x.limit_zone;
        return x.state;
    }

    // `bytes` gives the binary address used as the node key (16 bytes for IPv6). The result is
    // nullptr when the zone holds no node for it.
    kwaf_limit_node_t *node(kwaf_limit_zone_t *z, const std::string &addr)
    {
        std::vector<u_char> b = bytes(addr);
        ngx_str_t k{ b.size(), b.data() };
        u_char *d = find_limit(z, &k);
        return d ? KWAF_NODE(kwaf_limit_node_t, d) : nullptr;
    }

    // Restarting at p + 1 counts every occurrence, overlapping ones included.
    static size_t count_of(const std::string &log, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) {
            n++;
        }
        return n;
    }

    ngx_command_t cmd{};
    ngx_msec_t saved_msec = 0;
    // The zone that the last request() attached to its context.
    void *last_zone = nullptr;
    std::vector<std::unique_ptr<TestSlab>> slabs;
};

// Each case runs the directive once. Accepted cases are checked by the values stored in their
// zone. Refused cases are checked by the log and by an unchanged zone count.
TEST_F(LimitsTest, DirectiveArguments)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        uint64_t period, rate, block;
        const char *domain;
        const char *message;
    };
    // A bare rate means per second (period 1000). "r/m" gives a period of 60000. block_time is
    // given in seconds and stored in milliseconds. A missing domain selects the default zone. An
    // unknown key such as "other=1" is ignored, and so is "Rate=", which leaves the rate at 1.
    const Case cases[] = {
        { { "rate=10r/m", "block_time=60" }, true, 60000, 10, 60000, "KWAF_DEF_LIMIT", nullptr },
        { { "rate=5r/s", "domain=.a.com" }, true, 1000, 5, 0, ".a.com", nullptr },
        { { "BLOCK_TIME=3", "Domain=b.com", "rate=7", "other=1" }, true, 1000, 7, 3000, "b.com", nullptr },
        { { "Rate=9", "domain=c.com" }, true, 1000, 1, 0, "c.com", nullptr },   // "rate=" is case-sensitive
        { { "rate=0", "domain=d.com" }, false, 0, 0, 0, nullptr, "invalid rate \"rate=0\"" },
        { { "rate=abc", "domain=e.com" }, false, 0, 0, 0, nullptr, "invalid rate \"rate=abc\"" },
        { { "rate=r/s", "domain=f.com" }, false, 0, 0, 0, nullptr, "invalid rate \"rate=r/s\"" },
        { { "rate=5r/h", "domain=g.com" }, false, 0, 0, 0, nullptr, "invalid rate \"rate=5r/h\"" },
        { { "block_time=-1", "domain=h.com" }, false, 0, 0, 0, nullptr, "invalid block time \"block_time=-1\"" },
        { { "block_time=", "domain=i.com" }, false, 0, 0, 0, nullptr, "invalid block time \"block_time=\"" },
        { { "block_time=18446744073709552", "domain=j.com" }, false, 0, 0, 0, nullptr,
          "invalid block time \"block_time=18446744073709552\"" },
        { { "rate=99999999999999999999", "domain=k.com" }, false, 0, 0, 0, nullptr,
          "invalid rate \"rate=99999999999999999999\"" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        kwaf_test_log_clear();
        // A refused directive must not have linked a zone, so the count before is compared after.
        size_t before = zones().size();
        std::vector<std::string> a = c.args;
        cf.args->nelts = 0;
        *static_cast<ngx_str_t *>(ngx_array_push(cf.args)) = str("kwaf_limit");
        for (const auto &x : a) {
            *static_cast<ngx_str_t *>(ngx_array_push(cf.args)) = str(x);
        }
        char *rc = ngx_http_waf_read_limits_conf(&cf, &cmd, mcf);
        // Every refusal returns NGX_CONF_ERROR and logs the prefixed message with the settings
        // tag.
        if (!c.ok) {
            EXPECT_EQ(rc, (char *) NGX_CONF_ERROR);
            EXPECT_NE(kwaf_test_log().find(std::string("Kestrova WAF: ") + c.message), std::string::npos)
                << kwaf_test_log();
            EXPECT_NE(kwaf_test_log().find("[kwaf error settings]"), std::string::npos);
            EXPECT_EQ(zones().size(), before);
            continue;
        }
        ASSERT_EQ(rc, (char *) NGX_CONF_OK);
        kwaf_limit_zone_t *z = nullptr;
        // Picks the zone by its domain. If names were ever duplicated, the last match in queue
        // order would win.
        for (auto *x : zones()) {
            if (s(x->domain) == c.domain) {
                z = x;
            }
        }
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->period, c.period);
        EXPECT_EQ(z->rate, c.rate);
        EXPECT_EQ(z->block_time, c.block);
        EXPECT_EQ(z->current, nullptr);
    }

    // the shared zones: one per entry, 10 MiB, our init callback
    ngx_shm_zone_t *shm = static_cast<ngx_shm_zone_t *>(conf_cycle.shared_memory.part.elts);
    // Only the four accepted cases registered shared zones. Each is KWAF_LIMIT_ZONE_SIZE, uses the
    // module's init callback and is named after its domain.
    ASSERT_EQ(conf_cycle.shared_memory.part.nelts, 4u);
    for (ngx_uint_t i = 0; i < 4; i++) {
        EXPECT_EQ(shm[i].shm.size, (size_t) KWAF_LIMIT_ZONE_SIZE);
        EXPECT_EQ(shm[i].init, ngx_http_waf_limit_init_zone);
        EXPECT_EQ(shm[i].tag, &ngx_http_waf_module);
        EXPECT_EQ(s(static_cast<kwaf_limit_zone_t *>(shm[i].data)->domain), s(shm[i].shm.name));
    }
    // last declared domain first, the default zone at the tail
    std::vector<std::string> order;
    for (auto *z : zones()) {
        order.push_back(s(z->domain));
    }
    // The default was declared first yet sits at the tail. The named zones are in reverse order of
    // declaration.
    EXPECT_EQ(order, (std::vector<std::string>{ "c.com", "b.com", ".a.com", "KWAF_DEF_LIMIT" }));
    EXPECT_EQ(mcf->limit_default, 1);

    // Without a domain this targets the default zone a second time. That is refused as a
    // duplicate, under the nginx tag rather than the settings tag.
    kwaf_test_log_clear();
    EXPECT_EQ(directive({ "rate=3" }), (char *) NGX_CONF_ERROR);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: duplicate kwaf_limit"), std::string::npos);
    EXPECT_NE(kwaf_test_log().find("[kwaf error nginx]"), std::string::npos);
}

TEST_F(LimitsTest, ManagementTextAppliesGoodEntriesAndKeepsTheRest)
{
    // The zone declared here is the one the management text then changes, so its old values can be
    // checked.
    ASSERT_EQ(directive({ "rate=10r/s", "block_time=5", "domain=a.com" }), (char *) NGX_CONF_OK);
    // Entries are separated by commas. Unlike the directive, upper-case keys and units are read
    // here, and A.COM finds the existing a.com. The rate=0 entry is logged and skipped. The entry
    // without a domain updates the default zone. The empty entry at ",," ends parsing, so late.com
    // is never read.
    ngx_str_t text = str("RATE=3R/M BLOCK_TIME=9 DOMAIN=A.COM, rate=0 domain=bad.com,"
                         "  rate=4 domain=new.com, rate=2r/s block_time=1,, rate=8 domain=late.com");
    kwaf_test_log_clear();
    // Returns 0 even though one entry was refused.
    EXPECT_EQ(ngx_http_waf_read_api_limit_setting(&cf, &text, mcf), 0);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: invalid rate \"rate=0\""), std::string::npos);

    std::map<std::string, kwaf_limit_zone_t *> by;
    for (auto *z : zones()) {
        by[s(z->domain)] = z;
    }
    ASSERT_EQ(by.size(), 3u) << "a.com changed, new.com and the default added, nothing after ,,";
    kwaf_limit_zone_t *a = by["a.com"];
    EXPECT_EQ(a->rate, 3u);
    EXPECT_EQ(a->period, 60000u);
    EXPECT_EQ(a->block_time, 9000u);
    // The saved_* fields keep the values the directive had set before this change, and api_changed
    // marks the zone. from_api separates a.com, which came from the directive, from zones first
    // created by the text.
    EXPECT_EQ(a->saved_rate, 10u);
    EXPECT_EQ(a->saved_period, 1000u);
    EXPECT_EQ(a->saved_block_time, 5000u);
    EXPECT_EQ(a->api_changed, 1u);
    EXPECT_EQ(a->from_api, 0u);
    ASSERT_TRUE(by.count("new.com") && by.count("KWAF_DEF_LIMIT"));
    EXPECT_EQ(by["new.com"]->from_api, 1u);
    EXPECT_EQ(by["new.com"]->rate, 4u);
    EXPECT_EQ(by["KWAF_DEF_LIMIT"]->block_time, 1000u);
    EXPECT_EQ(mcf->limit_default, 1);
    // A default zone created by the text still goes to the tail.
    EXPECT_EQ(zones().back(), by["KWAF_DEF_LIMIT"]);

    // 101 entries: the first 100 are applied
    std::string many;
    // With 101 entries only the first 100 (h0 to h99) are applied. Since each new zone is inserted
    // at the head, h99 ends up first.
    for (int i = 0; i < 101; i++) {
        many += (i ? "," : "") + std::string("rate=2 domain=h") + std::to_string(i) + ".com";
    }
    ngx_str_t t2 = str(many);
    EXPECT_EQ(ngx_http_waf_read_api_limit_setting(&cf, &t2, mcf), 0);
    EXPECT_EQ(zones().size(), 3u + 100u);
    EXPECT_EQ(s(zones().front()->domain), "h99.com");
}

TEST_F(LimitsTest, ZoneChoiceByHost)
{
    // Linked in this order, the queue runs other.org, api.example.com, .example.com,
    // *.example.com, then the default.
    kwaf_limit_zone_t *def = zone(KWAF_LIMIT_DEFAULT, 1, 1000, 0);
    kwaf_limit_zone_t *star_dot = zone("*.example.com", 1, 1000, 0);
    kwaf_limit_zone_t *dot = zone(".example.com", 1, 1000, 0);
    kwaf_limit_zone_t *exact = zone("api.example.com", 1, 1000, 0);
    kwaf_limit_zone_t *other = zone("other.org", 1, 1000, 0);

    struct Case { const char *host; kwaf_limit_zone_t *expect; };
    // Host matching ignores case: API.example.com selects the exact zone. No case here expects the
    // *.example.com zone.
    const Case cases[] = {
        { "www.example.com", dot },            // 102 over 12 and 1
        { "API.example.com", exact },          // equal to the Host: at once
        { "example.com", dot },                // only the leading-dot zone
        { "x.other.org", def },
        { "other.org", other },
        { nullptr, def },                      // no Host header
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        // Cleared on every pass so the nullptr case really has no Host header.
        r.headers_in.host = nullptr;
        if (c.host) {
            host_header(c.host);
        }
        EXPECT_EQ(ngx_http_find_limit_context(mcf, &r), c.expect);
    }
    (void) star_dot;

    // "*" zone outranks the default; without either nothing applies
    kwaf_limit_zone_t *star = zone("*", 1, 1000, 0);
    host_header("x.other.org");
    EXPECT_EQ(ngx_http_find_limit_context(mcf, &r), star);
    // With only other.org left, a Host that matches nothing gets no zone. The handler then
    // declines and clears the limit_zone left in the context.
    ngx_queue_init(&mcf->limit_zones);
    zone("other.org", 1, 1000, 0);
    host_header("nothing.net");
    EXPECT_EQ(ngx_http_find_limit_context(mcf, &r), nullptr);
    kwaf_request_ctx_t x{};
    x.limit_zone = def;
    EXPECT_EQ(ngx_http_waf_limit_req_handler(mcf, &x, &r), NGX_DECLINED);
    EXPECT_EQ(x.limit_zone, nullptr);
}

TEST_F(LimitsTest, BanLifecycleAndCopies)
{
    // In the default zone two requests per second are allowed and a ban lasts 60 s. a.com has its
    // own block time but receives the copy of the ban.
    kwaf_limit_zone_t *def = zone(KWAF_LIMIT_DEFAULT, 2, 1000, 60000);
    kwaf_limit_zone_t *dom = zone("a.com", 50, 1000, 30000);
    kwaf_test_log_clear();

    // two counted requests within a second
    EXPECT_EQ(request(true), 0);
    ngx_current_msec += 300;
    EXPECT_EQ(request(true), 0);
    EXPECT_EQ(last_zone, def);
    EXPECT_EQ(node(def, "192.0.2.10")->count, 2u);

    // the next one, counted or not, is banned at step 0
    ngx_current_msec += 300;
    ngx_msec_t ban_start = ngx_current_msec;
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
    std::string log = kwaf_test_log();
    EXPECT_NE(log.find(std::string("Kestrova WAF: IP 192.0.2.10 ") + kBanned), std::string::npos) << log;
    EXPECT_NE(log.find("[kwaf info autoban]"), std::string::npos);

    // copied into the other zone with the same start
    kwaf_limit_node_t *copy = node(dom, "192.0.2.10");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->banned, 1);
    EXPECT_EQ(copy->ban_start, ban_start);
    EXPECT_EQ(copy->window_start, ban_start);
    EXPECT_EQ(copy->block_type, 1);

    // later requests: already banned, until 60 s after the ban start
    kwaf_test_log_clear();
    // Banned until ban_start + 60000. Each request in that time logs "already banned" instead of a
    // new ban. The count is reset to 0 and is not raised while the ban lasts.
    for (ngx_msec_t at : { 1000u, 30000u, 59999u }) {
        ngx_current_msec = ban_start + at;
        EXPECT_EQ(request(true), KWAF_STATE_BANNED) << at;
    }
    log = kwaf_test_log();
    EXPECT_EQ(count_of(log, "Kestrova WAF: IP 192.0.2.10 has already been banned"), 3u) << log;
    EXPECT_EQ(count_of(log, kBanned), 0u);
    EXPECT_EQ(node(def, "192.0.2.10")->count, 0u) << "banned clients are not counted";

    // another address is not affected
    client("192.0.2.11");
    EXPECT_EQ(request(true), 0);
    client("192.0.2.10");

    // at 60 s the node is freed and the client starts over
    ngx_current_msec = ban_start + 60000;
    EXPECT_EQ(request(false), 0);
    EXPECT_EQ(node(def, "192.0.2.10"), nullptr);
    EXPECT_EQ(request(true), 0);
    EXPECT_EQ(node(def, "192.0.2.10")->count, 1u);
}

TEST_F(LimitsTest, BanBegunLateInAWindowLastsItsFullBlockTime)
{
    // per-minute window, 1 s ban: the ban starts 30 s into the window
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 2, 60000, 1000);
    // Counts arrive at +0 and +29 s, and the ban begins at +30 s. It ends at +31 s, 1000 ms after
    // it began, not relative to the window start.
    EXPECT_EQ(request(true), 0);
    ngx_current_msec += 29000;
    EXPECT_EQ(request(true), 0);
    ngx_current_msec += 1000;
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
    ngx_current_msec += 999;
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
    ngx_current_msec += 1;
    EXPECT_EQ(request(false), 0);
    EXPECT_EQ(node(z, "192.0.2.10"), nullptr);
}

TEST_F(LimitsTest, StaleWindowRestartsInsteadOfBanning)
{
    // Rate 2 per second. After 5 s the window is stale: step 0 restarts it at the current time
    // with a count of 0, and the client is not banned.
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 2, 1000, 60000);
    EXPECT_EQ(request(true), 0);
    EXPECT_EQ(request(true), 0);
    // the client comes back long after its window
    ngx_current_msec += 5000;
    EXPECT_EQ(request(false), 0);
    kwaf_limit_node_t *n = node(z, "192.0.2.10");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 0u);
    EXPECT_EQ(n->banned, 0);
    EXPECT_EQ(n->window_start, ngx_current_msec);
    // and needs a full count again
    EXPECT_EQ(request(true), 0);
    EXPECT_EQ(request(true), 0);
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
}

TEST_F(LimitsTest, CounterOverTheRateLogsAndMarksTheRequest)
{
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 2, 1000, 60000);
    // three requests pass step 0 before any of them is counted
    kwaf_request_ctx_t x[3] = {};
    for (auto &c : x) {
        ngx_http_waf_limit_req_handler(mcf, &c, &r);
        EXPECT_EQ(c.state, 0);
    }
    kwaf_test_log_clear();
    for (auto &c : x) {
        ngx_http_waf_limit_counter_increment(mcf, &c, &r);
    }
    EXPECT_EQ(x[0].state, 0);
    EXPECT_EQ(x[1].state, 0);
    EXPECT_EQ(x[2].state, KWAF_STATE_BANNED);
    EXPECT_EQ(count_of(kwaf_test_log(), kBanned), 1u);
    // A ban begun by the counter logs under the error tag, unlike one begun at step 0, which logs
    // under info.
    EXPECT_NE(kwaf_test_log().find("[kwaf error autoban]"), std::string::npos);
    kwaf_limit_node_t *n = node(z, "192.0.2.10");
    // The clock never moved in this test, so the ban starts at the same value as the window.
    EXPECT_EQ(n->ban_start, n->window_start);

    // a request in flight starts the ban in its verdict step; a verdict
    // state it already has stays, and no autoban line is written
    kwaf_request_ctx_t late{};
    late.state = KWAF_STATE_RULE;
    kwaf_test_log_clear();
    ngx_http_waf_limit_req_handler(mcf, &late, &r);
    EXPECT_EQ(late.state, KWAF_STATE_RULE);
    EXPECT_EQ(n->banned, 1);
    EXPECT_EQ(count_of(kwaf_test_log(), "Kestrova WAF: IP"), 0u);
}

TEST_F(LimitsTest, BlockTimeZeroOnlyCountsAndBotsAreNotCounted)
{
    // A block_time of 0 means the zone only counts: five counted requests at rate 1 start no ban.
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 1, 1000, 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(request(true), 0) << i;
    }
    EXPECT_EQ(count_of(kwaf_test_log(), kBanned), 0u);

    // A verified bot gets no node at all, either at step 0 or in the counter.
    kwaf_request_ctx_t bot{};
    bot.verified_bot = 1;
    client("192.0.2.77");
    ngx_http_waf_limit_req_handler(mcf, &bot, &r);
    ngx_http_waf_limit_counter_increment(mcf, &bot, &r);
    EXPECT_EQ(node(z, "192.0.2.77"), nullptr);
}

TEST_F(LimitsTest, ZekBlockTypes)
{
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 1, 1000, 10000);
    // Each case builds a node by hand with a block type, a ban flag and a count of 100 that is far
    // over the rate.
    struct Case { const char *addr; u_char type; u_char banned; int64_t malicious_on;
                  int64_t state; const char *line; };
    // A banned node of type 7, 9 or 10 gives that type's own state. A banned type 8 blocks only
    // when malicious_ban_on is set. Types 7 and 9 that are not banned pass despite their count.
    const Case cases[] = {
        { "198.51.100.7", 7, 1, 0, KWAF_STATE_BRUTEFORCE, "has already been banned (BT 7)" },
        { "198.51.100.9", 9, 1, 0, KWAF_STATE_FLOOD, "has already been banned (BT 9)" },
        { "198.51.100.10", 10, 1, 0, KWAF_STATE_DDOS, "has already been banned (BT 10)" },
        { "198.51.100.8", 8, 1, 0, 0, nullptr },
        { "198.51.100.18", 8, 1, 1, KWAF_STATE_BANNED, "has already been banned (BT 8)" },
        // types 7 and 9 are never banned by count
        { "198.51.100.17", 7, 0, 0, 0, nullptr },
        { "198.51.100.19", 9, 0, 0, 0, nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        // This is a configuration field shared by every case, so it is set on each pass.
        mcf->malicious_ban_on = c.malicious_on;
        std::vector<u_char> b = bytes(c.addr);
        ngx_str_t k{ b.size(), b.data() };
        u_char *d = waf_limit_alloc_node(z, &k, c.type);
        ASSERT_NE(d, nullptr);
        kwaf_limit_node_t *n = KWAF_NODE(kwaf_limit_node_t, d);
        n->banned = c.banned;
        n->ban_start = n->window_start;
        n->count = 100;
        client(c.addr);
        kwaf_test_log_clear();
        EXPECT_EQ(request(true), c.state);
        if (c.line) {
            EXPECT_NE(kwaf_test_log().find(std::string("Kestrova WAF: IP ") + c.addr + " " + c.line),
                      std::string::npos) << kwaf_test_log();
        }
        EXPECT_EQ(node(z, c.addr)->count, 100u) << "types above 6 are not counted";
        EXPECT_EQ(node(z, c.addr)->banned, c.banned);
    }
    // they expire after the zone's block time
    ngx_current_msec += 10000;
    client("198.51.100.9");
    EXPECT_EQ(request(false), 0);
    EXPECT_EQ(node(z, "198.51.100.9"), nullptr);
}

TEST_F(LimitsTest, Ipv6ClientsAndCollidingKeys)
{
    // Rate 1: after one counted request, the next request at step 0 is banned.
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 1, 1000, 60000);
    // two IPv6 addresses whose 16 bytes have the same CRC32
    const char *a = "2001:db8::6863:da74:f8e7:c02c";
    const char *b = "2001:db8::5655:d029:8b34:e7f3";
    std::vector<u_char> ab = bytes(a), bb = bytes(b);
    ASSERT_EQ(ngx_crc32_short(ab.data(), 16), ngx_crc32_short(bb.data(), 16));

    client(a);
    EXPECT_EQ(request(true), 0);
    client(b);
    EXPECT_EQ(request(true), 0);
    kwaf_limit_node_t *na = node(z, a), *nb = node(z, b);
    ASSERT_TRUE(na && nb);
    // The two nodes share a tree key (the CRC32) but stay apart, because the full 16-byte address
    // is compared.
    EXPECT_NE(na, nb);
    EXPECT_EQ(na->key_len, 16);
    EXPECT_EQ(na->node.key, nb->node.key);

    kwaf_test_log_clear();
    client(a);
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
    EXPECT_NE(kwaf_test_log().find(std::string("Kestrova WAF: IP ") + a + " " + kBanned),
              std::string::npos) << kwaf_test_log();
    EXPECT_EQ(request(false), KWAF_STATE_BANNED);
    EXPECT_NE(kwaf_test_log().find(std::string("Kestrova WAF: IP ") + a + " has already been banned"),
              std::string::npos);
    // Banning a does not touch b's node, even though the two share a key.
    EXPECT_EQ(node(z, b)->banned, 0);
}

TEST_F(LimitsTest, FullZoneNeverBreaksTheRequest)
{
    // a full slab with nodes to evict: the least recently used goes
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 5, 1000, 60000, 64 * 1024);
    for (int i = 0; i < 2; i++) {
        client("10.0.0." + std::to_string(i + 1));
        EXPECT_EQ(request(true), 0);
    }
    client("10.0.0.1");
    EXPECT_EQ(request(true), 0);               // 10.0.0.2 is now the oldest
    slabs.back()->exhaust();
    client("10.0.0.3");
    EXPECT_EQ(request(true), 0);
    EXPECT_NE(node(z, "10.0.0.3"), nullptr);
    EXPECT_EQ(node(z, "10.0.0.2"), nullptr);
    EXPECT_NE(node(z, "10.0.0.1"), nullptr);

    // nothing to evict: the allocation lines, and the request goes on
    kwaf_limit_zone_t *empty = zone("b.com", 1, 1000, 60000, 64 * 1024);
    slabs.back()->exhaust();
    host_header("b.com");
    kwaf_test_log_clear();
    kwaf_request_ctx_t x{};
    // The handler still returns NGX_OK. The counter leaves state 0, and the log carries the failed
    // allocation with the warn os tag and the "sc5" location.
    EXPECT_EQ(ngx_http_waf_limit_req_handler(mcf, &x, &r), NGX_OK);
    EXPECT_EQ(x.limit_zone, empty);
    ngx_http_waf_limit_counter_increment(mcf, &x, &r);
    EXPECT_EQ(x.state, 0);
    std::string log = kwaf_test_log();
    EXPECT_NE(log.find("Kestrova WAF: could not allocate node"), std::string::npos) << log;
    EXPECT_NE(log.find("[kwaf warn os]"), std::string::npos) << log;
    EXPECT_NE(log.find("at \"sc5\""), std::string::npos) << log;
    // and the zone's lock was released
    EXPECT_EQ(ngx_http_waf_limit_req_handler(mcf, &x, &r), NGX_OK);
}

} // namespace
