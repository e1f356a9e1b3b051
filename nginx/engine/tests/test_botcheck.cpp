// Bot check: pass URLs, the bot-check id, the challenge page, the store of
// verified addresses and its captcha mark, the exempt addresses, and the
// unban command's body and token checks (with the host's ban store).
#include "test_zones_fixture.h"
#include "kwaf_botcheck.h"
#include "../../host/kwaf_host.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace {

// Hex-encodes the MD5 digest of text in lower case, two characters per byte; EVP_Digest sets n to
// the digest length (16 bytes for MD5), so the result is 32 characters, the same length as the ids
// the bot-check functions write.
std::string md5_hex(const std::string &text)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        // b holds two hex digits plus the terminating NUL that snprintf always writes, so
        // sizeof(b) is exactly enough.
        snprintf(b, sizeof(b), "%02x", d[i]);
        out += b;
    }
    return out;
}

// SHA-1 of text as 40 hex characters, upper case when upper is set; the digest tests configure the
// upper form and send plain tokens, which shows the configured digest is compared without regard
// to case.
std::string sha1_hex(const std::string &text, bool upper = false)
{
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    std::string out;
    char b[3];
    for (unsigned char c : d) {
        snprintf(b, sizeof(b), upper ? "%02X" : "%02x", c);
        out += b;
    }
    return out;
}

// Adds a bot-check store to the zone fixture: each test gets a fresh store on its own slab, wired
// into mcf as botgate_zone, plus an empty pass-URL list.
class BotcheckTest : public ZoneTest {
protected:
    struct StoreZone {
        // ctx is zeroed and hung on zone.data before the init call so the init finds it there; rc
        // is kept for SetUp to check because a constructor cannot use ASSERT.
        StoreZone() : slab(256 * 1024)
        {
            std::memset(&ctx, 0, sizeof(ctx));
            slab.zone.data = &ctx;
            rc = ngx_http_waf_botgate_init_zone(&slab.zone, nullptr);
        }
        TestSlab slab;
        kwaf_zone_ctx_t ctx;
        ngx_int_t rc;
    };

    void SetUp() override
    {
        ZoneTest::SetUp();
        // The store lives on the heap so TearDown can free it before the base fixture tears down
        // its own state.
        store = new StoreZone();
        ASSERT_EQ(store->rc, NGX_OK);
        mcf->botgate_on = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
        mcf->botgate_zone = &store->ctx;
        // Refreshes nginx's cached clock so ngx_time(), used for the ids and the store's last_seen
        // stamps, is current for this test.
        ngx_time_update();
    }

    void TearDown() override
    {
        delete store;
        ZoneTest::TearDown();
    }

    // Finds the store's node for an address, keyed by the bytes() form of the text, or returns
    // null; KWAF_NODE turns the data pointer from find_botgate_ip back into the node holding it.
    kwaf_botgate_node_t *node_of(const std::string &addr)
    {
        std::vector<u_char> b = bytes(addr);
        ngx_str_t key = { b.size(), b.data() };
        auto *sh = static_cast<kwaf_botgate_sh_t *>(store->ctx.sh);
        u_char *d = find_botgate_ip(&sh->t.tree, &key);
        return d ? KWAF_NODE(kwaf_botgate_node_t, d) : nullptr;
    }

    StoreZone *store = nullptr;
};

TEST(BotcheckPassUrl, SuffixesAndWellKnown)
{
    struct Case {
        const char *uri;
        ngx_int_t pass;
    };
    // A pass is a known static-file suffix matched without regard to case, or a path beginning
    // with /.well-known/; a bare /.well-known, an empty path or a .well-known segment later in the
    // path does not pass, and ".js" alone is enough.
    const Case cases[] = {
        { "/app.JS", 1 }, { "/a/b/style.css", 1 }, { "/x.woff2", 1 }, { "/logo.SVG", 1 },
        { "/feed.rss", 1 }, { "/backup.7z", 1 }, { "/f.pptx", 1 },
        { "/index.html", 0 }, { "/api/users", 0 }, { "/", 0 }, { "", 0 }, { "/jsx", 0 },
        { "/.well-known/", 1 }, { "/.WELL-KNOWN/acme", 1 }, { "/.well-known", 0 },
        { "/x/.well-known/y", 0 }, { ".js", 1 },
    };
    for (const auto &c : cases) {
        std::string u = c.uri;
        EXPECT_EQ(check_botgate_pass_url(u.size(), (u_char *) u.data()), c.pass) << c.uri;
    }
    // A null pointer with length zero is handled and reports no pass.
    EXPECT_EQ(check_botgate_pass_url(0, nullptr), 0);
}

TEST_F(BotcheckTest, IdIsMd5OfAddressAndWindow)
{
    ngx_str_t addr = str("192.0.2.10");
    const time_t t = 1700000099;                 // window 17000000
    // The id is the MD5 of "address_window" with window = t / 100: 1700000099 / 100 = 17000000; w
    // = 1 takes the window before (16999999) and w = 2 the window after (17000001).
    const char *expect[3] = { "192.0.2.10_17000000", "192.0.2.10_16999999", "192.0.2.10_17000001" };
    for (ngx_uint_t w = 0; w < 3; w++) {
        u_char id[32];
        kwaf_botgate_id_text(&addr, t, w, id);
        EXPECT_EQ(std::string((char *) id, 32), md5_hex(expect[w])) << w;
    }
    u_char other[32];
    kwaf_botgate_id_text(&addr, t, 7, other);     // any other value: the current window
    u_char cur[32];
    kwaf_botgate_id_text(&addr, t, 0, cur);
    EXPECT_EQ(std::memcmp(other, cur, 32), 0);

    ngx_str_t out;
    // Uses the request's client address and the current time, with 0 picking the current window; a
    // null output with w = 1 still returns 0.
    ASSERT_EQ(kwaf_calculate_botgate_id(ctx, &r, &out, 0), 0);
    ASSERT_EQ(out.len, 32u);
    std::string want = md5_hex("192.0.2.10_" + std::to_string((long long) (ngx_time() / 100)));
    EXPECT_EQ(std::string((char *) out.data, out.len), want);
    EXPECT_EQ(kwaf_calculate_botgate_id(ctx, &r, nullptr, 1), 0);
}

TEST_F(BotcheckTest, ChallengePagePlaceholders)
{
    r.method_name = str("POST");
    std::string id = md5_hex("192.0.2.10_" + std::to_string((long long) (ngx_time() / 100)));
    struct Case {
        std::string page, expect;
    };
    // Placeholders are case-sensitive; each %REQUEST_ID% becomes the 32-character id and
    // %REQUEST_METHOD% the method name. In the fourth case the first id is replaced but the last
    // one, ending the page, stays.
    const Case cases[] = {
        { "<p>%REQUEST_ID% via %REQUEST_METHOD%</p>", "<p>" + id + " via POST</p>" },
        { "a%REQUEST_ID%b%REQUEST_ID%c", "a" + id + "b" + id + "c" },
        // a placeholder that ends at the page's last byte is kept
        { "m=%REQUEST_METHOD%", "m=%REQUEST_METHOD%" },
        { "id=%REQUEST_ID%;%REQUEST_ID%", "id=" + id + ";%REQUEST_ID%" },
        { "no placeholders", "no placeholders" },
        { "%request_id%.", "%request_id%." },
    };
    for (const auto &c : cases) {
        mcf->botgate_page = str(c.page);
        ngx_buf_t b;
        // The buffer starts zeroed; the prepare call points pos and last at the finished page.
        ngx_memzero(&b, sizeof(b));
        kwaf_prepare_botgate_output(&b, mcf, &r);
        ASSERT_NE(b.pos, nullptr);
        EXPECT_EQ(std::string((char *) b.pos, b.last - b.pos), c.expect) << c.page;
    }

    // growth stops at the 256 spare bytes: a long method name is replaced
    // while it fits
    std::string page;
    // Forty 12-byte placeholders, each growing the page by 32 - 12 = 20 bytes when replaced; 12
    // replacements add 240 bytes and a 13th would reach 260, past the 256 spare, so only the first
    // 12 change. The trailing dot keeps the last placeholder off the page's final byte.
    for (int i = 0; i < 40; i++) {
        page += "%REQUEST_ID%";
    }
    page += ".";
    mcf->botgate_page = str(page);
    ngx_buf_t b;
    ngx_memzero(&b, sizeof(b));
    kwaf_prepare_botgate_output(&b, mcf, &r);
    size_t len = b.last - b.pos;
    EXPECT_LE(len, page.size() + 256);
    // The first 32 bytes are the id, so replacement works from the front of the page.
    EXPECT_EQ(std::string((char *) b.pos, 32), id);
    EXPECT_EQ(len, page.size() + 12 * 20);        // 12 ids of 20 more bytes each fit in 256
}

TEST_F(BotcheckTest, StoreValidityAndCaptchaMark)
{
    // With 0 the check asks only whether the client address is stored and fresh; with 1 it also
    // needs the captcha mark, which lives in node.data.
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 0);
    add_botgate_ip(mcf, &r);
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 1);
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 0);   // no captcha mark yet

    kwaf_botgate_node_t *n = node_of("192.0.2.10");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->len, 4);
    // Freshness lasts a day: a last_seen 86400 seconds back still counts, 86401 does not.
    n->last_seen = ngx_time() - 86400;
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 1);   // exactly a day: still valid
    n->last_seen = ngx_time() - 86401;
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 0);

    std::string a = "192.0.2.10";
    // set_ip_botgate_captcha parses the address text, sets node.data to 1 and restamps last_seen,
    // returning 1; text that is not an address gives 0.
    EXPECT_EQ(set_ip_botgate_captcha(mcf, a.size(), (u_char *) a.data()), 1);
    EXPECT_EQ(n->node.data, 1);
    EXPECT_EQ(n->last_seen, ngx_time());              // stamped anew
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 1);
    // 90000 seconds exceeds the day, so the node is stale and its mark no longer counts.
    n->last_seen = ngx_time() - 90000;
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 0);  // the mark only counts while valid

    // an address not seen before is created with the mark; IPv6 by its 16 bytes
    std::string v6 = "2001:db8::7";
    EXPECT_EQ(set_ip_botgate_captcha(mcf, v6.size(), (u_char *) v6.data()), 1);
    ASSERT_NE(node_of(v6), nullptr);
    EXPECT_EQ(node_of(v6)->len, 16);
    // Switches the request's client address so the check looks up the IPv6 node.
    client(v6);
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 1), 1);

    for (std::string bad : { "not-an-ip", "", "1.2.3" }) {
        EXPECT_EQ(set_ip_botgate_captcha(mcf, bad.size(), (u_char *) bad.data()), 0) << bad;
    }
}

TEST_F(BotcheckTest, FullStoreAsksForRestart)
{
    // exhaust leaves the slab no free room: the add fails and logs the limit message, the captcha
    // set returns 0, and each of the two failures adds one to kwaf_host_restarts_planned.
    ngx_uint_t before = kwaf_host_restarts_planned;
    store->slab.exhaust();
    kwaf_test_log_clear();
    add_botgate_ip(mcf, &r);
    EXPECT_EQ(check_ip_botgate(mcf, ctx, &r, 0), 0);
    EXPECT_NE(kwaf_test_log().find("botgate module memory analysis limit reached"), std::string::npos);
    std::string a = "198.51.100.1";
    EXPECT_EQ(set_ip_botgate_captcha(mcf, a.size(), (u_char *) a.data()), 0);
    EXPECT_EQ(kwaf_host_restarts_planned, before + 2);

    // without a store nothing is logged and no restart is asked for
    mcf->botgate_zone = nullptr;
    // With botgate_zone null the add returns before touching any store, so nothing is logged and
    // the restart count stays at before + 2.
    kwaf_test_log_clear();
    add_botgate_ip(mcf, &r);
    EXPECT_EQ(kwaf_test_log().find("limit reached"), std::string::npos);
    EXPECT_EQ(kwaf_host_restarts_planned, before + 2);
}

TEST_F(BotcheckTest, ExemptAddresses)
{
    // out keeps 7 while no skip list exists; afterwards it becomes 1 for an exempt client and 0
    // otherwise.
    uint64_t out = 7;
    check_botgate_ip(mcf, &r, &out);
    EXPECT_EQ(out, 7u);                               // no list: untouched
    mcf->botgate_skip_ips = ip_list({ entry("198.51.100.0/24"), entry("192.0.2.0/28", "example.test") });
    server("example.test");
    check_botgate_ip(mcf, &r, &out);
    EXPECT_EQ(out, 1u);
    server("other.test");
    check_botgate_ip(mcf, &r, &out);
    EXPECT_EQ(out, 0u);
    client("198.51.100.77");
    check_botgate_ip(mcf, &r, &out);
    EXPECT_EQ(out, 1u);
}

// Adds a host ban store on its own slab; shm_var, which the ban calls receive, is saved before
// kwaf_host_shm_init and restored in TearDown so later tests see none of this slab's state.
class UnbanTest : public BotcheckTest {
protected:
    void SetUp() override
    {
        BotcheckTest::SetUp();
        host_shm = new TestSlab(64 * 1024);
        saved_shm = shm_var;
        ASSERT_EQ(kwaf_host_shm_init(&host_shm->zone, nullptr), NGX_OK);
        mcf->captcha_url = str("https://captcha.test/solve");
        // The extractor only serves requests marked as unban requests.
        ctx->unban_req = 1;
    }

    void TearDown() override
    {
        shm_var = saved_shm;
        delete host_shm;
        BotcheckTest::TearDown();
    }

    // Sets the body and the Content-Length separately so a case can make them disagree.
    void unban_body(const std::string &text, off_t cl)
    {
        body(text);
        r.headers_in.content_length_n = cl;
    }

    bool banned(const std::string &a)
    {
        ngx_str_t s = str(a);
        return kwaf_host_is_banned(&s, &shm_var) == 1;
    }

    void ban(const std::string &a)
    {
        ngx_str_t s = str(a);
        ASSERT_EQ(kwaf_host_ban_ip(&s, &shm_var), NGX_OK);
    }

    ngx_int_t handle(const std::string &json)
    {
        ngx_str_t b = str(json);
        // The JSON text is handed straight to the handler; it returns 0 when the command ran and
        // -1 otherwise.
        return header_unban_handler(&b, mcf, &r);
    }

    TestSlab *host_shm = nullptr;
    kwaf_shm_var_t saved_shm;
};

TEST_F(UnbanTest, BodyQualifies)
{
    std::string ok = "{\"token\":\"t\",\"delete_banned_ip\":\"203.0.113.5\"}";
    struct Case {
        std::string text;
        off_t cl;
        int64_t cl_check;
        ngx_int_t rc;
    };
    // A body qualifies when it is present, at most 10240 bytes, and has a Content-Length that,
    // when cl_check is on, equals the bytes received; each refusal returns -1 and clears
    // unban_req.
    const Case cases[] = {
        { ok, (off_t) ok.size(), 1, 0 },
        { ok, (off_t) ok.size() + 1, 1, -1 },        // disagrees with the bytes received
        { ok, (off_t) ok.size() + 1, 0, 0 },         // not checked
        { std::string(10240, ' '), 10240, 1, 0 },
        { std::string(10241, ' '), 10241, 0, -1 },   // one byte over the limit
        { ok, -1, 0, -1 },                           // no Content-Length
    };
    for (const auto &c : cases) {
        unban_body(c.text, c.cl);
        mcf->cl_check = c.cl_check;
        // Marked again for each case because a refusal in the previous one cleared the mark.
        ctx->unban_req = 1;
        ngx_str_t out = { 0, nullptr };
        EXPECT_EQ(extract_unban_header_and_body(mcf, ctx, &r, &out), c.rc) << c.text.size() << " " << c.cl;
        if (c.rc == 0) {
            EXPECT_EQ(s(out), c.text);
            EXPECT_EQ(ctx->unban_req, 1);
        } else {
            EXPECT_EQ(ctx->unban_req, 0);
        }
    }

    // not marked as an unban request: nothing changes
    ctx->unban_req = 0;
    unban_body(ok, (off_t) ok.size());
    ngx_str_t out = { 0, nullptr };
    EXPECT_EQ(extract_unban_header_and_body(mcf, ctx, &r, &out), -1);
    // no body
    ctx->unban_req = 1;
    r.request_body = nullptr;
    EXPECT_EQ(extract_unban_header_and_body(mcf, ctx, &r, &out), -1);
    EXPECT_EQ(ctx->unban_req, 0);
    // a body in a temporary file is refused when such bodies are blocked
    ctx->unban_req = 1;
    unban_body(ok, (off_t) ok.size());
    // Only the temp_file pointer matters here: with block_file_body set, a body held in a file is
    // refused.
    ngx_temp_file_t tf;
    ngx_memzero(&tf, sizeof(tf));
    r.request_body->temp_file = &tf;
    mcf->block_file_body = 1;
    EXPECT_EQ(extract_unban_header_and_body(mcf, ctx, &r, &out), -1);
}

TEST_F(UnbanTest, PlainToken)
{
    mcf->unban_token = str("s3cret-token");
    ban("203.0.113.5");
    struct Case {
        std::string json;
        ngx_int_t rc;
    };
    // The token must match exactly and with case; each refusal leaves the address banned, and a
    // missing field or text that is not JSON is refused too.
    const Case cases[] = {
        { "{\"token\":\"s3cret\",\"delete_banned_ip\":\"203.0.113.5\"}", -1 },        // prefix only
        { "{\"token\":\"s3cret-token-x\",\"delete_banned_ip\":\"203.0.113.5\"}", -1 },
        { "{\"token\":\"S3CRET-TOKEN\",\"delete_banned_ip\":\"203.0.113.5\"}", -1 },
        { "{\"delete_banned_ip\":\"203.0.113.5\"}", -1 },
        { "{\"token\":\"s3cret-token\"}", -1 },
        { "not json", -1 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(handle(c.json), c.rc) << c.json;
        EXPECT_TRUE(banned("203.0.113.5")) << c.json;
    }
    kwaf_test_log_clear();
    // Success lifts the ban and logs the command, its parameter and the client address.
    EXPECT_EQ(handle("{\"token\":\"s3cret-token\",\"delete_banned_ip\":\"203.0.113.5\"}"), 0);
    EXPECT_FALSE(banned("203.0.113.5"));
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF CAPTCHA: executed command \"delete_banned_ip\" "
                                   "parameter \"203.0.113.5\" from client 192.0.2.10"),
              std::string::npos) << kwaf_test_log();
    // without the captcha list no mark is set
    EXPECT_EQ(node_of("203.0.113.5"), nullptr);

    // no token configured: refused
    mcf->unban_token = str("");
    // With an empty configured token, even an empty token in the body is refused.
    EXPECT_EQ(handle("{\"token\":\"\",\"delete_banned_ip\":\"203.0.113.5\"}"), -1);
}

TEST_F(UnbanTest, DigestTokenAndCaptchaMark)
{
    // Once unban_token_sha1 is set the plain token no longer works; the sent token is hashed with
    // SHA-1 and compared with the configured digest.
    mcf->unban_token = str("ignored-when-digest-set");
    mcf->unban_token_sha1 = str(sha1_hex("pa55word", true));   // compared ignoring case
    // With a captcha URL list present, a successful unban also sets the captcha mark on the
    // unbanned address.
    mcf->botgate_captcha_urls = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
    ban("203.0.113.9");
    EXPECT_EQ(handle("{\"token\":\"ignored-when-digest-set\",\"delete_banned_ip\":\"203.0.113.9\"}"), -1);
    EXPECT_EQ(handle("{\"token\":\"pa55wor\",\"delete_banned_ip\":\"203.0.113.9\"}"), -1);
    EXPECT_TRUE(banned("203.0.113.9"));
    EXPECT_EQ(handle("{\"token\":\"pa55word\",\"delete_banned_ip\":\"203.0.113.9\"}"), 0);
    EXPECT_FALSE(banned("203.0.113.9"));
    ASSERT_NE(node_of("203.0.113.9"), nullptr);
    EXPECT_EQ(node_of("203.0.113.9")->node.data, 1);

    // a token too long for the digest buffer is refused
    std::string longtok(100, 'a');
    mcf->unban_token_sha1 = str(sha1_hex(longtok));
    EXPECT_EQ(handle("{\"token\":\"" + longtok + "\",\"delete_banned_ip\":\"203.0.113.9\"}"), -1);
    std::string tok99(99, 'a');
    mcf->unban_token_sha1 = str(sha1_hex(tok99));
    EXPECT_EQ(handle("{\"token\":\"" + tok99 + "\",\"delete_banned_ip\":\"203.0.113.9\"}"), 0);

    // the captcha mark cannot be set: the command fails
    mcf->unban_token_sha1 = str(sha1_hex("pa55word"));
    // "bogus" is not an address, so setting the mark fails and the whole command returns -1
    // although the lower-case digest matches.
    EXPECT_EQ(handle("{\"token\":\"pa55word\",\"delete_banned_ip\":\"bogus\"}"), -1);
}

}  // namespace

namespace {

TEST(BotcheckCrawler, DomainMatch)
{
    struct Case {
        const char *name, *domain;
        ngx_int_t match;
    };
    // A name matches when it equals the domain or ends with a dot followed by it, compared without
    // regard to case; an empty domain never matches.
    const Case cases[] = {
        { "crawl-1.search.test", "search.test", 1 },
        { "search.test", "search.test", 1 },
        { "CRAWL.Search.TEST", "search.test", 1 },
        { "evilsearch.test", "search.test", 0 },     // no dot before the domain
        { "search.test.evil", "search.test", 0 },
        { "test", "search.test", 0 },                // shorter than the domain
        { "a.search.test", "", 0 },
    };
    for (const auto &c : cases) {
        std::string n = c.name, d = c.domain;
        ngx_str_t name = { n.size(), (u_char *) n.data() }, dom = { d.size(), (u_char *) d.data() };
        EXPECT_EQ(kwaf_crawler_domain_match(&name, &dom), c.match) << c.name << " " << c.domain;
    }
}

TEST_F(BotcheckTest, CrawlerCheckNeedsListAgentAndLookup)
{
    // One entry pairing an agent pattern with the domain its crawlers' names must fall under.
    auto *list = ngx_array_create(pool, 1, sizeof(kwaf_bot_entry_t));
    auto *e = static_cast<kwaf_bot_entry_t *>(ngx_array_push(list));
    e->ua_pattern = str("searchbot");
    e->domains = ngx_array_create(pool, 1, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(e->domains)) = str("search.test");
    auto *ua = static_cast<ngx_table_elt_t *>(ngx_pcalloc(pool, sizeof(ngx_table_elt_t)));
    ua->key = str("User-Agent");
    ua->value = str("Mozilla/5.0 (compatible; SearchBot/2.1)");

    // no list, no agent, an allowed request: nothing to do
    EXPECT_EQ(check_bot(mcf, ctx, &r), 0);
    mcf->bot_ua_list = list;
    EXPECT_EQ(check_bot(mcf, ctx, &r), 0);
    r.headers_in.user_agent = ua;
    ctx->allowed = 1;
    EXPECT_EQ(check_bot(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->verified_bot, 0);
}

}  // namespace
