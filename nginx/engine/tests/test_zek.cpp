// Messages of the machine-learning core: the field helpers, short records
// (bot check, captcha), ban records in both forms, learning mode and allow
// lists, and the bans in the rate-limit zones.
#include "test_zones_fixture.h"
#include "kwaf_botcheck.h"
#include "../../host/kwaf_host.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Base64-encodes a byte string with nginx's encoder, so the expected texts are built the same way
// the code under test builds them.
std::string b64(const std::string &in)
{
    // ngx_base64_encoded_length gives the padded size, four characters per started group of three
    // bytes; for example, 5 bytes give 8 characters.
    std::string out(ngx_base64_encoded_length(in.size()), '\0');
    ngx_str_t src = { in.size(), (u_char *) in.data() }, dst = { 0, (u_char *) &out[0] };
    ngx_encode_base64(&dst, &src);
    // ngx_encode_base64 sets dst.len to the characters it wrote, so the string is cut to exactly
    // that.
    out.resize(dst.len);
    return out;
}

// Rows for get_one_ch, which picks the field at a zero-based index from a delimited text. It
// returns the position just behind that field: the next delimiter, or the end of the text for the
// last field. It returns NULL whenever the text has no delimiter at all, even when index 0 yields
// the whole text. An index past the last field gives an empty field that ends at the text's end.
TEST(ZekHelpers, GetOneCh)
{
    struct Case {
        std::string text;
        ngx_int_t index;
        std::string field;
        bool null_data;
        ptrdiff_t stop;         // offset of the result, -1 = NULL
    };
    const Case cases[] = {
        { "1.2.3.4,9,ARGS", 0, "1.2.3.4", false, 7 },
        { "1.2.3.4,9,ARGS", 1, "9", false, 9 },
        { "1.2.3.4,9,ARGS", 2, "ARGS", false, 14 },
        { "1.2.3.4,9,ARGS", 3, "", false, 14 },
        { "1.2.3.4,,ARGS", 1, "", false, 8 },
        { "no-delimiter", 0, "no-delimiter", false, -1 },
        { "no-delimiter", 1, "", true, -1 },
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        // out starts as a non-empty dummy, so each row shows that the call overwrites it, down to
        // a NULL data for an index that does not exist.
        ngx_str_t text = { t.size(), (u_char *) t.data() }, out = { 99, (u_char *) "x" };
        u_char *stop = get_one_ch(&text, c.index, &out, ',');
        // A NULL data is read as an empty field, so length 99 is never used with it.
        EXPECT_EQ(std::string((char *) out.data, out.data ? out.len : 0), c.field) << c.text << c.index;
        EXPECT_EQ(out.data == nullptr, c.null_data) << c.text << c.index;
        // Turns the returned pointer into an offset from the text's start, or -1 for NULL, to
        // match the stop column.
        EXPECT_EQ(stop ? stop - text.data : -1, c.stop) << c.text << c.index;
    }
}

// Rows for get_var_by_name. The name matches regardless of case, and a space may follow the colon.
// The value is the text between the quotes that come right after the colon. A missing colon,
// missing quotes or a missing name all give an empty value, never an absent one.
TEST(ZekHelpers, GetVarByName)
{
    kwaf_test_init();
    struct Case {
        std::string text, name, value;
    };
    const Case cases[] = {
        { "x,7,ARGS,\"vhost\": \"ZXhhbXBsZQ==\"", "\"vhost", "ZXhhbXBsZQ==" },
        { "x,8,ARGS,{\"VHOST\":\"aA==\",\"uri\":\"Lw==\"}", "vhost", "aA==" },
        { "{\"uri\":\"Lw==\"}", "uri", "Lw==" },
        { "{\"uri\":\"\"}", "uri", "" },          // empty value
        { "{\"uri\" \"Lw==\"}", "uri", "" },       // no colon
        { "{\"uri\":Lw==}", "uri", "" },           // no quotes
        { "{\"other\":\"x\"}", "uri", "" },        // no name
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        ngx_str_t text = { t.size(), (u_char *) t.data() }, out = { 0, nullptr };
        get_var_by_name(&text, c.name.c_str(), &out);
        EXPECT_EQ(std::string((char *) out.data, out.len), c.value) << c.text;
        EXPECT_NE(out.data, nullptr) << c.text;   // always a heap text for the caller to free
        // The result is released with free(), so it comes from the C heap, not from a pool, even
        // when it is empty.
        free(out.data);
    }
}

// Fixture for messages from the machine-learning core. Each test adds limit zones in the order it
// needs, because the last zone in the queue is the one used when no domain fits. The clock is
// pinned, and a host shared store is set up for the short records.
class ZekTest : public ZoneTest {
protected:
    void SetUp() override
    {
        ZoneTest::SetUp();
        // The zone queue starts empty, so only the zones that a test adds through zone() take
        // part.
        ngx_queue_init(&mcf->limit_zones);
        saved_msec = ngx_current_msec;
        // A fixed clock lets tests compare ban_start with an exact value: 5000000.
        ngx_current_msec = 5000000;
        host_shm = std::make_unique<TestSlab>(64 * 1024);
        // shm_var is saved before the host store is initialised into it, so TearDown can put back
        // whatever the test left there.
        saved_shm = shm_var;
        ASSERT_EQ(kwaf_host_shm_init(&host_shm->zone, nullptr), NGX_OK);
        // logged() searches all captured output, so lines from setup would otherwise count as
        // matches.
        kwaf_test_log_clear();
    }

    void TearDown() override
    {
        shm_var = saved_shm;
        ngx_current_msec = saved_msec;
        ZoneTest::TearDown();
    }

    // Makes one rate-limit zone in its own 256 KiB slab. By default it allows 100 hits per 1000 ms
    // period and bans for 60000 ms. It is appended at the tail, which makes it the fallback zone
    // until another zone is added.
    kwaf_limit_zone_t *zone(const std::string &domain, uint64_t rate = 100, uint64_t block_ms = 60000)
    {
        slabs.push_back(std::make_unique<TestSlab>(256 * 1024));
        auto *z = static_cast<kwaf_limit_zone_t *>(ngx_pcalloc(pool, sizeof(kwaf_limit_zone_t)));
        z->domain = str(domain);
        z->rate = rate;
        z->period = 1000;
        z->block_time = block_ms;
        // The slab's data must point at the zone before the init call, which works on that zone.
        slabs.back()->zone.data = z;
        EXPECT_EQ(ngx_http_waf_limit_init_zone(&slabs.back()->zone, nullptr), NGX_OK);
        ngx_queue_insert_tail(&mcf->limit_zones, &z->link);
        return z;
    }

    // Looks up an address in a zone by the key bytes that bytes() makes; it gives NULL when the
    // zone holds no node for it.
    kwaf_limit_node_t *node(kwaf_limit_zone_t *z, const std::string &addr)
    {
        std::vector<u_char> b = bytes(addr);
        ngx_str_t k{ b.size(), b.data() };
        u_char *d = find_limit(z, &k);
        return d ? KWAF_NODE(kwaf_limit_node_t, d) : nullptr;
    }

    ngx_int_t feed(const std::string &msg)
    {
        ngx_str_t m = str(msg);
        // The return value is what the tests check: 0 for a message that was handled (even one
        // that was dropped), -1 for a malformed one.
        return waf_log_append_from_zek(&m, mcf);
    }

    bool logged(const std::string &what) { return kwaf_test_log().find(what) != std::string::npos; }

    // Host entries for the host-list settings. An entry starting with '*' or '.' is marked as a
    // pattern. Port is left 0 by the memzero, and tests set it themselves where it matters.
    ngx_array_t *hosts(std::initializer_list<std::string> names)
    {
        auto *a = ngx_array_create(pool, 2, sizeof(kwaf_host_entry_t));
        for (const auto &n : names) {
            auto *e = static_cast<kwaf_host_entry_t *>(ngx_array_push(a));
            ngx_memzero(e, sizeof(*e));
            e->host = str(n);
            e->is_pattern = !n.empty() && (n[0] == '*' || n[0] == '.');
        }
        return a;
    }

    // Builds the JSON form of a ban record. The mz and url members are base64-encoded, while vhost
    // stays plain. The request id and port 443 are fixed. bt is left out entirely when empty,
    // which is how the type-less case is made.
    std::string json_ban(const std::string &bt, const std::string &ip, const std::string &host,
        const std::string &mz = "ARGS", const std::string &url = "/login")
    {
        std::string m = "{";
        if (!bt.empty()) {
            m += "\"bt\":\"" + bt + "\",";
        }
        return m + "\"ip\":\"" + ip + "\",\"mz\":\"" + b64(mz) + "\",\"vhost\":\"" + host
               + "\",\"url\":\"" + b64(url) + "\",\"request_id\":\"rq1\",\"port\":\"443\"}";
    }

    ngx_msec_t saved_msec = 0;
    // Each zone lives in one of these slabs, so they must outlive every zone pointer that a test
    // holds.
    std::vector<std::unique_ptr<TestSlab>> slabs;
    std::unique_ptr<TestSlab> host_shm;
    kwaf_shm_var_t saved_shm;
};

// A JSON record without bt is treated as brute force, block type 7. It is applied both in the
// host's own zone and in the default zone, with count 0 and ban_start equal to the pinned clock.
TEST_F(ZekTest, JsonBanWithoutTypeIsBruteForceInEveryZone)
{
    kwaf_limit_zone_t *a = zone("example.com");
    kwaf_limit_zone_t *def = zone(KWAF_LIMIT_DEFAULT);
    // Leading blanks and a trailing newline around the object must not stop the parse.
    EXPECT_EQ(feed("  " + json_ban("", "203.0.113.5", "example.com") + "\n"), 0);
    for (auto *z : { a, def }) {
        kwaf_limit_node_t *n = node(z, "203.0.113.5");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->banned, 1);
        EXPECT_EQ(n->block_type, 7);
        EXPECT_EQ(n->count, 0u);
        EXPECT_EQ(n->ban_start, 5000000u);
    }
    EXPECT_TRUE(logged("Kestrova WAF: IP 203.0.113.5 was banned by Kestrova AI ZEK. Brute-force in "
                       "ARGS for example.com/login")) << kwaf_test_log();
}

// Rows for the text form: address, type, zone, then a JSON object of base64 texts. An empty type
// means 7. Type 9 logs a flood and 10 logs a DDoS line of its own. Type 12, a non-numeric type and
// a first field that is not an address are rejected with -1, and no node is made for them.
TEST_F(ZekTest, BanTypesOfTheTextForm)
{
    struct Case {
        std::string msg;
        ngx_int_t rc;
        u_char type;            // 0 = no ban
        std::string line;
    };
    // Unlike the JSON form, the text form's object carries vhost, uri and request_id all
    // base64-encoded.
    std::string tail = ",{\"vhost\":\"" + b64("shop.test") + "\",\"uri\":\"" + b64("/cart")
                       + "\",\"request_id\":\"" + b64("rid-9") + "\"}";
    const Case cases[] = {
        { "198.51.100.1,," + std::string("BODY") + tail, 0, 7,
          "IP 198.51.100.1 was banned by Kestrova AI ZEK. Brute-force in BODY for shop.test/cart" },
        { "198.51.100.2,9,URL" + tail, 0, 9,
          "IP 198.51.100.2 was banned by Kestrova AI ZEK. Flood in URL for shop.test/cart" },
        { "198.51.100.3,10,URL" + tail, 0, 10,
          "DDoS attack was detected from IP 198.51.100.3 and it was banned by Kestrova AI ZEK" },
        { "198.51.100.4,12,URL" + tail, -1, 0, "incorrect message \"198.51.100.4,12,URL" },
        { "198.51.100.5,x,URL" + tail, -1, 0, "incorrect message" },
        { "not-an-address,7,URL" + tail, -1, 0,
          "incorrect message \"not-an-address\" received from the RabbitMQ queue zek queue" },
    };
    // All rows share one default zone; each row's address is distinct, so a ban from one row
    // cannot satisfy another.
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT);
    for (const auto &c : cases) {
        kwaf_test_log_clear();
        EXPECT_EQ(feed(c.msg), c.rc) << c.msg;
        EXPECT_TRUE(logged(c.line)) << c.msg << "\n" << kwaf_test_log();
        std::string ip = c.msg.substr(0, c.msg.find(','));
        if (c.type) {
            ASSERT_NE(node(z, ip), nullptr) << c.msg;
            EXPECT_EQ(node(z, ip)->block_type, c.type);
            EXPECT_EQ(node(z, ip)->banned, 1);
        } else if (ip != "not-an-address") {
            EXPECT_EQ(node(z, ip), nullptr) << c.msg;
        }
    }
}

// Type 8 counts towards the zone's rate instead of banning at once. A host in
// bt_malicious_skip_hosts is ignored without a log line. The default zone is given a rate of 2, so
// the second report bans. That ban is then copied to the other zone with type 8.
TEST_F(ZekTest, MaliciousRequestCountsAndHonoursSkipHosts)
{
    kwaf_limit_zone_t *other = zone("other.test", 50);
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT, 2);
    mcf->bt_malicious_skip_hosts = hosts({ "skip.test" });

    EXPECT_EQ(feed(json_ban("8", "192.0.2.50", "skip.test")), 0);
    EXPECT_EQ(node(z, "192.0.2.50"), nullptr);
    EXPECT_EQ(kwaf_test_log(), "");

    // the host matches no zone domain: the last zone counts
    EXPECT_EQ(feed(json_ban("8", "192.0.2.50", "app.test", "$HEADERS_VAR:X-Token")), 0);
    ASSERT_NE(node(z, "192.0.2.50"), nullptr);
    EXPECT_EQ(node(z, "192.0.2.50")->count, 1u);
    EXPECT_EQ(node(z, "192.0.2.50")->banned, 0);
    EXPECT_EQ(node(other, "192.0.2.50"), nullptr);
    EXPECT_TRUE(logged("Kestrova WAF: a malicious request was detected by Kestrova AI ZEK in X-Token, "
                       "client: 192.0.2.50, server: app.test, request: rq1, host: app.test"))
        << kwaf_test_log();

    // the second one reaches the rate: banned and copied
    EXPECT_EQ(feed(json_ban("8", "192.0.2.50", "app.test")), 0);
    EXPECT_EQ(node(z, "192.0.2.50")->banned, 1);
    ASSERT_NE(node(other, "192.0.2.50"), nullptr);
    EXPECT_EQ(node(other, "192.0.2.50")->banned, 1);
    EXPECT_EQ(node(other, "192.0.2.50")->block_type, 8);
}

// With lm_all set, a flood record makes no node. It logs the "not banned because host in LM mode"
// line first, then the "(LM)" flood line. The cases that follow turn on each other learning-mode
// source alone and undo it afterwards, so no case depends on an earlier one.
TEST_F(ZekTest, LearningModeLogsAndBansNothing)
{
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT);
    mcf->lm_all = 1;
    EXPECT_EQ(feed(json_ban("9", "203.0.113.9", "example.com", "URL", "/x")), 0);
    EXPECT_EQ(node(z, "203.0.113.9"), nullptr);
    std::string log = kwaf_test_log();
    size_t a = log.find("IP 203.0.113.9 was not banned by Kestrova AI ZEK because host in LM mode "
                        "(kwaf_host_lm)");
    size_t b = log.find("IP 203.0.113.9 was banned by Kestrova AI ZEK (LM). Flood in URL for example.com/x");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);

    // the other learning-mode sources, one at a time
    mcf->lm_all = 0;
    struct Case {
        std::string what;
        std::function<void()> set;
        std::function<void()> unset;
    };
    // The lm_ips cases hold an address range, the second one limited to a "*.com" pattern that
    // example.com fits. The lm_hosts entry "example" is not a pattern, yet it still puts
    // example.com in learning mode here.
    const Case cases[] = {
        { "lm_ips", [&] { mcf->lm_ips = ip_list({ entry("203.0.113.0/24") }); },
          [&] { mcf->lm_ips = nullptr; } },
        { "lm_ips host", [&] { mcf->lm_ips = ip_list({ entry("203.0.113.0/24", "*.com") }); },
          [&] { mcf->lm_ips = nullptr; } },
        { "lm_hosts", [&] { mcf->lm_hosts = hosts({ "example" }); }, [&] { mcf->lm_hosts = nullptr; } },
        { "bt_bf_flood_hosts", [&] { mcf->bt_bf_flood_hosts = hosts({ "example.com" }); },
          [&] { mcf->bt_bf_flood_hosts = nullptr; } },
    };
    for (const auto &c : cases) {
        c.set();
        kwaf_test_log_clear();
        EXPECT_EQ(feed(json_ban("9", "203.0.113.9", "example.com", "URL", "/x")), 0);
        EXPECT_EQ(node(z, "203.0.113.9"), nullptr) << c.what;
        EXPECT_TRUE(logged("ZEK (LM). Flood")) << c.what << kwaf_test_log();
        c.unset();
    }
    // a host restriction that does not fit leaves the ban
    mcf->lm_ips = ip_list({ entry("203.0.113.0/24", "other.org") });
    EXPECT_EQ(feed(json_ban("9", "203.0.113.9", "example.com")), 0);
    EXPECT_NE(node(z, "203.0.113.9"), nullptr);
}

// An address inside the allow-list range is dropped without a node or a log line. One just outside
// the range is banned as usual. The expected log text spells "Brute-Force" for an explicit type 7,
// and logged() matches case by case.
TEST_F(ZekTest, AllowListDropsTheMessage)
{
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT);
    mcf->wl_ips = ip_list({ entry("2001:db8::/32") });
    EXPECT_EQ(feed(json_ban("10", "2001:db8::5", "example.com")), 0);
    EXPECT_EQ(node(z, "2001:db8::5"), nullptr);
    EXPECT_EQ(kwaf_test_log(), "");

    EXPECT_EQ(feed(json_ban("7", "2001:db9::5", "example.com")), 0);
    ASSERT_NE(node(z, "2001:db9::5"), nullptr);
    EXPECT_TRUE(logged("IP 2001:db9::5 was banned by Kestrova AI ZEK. Brute-Force in ARGS for "
                       "example.com/login")) << kwaf_test_log();
}

TEST_F(ZekTest, AlreadyBannedCountsWithoutNewBan)
{
    kwaf_limit_zone_t *z = zone("example.com");
    kwaf_limit_zone_t *def = zone(KWAF_LIMIT_DEFAULT);
    ngx_str_t host = str("example.com"), bt = str("7");
    std::vector<u_char> key = bytes("203.0.113.7");
    ngx_str_t k = { key.size(), key.data() };
    // Calls the ban step directly with packed address bytes, the type and the host. It returns 1
    // when it set a new ban, and the first call also copies that ban to the default zone.
    EXPECT_EQ(ngx_zek_parse_resp_u(mcf, &k, &bt, &host), 1);
    kwaf_limit_node_t *n = node(z, "203.0.113.7");
    ASSERT_NE(n, nullptr);
    ngx_msec_t started = n->ban_start;
    // the copy in the default zone is lifted; a second ban record for the
    // host's zone only counts
    node(def, "203.0.113.7")->banned = 0;
    // Moving the clock by 10 ms makes any rewrite of ban_start visible.
    ngx_current_msec += 10;
    // The host's zone already holds a ban, so this call returns 0 and only adds 1 to count. It
    // does not restart ban_start and does not copy the ban again to the default zone, whose copy
    // stays lifted.
    EXPECT_EQ(ngx_zek_parse_resp_u(mcf, &k, &bt, &host), 0);
    EXPECT_EQ(n->count, 1u);
    EXPECT_EQ(n->ban_start, started);
    EXPECT_EQ(node(def, "203.0.113.7")->banned, 0);
}

// A DDoS record (type 10) with an empty host is banned in the last zone and copied into every zone
// in the queue. The last zone's key is 4 bytes, a packed IPv4 address.
TEST_F(ZekTest, DdosWithoutHostBansInTheLastZoneAndCopies)
{
    kwaf_limit_zone_t *a = zone("a.test");
    kwaf_limit_zone_t *b = zone("b.test");
    kwaf_limit_zone_t *last = zone(KWAF_LIMIT_DEFAULT);
    ngx_str_t host = str(""), bt = str("10");
    std::vector<u_char> key = bytes("198.51.100.10");
    ngx_str_t k = { key.size(), key.data() };
    EXPECT_EQ(ngx_zek_parse_resp_u(mcf, &k, &bt, &host), 1);
    for (auto *z : { a, b, last }) {
        kwaf_limit_node_t *n = node(z, "198.51.100.10");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->banned, 1);
        EXPECT_EQ(n->block_type, 10);
    }
    EXPECT_EQ(node(last, "198.51.100.10")->key_len, 4);

    // no zones: nothing to ban
    ngx_queue_init(&mcf->limit_zones);
    EXPECT_EQ(ngx_zek_parse_resp_u(mcf, &k, &bt, &host), 0);
}

// Short records carry only request_type and ip, and the type matches in either case. A captcha
// record lifts the address's ban in the host store. A botgate record with the bot check off is
// still handled. A record without ip, or with an unknown type, gives -1.
TEST_F(ZekTest, ShortRecords)
{
    // captcha: the host's ban is lifted
    ngx_str_t ip = str("192.0.2.99");
    ASSERT_EQ(kwaf_host_ban_ip(&ip, &shm_var), NGX_OK);
    EXPECT_EQ(feed("{\"request_type\":\"CAPTCHA\",\"ip\":\"192.0.2.99\"}"), 0);
    EXPECT_EQ(kwaf_host_is_banned(&ip, &shm_var), 0);

    // botgate while the bot check is off: nothing happens, still handled
    EXPECT_EQ(feed("{\"request_type\":\"botgate\",\"ip\":\"192.0.2.98\"}"), 0);

    // malformed short records
    EXPECT_EQ(feed("{\"request_type\":\"botgate\"}"), -1);
    EXPECT_EQ(feed("{\"request_type\":\"bot\",\"ip\":\"192.0.2.98\"}"), -1);

    // botgate with the store: the address is verified
    TestSlab slab(256 * 1024);
    // The zone context is zeroed and attached before the init call, which sets up the botgate
    // store in it.
    kwaf_zone_ctx_t zc;
    std::memset(&zc, 0, sizeof(zc));
    slab.zone.data = &zc;
    ASSERT_EQ(ngx_http_waf_botgate_init_zone(&slab.zone, nullptr), NGX_OK);
    // An empty botgate_on array together with botgate_zone is enough here for the botgate record
    // to be stored.
    mcf->botgate_on = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
    mcf->botgate_zone = &zc;
    EXPECT_EQ(feed("{\"request_type\":\"botgate\",\"ip\":\"192.0.2.10\"}"), 0);
    // ngx_time_update refreshes nginx's cached time, including ngx_current_msec, before the check
    // reads it; TearDown restores the pinned value.
    ngx_time_update();
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 1);
    // After a botgate record, check_ip_botgate gives 1 with last argument 0 and 0 with last
    // argument 1. With a captcha list, the captcha record makes the latter give 1 as well.
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 0);
    EXPECT_EQ(feed("{\"request_type\":\"botgate\",\"ip\":\"bad\"}"), -1);

    // captcha with the captcha list: the mark is set as well
    mcf->botgate_captcha_urls = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
    EXPECT_EQ(feed("{\"request_type\":\"captcha\",\"ip\":\"192.0.2.10\"}"), 0);
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 1);
}

// A text-form object without a port, while lm_hosts is set, logs the "port is missing" error but
// still returns 0.
TEST_F(ZekTest, MissingPortWithLearningModeHosts)
{
    zone(KWAF_LIMIT_DEFAULT);
    mcf->lm_hosts = hosts({ "nomatch.test" });
    std::string tail = ",{\"vhost\":\"" + b64("shop.test") + "\"}";
    EXPECT_EQ(feed("198.51.100.1,7,URL" + tail), 0);
    EXPECT_TRUE(logged("Kestrova WAF: an error occurred while processing data from Kestrova AI ZEK "
                       "applied to kwaf_host_lm parameter: port is missing")) << kwaf_test_log();

    // a port that differs from the entry's skips it
    auto *e = static_cast<kwaf_host_entry_t *>(mcf->lm_hosts->elts);
    e->host = str("example.com");
    e->port = 8443;
    kwaf_test_log_clear();
    EXPECT_EQ(feed(json_ban("7", "198.51.100.2", "example.com")), 0);   // port 443
    EXPECT_FALSE(logged("(LM)"));
    e->port = 443;
    EXPECT_EQ(feed(json_ban("7", "198.51.100.3", "example.com")), 0);
    EXPECT_TRUE(logged("ZEK (LM). Brute-force")) << kwaf_test_log();
}

TEST_F(ZekTest, EmptyMessageAndOverlongBanType)
{
    EXPECT_EQ(feed("   "), -1);
    // a valid first digit followed by more digits than any number holds
    kwaf_limit_zone_t *z = zone(KWAF_LIMIT_DEFAULT);
    // Sixty 8s as the type, and no JSON part. The result is one count and no ban, the same
    // counting that type 8 gets above, well below this zone's rate of 100.
    EXPECT_EQ(feed("192.0.2.77," + std::string(60, '8') + ",ARGS"), 0);
    kwaf_limit_node_t *n = node(z, "192.0.2.77");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 1u);            // counted, not banned at once
    EXPECT_EQ(n->banned, 0);
}

}  // namespace
