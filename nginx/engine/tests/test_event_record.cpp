// The 25-key event record: key order, base64 values, the values per event
// kind, bounds that keep the record valid JSON, body replacement, request
// logger mode, suspension, and the reporting-side text helpers.
#include "test_rules_fixture.h"
#include "kwaf_event.h"
#include "kwaf_botcheck.h"

extern "C" {
#include <ngx_md5.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Key order every record must keep. checked() compares each parsed key with the entry at the same
// index, so reordering or adding an entry here changes what every record test expects.
const char *const KEYS[] = {
    "request_id", "ip", "vhost", "url", "param", "mz", "method", "ua", "referer",
    "other_headers", "body", "cookie", "timestamp", "rule_id", "lm", "bt", "description",
    "group_id", "blocked", "long_description", "request_type", "port", "uuid",
    "response_headers", "response_body"
};

// One parsed item. quoted is true when the value was a JSON string and false for a bare token such
// as null, which runs up to the next ',' or '}'.
struct Item {
    std::string key;
    std::string value;
    bool quoted;
};

// Parses the flat record strictly: '{', "key":"value" or "key":null items
// separated by ',' with no blank, '}' last. Fails the test on anything else.
std::vector<Item> parse_record(const std::string &rec)
{
    // Parsing uses EXPECT rather than ASSERT, so a malformed record is reported and parsing goes
    // on as far as it can.
    std::vector<Item> items;
    EXPECT_GE(rec.size(), 2u);
    EXPECT_EQ(rec.front(), '{');
    EXPECT_EQ(rec.back(), '}');
    // Starts just past '{'. The loop never reads the closing '}' as an item start.
    size_t i = 1;
    while (i < rec.size() - 1) {
        Item it;
        EXPECT_EQ(rec[i], '"') << "at " << i << " in " << rec.substr(0, 200);
        // Keys hold no escapes, so the next quote closes the key.
        size_t e = rec.find('"', i + 1);
        it.key = rec.substr(i + 1, e - i - 1);
        i = e + 1;
        EXPECT_EQ(rec[i], ':');
        i++;
        // A quoted value ends at the very next quote. The backslash check below keeps that sound:
        // with no escapes there can be no escaped quote inside. Base64 values contain neither
        // character.
        if (rec[i] == '"') {
            size_t v = rec.find('"', i + 1);
            it.value = rec.substr(i + 1, v - i - 1);
            EXPECT_EQ(it.value.find('\\'), std::string::npos);
            it.quoted = true;
            i = v + 1;
        } else {
            // A bare value, for example null, runs to the next separator. For {"a":"x","b":null}
            // this yields a/x quoted and b/null unquoted.
            size_t v = rec.find_first_of(",}", i);
            it.value = rec.substr(i, v - i);
            it.quoted = false;
            i = v;
        }
        items.push_back(it);
        // A comma means another item follows. Anything else must be the final '}', so a missing
        // comma or trailing text fails here.
        if (rec[i] == ',') {
            i++;
        } else {
            EXPECT_EQ(i, rec.size() - 1);
            break;
        }
    }
    return items;
}

// Decodes with nginx's base64 decoder into a buffer of 3 bytes per 4 input characters, rounded up.
// Eight characters get 6 bytes. The buffer is then cut to dst.len, which leaves out the padding.
// An empty value decodes to an empty string.
std::string unb64(const std::string &s)
{
    std::string out((s.size() + 3) / 4 * 3, '\0');
    ngx_str_t src = { s.size(), (u_char *) s.data() };
    ngx_str_t dst = { 0, (u_char *) &out[0] };
    EXPECT_EQ(ngx_decode_base64(&dst, &src), NGX_OK) << "not base64: " << s.substr(0, 80);
    out.resize(dst.len);
    return out;
}

// Builds on MatchTest's request, context, config and pool. It adds one rule and one ARGS match
// that most tests pass as the record, plus helpers that build a record and check its shape.
class EventTest : public MatchTest {
protected:
    // a whole response rule as the host builds it (the writers read its
    // description too)
    kwaf_rprl_rule_t *response_rule(int64_t id, int64_t lm, int64_t event)
    {
        // The rule is zero-filled from the test pool, so fields not set here, such as
        // whitelist.text, start empty. The rule lives as long as the pool.
        auto *rule = static_cast<kwaf_rprl_rule_t *>(ngx_pcalloc(pool, sizeof(kwaf_rprl_rule_t)));
        rule->id = id;
        rule->lm = lm;
        rule->event = event;
        return rule;
    }

    void SetUp() override
    {
        MatchTest::SetUp();
        // NGX_ERROR leaves no variable index for the request id and the cookie. That is why
        // request_id and cookie come out empty in the key-order test.
        mcf->request_id_var = NGX_ERROR;
        mcf->cookie_var = NGX_ERROR;
        // A fixed start second makes the timestamp item the same on every run.
        r.start_sec = 1700000000;
        r.method_name = str("POST");
        r.uri = str("/a");
        conn.addr_text = str("127.0.0.7");
        ctx->url_raw = str("/a/b%20c");
        ctx->state = KWAF_STATE_SCORE;
        // The rule is zeroed so that only id 1001 is set. The hit points at it with zone ARGS,
        // which is where the "ARGS" mz and the "1001" rule_id in later tests come from.
        ngx_memzero(&rule, sizeof(rule));
        rule.id = 1001;
        ngx_memzero(&hit, sizeof(hit));
        hit.rule = &rule;
        hit.zone = KWAF_ZONE_ARGS;
    }

    // Runs kwaf_event_build and expects 0. It then checks that the output is NUL-terminated one
    // byte past len; a NULL output fails that check, because 1 is compared with '\0'. The buffer
    // is released with ngx_free, so the caller owns it. variant and at default to 0 and are set
    // only for the rate-limit and response-rule kinds.
    std::string build(void *record, ngx_uint_t kind, ngx_uint_t variant = 0, ngx_uint_t at = 0)
    {
        ngx_str_t out;
        EXPECT_EQ(kwaf_event_build(record, &r, ctx, mcf, kind, variant, at, &out), 0);
        std::string s(out.data ? (const char *) out.data : "", out.len);
        EXPECT_EQ(out.data ? out.data[out.len] : 1, '\0');
        ngx_free(out.data);
        return s;
    }

    // Requires exactly 25 items in KEYS order. The loop stops at 25 so a longer record never
    // indexes past KEYS. Tests then read values by key from the map.
    std::map<std::string, Item> checked(const std::string &rec)
    {
        auto items = parse_record(rec);
        std::map<std::string, Item> m;
        EXPECT_EQ(items.size(), 25u) << rec.substr(0, 300);
        for (size_t i = 0; i < items.size() && i < 25; i++) {
            EXPECT_EQ(items[i].key, KEYS[i]);
            m[items[i].key] = items[i];
        }
        return m;
    }

    // Fixture-owned rule and match, reset in every SetUp.
    kwaf_rule_t rule;
    kwaf_match_t hit;
};

TEST_F(EventTest, KeysInOrderWithBase64Values)
{
    server("shop.example");
    header("User-Agent", "curl/8");
    header("Referer", "http://r.example/");
    header("X-Trace", "t1");
    header("Cookie", "sid=1");
    // The value 1 only marks these headers as present. The text written for ua and referer comes
    // from ctx->ua_raw and ctx->referer_raw.
    r.headers_in.user_agent = (ngx_table_elt_t *) 1;
    r.headers_in.referer = (ngx_table_elt_t *) 1;
    r.args = str("q=1");
    // r.args holds the decoded form but param must show args_raw, so the record carries the query
    // exactly as sent.
    ctx->args_raw = str("q=1%27");
    ctx->ua_raw = str("curl/8");
    ctx->referer_raw = str("http://r.example/");
    ctx->cookie_raw = str("sid=1");
    ctx->reason = str("Kestrova score");
    ctx->port = 8443;
    mcf->uuid = str("0123abcd");

    std::string rec = build(&hit, KWAF_STATE_SCORE);
    // The record is compact, with no blank between items or around separators.
    EXPECT_EQ(rec.find(' '), std::string::npos);
    auto m = checked(rec);
    EXPECT_EQ(m["request_id"].value, "");
    EXPECT_EQ(unb64(m["ip"].value), "127.0.0.7");
    EXPECT_EQ(unb64(m["vhost"].value), "shop.example");
    EXPECT_EQ(unb64(m["url"].value), "/a/b%20c");
    EXPECT_EQ(unb64(m["param"].value), "q=1%27");
    EXPECT_EQ(unb64(m["mz"].value), "ARGS");
    EXPECT_EQ(unb64(m["method"].value), "POST");
    EXPECT_EQ(unb64(m["ua"].value), "curl/8");
    EXPECT_EQ(unb64(m["referer"].value), "http://r.example/");
    // Only headers without a key of their own appear here, each as "Name: value" with CRLF.
    // User-Agent, Referer and Cookie are left out.
    EXPECT_EQ(unb64(m["other_headers"].value), "X-Trace: t1\r\n");
    // the Cookie variable is not set up here: no cookie value
    EXPECT_EQ(m["cookie"].value, "");
    // The timestamp is start_sec written as a bare decimal, not base64.
    EXPECT_EQ(m["timestamp"].value, "1700000000");
    EXPECT_EQ(m["rule_id"].value, "1001");
    EXPECT_EQ(m["lm"].value, "false");
    // bt is the event kind's number. The score kind gives 1, matching kind 1 in ValuesPerKind.
    EXPECT_EQ(m["bt"].value, "1");
    EXPECT_EQ(unb64(m["description"].value), "Kestrova score");
    EXPECT_EQ(m["group_id"].value, "");
    EXPECT_EQ(m["blocked"].value, "true");
    // request_type is compared here in encoded form. RequestTypeWords checks the decoded words for
    // each type.
    EXPECT_EQ(m["request_type"].value, "Z2VuZXJpYw==");
    EXPECT_EQ(m["port"].value, "8443");
    // The port is a number but is written as a quoted string.
    EXPECT_TRUE(m["port"].quoted);
    // uuid is written as configured, not base64-encoded like the text items.
    EXPECT_EQ(m["uuid"].value, "0123abcd");
    EXPECT_EQ(m["response_headers"].value, "");
    EXPECT_EQ(m["response_body"].value, "");
}

TEST_F(EventTest, AbsentHeadersPortAndUuidGiveEmptyAndNull)
{
    // State 0 with no record and the pass kind leaves every optional input unset.
    ctx->state = 0;
    std::string rec = build(NULL, KWAF_STATE_PASS);
    auto m = checked(rec);
    // Absent texts become empty quoted strings, not null.
    for (const char *k : { "ua", "referer", "cookie", "param", "vhost", "mz", "other_headers" }) {
        EXPECT_EQ(m[k].value, "") << k;
        EXPECT_TRUE(m[k].quoted) << k;
    }
    // A zero port and an empty uuid become bare null. The trailing comma in the search pins each
    // one as an inner item.
    EXPECT_NE(rec.find("\"port\":null,"), std::string::npos);
    EXPECT_NE(rec.find("\"uuid\":null,"), std::string::npos);
    EXPECT_EQ(m["blocked"].value, "false");
    // The 19 characters are "response_body" with its quotes (15), the colon, an empty string (2)
    // and '}'. So the last item carries no trailing comma.
    EXPECT_EQ(rec.substr(rec.size() - 19), "\"response_body\":\"\"}");
}

// What each kind writes for mz, rule_id, bt, lm and body.
TEST_F(EventTest, ValuesPerKind)
{
    // event_body is the body most kinds write. af_body is written only by kind 14, as the table
    // shows.
    ctx->event_body = str("a=1");
    ctx->af_body = str("{\"x\":1}");
    // zeq_zones becomes the mz of kind 3, which has no match record.
    ctx->zeq_zones = str("ARGS|URL");
    // The first field becomes the rule_id, 777, when this view is passed with variant 1.
    kwaf_erl_event_view_t erl = { 777, 0, 1, 0 };
    kwaf_rprl_rule_t *rprl = response_rule(4242, 0, 1);
    // With at = 1 the response-rule row takes the second zone, "X-Resp", as its mz, so at indexes
    // into rprl_zones.
    ctx->rprl_zones = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    *(ngx_str_t *) ngx_array_push(ctx->rprl_zones) = str("BODY");
    *(ngx_str_t *) ngx_array_push(ctx->rprl_zones) = str("X-Resp");

    struct Case {
        ngx_uint_t kind; void *record; ngx_uint_t variant; ngx_uint_t at; int64_t av_blocked;
        const char *mz; const char *rule_id; const char *bt; const char *body;
    } cases[] = {
        { 0,   NULL,  0, 0, 0, "",         "0",    "0",   "a=1" },
        { 1,   &hit,  0, 0, 0, "ARGS",     "1001", "1",   "a=1" },
        { 2,   &hit,  0, 0, 0, "ARGS",     "1001", "2",   "a=1" },
        { 3,   NULL,  0, 0, 0, "ARGS|URL", "0",    "3",   "a=1" },
        { 4,   &hit,  0, 0, 0, "ARGS",     "1001", "4",   "" },
        { 5,   NULL,  0, 0, 0, "",         "0",    "5",   "a=1" },
        { 5,   NULL,  0, 0, 1, "",         "0",    "5",   "" },
        { 14,  &hit,  0, 0, 0, "ARGS",     "1001", "14",  "{\"x\":1}" },
        { 15,  NULL,  0, 0, 0, "",         "0",    "15",  "a=1" },
        { 16,  NULL,  0, 0, 0, "",         "0",    "16",  "a=1" },
        { 100, &erl,  1, 0, 0, "",         "777",  "2",   "a=1" },
        { 17,  rprl, 2, 1, 0, "X-Resp",   "4242", "17",  "a=1" },
    };
    // In this table bt equals kind, except that the rate-limit view (kind 100, variant 1) reports
    // 2. Kind 4 writes no body. Kind 5 drops the body only when av_blocked is set.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " av_blocked " << c.av_blocked);
        // av_blocked is set on every pass so the one row that sets it does not carry over to later
        // rows sharing the same ctx.
        ctx->av_blocked = c.av_blocked;
        auto m = checked(build(c.record, c.kind, c.variant, c.at));
        EXPECT_EQ(unb64(m["mz"].value), c.mz);
        EXPECT_EQ(m["rule_id"].value, c.rule_id);
        EXPECT_EQ(m["bt"].value, c.bt);
        EXPECT_EQ(unb64(m["body"].value), c.body);
    }
}

TEST_F(EventTest, RequestTypeWords)
{
    // An unknown type, 9 here, falls back to the same word as type 0.
    struct Case { int64_t type; const char *word; } cases[] = {
        { 0, "generic" }, { 1, "ws" }, { 2, "logger" }, { 3, "grpc" }, { 9, "generic" },
    };
    for (const Case &c : cases) {
        ctx->request_type = c.type;
        EXPECT_EQ(unb64(checked(build(&hit, 1))["request_type"].value), c.word) << c.type;
    }
}

TEST_F(EventTest, AntivirusThreatNameTrimmed)
{
    // A zeroed match has no rule, so rule_id comes out "0".
    kwaf_match_t av;
    ngx_memzero(&av, sizeof(av));
    // Three trailing blanks: the written description keeps the first 20 bytes.
    av.text = str("Eicar-Test-Signature   ");
    ctx->event_body = str("infected");
    auto m = checked(build(&av, KWAF_STATE_AV));
    EXPECT_EQ(unb64(m["description"].value), "Eicar-Test-Signature");
    EXPECT_EQ(av.text.len, 20u);          // the hit itself is shortened
    EXPECT_EQ(m["body"].value, "");       // anti-virus records carry no body
    EXPECT_EQ(m["rule_id"].value, "0");
}

TEST_F(EventTest, LearningModeMarks)
{
    kwaf_erl_event_view_t erl_lm = { 5, 0, 1, 1 };
    kwaf_rprl_rule_t *rprl_lm = response_rule(6, 1, 0);
    // Each row names the flag that should decide lm for its kind. Kind 1 follows ctx->lm, kind 2
    // the hit's lm_mark, and kind 4 av_lm. Kind 16 stays false even with ctx_lm and av_lm set.
    // Kind 15 is true only in state 0 with both RFC flags set, and false in state 15. The
    // rate-limit view and the response rule each carry their own mark.
    struct Case {
        ngx_uint_t kind; void *rec; ngx_uint_t variant; int64_t ctx_lm; int64_t lm_mark;
        int64_t av_lm; int64_t state; int64_t rfc_lm; int64_t rfc_violation; const char *lm;
    } cases[] = {
        { 1,   &hit,     0, 0, 0, 0, 1,  0, 0, "false" },
        { 1,   &hit,     0, 1, 0, 0, 1,  0, 0, "true" },
        { 2,   &hit,     0, 0, 1, 0, 2,  0, 0, "true" },
        { 4,   &hit,     0, 0, 0, 1, 4,  0, 0, "true" },
        { 16,  NULL,     0, 1, 0, 1, 16, 0, 0, "false" },
        { 15,  NULL,     0, 0, 0, 0, 0,  1, 1, "true" },
        { 15,  NULL,     0, 0, 0, 0, 15, 1, 1, "false" },
        { 100, &erl_lm,  1, 0, 0, 0, 100, 0, 0, "true" },
        { 17,  rprl_lm, 2, 0, 0, 0, 17, 0, 0, "true" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " state " << c.state);
        // Every flag is assigned on each pass, so no row's setting leaks into the next.
        ctx->lm = c.ctx_lm;
        hit.lm_mark = c.lm_mark;
        ctx->av_lm = c.av_lm;
        ctx->state = c.state;
        ctx->rfc_lm = c.rfc_lm;
        ctx->rfc_violation = c.rfc_violation;
        auto m = checked(build(c.rec, c.kind, c.variant));
        EXPECT_EQ(m["lm"].value, c.lm);
    }
}

TEST_F(EventTest, ResponseRuleDescriptionById)
{
    // One zone, so the default at = 0 finds an entry.
    ctx->rprl_zones = ngx_array_create(pool, 1, sizeof(ngx_str_t));
    *(ngx_str_t *) ngx_array_push(ctx->rprl_zones) = str("BODY");
    struct C {
        int64_t id;
        const char *stored;     // the host's description text of the rule
        const char *value;
    } cases[] = {
        { 99999, "UmVmbGVjdGVkIHRva2Vu", "UmVmbGVjdGVkIHRva2Vu" },   // base64 as stored
        { 99999, "Reflected token", "UmVmbGVjdGVkIHRva2Vu" },        // plain: encoded
        { 50000, nullptr, "" },                                       // none
        { 100000, "UmVmbGVjdGVkIHRva2Vu", "VXNlci1kZWZpbmVk" },      // user-defined
    };
    for (const auto &c : cases) {
        // A fresh zeroed rule for each case, so a description stored for one case never reaches
        // the next.
        kwaf_rprl_rule_t *rule = response_rule(c.id, 0, 1);
        if (c.stored) {
            rule->whitelist.text = str(c.stored);
        }
        // The description is compared in its written, encoded form.
        EXPECT_EQ(checked(build(rule, 17, 2))["description"].value, c.value) << c.id;
    }
}

// Oversized client texts: every record stays valid JSON with whole base64
// values that decode to a prefix of what was sent, each item within bound.
TEST_F(EventTest, BoundsKeepRecordValid)
{
    // Each input is larger than the bound of its item below.
    std::string host(5000, 'h');
    std::string url = "/" + std::string(120000, 'u');
    std::string args(70000, 'q');
    std::string reason(60000, 'r');
    std::string long_reason(20000, 'L');
    std::string zeq(3000, 'Z');
    server(host);
    r.args = str("x");
    ctx->url_raw = str(url);
    ctx->args_raw = str(args);
    ctx->reason = str(reason);
    ctx->long_reason = str(long_reason);
    ctx->zeq_zones = str(zeq);
    header(std::string(9000, 'N'), "v");
    // A 300000-byte body, well past every text bound, to show the body is not cut at this size.
    ctx->event_body = str(std::string(300000, 'b'));

    // Bounds are on whole items. For vhost, an item of 5 + v + 6 bytes must be at most 2046 and
    // above 2035, so the value length v lies in 2025..2035. Whole base64 groups make that 2028 or
    // 2032 characters, that is 1521 or 1524 decoded bytes.
    struct Bound { const char *key; size_t bound; const std::string *sent; } bounds[] = {
        { "vhost", 2047, &host }, { "url", 49999, &url }, { "param", 49999, &args },
        { "description", 49999, &reason }, { "long_description", 10239, &long_reason },
        { "mz", 1023, &zeq },
    };
    // The ZEQ kind takes its mz from zeq_zones, so the 3000-byte zone list is bounded as well.
    std::string rec = build(NULL, KWAF_STATE_ZEQ);
    auto m = checked(rec);
    for (const Bound &b : bounds) {
        SCOPED_TRACE(b.key);
        const std::string &v = m[b.key].value;
        // The 6 extra bytes are the key's two quotes, the colon, the value's two quotes and the
        // comma.
        size_t item = std::strlen(b.key) + v.size() + 6;
        EXPECT_LE(item, b.bound - 1);
        // Staying within 11 bytes of the bound shows the value was shortened, not dropped.
        EXPECT_GT(item, b.bound - 12);      // shortened, not emptied
        std::string d = unb64(v);
        // The decoded value must be a prefix of the input, so cutting happens only at whole base64
        // groups and never alters bytes.
        EXPECT_EQ(b.sent->compare(0, d.size(), d), 0);
    }
    // exact-size items are whole
    EXPECT_EQ(unb64(m["body"].value).size(), 300000u);
    EXPECT_EQ(unb64(m["other_headers"].value), std::string(9000, 'N') + ": v\r\n");
}

TEST_F(EventTest, BodyReplacements)
{
    // excluded body
    ctx->body_skip = 1;
    // With body_skip set, the fixed text replaces the body whatever it holds.
    ctx->event_body = str("secret");
    EXPECT_EQ(unb64(checked(build(&hit, 1))["body"].value), "Request body excluded");
    ctx->body_skip = 0;

    // a 64 MiB body is reported removed, with one "too large" line per record
    std::string big(67108864, 'x');
    ctx->event_body = str(big);
    // Clearing the log makes the count below cover this one build only.
    kwaf_test_log_clear();
    EXPECT_EQ(unb64(checked(build(&hit, 1))["body"].value),
              "Request body removed because too large (64 MB)");
    std::string log = kwaf_test_log();
    size_t first = log.find("is too large (64 MB) and will not be sent to Kestrova WAF API");
    ASSERT_NE(first, std::string::npos) << log;
    // No second occurrence after the first, so exactly one line is logged per record.
    EXPECT_EQ(log.find("is too large", first + 1), std::string::npos);

    // one byte less is still carried
    ctx->event_body = str(std::string(67108863, 'y'));
    EXPECT_EQ(unb64(checked(build(&hit, 1))["body"].value).size(), 67108863u);

    // the driver's removed mark with its size
    ctx->body_removed = 1;
    ctx->body_removed_mb = 90;
    EXPECT_EQ(unb64(checked(build(&hit, 1))["body"].value),
              "Request body removed because too large (90 MB)");
}

TEST_F(EventTest, RequestLoggerModeCarriesResponseOnce)
{
    ctx->state = 0;
    // build_jsn_log moves logger_mode 3 to 4, and 1 to 2 further down.
    ctx->logger_mode = 3;
    ctx->response_body = str("<html>ok</html>");
    ASSERT_EQ(ngx_list_init(&r.headers_out.headers, pool, 2, sizeof(ngx_table_elt_t)), NGX_OK);
    auto *h = (ngx_table_elt_t *) ngx_list_push(&r.headers_out.headers);
    ngx_memzero(h, sizeof(*h));
    // hash 1 marks a live header. The second entry keeps hash 0 from the zeroing and is left out
    // of response_headers, as nginx does with hash 0.
    h->hash = 1;
    h->key = str("Content-Type");
    h->value = str("text/html");
    auto *gone = (ngx_table_elt_t *) ngx_list_push(&r.headers_out.headers);
    ngx_memzero(gone, sizeof(*gone));
    gone->key = str("X-Removed");
    gone->value = str("1");

    ctx->reason = str("Request logger");
    EXPECT_EQ(build_jsn_log(NULL, &r, ctx, mcf, 0), 0);
    EXPECT_EQ(ctx->logger_mode, 4);

    // Mode 3 is restored by hand because the call above moved it to 4.
    ctx->logger_mode = 3;
    auto m = checked(build(NULL, 0));
    EXPECT_EQ(unb64(m["response_headers"].value), "Content-Type: text/html\r\n");
    EXPECT_EQ(unb64(m["response_body"].value), "<html>ok</html>");
    // At mode 4 both response items are empty, so the response goes out in one record only.
    ctx->logger_mode = 4;
    m = checked(build(NULL, 0));
    EXPECT_EQ(m["response_headers"].value, "");
    EXPECT_EQ(m["response_body"].value, "");

    ctx->logger_mode = 1;
    EXPECT_EQ(build_jsn_log(NULL, &r, ctx, mcf, 0), 0);
    EXPECT_EQ(ctx->logger_mode, 2);
}

TEST_F(EventTest, PreconditionsAndEventSettings)
{
    // The settings start with events switched off, and build_jsn_log then returns -1 before
    // building anything.
    kwaf_event_conf_t ec = { 0, 1, 1 };
    mcf->event_conf = &ec;
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), -1);
    ec.events_off = 0;
    // A context without KWAF_CTX_MAGIC is refused.
    ctx->magic = 0;
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), -1);
    ctx->magic = KWAF_CTX_MAGIC;
    // The context must also be the one stored in the request's slot for this module. A NULL slot
    // is refused even with a valid ctx passed in.
    r.ctx[ngx_http_waf_module.ctx_index] = NULL;
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), -1);
    r.ctx[ngx_http_waf_module.ctx_index] = ctx;

    // no event settings at all: the record is built (and, with no broker
    // configured, quietly not sent)
    mcf->event_conf = NULL;
    kwaf_test_log_clear();
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), 0);
    EXPECT_EQ(kwaf_test_log().find("runtime error"), std::string::npos);

    // sending switched off: the publisher refuses and says so unless quiet
    ec = { 0, 0, 0 };
    mcf->event_conf = &ec;
    kwaf_test_log_clear();
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), 0);
    EXPECT_NE(kwaf_test_log().find("a runtime error occurred while sending data to Kestrova WAF API"),
              std::string::npos);
    ec.quiet = 1;
    kwaf_test_log_clear();
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), 0);
    EXPECT_EQ(kwaf_test_log().find("runtime error"), std::string::npos);
}

TEST_F(EventTest, SuspendedPublicationReachesNoPublisher)
{
    // Static so the pool, and the lock inside it that the mutex uses, keeps one address. It is
    // zeroed each run before the mutex is made on it.
    static ngx_slab_pool_t sp;
    ngx_memzero(&sp, sizeof(sp));
    ASSERT_EQ(ngx_shmtx_create(&sp.mutex, &sp.lock, NULL), NGX_OK);
    // Zeroed block of the type shm_var.data points to, so suspend starts at 0.
    auto *data = (std::remove_pointer<decltype(shm_var.data)>::type *) ngx_pcalloc(
        pool, sizeof(*shm_var.data));
    // shm_var is global, so it is saved here and restored at the end for the tests that follow.
    auto saved = shm_var;
    shm_var.shpool = &sp;
    shm_var.data = data;

    // All-zero settings would log a refusal, so the absence of that line proves nothing was
    // published.
    kwaf_event_conf_t ec = { 0, 0, 0 };    // a publication would log its refusal
    mcf->event_conf = &ec;
    ctx->logger_mode = 1;
    // While suspended, the call still returns 0 and advances logger_mode from 1 to 2, but never
    // reaches the publisher. kwaf_publication_suspended reports 1 for that call.
    data->suspend = 1;
    kwaf_test_log_clear();
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), 0);
    EXPECT_EQ(kwaf_test_log().find("runtime error"), std::string::npos);
    EXPECT_EQ(ctx->logger_mode, 2);
    EXPECT_EQ(kwaf_publication_suspended(), 1u);

    data->suspend = 0;
    // The log is not cleared, but it held no refusal before, so the line found now comes from this
    // unsuspended call.
    EXPECT_EQ(build_jsn_log(&hit, &r, ctx, mcf, 1), 0);
    EXPECT_NE(kwaf_test_log().find("runtime error"), std::string::npos);
    shm_var = saved;
}

TEST_F(EventTest, WritersSizeAndWritePassesAgree)
{
    ctx->event_body = str("x=1");
    ctx->reason = str("why");
    ngx_uint_t kind = 2;
    // The field table ends with a NULL key, which the final check places at index 25.
    for (const kwaf_event_field_t *f = kwaf_event_fields; f->key; f++) {
        SCOPED_TRACE(f->key);
        void *extra = NULL;
        // The extra argument differs by writer: ctx for three of them, nothing for the
        // request-only writers listed, and a pointer to the kind for the rest.
        if (f->writer == other_headers_cns || f->writer == type_cns || f->writer == port_cns) {
            extra = ctx;
        } else if (f->writer != req_id_cns && f->writer != ip_cns && f->writer != vhost_cns
                   && f->writer != uri_cns && f->writer != param_cns && f->writer != method_cns
                   && f->writer != ua_cns && f->writer != referer_cns && f->writer != cookie_cns
                   && f->writer != timestamp_cns && f->writer != group_cns
                   && f->writer != blocked_cns && f->writer != uuid_cns)
        {
            extra = &kind;
        }
        // A NULL cursor is the size pass, which returns the byte count. The write pass must give
        // the same count and move the cursor by exactly that many bytes.
        ssize_t n = f->writer(NULL, &r, mcf, &hit, extra);
        ASSERT_GT(n, 0);
        // Eight '#' guard bytes past n show any write beyond the measured size.
        std::string buf((size_t) n + 8, '#');
        u_char *cur = (u_char *) &buf[0];
        EXPECT_EQ(f->writer(&cur, &r, mcf, &hit, extra), n);
        EXPECT_EQ(cur - (u_char *) &buf[0], n);
        EXPECT_EQ(buf.substr(0, std::strlen(f->key) + 3), "\"" + std::string(f->key) + "\":");
        // Every writer ends its item with a comma here, including the one for the last key of the
        // record.
        EXPECT_EQ(buf[(size_t) n - 1], ',');
        EXPECT_EQ(buf[(size_t) n], '#');
    }
    EXPECT_EQ(kwaf_event_fields[25].key, nullptr);
}

// ---- helpers ----------------------------------------------------------------------

// n bytes of base64 data: words of 39 digits that mix capitals, small
// letters and figures, joined by '+' or '/'; the last word at least 20 long
std::string b64_data(size_t n)
{
    // k * 7 % 62 visits all 62 digits once every 62 positions, since 7 and 62 share no factor. For
    // example, k = 0, 1 and 2 give indexes 0, 7 and 14.
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t k = 0; k < n; k++) {
        // A separator goes at positions 39, 79 and so on, only while more than 20 bytes remain. It
        // alternates '+', then '/', by k / 40. The last word is therefore at least 20 digits long.
        bool sep = k % 40 == 39 && n - k > 20;
        s += sep ? "+/"[k / 40 % 2] : digits[k * 7 % 62];
    }
    return s;
}

TEST(EventHelpers, RemoveBodyRuns)
{
    const std::string dots(1000, '.');
    // remove_Body drops runs of base64 data of 4096 or more digits, padding '=' counted. So 4095
    // digits stay, while 4096 digits, or 4094 digits plus "==", go. What lies between runs is
    // kept.
    struct Case { std::string in; std::string out; } cases[] = {
        { b64_data(4095), b64_data(4095) },
        { dots + b64_data(4096) + std::string(904, '.'), dots + std::string(904, '.') },
        { dots + b64_data(4095) + std::string(905, '.'),
          dots + b64_data(4095) + std::string(905, '.') },
        { dots + dots + b64_data(4094) + "==" + "!tail", dots + dots + "!tail" },
        // a third '=' ends the run and stays
        { b64_data(4094) + "===" + std::string(10, '.'), "=" + std::string(10, '.') },
        // a run that reaches the end is judged too, one that needs every
        // byte left (its padding counted) as well
        { "xx " + b64_data(5000), "xx " },
        { "!" + b64_data(4096), "!" },
        { "!" + b64_data(4094) + "==", "!" },
        { b64_data(4095) + "=", "" },
        // every run on its own, what stays between them kept
        { b64_data(5000) + "\"," + b64_data(4095) + ",\"" + b64_data(6000) + "\"x",
          "\"," + b64_data(4095) + ",\"\"x" },
        // an alphabet byte behind the padding starts the next run
        { b64_data(4094) + "==" + b64_data(5000) + "!", "!" },
        // the words joined to the data by '+' or '/' stay, the data goes
        { "q=1+union+select+" + b64_data(5000) + "+from+users&x=1",
          "q=1+union+select++from+users&x=1" },
        { "<script/" + b64_data(5000) + ">alert(1)", "<script/>alert(1)" },
        { "ab/" + b64_data(3000) + "/cd/" + b64_data(3000) + "==", "ab/" },
        // runs of separators, one letter, figures or hexadecimal digits
        // are words to their readers, not data
        { "q=1" + std::string(5000, '+') + "union select 2",
          "q=1" + std::string(5000, '+') + "union select 2" },
        { "<script" + std::string(5000, '/') + ">alert(1)</script>",
          "<script" + std::string(5000, '/') + ">alert(1)</script>" },
        { std::string(5000, 'A'), std::string(5000, 'A') },
        { std::string(2500, '0') + "1+union+select+2+or+" + std::string(2500, '0'),
          std::string(2500, '0') + "1+union+select+2+or+" + std::string(2500, '0') },
        { "0x" + std::string(1250, 'a') + "b0C1dEf2" + std::string(1250, 'F')
              + "+union+select+0x" + std::string(2500, '9') + "AbCdEf",
          "0x" + std::string(1250, 'a') + "b0C1dEf2" + std::string(1250, 'F')
              + "+union+select+0x" + std::string(2500, '9') + "AbCdEf" },
        // data of at most 4095 bytes in a longer run stays
        { std::string(100, '+') + b64_data(4095) + "/x",
          std::string(100, '+') + b64_data(4095) + "/x" },
        { std::string(100, '+') + b64_data(4096) + "/x", std::string(100, '+') + "/x" },
    };
    for (auto &c : cases) {
        std::string s = c.in;
        ngx_str_t t = { s.size(), (u_char *) &s[0] };
        // The return value is the new length, which also becomes t.len. The text shrinks in place.
        size_t n = remove_Body(&t);
        EXPECT_EQ(n, c.out.size());
        EXPECT_EQ(std::string((char *) t.data, t.len), c.out) << c.in.substr(0, 40);
    }
    // the helper makes what it says: data from its first byte to its last
    std::string d = b64_data(4096) + "!";
    ngx_str_t t = { d.size(), (u_char *) &d[0] };
    EXPECT_EQ(remove_Body(&t), 1u);
}

// base64 text as a browser puts it in a form: '+', '/' and '=' escaped
std::string form_escaped(const std::string &b64, bool lower = false)
{
    // For example "a+b=" becomes "a%2Bb%3D", or "a%2bb%3d" with lower set.
    std::string s;
    for (char c : b64) {
        s += c == '+' ? (lower ? "%2b" : "%2B") : c == '/' ? (lower ? "%2f" : "%2F")
             : c == '=' ? (lower ? "%3d" : "%3D") : std::string(1, c);
    }
    return s;
}

// a form body's text as sent, every stretch that kwaf_form_b64_stretch finds cut
std::string form_cut(const std::string &in)
{
    std::string out;
    size_t from = 0, s, e;
    // Each stretch is [s, e). The checks s >= from and s < e mean from strictly grows, so the loop
    // always ends.
    while (kwaf_form_b64_stretch((const u_char *) in.data(), in.size(), from, &s, &e)) {
        EXPECT_LE(from, s);
        EXPECT_LT(s, e);
        out += in.substr(from, s - from);
        from = e;
    }
    return out + in.substr(from);
}

TEST(EventHelpers, FormBodyStretches)
{
    const std::string dots(1000, '.');
    // Data-like words joined by raw '+'. A raw '+' ends a run, so no stretch reaches 4096 digits
    // and the whole text stays.
    std::string glued = "Aa1GGGGGGGGGGGGG+1+union+select+password+from+users";
    for (int k = 0; k < 2050; k++) {
        glued += "+x";
    }
    glued += "+Aa1GGGGGGGGGGGGG";
    const std::string words = "+1+union+select+password+from+users+";
    // base64 data whose separators are all '/', which a form sends as it is
    std::string slashed = b64_data(4096);
    // Raw '/' is sent unescaped, so every separator here counts as a digit.
    std::replace(slashed.begin(), slashed.end(), '+', '/');
    // 2000 escaped '+' make 6000 bytes of separators only, which is no data.
    std::string escaped_plus = "q=1";
    for (int k = 0; k < 2000; k++) {
        escaped_plus += "%2B";
    }
    // Escaped digits are counted by digits read, not bytes. An escaped 4095-digit run is longer
    // than 4095 bytes yet stays.
    struct Case { std::string in; std::string out; } cases[] = {
        // data as browsers send it goes, counted in digits read: 4095 stay
        { "q=" + form_escaped(b64_data(5000)) + "&x=1", "q=&x=1" },
        { dots + form_escaped(b64_data(4096), true) + dots, dots + dots },
        { dots + form_escaped(b64_data(4095)) + dots, dots + form_escaped(b64_data(4095)) + dots },
        { dots + form_escaped(b64_data(4094)) + "%3D%3D&x", dots + "&x" },
        { dots + form_escaped(b64_data(4094)) + "==&x", dots + "&x" },
        { dots + form_escaped(b64_data(4094)) + "%3D%3D%3D&x", dots + "%3D&x" },
        // a '+' sent as it is, a blank to the application, ends the run
        { "q=" + glued, "q=" + glued },
        { "q=" + form_escaped(b64_data(4400)) + words + form_escaped(b64_data(4400)),
          "q=" + words },
        { "q=" + b64_data(6000), "q=" + b64_data(6000) },
        // the words joined to the data by an escaped '+' or '/' stay
        { "q=1%2Bunion%2Bselect%2B" + form_escaped(b64_data(5000)) + "%2Ffrom%2Fusers",
          "q=1%2Bunion%2Bselect%2B%2Ffrom%2Fusers" },
        // other escapes are no digits: encoded twice, a letter escaped
        { form_escaped(b64_data(3000)) + "%252B" + form_escaped(b64_data(3000)),
          form_escaped(b64_data(3000)) + "%252B" + form_escaped(b64_data(3000)) },
        { form_escaped(b64_data(3000)) + "%41" + form_escaped(b64_data(3000)),
          form_escaped(b64_data(3000)) + "%41" + form_escaped(b64_data(3000)) },
        // runs of escaped separators are no data
        { "q=1" + std::string(5000, '/') + "union", "q=1" + std::string(5000, '/') + "union" },
        { escaped_plus + "union", escaped_plus + "union" },
        // a text of at most 4095 bytes is never cut
        { std::string(4095, 'x'), std::string(4095, 'x') },
        // data that needs every byte left, its padding counted
        { "&" + slashed, "&" },
        { "&" + slashed.substr(0, 4094) + "==&x", "&&x" },
        { "&" + slashed.substr(0, 4095) + "&", "&" + slashed.substr(0, 4095) + "&" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(form_cut(c.in), c.out) << c.in.substr(0, 40);
    }
}

TEST(EventHelpers, SmallTextHelpers)
{
    // Called first, since this test has no fixture.
    kwaf_test_init();
    std::string crlf = "a\r\nb";
    ngx_str_t t = { crlf.size(), (u_char *) &crlf[0] };
    // CR and LF each become a blank in place, so the length stays 4.
    del_vk_ps(&t);
    EXPECT_EQ(crlf, "a  b");
    EXPECT_EQ(t.len, 4u);

    // parse_uri returns the host with the scheme (in any case), user info, port and path removed.
    // It works on a writable copy.
    struct U { const char *in; const char *host; } urls[] = {
        { "http://user:pw@Host.example:8080/p?q", "Host.example" },
        { "HTTPS://a.example/x", "a.example" },
        { "b.example:9", "b.example" },
        { "plain", "plain" },
    };
    for (auto &u : urls) {
        std::string s = u.in;
        EXPECT_STREQ(parse_uri(&s[0]), u.host) << u.in;
    }

    ngx_str_t parts[] = { ngx_string("abc"), { 0, NULL }, ngx_string("de") };
    ngx_array_t a = { parts, 3, sizeof(ngx_str_t), 3, NULL };
    EXPECT_EQ(len_arr_str(&a), 7u);
    // A NULL array gives 0.
    EXPECT_EQ(len_arr_str(NULL), 0u);

    for (std::string s : { std::string(""), std::string("a"), std::string("ab"),
                           std::string("abc"), std::string("\x00\xff\x10zz", 5) }) {
        ngx_str_t in = { s.size(), (u_char *) s.data() }, enc, dec;
        ASSERT_EQ(waf_log_encode(&in, &enc), 0);
        // The encoded length is 4 per started group of 3 bytes. For example, 5 bytes give (5 + 2)
        // / 3 * 4 = 8 characters, and an empty input gives 0.
        EXPECT_EQ(enc.len, (s.size() + 2) / 3 * 4);
        ASSERT_EQ(waf_log_decode(&enc, &dec), 0);
        EXPECT_EQ(std::string((char *) dec.data, dec.len), s);
        // Both outputs are released with free.
        free(enc.data);
        free(dec.data);
    }
    // not base64: the zero-filled block of the full bound
    ngx_str_t bad = ngx_string("@@@@"), out;
    ASSERT_EQ(waf_log_decode(&bad, &out), 0);
    // Four input characters give the 3-byte bound.
    EXPECT_EQ(out.len, 3u);
    EXPECT_EQ(std::string((char *) out.data, 3), std::string(3, '\0'));
    free(out.data);
}

}  // namespace

// ---- byte-stable records ----------------------------------------------------------

// The records of a table of requests and event kinds, byte for byte as the
// writers made them when the file was written (KWAF_GOLDEN_WRITE=1 writes
// it anew): a change in how records are put together must not change one.
TEST_F(EventTest, RecordsAreByteStable)
{
    std::vector<std::string> got;
    // The last field set to 1 marks learning mode for the rate-limit view.
    kwaf_erl_event_view_t erl = { 777, 0, 1, 1 };
    kwaf_rprl_rule_t *rprl = response_rule(4242, 0, 1);
    rprl->whitelist.text = str("Reflected token");
    // Id 100001 takes the user-defined description path, and its lm of 1 marks learning mode.
    kwaf_rprl_rule_t *user_rule = response_rule(100001, 1, 1);
    kwaf_match_t av;
    ngx_memzero(&av, sizeof(av));
    // Blank, tab, blank: trimming must handle mixed trailing whitespace.
    av.text = str("Eicar-Test-Signature \t ");
    ctx->rprl_zones = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    *(ngx_str_t *) ngx_array_push(ctx->rprl_zones) = str("BODY");
    *(ngx_str_t *) ngx_array_push(ctx->rprl_zones) = str("X-Resp");

    // Rows cover a typical request, an empty one, one with control bytes, non-ASCII bytes, quotes,
    // a backslash and an embedded NUL, and a big one. The big row is marked by a null url, and its
    // texts come from the big_* strings.
    struct Request {
        const char *host, *url, *args, *ua, *referer, *cookie, *body, *reason, *long_reason;
        const char *zeq_zones;
        int64_t port, request_type, lm;
        const char *uuid;
    } requests[] = {
        { "shop.example", "/a/b%20c", "q=1%27", "curl/8", "http://r.example/", "sid=1",
          "a=1&b=2", "Kestrova score", "", "ARGS|URL", 8443, 0, 0, "0123abcd" },
        { "", "/", "", "", "", "", "", "", "", "", 0, 1, 1, "" },
        { "h\xc3\xa9\x01st", "/p\x7f\x02q/\xff\xfe", "a=\x01\x02\x03&b=%00", "ua\tx",
          "ref\r\nx", "c=\"q\\", "{\"x\":[1,2]}\x00tail", "why\x00 not", "long why",
          "HEADERS|X-Custom", 1, 3, 0, "id\"with\\odd\x01" },
        { "big.example", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          nullptr, nullptr, 65535, 2, 0, nullptr },
    };
    // Each big text passes the bound for its item: 60000 > 49999, 11000 > 10239 and 1500 > 1023.
    std::string big_url = "/" + std::string(60000, 'u');
    std::string big_args(52000, 'q');
    std::string big_body(70000, 'b');
    std::string big_reason(50000, 'r');
    std::string big_long(11000, 'L');
    std::string big_zones(1500, 'Z');

    // Twelve events for each of the four requests gives 48 records, one line each in the checksum
    // file.
    struct Event { ngx_uint_t kind; void *record; ngx_uint_t variant; ngx_uint_t at; } events[] = {
        { 0, NULL, 0, 0 }, { 1, &hit, 0, 0 }, { 2, &hit, 0, 0 }, { 3, NULL, 0, 0 },
        { 4, &av, 0, 0 }, { 5, NULL, 0, 0 }, { 14, &hit, 0, 0 }, { 15, NULL, 0, 0 },
        { 16, NULL, 0, 0 }, { 100, &erl, 1, 0 }, { 17, rprl, 2, 1 }, { 17, user_rule, 2, 0 },
    };
    for (size_t ri = 0; ri < sizeof(requests) / sizeof(requests[0]); ri++) {
        const Request &q = requests[ri];
        bool big = q.url == nullptr;
        // The header list is emptied so headers from the previous request do not pile up.
        r.headers_in.headers.part.nelts = 0;
        r.headers_in.headers.part.next = NULL;
        r.headers_in.headers.last = &r.headers_in.headers.part;
        server(big ? std::string(3000, 'h') : q.host);
        if (!big) {
            header("User-Agent", q.ua);
            header("Referer", q.referer);
            header("X-Trace", "t1");
            header("Cookie", q.cookie);
        } else {
            header(std::string(5000, 'N'), "v");
        }
        // An empty UA or referer leaves the presence marker NULL, as a missing header would.
        r.headers_in.user_agent = big || !*q.ua ? NULL : (ngx_table_elt_t *) 1;
        r.headers_in.referer = big || !*q.referer ? NULL : (ngx_table_elt_t *) 1;
        auto text = [&](const char *v, const std::string &large) {
            return big ? str(large) : str(v);
        };
        ctx->url_raw = text(q.url, big_url);
        ctx->args_raw = text(q.args, big_args);
        // r.args is set only when there are arguments.
        r.args = ctx->args_raw.len ? str("x") : ngx_str_t{ 0, NULL };
        ctx->ua_raw = big ? ngx_str_t{ 0, NULL } : str(q.ua);
        ctx->referer_raw = big ? ngx_str_t{ 0, NULL } : str(q.referer);
        ctx->cookie_raw = big ? ngx_str_t{ 0, NULL } : str(q.cookie);
        ctx->zeq_zones = text(q.zeq_zones, big_zones);
        ctx->port = q.port;
        ctx->request_type = q.request_type;
        ctx->lm = q.lm;
        mcf->uuid = big ? ngx_str_t{ 0, NULL } : str(q.uuid);
        for (const Event &e : events) {
            // the writers may shorten or replace these in place: fresh each time
            ctx->event_body = big ? str(big_body)
                                  : str(std::string(q.body, ri == 2 ? 16 : std::strlen(q.body)));
            ctx->af_body = ctx->event_body;
            ctx->reason = big ? str(big_reason)
                              : str(std::string(q.reason, ri == 2 ? 8 : std::strlen(q.reason)));
            ctx->long_reason = text(q.long_reason, big_long);
            av.text = str("Eicar-Test-Signature \t ");
            ctx->state = e.kind == 0 ? 0 : (int64_t) e.kind;
            got.push_back(build(e.record, e.kind, e.variant, e.at));
        }
    }

    // The file is found under KWAF_SRC, or under the current directory when that is unset.
    std::string path = std::string(getenv("KWAF_SRC") ? getenv("KWAF_SRC") : ".")
                       + "/nginx/engine/tests/data/event_records.md5";
    // each record as its length and MD5 (the big ones would make a big file)
    std::string all;
    for (const std::string &g : got) {
        ngx_md5_t md5;
        u_char digest[16], hex[33];
        ngx_md5_init(&md5);
        ngx_md5_update(&md5, g.data(), g.size());
        ngx_md5_final(digest, &md5);
        *ngx_hex_dump(hex, digest, 16) = '\0';
        all += std::to_string(g.size()) + " " + (const char *) hex + "\n";
    }
    // After writing, the file is still read back and compared, so a write run checks itself.
    if (getenv("KWAF_GOLDEN_WRITE")) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(all.data(), 1, all.size(), f);
        fclose(f);
    }
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::string want;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        want.append(buf, n);
    }
    fclose(f);
    // The line count must equal the number of records, so adding a row or an event needs the file
    // written anew.
    ASSERT_EQ(got.size(), (size_t) std::count(want.begin(), want.end(), '\n'));
    size_t at = 0, mine = 0;
    for (size_t i = 0; i < got.size(); i++) {
        size_t end = want.find('\n', at), my_end = all.find('\n', mine);
        // On a mismatch, the first 600 bytes of the differing record are shown.
        EXPECT_EQ(want.substr(at, end - at), all.substr(mine, my_end - mine))
            << "record " << i << ":\n" << got[i].substr(0, 600);
        at = end + 1;
        mine = my_end + 1;
    }
}

// A header hit's zone is its header's name, the header mark left out wherever
// it stands, also where leaving one out makes another.
TEST_F(EventTest, HeaderZoneWithoutItsMark)
{
    // The mark is removed repeatedly. In "$HEA$HEADERS_VAR:DERS_VAR:Z", removing the inner mark
    // forms a new one, and removing that leaves "Z". Without its colon, "$HEADERS_VAR" is not the
    // mark and stays.
    struct C { const char *name; const char *mz; } cases[] = {
        { "X-Custom", "X-Custom" },
        { "X$HEADERS_VAR:Y", "XY" },
        { "$HEADERS_VAR:$HEADERS_VAR:", "" },
        { "$HEA$HEADERS_VAR:DERS_VAR:Z", "Z" },
        { "$HEADERS_VAR", "$HEADERS_VAR" },
    };
    // A headers zone makes mz come from header_name instead of the zone's name.
    hit.zone = KWAF_ZONE_HEADERS;
    for (const auto &c : cases) {
        hit.header_name = str(c.name);
        auto m = checked(build(&hit, KWAF_STATE_RULE));
        EXPECT_EQ(unb64(m["mz"].value), c.mz) << c.name;
    }
}
