// Client messages and server messages of an inspected connection, on a
// request with the engine's own rule matching: frames split across reads,
// control frames, decoding, the verdict and the close frames both sides get;
// and the pieces on their own (decoder, inflater, reason templates, timers,
// the response window).
#include "../../engine/tests/test_zones_fixture.h"
#include "../kwaf_ws_ctx.h"
#include "../kwaf_ws_frame.h"
#include "kwaf_botcheck.h"
#include "kwaf_ext.h"

#include "ws_test_frames.h"

#include <string>
#include <vector>

namespace {

// Everything the code under test writes to each side. SetUp and reconnect clear both, so each
// assertion sees only its own writes.
std::string client_got, upstream_got;

// Send handler for the client connection: it records the bytes and reports all of them as written,
// so no partial-write path is taken.
ssize_t to_client(ngx_connection_t *, u_char *buf, size_t size)
{
    client_got.append((const char *) buf, size);
    return ssize_t(size);
}

// Upstream counterpart of to_client, reached through u.peer.connection.
ssize_t to_upstream(ngx_connection_t *, u_char *buf, size_t size)
{
    upstream_got.append((const char *) buf, size);
    return ssize_t(size);
}

using ws_test::deflate_message;
using ws_test::frame;
using ws_test::server_frame;

// Fixture for an inspected WebSocket request on host example.test. Rule 50010 scores 8 for "union
// select" in BODY against block scores of 8, so one hit is enough to block. Every host is listed
// for inspection.
class WsMessage : public ZoneTest {
protected:
    void SetUp() override
    {
        ZoneTest::SetUp();
        // Blocking arms the connection's close timer, which needs the timer tree. TearDown checks
        // that no such timer is left set.
        ngx_event_timer_init(kwaf_test_log_object());
        client_got.clear();
        upstream_got.clear();
        server("example.test");

        // The original index is restored in TearDown, because other tests in the binary use the
        // module's own index.
        saved_ws_index = ngx_http_wsgate_module.ctx_index;
        ngx_http_wsgate_module.ctx_index = 1;
        auto **slots = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 4));
        // Slot 0 keeps the request context made by ZoneTest. The assertion at the end of SetUp
        // shows that making the WebSocket context leaves it there.
        slots[0] = ctx;
        r.ctx = slots;
        std::memset(&wmcf, 0, sizeof(wmcf));
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 4));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        r.main_conf[ngx_http_wsgate_module.ctx_index] = &wmcf;
        // With no location configuration, the reason template chosen is block_response_00 (checked
        // in ReasonTemplatesExpand).
        r.loc_conf = nullptr;
        r.main = &r;
        r.method_name = str("GET");

        mcf->request_id_var = -1;
        // no variables in this request: as the host leaves unset ones
        mcf->final_var = mcf->final_var_block = NGX_CONF_UNSET;
        mcf->cookie_var = mcf->ua_var = mcf->referer_var = NGX_CONF_UNSET;
        // One 50010 hit (score 8) reaches both block scores. The analyzer threshold stays at 1000
        // unless a test lowers it.
        mcf->rule_block_score = 8;
        mcf->total_block_score = 8;
        mcf->zeq_score = 1000;
        mcf->ws_hosts = ngx_array_create(pool, 1, sizeof(kwaf_host_entry_t));
        auto *any = static_cast<kwaf_host_entry_t *>(ngx_array_push(mcf->ws_hosts));
        std::memset(any, 0, sizeof(*any));
        // A single "*" pattern entry puts every host on the inspection list.
        // HostsOffTheListsAreNotInspected removes the list to get NGX_DECLINED.
        any->is_pattern = 1;
        any->host = str("*");
        add_rule({ "ID:50010", "SC:$SQL:8", "P:union select", "Z:BODY" });
        // The BODY zone's rule list is taken from the fixture's rules after the rule is added.
        // Tests that add rules set it again.
        mcf->rl_rules[KWAF_ZI_BODY] = rules;

        std::memset(&upgrade, 0, sizeof(upgrade));
        upgrade.key = str("Upgrade");
        // The value "websocket" makes kwaf_create_ws_rctx mark the context for inspection (upgrade
        // = 1).
        upgrade.value = str("websocket");
        r.headers_in.upgrade = &upgrade;

        std::memset(&u, 0, sizeof(u));
        std::memset(&upc, 0, sizeof(upc));
        // The close frame sent upstream on a block goes out through this connection, so it lands
        // in upstream_got.
        upc.send = to_upstream;
        upc.log = kwaf_test_log_object();
        u.peer.connection = &upc;
        r.upstream = &u;
        conn.send = to_client;

        // The context is made only after the main configuration is complete, because creation
        // reads it.
        kwaf_create_ws_rctx(&r);
        w = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->ctx, nullptr);
        // the upgrade request's context stays in the host's slot
        ASSERT_EQ(r.ctx[0], ctx);
        // The log is emptied so that each test's searches see only lines from its own reads.
        kwaf_test_log_clear();
    }

    void TearDown() override
    {
        // the pool cleanup, while the module's slot is still ours
        kwaf_free_ws_rctx(&r);
        // After the context is freed, no close timer may still be armed and the inflater must have
        // been released.
        EXPECT_FALSE(w && w->close_timer && w->close_timer->timer_set);
        EXPECT_EQ(w ? w->inflater : nullptr, nullptr);
        // The WebSocket slot is emptied before ZoneTest tears down the request.
        r.ctx[ngx_http_wsgate_module.ctx_index] = nullptr;
        ngx_http_wsgate_module.ctx_index = saved_ws_index;
        ZoneTest::TearDown();
    }

    // one relay read: the bytes land behind what the buffer holds
    std::string read(const std::string &bytes)
    {
        // as large as the read, as a relay buffer may be configured
        if (buf.start == nullptr || size_t(buf.end - buf.start) < bytes.size()) {
            // At least 2 MiB, so the 1 MiB pieces sent by MessagePastTheCapSaysItsSizeOnce fit. A
            // larger read gets a buffer of its own size. The old buffer stays in the pool.
            size_t size = std::max<size_t>(1 << 21, bytes.size());
            buf.start = buf.pos = buf.last = static_cast<u_char *>(ngx_palloc(pool, size));
            buf.end = buf.start + size;
        }
        // Each call resets pos and last, so the buffer holds only this read. Bytes kept from an
        // earlier read are held by the connection context, not by this buffer.
        buf.pos = buf.last = buf.start;
        ngx_memcpy(buf.last, bytes.data(), bytes.size());
        buf.last += bytes.size();
        // The returned bytes are what is left between pos and last: what the relay would pass on.
        // An empty string means the whole read was dropped.
        rc = kwaf_process_request(&buf, &r);
        return std::string((const char *) buf.pos, size_t(buf.last - buf.pos));
    }

    // The expected server-to-client close frame: 0x88 (final, close opcode), an unmasked length
    // byte, the status in big-endian order, then the reason. For "request blocked" (15 bytes) and
    // 1008, that is length 17 followed by 0x03 0xF0. The one-byte length only works for reasons up
    // to 123 bytes.
    static std::string close_to_client(const std::string &reason, unsigned status = 1008)
    {
        return std::string("\x88") + char(reason.size() + 2) + char(status >> 8)
               + char(status & 0xff) + reason;
    }

    // a new connection of the same upgrade request (its state from scratch)
    void reconnect()
    {
        // The request state is cleared so the new connection does not inherit a block. The old
        // context is freed and its slot emptied, because creation keeps any context it finds.
        ctx->state = 0;
        kwaf_free_ws_rctx(&r);
        r.ctx[ngx_http_wsgate_module.ctx_index] = nullptr;
        kwaf_create_ws_rctx(&r);
        w = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module));
        ASSERT_NE(w, nullptr);
        client_got.clear();
        upstream_got.clear();
        kwaf_test_log_clear();
    }

    // the server's 101 accepted permessage-deflate
    void negotiate_deflate()
    {
        ngx_table_elt_t h{};
        h.key = str("Sec-WebSocket-Extensions");
        h.value = str("permessage-deflate; client_max_window_bits=15");
        // The header is handled as if it came in the server's 101 response. Accepting
        // permessage-deflate sets w->deflate and creates the client-side inflater.
        kwaf_process_header(&r, h);
        ASSERT_TRUE(w->deflate);
        ASSERT_NE(w->inflater, nullptr);
    }

    ngx_uint_t saved_ws_index = 0;
    ngx_http_wsgate_main_conf_t wmcf;
    ngx_table_elt_t upgrade;
    ngx_http_upstream_t u;
    ngx_connection_t upc;
    kwaf_ws_ctx_t *w = nullptr;
    ngx_buf_t buf{};
    ngx_int_t rc = 0;
};

TEST_F(WsMessage, CleanMessagesPassInTheSameRead)
{
    // The payloads are: a text frame, a 70000-byte binary frame (past 65535, so it needs the
    // longest header length form), a ping before a text frame, and three frames in one read. Each
    // read must come back unchanged.
    for (std::string bytes : { frame("hello"), frame(std::string(70000, 'x'), 0x82),
                               frame("ping", 0x89) + frame("hello again"),
                               frame("a") + frame("b") + frame("c") })
    {
        EXPECT_EQ(read(bytes), bytes);
        EXPECT_EQ(rc, NGX_OK);
    }
    EXPECT_EQ(client_got, "");
    EXPECT_EQ(upstream_got, "");
    EXPECT_EQ(w->closing, 0u);
    // fragments stays 0 because every frame here is final.
    EXPECT_EQ(w->fragments, 0u);
}

TEST_F(WsMessage, BlockedMessageClosesBothSidesBehindWhatPassed)
{
    // before: what passed in front of it in the read, and still goes
    struct { std::string name; std::string bytes; std::string before; } cases[] = {
        { "plain", frame("1 union select pw") },
        { "escaped twice", frame("1 union%2520select pw") },
        { "overlong and zero width", frame("1 un%e2%80%8bion select") },
        { "behind a ping", frame("p", 0x89) + frame("union select"), frame("p", 0x89) },
        { "behind a clean message", frame("fine") + frame("union select"), frame("fine") },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        client_got.clear();
        upstream_got.clear();
        w->closing = 0;
        w->pending = 0;
        kwaf_test_log_clear();

        // The whole read is dropped, including the frames that passed. Those go to upstream
        // directly, in front of the close frame.
        EXPECT_EQ(read(k.bytes), "");
        EXPECT_EQ(client_got, close_to_client("request blocked"));
        // Six bytes after the passed frames: a masked close frame with an empty payload is 0x88
        // 0x80 plus a four-byte mask key.
        ASSERT_EQ(upstream_got.size(), k.before.size() + 6);
        EXPECT_EQ(upstream_got.substr(0, k.before.size()), k.before);
        EXPECT_EQ(upstream_got.substr(k.before.size(), 2), "\x88\x80");
        EXPECT_EQ(w->closing, 1u);
        EXPECT_EQ(w->pending, 3u);
        // The close timer is armed when the block happens.
        EXPECT_TRUE(w->close_timer->timer_set);
        EXPECT_NE(kwaf_test_log().find("Kestrova WAF: the request req-1 blocked by rule ID 50010 "
                                       "in zone BODY"), std::string::npos)
            << kwaf_test_log();
    }
}

// Unmasking learns whether a frame holds a URL escape; that is only the
// message's answer for a message of one uncompressed frame. An escaped
// attack is found wherever it lies against the unmasking's vectors and
// whatever the frame it came in says.
TEST_F(WsMessage, EscapedAttackIsFoundWhateverTheUnmaskingLearnt)
{
    // Places the text after `before` letters 'a' and before `after` letters 'b'. This moves the
    // escape to different offsets against the unmasking's vectors.
    auto padded = [](size_t before, const std::string &text, size_t after) {
        return std::string(before, 'a') + text + std::string(after, 'b');
    };
    std::string plain_tail = std::string(400, 'z');
    ws_test::Deflater d(false);
    std::string deflated = d.message(padded(300, "1 union%20select 2", 300));
    // a clean message that deflates to more than a few vectors of bytes
    std::string noise;
    // A fixed-seed linear congruential sequence gives the same 2000 letters on every run. Such
    // letters compress poorly, so the deflated payload stays long.
    for (uint32_t seed = 99; noise.size() < 2000;) {
        seed = seed * 1103515245u + 12345u;
        noise += (char) ('a' + (seed >> 16) % 26);
    }
    ws_test::Deflater d2(false);
    std::string deflated_clean = d2.message(noise);
    struct { std::string name; std::vector<std::string> reads; bool blocked; } cases[] = {
        { "escape across the first vectors", { frame(padded(60, "union%20select", 400)) }, true },
        { "escape in the last vector", { frame(padded(500, "union%20select", 0)) }, true },
        // 257 bytes: the '%' in the last vector, without two bytes past it
        { "escape in a vector left to the finder", { frame(padded(243, "union%20select", 0)) },
          true },
        { "escape in an earlier fragment, the last plain and long",
          { frame("1 union%20", 0x01) + frame("select " + plain_tail, 0x80) }, true },
        { "escape spelled across fragments",
          { frame("1 union%2", 0x01) + frame("0select " + plain_tail, 0x80) }, true },
        { "frame held across reads",
          { frame(padded(300, "union%20select", 300)).substr(0, 100),
            frame(padded(300, "union%20select", 300)).substr(100) }, true },
        { "compressed", { frame(deflated, 0xC1) }, true },
        { "compressed, clean", { frame(deflated_clean, 0xC1) }, false },
        { "clean, '%' without digits", { frame(padded(300, "union%%select %zz", 300)) }, false },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reconnect();
        // Cases are picked out by their name prefix. Compressed frames (0xC1) would be a protocol
        // error without negotiation.
        if (k.name.rfind("compressed", 0) == 0) {
            negotiate_deflate();
        }
        std::string passed;
        for (const std::string &bytes : k.reads) {
            passed += read(bytes);
        }
        std::string all;
        for (const std::string &bytes : k.reads) {
            all += bytes;
        }
        // A blocked message closes the connection. A clean one must have been relayed byte for
        // byte across all its reads.
        EXPECT_EQ(w->closing, k.blocked ? 1u : 0u);
        if (k.blocked) {
            EXPECT_EQ(client_got, close_to_client("request blocked"));
            EXPECT_NE(kwaf_test_log().find("blocked by rule ID 50010 in zone BODY"),
                      std::string::npos) << kwaf_test_log();
        } else {
            EXPECT_EQ(passed, all);
        }
    }
}

// A message of one frame is cleaned while it is unmasked: what the cleaning
// brings together is found, in the vectors and in the tail, and so is an
// attack in \u00XX escapes that the cleaning makes whole (its hits are
// scored for the analyzer, here from a score of 1 on).
TEST_F(WsMessage, AttacksTheCleaningBringsTogetherAreFound)
{
    // Padding that holds every byte value, so control, C1 and high bytes surround the text. '%'
    // and '\\' become '.' so the padding adds no escapes of its own.
    std::string all;    // every byte value but '%' and '\\'
    for (int c = 0; c < 256; c++) {
        all += (char) (c == '%' || c == '\\' ? '.' : c);
    }
    mcf->zeq_score = 1;
    struct { std::string name; std::string text; bool blocked, u16; } cases[] = {
        { "control byte inside", "1 union\x01 select 2", true, false },
        { "zero width inside", "1 union\xe2\x80\x8b select 2", true, false },
        { "C1 control inside", "1 union\xc2\x80 select 2", true, false },
        { "\\u00XX escapes", "1 \\u0075nion\\u0020select 2", false, true },
        { "\\u00XX escape made whole by the cleaning", "1 \\\x01u0075nion select 2", false,
          true },
        { "a '\\' that stays apart", "1 \\]u0075nion select 2", false, false },
        { "URL escape, decoded first", "1 union%20sel\x01" "ect 2", true, false },
    };
    for (const auto &k : cases) {
        for (size_t before : { (size_t) 10, (size_t) 300 }) {
            for (size_t after : { (size_t) 0, (size_t) 300 }) {
                // A binary frame (0x82). Its payload is at least 266 bytes, so the masked header
                // is 8 bytes: 2 base bytes, a 2-byte length and a 4-byte mask key.
                std::string f = frame(all.substr(0, before) + k.text + all.substr(0, after)
                                      + all, 0x82);
                // in one read, and held from a first read cut in the header,
                // after it and in the payload
                for (size_t cut : { (size_t) 0, (size_t) 1, (size_t) 8, f.size() / 2 }) {
                    SCOPED_TRACE(k.name + " after " + std::to_string(before) + " bytes, "
                                 + std::to_string(after) + " behind, cut at "
                                 + std::to_string(cut));
                    reconnect();
                    std::string got = cut ? read(f.substr(0, cut)) : "";
                    got += read(f.substr(cut));
                    // When the message blocks, only the first read (relayed at once) came through.
                    // The read that completes the frame returns nothing.
                    EXPECT_EQ(got, k.blocked ? f.substr(0, cut) : f);
                    EXPECT_EQ(w->closing, k.blocked ? 1u : 0u) << kwaf_test_log();
                    EXPECT_EQ(w->ctx->u16_hits_found, k.u16 ? 1 : 0);
                }
            }
        }
    }
}

// The whitelist and the learning-mode list of the BODY zone apply to each
// message's hits, once it has any.
TEST_F(WsMessage, ListsApplyToTheHitsOfAMessage)
{
    add_rule({ "ID:50011", "SC:$SQL:8", "P:drop table", "Z:BODY" });
    add_rule({ "ID:50012", "SC:$SQL:8", "P:xp_cmdshell", "Z:BODY" });
    // 50011 goes on the BODY whitelist and 50012 on the BODY learning-mode list.
    rule(mcf->wl_rules, KWAF_ZI_BODY, { "ID:50011", "Z:BODY" });
    rule(mcf->lm_rules, KWAF_ZI_BODY, { "ID:50012", "Z:BODY" });
    // A whitelisted hit does not spare the message from another rule ("drop table union select"
    // still blocks by 50010). A learning-mode hit is logged with "(LM)" and relayed.
    struct { const char *text; bool blocked; const char *line; } cases[] = {
        { "hello there", false, nullptr },
        { "1 drop table 2", false, nullptr },
        { "1 union select 2", true, "blocked by rule ID 50010 in zone BODY" },
        { "1 drop table union select 2", true, "blocked by rule ID 50010 in zone BODY" },
        { "exec xp_cmdshell", false, "blocked (LM) by rule ID 50012 in zone BODY" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        reconnect();
        std::string f = frame(k.text);
        EXPECT_EQ(read(f), k.blocked ? "" : f);
        EXPECT_EQ(w->closing, k.blocked ? 1u : 0u);
        if (k.line) {
            EXPECT_NE(kwaf_test_log().find(k.line), std::string::npos) << kwaf_test_log();
        }
        // A whitelisted hit leaves no log line at all.
        EXPECT_EQ(kwaf_test_log().find("50011"), std::string::npos) << kwaf_test_log();
    }
}

TEST_F(WsMessage, FrameSplitAcrossReadsIsInspectedWhenComplete)
{
    // An 18-byte masked text frame has a 6-byte header. Cuts 1, 2 and 4 fall inside the header or
    // mask key, and 9 falls in the payload.
    std::string f = frame("xx union select yy");
    // every cut, the header included: each early read is relayed at once
    for (size_t cut1 : { size_t(1), size_t(2), size_t(4), size_t(9) }) {
        SCOPED_TRACE(cut1);
        w->closing = 0;
        client_got.clear();
        std::string a = f.substr(0, cut1), b = f.substr(cut1, 3), c = f.substr(cut1 + 3);
        EXPECT_EQ(read(a), a);
        EXPECT_EQ(read(b), b);
        // While the frame is incomplete, partial stays 1 and each read is relayed at once. It
        // drops back to 0 when the third read completes the frame.
        EXPECT_EQ(w->partial, 1u);
        EXPECT_EQ(read(c), "");
        EXPECT_EQ(w->partial, 0u);
        EXPECT_EQ(client_got, close_to_client("request blocked"));
    }
}

TEST_F(WsMessage, CleanSplitFrameAndTheNextFrameInOneRead)
{
    std::string f = frame("first message");
    std::string g = frame("union select");
    // Five bytes end inside the first frame's mask key.
    EXPECT_EQ(read(f.substr(0, 5)), f.substr(0, 5));
    // the rest of the first frame and a whole second one: the second blocks
    EXPECT_EQ(read(f.substr(5) + g), "");
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsMessage, LearningModeReportsAndRelays)
{
    ctx->lm = 1;
    // the message context was made before: a fresh one copies the mode
    kwaf_copy_request_ctx(ctx, w->ctx, mcf);
    std::string f = frame("union select");
    EXPECT_EQ(read(f), f);
    EXPECT_EQ(w->closing, 0u);
    EXPECT_NE(kwaf_test_log().find("blocked (LM) by rule ID 50010 in zone BODY"),
              std::string::npos) << kwaf_test_log();
}

// More hits than a message's lists first have room for: every one is
// reported, message after message.
TEST_F(WsMessage, EveryHitOfAMessageIsReported)
{
    // Five rules of score 2, all hit by one message. Learning mode keeps the messages relayed so
    // that every hit is logged.
    const char *words[] = { "alpha", "bravo", "charlie", "delta", "echo" };
    for (int i = 0; i < 5; i++) {
        add_rule({ "ID:" + std::to_string(50020 + i), "SC:$XSS:2", std::string("P:") + words[i],
                   "Z:BODY" });
    }
    mcf->rl_rules[KWAF_ZI_BODY] = rules;
    ctx->lm = 1;
    kwaf_copy_request_ctx(ctx, w->ctx, mcf);
    std::string f = frame("alpha bravo charlie delta echo");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        kwaf_test_log_clear();
        // f + f is two messages in one read, so each rule must be logged twice per round.
        EXPECT_EQ(read(f + f), f + f);
        EXPECT_EQ(w->closing, 0u);
        for (int i = 0; i < 5; i++) {
            std::string id = "rule ID " + std::to_string(50020 + i) + " in zone BODY";
            // kwaf_count_of counts the occurrences of a rule's line in the log.
            EXPECT_EQ(kwaf_count_of(kwaf_test_log(), id), 2u) << id << "\n" << kwaf_test_log();
        }
        // Hits are released with each message, so the second round starts empty as well.
        EXPECT_EQ(w->ctx->hit_list, nullptr);
    }
}

TEST_F(WsMessage, SmallFragmentsAreJoinedInTheWorkerWithoutTheStore)
{
    // no memcached client at all: small fragments never need one
    std::string many;
    // The phrase is sent one character per fragment. The first fragment is a text frame without
    // FIN (0x01), the rest are continuations (0x00), and an empty final continuation (0x80) closes
    // the message after 5000 more one-byte fragments.
    std::string spelled = "1 union select 2";
    for (char ch : spelled) {
        many += frame(std::string(1, ch), many.empty() ? 0x01 : 0x00);
    }
    for (int i = 0; i < 5000; i++) {
        many += frame("x", 0x00);
    }
    many += frame("", 0x80);
    struct { const char *name; std::string bytes; bool blocked; } cases[] = {
        { "two fragments", frame("union ", 0x01) + frame("select", 0x80), true },
        { "a ping between them", frame("union ", 0x01) + frame("p", 0x89) + frame("select", 0x80),
          true },
        { "5000 one-byte fragments", many, true },
        { "clean", frame("hello ", 0x01) + frame("there", 0x80), false },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reconnect();
        EXPECT_EQ(read(k.bytes), k.blocked ? "" : k.bytes);
        EXPECT_EQ(rc, NGX_OK);
        EXPECT_EQ(w->closing, k.blocked ? 1u : 0u);
        // No item was stored and the gather buffer was returned, so nothing was left waiting on a
        // store.
        EXPECT_EQ(w->items, 0u);
        EXPECT_EQ(w->gather, nullptr);  // given back with the message
        EXPECT_EQ(kwaf_test_log().find("Memcached"), std::string::npos) << kwaf_test_log();
    }
}

TEST_F(WsMessage, FragmentPastTheGatherRoomNeedsTheStore)
{
    // a store that cannot be reached: logged, and the message goes on
    // uninspected, as for any store failure of that kind
    std::string first = frame("b", 0x01);
    // The first fragment fits the gather room and is relayed.
    EXPECT_EQ(read(first), first);
    EXPECT_EQ(rc, NGX_OK);  // gathered
    // A continuation of KWAF_WS_ITEM_MAX bytes no longer fits, so it has to go to the store. No
    // store is reachable here, so the call returns NGX_ERROR and logs the failure.
    std::string big = frame(std::string(KWAF_WS_ITEM_MAX, 'a'), 0x00);
    EXPECT_EQ(read(big), big);
    EXPECT_EQ(rc, NGX_ERROR);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: cannot store the frame in Memcached for "
                                   "request req-1: "), std::string::npos);
    EXPECT_TRUE(w->store_unreachable);
    // The final fragment is relayed uninspected, even though it holds the rule's text. That also
    // ends the message, resetting fragments, message_len and store_unreachable.
    std::string g = frame("union select", 0x80);
    EXPECT_EQ(read(g), g);
    EXPECT_EQ(rc, NGX_ERROR);
    EXPECT_EQ(w->closing, 0u);
    EXPECT_EQ(w->fragments, 0u);
    EXPECT_EQ(w->message_len, 0u);
    EXPECT_FALSE(w->store_unreachable);

    // the next message is inspected again
    EXPECT_EQ(read(frame("union select")), "");
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsMessage, CompressedMessagesAreReadInTheConnectionsStream)
{
    // Sender bytes with no final block whose text begins with a NUL byte, the same bytes the
    // inflate tests read whole.
    const unsigned char nul_first[] = { 0x62, 0x30, 0x54, 0x28, 0xcd, 0xcb, 0xcc, 0xcf, 0x53,
                                        0x28, 0x4e, 0xcd, 0x49, 0x4d, 0x2e, 0x51, 0x30, 0x02,
                                        0x00 };
    std::string nul_attack((const char *) nul_first, sizeof(nul_first));

    struct Msg { std::string payload; unsigned char first; };
    // Deflates t in the given stream and frames it as 0xC1: final, RSV1 (compressed), text.
    auto take = [](ws_test::Deflater &d, const std::string &t) {
        return frame(d.message(t), 0xC1);
    };
    // keep, split and clean keep their window across messages (context takeover); fresh does not.
    ws_test::Deflater keep(true), fresh(false), split(true), clean(true);
    std::string half = split.message(std::string(3000, 'q') + " union select");
    struct {
        const char *name;
        std::vector<std::string> reads;
        size_t blocked_at;  // index of the read that closes; reads.size(): none
    } cases[] = {
        { "a NUL byte in front", { frame(nul_attack, 0xC1) }, 0 },
        { "refers back to the message before",
          { take(keep, "1 union_select 2 hello"), take(keep, "1 union select 2") }, 1 },
        { "without takeover", { take(fresh, "1 union_select 2"), take(fresh, "1 union select 2") },
          1 },
        { "fragments of one deflated message",
          { frame(half.substr(0, 7), 0x41) + frame(half.substr(7, 5), 0x00)
            + frame(half.substr(12), 0x80) }, 0 },
        { "clean, refers back", { take(clean, "hello there"), take(clean, "hello there again") },
          2 },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reconnect();
        negotiate_deflate();
        for (size_t i = 0; i < k.reads.size(); i++) {
            bool blocks = i == k.blocked_at;
            // Only the blocking read is dropped; every read before it must come back unchanged.
            EXPECT_EQ(read(k.reads[i]), blocks ? "" : k.reads[i]) << i;
            EXPECT_EQ(w->closing, blocks ? 1u : 0u) << i;
            if (blocks) {
                EXPECT_EQ(client_got, close_to_client("request blocked"));
                EXPECT_NE(kwaf_test_log().find("blocked by rule ID 50010 in zone BODY"),
                          std::string::npos) << kwaf_test_log();
            }
        }
    }
}

TEST_F(WsMessage, MessagePastTheCapSaysItsSizeOnce)
{
    const size_t cap = KWAF_WS_MESSAGE_MAX;
    // The size line is expected once per oversized message. The window phrase in it states 8388608
    // bytes.
    const std::string line = "[kwaf info signature] Kestrova WAF: the request req-1 carries a "
                             "WebSocket message of ";
    const std::string window = " bytes, larger than the inspection window of 8388608 bytes";
    // a frame larger than a read arrives in several; what they relayed
    auto send = [&](const std::string &f) {
        std::string out;
        for (size_t at = 0; at < f.size(); at += 1 << 20) {
            out += read(f.substr(at, 1 << 20));
        }
        return out;
    };
    const std::string attack = " union select";
    struct {
        const char *name;
        std::string text;
        bool compressed, blocked;
        size_t said;  // the size in the line; 0: no line
        // The default false lets most cases go through send().
        bool one_read = false;
    } cases[] = {
        // what is cleaned is what is inspected: the window, not the frame
        { "a control byte at the cap, in one read", std::string(cap - 1, 'a') + "\x01" + attack,
          false, false, cap + attack.size(), true },
        { "attack behind the cap", std::string(cap, 'a') + attack, false, false,
          cap + attack.size() },
        { "attack inside the cap", attack + std::string(cap, 'a'), false, true,
          cap + attack.size() },
        { "exactly the cap", std::string(cap - attack.size(), 'a') + attack, false, true, 0 },
        // decoding stops a little past the cap: the size is where it stopped
        { "inflates past the cap", std::string(cap + (1 << 20), 'a') + attack, true, false,
          cap + 16384 },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reconnect();
        std::string f = frame(k.text, 0x81);
        if (k.compressed) {
            negotiate_deflate();
            f = frame(deflate_message(k.text), 0xC1);
        }
        std::string out = k.one_read ? read(f) : send(f);
        EXPECT_EQ(w->closing, k.blocked ? 1u : 0u);
        if (!k.blocked) {
            EXPECT_EQ(out, f);
        }
        std::string log = kwaf_test_log();
        size_t at = log.find(line);
        if (k.said == 0) {
            EXPECT_EQ(at, std::string::npos) << log.substr(0, 2000);
            continue;
        }
        ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
        // A second search from just after the first line must find nothing.
        EXPECT_EQ(log.find(line, at + 1), std::string::npos);
        size_t end = log.find(window, at);
        ASSERT_NE(end, std::string::npos);
        // The number between the fixed line and the window phrase is the size the log states.
        size_t said = std::stoul(log.substr(at + line.size(), end - at - line.size()));
        if (k.compressed) {
            EXPECT_GT(said, cap);
            EXPECT_LE(said, k.said);
        } else {
            EXPECT_EQ(said, k.said);
        }
    }

    // a compressed message of exactly the cap is read whole and keeps the
    // stream's window for the next one, which refers back to it
    reconnect();
    negotiate_deflate();
    ws_test::Deflater d(true);
    std::string whole = frame(d.message(std::string(cap, 'b')), 0xC1);
    EXPECT_EQ(send(whole), whole);
    EXPECT_EQ(read(frame(d.message(std::string(64, 'b') + attack), 0xC1)), "");
    EXPECT_EQ(client_got, close_to_client("request blocked"));
    // A message of exactly the cap writes no size line.
    EXPECT_EQ(kwaf_test_log().find(line), std::string::npos);
}

TEST_F(WsMessage, FramesNoServerDecodesCloseTheConnection)
{
    std::string deflated = deflate_message("hello");
    struct {
        const char *name;
        bool negotiated;
        std::string bytes;
        unsigned status;
        const char *what;
        // before holds the frames that passed in front of the faulty one in the same read. Only
        // two cases have any.
        std::string before;  // what passed in front of it in the read
    } cases[] = {
        { "reserved data opcode", false, frame("union select", 0x83), 1002, "reserved opcode" },
        { "reserved control opcode", false, frame("union select", 0x8B), 1002,
          "reserved opcode" },
        { "RSV2", false, frame("hi", 0xA1), 1002, "RSV2 or RSV3 without an extension" },
        { "RSV1 not negotiated", false, frame(deflated, 0xC1), 1002,
          "RSV1 without permessage-deflate" },
        { "RSV1 on a continuation", true, frame(deflated, 0x41) + frame("x", 0xC0), 1002,
          "RSV1 on a continuation frame", frame(deflated, 0x41) },
        { "continuation outside a message", false, frame("union select", 0x80), 1002,
          "a continuation frame outside a message" },
        { "new message inside a fragmented one", false, frame("a", 0x01) + frame("b", 0x81),
          1002, "a new message inside a fragmented one", frame("a", 0x01) },
        { "fragmented ping", false, frame("p", 0x09), 1002, "fragmented or long control frame" },
        { "long ping", false, frame(std::string(126, 'p'), 0x89), 1002,
          "fragmented or long control frame" },
        { "RSV1 on a ping", true, frame("p", 0xC9), 1002, "reserved bits on a control frame" },
        { "invalid compressed data", true, frame("\xff\xff\xff\xff", 0xC1), 1007,
          "invalid compressed data" },
    };
    for (bool lm : { false, true }) {
        for (const auto &k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << (lm ? " (LM)" : ""));
            // Learning mode is set before reconnect so that the new connection's context copies
            // it.
            ctx->lm = lm;
            reconnect();
            if (k.negotiated) {
                negotiate_deflate();
            }
            std::string line = std::string("Kestrova WAF: the request req-1 has been blocked")
                               + (lm ? " (LM)" : "") + " (WebSocket protocol error: " + k.what
                               + ")";
            if (lm) {
                // In learning mode the faulty frame is relayed, nothing is sent to the client, and
                // the error is still logged with "(LM)".
                EXPECT_EQ(read(k.bytes), k.bytes);
                EXPECT_EQ(w->closing, 0u);
                EXPECT_EQ(client_got, "");
            } else {
                EXPECT_EQ(read(k.bytes), "");
                EXPECT_EQ(w->closing, 1u);
                EXPECT_EQ(client_got, close_to_client("request blocked", k.status));
                // As for a blocked message, the passed frames and a six-byte masked empty close
                // frame go upstream.
                ASSERT_EQ(upstream_got.size(), k.before.size() + 6);
                EXPECT_EQ(upstream_got.substr(0, k.before.size()), k.before);
                EXPECT_EQ(upstream_got.substr(k.before.size(), 2), "\x88\x80");
            }
            EXPECT_NE(kwaf_test_log().find(line), std::string::npos) << kwaf_test_log();
            // the next message is read normally again (learning mode)
            if (lm) {
                // After the error the stream is still followed, so a clean frame and a matching
                // one are both relayed in learning mode.
                EXPECT_EQ(read(frame("fine")), frame("fine"));
                EXPECT_EQ(read(frame("union select")), frame("union select"));
            }
        }
    }
    // Learning mode is switched off again for the fixture's teardown.
    ctx->lm = 0;
}

TEST_F(WsMessage, ClosingDropsClientBytesUntilItsCloseFrame)
{
    w->closing = 1;
    w->pending = 3;
    // While closing, a client data frame is dropped and leaves pending unchanged.
    EXPECT_EQ(read(frame("late")), "");
    EXPECT_EQ(w->pending, 3u);
    // The client's close frame (status 1000) is dropped as well but lowers pending by one.
    EXPECT_EQ(read(frame("\x03\xe8", 0x88)), "");
    EXPECT_EQ(w->pending, 2u);
}

TEST_F(WsMessage, HostsOffTheListsAreNotInspected)
{
    std::string f = frame("union select");
    // With no inspection list, the read is declined and relayed unchanged even though it holds the
    // rule's text.
    mcf->ws_hosts = nullptr;
    EXPECT_EQ(read(f), f);
    EXPECT_EQ(rc, NGX_DECLINED);
    EXPECT_EQ(w->closing, 0u);
}

// ---- the pieces ----------------------------------------------------------------

TEST_F(WsMessage, DecoderPasses)
{
    // Each case is one pass of the URL decoder. Overlong forms of '/' and '.' become those
    // characters, zero-width and C1 or NUL/DEL controls are dropped, and line breaks and no-break
    // spaces become one space. An incomplete or non-hex escape stays as written, and a single
    // "%25" layer is decoded once.
    struct { const char *in; const char *once; } cases[] = {
        { "a%c0%afb", "a/b" },
        { "%c0%ae%c0%ae", ".." },
        { "x%e2%80%8by", "xy" },
        { "x%25e2%2580%258by", "xy" },
        { "a%0ab", "a b" },
        { "a%00b", "ab" },
        { "a%7fb", "ab" },
        { "ab%4", "ab%4" },
        { "%2541", "%41" },
        { "a%c2%85b", "a b" },
        { "a%c2%85%a0b", "a b" },
        { "a%C2%A0b", "a b" },
        { "%c2%80%c2%81xyz", "xyz" },
        { "plain text", "plain text" },
        { "%zz%4g", "%zz%4g" },
        { "%41", "A" },
        { "ab", "ab" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in);
        ngx_str_t in = str(k.in), out{};
        kwaf_ws_url_decoder(&out, &in, pool);
        EXPECT_EQ(std::string((char *) out.data, out.len), k.once);
    }

    // One decoder pass would leave "%41%2541". The body decoder gives "AA", so it keeps decoding
    // through the nested escapes.
    ngx_str_t msg = str("%2541%252541");
    kwaf_ws_body_decode(w->ctx, &r, &msg);
    EXPECT_EQ(std::string((char *) msg.data, msg.len), "AA");
}

TEST_F(WsMessage, ReasonTemplatesExpand)
{
    // The client address that the "from" templates put into the reason.
    conn.addr_text = str("192.0.2.10");
    // 123 bytes is what a close frame's 125-byte control payload leaves after the 2-byte status.
    u_char out[123];
    // room limits the output. "request blocked (BT 12" is 22 bytes, keeping the leading digits of
    // 12345. "request from 192" is cut at 16 bytes. block_response_11 gives two spaces because
    // request_id_var is -1.
    struct { const kwaf_ws_template_t *t; ngx_int_t bt; size_t room; const char *text; } cases[] = {
        { &block_response_00, 2, 123, "request blocked" },
        { &block_response_10, 2, 123, "request from 192.0.2.10 blocked" },
        { &block_response_12, 17, 123, "request blocked (BT 17)" },
        { &block_response_20, 5, 123, "request from 192.0.2.10 blocked (BT 5)" },
        { &block_response_11, 2, 123, "request  blocked" },   // no request-id variable
        { &block_response_12, 12345, 22, "request blocked (BT 12" },  // cut to leading digits
        { &block_response_10, 2, 16, "request from 192" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        size_t n = kwaf_ws_expand_reason(&r, mcf, k.t, k.bt, out, k.room);
        EXPECT_EQ(std::string((char *) out, n), k.text);
    }
    // Template lengths are checked as fixed values.
    EXPECT_EQ(block_response_30.len, 67u);
    EXPECT_EQ(block_response_22.len, 45u);
    EXPECT_EQ(block_response_21.len, 49u);
    EXPECT_EQ(kwaf_ws_pick_template(&r), &block_response_00);  // no location settings
}

TEST_F(WsMessage, TimerKeepsAnEarlierKeyWithin300Ms)
{
    ngx_event_t ev{};
    ev.log = kwaf_test_log_object();
    // The timer is first set 5000 ms ahead.
    kwaf_ws_add_timer(&ev, 5000);
    ngx_msec_t key = ev.timer.key;
    // 5200 is within 300 ms of the first key, so the earlier key stays.
    kwaf_ws_add_timer(&ev, 5200);
    EXPECT_EQ(ev.timer.key, key);
    kwaf_ws_add_timer(&ev, 6000);
    // 6000 is 1000 ms later, so the key moves by that much.
    EXPECT_EQ(ev.timer.key, key + 1000);
    // The timer is deleted so the tree is left empty for the next test.
    ngx_del_timer(&ev);
}

// The zone hits of an analyzer's reply go with the message they came for.
TEST_F(WsMessage, ClearAnalysisDropsTheZoneHitsOfTheLastMessage)
{
    kwaf_request_ctx_t *m = w->ctx;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The first round fills 3 slots and the second fills all KWAF_ZEQ_ZONE_HITS_MAX. Clearing
        // must empty every slot either way.
        size_t n = round == 0 ? 3 : KWAF_ZEQ_ZONE_HITS_MAX;
        for (size_t i = 0; i < n; i++) {
            u_char err = 0;
            m->zeq_zone_hits[i] = static_cast<kwaf_match_t *>(
                kwaf_pcalloc(sizeof(kwaf_match_t), &err, &m->pool));
            ASSERT_NE(m->zeq_zone_hits[i], nullptr);
        }
        m->zeq_zone_n = n;
        kwaf_clear_analysis(m);
        EXPECT_EQ(m->zeq_zone_n, 0u);
        for (size_t i = 0; i < KWAF_ZEQ_ZONE_HITS_MAX; i++) {
            EXPECT_EQ(m->zeq_zone_hits[i], nullptr) << i;
        }
    }
}

TEST_F(WsMessage, ClearAnalysisStartsTheNextMessageEmpty)
{
    std::string f = frame("union select");
    // Learning mode lets both messages through, so each one is analysed and logged.
    ctx->lm = 1;
    kwaf_copy_request_ctx(ctx, w->ctx, mcf);
    read(f);
    read(f);
    // the second message's node starts at row 0 again with a fresh total
    EXPECT_EQ(w->ctx->score_nodes, 0u);
    EXPECT_EQ(w->ctx->scored_hit_count, 0u);
    EXPECT_EQ(w->ctx->hit_list, nullptr);
    EXPECT_EQ(w->ctx->state, 0);
    size_t lines = 0;
    for (size_t at = 0; (at = kwaf_test_log().find("rule ID 50010", at)) != std::string::npos; at++) {
        lines++;
    }
    // One 50010 line per message: the second message's hits are not added to the first's.
    EXPECT_EQ(lines, 2u);
}

// ---- server messages --------------------------------------------------------------

class WsResponse : public WsMessage {
protected:
    void SetUp() override
    {
        WsMessage::SetUp();
        // example.test is on the response-rule URL list. The rule array starts empty, and each
        // test adds its rules through rule().
        mcf->rprl_urls = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
        auto *e = static_cast<kwaf_url_entry_t *>(ngx_array_push(mcf->rprl_urls));
        std::memset(e, 0, sizeof(*e));
        e->text = str("example.test");
        mcf->rprl_rules = ngx_array_create(pool, 2, sizeof(kwaf_rprl_rule_t));
    }

    // Adds a block-kind response rule that searches BODY for pattern. The pattern must be parsed
    // by perma_split_field with a result of 0. The returned rule lets a caller switch it to
    // learning mode.
    kwaf_rprl_rule_t *rule(int64_t id, const std::string &pattern)
    {
        auto *x = static_cast<kwaf_rprl_rule_t *>(ngx_array_push(mcf->rprl_rules));
        std::memset(x, 0, sizeof(*x));
        x->id = id;
        x->kind = KWAF_RPRL_BLOCK;
        x->zones.ops = ngx_array_create(pool, 1, sizeof(kwaf_erl_header_t));
        auto *h = static_cast<kwaf_erl_header_t *>(ngx_array_push(x->zones.ops));
        std::memset(h, 0, sizeof(*h));
        h->name = str("BODY");
        h->ops_text = str(pattern);
        ngx_str_t t = str(pattern);
        EXPECT_EQ(perma_split_field(&r, &t, &h->ops, 0, 0), 0);
        return x;
    }

    std::string server_read(const std::string &bytes)
    {
        // A 128 KiB buffer is made once, so one server read must fit in it. Each call resets pos
        // and last to its start.
        if (sbuf.start == nullptr) {
            sbuf.start = static_cast<u_char *>(ngx_palloc(pool, 1 << 17));
            sbuf.end = sbuf.start + (1 << 17);
        }
        sbuf.pos = sbuf.last = sbuf.start;
        ngx_memcpy(sbuf.last, bytes.data(), bytes.size());
        sbuf.last += bytes.size();
        rc = kwaf_process_response(&sbuf, w, &r);
        return std::string((const char *) sbuf.pos, size_t(sbuf.last - sbuf.pos));
    }

    ngx_buf_t sbuf{};
};

TEST_F(WsResponse, MatchingServerMessageClosesWithBlockType17)
{
    // The id picks the label in the log: 100001 is logged as an RPRL ID and 5 as a cRPRL ID.
    struct { int64_t id; const char *line; } cases[] = {
        { 100001, "Kestrova WAF: the response to request req-1 blocked by 100001 RPRL ID" },
        { 5, "Kestrova WAF: the response to request req-1 blocked by 5 cRPRL ID" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.id);
        // Emptying the array lets each case run with exactly one rule.
        mcf->rprl_rules->nelts = 0;
        rule(k.id, "secret");
        w->closing = 0;
        ctx->state = 0;
        client_got.clear();
        kwaf_test_log_clear();
        w->bytes_u2c = 0;
        // An unmasked server text frame whose payload holds the rule's word.
        std::string f = server_frame("the secret is " + std::string(86, 'x'));
        EXPECT_EQ(server_read(f), "");
        EXPECT_EQ(ctx->state, KWAF_STATE_RESPONSE_RULE);
        EXPECT_EQ(w->closing, 1u);
        EXPECT_EQ(client_got, close_to_client("request blocked"));
        // Only the close frame counts toward bytes_u2c. The dropped server frame adds nothing.
        EXPECT_EQ(w->bytes_u2c, client_got.size());  // the dropped read does not count
        EXPECT_NE(kwaf_test_log().find(k.line), std::string::npos) << kwaf_test_log();
    }
}

TEST_F(WsResponse, LearningModeAndCleanMessagesAreRelayed)
{
    // A learning-mode rule logs "(LM)" and relays the frame.
    rule(100001, "secret")->lm = 1;
    std::string f = server_frame("the secret");
    EXPECT_EQ(server_read(f), f);
    EXPECT_EQ(w->closing, 0u);
    EXPECT_NE(kwaf_test_log().find("blocked (LM) by 100001 RPRL ID"), std::string::npos);

    mcf->rprl_rules->nelts = 0;
    rule(100002, "secret");
    // A clean text frame followed by a server ping: both pass.
    std::string g = server_frame("nothing here") + server_frame("x", 0x89);
    EXPECT_EQ(server_read(g), g);
    EXPECT_EQ(w->closing, 0u);
}

TEST_F(WsResponse, WindowSeesTheFirst16384BytesOfALongFrame)
{
    rule(100001, "secret");
    // the word lies past the window: relayed unchecked
    std::string late = server_frame(std::string(40000, 'a') + "secret", 0x82);
    EXPECT_EQ(server_read(late.substr(0, 20000)), late.substr(0, 20000));
    EXPECT_EQ(server_read(late.substr(20000)), late.substr(20000));
    EXPECT_EQ(w->closing, 0u);
    // inside the window, across two reads
    std::string early = server_frame(std::string(100, 'b') + "secret" + std::string(30000, 'c'));
    EXPECT_EQ(server_read(early.substr(0, 50)), early.substr(0, 50));
    EXPECT_EQ(server_read(early.substr(50, 20000)), "");
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsResponse, FragmentsOfAServerMessageAreCheckedAsOneText)
{
    rule(100001, "secret");
    // the word spans the two fragments; a ping between them is passed over
    std::string s = server_frame("part one sec", 0x01) + server_frame("p", 0x89)
                    + server_frame("ret", 0x80);
    EXPECT_EQ(server_read(s), "");
    EXPECT_EQ(w->closing, 1u);

    // a fragmented clean message, then one that matches: each its own text
    reconnect();
    // "no sec" + "tions here" must not match. The message ends at its final fragment, so "ret
    // secret" in the next message is checked on its own and matches only by its own "secret".
    std::string clean = server_frame("no sec", 0x01) + server_frame("tions here", 0x80);
    EXPECT_EQ(server_read(clean), clean);
    EXPECT_EQ(w->closing, 0u);
    EXPECT_EQ(server_read(server_frame("ret secret")), "");
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsResponse, HeadersCutAnywhereAreFollowed)
{
    rule(100001, "secret");
    std::string clean = server_frame("x", 0x89) + server_frame(std::string(300, 'c'))
                        + server_frame(std::string(70000, 'd'), 0x82);
    std::string bad = server_frame("a secret");
    std::string all = clean + bad;
    // one byte per read: each read of the clean frames is relayed at once
    for (size_t i = 0; i < all.size(); i++) {
        std::string one = all.substr(i, 1);
        std::string got = server_read(one);
        if (i + 1 < all.size()) {
            ASSERT_EQ(got, one) << i;
        } else {
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsResponse, CompressedServerMessagesKeepTheirWindow)
{
    rule(100001, "secret42");
    ngx_table_elt_t h{};
    h.key = str("sec-websocket-extensions");
    // The header declares server_no_context_takeover. With takeover true, the sender still refers
    // back, so the response inflater has to decode the second message whichever way the sender
    // works.
    h.value = str("permessage-deflate; server_no_context_takeover");
    for (bool takeover : { true, false }) {
        SCOPED_TRACE(takeover);
        reconnect();
        kwaf_process_header(&r, h);
        ASSERT_NE(w->resp_inflater, nullptr);
        ws_test::Deflater server(takeover);
        // The first message holds "secret41" and "secret4" but not "secret42", so it passes.
        std::string first = server_frame(server.message("the secret41 and secret4"), 0xC1);
        EXPECT_EQ(server_read(first), first) << kwaf_test_log();
        // one message in three reads, a frame of another message in front
        std::string second = server_frame(server.message("secret42"), 0xC1);
        EXPECT_EQ(server_read(second.substr(0, 1)), second.substr(0, 1));
        EXPECT_EQ(server_read(second.substr(1, 2)), second.substr(1, 2));
        // The read that completes the second message blocks and returns nothing.
        EXPECT_EQ(server_read(second.substr(3)), "");
        EXPECT_EQ(w->closing, 1u);
    }
}

TEST_F(WsResponse, NothingOfABlockedMessageReachesTheClient)
{
    rule(100001, "secret");
    std::string ok = server_frame("fine");
    std::string bad = server_frame("the secret is 42");
    // An earlier read passed the walk; its bytes are either still in the
    // relay's buffer (the client has not taken them) or gone. Then this read.
    struct {
        const char *name;
        std::string earlier;
        bool unsent;
        std::string now;
        std::string client;
    } cases[] = {
        { "whole in this read", ok, true, bad, ok },
        { "begun in an unsent earlier read", ok + bad.substr(0, 5), true, bad.substr(5), ok },
        { "begun in a read already sent", bad.substr(0, 3), false, bad.substr(3), "" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reconnect();
        EXPECT_EQ(server_read(k.earlier), k.earlier);
        std::string all = (k.unsent ? k.earlier : "") + k.now;
        // Lays out the upstream buffer as the relay hook would see it: earlier bytes not yet taken
        // by the client, then this read. relay.fresh marks where this read begins.
        ngx_buf_t &b = u.buffer;
        b.start = static_cast<u_char *>(ngx_palloc(pool, 256));
        b.end = b.start + 256;
        b.pos = b.start;
        b.last = ngx_cpymem(b.start, all.data(), all.size());
        w->relay.fresh = b.last - k.now.size();
        w->relay.in_hook = 1;
        // The response header counts as already sent, so the blocked message must be dropped
        // inside a running stream.
        r.header_sent = 1;
        kwaf_process_response(&b, w, &r);
        w->relay.in_hook = 0;
        w->relay.fresh = nullptr;
        EXPECT_EQ(w->closing, 1u);
        // The client first receives the clean earlier frame from the buffer, then the close frame.
        // Bytes of the blocked message that were still in the buffer never reach the client. In
        // the third case they had already gone out with the earlier read.
        EXPECT_EQ(client_got, k.client + close_to_client("request blocked"));
        // Nothing of the buffer is left for the relay to send.
        EXPECT_EQ(b.pos, b.last);
        // The buffer is reset so the next case's reconnect starts without it.
        b = ngx_buf_t{};
    }
}

TEST_F(WsResponse, CompressedServerMessageIsInflated)
{
    rule(100001, "secret");
    ngx_table_elt_t h{};
    h.key = str("sec-websocket-extensions");
    h.value = str("permessage-deflate");
    kwaf_process_header(&r, h);
    ASSERT_NE(w->resp_inflater, nullptr);
    // 3000 bytes of padding in front of the word make the compressed frame longer than its text's
    // match position.
    std::string f = server_frame(deflate_message(std::string(3000, 'q') + " secret"), 0xC1);
    EXPECT_EQ(server_read(f), "");
    EXPECT_EQ(w->closing, 1u);
}

TEST_F(WsResponse, UpstreamCloseFrameEndsTheHandshake)
{
    w->closing = 1;
    w->pending = 3;
    sbuf.start = static_cast<u_char *>(ngx_palloc(pool, 64));
    sbuf.end = sbuf.start + 64;
    // The upstream's close frame with status 1000.
    std::string c = server_frame("\x03\xe8", 0x88);
    sbuf.pos = sbuf.start;
    sbuf.last = ngx_cpymem(sbuf.start, c.data(), c.size());
    kwaf_process_upstream(&sbuf, w, &r);
    // The upstream's answering close frame lowers pending from 3 to 1, and the frame is consumed.
    EXPECT_EQ(w->pending, 1u);
    EXPECT_EQ(sbuf.pos, sbuf.last);
}

}  // namespace

namespace {

TEST_F(WsMessage, ResponseRulesApplyByTheirLists)
{
    auto urls = [&](const char *text) {
        auto *a = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
        auto *e = static_cast<kwaf_url_entry_t *>(ngx_array_push(a));
        std::memset(e, 0, sizeof(*e));
        e->text = str(text);
        return a;
    };
    auto hosts = [&](const char *text) {
        auto *a = ngx_array_create(pool, 1, sizeof(kwaf_host_entry_t));
        auto *e = static_cast<kwaf_host_entry_t *>(ngx_array_push(a));
        std::memset(e, 0, sizeof(*e));
        e->host = str(text);
        return a;
    };
    // The "*" inspection list is kept so cases can put it back.
    ngx_array_t *ws_all = mcf->ws_hosts;
    struct {
        const char *name;
        bool ws, rprl, skip, wl_host, lm_host, lm_url;
        ngx_int_t rc;
        int64_t lm;
        // The case fields are: inspected host, response-rule URL, skipped URL, whitelisted host,
        // learning-mode host and learning-mode URL, then the expected result, ctx->lm and
        // w->resp_lm.
        uint64_t resp_lm;
    } cases[] = {
        { "applies", true, true, false, false, false, false, NGX_OK, 0, 0 },
        { "host not inspected", false, true, false, false, false, false, NGX_DECLINED, 0, 0 },
        { "no response-rule URL", true, false, false, false, false, false, NGX_DECLINED, 0, 0 },
        { "skipped URL", true, true, true, false, false, false, NGX_DECLINED, 0, 0 },
        { "exempt host", true, true, false, true, false, false, NGX_DECLINED, 0, 0 },
        { "learning-mode host", true, true, false, false, true, false, NGX_OK, 1, 0 },
        { "learning-mode URL", true, true, false, false, false, true, NGX_OK, 0, 1 },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        mcf->ws_hosts = k.ws ? ws_all : nullptr;
        mcf->rprl_urls = k.rprl ? urls("example.test") : nullptr;
        mcf->rprl_skip_urls = k.skip ? urls("example.test") : nullptr;
        mcf->wl_hosts = k.wl_host ? hosts("example.test") : nullptr;
        mcf->lm_hosts = k.lm_host ? hosts("example.test") : nullptr;
        mcf->rprl_lm_urls = k.lm_url ? urls("example.test") : nullptr;
        ctx->lm = 0;
        w->resp_lm = 0;
        // Response rules apply only to an inspected host with a listed URL that is neither skipped
        // nor on an exempt host. A learning-mode host sets the request's lm, and a learning-mode
        // URL sets only resp_lm.
        EXPECT_EQ(kwaf_check_response_flags(&r), k.rc);
        EXPECT_EQ(ctx->lm, k.lm);
        EXPECT_EQ(w->resp_lm, k.resp_lm);
    }
}

TEST_F(WsMessage, CleanupFreesEveryWaitingRecordOnce)
{
    // Each record owns an 8-byte request-id buffer and is marked sock_closed, so freeing it has no
    // socket to deal with.
    auto record = [&] {
        auto *rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t),
                                                              kwaf_test_log_object()));
        rec->request_id.data = static_cast<u_char *>(ngx_calloc(8, kwaf_test_log_object()));
        rec->request_id.len = 5;
        rec->sock_closed = 1;
        return rec;
    };
    for (int i = 0; i < 3; i++) {
        w->zeq_list[w->zeq_count++] = record();
    }
    w->icap_list[w->icap_count++] = record();
    // the current message context holds one listed record and one of its own
    w->ctx->zeq_conn = w->zeq_list[1];
    w->ctx->clam_conn = record();

    kwaf_free_ws_rctx(&r);   // ASan finds a second free or a leak
    // After freeing, every list is empty, its slots are null, and the message context is gone.
    EXPECT_EQ(w->zeq_count, 0u);
    EXPECT_EQ(w->icap_count, 0u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(w->zeq_list[i], nullptr);
    }
    EXPECT_EQ(w->icap_list[0], nullptr);
    EXPECT_EQ(w->ctx, nullptr);
}

}  // namespace

// The build's module order table, declared with C linkage.
extern "C" char *ngx_module_order[];

namespace {

TEST_F(WsMessage, UrlAndArgsAreCopiedAndDecodedAsTheDriverDecodes)
{
    struct { const char *uri; const char *args; const char *url; const char *decoded_args; } cases[] = {
        { "/a%2520b", "x=%253Cscript%253E", "/a b", "x=<script>" },
        { "/plain", "", "/plain", "" },
        { "/%c0%af..%c0%afetc", "q=1%0a2", "//../etc", "q=1 2" },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.uri);
        // A new message context from the request and main configuration, into which the URL and
        // arguments are copied.
        kwaf_request_ctx_t *m = kwaf_ws_new_message_ctx(&r, mcf);
        ASSERT_NE(m, nullptr);
        r.uri = str(k.uri);
        r.args = str(k.args);
        extract_url(m, &r, mcf);
        extract_args(m, &r, mcf);
        // The raw texts are kept as given. The decoded ones go through nested escapes ("%2520"
        // becomes a space, "%253C" becomes '<'), overlong '/' forms, and line breaks turned into
        // spaces.
        EXPECT_EQ(std::string((char *) m->uri_raw.data, m->uri_raw.len), k.uri);
        EXPECT_EQ(std::string((char *) m->args_raw.data, m->args_raw.len), k.args);
        EXPECT_EQ(std::string((char *) m->url_decoded.data, m->url_decoded.len), k.url);
        EXPECT_EQ(std::string((char *) m->args_decoded.data, m->args_decoded.len),
                  k.decoded_args);
        // copies: the request's own texts stay as they are
        EXPECT_NE(m->uri_raw.data, r.uri.data);
        // Both the raw and decoded texts are copies, so decoding never changes r.uri or r.args.
        EXPECT_NE(m->url_decoded.data, m->uri_raw.data);
    }
}

TEST(WsModule, AsksForNoPlaceAmongTheModules)
{
    // nginx appends a module whose order table is empty
    EXPECT_EQ(ngx_module_order[0], nullptr);
}

}  // namespace
