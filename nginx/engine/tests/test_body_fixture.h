// A request with a body for the body and multipart tests: rules filed by
// zone, a Content-Type, exclusion entries and compiled patterns, all on
// nginx's own pools and regexes.
#ifndef KWAF_TEST_BODY_FIXTURE_H
#define KWAF_TEST_BODY_FIXTURE_H

#include "test_rules_fixture.h"

#include <string>
#include <utility>
#include <vector>

class BodyTest : public MatchTest {
protected:
    using S = std::string;

    void SetUp() override
    {
        MatchTest::SetUp();
        no_variables();
        mcf->rule_block_score = 8;
        mcf->total_block_score = 8;
        mcf->zeq_score = 100;
        r.method = NGX_HTTP_POST;
        r.uri = str("/");
        r.main = &r;
        r.headers_in.content_length_n = -1;
        // the driver's later steps touch the connection's events
        ngx_memzero(&rev, sizeof(rev));
        ngx_memzero(&wev, sizeof(wev));
        rev.log = wev.log = conn.log;
        conn.read = &rev;
        conn.write = &wev;
        // the location's body settings as nginx's core module keeps them
        saved_core_index = ngx_http_core_module.ctx_index;
        ngx_http_core_module.ctx_index = 0;
        ngx_memzero(&clcf, sizeof(clcf));
        clcf.client_body_buffer_size = 16384;
        r.loc_conf = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *)));
        r.loc_conf[ngx_http_core_module.ctx_index] = &clcf;
    }

    void TearDown() override
    {
        ngx_http_core_module.ctx_index = saved_core_index;
        MatchTest::TearDown();
    }

    // the BODY rules most tests use
    void body_rules()
    {
        rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50010", "SC:$SQL:8", "P:union select", "Z:BODY" });
        rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50011", "SC:$XSS:8", "P:<script", "Z:BODY" });
        rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50012", "SC:$SQL:8", "P:drop table", "Z:BODY" });
        rule(mcf->wl_rules, KWAF_ZI_BODY, { "ID:50012", "Z:BODY" });
    }

    // the request's one Content-Type (a test that sets another replaces it)
    void content_type(const S &v)
    {
        if (r.headers_in.content_type) {
            r.headers_in.content_type->value = str(v);
            return;
        }
        header("Content-Type", v);
        auto *part = &r.headers_in.headers.part;
        while (part->next) {
            part = part->next;
        }
        r.headers_in.content_type = static_cast<ngx_table_elt_t *>(part->elts) + part->nelts - 1;
    }

    // the body in two buffers, with a matching Content-Length
    void set_body(const S &text)
    {
        body(text);
        r.headers_in.content_length_n = (off_t) text.size();
    }

    ngx_regex_compile_t *regex(const S &pattern)
    {
        auto *rc = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(pool, sizeof(ngx_regex_compile_t)));
        auto *errstr = static_cast<u_char *>(ngx_pnalloc(pool, NGX_MAX_CONF_ERRSTR));
        rc->pattern = str(pattern);
        rc->pool = pool;
        rc->err.len = NGX_MAX_CONF_ERRSTR;
        rc->err.data = errstr;
        EXPECT_EQ(ngx_regex_compile(rc), NGX_OK) << pattern;
        return rc;
    }

    // an exclusion entry of the request: texts, or patterns when regex
    kwaf_exclusion_t *exclude(uint8_t kind, bool rx, std::initializer_list<S> items)
    {
        if (ctx->exclusions == nullptr) {
            ctx->exclusions = ngx_array_create(pool, 2, sizeof(kwaf_exclusion_t *));
        }
        auto *e = static_cast<kwaf_exclusion_t *>(ngx_pcalloc(pool, sizeof(kwaf_exclusion_t)));
        e->kind = kind;
        e->regex = rx;
        e->items = ngx_array_create(pool, 2, sizeof(kwaf_exclusion_item_t));
        for (const auto &t : items) {
            auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(e->items));
            ngx_memzero(it, sizeof(*it));
            it->text = str(t);
            if (rx) {
                it->pattern = regex(t);
            }
        }
        *static_cast<kwaf_exclusion_t **>(ngx_array_push(ctx->exclusions)) = e;
        ctx->exclusion_count++;
        return e;
    }

    // (rule id, field name) of each hit
    static std::vector<std::pair<int64_t, S>> ids(ngx_array_t *a)
    {
        std::vector<std::pair<int64_t, S>> out;
        if (a == nullptr) {
            return out;
        }
        auto *h = static_cast<kwaf_match_t *>(a->elts);
        for (ngx_uint_t i = 0; i < a->nelts; i++) {
            out.emplace_back(h[i].rule ? h[i].rule->id : -1,
                             h[i].arg_name.data ? s(h[i].arg_name) : S());
        }
        return out;
    }

    static std::vector<S> texts(ngx_array_t *a)
    {
        std::vector<S> out;
        if (a == nullptr) {
            return out;
        }
        auto *t = static_cast<ngx_str_t *>(a->elts);
        for (ngx_uint_t i = 0; i < a->nelts; i++) {
            out.push_back(s(t[i]));
        }
        return out;
    }

    // the rule lines of the log
    static std::vector<S> lines(const S &log, const S &needle = "Kestrova WAF: the request")
    {
        std::vector<S> out;
        size_t at = 0;
        while ((at = log.find(needle, at)) != S::npos) {
            size_t end = log.find('\n', at);
            out.push_back(log.substr(at, end - at));
            at = end;
        }
        return out;
    }

    ngx_int_t run() { return ngx_http_request_parse(mcf, ctx, &r); }

    ngx_event_t rev, wev;
    ngx_http_core_loc_conf_t clcf;
    ngx_uint_t saved_core_index = 0;
};

#endif
