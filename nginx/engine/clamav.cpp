// ClamAV exchange: a body part streamed to clamd with zINSTREAM over a
// fresh connection; the daemon's one NUL-terminated line decides. The reply
// is parsed in the read handler as soon as its NUL is in, and the verdict
// travels to the continuation in the record.
#include "ext_internal.h"
#include "kwaf_av.h"

#include <cstring>

using namespace kwaf_av;
using kwaf_ext::alloc_failed;
using kwaf_ext::now_ms;

namespace {

const char DISPLAY[] = "ClamAV";
const u_char CMD[] = "zINSTREAM";                   // sent with its NUL: 10 bytes

// Searches only the len bytes at p, which need not end in a NUL, for the whole needle; the
// needle's length comes from strlen, so it must be a C string.
bool has(const u_char *p, size_t len, const char *needle)
{
    return strfaststr(p, len, (const u_char *) needle, std::strlen(needle)) != nullptr;
}

// Writes v as four bytes, most significant first, the order clamd reads chunk lengths in:
// 0x00000102 becomes 00 00 01 02.
void put32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
}

// the reply without the NUL that ends clamd's line
ngx_str_t reply_text(ngx_buf_t *b)
{
    // The text runs from start, not pos, so it holds everything received on this connection; a
    // null buffer gives an empty string with a null pointer.
    ngx_str_t s = { 0, nullptr };
    if (b == nullptr) {
        return s;
    }
    s.data = b->start;
    s.len = b->last - b->start;
    // One trailing NUL is dropped, and only when it is the last byte: "stream: OK\0" of 11 bytes
    // gives 10.
    if (s.len && s.data[s.len - 1] == '\0') {
        s.len--;
    }
    return s;
}

// The socket goes first, then the reply is parsed if asked, then on_done runs, so the continuation
// always sees a closed record.
void finish(kwaf_ext_conn_t *rec, bool parse)
{
    rec->read_armed = 0;
    rec->closed = 1;
    kwaf_ext::close_socket(rec);
    lower(rec);
    kwaf_request_ctx_t *ctx = rec->ctx;
    if (parse && ctx) {
        // Parsing writes its verdict into ctx->state; that value is moved into result_state and
        // the request's state put back, so the verdict takes effect only when the continuation
        // applies it. The other fields the parser sets, such as clam_retry, lm_state and
        // av_blocked, are not restored.
        int64_t saved = ctx->state;
        ngx_clam_parse_resp(rec);
        rec->result_state = ctx->state;
        ctx->state = saved;
    }
    if (rec->on_done) {
        rec->on_done(rec);
    }
}

// the client went away: the exchange ends without a continuation
void drop(kwaf_ext_conn_t *rec)
{
    // Unlike finish, on_done is not called, so no verdict is applied.
    rec->read_armed = 0;
    rec->closed = 1;
    kwaf_ext::close_socket(rec);
    lower(rec);
}

void connect_failed(kwaf_ext_conn_t *rec)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    ngx_log_t *log = rec->r->connection->log;
    kwaf_ext::log_connect_error(mcf, log, DISPLAY, &rec->request_id, rec->connect_errno);
    kwaf_log_error("error", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: an error occurred while sending data to %s", DISPLAY);
    // no verdict from ClamAV: the request goes on as if it had said nothing
    if (rec->ctx) {
        // With clam_retry cleared the continuation takes the path of a finished part, and
        // result_state equal to the current state carries no new verdict.
        rec->ctx->clam_retry = 0;
        rec->result_state = rec->ctx->state;
        // Only generic sends raise clam_attempts once connected, so only they take back the
        // attempt that never reached the daemon; the check keeps the count from wrapping below
        // zero.
        if (rec->mode == KWAF_REQ_GENERIC && rec->ctx->clam_attempts > 0) {
            rec->ctx->clam_attempts--;
        }
    }
    finish(rec, false);
}

// the one-second wait before a resend is over
void resend(ngx_event_t *ev)
{
    // The timer's data is the record, still held in ctx->clam_conn, so the send below with a null
    // part reuses its buffers and sends the stream again from its start.
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    kwaf_request_ctx_t *ctx = rec->ctx;
    rec->resend_at = 0;
    // pending_clam is lowered, never below zero, before the send, which raises it again once a new
    // connection starts.
    if (ctx->pending_clam > 0) {
        ctx->pending_clam--;
    }
    // No owner is passed and the record exists, so no cleanup is added; rec->mode and rec->on_done
    // carry the first send's mode and continuation over.
    kwaf_uni_clam_send(rec->r, ctx, nullptr, nullptr, rec->mode, rec->on_done);
    // Called whatever the send returned.
    run_request(rec->r);
}

}  // namespace

extern "C" {

size_t kwaf_clam_stream_len(size_t n)
{
    // Ten bytes of command with its NUL, a four-byte chunk length and a four-byte zero length that
    // ends the stream: a 100-byte part needs 118.
    return n + 18;
}

u_char *kwaf_clam_stream(u_char *out, const u_char *part, size_t n)
{
    u_char *p = ngx_cpymem(out, CMD, sizeof(CMD));
    put32(p, (uint32_t) n);
    p += 4;
    // The copy is skipped for an empty part, so part may then be null; the stream is then the
    // command and two zero lengths.
    if (n) {
        p = ngx_cpymem(p, part, n);
    }
    put32(p, 0);
    return p + 4;
}

ngx_int_t kwaf_clam_classify(const u_char *p, size_t len)
{
    // FOUND is tested first, so a threat reply wins whatever else it holds; each length check
    // below is the needle's length minus one, skipping searches that could not match.
    if (has(p, len, "FOUND")) {
        return KWAF_AV_THREAT;
    }
    if (len > 9 && has(p, len, "stream: OK")) {
        return KWAF_AV_CLEAN;
    }
    if ((len > 16 && has(p, len, "size limit exceed"))
        || (len > 21 && has(p, len, "COMMAND READ TIMED OUT")))
    {
        // Daemon refusals (a stream over its size limit, or one that came too slowly) are kept
        // apart from unknown replies: the parser does not weigh the attempt count for them.
        return KWAF_AV_REFUSED;
    }
    return KWAF_AV_OTHER;
}

ngx_int_t kwaf_clam_reply_complete(const u_char *p, size_t len)
{
    // A NUL anywhere, not only at the end, counts as the end of clamd's line; kwaf_read_clamav
    // hands this to read_in as its test for a whole reply.
    return len && std::memchr(p, '\0', len) != nullptr;
}

// Starts, or with a null part restarts, one clamd exchange: NGX_OK once the stream is on its way
// or when the part's md5 is skip-listed (NGX_DECLINED for a WebSocket part), NGX_ERROR when the
// request id, the md5 or the connection fails, NGX_DECLINED otherwise. A record already in
// ctx->clam_conn is reused and part is then ignored.
ngx_int_t kwaf_uni_clam_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, kwaf_ext_owner_t *owner,
    ngx_str_t *part, uint8_t mode, void (*on_done)(kwaf_ext_conn_t *rec))
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_log_t *log = r->connection->log;

    if (ctx == nullptr || mcf == nullptr || mcf->clam_addr == nullptr) {
        // With a context the settings lack mcf or the ClamAV address; without one the request
        // itself lacks its state.
        kwaf_log_error("error", ctx ? "settings" : "nginx", mcf, 0, NGX_LOG_ALERT, log,
                       ngx_errno, "Kestrova WAF: unable to create %s socket", DISPLAY);
        return NGX_DECLINED;
    }
    if (ctx->request_id.len == 0) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ALERT, log, ngx_errno,
                       "Kestrova WAF: unable to create %s socket", DISPLAY);
        return NGX_ERROR;
    }

    kwaf_ext_conn_t *rec = ctx->clam_conn;
    bool created = false;
    ngx_http_cleanup_t *cln = nullptr;
    if (rec == nullptr) {
        if (part == nullptr) {
            // With no record there is nothing to resend, so a null part ends here without a send.
            return NGX_DECLINED;
        }
        // The md5 is taken before anything is allocated: it decides the skip list below and is
        // logged with any threat found.
        if (!md5_hex(ctx, part, &ctx->clam_md5)) {
            alloc_failed(mcf, log, 33, "nc15");
            return NGX_ERROR;
        }
        if (md5_listed(mcf->clam_skip_md5, &ctx->clam_md5)) {
            return mode == KWAF_REQ_WS ? NGX_DECLINED : NGX_OK;
        }
        // The record comes from the heap, zeroed, not from the request pool; each failure from
        // here on gives it back through release_new before returning.
        rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t), ngx_cycle->log));
        if (rec == nullptr) {
            alloc_failed(mcf, log, sizeof(kwaf_ext_conn_t), "nc16");
            return NGX_DECLINED;
        }
        rec->kind = KWAF_AV_KIND_CLAM;
        rec->r = r;
        rec->ctx = ctx;
        rec->owner = owner;
        rec->mode = mode;
        // Until a reply is parsed, result_state is the state the request already had.
        rec->result_state = ctx->state;
        size_t len = kwaf_clam_stream_len(part->len);
        rec->send_buf = make_buf(ctx, len);
        if (rec->send_buf == nullptr) {
            alloc_failed(mcf, log, len + 1, "nc17");
            release_new(rec);
            return NGX_DECLINED;
        }
        // The stream is built once; every resend sends these same bytes again.
        rec->send_buf->last = kwaf_clam_stream(rec->send_buf->start, part->data, part->len);
        rec->recv_buf = make_buf(ctx, KWAF_CLAM_RECV_MAX);
        if (rec->recv_buf == nullptr) {
            alloc_failed(mcf, log, KWAF_CLAM_RECV_MAX + 1, "nc19");
            release_new(rec);
            return NGX_DECLINED;
        }
        rec->request_id.data = static_cast<u_char *>(ngx_calloc(ctx->request_id.len + 1,
                                                                ngx_cycle->log));
        if (rec->request_id.data == nullptr) {
            alloc_failed(mcf, log, ctx->request_id.len + 1, "nc20");
            release_new(rec);
            return NGX_DECLINED;
        }
        ngx_memcpy(rec->request_id.data, ctx->request_id.data, ctx->request_id.len);
        rec->request_id.len = ctx->request_id.len;
        rec->start_ms = now_ms();
        ctx->clam_attempts = 0;
        ctx->clam_retry = 0;
        if (owner == nullptr) {
            // The cleanup is added before the record is stored, so a failure here leaves
            // ctx->clam_conn untouched.
            cln = ngx_http_cleanup_add(r, 0);
            if (cln == nullptr) {
                alloc_failed(mcf, log, sizeof(ngx_http_cleanup_t), "nc21");
                release_new(rec);
                return NGX_DECLINED;
            }
            cln->handler = nullptr;                // set once the record is kept
        }
        ctx->clam_conn = rec;
        created = true;
        if (owner) {
            owner->ops->add(owner, KWAF_AV_KIND_CLAM, rec);   // the message owns it
        }
    }

    // the whole stream goes again on every send
    rec->send_buf->pos = rec->send_buf->start;
    // The previous reply is dropped so that the NUL test and reply_text see only this connection's
    // bytes.
    rec->recv_buf->pos = rec->recv_buf->last = rec->recv_buf->start;
    ctx->clam_retry = 0;
    rec->conn = nullptr;
    rec->closed = 0;
    rec->sock_closed = 0;
    rec->outcome = KWAF_EXT_RUNNING;
    rec->pending = &ctx->pending_clam;

    ngx_int_t rc = kwaf_connect(rec, mcf->clam_addr, DISPLAY);
    ngx_msec_t now = now_ms();
    // The distance between the two readings, taken either way so a reading earlier than start_ms
    // gives a small age instead of wrapping: start 5000 and now 4990 give 10.
    ngx_msec_t age = now >= rec->start_ms ? now - rec->start_ms : rec->start_ms - now;

    // start_ms is set only when the record is made, so resends age the same record: once
    // KWAF_AV_SEND_LIMIT_MS has passed since then, no connection is kept, even one that did start.
    if (rc == NGX_DECLINED || age > KWAF_AV_SEND_LIMIT_MS) {
        if (rec->connect_errno) {
            kwaf_ext::log_connect_error(mcf, log, DISPLAY, &ctx->request_id, rec->connect_errno);
        }
        // A threat verdict or the ZEQ state already in place is not overwritten; any other state
        // becomes an analyzer failure with av_blocked set.
        if (ctx->state != KWAF_STATE_ZEQ && ctx->state != KWAF_STATE_AV) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            ctx->av_blocked = 1;
            if (!kwaf_ext::set_reason(mcf, ctx, log, "ClamAV connection timeout", "nc22")) {
                return NGX_DECLINED;
            }
        }
        kwaf_ext::close_socket(rec);
        rec->closed = 1;
        // The record leaves the context before it is handed back: to the owner when there is one,
        // else released only when this call made it.
        ctx->clam_conn = nullptr;
        if (owner) {
            owner->ops->remove(owner, KWAF_AV_KIND_CLAM, rec);
            owner->ops->done(owner, rec);
        } else if (created) {
            release_new(rec);
        }
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &ctx->request_id,
                       ctx->lm ? " (LM)" : "", DISPLAY);
        return NGX_DECLINED;
    }
    // cln is non-null only when this call made the record without an owner; its handler is set
    // only now that the record is kept.
    if (cln) {
        // the resend timer lives on the record: the cleanup removes it
        cln->handler = ngx_http_waf_cleanup_rp_ext_event;
        cln->data = rec;
    }
    if (rc == NGX_ERROR) {
        // The record stays in ctx->clam_conn with no pending count or attempt raised.
        rec->conn = nullptr;
        rec->outcome = KWAF_EXT_CONNECT_FAILED;
        return NGX_ERROR;
    }

    kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: the request %V sent to ClamAV for processing",
                   &rec->request_id);
    ngx_connection_t *c = rec->conn;
    c->data = rec;
    // The pending count and the attempt are raised only here, once a connection exists;
    // clam_attempts counts generic sends only and is checked against clamav_max_send_count by the
    // reader, the parser and the continuation.
    ctx->pending_clam++;
    rec->counted = 1;
    if (mode == KWAF_REQ_GENERIC) {
        ctx->clam_attempts++;
    }
    rec->client_conn = r->connection;
    // Armed for the reply only once the whole stream is written, and again each time part of a
    // reply has come in.
    rec->reply_timeout_ms = (int64_t) reply_ms(mcf->clam_timeout);
    c->write->handler = kwaf_write_clamav;
    c->read->handler = kwaf_read_clamav;
    c->read->log = ngx_cycle->log;
    c->write->log = ngx_cycle->log;
    rec->on_done = on_done;
    rec->deadline_ms = (int64_t) (now + (mcf->clam_timeout != NGX_CONF_UNSET_MSEC
                                         ? mcf->clam_timeout : KWAF_AV_REPLY_MS));
    start_io(rec);
    return NGX_OK;
}

// Each check returns at once, so a connect still under way, a failed connect, a timeout or a lost
// client never reaches the write.
void kwaf_write_clamav(ngx_event_t *wev)
{
    auto *c = static_cast<ngx_connection_t *>(wev->data);
    auto *rec = static_cast<kwaf_ext_conn_t *>(c->data);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);

    // connect_progress gives 0 while the connect is under way and a negative value when it failed.
    int cp = connect_progress(wev, rec);
    if (cp == 0) {
        return;
    }
    if (cp < 0) {
        connect_failed(rec);
        return;
    }
    if (wev->timedout) {
        // the daemon did not take the stream in time (write_out): as if
        // its reply had not come
        wev->timedout = 0;
        // Marking the read event timed out routes a write timeout through the read handler's
        // timeout branch, which skips its wait for the write side.
        c->read->timedout = 1;
        kwaf_read_clamav(c->read);
        return;
    }
    if (!request_current(rec)) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: the client closed the connection while sending request "
                       "%V to %s", &rec->request_id, DISPLAY);
        drop(rec);
        return;
    }
    ngx_buf_t *b = rec->send_buf;
    if (b == nullptr || b->pos >= b->last) {
        return;                                    // all out already
    }
    if (rec->closed || !rec->read_armed) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: an error occurred while processing the request "
                       "(socket connection lost while writing)");
        drop(rec);
        return;
    }
    // write_out gives 0 while bytes are left, a negative value on failure, and a positive one once
    // the whole stream is out.
    int rc = write_out(wev, rec, b);
    if (rc == 0) {
        return;
    }
    if (rc < 0) {
        // nothing was scanned: a read error to the continuation
        if (rec->ctx) {
            // With clam_retry set and result_state untouched, the continuation may send the same
            // stream again while attempts remain.
            rec->ctx->clam_retry = 1;
        }
        finish(rec, false);
        return;
    }
    // The reply timer starts only now; a read event already ready is posted so its bytes are read
    // without waiting for another event.
    ngx_add_timer(c->read, (ngx_msec_t) rec->reply_timeout_ms);
    if (c->read->ready) {
        ngx_post_event(c->read, &ngx_posted_events);
    }
}

// Waits for the write side, turns a timeout into an analyzer failure, and otherwise reads until
// clamd's NUL, a full buffer, a failure or the daemon's close, each ending through finish or drop.
void kwaf_read_clamav(ngx_event_t *rev)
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

    // Reply bytes arriving while connecting or before the whole stream is written are left unread;
    // only a timeout gets past this.
    if (!rev->timedout && (rec->connecting || rec->send_buf == nullptr
                           || rec->send_buf->pos < rec->send_buf->last))
    {
        return;                                    // the write side goes first
    }
    if (!request_current(rec)) {
        if (rev->timedout) {
            kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: the client closed the connection while sending "
                           "request to ClamAV");
        }
        drop(rec);
        return;
    }
    if (rev->timedout) {
        rev->timedout = 0;
        // clam_retry is set but result_state is an analyzer failure, on which the continuation
        // gives up, so a reply timeout is not resent.
        ctx->clam_retry = 1;
        rec->result_state = KWAF_STATE_ANALYZER_FAIL;
        ctx->av_blocked = 1;
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &rec->request_id,
                       ctx->lm ? " (LM)" : "", DISPLAY);
        kwaf_ext::set_reason(mcf, ctx, c->log, "ClamAV response timeout", "nc1");
        finish(rec, false);
        return;
    }
    if (rev->timer_set) {
        ngx_del_timer(rev);
    }

    switch (read_in(rev, rec, kwaf_clam_reply_complete)) {
    case READ_WAIT:
        // more to come: the reply timer runs again
        ngx_add_timer(rev, (ngx_msec_t) rec->reply_timeout_ms);
        return;
    case READ_FULL:
        // a reply this long is no clamd line: judged as it stands (an
        // unusable one is resent up to the limit)
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: an error occurred while processing the request %V "
                       "(buffer overflow, reading failed)", &rec->request_id);
        finish(rec, true);
        return;
    case READ_FAILED:
        // Below the send limit the failure is only logged and result_state kept, so the
        // continuation may send again; at the limit the request is blocked unless in learning
        // mode, where only the reason is recorded.
        ctx->clam_retry = 1;
        if (ctx->clam_attempts < clamav_max_send_count) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, ngx_socket_errno,
                           "Kestrova WAF: an error occurred while reading from the socket "
                           "while processing the request %V", &rec->request_id);
        } else {
            if (!ctx->lm) {
                rec->result_state = KWAF_STATE_ANALYZER_FAIL;
                ctx->av_blocked = 1;
            }
            kwaf_ext::set_reason(mcf, ctx, c->log,
                                 "An error occurred while reading the response from the "
                                 "ClamAV socket", "nc2");
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: an error occurred while reading the response from "
                           "the ClamAV socket while processing the request %V, request "
                           "blocked%s", &rec->request_id, ctx->lm ? " (LM)" : "");
        }
        finish(rec, false);
        return;
    default:                                       // whole, or the daemon closed
        finish(rec, true);
        return;
    }
}

// The verdict goes into ctx->state, which finish then moves to result_state: a threat gives the AV
// state, a clean reply changes nothing, and any other reply sets clam_retry, and past the limit or
// for a refusal a reason.
void ngx_clam_parse_resp(kwaf_ext_conn_t *rec)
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
    ngx_event_t *wev = r->connection->write;
    if (wev && wev->timer_set) {
        // the driver runs again at once
        ngx_del_timer(wev);
        ngx_add_timer(wev, 1);
    }
    ctx->clam_retry = 0;

    ngx_str_t text = reply_text(rec->recv_buf);
    const u_char *p = text.data;
    size_t len = text.len;
    const char *lm_mark = (ctx->lm || ctx->av_lm) ? " (LM)" : "";

    ngx_int_t kind = kwaf_clam_classify(p, len);
    if (kind == KWAF_AV_THREAT) {
        // In learning mode, the request's or the scan's own, the state is left and only lm_state
        // records the threat.
        if (!ctx->lm && !ctx->av_lm) {
            ctx->state = KWAF_STATE_AV;
        }
        ctx->lm_state = KWAF_STATE_AV;
        // "stream: NAME FOUND": the name (and the blank behind it) sits
        // between the 8-byte stream label and " FOUND" plus its NUL
        size_t name_len = len + 1 > 14 ? len + 1 - 14 : 0;
        static const char *const tags[4] = { "rp183", "rp184", "rp185", "rp186" };
        if (!add_hit(mcf, ctx, log, name_len ? p + 8 : (const u_char *) "", name_len, p, len,
                     tags))
        {
            // When the hit cannot be recorded the log line is skipped; the AV state set above
            // stays.
            return;
        }
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked by ClamAV%s, %V, md5: %V",
                       &rec->request_id, lm_mark, &text, &ctx->clam_md5);
        return;
    }
    if (kind == KWAF_AV_CLEAN) {
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has not been blocked by ClamAV%s",
                       &rec->request_id, lm_mark);
        return;
    }

    // Refusals and unknown replies leave clam_retry set, so kwaf_process_generic_clam_read weighs
    // a resend.
    ctx->clam_retry = 1;
    const char *tag = "rp296";
    if (kind == KWAF_AV_OTHER) {
        // An unknown reply below the send limit is only logged: no reason is set and the state
        // stays, leaving a resend to the continuation.
        if (ctx->clam_attempts < clamav_max_send_count) {
            kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing "
                           "request %V from ClamAV (attempt %d)", &rec->request_id,
                           (int) ctx->clam_attempts);
            return;
        }
        kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: incorrect response received while processing request %V "
                       "from ClamAV (max attempts reached)", &rec->request_id);
        tag = "rp290";
    }
    // Refusals, and unknown replies at the limit, set av_blocked only outside learning mode and
    // only when fail_state agrees.
    if (!ctx->lm && fail_state(ctx)) {
        ctx->av_blocked = 1;
    }
    ngx_str_t cut = text;
    // Only replies longer than KWAF_CLAM_REPLY_CUT are cut, to exactly that many bytes, for the
    // reason and the log line.
    if (cut.len >= KWAF_CLAM_REPLY_CUT + 1) {
        cut.len = KWAF_CLAM_REPLY_CUT;
    }
    if (!set_reason_v(mcf, ctx, log, "Incorrect response received from ClamAV: %V", &cut, tag)) {
        return;
    }
    kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: the response \"%V\" received from ClamAV during processing "
                   "the request %V, request blocked%s", &cut, &rec->request_id,
                   ctx->lm ? " (LM)" : "");
}

// On a reply to retry it resends after a wait or gives the part up; otherwise it moves to the next
// part in av_parts or applies the verdict, and drives the request on.
void kwaf_process_generic_clam_read(kwaf_ext_conn_t *rec)
{
    kwaf_request_ctx_t *ctx = rec->ctx;
    ngx_http_request_t *r = rec->r;
    if (ctx == nullptr) {
        return;
    }
    int64_t verdict = rec->result_state;

    if (ctx->clam_retry) {
        // a part whose sends are used up is given up (in learning mode the
        // verdict stays as it was), not resent until it ages out
        if (verdict == KWAF_STATE_ANALYZER_FAIL || ctx->state == KWAF_STATE_ANALYZER_FAIL
            || ctx->clam_attempts >= clamav_max_send_count || ngx_exiting || ngx_terminate
            || !arm_resend(rec, &ctx->pending_clam, resend))
        {
            free_buf(ctx, &rec->recv_buf);
            free_buf(ctx, &rec->send_buf);
            apply_verdict(ctx, verdict);
            ctx->clam_conn = nullptr;
            run_request(r);
        }
        return;
    }

    free_buf(ctx, &rec->recv_buf);
    free_buf(ctx, &rec->send_buf);
    ctx->clam_conn = nullptr;
    ctx->clam_attempts = 0;
    // Parts are taken from the end of av_parts backward: with clam_parts_left at 3 it drops to 2
    // and parts[2] is sent next. A threat or an analyzer failure stops the walk and that verdict
    // is applied.
    if (ctx->clam_parts_left > 0 && verdict != KWAF_STATE_AV
        && verdict != KWAF_STATE_ANALYZER_FAIL && ctx->av_parts)
    {
        ctx->clam_parts_left--;
        auto *parts = static_cast<ngx_str_t *>(ctx->av_parts->elts);
        if ((ngx_uint_t) ctx->clam_parts_left < ctx->av_parts->nelts) {
            ctx->clam_part = parts[ctx->clam_parts_left];
        }
        ngx_int_t rc = kwaf_uni_clam_send(r, ctx, nullptr, &ctx->clam_part, rec->mode,
                                          rec->on_done);
        // NGX_OK is 0; a skip-listed part also returns it without opening a connection, so
        // pending_clam below decides whether a reply is still to come.
        if (rc != 0) {
            kwaf_log_error("error", "network", kwaf_get_mcf(r), 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while sending data to %s", DISPLAY);
        }
        if (ctx->pending_clam > 0) {
            return;                                // the next reply runs the request
        }
    } else {
        apply_verdict(ctx, verdict);
    }
    run_request(r);
}

}  // extern "C"
