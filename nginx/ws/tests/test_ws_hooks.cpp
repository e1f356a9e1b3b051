// The inspection context and the Upgrade test that decides whether a
// connection is inspected as WebSocket.
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include <cstring>

namespace {

// Fixture that gives the context functions a zeroed request and connection on the test pool, with
// slots for module contexts and main configurations, so both lookups work without a running
// server.
class WsHooks : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        // Zeroing both structs means every header pointer and context slot the code reads starts
        // out null, not left over from an earlier test.
        std::memset(&r, 0, sizeof(r));
        std::memset(&c, 0, sizeof(c));
        c.log = kwaf_test_log_object();
        r.pool = pool;
        r.connection = &c;
        // Sixteen slots, so the module index pinned on the next line (3) falls inside the array.
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 16));
        ngx_http_wsgate_module.ctx_index = 3;

        // the host's main configuration: contexts are made only beside it
        std::memset(&mcf, 0, sizeof(mcf));
        // -1 and NGX_CONF_UNSET mark the request-id and final variables as absent, so nothing
        // tries to read a variable this bare request cannot supply.
        mcf.request_id_var = -1;
        mcf.final_var = mcf.final_var_block = NGX_CONF_UNSET;
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 16));
        // Context creation finds the main configuration through the firewall module's slot, so it
        // must be filled before any context is made.
        r.main_conf[ngx_http_waf_module.ctx_index] = &mcf;
    }

    // Sets or removes the request's Upgrade header. A null value leaves no header at all, which is
    // a different case from an empty value.
    void set_upgrade(const char *value)
    {
        if (value == nullptr) {
            r.headers_in.upgrade = nullptr;
            return;
        }
        std::memset(&upgrade, 0, sizeof(upgrade));
        upgrade.key = ngx_string("Upgrade");
        // The header points at the caller's string without copying it. The string literals in the
        // cases outlive every check.
        upgrade.value.data = (u_char *) value;
        upgrade.value.len = std::strlen(value);
        r.headers_in.upgrade = &upgrade;
    }

    ngx_http_request_t r;
    ngx_connection_t c;
    ngx_table_elt_t upgrade;
    kwaf_main_conf_t mcf;
};

TEST_F(WsHooks, OnlyAWebSocketUpgradeCounts)
{
    // An rc of 0 means the connection is taken as WebSocket and -1 means it is not. The accepted
    // values show that the token matches in any letter case, anywhere in a comma list, with spaces
    // around it, and with a "/version" suffix. The refused ones show that it must be a whole
    // token: a longer word, a split word, a prefix, or another product's path does not count.
    struct { const char *value; ngx_int_t rc; } cases[] = {
        {"websocket", 0},
        {"WebSocket", 0},
        {"WEBSOCKET", 0},
        {"h2c, websocket", 0},
        {"websocket, h2c", 0},
        {"  websocket  ", 0},
        {"websocket/13", 0},
        {nullptr, -1},
        {"", -1},
        {"h2c", -1},
        {"websocketx", -1},
        {"xwebsocket", -1},
        {"web socket", -1},
        {"websock", -1},
        {"foo/websocket", -1},
    };

    for (const auto &k : cases) {
        // The null case cannot be printed, so it is traced as "(none)".
        SCOPED_TRACE(k.value ? k.value : "(none)");
        set_upgrade(k.value);
        EXPECT_EQ(kwaf_check_upgrade_request(&r), k.rc);
    }
}

TEST_F(WsHooks, ContextMadeOnceWithItsStartValues)
{
    set_upgrade("websocket");
    kwaf_create_ws_rctx(&r);

    auto *wctx = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module));
    ASSERT_NE(wctx, nullptr);
    // The response side starts as if between messages (final fragment seen, frame done), with no
    // close under way and both byte counters at zero.
    EXPECT_EQ(wctx->upgrade, 1u);
    EXPECT_EQ(wctx->resp_fin, 1u);
    EXPECT_EQ(wctx->resp_frame_done, 1u);
    EXPECT_EQ(wctx->closing, 0u);
    EXPECT_EQ(wctx->pending, 0u);
    EXPECT_EQ(wctx->bytes_c2u + wctx->bytes_u2c, 0u);

    // a second call (a retry with the next peer) keeps the first context
    set_upgrade("h2c");
    // A second call must keep the first context and its upgrade flag: once a context exists, the
    // Upgrade header is not read again.
    kwaf_create_ws_rctx(&r);
    EXPECT_EQ(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module), wctx);
    EXPECT_EQ(wctx->upgrade, 1u);

    // without an Upgrade header the context is still made, not for inspection
    r.ctx[ngx_http_wsgate_module.ctx_index] = nullptr;
    set_upgrade(nullptr);
    kwaf_create_ws_rctx(&r);
    wctx = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module));
    ASSERT_NE(wctx, nullptr);
    // The context exists but its upgrade flag is 0, since there was no header to test.
    EXPECT_EQ(wctx->upgrade, 0u);
}

}  // namespace
