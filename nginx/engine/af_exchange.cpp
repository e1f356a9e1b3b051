// The API-firewall exchange: the check request (a plain HTTP/1.x request to
// "/" + md5 of the schema key + URI), its sender and the reply parser.
#include "ext_internal.h"
#include "rules_util.h"

extern "C" {
#include <ngx_md5.h>
}

#include <cstdlib>
#include <string>

using namespace kwaf_ext;

extern "C" {
int64_t af_max_send_count = 10;
// Header name used both to carry the request id in the check request and to find its echo in the
// reply headers.
ngx_str_t request_id_oa_header = ngx_string("x-kwaf-oa-request-id");
}

namespace {

const char *const k_af = "Kestrova API Firewall";
// Reason recorded once incorrect replies have used up the attempts.
const char *const k_incorrect = "Incorrect response received from Kestrova API Firewall";

// Exact length, any case: "content-length" equals "Content-Length", while "Content-Lengths" does
// not.
bool eq_word(const ngx_str_t &s, const char *w)
{
    size_t n = ngx_strlen(w);
    return s.len == n && kwaf_rules::eq_nocase(s.data, (const u_char *) w, n);
}

// the request line must stay one line of three words
void append_target(std::string &out, const u_char *p, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    // Each byte from 0x00 to 0x20 and from 0x7f up becomes %xx in lowercase hex, so a space turns
    // into %20 and 0xc3 into %c3; '%' itself passes unchanged.
    for (size_t i = 0; i < n; i++) {
        u_char c = p[i];
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += (char) c;
        }
    }
}

// case-insensitive search of needle in [p, end)
const u_char *find_nocase(const u_char *p, const u_char *end, const char *needle)
{
    // Tries each start position in turn; a needle longer than the range returns nullptr without
    // comparing.
    size_t n = ngx_strlen(needle);
    for (; (size_t) (end - p) >= n; p++) {
        if (kwaf_rules::eq_nocase(p, (const u_char *) needle, n)) {
            return p;
        }
    }
    return nullptr;
}

void clear_hits(kwaf_request_ctx_t *ctx)
{
    // Each slot is nulled after its text, header name and match are freed, so a second call frees
    // nothing twice; af_parse_re calls this before reading a reply, so hits from an earlier
    // attempt do not linger.
    for (auto &h : ctx->af_hits) {
        if (h) {
            pool_free(ctx, h->text.data);
            pool_free(ctx, h->header_name.data);
            pool_free(ctx, h);
            h = nullptr;
        }
    }
    ctx->af_hit_count = 0;
}

void af_incorrect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *site)
{
    ngx_log_t *log = r->connection->log;
    // Nothing is logged once the request has already failed in the analyzers.
    if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
        if (ctx->af_attempts < zeq_max_send_count) {
            kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing request "
                           "%V from Kestrova API Firewall (attempt %d)", &ctx->request_id,
                           (int) ctx->af_attempts);
        } else {
            kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing request "
                           "%V from Kestrova API Firewall (max attempts reached)",
                           &ctx->request_id);
        }
    }
    // af_sending left at 1 tells lane_step to schedule a resend.
    ctx->af_sending = 1;
    // Below the attempt limit the resend is the whole answer; only at the limit does the request
    // fail, with the incorrect-response reason and the caller's site tag.
    if (ctx->af_attempts < zeq_max_send_count) {
        return;
    }
    if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while sending request to Kestrova API Firewall",
                       &ctx->request_id, (ctx->lm) ? " (LM)" : "");
    }
    ctx->state = KWAF_STATE_ANALYZER_FAIL;
    set_reason(mcf, ctx, log, k_incorrect, site);
}

// the echoed id: 1 matches, 0 missing or empty, -1 differs (logged)
int echoed_id(kwaf_main_conf_t *mcf, ngx_http_request_t *r, const u_char *p,
    const u_char *end, ngx_str_t *sent_id)
{
    // only the header block counts
    const u_char *hend = find_nocase(p, end, "\r\n\r\n");
    // end stops just after the last header's CRLF, so text in the body cannot be taken for the
    // echoed header.
    if (hend) {
        end = hend + 2;
    }
    // The leading newline ties the match to the start of a header line, so the name inside another
    // header's value is not found; the status line always comes first, so the first header also
    // has a newline before it.
    std::string needle = "\n" + std::string((const char *) request_id_oa_header.data,
                                            request_id_oa_header.len) + ": ";
    const u_char *h = find_nocase(p, end, needle.c_str());
    if (h == nullptr) {
        return 0;
    }
    const u_char *v = h + needle.size();
    while (v < end && *v == ' ') {
        v++;
    }
    const u_char *e = v;
    while (e < end && *e != '\n') {
        e++;
    }
    ngx_str_t got = { (size_t) (e - v), (u_char *) v };
    // A value made only of spaces and CRs counts as missing and returns 0.
    while (got.len && (got.data[got.len - 1] == '\r' || got.data[got.len - 1] == ' ')) {
        got.len--;
    }
    if (got.len == 0) {
        return 0;
    }
    if (got.len >= sent_id->len && ngx_memcmp(got.data, sent_id->data, sent_id->len) == 0) {
        return 1;
    }
    kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: invalid request ID received from Kestrova API Firewall (sent: "
                   "%V, received: %V)", sent_id, &got);
    return -1;
}

void af_verdict(kwaf_request_ctx_t *ctx)
{
    // With API-firewall learning mode on, the block is only noted as af_lm = 2, which the log
    // lines turn into " (LM)"; otherwise lm_state records it, and state changes only when global
    // learning mode is off and no AV or analyzer-failure verdict is set, so those keep precedence.
    if (ctx->af_lm) {
        ctx->af_lm = 2;
    } else {
        ctx->lm_state = KWAF_STATE_API_FW;
        if (!ctx->lm && ctx->state != KWAF_STATE_AV && ctx->state != KWAF_STATE_ANALYZER_FAIL) {
            ctx->state = KWAF_STATE_API_FW;
        }
    }
}

void af_finished(kwaf_ext_conn_t *rec)
{
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    if (ctx == nullptr) {
        return;
    }
    // A reply timer that fired fails the request here; for this outcome lane_step only clears
    // af_sending.
    if (rec->outcome == KWAF_EXT_TIMEOUT) {
        kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &ctx->request_id,
                       ctx->lm ? " (LM)" : "", k_af);
        set_reason(mcf, ctx, ngx_cycle->log, "Kestrova API Firewall connection timeout", "nc4");
    }
    // af_done keeps kwaf_step_analyzers from starting another API-firewall send.
    ctx->af_done = 1;
    // Only while the request still has a pool are its phases run again, along with posted
    // requests, so the request that waited for this exchange goes on.
    if (r->pool) {
        ngx_connection_t *c = r->connection;
        ngx_http_core_run_phases(r);
        ngx_http_run_posted_requests(c);
    }
}

// Tags handed to send_exchange by kwaf_uni_af_send together with af_kind.
const char *const af_tags[8] = { "nc35", "nc36", "nc37", "nc38", "nc39", "nc40", "nc41", "nc42" };

}  // namespace

namespace kwaf_ext {

// Ties the API-firewall exchange to its messages, timeout reason and tag, the reply time and
// receive limits, the completion check kwaf_http_response_complete, the finish callback
// af_finished and the event handlers kwaf_write_oa and kwaf_read_oa.
const kind_t af_kind = {
    4, "Kestrova API Firewall",
    "Kestrova WAF: the client closed the connection while sending request %V to Kestrova API "
    "Firewall",
    "Kestrova WAF: an error occurred while reading response from Kestrova AI Firewall: request "
    "is closed",
    "Kestrova WAF: an error occurred while reading response from Kestrova AI Firewall: request "
    "%V is closed",
    "Kestrova API Firewall connection timeout", "nc4",
    KWAF_AF_REPLY_MS, KWAF_AF_RECV_MAX,
    kwaf_http_response_complete, af_finished, nullptr, nullptr,
    kwaf_write_oa, kwaf_read_oa,
};

}  // namespace kwaf_ext

extern "C" {

// Returns 1 when the buffer holds a whole HTTP reply and 0 to keep reading. For "HTTP/1.1 100
// Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" the 1xx block is skipped, the
// final headers declare 2 bytes, and two bytes follow the blank line, so the result is 1.
ngx_int_t kwaf_http_response_complete(const u_char *p, size_t len)
{
    const u_char *end = p + len;
    for (;;) {
        const u_char *hend = find_nocase(p, end, "\r\n\r\n");
        if (hend == nullptr) {
            return 0;
        }
        // interim 1xx answers come before the final one
        if (end - p >= 12 && kwaf_rules::starts_with(p, end, "HTTP/") ) {
            const u_char *sp = (const u_char *) ngx_strlchr((u_char *) p, (u_char *) hend, ' ');
            if (sp && sp + 1 < hend && sp[1] == '1') {
                p = hend + 4;
                continue;
            }
        }
        const u_char *body = hend + 4;
        // Searched with its leading newline, up to and including the last header's CRLF; 16 is the
        // length of "\ncontent-length:".
        const u_char *cl = find_nocase(p, hend + 2, "\ncontent-length:");
        if (cl) {
            const u_char *v = cl + 16;
            while (v < hend && *v == ' ') {
                v++;
            }
            size_t n = 0;
            // Accumulation stops once n exceeds KWAF_AF_RECV_MAX, which keeps n from overflowing;
            // such a length counts as complete only if that many body bytes are present.
            while (v < hend && *v >= '0' && *v <= '9') {
                n = n * 10 + (*v++ - '0');
                if (n > KWAF_AF_RECV_MAX) {
                    break;
                }
            }
            return (size_t) (end - body) >= n ? 1 : 0;
        }
        if (find_nocase(p, hend + 2, "\ntransfer-encoding: chunked")) {
            // A chunked body counts as complete when the buffer ends with the last chunk
            // "0\r\n\r\n".
            return (end - body >= 5 && ngx_memcmp(end - 5, "0\r\n\r\n", 5) == 0) ? 1 : 0;
        }
        return 0;                            // the end of stream tells
    }
}

ngx_int_t af_in_charset(u_char c)
{
    // Returns -1 for bytes outside 0x20..0x7e and 0 inside: the subtraction wraps bytes below 0x20
    // to 0xe0 and above, and 0x7f gives 95, both above 94.
    return (u_char) (c - 0x20) > 94 ? -1 : 0;
}

// Two passes, one to size and one to fill: "a\tb" counts 1 + 3 + 1 = 5 bytes and becomes "a%09b".
// The copy ends with a NUL that len leaves out, and it comes from ctx->pool for the caller to
// pool_free; empty or missing input, or no context, gives -1 with out left null.
ngx_int_t af_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out)
{
    ngx_str_null(out);
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    if (in == nullptr || in->len == 0 || in->data == nullptr || ctx == nullptr) {
        return -1;
    }
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; i < in->len; i++) {
        n += af_in_charset(in->data[i]) ? 3 : 1;
    }
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(n + 1, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(kwaf_get_mcf(r), r->connection->log, n + 1, "ex31");
        return -1;
    }
    u_char *p = d;
    for (size_t i = 0; i < in->len; i++) {
        u_char c = in->data[i];
        if (af_in_charset(c)) {
            *p++ = '%';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 0xf];
        } else {
            *p++ = c;
        }
    }
    *p = '\0';
    out->data = d;
    out->len = n;
    return 0;
}

// Builds the whole check request in one string, then copies it into the request pool for the
// caller, who releases it with pool_free.
ngx_int_t kwaf_serial_openapi_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out)
{
    ngx_str_null(out);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr) {
        return -1;
    }
    std::string t;
    // std::string growth may throw; any exception is reported as an allocation failure under tag
    // ex13.
    try {
        // "/" + md5 of the schema key
        u_char digest[16], hexd[33];
        ngx_md5_t md5;
        ngx_md5_init(&md5);
        ngx_md5_update(&md5, ctx->af_schema_key.data, ctx->af_schema_key.len);
        ngx_md5_final(digest, &md5);
        // ngx_hex_dump writes 32 lowercase hex digits with no terminator, and only those 32 are
        // appended.
        ngx_hex_dump(hexd, digest, 16);

        t = " ";
        t.append((const char *) r->method_name.data, r->method_name.len);
        t += " /";
        t.append((const char *) hexd, 32);
        ngx_str_t uri = ctx->af_uri;
        // Without a prepared af_uri the client's URI is percent-encoded here, and only that
        // temporary copy is freed below.
        if (uri.len == 0) {
            af_encode(r, &r->uri, &uri);
        }
        append_target(t, uri.data, uri.len);
        if (uri.data != ctx->af_uri.data) {
            pool_free(ctx, uri.data);
        }
        // The query string is added only when its encoding succeeds.
        if (r->args.len) {
            ngx_str_t a;
            if (af_encode(r, &r->args, &a) == 0) {
                t += '?';
                append_target(t, a.data, a.len);
                pool_free(ctx, a.data);
            }
        }
        t += ' ';
        // a check request is HTTP/1.x whatever the client spoke
        if (r->http_protocol.len == 8 && ngx_strncmp(r->http_protocol.data, "HTTP/1.", 7) == 0) {
            t.append((const char *) r->http_protocol.data, r->http_protocol.len);
        } else {
            t += "HTTP/1.1";
        }
        t += "\r\n";

        bool have_cl = false;
        for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
            auto *h = static_cast<ngx_table_elt_t *>(part->elts);
            for (ngx_uint_t i = 0; i < part->nelts; i++) {
                const ngx_str_t &k = h[i].key, &v = h[i].value;
                if (eq_word(k, "Expect") && eq_word(v, "100-continue")) {
                    continue;
                }
                // the check carries its own id and its own framing
                if (eq_word(k, "x-kwaf-oa-request-id") || eq_word(k, "Transfer-Encoding")) {
                    continue;
                }
                t.append((const char *) k.data, k.len);
                t += ": ";
                // Content-Length is rewritten to the length of af_body; a second Content-Length
                // header is removed by cutting off the name and ": " already appended, k.len + 2
                // bytes.
                if (eq_word(k, "Content-Length")) {
                    if (have_cl) {
                        t.resize(t.size() - k.len - 2);
                        continue;
                    }
                    have_cl = true;
                    t += std::to_string(ctx->af_body.len);
                } else {
                    t.append((const char *) v.data, v.len);
                }
                t += "\r\n";
            }
        }
        // When the client sent no Content-Length, one is added, but only for a non-empty body.
        if (!have_cl && ctx->af_body.len) {
            t += "Content-Length: " + std::to_string(ctx->af_body.len) + "\r\n";
        }
        // The request's own id header comes last, then the blank line and the body.
        t.append((const char *) request_id_oa_header.data, request_id_oa_header.len);
        t += ": ";
        t.append((const char *) ctx->request_id.data, ctx->request_id.len);
        t += "\r\n\r\n";
        if (ctx->af_body.len) {
            t.append((const char *) ctx->af_body.data, ctx->af_body.len);
        }
    } catch (...) {
        alloc_failed(mcf, r->connection->log, t.size(), "ex13");
        return -1;
    }
    // The caller gets the pool copy; the std::string is released on return.
    if (!pool_copy(ctx, (const u_char *) t.data(), t.size(), out)) {
        alloc_failed(mcf, r->connection->log, t.size() + 1, "ex13");
        return -1;
    }
    return 0;
}

ngx_int_t kwaf_uni_af_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_str_t *data,
    uint8_t mode)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    // Both the zeq and the API-firewall address are required, as is a request id; the log category
    // is settings when only an address is missing, and nginx when the context, configuration or id
    // is absent.
    if (ctx == nullptr || mcf == nullptr || mcf->zeq_addr == nullptr || mcf->af_addr == nullptr
        || ctx->request_id.len == 0)
    {
        kwaf_log_error("error", (ctx && mcf && ctx->request_id.len) ? "settings" : "nginx", mcf,
                       0, NGX_LOG_ALERT, r->connection->log, 0,
                       "Kestrova WAF: unable to create %s socket", k_af);
        return NGX_DECLINED;
    }
    // Fewer than 2 bytes is treated as an empty request.
    if (data == nullptr || data->len < 2) {
        kwaf_log_error("error", "openapi", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while sending request %V to Kestrova "
                       "API Firewall: empty request", &ctx->request_id);
        return NGX_DECLINED;
    }
    // Passes ctx->af_conn and ctx->pending_af, the slot and the counter that kwaf_step_replies
    // inspects later, together with the send time limit and the tags.
    return send_exchange(af_kind, r, ctx, &ctx->af_conn, mcf->af_addr, &ctx->pending_af, data,
                         mode, nullptr, KWAF_AF_SEND_LIMIT_MS,
                         "Kestrova API Firewall connection timeout", af_tags);
}

// Write and read handlers named in af_kind; each passes the event on to the shared exchange
// handlers.
void kwaf_write_oa(ngx_event_t *ev)
{
    on_write(ev);
}

void kwaf_read_oa(ngx_event_t *ev)
{
    on_read(ev);
}

// Finds the index-th {...} in text. Each zone runs from a '{' to the first '}' after it, with no
// regard to nesting, and the next search starts at that '}'. For "{a},{b}", index 1 gives "{b}";
// when there are fewer zones, out stays null.
void get_json_zone(size_t len, u_char *text, ngx_uint_t index, ngx_str_t *out)
{
    ngx_str_null(out);
    u_char *p = text, *end = text + len;
    for (ngx_uint_t i = 0;; i++) {
        u_char *open = (u_char *) ngx_strlchr(p, end, '{');
        if (open == nullptr) {
            return;
        }
        u_char *close = (u_char *) ngx_strlchr(open, end, '}');
        if (close == nullptr) {
            return;
        }
        if (i == index) {
            out->data = open;
            out->len = close - open + 1;
            return;
        }
        p = close;
    }
}

void af_parse_re(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_buf_t *reply,
    ngx_str_t *sent_id)
{
    kwaf_main_conf_t *mcf = r->main_conf ? kwaf_get_mcf(r) : nullptr;
    ngx_log_t *log = r->connection->log;
    if (mcf == nullptr) {
        kwaf_log_error("error", "nginx", kwaf_get_mcf(nullptr), 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: an error occurred while processing the request (Kestrova "
                       "API Firewall: socket connection lost while reading)");
        return;
    }
    // A new reply clears the done flag, and the hits from any earlier attempt, before it is read.
    ctx->af_done = 0;
    clear_hits(ctx);

    size_t len = reply ? (size_t) (reply->last - reply->pos) : 0;
    // An empty reply, which is also what lane_step turns an overflowing reply into, is an
    // incorrect response.
    if (len == 0) {
        if (ctx->pending_af > 0) {
            ctx->pending_af = 0;
        }
        af_incorrect(mcf, ctx, r, "rp266");
        return;
    }
    const u_char *p = reply->pos, *end = reply->last;
    // Leading "HTTP/1.1 100 Continue" lines, matched exactly, are stepped over before the status
    // is read.
    while (kwaf_rules::starts_with(p, end, "HTTP/1.1 100 Continue\r\n")) {
        p += sizeof("HTTP/1.1 100 Continue\r\n") - 1;
    }
    // the status: the second blank-separated word
    const u_char *s = (const u_char *) ngx_strlchr((u_char *) p, (u_char *) end, ' ');
    const u_char *se = s ? s + 1 : end;
    while (se < end && *se != ' ' && *se != '\r' && *se != '\n') {
        se++;
    }
    // A status that is not exactly three characters long ends the exchange with no verdict and no
    // resend.
    if (s == nullptr || se - (s + 1) != 3) {
        ctx->af_sending = 0;
        return;
    }
    ngx_int_t status = ngx_atoi((u_char *) s + 1, 3);

    // 200 passes the request only when the reply echoes the id; otherwise the reply is incorrect
    // and may be resent.
    if (status == 200) {
        int id = echoed_id(mcf, r, p, end, sent_id);
        if (id == 1) {
            ctx->af_sending = 0;
            return;
        }
        af_incorrect(mcf, ctx, r, "rp272");
        return;
    }
    // 405 is a method block and is applied without checking the echoed id.
    if (status == 405) {
        ctx->af_sending = 0;
        af_verdict(ctx);
        make_af_method_block(mcf, r, ctx);
        kwaf_log_error("info", "openapi", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s by Kestrova API "
                       "Firewall in %s", &ctx->request_id,
                       (ctx->lm || ctx->af_lm == 2) ? " (LM)" : "", "Method");
        return;
    }
    // Any status other than 200, 405 and 422 ends the exchange without a verdict.
    if (status != 422) {
        ctx->af_sending = 0;
        return;
    }

    // 422: the id must be ours before anything blocks
    if (echoed_id(mcf, r, p, end, sent_id) != 1) {
        af_incorrect(mcf, ctx, r, "rp271");
        return;
    }
    // The zones array is found through the first "zones" anywhere in the reply and the '[' after
    // it; a missing ']' lets the array run to the end of the reply.
    const u_char *zones = find_nocase(p, end, "zones");
    const u_char *open = zones ? (const u_char *) ngx_strlchr((u_char *) zones, (u_char *) end,
                                                              '[')
                               : nullptr;
    if (open == nullptr) {
        af_incorrect(mcf, ctx, r, "rp271");
        return;
    }
    const u_char *close = (const u_char *) ngx_strlchr((u_char *) open, (u_char *) end, ']');
    if (close == nullptr) {
        close = end;
    }
    // The verdict is applied before the zones are read; an unnamed zone below still leads to
    // af_incorrect afterwards.
    ctx->af_sending = 0;
    af_verdict(ctx);

    std::string list;
    bool unnamed = false;
    size_t inner_len = close - open - 1;
    // At most 30 zones are read, and fewer once af_hits is full.
    for (ngx_uint_t i = 0; i < 30 && ctx->af_hit_count < KWAF_AF_HITS_MAX; i++) {
        ngx_str_t obj;
        get_json_zone(inner_len, (u_char *) open + 1, i, &obj);
        if (obj.data == nullptr) {
            break;
        }
        // a_get_var_by_name returns strings that are released with free, on every path below.
        char *name = nullptr, *value = nullptr;
        a_get_var_by_name(&obj, "name", &name);
        a_get_var_by_name(&obj, "value", &value);
        if (name == nullptr) {
            unnamed = true;
            free(value);
            continue;
        }
        u_char err = 0;
        auto *h = static_cast<kwaf_match_t *>(kwaf_pcalloc(sizeof(kwaf_match_t), &err,
                                                           &ctx->pool));
        if (h == nullptr) {
            alloc_failed(mcf, log, sizeof(kwaf_match_t), "rp269");
            kwaf_log_request(mcf, r);
            free(name);
            free(value);
            return;
        }
        ngx_str_t nm = { ngx_strlen(name), (u_char *) name };
        h->zone = get_mz(&nm);
        if (value && !pool_copy(ctx, (u_char *) value, ngx_strlen(value), &h->text)) {
            alloc_failed(mcf, log, ngx_strlen(value) + 1, "rp285");
        }
        // Header zones whose name starts with '$' or passes check_subheaders keep the part of the
        // name after the first ':', so "$HEADERS_VAR:x-token" yields "x-token"; a name without ':'
        // is kept whole.
        if ((h->zone & KWAF_ZONE_HEADERS) && (nm.len && (nm.data[0] == '$'
                                                         || check_subheaders(&nm))))
        {
            u_char *colon = (u_char *) ngx_strlchr(nm.data, nm.data + nm.len, ':');
            u_char *ns = colon ? colon + 1 : nm.data;
            if (!pool_copy(ctx, ns, nm.data + nm.len - ns, &h->header_name)) {
                alloc_failed(mcf, log, nm.data + nm.len - ns + 1, colon ? "rp270" : "rp271");
                kwaf_log_request(mcf, r);
                free(name);
                free(value);
                return;
            }
        }
        ctx->af_hits[ctx->af_hit_count++] = h;
        std::string n(name);
        const std::string marker = "$HEADERS_VAR:";
        // Names in the log list lose every "$HEADERS_VAR:", and the list stops growing before it
        // reaches 1024 bytes; the trailing comma is removed after the loop.
        for (size_t at; (at = n.find(marker)) != std::string::npos;) {
            n.erase(at, marker.size());
        }
        if (list.size() + n.size() + 1 < 1024) {
            list += n + ",";
        }
        free(name);
        free(value);
    }
    if (!list.empty()) {
        list.pop_back();
    }
    // Any zone without a name makes the whole reply incorrect, even after the named zones were
    // recorded.
    if (unnamed) {
        af_incorrect(mcf, ctx, r, "rp271");
        return;
    }
    kwaf_log_error("info", "openapi", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: the request %V has been blocked%s by Kestrova API Firewall "
                   "in %s", &ctx->request_id, (ctx->lm || ctx->af_lm == 2) ? " (LM)" : "",
                   list.c_str());
}

}  // extern "C"
