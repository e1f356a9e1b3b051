// The gRPC gate's hold: when a collected call is ready to be decided, what
// the decision is, and how the collection is tidied before release.
#include "kwaf_testlib.h"

#include "kwaf_engine.h"
#include "../kwaf_grpc.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class GrpcHoldTest : public NgxPoolTest {
protected:
    // A memory buffer holding `data` (may be empty).
    ngx_buf_t *buf(const std::string &data, bool last = false)
    {
        ngx_buf_t *b = ngx_create_temp_buf(pool, data.size() ? data.size() : 1);
        ngx_memcpy(b->pos, data.data(), data.size());
        b->last = b->pos + data.size();
        b->last_buf = last;
        return b;
    }

    // The collection: the preface/HEADERS buffer, then the body buffers.
    void collect(std::vector<ngx_buf_t *> bufs)
    {
        ngx_chain_t **ll = &ctx.chain;
        for (ngx_buf_t *b : bufs) {
            ngx_chain_t *cl = ngx_alloc_chain_link(pool);
            cl->buf = b;
            cl->next = NULL;
            *ll = cl;
            ll = &cl->next;
        }
    }

    std::vector<std::string> contents()
    {
        std::vector<std::string> out;
        for (ngx_chain_t *cl = ctx.chain; cl; cl = cl->next) {
            out.emplace_back((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return out;
    }

    kwaf_grpc_ctx_t ctx{};
};

std::string msg(const std::string &payload)
{
    std::string m(5, '\0');
    uint32_t n = payload.size();
    m[1] = char(n >> 24);
    m[2] = char(n >> 16);
    m[3] = char(n >> 8);
    m[4] = char(n);
    return m + payload;
}

TEST_F(GrpcHoldTest, BodyReadyTable)
{
    const std::string hello = msg("hello");   // 10 bytes
    const std::string zero(1, '\0');
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, bool>> body;   // (bytes, last_buf)
        bool headers_last;
        size_t cap;
        ngx_int_t want;
    } cases[] = {
        {"no collection yet", {}, false, 100, NGX_AGAIN},
        {"call without a body: HEADERS is the last buffer", {}, true, 100, NGX_OK},
        {"HEADERS only, body still to come", {}, false, 100, NGX_AGAIN},
        {"whole first message", {{hello, false}}, false, 100, NGX_OK},
        {"message split in 1-byte frames, incomplete",
         {{zero, false}, {zero, false}, {zero, false}}, false, 100, NGX_AGAIN},
        {"prefix split across frames, message whole",
         {{hello.substr(0, 2), false}, {hello.substr(2, 2), false},
          {hello.substr(4), false}}, false, 100, NGX_OK},
        {"message cut short", {{hello.substr(0, 7), false}}, false, 100, NGX_AGAIN},
        {"short body ended by the client", {{hello.substr(0, 3), true}}, false, 100, NGX_OK},
        {"empty last buffer after data", {{hello.substr(0, 7), false}, {"", true}}, false, 100,
         NGX_OK},
        {"large message: cap reached", {{msg(std::string(300, 'x')).substr(0, 64), false}},
         false, 64, NGX_OK},
        {"large message: under the cap", {{msg(std::string(300, 'x')).substr(0, 63), false}},
         false, 64, NGX_AGAIN},
        {"empty message (5-byte prefix only)", {{msg(""), false}}, false, 100, NGX_OK},
    };

    for (const Case &c : cases) {
        ctx = kwaf_grpc_ctx_t{};
        if (&c != &cases[0]) {                // the first case collects nothing
            std::vector<ngx_buf_t *> bufs{buf("HEADERS", c.headers_last)};
            for (auto &[bytes, last] : c.body) {
                bufs.push_back(buf(bytes, last));
            }
            collect(bufs);
        }
        EXPECT_EQ(kwaf_grpc_body_ready(&ctx, c.cap), c.want) << c.name;

        // the same body once the preface and HEADERS went upstream ahead of
        // it: only the body is held
        if (&c != &cases[0] && !c.headers_last) {
            ctx.chain = ctx.chain->next;
            ctx.flags = KWAF_GRPC_HEADERS_SENT;
            EXPECT_EQ(kwaf_grpc_body_ready(&ctx, c.cap), c.want) << c.name << " (HEADERS sent)";
        }
    }

    // nothing of the body yet, the HEADERS gone: wait for it
    ctx = kwaf_grpc_ctx_t{};
    ctx.flags = KWAF_GRPC_HEADERS_SENT;
    EXPECT_EQ(kwaf_grpc_body_ready(&ctx, 100), NGX_AGAIN);
}

TEST_F(GrpcHoldTest, RemoveEmptyBuffers)
{
    ngx_buf_t *headers = buf("HEADERS");
    ngx_buf_t *data = buf("abc");
    ngx_buf_t *never = buf("");               // start == last: never held data
    never->end = never->start;
    ngx_buf_t *consumed = buf("xyz");         // held data, marked consumed
    consumed->pos = consumed->last;
    ngx_buf_t *special = buf("", true);       // the body's end mark

    collect({headers, data, never, consumed, special});
    EXPECT_EQ(kwaf_chain_remove_empty_buf(&ctx), 0);
    EXPECT_EQ(contents(), (std::vector<std::string>{"HEADERS", "abc", "xyz", ""}));
    EXPECT_TRUE(ctx.chain->next->next->next->buf->last_buf);

    // a consumed first buffer is rewound
    ctx = kwaf_grpc_ctx_t{};
    ngx_buf_t *first = buf("HEAD");
    first->pos = first->last;
    collect({first});
    kwaf_chain_remove_empty_buf(&ctx);
    EXPECT_EQ(contents(), (std::vector<std::string>{"HEAD"}));

    ctx = kwaf_grpc_ctx_t{};
    EXPECT_EQ(kwaf_chain_remove_empty_buf(&ctx), 0);
    EXPECT_EQ(ctx.chain, nullptr);
}

// A request whose host context slot holds `rctx` (or nothing).
class GrpcVerdictTest : public GrpcHoldTest {
protected:
    void SetUp() override
    {
        GrpcHoldTest::SetUp();
        // modules get their slots when a configuration is read; none is here
        saved_waf = ngx_http_waf_module.ctx_index;
        saved_gate = ngx_http_grpcgate_module.ctx_index;
        ngx_http_waf_module.ctx_index = 0;
        ngx_http_grpcgate_module.ctx_index = 1;
        conn.log = kwaf_test_log_object();
        r.connection = &conn;
        r.pool = pool;
        r.ctx = (void **) ngx_pcalloc(pool, sizeof(void *) * 2);
        r.main_conf = (void **) ngx_pcalloc(pool, sizeof(void *) * 2);
        rctx = (kwaf_request_ctx_t *) ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t));
        rctx->magic = KWAF_CTX_MAGIC;
        r.ctx[ngx_http_waf_module.ctx_index] = rctx;
    }

    void TearDown() override
    {
        ngx_http_waf_module.ctx_index = saved_waf;
        ngx_http_grpcgate_module.ctx_index = saved_gate;
        GrpcHoldTest::TearDown();
    }

    ngx_uint_t saved_waf = 0, saved_gate = 0;
    ngx_connection_t conn{};
    ngx_http_request_t r{};
    kwaf_request_ctx_t *rctx = nullptr;
};

TEST_F(GrpcVerdictTest, DecisionTable)
{
    struct Case {
        int64_t state, lm, pending, pending_clam, pending_icap;
        ngx_int_t want;
    } cases[] = {
        {KWAF_STATE_PASS, 0, 0, 0, 0, NGX_OK},
        {KWAF_STATE_SCORE, 0, 0, 0, 0, NGX_OK},
        {KWAF_STATE_RULE, 0, 0, 0, 0, NGX_HTTP_FORBIDDEN},
        {KWAF_STATE_ZEQ, 0, 0, 0, 0, NGX_HTTP_FORBIDDEN},
        {KWAF_STATE_AV, 0, 0, 0, 0, NGX_HTTP_FORBIDDEN},
        {KWAF_STATE_ANALYZER_FAIL, 0, 0, 0, 0, NGX_HTTP_FORBIDDEN},
        {KWAF_STATE_RULE, 1, 0, 0, 0, NGX_OK},          // learning mode only records
        {KWAF_STATE_PASS, 0, 1, 0, 0, NGX_AGAIN},       // zeq exchange open
        {KWAF_STATE_PASS, 0, 0, 1, 0, NGX_AGAIN},       // ClamAV
        {KWAF_STATE_PASS, 0, 0, 0, 1, NGX_AGAIN},       // ICAP
        {KWAF_STATE_RULE, 0, 1, 0, 0, NGX_AGAIN},       // verdict waits for the exchange
    };
    for (const Case &c : cases) {
        rctx->state = c.state;
        rctx->lm = c.lm;
        rctx->pending = c.pending;
        rctx->pending_clam = c.pending_clam;
        rctx->pending_icap = c.pending_icap;
        EXPECT_EQ(kwaf_grpc_hold_verdict(&r, &ctx), c.want)
            << "state " << c.state << " lm " << c.lm << " pending " << c.pending
            << "/" << c.pending_clam << "/" << c.pending_icap;
    }
}

TEST_F(GrpcVerdictTest, NoHostContextFailsTheCall)
{
    r.ctx[ngx_http_waf_module.ctx_index] = NULL;
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_grpc_hold_verdict(&r, &ctx), NGX_HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_NE(kwaf_test_log().find("[kwaf error nginx] Kestrova WAF: gRPC call without a WAF "
                                   "request context"), std::string::npos);
}

}  // namespace

namespace {

// Resuming a held call runs the phase handlers again; the content handler
// must keep the running upstream (a new one would end it and send another
// HEADERS block) and keep the request's reference count balanced.
TEST_F(GrpcVerdictTest, ContentHandlerRerunKeepsTheCall)
{
    r.main = &r;
    r.count = 1;

    ctx.request = &r;
    ctx.flags = KWAF_GRPC_STARTED | KWAF_GRPC_HEADERS_TAKEN;
    r.ctx[ngx_http_grpcgate_module.ctx_index] = &ctx;

    EXPECT_EQ(ngx_http_grpcgate_handler(&r), NGX_DONE);
    EXPECT_EQ(r.count, 2u);            // the content phase's NGX_DONE takes one back
    EXPECT_EQ(r.upstream, nullptr);    // no second upstream
    EXPECT_EQ(ctx.flags, KWAF_GRPC_STARTED | KWAF_GRPC_HEADERS_TAKEN);
}

}  // namespace
