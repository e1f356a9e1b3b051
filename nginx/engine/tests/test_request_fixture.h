// Fixtures for the driver's late steps (analyzers, verdict, request note)
// and the analyzer exchanges: a request whose main configuration sits in the
// host's slot, with no variables configured; for the steps a client address,
// a request line and empty score trees, optionally the score rows and the
// event records seen through the record observer.
#ifndef KWAF_TEST_REQUEST_FIXTURE_H
#define KWAF_TEST_REQUEST_FIXTURE_H

#include "test_rules_fixture.h"
#include "kwaf_event.h"
#include "kwaf_ext.h"

#include <string>
#include <vector>

class RequestStepTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        no_variables();
        r.main = &r;
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, 2 * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        conn.addr_text = str("10.0.0.1");
        kwaf_score_tree_init(&ctx->score_url);
        kwaf_score_tree_init(&ctx->score_args);
        kwaf_score_tree_init(&ctx->score_body);
    }

    void request_line(const std::string &method, const std::string &uri)
    {
        r.method_name = str(method);
        r.uri = str(uri);
        r.unparsed_uri = str(uri);
    }

    // the per-node rows of scored hit indexes and the nodes' marks
    void score_rows()
    {
        rows = static_cast<uint64_t **>(ngx_pcalloc(pool, KWAF_SCORE_NODES_MAX * sizeof(uint64_t *)));
        for (int i = 0; i < KWAF_SCORE_NODES_MAX; i++) {
            rows[i] = static_cast<uint64_t *>(ngx_pcalloc(pool, (KWAF_SCORE_ROW_MAX + 1) * sizeof(uint64_t)));
        }
        ctx->score_rows = rows;
        ctx->score_marks = static_cast<int64_t *>(ngx_pcalloc(pool, KWAF_SCORE_NODES_MAX * sizeof(int64_t)));
    }

    uint64_t **rows = nullptr;
};

// The same request with every event record kept in `seen`.
class EventRecordTest : public RequestStepTest {
protected:
    struct Seen {
        ngx_uint_t kind;
        std::string record;
    };
    static inline std::vector<Seen> seen;

    static void observe(ngx_uint_t kind, const ngx_str_t *rec)
    {
        seen.push_back({ kind, std::string((const char *) rec->data, rec->len) });
    }

    // a string field's text, "<absent>" where the record has none
    static std::string field(const std::string &rec, const std::string &key)
    {
        std::string k = "\"" + key + "\":\"";
        size_t at = rec.find(k);
        if (at == std::string::npos) {
            return "<absent>";
        }
        at += k.size();
        return rec.substr(at, rec.find('"', at) - at);
    }

    void SetUp() override
    {
        RequestStepTest::SetUp();
        seen.clear();
        kwaf_event_observer = observe;
    }

    void TearDown() override
    {
        kwaf_event_observer = nullptr;
        RequestStepTest::TearDown();
    }
};

namespace {

// the standard base64 text of `in`
inline std::string b64(const std::string &in)
{
    std::string out(ngx_base64_encoded_length(in.size()), '\0');
    ngx_str_t src = { in.size(), (u_char *) in.data() };
    ngx_str_t dst = { 0, (u_char *) &out[0] };
    ngx_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

}  // namespace

// A request as the exchanges serialize it and the buffers their replies
// come in; the send limit a test changes (`limit`, zeq's unless named) is
// put back after it.
class ExchangeTest : public MatchTest {
protected:
    explicit ExchangeTest(int64_t *limit = &zeq_max_send_count)
        : limit(limit), saved_limit(*limit)
    {
    }

    void SetUp() override
    {
        MatchTest::SetUp();
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *)));
        r.main_conf[0] = mcf;
        r.main = &r;
        saved_limit = *limit;
    }

    void TearDown() override
    {
        *limit = saved_limit;
        MatchTest::TearDown();
    }

    void method(ngx_uint_t m, const std::string &name)
    {
        r.method = m;
        r.method_name = str(name);
    }

    // `text` as a reply buffer, exactly its size
    ngx_buf_t reply(const std::string &text)
    {
        ngx_buf_t b;
        ngx_memzero(&b, sizeof(b));
        auto *p = static_cast<u_char *>(ngx_pnalloc(pool, text.size() + 1));
        ngx_memcpy(p, text.data(), text.size());
        b.start = b.pos = p;
        b.last = b.end = p + text.size();
        return b;
    }

    int64_t *limit;
    int64_t saved_limit;
};

#endif
