// The zeq exchange without sockets: the exact bytes of the three request
// forms, escaping, the rule list, and the reply parser's verdicts.
#include "test_request_fixture.h"
#include "ext_internal.h"

#include <string>
#include <vector>

namespace {

using S = std::string;

// Fixture for the serialiser and the reply parser, with a fixed request. It is a GET of /a on port
// 443 with start_sec 1700000000, which the timestamp member carries verbatim. It has three
// headers, of which only Host and X-A reach other_headers.
class ZeqTest : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        no_variables(false);
        method(NGX_HTTP_GET, "GET");
        r.start_sec = 1700000000;
        conn.addr_text = str("10.0.0.1");
        server("shop.test");
        header("Host", "shop.test");
        header("User-Agent", "ua/1");
        header("X-A", "1");
        ctx->uri_raw = str("/a");
        ctx->url_decoded = str("/a");
        ctx->port = 443;
    }

    // Serialises the fixture's request. Form 0 is the analysis form, and form 1 is the note form,
    // which swaps mr for lm. The types botgate and captcha give the short form whatever the form
    // number. A given ip replaces the client address in the short form and in the ip member.
    S serial(ngx_uint_t form, const S &type = "generic", ngx_str_t *ip = nullptr)
    {
        ngx_str_t out;
        EXPECT_EQ(kwaf_serial_data(&r, mcf, &out, form, type.size(), (u_char *) type.data(), ip),
                  0);
        return s(out);
    }

    // one score node of tag `tag` with its rule ids (and header names)
    void score(kwaf_score_tree_t *tree, const S &tag, std::vector<int64_t> ids,
        std::vector<S> zones = {}, std::vector<int64_t> blocked = {})
    {
        // Pool memory is zeroed, so a tree that was never initialised still has a NULL insert
        // handler, and it is initialised on its first node.
        if (tree->tree.insert == nullptr) {
            kwaf_score_tree_init(tree);
        }
        auto *n = static_cast<kwaf_score_node_t *>(ngx_pcalloc(pool, sizeof(kwaf_score_node_t)));
        n->sn.str = str(tag);
        // The rbtree key is the CRC32 of the tag text.
        n->sn.node.key = ngx_crc32_short(n->sn.str.data, n->sn.str.len);
        n->zeq_flag = 1;
        n->nids = ids.size();
        // zones and blocked may be shorter than ids, and the ids they do not cover keep the zeroed
        // values from ngx_pcalloc.
        for (size_t i = 0; i < ids.size(); i++) {
            n->ids[i] = ids[i];
            if (i < zones.size()) {
                n->id_zone[i] = str(zones[i]);
            }
            if (i < blocked.size()) {
                n->id_block[i] = blocked[i];
            }
        }
        ngx_rbtree_insert(&tree->tree, &n->sn.node);
    }
};

// Expected other_headers: the base64 of the Host and X-A lines, each ended by CRLF; the User-Agent
// line is not in it.
const S kOther = b64("Host: shop.test\r\nX-A: 1\r\n");

TEST_F(ZeqTest, AnalysisFormExactBytes)
{
    // The text starts with a newline before the object. Members that have no content are empty
    // strings, and mr is null when no rule list exists.
    EXPECT_EQ(serial(0),
              "\n{\"blocked\":0,\"mz\":\"\",\"timestamp\":\"1700000000\",\"request_id\":\"req-1\","
              "\"ip\":\"10.0.0.1\",\"vhost\":\"shop.test\",\"port\":\"443\",\"method\":\"GET\","
              "\"url\":\"" + b64("/a") + "\",\"args\":\"\",\"cookie\":\"\",\"ua\":\"\","
              "\"referer\":\"\",\"other_headers\":\"" + kOther + "\",\"body\":\"\","
              "\"mr\":null,\"request_type\":\"generic\"}");
}

TEST_F(ZeqTest, NoteAndShortFormsExactBytes)
{
    // Port 0 becomes a JSON null, and with lm set the note form carries all four ban-type codes in
    // lm.
    ctx->port = 0;
    ctx->lm = 1;
    EXPECT_EQ(serial(1),
              "\n{\"blocked\":0,\"mz\":\"\",\"timestamp\":\"1700000000\",\"request_id\":\"req-1\","
              "\"ip\":\"10.0.0.1\",\"vhost\":\"shop.test\",\"port\":null,\"method\":\"GET\","
              "\"url\":\"" + b64("/a") + "\",\"args\":\"\",\"cookie\":\"\",\"ua\":\"\","
              "\"referer\":\"\",\"other_headers\":\"" + kOther + "\",\"body\":\"\","
              "\"lm\":\"7|8|9|10\",\"request_type\":\"generic\"}");
    ngx_str_t ip = str("192.0.2.7");
    EXPECT_EQ(serial(1, "botgate", &ip),
              "\n{\"timestamp\":\"1700000000\",\"ip\":\"192.0.2.7\",\"request_type\":\"botgate\"}");
    EXPECT_EQ(serial(0, "captcha"),
              "\n{\"timestamp\":\"1700000000\",\"ip\":\"10.0.0.1\",\"request_type\":\"captcha\"}");
}

// The lm member joins the codes of the set ban-type flags with '|', in ascending order: brute
// force 7, malicious 8, flood 9, DDoS 10. lm alone gives all four, and no flag gives an empty
// text.
TEST_F(ZeqTest, NoteFormBanTypeCodes)
{
    struct C { int64_t lm, bf, mal, flood, ddos; const char *codes; } cases[] = {
        { 0, 0, 0, 0, 0, "" },
        { 0, 0, 0, 0, 1, "10" },
        { 0, 1, 0, 1, 0, "7|9" },
        { 1, 0, 0, 0, 0, "7|8|9|10" },
    };
    for (const auto &c : cases) {
        ctx->lm = c.lm;
        ctx->bt_bruteforce = c.bf;
        ctx->bt_malicious = c.mal;
        ctx->bt_flood = c.flood;
        ctx->bt_ddos = c.ddos;
        S out = serial(1);
        EXPECT_NE(out.find(S(",\"lm\":\"") + c.codes + "\",\"request_type\""), S::npos) << out;
    }
}

TEST(JsonEscapeTest, EscapesExactlyQuotesBackslashesAndControlBytes)
{
    struct C { S in, want; } cases[] = {
        { "", "" },
        { "plain text", "plain text" },
        { "a\"b", "a\\\"b" },
        { "\\", "\\\\" },
        { S("\x00x", 2), "\\u0000x" },
        { "\x01\x1f", "\\u0001\\u001f" },
        { "del\x7f", "del\\u007f" },
        { "tail\r\n", "tail\\u000d\\u000a" },
        { "\xc3\xa9 \x80\xff ~", "\xc3\xa9 \x80\xff ~" },
        { "\"\"x\\", "\\\"\\\"x\\\\" },
    };
    for (const auto &c : cases) {
        S out = "kept:";
        kwaf_ext::json_escape(out, (const u_char *) c.in.data(), c.in.size());
        EXPECT_EQ(out, "kept:" + c.want) << c.in;
    }
}

// Host and method texts are escaped inside their members, with the method's CR and LF turned into
// blanks. The $HEADERS_VAR: prefix is dropped from mz. The whole object, after the leading
// newline, must still parse as complete.
TEST_F(ZeqTest, ClientTextsCannotBreakTheObject)
{
    // host, method and header texts with quotes, backslashes and control bytes
    server("a\"b\\c\x01");
    r.method_name = str("GE\"T\r\n");
    ctx->block_zones = str("ARGS|$HEADERS_VAR:X-\"Q");
    S out = serial(0);
    EXPECT_NE(out.find("\"vhost\":\"a\\\"b\\\\c\\u0001\""), S::npos) << out;
    EXPECT_NE(out.find("\"method\":\"GE\\\"T  \""), S::npos) << out;
    EXPECT_NE(out.find("\"mz\":\"ARGS|X-\\\"Q\""), S::npos) << out;
    EXPECT_EQ(kwaf_json_object_complete((const u_char *) out.data() + 1, out.size() - 1), 1);
}

// Each row sets the state fields and the form, then checks the blocked member right after the
// opening brace. The analysis form gives 1 for a score block or a learning-mode rule hit. The note
// form gives 1 for an unblocked score request and for a skipped learning-mode request, but 0 for a
// rule state without learning mode.
TEST_F(ZeqTest, BlockedValueIsAlwaysJson)
{
    struct C { int64_t state, lm_state, lm, unblocked, skipped; ngx_uint_t form; const char *v; }
    cases[] = {
        { 0, 0, 0, 0, 0, 0, "\"blocked\":0," },     // no variable: 0, never an empty member
        { 1, 0, 0, 0, 0, 0, "\"blocked\":1," },     // score block
        { 0, 2, 1, 0, 0, 0, "\"blocked\":1," },     // learning-mode rule hit
        { 0, 1, 0, 1, 0, 1, "\"blocked\":1," },     // note of an unblocked score request
        { 0, 2, 1, 1, 1, 1, "\"blocked\":1," },
        { 0, 2, 0, 1, 0, 1, "\"blocked\":0," },
    };
    for (const auto &c : cases) {
        ctx->state = c.state;
        ctx->lm_state = c.lm_state;
        ctx->lm = c.lm;
        ctx->unblocked = c.unblocked;
        ctx->analyzers_skipped = c.skipped;
        S out = serial(c.form);
        EXPECT_EQ(out.compare(0, 2 + strlen(c.v), S("\n{") + c.v), 0) << c.state << " " << out;
    }
}

// A GET's stored body goes out base64-encoded, while a TRACE sends an empty body.
TEST_F(ZeqTest, BodyIsLeftOutForTraceAndConnect)
{
    ctx->zeq_body = str("a=1");
    EXPECT_NE(serial(0).find("\"body\":\"" + b64("a=1") + "\""), S::npos);
    r.method = NGX_HTTP_TRACE;
    r.method_name = str("TRACE");
    EXPECT_NE(serial(0).find("\"body\":\"\""), S::npos);
}

// The rule list has one entry per zone: the zone name, or the header's own name, followed by its
// rule ids. Ids marked as blocking are left out, so 1011 is missing. Entries come in the order
// URL, headers, BODY. When b64_hits_found is set, the base64 score trees alone make the list.
TEST_F(ZeqTest, RuleListFromScoreTrees)
{
    score(&ctx->score_url, "$SQL", { 1001, 1002 });
    auto *h = static_cast<kwaf_score_tree_t *>(ngx_pcalloc(pool, sizeof(kwaf_score_tree_t)));
    score(h, "$XSS", { 1010, 1011 }, { "User-Agent", "User-Agent" }, { 0, 1 });
    ctx->score_headers[0] = h;
    ctx->score_headers_n = 1;
    score(&ctx->score_body, "$SQL", { 1200 });
    ngx_str_t mr;
    make_rule_list(&r, mcf, ctx, &mr);
    EXPECT_EQ(s(mr), "[\"URL:1001,1002\",\"User-Agent:1010\",\"BODY:1200\"]");

    // the base64 set replaces the plain one when it found something
    ctx->b64_hits_found = 1;
    score(&ctx->score_args_b64, "$SQL", { 7 });
    make_rule_list(&r, mcf, ctx, &mr);
    EXPECT_EQ(s(mr), "[\"ARGS:7\"]");
    EXPECT_NE(serial(0).find(",\"mr\":[\"ARGS:7\"],\"request_type\""), S::npos);
}

// A header name in the list is JSON-escaped.
TEST_F(ZeqTest, RuleListIsEscapedAndBounded)
{
    auto *h = static_cast<kwaf_score_tree_t *>(ngx_pcalloc(pool, sizeof(kwaf_score_tree_t)));
    score(h, "$XSS", { 9 }, { "X-\"Q\\" });
    ctx->score_headers[0] = h;
    ctx->score_headers_n = 1;
    ngx_str_t mr;
    make_rule_list(&r, mcf, ctx, &mr);
    EXPECT_EQ(s(mr), "[\"X-\\\"Q\\\\:9\"]");

    // a thousand header trees: the list stays within its 9216-byte buffer, whole
    const S name(40, 'N');
    // Each of the 1000 entries holds a name of about 43 characters and two six-digit ids, far more
    // than 9216 bytes in all. So the list is cut short, and it must still end in a closing bracket
    // with no dangling comma.
    for (int i = 0; i < 1000; i++) {
        auto *t = static_cast<kwaf_score_tree_t *>(ngx_pcalloc(pool, sizeof(kwaf_score_tree_t)));
        score(t, "$T", { 100000 + i, 200000 + i }, { name + std::to_string(i) });
        ctx->score_headers[i] = t;
    }
    ctx->score_headers_n = 1000;
    make_rule_list(&r, mcf, ctx, &mr);
    S list = s(mr);
    EXPECT_LT(list.size(), 9216u);
    EXPECT_EQ(list.front(), '[');
    EXPECT_EQ(list.back(), ']');
    S wrapped = "{\"mr\":" + list + "}";
    EXPECT_EQ(kwaf_json_object_complete((const u_char *) wrapped.data(), wrapped.size()), 1);
    EXPECT_EQ(list.find(",]"), S::npos);
}

// make_zone_rule_list leaves out.len at its given value when it writes nothing. That happens for
// an empty tree, and for a tree whose only id is a blocking one.
TEST_F(ZeqTest, ZoneRuleListLeavesTheBufferWhenNothingIsWritten)
{
    u_char buf[64];
    ngx_str_t out = { sizeof(buf), buf };
    kwaf_score_tree_t empty;
    kwaf_score_tree_init(&empty);
    make_zone_rule_list(&empty, KWAF_ZI_ARGS, &r, mcf, ctx, 0, &out);
    EXPECT_EQ(out.len, sizeof(buf));
    score(&empty, "$A", { 5 }, {}, { 1 });          // only a blocking id: skipped
    make_zone_rule_list(&empty, KWAF_ZI_ARGS, &r, mcf, ctx, 0, &out);
    EXPECT_EQ(out.len, sizeof(buf));
}

TEST_F(ZeqTest, PutHeadersLeavesTheFirstHeadersOut)
{
    header("Cookie", "sid=1");
    header("Referer", "http://x");
    ngx_str_t out;
    // put_headers returns 0 and a heap text, freed with free(). Cookie and Referer stay out of it,
    // just as User-Agent does.
    ASSERT_EQ(put_headers(&r, &out, ctx, 0), 0);
    EXPECT_EQ(s(out), kOther);
    free(out.data);
}

TEST_F(ZeqTest, HeaderBlockIsEncodedFromItsPiecesWhateverTheirLengths)
{
    // names and values of every length modulo three, so that each header
    // starts at each offset of a base64 group; the three headers with items
    // of their own sit among them
    struct C { std::vector<std::pair<S, S>> headers; } cases[] = {
        { {} },
        { { { "A", "" } } },
        { { { "Ab", "v" }, { "User-Agent", "ua/1" }, { "Abc", "vw" } } },
        { { { "A", "vwx" }, { "Cookie", "s=1" }, { "Ab", "" }, { "Referer", "r" },
            { "Abcd", "vwxyz" } } },
        { { { "X-Long", S(10000, 'q') + "\"\\\x01" }, { "B", "1" } } },
    };
    // extra adds 0 to 2 'e' characters to headers whose names start with 'A'. That shifts every
    // following header by one more byte modulo three, so base64 groups split across header
    // boundaries at every offset. Each pass must equal the base64 of the whole block encoded at
    // once.
    for (int extra = 0; extra < 3; extra++) {
        for (const auto &c : cases) {
            // Re-initialising the list drops the previous case's headers.
            ASSERT_EQ(ngx_list_init(&r.headers_in.headers, pool, 4, sizeof(ngx_table_elt_t)),
                      NGX_OK);
            S block;
            for (const auto &h : c.headers) {
                S name = h.first;
                S value = h.second + S(name[0] == 'A' ? extra : 0, 'e');
                header(name, value);
                if (name != "User-Agent" && name != "Cookie" && name != "Referer") {
                    block += name + ": " + value + "\r\n";
                }
            }
            for (ngx_uint_t form : { 0, 1 }) {
                S out = serial(form);
                EXPECT_NE(out.find(",\"other_headers\":\"" + b64(block) + "\",\"body\":"),
                          S::npos) << block.size() << " " << out.substr(0, 400);
                EXPECT_EQ(kwaf_json_object_complete((const u_char *) out.data() + 1,
                                                    out.size() - 1), 1);
            }
        }
    }
}

TEST_F(ZeqTest, EscapedMembersAgreeWithTheJsonEscaper)
{
    // each escaped member with texts of every escape kind; host and method
    // have CR and LF as blanks
    auto esc = [](const S &in, bool lines) {
        S t = in;
        for (char &c : t) {
            if (lines && (c == '\r' || c == '\n')) {
                c = ' ';
            }
        }
        S out;
        kwaf_ext::json_escape(out, (const u_char *) t.data(), t.size());
        return out;
    };
    // The texts cover each escape kind, including a NUL byte and 300 quotes, whose escaped form
    // doubles in length.
    const S texts[] = { "", "plain", "q\"b\\", S("\x00\x01\x1f\x7f", 4), "cr\rlf\n", "\r\n\r",
                        "\xc3\xa9\xff", "\\\\\"\"", S(300, '"') + "x" };
    for (const S &t : texts) {
        server(t);
        r.method_name = str(t);
        ctx->request_id = str(t);
        ngx_str_t ip = str(t);
        for (ngx_uint_t form : { 0, 1 }) {
            S out = serial(form, "gen\"\x01", &ip);
            EXPECT_NE(out.find("\"request_id\":\"" + esc(t, false) + "\",\"ip\":\""
                               + esc(t, false) + "\",\"vhost\":\"" + esc(t, true)
                               + "\",\"port\":\"443\",\"method\":\"" + esc(t, true) + "\","),
                      S::npos) << out;
            // The request_type given here, with a quote and a control byte, must come out escaped
            // as the object's last member.
            const S tail = ",\"request_type\":\"gen\\\"\\u0001\"}";
            EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        }
        S shorter = serial(1, "captcha", &ip);
        EXPECT_EQ(shorter, "\n{\"timestamp\":\"1700000000\",\"ip\":\"" + esc(t, false)
                           + "\",\"request_type\":\"captcha\"}");
    }
}

TEST_F(ZeqTest, TextInAPoolKeepsRoomBehindIt)
{
    ctx->zeq_body = str("a=1&b=\"2\"");
    ctx->block_zones = str("ARGS");
    for (ngx_uint_t form : { 0, 1 }) {
        S want = serial(form);
        ngx_str_t out;
        // kwaf_serial_data_in builds the same text inside the pool. The last argument, 32, is room
        // asked for behind it, and the byte right after the text must be a NUL.
        ASSERT_EQ(kwaf_serial_data_in(&r, mcf, &out, form, 7, (u_char *) "generic", nullptr,
                                      pool, 32), NGX_OK);
        EXPECT_EQ(s(out), want);
        EXPECT_EQ(out.data[out.len], '\0');
    }
    // no context: declined, nothing made
    r.ctx[ngx_http_waf_module.ctx_index] = nullptr;
    ngx_str_t out;
    EXPECT_EQ(kwaf_serial_data_in(&r, mcf, &out, 1, 7, (u_char *) "generic", nullptr, pool, 32),
              NGX_DECLINED);
    EXPECT_EQ(out.data, nullptr);
    r.ctx[ngx_http_waf_module.ctx_index] = ctx;
}

// Each row feeds a reply to a request sent as req-1 and checks the resulting state. Result 0
// passes, but an API-firewall state of 14 stays. Result 1 with zones blocks with state 3, unless
// learning mode or zeq learning holds the block. Result 4 and a wrong id give state 5. A received
// id that only begins with the sent one is accepted. An unknown result, a missing result or an
// unreadable reply keeps zeq_sending at 1 and logs the attempt number.
TEST_F(ZeqTest, ReplyVerdicts)
{
    struct C {
        const char *what;
        S reply;
        int64_t lm, zeq_lm, state_before;
        int64_t state, lm_state, sending, zones;
        const char *line;
    } cases[] = {
        { "pass", "{\"request_id\":\"req-1\",\"result\":\"0\"}", 0, 0, 1, 0, 0, 0, 0,
          "the request req-1 has been unblocked by Kestrova AI ZEQ" },
        { "pass keeps an API-firewall block", "{\"request_id\":\"req-1\",\"result\":\"0\"}",
          0, 0, 14, 14, 0, 0, 0, "has been unblocked" },
        { "attack with zones",
          "{\"result\":\"1\",\"mz\":\"URL|$HEADERS_VAR:X-Token|User-Agent\","
          "\"request_id\":\"req-1\"}", 0, 0, 0, 3, 3, 0, 3,
          "the request req-1 has been blocked by Kestrova AI ZEQ in URL|X-Token|User-Agent" },
        { "attack in learning mode", "{\"request_id\":\"req-1\",\"result\":\"1\",\"mz\":\"ARGS\"}",
          1, 0, 0, 0, 3, 0, 1, "has been blocked (LM) by Kestrova AI ZEQ in ARGS" },
        { "attack with zeq learning", "{\"request_id\":\"req-1\",\"result\":\"1\",\"mz\":\"ARGS\"}",
          0, 1, 0, 0, 0, 0, 1, "(LM) by Kestrova AI ZEQ" },
        { "longer received id", "{\"request_id\":\"req-1abc\",\"result\":\"0\"}", 0, 0, 0, 0, 0,
          0, 0, "req-1abc has been unblocked" },
        { "no models", "{\"request_id\":\"req-1\",\"result\":\"2\"}", 1, 0, 1, 0, 0, 0, 0,
          "response code 2 (no models)" },
        { "error", "{\"request_id\":\"req-1\",\"result\":\"3\"}", 0, 0, 1, 1, 0, 0, 0,
          "response code 3 (error)" },
        { "error with a block", "{\"request_id\":\"req-1\",\"result\":\"4\"}", 0, 0, 0, 5, 0, 0,
          0, "response code 4 (error) received from Kestrova AI ZEQ during processing the "
             "request req-1, request blocked" },
        { "wrong id", "{\"request_id\":\"other\",\"result\":\"0\"}", 0, 0, 0, 5, 0, 0, 0,
          "invalid request ID received from Kestrova AI ZEQ (sent: req-1, received: other)" },
        { "unknown result", "{\"request_id\":\"req-1\",\"result\":\"7\"}", 0, 0, 0, 0, 0, 1, 0,
          "incorrect response received while processing request req-1 from Kestrova AI ZEQ "
          "(attempt 1)" },
        { "attack without zones", "{\"request_id\":\"req-1\",\"result\":\"1\"}", 0, 0, 0, 3, 3,
          1, 0, "(attempt 1)" },
        { "no result", "{\"request_id\":\"req-1\"}", 0, 0, 0, 0, 0, 1, 0, "(attempt 1)" },
        { "not JSON", "garbage", 0, 0, 0, 0, 0, 1, 0, "(attempt 1)" },
        { "empty", "", 0, 0, 0, 0, 0, 1, 0, "(attempt 1)" },
    };
    for (const auto &c : cases) {
        ctx->lm = c.lm;
        ctx->zeq_lm = c.zeq_lm;
        ctx->state = c.state_before;
        // Every row starts from the same exchange state, with attempts at 1, so each "(attempt 1)"
        // line comes from that row alone.
        ctx->lm_state = 0;
        ctx->zeq_sending = 1;
        ctx->zeq_attempts = 1;
        ctx->zeq_send = 1;
        kwaf_test_log_clear();
        ngx_buf_t b = reply(c.reply);
        ngx_str_t sent = ngx_string("req-1");
        zeq_parse_re(&r, ctx, &b, &sent, nullptr);
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.lm_state) << c.what;
        EXPECT_EQ(ctx->zeq_sending, c.sending) << c.what;
        EXPECT_EQ((int64_t) ctx->zeq_zone_n, c.zones) << c.what;
        EXPECT_NE(kwaf_test_log().find(c.line), S::npos) << c.what << "\n" << kwaf_test_log();
    }
}

// Each '|'-separated mz part becomes a zone hit. URL has no header name, while
// $HEADERS_VAR:X-Token and User-Agent both become header hits named after the header. No rule is
// attached to any hit.
TEST_F(ZeqTest, ReplyZonesBecomeHits)
{
    ngx_buf_t b = reply("{\"request_id\":\"req-1\",\"result\":\"1\","
                        "\"mz\":\"URL|$HEADERS_VAR:X-Token|User-Agent\"}");
    ngx_str_t sent = ngx_string("req-1");
    zeq_parse_re(&r, ctx, &b, &sent, nullptr);
    ASSERT_EQ(ctx->zeq_zone_n, 3u);
    EXPECT_EQ(ctx->zeq_zone_hits[0]->zone, (uint64_t) KWAF_ZONE_URL);
    EXPECT_EQ(ctx->zeq_zone_hits[0]->header_name.len, 0u);
    EXPECT_EQ(ctx->zeq_zone_hits[1]->zone, (uint64_t) KWAF_ZONE_HEADERS);
    EXPECT_EQ(s(ctx->zeq_zone_hits[1]->header_name), "X-Token");
    EXPECT_EQ(ctx->zeq_zone_hits[2]->zone, (uint64_t) KWAF_ZONE_HEADERS);
    EXPECT_EQ(s(ctx->zeq_zone_hits[2]->header_name), "User-Agent");
    EXPECT_EQ(ctx->zeq_zone_hits[0]->rule, nullptr);

    // at most 25 zones are taken
    S many;
    // Thirty ARGS parts are sent, but only the first 25 are kept.
    for (int i = 0; i < 30; i++) {
        many += i ? "|ARGS" : "ARGS";
    }
    b = reply("{\"request_id\":\"req-1\",\"result\":\"1\",\"mz\":\"" + many + "\"}");
    zeq_parse_re(&r, ctx, &b, &sent, nullptr);
    EXPECT_EQ(ctx->zeq_zone_n, 25u);
}

TEST_F(ZeqTest, UnusableRepliesGiveUpAtTheLimit)
{
    // With the limit at 3, an unusable reply at attempts 1 and 2 leaves the state at 0. At attempt
    // 3 it sets the analyzer-failure state, sets its reason and logs the max-attempts and timeout
    // lines.
    zeq_max_send_count = 3;
    ngx_str_t sent = ngx_string("req-1");
    for (int64_t attempt = 1; attempt <= 3; attempt++) {
        ctx->zeq_attempts = attempt;
        kwaf_test_log_clear();
        ngx_buf_t b = reply("{\"request_id\":\"req-1\",\"result\":\"x\"}");
        zeq_parse_re(&r, ctx, &b, &sent, nullptr);
        EXPECT_EQ(ctx->zeq_sending, 1);
        if (attempt < 3) {
            EXPECT_EQ(ctx->state, 0);
        }
    }
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(s(ctx->reason), "Incorrect response received from Kestrova AI ZEQ");
    S log = kwaf_test_log();
    EXPECT_NE(log.find("from Kestrova AI ZEQ (max attempts reached)"), S::npos) << log;
    EXPECT_NE(log.find("the request req-1 has been blocked because timeout occurred while "
                       "sending request to Kestrova AI ZEQ"), S::npos) << log;
}

TEST(ZeqJson, ObjectCompleteness)
{
    // kwaf_json_object_complete gives 1 only when the braces and brackets of one object close. It
    // skips leading blanks, ignores braces inside strings and honours escaped quotes. An empty or
    // non-JSON text gives 0.
    struct C { const char *text; ngx_int_t whole; } cases[] = {
        { "{}", 1 },
        { "  {\"a\":1}", 1 },
        { "{\"a\":\"}\"", 0 },                 // a brace inside a string
        { "{\"a\":\"\\\"}\"}", 1 },            // an escaped quote
        { "{\"a\":{\"b\":[1,2]}", 0 },
        { "{\"a\":{\"b\":[1,2]}}", 1 },
        { "", 0 },
        { "garbage", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kwaf_json_object_complete((const u_char *) c.text, strlen(c.text)), c.whole)
            << c.text;
    }
}

}  // namespace
