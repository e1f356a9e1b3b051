// Host directives fill the main configuration the engine reads: each
// directive's handler is run as nginx would run it, on a fresh mcf.
#include "kwaf_testlib.h"
#include "kwaf_host.h"
#include "kwaf_lists.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// NGX_CONF_OK is NULL in nginx, so handler results are compared as pointers against these two
// constants.
const char *const kOk = nullptr;
const char *const kError = static_cast<const char *>(NGX_CONF_ERROR);

// Builds a minimal ngx_conf_t on the test pool and obtains the main configuration through the
// module's own create_main_conf, so every test starts from the module's real defaults.
class HostDirectives : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        ngx_memzero(&cf, sizeof(cf));
        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = kwaf_test_log_object();
        cf.cycle = const_cast<ngx_cycle_t *>(ngx_cycle);
        auto *mctx = static_cast<ngx_http_module_t *>(ngx_http_waf_module.ctx);
        mcf = static_cast<kwaf_main_conf_t *>(mctx->create_main_conf(&cf));
        ASSERT_NE(mcf, nullptr);
    }

    // Runs the directive with its arguments; returns the handler's answer
    // (NULL = NGX_CONF_OK).
    const char *run(std::initializer_list<const char *> words)
    {
        // Each word is copied into the pool with its NUL, and len excludes that NUL. The first
        // word selects the command by exact length and bytes.
        cf.args = ngx_array_create(pool, words.size(), sizeof(ngx_str_t));
        for (const char *w : words) {
            auto *a = static_cast<ngx_str_t *>(ngx_array_push(cf.args));
            size_t n = std::strlen(w);
            a->data = static_cast<u_char *>(ngx_pnalloc(pool, n + 1));
            std::memcpy(a->data, w, n + 1);
            a->len = n;
        }
        auto *name = static_cast<ngx_str_t *>(cf.args->elts);
        // The command table ends with an entry whose name length is zero.
        for (ngx_command_t *cmd = ngx_http_waf_module.commands; cmd->name.len; cmd++) {
            if (cmd->name.len == name->len && std::memcmp(cmd->name.data, name->data, name->len) == 0) {
                return static_cast<const char *>(cmd->set(&cf, cmd, mcf));
            }
        }
        // An unknown directive records a failure and returns a non-null string, so it never
        // compares equal to kOk.
        ADD_FAILURE() << "no directive " << *words.begin();
        return "missing";
    }

    ngx_conf_t cf;
    kwaf_main_conf_t *mcf = nullptr;
};

// ngx_str_t data is not NUL-terminated, so the string is built from the pointer and the length.
std::string str(const ngx_str_t &s)
{
    return std::string(reinterpret_cast<const char *>(s.data), s.len);
}

TEST_F(HostDirectives, DefaultsBeforeAnyDirective)
{
    // enable stays NGX_CONF_UNSET, and the lists stay NULL or empty, until a directive sets them.
    EXPECT_EQ(kwaf_host_conf(mcf)->enable, NGX_CONF_UNSET);
    EXPECT_EQ(mcf->protected_hosts, nullptr);     // NULL list = feature off
    EXPECT_EQ(mcf->zeq_addr, nullptr);
    EXPECT_EQ(mcf->lm_all, 0);
    EXPECT_TRUE(ngx_queue_empty(&mcf->limit_zones));
    EXPECT_TRUE(ngx_queue_empty(&mcf->bl_ranges));
}

TEST_F(HostDirectives, SwitchesAndNumbers)
{
    // Rows run in order against one mcf, so lm_all goes to 1 and then back to 0 through the
    // uppercase "OFF". Rejected rows expect the field to keep its default of 0. For numbers, "-1"
    // is accepted, while "x1" and a lone "-" are rejected.
    struct { std::initializer_list<const char *> words; bool ok; int64_t *field; int64_t value; } cases[] = {
        {{"kwaf_lm_all", "on"}, true, &mcf->lm_all, 1},
        {{"kwaf_lm_all", "OFF"}, true, &mcf->lm_all, 0},
        {{"kwaf_bypass_all", "on"}, true, &mcf->bypass_all, 1},
        {{"kwaf_b64_headers", "on"}, true, &mcf->b64_headers_on, 1},
        {{"kwaf_country", "yes"}, false, &mcf->country, 0},
        {{"kwaf_rule_block_score", "8"}, true, &mcf->rule_block_score, 8},
        {{"kwaf_total_block_score", "-1"}, true, &mcf->total_block_score, -1},
        {{"kwaf_zeq_score", "x1"}, false, &mcf->zeq_score, 0},
        {{"kwaf_zeq_score", "-"}, false, &mcf->zeq_score, 0},
    };
    for (auto &c : cases) {
        const char *rc = run(c.words);
        EXPECT_EQ(rc == kOk, c.ok) << *c.words.begin() << " " << *(c.words.begin() + 1);
        EXPECT_EQ(*c.field, c.value) << *c.words.begin() << " " << *(c.words.begin() + 1);
    }
}

TEST_F(HostDirectives, Addresses)
{
    EXPECT_EQ(run({"kwaf_zeq_addr", "127.0.0.1:5101"}), kOk);
    ASSERT_NE(mcf->zeq_addr, nullptr);
    EXPECT_EQ(mcf->zeq_addr->port, 5101);
    EXPECT_EQ(str(mcf->zeq_addr->host), "127.0.0.1");
    EXPECT_GE(mcf->zeq_addr->naddrs, 1u);
    // A second address is refused with "is duplicate", and the first parsed value (port 5101) is
    // kept.
    EXPECT_STREQ(run({"kwaf_zeq_addr", "127.0.0.1:5102"}), "is duplicate");
    EXPECT_EQ(mcf->zeq_addr->port, 5101);
    // An address without a port fails and leaves the field NULL.
    EXPECT_EQ(run({"kwaf_clam_addr", "127.0.0.1"}), kError);      // no port
    EXPECT_EQ(mcf->clam_addr, nullptr);
}

TEST_F(HostDirectives, HostAndUrlLists)
{
    // Hosts keep their case. ":8080" is split into the port, and a leading "*." or "." marks a
    // pattern. A second directive appends rather than replaces.
    EXPECT_EQ(run({"kwaf_protected_hosts", "Example.com", "*.example.org:8080", ".example.net"}),
              kOk);
    EXPECT_EQ(run({"kwaf_protected_hosts", "more.example"}), kOk);    // appends
    ASSERT_NE(mcf->protected_hosts, nullptr);
    ASSERT_EQ(mcf->protected_hosts->nelts, 4u);
    auto *h = static_cast<kwaf_host_entry_t *>(mcf->protected_hosts->elts);
    struct { const char *host; uint64_t port, pattern; } want[] = {
        {"Example.com", 0, 0}, {"*.example.org", 8080, 1}, {".example.net", 0, 1}, {"more.example", 0, 0},
    };
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(str(h[i].host), want[i].host);
        EXPECT_EQ(h[i].port, want[i].port) << want[i].host;
        EXPECT_EQ(h[i].is_pattern, want[i].pattern) << want[i].host;
    }

    // A trailing '*' after a URI path is stripped and sets prefix; an entry without '*' is exact.
    EXPECT_EQ(run({"kwaf_body_skip", "example.com/upload/*", "example.com:81/exact", "star.example*"}),
              kOk);
    auto *u = static_cast<kwaf_url_entry_t *>(mcf->body_skip_list->elts);
    ASSERT_EQ(mcf->body_skip_list->nelts, 3u);
    EXPECT_EQ(str(u[0].text), "example.com/upload/");
    EXPECT_EQ(u[0].prefix, 1u);
    EXPECT_EQ(str(u[1].text), "example.com:81/exact");
    EXPECT_EQ(u[1].prefix, 0u);
    // a '*' without a URI part is a host pattern, not a prefix mark
    EXPECT_EQ(str(u[2].text), "star.example*");
    EXPECT_EQ(u[2].prefix, 0u);
}

TEST_F(HostDirectives, DigestListsAreLowerCased)
{
    // Upper-case hex digests are stored lower-cased.
    EXPECT_EQ(run({"kwaf_clam_skip_md5", "D41D8CD98F00B204E9800998ECF8427E"}), kOk);
    ASSERT_NE(mcf->clam_skip_md5, nullptr);
    EXPECT_EQ(str(static_cast<ngx_str_t *>(mcf->clam_skip_md5->elts)[0]),
              "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(HostDirectives, IpLists)
{
    EXPECT_EQ(run({"kwaf_lm_ips", "10.1.2.3", "10.0.0.0/8@*.example.com", "192.168.1.10-192.168.1.20",
                   "2001:db8::/32", "2001:db8::1-2001:db8::ff"}), kOk);
    ASSERT_NE(mcf->lm_ips, nullptr);
    ASSERT_EQ(mcf->lm_ips->nelts, 5u);
    auto *e = static_cast<kwaf_ip_entry_t *>(mcf->lm_ips->elts);

    EXPECT_EQ(e[0].family, (uint64_t) AF_INET);
    EXPECT_EQ(e[0].v4_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(e[0].v4_mask, 0xffffffffu);
    EXPECT_EQ(e[0].is_range, 0);
    EXPECT_EQ(e[0].has_host, 0);

    EXPECT_EQ(e[1].v4_addr, inet_addr("10.0.0.0"));
    EXPECT_EQ(e[1].v4_mask, inet_addr("255.0.0.0"));
    EXPECT_EQ(e[1].has_host, 1);
    EXPECT_EQ(str(e[1].host), "*.example.com");

    EXPECT_EQ(e[2].is_range, 1);
    EXPECT_EQ(e[2].v4_addr, inet_addr("192.168.1.10"));
    EXPECT_EQ(e[2].v4_end, inet_addr("192.168.1.20"));
    EXPECT_EQ(e[2].v4_mask, 0xffffffffu);
    EXPECT_EQ(e[2].v4_end_mask, 0xffffffffu);

    // The remaining bytes are zero-initialised: 2001:db8:: with a /32 mask sets only the first
    // four mask bytes to 0xff.
    u_char want6[16] = {0x20, 0x01, 0x0d, 0xb8};
    u_char mask6[16] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(e[3].family, (uint64_t) AF_INET6);
    EXPECT_EQ(std::memcmp(e[3].v6_addr, want6, 16), 0);
    EXPECT_EQ(std::memcmp(e[3].v6_mask, mask6, 16), 0);

    EXPECT_EQ(e[4].family, (uint64_t) AF_INET6);
    EXPECT_EQ(e[4].is_range, 1);
    EXPECT_EQ(e[4].v6_end[15], 0xff);

    // The rejected entries are an octet above 255, a prefix above 32, a reversed range, a range
    // across families, and text that is not an address.
    struct { const char *entry; } bad[] = {
        {"10.0.0.300"}, {"10.0.0.0/33"}, {"10.0.0.9-10.0.0.1"}, {"10.0.0.1-2001:db8::1"}, {"nonsense"},
    };
    for (auto &b : bad) {
        EXPECT_EQ(run({"kwaf_wl_ips", b.entry}), kError) << b.entry;
    }
}

} // namespace
