// The relay's receive wrappers on hand-made connections: what the hooks see,
// what nginx's relay is told, and that an end asked for inside a hook never
// runs while the relay still holds the request.
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// what the fake socket hands out on each recv call
std::vector<std::string> socket_data;
int recv_calls;

ssize_t fake_recv(ngx_connection_t *c, u_char *buf, size_t size)
{
    recv_calls++;
    if (socket_data.empty()) {
        return NGX_AGAIN;
    }
    std::string s = socket_data.front();
    socket_data.erase(socket_data.begin());
    size_t n = s.size() < size ? s.size() : size;
    std::memcpy(buf, s.data(), n);
    return ssize_t(n);
}

enum class action { pass, drop_all, keep_new, finalize };

action hook_action;
std::vector<std::string> seen;   // "c:" or "u:" + the buffer's bytes
std::vector<std::string> calls;  // hook names in call order

void act(ngx_buf_t *b, ngx_http_request_t *r, size_t n_new)
{
    switch (hook_action) {
    case action::pass:
        break;
    case action::drop_all:
        b->pos = b->last = b->start;
        break;
    case action::keep_new:
        b->last -= n_new;
        break;
    case action::finalize:
        ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
        break;
    }
}

size_t last_new;

ngx_int_t hook_request(ngx_buf_t *b, ngx_http_request_t *r)
{
    calls.push_back("request");
    seen.push_back("c:" + std::string((char *) b->pos, b->last - b->pos));
    act(b, r, last_new);
    return NGX_OK;
}

ngx_int_t hook_response(ngx_buf_t *b, kwaf_ws_ctx_t *, ngx_http_request_t *r)
{
    calls.push_back("response");
    seen.push_back("u:" + std::string((char *) b->pos, b->last - b->pos));
    act(b, r, last_new);
    return NGX_OK;
}

ngx_int_t hook_upstream(ngx_buf_t *, kwaf_ws_ctx_t *, ngx_http_request_t *)
{
    calls.push_back("upstream");
    return NGX_OK;
}

class WsRelay : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        ngx_queue_init(&ngx_posted_events);
        socket_data.clear();
        seen.clear();
        calls.clear();
        recv_calls = 0;
        hook_action = action::pass;
        saved_hooks = kwaf_ws_relay_hooks;
        kwaf_ws_relay_hooks = {hook_request, hook_response, hook_upstream};

        std::memset(&r, 0, sizeof(r));
        std::memset(&u, 0, sizeof(u));
        std::memset(&client, 0, sizeof(client));
        std::memset(&upc, 0, sizeof(upc));
        std::memset(&header_in, 0, sizeof(header_in));
        std::memset(ev, 0, sizeof(ev));
        for (ngx_event_t &e : ev) {
            e.log = kwaf_test_log_object();
        }

        r.pool = pool;
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 256));
        r.connection = &client;
        r.upstream = &u;
        r.header_in = &header_in;
        r.main = &r;

        for (ngx_connection_t *c : {&client, &upc}) {
            c->data = &r;
            c->log = kwaf_test_log_object();
            c->recv = fake_recv;
        }
        client.read = &ev[0];
        client.write = &ev[1];
        upc.read = &ev[2];
        upc.write = &ev[3];
        u.peer.connection = &upc;

        for (ngx_buf_t *b : {&u.buffer, &u.from_client}) {
            b->start = b->pos = b->last = static_cast<u_char *>(ngx_palloc(pool, 16));
            b->end = b->start + 16;
        }

        wctx = static_cast<kwaf_ws_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_ws_ctx_t)));
        wctx->upgrade = 1;
        // inspected connections are those of hosts on kwaf_ws_hosts: every host here
        std::memset(&mcf, 0, sizeof(mcf));
        mcf.ws_hosts = ngx_array_create(pool, 1, sizeof(kwaf_host_entry_t));
        auto *any = static_cast<kwaf_host_entry_t *>(ngx_array_push(mcf.ws_hosts));
        std::memset(any, 0, sizeof(*any));
        any->is_pattern = 1;
        any->host = ngx_string("*");
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, 8 * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = &mcf;
        // nginx numbers the module when it loads it; here it is never loaded
        ngx_http_wsgate_module.ctx_index = 7;
        r.ctx[ngx_http_wsgate_module.ctx_index] = wctx;
    }

    void TearDown() override
    {
        kwaf_ws_relay_hooks = saved_hooks;
        NgxPoolTest::TearDown();
    }

    // as nginx's relay calls recv: into the room after last
    ssize_t relay_read(ngx_connection_t *c, ngx_buf_t *b)
    {
        ssize_t n = c->recv(c, b->last, b->end - b->last);
        if (n > 0) {
            b->last += n;
        }
        return n;
    }

    static std::string held(const ngx_buf_t &b)
    {
        return std::string((char *) b.pos, b.last - b.pos);
    }

    size_t posted_count()
    {
        size_t n = 0;
        for (ngx_queue_t *q = ngx_queue_head(&ngx_posted_events);
             q != ngx_queue_sentinel(&ngx_posted_events); q = ngx_queue_next(q))
        {
            n++;
        }
        return n;
    }

    kwaf_ws_relay_hooks_t saved_hooks;
    ngx_http_request_t r;
    ngx_http_upstream_t u;
    ngx_connection_t client, upc;
    ngx_buf_t header_in;
    ngx_event_t ev[4];
    kwaf_ws_ctx_t *wctx;
    kwaf_main_conf_t mcf;
};

TEST_F(WsRelay, HooksSeeTheWholeBufferAndBytesPassUnchanged)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    EXPECT_EQ(client.recv, ngx_http_wsgate_client_recv);
    EXPECT_EQ(upc.recv, ngx_http_wsgate_upstream_recv);

    // three unsent bytes from an earlier read come first
    std::memcpy(u.from_client.last, "abc", 3);
    u.from_client.last += 3;
    socket_data = {"defg"};
    last_new = 4;
    EXPECT_EQ(relay_read(&client, &u.from_client), 4);
    EXPECT_EQ(held(u.from_client), "abcdefg");

    socket_data = {"XYZ"};
    EXPECT_EQ(relay_read(&upc, &u.buffer), 3);
    EXPECT_EQ(held(u.buffer), "XYZ");

    EXPECT_EQ(seen, (std::vector<std::string>{"c:abcdefg", "u:XYZ"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"request", "response", "upstream"}));
    EXPECT_EQ(posted_count(), 0u);
}

TEST_F(WsRelay, KeptOrDroppedBytesWaitWithoutEndOfStream)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);

    struct { action a; std::string before; std::string in; std::string after; } cases[] = {
        {action::drop_all, "ab", "cd", ""},
        {action::keep_new, "ab", "cd", "ab"},
    };

    for (const auto &c : cases) {
        ngx_queue_init(&ngx_posted_events);
        ngx_buf_t *b = &u.from_client;
        b->pos = b->last = b->start;
        std::memcpy(b->last, c.before.data(), c.before.size());
        b->last += c.before.size();
        client.read->ready = 1;
        upc.write->ready = 1;
        client.read->posted = 0;
        upc.write->posted = 0;

        hook_action = c.a;
        last_new = c.in.size();
        socket_data = {c.in};
        // 0 would read as the client's end of stream
        EXPECT_EQ(relay_read(&client, b), NGX_AGAIN);
        EXPECT_EQ(held(*b), c.after);
        // the relay is woken to read on, and to send what it still holds
        EXPECT_TRUE(client.read->posted);
        EXPECT_EQ(bool(upc.write->posted), !c.after.empty());
    }
}

TEST_F(WsRelay, EndInsideAHookWaitsUntilTheRelayHasReturned)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);

    // stock cleanup slot that a real end would clear
    ngx_http_cleanup_pt cleanup_slot = reinterpret_cast<ngx_http_cleanup_pt>(0x1);
    u.cleanup = &cleanup_slot;

    hook_action = action::finalize;
    socket_data = {"hello", "more"};
    last_new = 5;
    EXPECT_EQ(relay_read(&upc, &u.buffer), NGX_AGAIN);

    // nothing was released under the relay's feet
    EXPECT_EQ(u.peer.connection, &upc);
    EXPECT_EQ(u.cleanup, &cleanup_slot);
    EXPECT_TRUE(wctx->relay.finalizing);
    EXPECT_EQ(wctx->relay.finalize_rc, NGX_ERROR);
    // kwaf_process_upstream is not called after the end
    EXPECT_EQ(calls, (std::vector<std::string>{"response"}));
    EXPECT_TRUE(wctx->relay.finalize_ev.posted);
    EXPECT_EQ(posted_count(), 1u);

    // a second end asked for meanwhile is not queued twice
    wctx->relay.in_hook = 1;
    ngx_http_upstream_finalize_request(&r, &u, NGX_HTTP_GATEWAY_TIME_OUT);
    wctx->relay.in_hook = 0;
    EXPECT_EQ(posted_count(), 1u);
    EXPECT_EQ(wctx->relay.finalize_rc, NGX_ERROR);

    // no further bytes are read or shown to the hooks in either direction
    int before = recv_calls;
    EXPECT_EQ(relay_read(&client, &u.from_client), NGX_AGAIN);
    EXPECT_EQ(relay_read(&upc, &u.buffer), NGX_AGAIN);
    EXPECT_EQ(recv_calls, before);
    EXPECT_EQ(calls.size(), 1u);

    // the request going first takes the posted end with it
    ngx_destroy_pool(pool);
    pool = nullptr;
    EXPECT_EQ(posted_count(), 0u);
}

TEST_F(WsRelay, PostedEndAfterNginxEndedTheRequestDoesNothing)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    ngx_http_cleanup_pt cleanup_slot = reinterpret_cast<ngx_http_cleanup_pt>(0x1);
    u.cleanup = &cleanup_slot;

    hook_action = action::finalize;
    socket_data = {"bye"};
    EXPECT_EQ(relay_read(&client, &u.from_client), NGX_AGAIN);
    ASSERT_TRUE(wctx->relay.finalize_ev.posted);

    // nginx's relay saw an end of stream and finished the request first
    u.cleanup = nullptr;
    ngx_delete_posted_event(&wctx->relay.finalize_ev);
    wctx->relay.finalize_ev.handler(&wctx->relay.finalize_ev);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(u.peer.connection, &upc);
    EXPECT_EQ(posted_count(), 0u);
}

TEST_F(WsRelay, BytesBehindTheUpgradeRequestPassTheHook)
{
    u_char early[] = "early-frame";
    header_in.start = header_in.pos = early;
    header_in.last = header_in.end = early + 11;

    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"c:early-frame"}));
    EXPECT_EQ(held(header_in), "early-frame");

    // ended by the hook: none of it goes upstream
    WsRelay::TearDown();
    WsRelay::SetUp();
    header_in.start = header_in.pos = early;
    header_in.last = header_in.end = early + 11;
    u_char *slot[1];
    u.cleanup = reinterpret_cast<ngx_http_cleanup_pt *>(slot);
    hook_action = action::finalize;
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    EXPECT_EQ(header_in.pos, header_in.last);
    EXPECT_TRUE(wctx->relay.finalizing);
}

TEST_F(WsRelay, OtherReadsAndEndsOfStreamPassUntouched)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);

    // a read that does not land at the relay buffer's end (lingering close)
    u_char elsewhere[8];
    socket_data = {"zz"};
    EXPECT_EQ(client.recv(&client, elsewhere, sizeof(elsewhere)), 2);

    // end of stream and "nothing yet" reach the relay as they are
    EXPECT_EQ(relay_read(&client, &u.from_client), NGX_AGAIN);
    EXPECT_TRUE(seen.empty());

    // after the upstream side is gone no hook runs
    u.peer.connection = nullptr;
    socket_data = {"late"};
    EXPECT_EQ(relay_read(&client, &u.from_client), 4);
    EXPECT_TRUE(seen.empty());
}

TEST_F(WsRelay, HostsOffTheInspectedListsAreRelayedWithoutHooks)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);

    struct { bool ws_hosts; bool wl_any; bool bypass; bool hooked; } cases[] = {
        {true, false, false, true},
        {false, false, false, false},   // no kwaf_ws_hosts: nothing is inspected
        {true, true, false, false},     // on kwaf_wl_hosts as well
        {true, false, true, false},     // kwaf_bypass_all
    };
    ngx_array_t *inspected = mcf.ws_hosts;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.ws_hosts << k.wl_any << k.bypass);
        seen.clear();
        mcf.ws_hosts = k.ws_hosts ? inspected : nullptr;
        mcf.wl_hosts = k.wl_any ? inspected : nullptr;
        mcf.bypass_all = k.bypass;
        u.from_client.pos = u.from_client.last = u.from_client.start;
        socket_data = {"abc"};
        EXPECT_EQ(relay_read(&client, &u.from_client), 3);
        EXPECT_EQ(held(u.from_client), "abc");
        EXPECT_EQ(seen.size(), k.hooked ? 1u : 0u);
    }
}

}  // namespace

namespace {

TEST_F(WsRelay, AConnectionThatKeepsSendingLetsOthersGoFirst)
{
    ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    client.read->ready = 1;

    // inspected reads in a row, each sent on at once
    size_t taken = 0;
    while (taken < KWAF_WS_RELAY_SLICE) {
        socket_data = {std::string(16, 'x')};
        ASSERT_EQ(relay_read(&client, &u.from_client), 16);
        u.from_client.pos = u.from_client.last = u.from_client.start;
        taken += 16;
    }
    EXPECT_EQ(posted_count(), 0u);

    // the slice is used up: the socket is not read now, the read comes back
    // as a posted event behind what is ready
    int calls_before = recv_calls;
    socket_data = {"more"};
    EXPECT_EQ(relay_read(&client, &u.from_client), NGX_AGAIN);
    EXPECT_EQ(recv_calls, calls_before);
    EXPECT_TRUE(client.read->posted);
    EXPECT_TRUE(client.read->ready);

    // then it goes on; the other direction has a slice of its own
    ngx_delete_posted_event(client.read);
    EXPECT_EQ(relay_read(&client, &u.from_client), 4);
    socket_data = {"up"};
    EXPECT_EQ(relay_read(&upc, &u.buffer), 2);
}

}  // namespace
