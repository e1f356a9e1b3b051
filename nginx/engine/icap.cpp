// ICAP exchange: a body part handed to an ICAP anti-virus service as the
// body of a made-up HTTP response in a RESPMOD request with preview. "200 OK"
// is a threat, "204 Unmodified" clean, anything else is resent up to the
// attempt limit. The reply is read until the ICAP message is whole (the
// service keeps its connection open), a "100 Continue" sends the rest.
#include "ext_internal.h"
#include "kwaf_av.h"

#include <cstring>

using namespace kwaf_av;
using kwaf_ext::alloc_failed;
using kwaf_ext::now_ms;

namespace {

// Service name used in log lines and handed to kwaf_connect.
const char DISPLAY[] = "ICAP AV interface";

// True when needle occurs anywhere in the first len bytes of p.
bool has(const u_char *p, size_t len, const char *needle)
{
    return strfaststr(p, len, (const u_char *) needle, std::strlen(needle)) != nullptr;
}

// Case-insensitive prefix test; a text shorter than the prefix never matches.
bool begins(const u_char *p, size_t len, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return len >= n && ngx_strncasecmp((u_char *) p, (u_char *) prefix, n) == 0;
}

// counts or writes (p NULL: counts only)
struct writer_t {
    // Write cursor, advanced past each byte written; a null cursor only counts.
    u_char *p;
    // Running total of every byte put, written or not, so a counting pass and a writing pass with
    // the same calls reach the same n.
    size_t  n;

    void put(const void *d, size_t len)
    {
        if (p && len) {
            p = ngx_cpymem(p, d, len);
        }
        n += len;
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    // A null string adds nothing.
    void put(const ngx_str_t *s)
    {
        if (s) {
            put(s->data, s->len);
        }
    }
    // Decimal, or lowercase hex for chunk sizes: 300 gives "300" or "12c".
    void num(size_t v, bool hex)
    {
        u_char tmp[NGX_INT64_LEN + 1];
        u_char *e = hex ? ngx_sprintf(tmp, "%xz", v) : ngx_sprintf(tmp, "%uz", v);
        put(tmp, e - tmp);
    }
};

// Length of the encapsulated header block "Content-Length: n" plus CRLF CRLF, which the
// Encapsulated header gives as the res-body offset; n 1000 gives 16 + 4 + 4 = 24.
size_t encapsulated_len(size_t n)
{
    writer_t w = { nullptr, 0 };
    w.put("Content-Length: ");
    w.num(n, false);
    w.put("\r\n\r\n");
    return w.n;
}

// Writes the ICAP head, the encapsulated response header and the preview chunk; pv is the preview
// capped at n, so preview 4096 with n 100 carries all 100 bytes in the preview.
void write_first(writer_t &w, const ngx_str_t *url, const ngx_str_t *service,
    const ngx_str_t *host, const ngx_str_t *request_id, size_t preview, const u_char *part,
    size_t n)
{
    size_t pv = std::min(preview, n);
    w.put("RESPMOD icap://");
    // The service text follows the url text with nothing between them.
    w.put(url);
    w.put(service);
    w.put(" ICAP/1.0\r\nHost: ");
    w.put(host);
    w.put("\r\nUser-Agent: Kestrova WAF\r\nx-request-id: ");
    w.put(request_id);
    w.put("\r\nAllow: 204\r\nPreview: ");
    w.num(pv, false);
    w.put("\r\nEncapsulated: res-hdr=0, res-body=");
    w.num(encapsulated_len(n), false);
    w.put("\r\n\r\n");
    // Without a part, only a blank line follows the ICAP head.
    if (part == nullptr || n == 0) {
        w.put("\r\n");
        return;
    }
    w.put("Content-Length: ");
    w.num(n, false);
    w.put("\r\n\r\n");
    if (pv) {
        // a zero preview has no data chunk: only its terminator
        w.num(pv, true);
        w.put("\r\n");
        w.put(part, pv);
        w.put("\r\n");
    }
    // "0; ieof" tells the service that the preview held the whole part; otherwise the plain zero
    // chunk ends the preview and the service may ask for the rest with a 100 Continue.
    w.put(pv >= n ? "0; ieof\r\n\r\n" : "0\r\n\r\n");
}

// Writes the bytes after the preview as one chunk plus the closing zero chunk: n 5000 with pv 4096
// gives "388", CRLF, 904 bytes, then CRLF 0 CRLF CRLF. Nothing is written when pv covers n.
void write_second(writer_t &w, const u_char *part, size_t n, size_t pv)
{
    if (part == nullptr || pv >= n) {
        return;
    }
    w.num(n - pv, true);
    w.put("\r\n");
    w.put(part + pv, n - pv);
    w.put("\r\n0\r\n\r\n");
}

// position just past the next CRLF from `from`, or 0
size_t line_end(const u_char *p, size_t len, size_t from)
{
    // A found CRLF yields at least 2, so 0 can only mean that none was found.
    for (size_t i = from; i + 1 < len; i++) {
        if (p[i] == '\r' && p[i + 1] == '\n') {
            return i + 2;
        }
    }
    return 0;
}

// Ends the exchange: closes the socket, runs on_done, and in generic mode resumes the request
// through run_request.
void finish(kwaf_ext_conn_t *rec)
{
    rec->read_armed = 0;
    rec->closed = 1;
    kwaf_ext::close_socket(rec);
    lower(rec);
    // a WebSocket message's continuation may free the record
    uint8_t mode = rec->mode;
    ngx_http_request_t *r = rec->r;
    if (rec->on_done) {
        rec->on_done(rec);
    }
    if (mode == KWAF_REQ_GENERIC) {
        run_request(r);
    }
}

// Like finish, but neither on_done nor run_request is called, so the reply is never judged.
void drop(kwaf_ext_conn_t *rec)
{
    rec->read_armed = 0;
    rec->closed = 1;
    kwaf_ext::close_socket(rec);
    lower(rec);
}

// a connect that failed or never finished: the request is blocked at once
// (no resend), as when the connect fails on the spot
bool connect_gave_up(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const char *tag)
{
    // av_blocked is set only when fail_state agrees; if set_reason fails, the caller gets false
    // and nothing is logged.
    if (fail_state(ctx)) {
        ctx->av_blocked = 1;
    }
    if (!kwaf_ext::set_reason(mcf, ctx, log, "ICAP AV interface connection timeout", tag)) {
        return false;
    }
    kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: the request %V has been blocked%s because timeout occurred "
                   "while sending request to ICAP AV interface", &ctx->request_id,
                   ctx->lm ? " (LM)" : "");
    return true;
}

// The buffer gets 4 spare bytes past the text; last marks the text's end, and pos is rewound
// before each send.
bool copy_buf(kwaf_request_ctx_t *ctx, const ngx_str_t *text, ngx_buf_t **out)
{
    *out = make_buf(ctx, text->len + 4);
    if (*out == nullptr) {
        return false;
    }
    (*out)->last = ngx_cpymem((*out)->start, text->data, text->len);
    return true;
}

ngx_int_t send_next_part(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    // icap_parts_left is lowered before indexing, so parts go out from the end of av_parts toward
    // index 0: with 3 left, parts[2] goes next. An index outside av_parts leaves icap_part as it
    // was.
    ctx->icap_parts_left--;
    auto *parts = static_cast<ngx_str_t *>(ctx->av_parts->elts);
    if ((ngx_uint_t) ctx->icap_parts_left < ctx->av_parts->nelts) {
        ctx->icap_part = parts[ctx->icap_parts_left];
    }
    ngx_str_t first, second;
    ngx_int_t rc = kwaf_serial_icap_data(r, mcf, &ctx->icap_part, &first, &second);
    if (rc == 0) {
        rc = kwaf_uni_icap_send(r, ctx, nullptr, &ctx->icap_part, &first, &second,
                                KWAF_REQ_GENERIC, kwaf_process_generic_icap_read);
        // The texts are freed at once, since kwaf_uni_icap_send copies them into the record's
        // buffers when it creates one.
        kwaf_ext::pool_free(ctx, first.data);
        kwaf_ext::pool_free(ctx, second.data);
    }
    if (rc != 0) {
        kwaf_log_error("error", "clamav", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while sending data to %s", DISPLAY);
    }
    return rc;
}

}  // namespace

extern "C" {

// Missing, empty or non-numeric settings give KWAF_ICAP_PREVIEW_DEF; "0" gives a zero preview,
// whose first text carries only the zero chunk.
size_t kwaf_icap_preview_size(const ngx_str_t *setting)
{
    if (setting == nullptr || setting->len == 0 || setting->data == nullptr) {
        return KWAF_ICAP_PREVIEW_DEF;
    }
    ngx_int_t v = ngx_atoi(setting->data, setting->len);
    return v == NGX_ERROR ? KWAF_ICAP_PREVIEW_DEF : (size_t) v;
}

// Both writers run with a null cursor, so only lengths are summed; the part pointer need only be
// non-null when n is non-zero, because its bytes are never read while counting.
size_t kwaf_icap_text_len(const ngx_str_t *url, const ngx_str_t *service,
    const ngx_str_t *host, const ngx_str_t *request_id, size_t preview, size_t n,
    size_t *second_len)
{
    static const u_char none = 0;
    writer_t w = { nullptr, 0 };
    write_first(w, url, service, host, request_id, preview, n ? &none : nullptr, n);
    writer_t w2 = { nullptr, 0 };
    write_second(w2, &none, n, std::min(preview, n));
    *second_len = w2.n;
    return w.n;
}

// Makes the same calls as kwaf_icap_text_len in the same order, so the lengths written here equal
// the sizes allocated from it; second may be null when its length is zero.
void kwaf_icap_text(u_char *first, u_char *second, const ngx_str_t *url,
    const ngx_str_t *service, const ngx_str_t *host, const ngx_str_t *request_id,
    size_t preview, const u_char *part, size_t n, size_t *first_len, size_t *second_len)
{
    writer_t w = { first, 0 };
    write_first(w, url, service, host, request_id, preview, part, n);
    *first_len = w.n;
    writer_t w2 = { second, 0 };
    write_second(w2, part, n, std::min(preview, n));
    *second_len = w2.n;
}

// A threat is searched for anywhere in the reply and tested first; the other answers must open the
// reply, in any letter case, so "ICAP/1.0 204 Unmodified" at the start gives clean.
ngx_int_t kwaf_icap_classify(const u_char *p, size_t len)
{
    if (has(p, len, "ICAP/1.0 200 OK")) {
        return KWAF_AV_THREAT;
    }
    if (begins(p, len, "ICAP/1.0 204 Unmodified")) {
        return KWAF_AV_CLEAN;
    }
    if (begins(p, len, "ICAP/1.0 100 Continue")) {
        return KWAF_AV_CONTINUE;
    }
    return KWAF_AV_OTHER;
}

// The name points into p and is not copied; it runs from after "Threat=" to the first ';', CR, LF
// or the end, so "Threat=abc;x" gives "abc". With no "Threat=", the name is empty but its data is
// non-null.
void kwaf_icap_threat_name(const u_char *p, size_t len, ngx_str_t *name)
{
    ngx_str_null(name);
    const u_char *t = strfaststr(p, len, (const u_char *) "Threat=", 7);
    if (t == nullptr) {
        name->data = (u_char *) "";
        return;
    }
    const u_char *s = t + 7;
    const u_char *end = p + len;
    const u_char *e = s;
    // a header value ends with its line
    while (e < end && *e != ';' && *e != '\r' && *e != '\n') {
        e++;
    }
    name->data = (u_char *) s;
    name->len = e - s;
}

// Answers 0 while more must be read and 1 once the message is whole. A 100 reply, a reply without
// Encapsulated, with null-body or without a body key is whole at the end of its headers; otherwise
// the chunked body must reach its zero chunk.
ngx_int_t kwaf_icap_reply_complete(const u_char *p, size_t len)
{
    const u_char *h = strfaststr(p, len, (const u_char *) "\r\n\r\n", 4);
    if (h == nullptr) {
        return 0;
    }
    // hdr_end is the offset just past the empty line that ends the headers.
    size_t hdr_end = (h - p) + 4;
    if (begins(p, len, "ICAP/1.0 100")) {
        return 1;
    }
    const u_char *enc = strfaststr(p, hdr_end, (const u_char *) "\r\nEncapsulated:", 15);
    if (enc == nullptr) {
        return 1;
    }
    // The line runs from the CRLF before "Encapsulated:" through the CRLF after it; the header
    // block's closing CRLF keeps the search inside hdr_end.
    size_t enc_end = line_end(p, hdr_end, enc - p + 2);
    ngx_str_t line = { enc_end - (size_t) (enc - p), (u_char *) enc };
    if (has(line.data, line.len, "null-body")) {
        return 1;
    }
    const u_char *body = nullptr;
    // Keys are tried in this order and all are 9 bytes long, so body ends up at the first digit of
    // the offset.
    for (const char *key : { "res-body=", "req-body=", "opt-body=" }) {
        body = strfaststr(line.data, line.len, (const u_char *) key, 9);
        if (body) {
            body += 9;
            break;
        }
    }
    if (body == nullptr) {
        return 1;
    }
    size_t off = 0;
    const u_char *le = line.data + line.len;
    // The decimal offset stops at the first non-digit: "res-body=24, x" gives 24.
    while (body < le && *body >= '0' && *body <= '9') {
        off = off * 10 + (*body++ - '0');
        if (off > len) {
            return 0;                              // the body lies beyond what is in
        }
    }
    // The encapsulated body starts off bytes past the ICAP headers.
    size_t pos = hdr_end + off;
    // chunked body: size lines until the zero chunk and its empty line
    for (;;) {
        if (pos >= len) {
            return 0;
        }
        size_t next = line_end(p, len, pos);
        if (next == 0) {
            return 0;
        }
        size_t size = 0;
        size_t i = pos;
        size_t digits = 0;
        // Hex digits run up to the first other byte, so a chunk extension such as ";ieof" ends the
        // size: "1a\r\n" gives 26.
        for (; i < next - 2; i++, digits++) {
            int d = p[i] >= '0' && p[i] <= '9'   ? p[i] - '0'
                    : (p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'f' ? (p[i] | 0x20) - 'a' + 10
                                                                    : -1;
            if (d < 0) {
                break;
            }
            size = size * 16 + (size_t) d;
            if (size > len) {
                return 0;                          // more than is in: wait (or fill up)
            }
        }
        // A line with no hex digit is no chunk size, so the reply is taken as whole.
        if (digits == 0) {
            return 1;                              // not a chunk: judged as it stands
        }
        // A zero chunk completes the reply once an empty line follows it directly, or once CRLF
        // CRLF appears from its own line end on.
        if (size == 0) {
            // trailer lines end with an empty line
            return (next + 2 <= len && p[next] == '\r' && p[next + 1] == '\n')
                   || strfaststr(p + next - 2, len - next + 2, (const u_char *) "\r\n\r\n", 4)
                          != nullptr;
        }
        // Skips the chunk data and its CRLF: "5\r\nhello\r\n" at pos 0 gives next 3 and pos 10.
        pos = next + size + 2;
    }
}

// Builds the first and second texts in the context's pool, each with 4 spare bytes; the second is
// allocated only when non-empty. On failure both stay null and -1 comes back; on success the
// caller frees both.
ngx_int_t kwaf_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *part,
    ngx_str_t *first, ngx_str_t *second)
{
    ngx_str_null(first);
    ngx_str_null(second);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr || mcf == nullptr || mcf->icap_addr == nullptr) {
        return -1;
    }
    if (part == nullptr) {
        part = &ctx->icap_part;
    }
    ngx_url_t *u = mcf->icap_addr;
    size_t preview = kwaf_icap_preview_size(&mcf->icap_preview);
    size_t n = part->data ? part->len : 0;
    size_t len2 = 0;
    // A counting pass comes first, so the allocations fit the texts exactly.
    size_t len1 = kwaf_icap_text_len(&u->url, &mcf->icap_service, &u->host, &ctx->request_id,
                                     preview, n, &len2);
    u_char err = 0;
    auto *b1 = static_cast<u_char *>(kwaf_palloc(len1 + 4, &err, &ctx->pool));
    if (b1 == nullptr) {
        alloc_failed(mcf, r->connection->log, len1 + 4, "ex27");
        return -1;
    }
    u_char *b2 = nullptr;
    if (len2) {
        b2 = static_cast<u_char *>(kwaf_palloc(len2 + 4, &err, &ctx->pool));
        if (b2 == nullptr) {
            kwaf_ext::pool_free(ctx, b1);
            alloc_failed(mcf, r->connection->log, len2 + 4, "ex30");
            return -1;
        }
    }
    kwaf_icap_text(b1, b2, &u->url, &mcf->icap_service, &u->host, &ctx->request_id, preview,
                   part->data, n, &first->len, &second->len);
    first->data = b1;
    second->data = b2;
    return 0;
}

// Starts one exchange: it skips parts whose MD5 is listed, creates the record on first use or
// reuses ctx->icap_conn, resets its per-attempt state and connects. NGX_OK means started or
// skipped; NGX_DECLINED means missing setup, a failed allocation or a connect given up; NGX_ERROR
// means a failed MD5 or connect.
ngx_int_t kwaf_uni_icap_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, kwaf_ext_owner_t *owner,
    ngx_str_t *part, ngx_str_t *first, ngx_str_t *second, uint8_t mode,
    void (*on_done)(kwaf_ext_conn_t *rec))
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_log_t *log = r->connection->log;

    if (ctx == nullptr || mcf == nullptr || mcf->icap_addr == nullptr
        || ctx->request_id.len == 0)
    {
        // The log tag is "settings" only when context and configuration exist but no ICAP address
        // is set.
        kwaf_log_error("error", (ctx && mcf && !mcf->icap_addr) ? "settings" : "nginx", mcf, 0,
                       NGX_LOG_ALERT, log, ngx_errno, "Kestrova WAF: unable to create %s socket",
                       DISPLAY);
        return NGX_DECLINED;
    }

    if (part) {
        if (!md5_hex(ctx, part, &ctx->icap_md5)) {
            alloc_failed(mcf, log, 33, "nc23");
            return NGX_ERROR;
        }
        // A listed part is not sent; in generic mode the next part goes out instead while parts
        // remain and the state is not KWAF_STATE_AV.
        if (md5_listed(mcf->icap_skip_md5, &ctx->icap_md5)) {
            if (mode == KWAF_REQ_GENERIC && ctx->icap_parts_left > 0
                && ctx->state != KWAF_STATE_AV && ctx->av_parts)
            {
                send_next_part(mcf, ctx, r);
            }
            return NGX_OK;
        }
    }

    kwaf_ext_conn_t *rec = ctx->icap_conn;
    bool created = false;
    ngx_http_cleanup_t *cln = nullptr;
    // A reused record keeps its buffers, so first and second are only needed, and only checked,
    // when a record is created.
    if (rec == nullptr) {
        if (first == nullptr || first->len == 0 || first->data == nullptr) {
            return NGX_DECLINED;
        }
        rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t), ngx_cycle->log));
        if (rec == nullptr) {
            alloc_failed(mcf, log, sizeof(kwaf_ext_conn_t), "nc24");
            return NGX_DECLINED;
        }
        rec->kind = KWAF_AV_KIND_ICAP;
        rec->r = r;
        rec->ctx = ctx;
        rec->owner = owner;
        rec->mode = mode;
        // The record's verdict starts from the request's current state.
        rec->result_state = ctx->state;
        if (!copy_buf(ctx, first, &rec->send_buf)) {
            alloc_failed(mcf, log, first->len + 5, "nc26");
            release_new(rec);
            return NGX_DECLINED;
        }
        if (second && second->len && second->data && !copy_buf(ctx, second, &rec->send_buf2)) {
            alloc_failed(mcf, log, second->len + 5, "nc28");
            release_new(rec);
            return NGX_DECLINED;
        }
        rec->recv_buf = make_buf(ctx, KWAF_ICAP_RECV_MAX);
        if (rec->recv_buf == nullptr) {
            alloc_failed(mcf, log, KWAF_ICAP_RECV_MAX + 1, "nc30");
            release_new(rec);
            return NGX_DECLINED;
        }
        // The id is copied to heap memory with a trailing NUL, so the record holds its own copy.
        rec->request_id.data = static_cast<u_char *>(ngx_calloc(ctx->request_id.len + 1,
                                                                ngx_cycle->log));
        if (rec->request_id.data == nullptr) {
            alloc_failed(mcf, log, ctx->request_id.len + 1, "nc31");
            release_new(rec);
            return NGX_DECLINED;
        }
        ngx_memcpy(rec->request_id.data, ctx->request_id.data, ctx->request_id.len);
        rec->request_id.len = ctx->request_id.len;
        rec->start_ms = now_ms();
        // Attempts are reset only when a generic record is created; resends through the same
        // record keep counting toward icap_max_send_count.
        if (mode == KWAF_REQ_GENERIC) {
            ctx->icap_attempts = 0;
        }
        // Without an owner, the request's cleanup list takes the record, with a null handler until
        // the connect succeeds; with one, the owner holds it.
        if (owner == nullptr) {
            cln = ngx_http_cleanup_add(r, 0);
            if (cln == nullptr) {
                alloc_failed(mcf, log, sizeof(ngx_http_cleanup_t), "nc32");
                release_new(rec);
                return NGX_DECLINED;
            }
            cln->handler = nullptr;                // set once the record is kept
        }
        ctx->icap_conn = rec;
        created = true;
        if (owner) {
            owner->ops->add(owner, KWAF_AV_KIND_ICAP, rec);   // the message owns it
        }
    }

    // Rewinds both send buffers and empties the receive buffer, so a resend starts from the first
    // byte.
    rec->send_buf->pos = rec->send_buf->start;
    if (rec->send_buf2) {
        rec->send_buf2->pos = rec->send_buf2->start;
    }
    rec->recv_buf->pos = rec->recv_buf->last = rec->recv_buf->start;
    // gRPC mode keeps its retry flag across sends.
    if (mode != KWAF_REQ_GRPC) {
        ctx->icap_retry = 0;
    }
    rec->conn = nullptr;
    rec->closed = 0;
    rec->sock_closed = 0;
    rec->icap_continue = 0;
    rec->outcome = KWAF_EXT_RUNNING;
    rec->pending = &ctx->pending_icap;

    ngx_int_t rc = kwaf_connect(rec, mcf->icap_addr, DISPLAY);
    ngx_msec_t now = now_ms();
    // The difference is taken either way round, so a clock stepping back still gives a
    // non-negative age.
    ngx_msec_t age = now >= rec->start_ms ? now - rec->start_ms : rec->start_ms - now;

    // A declined connect, or one that took over KWAF_AV_SEND_LIMIT_MS, gives up: unless the state
    // is already ZEQ or AV it becomes ANALYZER_FAIL with the request blocked, and the record is
    // detached and handed back to its owner, or released if created here.
    if (rc == NGX_DECLINED || age > KWAF_AV_SEND_LIMIT_MS) {
        if (rec->connect_errno) {
            kwaf_ext::log_connect_error(mcf, log, DISPLAY, &ctx->request_id, rec->connect_errno);
        }
        if (ctx->state != KWAF_STATE_ZEQ && ctx->state != KWAF_STATE_AV) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            ctx->av_blocked = 1;
            kwaf_ext::set_reason(mcf, ctx, log, "ICAP AV interface connection timeout", "nc33");
        }
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &ctx->request_id,
                       ctx->lm ? " (LM)" : "", DISPLAY);
        kwaf_ext::close_socket(rec);
        rec->closed = 1;
        ctx->icap_conn = nullptr;
        if (owner) {
            owner->ops->remove(owner, KWAF_AV_KIND_ICAP, rec);
            owner->ops->done(owner, rec);
        } else if (created) {
            release_new(rec);
        }
        return NGX_DECLINED;
    }
    if (cln) {
        // the resend timer lives on the record: the cleanup removes it
        cln->handler = ngx_http_waf_cleanup_rp_ext_event;
        cln->data = rec;
    }
    // In generic mode a failed connect blocks at once with no resend; other modes keep the record
    // attached and leave the choice to the caller.
    if (rc == NGX_ERROR) {
        rec->conn = nullptr;
        rec->outcome = KWAF_EXT_CONNECT_FAILED;
        if (mode != KWAF_REQ_GENERIC) {
            return NGX_ERROR;                      // the caller decides
        }
        if (rec->connect_errno) {
            kwaf_ext::log_connect_error(mcf, log, DISPLAY, &ctx->request_id, rec->connect_errno);
        }
        connect_gave_up(mcf, ctx, log, "nc34");
        rec->closed = 1;
        free_bufs(ctx, rec);
        ctx->icap_conn = nullptr;                  // the request cleanup frees the record
        return NGX_ERROR;
    }

    // From here the connect has succeeded or is in progress: the record counts as pending, the
    // attempt is counted and both event handlers are installed.
    ngx_connection_t *c = rec->conn;
    c->data = rec;
    rec->client_conn = r->connection;
    rec->start_ms = now;
    ctx->pending_icap++;
    rec->counted = 1;
    if (mode == KWAF_REQ_GENERIC) {
        ctx->icap_attempts++;
    }
    rec->reply_timeout_ms = (int64_t) reply_ms(mcf->ext_timeout);
    c->write->handler = kwaf_write_icap;
    c->read->handler = kwaf_read_icap;
    c->read->log = ngx_cycle->log;
    c->write->log = ngx_cycle->log;
    rec->on_done = on_done;
    // The deadline uses ext_timeout when set and KWAF_AV_REPLY_MS otherwise.
    rec->deadline_ms = (int64_t) (now + (mcf->ext_timeout != NGX_CONF_UNSET_MSEC
                                         ? mcf->ext_timeout : KWAF_AV_REPLY_MS));
    start_io(rec);
    return NGX_OK;
}

// Write side of the exchange: waits out the connect, sends the first text and, after a 100
// Continue, the second, then arms the reply timer.
void kwaf_write_icap(ngx_event_t *wev)
{
    auto *c = static_cast<ngx_connection_t *>(wev->data);
    auto *rec = static_cast<kwaf_ext_conn_t *>(c->data);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    kwaf_request_ctx_t *ctx = rec->ctx;

    // 0 means still connecting; a negative value is a failed connect, which blocks the request and
    // ends the exchange with ANALYZER_FAIL.
    int cp = connect_progress(wev, rec);
    if (cp == 0) {
        return;
    }
    if (cp < 0) {
        ngx_log_t *log = rec->r->connection->log;
        kwaf_ext::log_connect_error(mcf, log, DISPLAY, &rec->request_id, rec->connect_errno);
        if (ctx) {
            connect_gave_up(mcf, ctx, log, "nc34");
            ctx->icap_retry = 0;
        }
        rec->result_state = KWAF_STATE_ANALYZER_FAIL;
        finish(rec);
        return;
    }
    if (wev->timedout) {
        // the service did not take the request in time (write_out): as if
        // its reply had not come
        wev->timedout = 0;
        c->read->timedout = 1;
        kwaf_read_icap(c->read);
        return;
    }
    if (!request_current(rec)) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: the client closed the connection while sending request "
                       "%V to ICAP AV interface", &rec->request_id);
        drop(rec);
        return;
    }
    // send_buf carries the first text, and send_buf2 the rest once icap_continue is set; a fully
    // sent buffer leaves nothing to do.
    ngx_buf_t *b = rec->icap_continue ? rec->send_buf2 : rec->send_buf;
    if (b == nullptr || b->pos >= b->last) {
        return;
    }
    if (rec->closed || !rec->read_armed || ctx == nullptr) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: an error occurred while processing the request "
                       "(socket connection lost while writing)");
        drop(rec);
        return;
    }
    // 0 means more to write later; a negative result ends the exchange with whatever was received.
    int rc = write_out(wev, rec, b);
    if (rc == 0) {
        return;
    }
    if (rc < 0) {
        finish(rec);                               // judged as an unusable (empty) reply
        return;
    }
    // Only the first text is logged as sent.
    if (!rec->icap_continue) {
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: the request %V sent to ICAP AV interface for processing",
                       &rec->request_id);
    }
    // Each fully sent text restarts the reply timer at its full length; a read side that is
    // already ready is posted, so data that came early is read without a new event.
    if (c->read->timer_set) {
        ngx_del_timer(c->read);
    }
    ngx_add_timer(c->read, (ngx_msec_t) rec->reply_timeout_ms);
    if (c->read->ready) {
        ngx_post_event(c->read, &ngx_posted_events);
    }
}

// Read side: collects the reply until it is whole, answers a 100 Continue by sending the rest, and
// on a timeout blocks the request and flags a resend.
void kwaf_read_icap(ngx_event_t *rev)
{
    auto *c = static_cast<ngx_connection_t *>(rev->data);
    if (c == nullptr) {
        kwaf_log_error("error", "nginx", kwaf_get_mcf(nullptr), 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while reading from the socket (request "
                       "disappeared)");
        return;
    }
    auto *rec = static_cast<kwaf_ext_conn_t *>(c->data);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    kwaf_request_ctx_t *ctx = rec->ctx;
    ngx_buf_t *out = rec->icap_continue ? rec->send_buf2 : rec->send_buf;

    // Outside a timeout, nothing is read until the connect is done and the current text is fully
    // sent.
    if (!rev->timedout && (rec->connecting || out == nullptr || out->pos < out->last)) {
        return;                                    // the write side goes first
    }
    if (!request_current(rec) || ctx == nullptr) {
        if (rev->timedout) {
            kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: the client closed the connection while sending "
                           "request %V to ICAP AV interface", &rec->request_id);
        } else {
            kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: an error occurred while reading response from ICAP "
                           "AV interface: request %V is closed", &rec->request_id);
        }
        drop(rec);
        return;
    }
    // A reply timeout blocks the request, flags a resend through icap_retry and empties the
    // receive buffer before the exchange ends.
    if (rev->timedout) {
        rev->timedout = 0;
        ctx->icap_retry = 1;
        rec->result_state = KWAF_STATE_ANALYZER_FAIL;
        ctx->av_blocked = 1;
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &rec->request_id,
                       ctx->lm ? " (LM)" : "", DISPLAY);
        rec->recv_buf->last = rec->recv_buf->start;   // nothing usable came
        if (!kwaf_ext::set_reason(mcf, ctx, c->log, "ICAP AV interface connection timeout",
                                  "nc5"))
        {
            drop(rec);
            return;
        }
        rec->icap_continue = 1;
        finish(rec);
        return;
    }
    if (rev->timer_set) {
        ngx_del_timer(rev);
    }

    // READ_WAIT re-arms the reply timer; every other result goes on to be judged on what was read.
    int got = read_in(rev, rec, kwaf_icap_reply_complete);
    if (got == READ_WAIT) {
        ngx_add_timer(rev, (ngx_msec_t) rec->reply_timeout_ms);
        return;
    }
    if (got == READ_FULL || got == READ_FAILED) {
        // an over-long reply is judged on what is in; a read error as it stands
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, ngx_socket_errno,
                       "Kestrova WAF: an error occurred while reading from the socket (request "
                       "%V disappeared)", &rec->request_id);
    }

    ngx_buf_t *b = rec->recv_buf;
    // A continuation is honoured only on the first reply, and only when that reply is whole, a
    // second text exists and the reply opens with 100 Continue; icap_continue is set either way,
    // so any later reply is final.
    bool more = rec->icap_continue == 0 && got == READ_WHOLE && rec->send_buf2
                && begins(b->start, b->last - b->start, "ICAP/1.0 100 Continue");
    rec->icap_continue = 1;
    if (more) {
        // the service wants the rest of the part
        b->pos = b->last = b->start;
        c->write->ready = 1;
        ngx_post_event(c->write, &ngx_posted_events);
        return;
    }
    finish(rec);
}

// Judges the finished reply for the exchange's own context: a threat records a hit, a clean reply
// ends the part, and anything else flags a resend until the attempt limit, where the request is
// blocked.
void icap_parse_resp(kwaf_ext_conn_t *rec)
{
    ngx_http_request_t *r = rec->r;
    // the exchange's own context: a WebSocket message's is not the one in
    // the request's slot
    kwaf_request_ctx_t *ctx = rec->ctx ? rec->ctx : (r ? kwaf_get_ctx(r) : nullptr);
    if (ctx == nullptr || r == nullptr) {
        kwaf_log_error("error", "nginx", kwaf_get_mcf(nullptr), 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while processing the request (ClamAV: "
                       "socket connection lost: read rctx)");
        return;
    }
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_log_t *log = r->connection->log;
    ctx->icap_ready = 0;
    // The client connection's pending write timer is reset to 1 ms, so its handler runs again
    // almost at once.
    ngx_event_t *wev = r->connection->write;
    if (wev && wev->timer_set) {
        ngx_del_timer(wev);
        ngx_add_timer(wev, 1);
    }

    ngx_buf_t *b = rec->recv_buf;
    // Without a receive buffer, the reply is judged as empty.
    const u_char *p = b ? b->start : (const u_char *) "";
    size_t len = b ? (size_t) (b->last - b->start) : 0;

    // The request state turns AV only outside lm and av_lm, while lm_state records AV either way;
    // a failed add_hit stops here.
    if (kwaf_icap_classify(p, len) == KWAF_AV_THREAT) {
        if (!ctx->lm && !ctx->av_lm) {
            ctx->state = KWAF_STATE_AV;
        }
        ctx->lm_state = KWAF_STATE_AV;
        ngx_str_t name;
        kwaf_icap_threat_name(p, len, &name);
        static const char *const tags[4] = { "rp248", "rp249", "rp250", "rp251" };
        if (!add_hit(mcf, ctx, log, name.data, name.len, nullptr, 0, tags)) {
            return;
        }
        ctx->icap_retry = 0;
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked by ICAP AV interface%s, "
                       "name: %V, md5: %V", &rec->request_id,
                       (ctx->lm || ctx->av_lm) ? " (LM)" : "", &name, &ctx->icap_md5);
    } else if (ctx->state == KWAF_STATE_ANALYZER_FAIL) {
        // already given up: nothing to judge
    } else if (kwaf_icap_classify(p, len) == KWAF_AV_CLEAN) {
        ctx->icap_retry = 0;
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has not been blocked by ICAP AV "
                       "interface%s", &rec->request_id, (ctx->lm || ctx->av_lm) ? " (LM)" : "");
    } else {
        // Any other reply flags a resend; below icap_max_send_count it is only logged, and at the
        // limit the first KWAF_ICAP_REPLY_CUT bytes go into the log and the block reason.
        ctx->icap_retry = 1;
        if (ctx->icap_attempts < icap_max_send_count) {
            kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing "
                           "request %V from ICAP AV interface (attempt %d)", &rec->request_id,
                           (int) ctx->icap_attempts);
        } else {
            ngx_str_t cut = { std::min<size_t>(len, KWAF_ICAP_REPLY_CUT), (u_char *) p };
            kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing "
                           "request %V from ICAP AV interface (max attempts reached)",
                           &rec->request_id);
            kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: the response \"%V\" received from ICAP AV interface "
                           "during processing the request %V, request blocked%s", &cut,
                           &rec->request_id, ctx->lm ? " (LM)" : "");
            if (fail_state(ctx)) {
                ctx->av_blocked = 1;
            }
            if (!set_reason_v(mcf, ctx, log,
                              "Incorrect response received from ICAP AV interface: %V", &cut,
                              "rp290"))
            {
                return;
            }
        }
    }

    // Buffers are freed and the record detached only when no resend is due; a resend keeps them
    // for the next send.
    if (ctx->icap_retry == 0) {
        free_bufs(ctx, rec);
        if (ctx->icap_conn == rec) {
            ctx->icap_conn = nullptr;
        }
    }
    if (rec->conn) {
        kwaf_ext::close_socket(rec);
    }
    // The next part is sent only while the request still passes and no resend is pending.
    if (ctx->state == KWAF_STATE_PASS && ctx->icap_retry == 0 && ctx->icap_parts_left > 0
        && ctx->av_parts)
    {
        send_next_part(mcf, ctx, r);
    }
}

void kwaf_process_generic_icap_read(kwaf_ext_conn_t *rec)
{
    // the read handler has lowered pending_icap; the driver judges the reply
    if (rec->ctx) {
        rec->ctx->icap_ready = 1;
    }
}

}  // extern "C"
