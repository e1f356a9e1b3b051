// Fixtures for the rule, matching and decoding tests: a configuration
// context and main configuration for the loaders, and a request with an
// engine context for the matchers. Real nginx pools, arrays and regexes.
#ifndef KWAF_TEST_RULES_FIXTURE_H
#define KWAF_TEST_RULES_FIXTURE_H

#ifndef KWAF_TESTLIB_GTEST
#define KWAF_TESTLIB_GTEST
#endif
#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

// how often `needle` stands in `text` (log lines counted)
inline size_t kwaf_count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at++) {
        n++;
    }
    return n;
}

class RulesTest : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        mcf = static_cast<kwaf_main_conf_t *>(calloc(1, sizeof(kwaf_main_conf_t)));
        ASSERT_NE(mcf, nullptr);
        ngx_memzero(&conf_cycle, sizeof(conf_cycle));
        conf_cycle.pool = pool;
        conf_cycle.log = kwaf_test_log_object();
        ngx_memzero(&cf, sizeof(cf));
        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = kwaf_test_log_object();
        cf.cycle = &conf_cycle;
        cf.args = ngx_array_create(pool, 8, sizeof(ngx_str_t));
        ASSERT_NE(cf.args, nullptr);
        kwaf_test_log_clear();
    }

    void TearDown() override
    {
        free(mcf);
        NgxPoolTest::TearDown();
    }

    // a pool-owned mutable copy (handlers lower-case and keep pointers)
    ngx_str_t str(const std::string &s)
    {
        auto *p = static_cast<u_char *>(ngx_pnalloc(pool, s.size() + 1));
        ngx_memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return ngx_str_t{ s.size(), p };
    }

    // parse_rule over directive arguments (argument 0 is the directive name)
    ngx_int_t parse(kwaf_rule_t *rule, std::initializer_list<std::string> args)
    {
        std::vector<ngx_str_t> v{ str("rule") };
        for (const auto &a : args) {
            v.push_back(str(a));
        }
        auto *copy = static_cast<ngx_str_t *>(ngx_palloc(pool, v.size() * sizeof(ngx_str_t)));
        for (size_t i = 0; i < v.size(); i++) {
            copy[i] = v[i];
        }
        return parse_rule(&cf, mcf, copy, rule, v.size());
    }

    // sets cf.args as a directive would see them
    void set_args(std::initializer_list<std::string> args)
    {
        cf.args->nelts = 0;
        for (const auto &a : args) {
            auto *s = static_cast<ngx_str_t *>(ngx_array_push(cf.args));
            *s = str(a);
        }
    }

    ngx_array_t *zone_rules(ngx_array_t **set, int zi) { return set[zi]; }

    static std::string s(const ngx_str_t *v)
    {
        return v && v->data ? std::string((const char *) v->data, v->len) : std::string("<null>");
    }
    static std::string s(const ngx_str_t &v) { return s(&v); }

    kwaf_main_conf_t *mcf = nullptr;
    ngx_cycle_t conf_cycle;
    ngx_conf_t cf;
};

// A request as the matchers see it: engine context in the host's slot,
// server name, header list, decoded URL and arguments, optional body.
class MatchTest : public RulesTest {
protected:
    void SetUp() override
    {
        RulesTest::SetUp();
        ctx = static_cast<kwaf_request_ctx_t *>(calloc(1, sizeof(kwaf_request_ctx_t)));
        ASSERT_NE(ctx, nullptr);
        ctx->magic = KWAF_CTX_MAGIC;
        ctx->pool = kp;
        ctx->request_id = ngx_string("req-1");
        ngx_memzero(&r, sizeof(r));
        ngx_memzero(&conn, sizeof(conn));
        conn.log = kwaf_test_log_object();
        r.connection = &conn;
        r.pool = pool;
        // the host module is never registered here: give it slot 0
        saved_index = ngx_http_waf_module.ctx_index;
        ngx_http_waf_module.ctx_index = 0;
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *)));
        r.ctx[ngx_http_waf_module.ctx_index] = ctx;
        ASSERT_EQ(ngx_list_init(&r.headers_in.headers, pool, 4, sizeof(ngx_table_elt_t)), NGX_OK);
        hits = ngx_array_create(pool, 4, sizeof(kwaf_match_t));
        rules = ngx_array_create(pool, 4, sizeof(kwaf_rule_t));
    }

    void TearDown() override
    {
        ngx_http_waf_module.ctx_index = saved_index;
        free(ctx);
        RulesTest::TearDown();
    }

    void server(const std::string &name) { r.headers_in.server = str(name); }

    void header(const std::string &k, const std::string &v)
    {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
        ngx_memzero(h, sizeof(*h));
        h->key = str(k);
        h->value = str(v);
        h->hash = 1;
    }

    // two buffers, so concatenation in chain order is exercised
    void body(const std::string &text) { r.request_body = kwaf_test_body(pool, text); }

    // a rule parsed from directive arguments, appended to `rules`
    kwaf_rule_t *add_rule(std::initializer_list<std::string> args, int64_t wl = 0)
    {
        kwaf_rule_t rule;
        ngx_memzero(&rule, sizeof(rule));
        rule.wl = wl;
        EXPECT_EQ(parse(&rule, args), 0);
        auto *slot = static_cast<kwaf_rule_t *>(ngx_array_push(rules));
        *slot = rule;
        return slot;
    }

    // a rule parsed from directive arguments, filed into a zone array of
    // rl_rules, wl_rules or lm_rules
    void rule(ngx_array_t **set, int zi, std::initializer_list<std::string> args)
    {
        if (set[zi] == nullptr) {
            set[zi] = ngx_array_create(pool, 2, sizeof(kwaf_rule_t));
        }
        auto *slot = static_cast<kwaf_rule_t *>(ngx_array_push(set[zi]));
        ngx_memzero(slot, sizeof(*slot));
        slot->wl = set == mcf->wl_rules;
        slot->lm = set == mcf->lm_rules;
        ASSERT_EQ(parse(slot, args), 0);
    }

    // no request-id, cookie, user-agent, referer or final-block variable
    // configured, nor (with `final_too`) the final-verdict one
    void no_variables(bool final_too = true) { kwaf_test_no_variables(mcf, final_too); }

    // a fresh request and configuration within one test
    void fresh()
    {
        TearDown();
        SetUp();
    }

    std::vector<kwaf_match_t> hit_list()
    {
        auto *h = static_cast<kwaf_match_t *>(hits->elts);
        return std::vector<kwaf_match_t>(h, h + hits->nelts);
    }

    kwaf_request_ctx_t *ctx = nullptr;
    ngx_uint_t saved_index = 0;
    ngx_http_request_t r;
    ngx_connection_t conn;
    ngx_array_t *hits = nullptr;
    ngx_array_t *rules = nullptr;
};

#endif
