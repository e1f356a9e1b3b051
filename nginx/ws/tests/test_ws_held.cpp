// Client bytes held back while messages wait for analyzers: the queue keeps
// arrival order, lets out only the prefix that belongs to no waiting message,
// and the client recv wrapper hands that prefix to the relay before anything
// newer (an end of stream included).
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// message engine contexts are only compared by address here
kwaf_request_ctx_t *const A = reinterpret_cast<kwaf_request_ctx_t *>(0x10);
// Like A, it only needs to be a distinct address. No test here dereferences it.
kwaf_request_ctx_t *const B = reinterpret_cast<kwaf_request_ctx_t *>(0x20);

// One step of a queue script. owner null marks bytes that belong to no waiting message, and a take
// compares what comes out against data.
struct Op {
    char kind;                 // 'h' hold, 'p' pass, 't' take (size), 'd' drop
    kwaf_request_ctx_t *owner;
    std::string data;          // bytes held / bytes expected from a take
    size_t size;               // room of a take
};

struct Case {
    const char *name;
    std::vector<Op> ops;
    size_t ready_after;        // kwaf_ws_held_ready at the end
    size_t bytes_after;        // held_bytes at the end
};

// Fills a buffer of the given room and trims it to the count kwaf_ws_take_held reports, so an
// empty result means nothing is ready.
std::string take(kwaf_ws_ctx_t *w, size_t size)
{
    std::string out(size, '\0');
    size_t n = kwaf_ws_take_held(w, reinterpret_cast<u_char *>(&out[0]), size);
    out.resize(n);
    return out;
}

class WsHeld : public NgxPoolTest {};

TEST_F(WsHeld, QueueKeepsOrderAndReleasesOnlyThePassedPrefix)
{
    // Trace for "the earlier pass lets out only up to the next waiting one": after A passes, the
    // free prefix is "M1x" (3 bytes). B still waits, so "M2y" stays and held_bytes ends at 3.
    const std::vector<Case> cases = {
        {"free bytes go at once", {{'h', nullptr, "abc", 0}, {'t', nullptr, "abc", 16}}, 0, 0},
        {"a waiting message holds itself and what came behind it",
         {{'h', A, "M1", 0}, {'h', nullptr, "ping", 0}, {'t', nullptr, "", 16}}, 0, 6},
        {"its pass lets both out, in order",
         {{'h', A, "M1", 0}, {'h', nullptr, "ping", 0}, {'p', A, "", 0},
          {'t', nullptr, "M1ping", 16}}, 0, 0},
        {"a later pass waits for the earlier message",
         {{'h', A, "M1", 0}, {'h', B, "M2", 0}, {'p', B, "", 0}, {'t', nullptr, "", 16},
          {'p', A, "", 0}, {'t', nullptr, "M1M2", 16}}, 0, 0},
        {"the earlier pass lets out only up to the next waiting one",
         {{'h', A, "M1", 0}, {'h', nullptr, "x", 0}, {'h', B, "M2", 0}, {'h', nullptr, "y", 0},
          {'p', A, "", 0}, {'t', nullptr, "M1x", 16}}, 0, 3},
        {"small room takes the prefix piece by piece",
         {{'h', nullptr, "abcdef", 0}, {'h', nullptr, "gh", 0}, {'t', nullptr, "abcd", 4},
          {'t', nullptr, "efgh", 4}, {'t', nullptr, "", 4}}, 0, 0},
        {"dropping forgets everything",
         {{'h', A, "M1", 0}, {'h', nullptr, "tail", 0}, {'d', nullptr, "", 0},
          {'p', A, "", 0}, {'t', nullptr, "", 16}}, 0, 0},
        {"ready counts the free prefix only",
         {{'h', nullptr, "ab", 0}, {'h', A, "M1", 0}, {'h', nullptr, "cd", 0}}, 2, 6},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kwaf_ws_ctx_t w;
        // A zeroed context is an empty queue. Every case starts from one and drops whatever is
        // left at the end.
        std::memset(&w, 0, sizeof(w));
        for (const Op &op : c.ops) {
            switch (op.kind) {
            case 'h':
                ASSERT_EQ(kwaf_ws_hold(&w, op.owner,
                                       reinterpret_cast<const u_char *>(op.data.data()),
                                       op.data.size()), NGX_OK);
                break;
            case 'p':
                kwaf_ws_pass_held(&w, op.owner);
                break;
            case 't':
                EXPECT_EQ(take(&w, op.size), op.data);
                break;
            case 'd':
                kwaf_ws_drop_held(&w);
                break;
            }
        }
        EXPECT_EQ(kwaf_ws_held_ready(&w), c.ready_after);
        EXPECT_EQ(w.held_bytes, c.bytes_after);
        // The head and tail pointers of the held list must be null together, or set together.
        EXPECT_EQ(w.held == nullptr, w.held_last == nullptr);
        kwaf_ws_drop_held(&w);
    }
}

// what the fake client socket hands out on each recv call ("" = end of stream)
std::vector<std::string> socket_data;
int recv_calls;

// Stands in for the client socket under the relay's recv wrapper. It hands out one queued string
// per call and truncates a string longer than size.
ssize_t fake_recv(ngx_connection_t *c, u_char *buf, size_t size)
{
    recv_calls++;
    if (socket_data.empty()) {
        // An empty script behaves like a socket with nothing to read.
        return NGX_AGAIN;
    }
    std::string s = socket_data.front();
    socket_data.erase(socket_data.begin());
    // An empty string marks end of stream: it sets eof, clears ready and returns 0, as a closed
    // socket's recv would.
    if (s.empty()) {
        c->read->eof = 1;
        c->read->ready = 0;
        return 0;
    }
    size_t n = s.size() < size ? s.size() : size;
    std::memcpy(buf, s.data(), n);
    return ssize_t(n);
}

int hook_calls;

// Counts reads that reach the request hook, so the tests can tell released bytes from bytes that
// were inspected again.
ngx_int_t hook_request(ngx_buf_t *, ngx_http_request_t *)
{
    hook_calls++;
    return NGX_OK;
}

ngx_int_t hook_response(ngx_buf_t *, kwaf_ws_ctx_t *, ngx_http_request_t *)
{
    return NGX_OK;
}

// Builds just enough of a request, client and upstream connection, events and 16-byte relay
// buffers for ngx_http_wsgate_relay_install to wire the client's recv through the held queue.
class WsHeldRelay : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        // Releasing a message posts the client read event, so the posted queue must be a valid
        // empty list first.
        ngx_queue_init(&ngx_posted_events);
        socket_data.clear();
        recv_calls = 0;
        hook_calls = 0;
        // The real hooks are saved here and put back in TearDown, since kwaf_ws_relay_hooks is
        // global and shared by every test.
        saved_hooks = kwaf_ws_relay_hooks;
        kwaf_ws_relay_hooks = {hook_request, hook_response, hook_response};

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
        // The context array has 256 slots. The module index set below must fall inside it for the
        // lookup to find wctx.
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
        // Each relay buffer holds 16 bytes. That bounds every relay_read and makes larger releases
        // come out in pieces.
        for (ngx_buf_t *b : {&u.buffer, &u.from_client}) {
            b->start = b->pos = b->last = static_cast<u_char *>(ngx_palloc(pool, 16));
            b->end = b->start + 16;
        }
        wctx = static_cast<kwaf_ws_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_ws_ctx_t)));
        wctx->upgrade = 1;
        ngx_http_wsgate_module.ctx_index = 7;
        r.ctx[ngx_http_wsgate_module.ctx_index] = wctx;
        ASSERT_EQ(ngx_http_wsgate_relay_install(&r, wctx), NGX_OK);
    }

    void TearDown() override
    {
        kwaf_ws_drop_held(wctx);
        kwaf_ws_relay_hooks = saved_hooks;
        NgxPoolTest::TearDown();
    }

    // Reads the way the relay does: through client.recv, now the installed wrapper, into the free
    // space of from_client. Only a positive count advances last.
    ssize_t relay_read()
    {
        ngx_buf_t *b = &u.from_client;
        ssize_t n = client.recv(&client, b->last, b->end - b->last);
        if (n > 0) {
            b->last += n;
        }
        return n;
    }

    // Returns what the last reads put in the buffer and empties it, so the next read has the full
    // 16 bytes again.
    std::string relayed()
    {
        std::string s((char *) u.from_client.pos, u.from_client.last - u.from_client.pos);
        u.from_client.pos = u.from_client.last = u.from_client.start;
        return s;
    }

    void hold(kwaf_request_ctx_t *owner, const char *s)
    {
        ASSERT_EQ(kwaf_ws_hold(wctx, owner, reinterpret_cast<const u_char *>(s), strlen(s)),
                  NGX_OK);
    }

    bool client_read_posted() { return client.read->posted; }

    kwaf_ws_relay_hooks_t saved_hooks;
    ngx_http_request_t r;
    ngx_http_upstream_t u;
    ngx_connection_t client, upc;
    ngx_buf_t header_in;
    ngx_event_t ev[4];
    kwaf_ws_ctx_t *wctx;
};

TEST_F(WsHeldRelay, ReleasedBytesComeBeforeAnyNewReadAndSkipTheHooks)
{
    hold(A, "MSG1");
    hold(nullptr, "ping");
    socket_data = {"new"};

    // the message still waits: the new read goes to the hooks, which (in the
    // real pipeline) queue it behind
    EXPECT_EQ(relay_read(), 3);
    EXPECT_EQ(recv_calls, 1);
    relayed();
    int hooks = hook_calls;

    // the verdict lets it pass: the read event is posted and the wrapper
    // hands the held bytes over, in pieces the buffer has room for
    kwaf_ws_release_message(&r, wctx, A);
    EXPECT_TRUE(client_read_posted());
    EXPECT_EQ(client.read->ready, 1u);
    int before = recv_calls;
    // All 8 held bytes fit in the 16-byte buffer, so a single read returns them in queue order.
    EXPECT_EQ(relay_read(), 8);
    EXPECT_EQ(relayed(), "MSG1ping");
    EXPECT_EQ(recv_calls, before);  // the socket was not read
    EXPECT_EQ(hook_calls, hooks);   // nor inspected again
    EXPECT_EQ(wctx->held, nullptr);
}

TEST_F(WsHeldRelay, EndOfStreamWaitsUntilTheHeldBytesWent)
{
    hold(A, "MSG1");
    socket_data = {""};
    // The end of stream is recorded in wctx->client_eof, and NGX_AGAIN is returned instead of 0,
    // so the relay keeps the request open while MSG1 is held.
    EXPECT_EQ(relay_read(), NGX_AGAIN);
    EXPECT_EQ(wctx->client_eof, 1u);
    EXPECT_EQ(client.read->eof, 0u);  // the relay must not end the request yet

    // nothing released: still no end, and the socket is not read again
    int before = recv_calls;
    EXPECT_EQ(relay_read(), NGX_AGAIN);
    EXPECT_EQ(recv_calls, before);

    kwaf_ws_release_message(&r, wctx, A);
    // Once released, MSG1 goes out first. Only the following read reports 0 and sets the client's
    // eof, so the end comes after the held bytes.
    EXPECT_EQ(relay_read(), 4);
    EXPECT_EQ(relayed(), "MSG1");
    EXPECT_EQ(relay_read(), 0);
    EXPECT_EQ(client.read->eof, 1u);
}

TEST_F(WsHeldRelay, NothingIsPostedWhileTheHeadWaitsOrTheConnectionCloses)
{
    hold(A, "MSG1");
    hold(B, "MSG2");
    // B is passed, but A is still at the head, so no byte is ready and no read event is posted.
    kwaf_ws_release_message(&r, wctx, B);
    EXPECT_FALSE(client_read_posted());
    EXPECT_EQ(kwaf_ws_held_ready(wctx), 0u);

    // With closing set, even releasing the head must not post a read.
    wctx->closing = 1;
    kwaf_ws_release_message(&r, wctx, A);
    EXPECT_FALSE(client_read_posted());
}

TEST_F(WsHeldRelay, AFullQueueStopsReadingTheClient)
{
    hold(A, "MSG1");
    // Pretends the queue is at its limit. The wrapper must then return NGX_AGAIN without calling
    // recv at all.
    wctx->held_bytes = KWAF_WS_HELD_MAX;
    socket_data = {"more"};
    EXPECT_EQ(relay_read(), NGX_AGAIN);
    EXPECT_EQ(recv_calls, 0);
    // Puts back the real count for the 4 held bytes of "MSG1", so the TearDown drop starts from a
    // count that matches the queue.
    wctx->held_bytes = 4;
}

}  // namespace

namespace {

// The ICAP request of a message: header lines in order, a preview chunk of
// at most the preview size, and the rest in the second buffer.
class WsIcapText : public NgxPoolTest {
protected:
    // Sets up a message context with its own pool, reached through slot 7 of the request's context
    // array, and an ICAP address and service for the request line and Host header.
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        std::memset(&r, 0, sizeof(r));
        std::memset(&mcf, 0, sizeof(mcf));
        std::memset(&url, 0, sizeof(url));
        r.pool = pool;
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 256));
        wctx = static_cast<kwaf_ws_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_ws_ctx_t)));
        m = static_cast<kwaf_request_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t)));
        // kwaf_create_pool reports through err. The message's ICAP text is built in the pool it
        // returns.
        u_char err = 0;
        m->pool = kwaf_create_pool(&err, pool);
        wctx->ctx = m;
        ngx_http_wsgate_module.ctx_index = 7;
        r.ctx[ngx_http_wsgate_module.ctx_index] = wctx;
        url.url = ngx_string("127.0.0.1:1344");
        url.host = ngx_string("127.0.0.1");
        mcf.icap_addr = &url;
        mcf.icap_service = ngx_string("/avscan");
    }

    std::string text(const ngx_str_t &s) { return std::string((char *) s.data, s.len); }

    ngx_http_request_t r;
    kwaf_main_conf_t mcf;
    ngx_url_t url;
    kwaf_ws_ctx_t *wctx;
    kwaf_request_ctx_t *m;
};

TEST_F(WsIcapText, PreviewAndRestFollowTheMessageSize)
{
    const std::string head =
        "RESPMOD icap://127.0.0.1:1344/avscan ICAP/1.0\r\n"
        "Host: 127.0.0.1\r\n"
        "User-Agent: Kestrova WAF\r\n"
        "Allow: 204\r\n";
    struct Row {
        size_t n;
        const char *preview_setting;
        std::string first_tail;   // after the header lines above
        std::string second;       // "" = no second buffer
    };
    std::string big(3000, 'x');
    // Worked numbers: with no preview setting, a 3000-byte message sends 0x400 = 1024 bytes in the
    // preview and 0x7b8 = 1976 in the second buffer, and 1024 + 1976 = 3000. res-body=24 is the
    // length of "Content-Length: 3000\r\n\r\n". A message that fits the preview ends with "0;
    // ieof" and gets no second buffer.
    const std::vector<Row> rows = {
        {3000, "", "Preview: 1024\r\nEncapsulated: res-hdr=0, res-body=24\r\n\r\n"
                   "Content-Length: 3000\r\n\r\n400\r\n" + big.substr(0, 1024) + "\r\n0\r\n\r\n",
         "7b8\r\n" + big.substr(0, 1976) + "\r\n0\r\n\r\n"},
        {5, "", "Preview: 5\r\nEncapsulated: res-hdr=0, res-body=21\r\n\r\n"
                "Content-Length: 5\r\n\r\n5\r\nxxxxx\r\n0; ieof\r\n\r\n", ""},
        {20, "16", "Preview: 16\r\nEncapsulated: res-hdr=0, res-body=22\r\n\r\n"
                   "Content-Length: 20\r\n\r\n10\r\n" + big.substr(0, 16) + "\r\n0\r\n\r\n",
         "4\r\nxxxx\r\n0\r\n\r\n"},
        {0, "", "Preview: 0\r\nEncapsulated: res-hdr=0, res-body=21\r\n\r\n\r\n", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.n);
        // The preview setting is read as text. An empty setting leads to the 1024-byte preview
        // seen in the 3000-byte row.
        mcf.icap_preview.data = (u_char *) row.preview_setting;
        mcf.icap_preview.len = std::strlen(row.preview_setting);
        ngx_str_t msg = { row.n, (u_char *) big.data() };
        ngx_str_t first, second;
        ASSERT_EQ(kwaf_ws_serial_icap_data(&r, &mcf, &msg, &first, &second), 0);
        EXPECT_EQ(text(first), head + row.first_tail);
        // A null second.data means no second buffer, which the row marks with an empty string.
        EXPECT_EQ(second.data ? text(second) : std::string(), row.second);
    }
}

}  // namespace
