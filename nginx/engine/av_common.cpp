// What the ICAP and ClamAV exchanges share: digests and the skip lists,
// anti-virus hits, reply buffers, the resend timer, and the anti-virus part
// of the driver's reply collection.
#include "ext_internal.h"
#include "kwaf_av.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

extern "C" {
#include <ngx_md5.h>
}

namespace kwaf_av {

using kwaf_ext::alloc_failed;

// Allocates 33 bytes from the context pool for the 32 hex digits and a closing NUL. An empty part
// still yields a digest, the one of empty input. Returns false on allocation failure without
// logging it.
bool md5_hex(kwaf_request_ctx_t *ctx, const ngx_str_t *part, ngx_str_t *out)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(33, &err, &ctx->pool));
    if (d == nullptr) {
        return false;
    }
    u_char digest[16];
    ngx_md5_t md5;
    ngx_md5_init(&md5);
    if (part->len) {
        ngx_md5_update(&md5, part->data, part->len);
    }
    ngx_md5_final(digest, &md5);
    ngx_hex_dump(d, digest, 16);
    d[32] = '\0';
    out->data = d;
    out->len = 32;
    return true;
}

// Prefix match: a listed entry matches when the digest begins with it, so an entry shorter than 32
// characters matches every digest that starts with those characters. A missing list or a digest
// never computed matches nothing.
bool md5_listed(ngx_array_t *list, const ngx_str_t *md5)
{
    if (list == nullptr || md5->data == nullptr) {
        return false;
    }
    auto *e = static_cast<ngx_str_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        // an empty entry would match every body
        if (e[i].len && e[i].len <= md5->len && ngx_memcmp(md5->data, e[i].data, e[i].len) == 0) {
            return true;
        }
    }
    return false;
}

// Returns true when the hit is stored or the list is already full, and false only after a logged
// allocation failure. tags[0..3] name, in order, the match, the name copy, the rule and the
// description allocations. An empty description leaves the zeroed rule description as it is.
bool add_hit(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const u_char *name, size_t name_len, const u_char *desc, size_t desc_len,
    const char *const tags[4])
{
    if (ctx->av_hit_count >= KWAF_AV_HITS_MAX) {
        // the list is full: the verdict stands, the extra name is not kept
        return true;
    }
    u_char err = 0;
    auto *h = static_cast<kwaf_match_t *>(kwaf_pcalloc(sizeof(kwaf_match_t), &err, &ctx->pool));
    if (h == nullptr) {
        alloc_failed(mcf, log, sizeof(kwaf_match_t), tags[0]);
        return false;
    }
    if (!kwaf_ext::pool_copy(ctx, name, name_len, &h->text)) {
        alloc_failed(mcf, log, name_len + 1, tags[1]);
        return false;
    }
    auto *rule = static_cast<kwaf_rule_t *>(kwaf_pcalloc(sizeof(kwaf_rule_t), &err, &ctx->pool));
    if (rule == nullptr) {
        alloc_failed(mcf, log, sizeof(kwaf_rule_t), tags[2]);
        return false;
    }
    if (desc_len && !kwaf_ext::pool_copy(ctx, desc, desc_len, &rule->description)) {
        alloc_failed(mcf, log, desc_len + 1, tags[3]);
        return false;
    }
    h->rule = rule;
    h->zone = KWAF_ZONE_BODY;
    ctx->av_hits[ctx->av_hit_count++] = h;
    return true;
}

// Does nothing without a context, because each buffer is released through it.
void free_bufs(kwaf_request_ctx_t *ctx, kwaf_ext_conn_t *rec)
{
    if (ctx) {
        free_buf(ctx, &rec->recv_buf);
        free_buf(ctx, &rec->send_buf);
        free_buf(ctx, &rec->send_buf2);
    }
}

// The configured timeout is used only when it is set, positive and below KWAF_AV_REPLY_MS, so the
// constant acts as a ceiling. For example, unset, 0 or any larger value all give KWAF_AV_REPLY_MS.
ngx_msec_t reply_ms(ngx_msec_t configured)
{
    if (configured != NGX_CONF_UNSET_MSEC && configured > 0 && configured < KWAF_AV_REPLY_MS) {
        return configured;
    }
    return KWAF_AV_REPLY_MS;
}

// The longest analyzer timeout of the request's anti-virus exchanges: what
// a scanner that stops taking the request text is given.
ngx_msec_t stalled_wait(kwaf_ext_conn_t *rec)
{
    // Unlike reply_ms, a configured value above KWAF_AV_REPLY_MS is kept here; only unset or zero
    // falls back to the constant. The result is 0 when neither exchange is open, and write_out
    // then arms no timer.
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    kwaf_request_ctx_t *ctx = rec->ctx;
    auto wait = [](ngx_msec_t configured) {
        return configured != NGX_CONF_UNSET_MSEC && configured > 0 ? configured
                                                                   : (ngx_msec_t) KWAF_AV_REPLY_MS;
    };
    ngx_msec_t ms = 0;
    if (ctx && mcf && ctx->clam_conn) {
        ms = std::max(ms, wait(mcf->clam_timeout));
    }
    if (ctx && mcf && ctx->icap_conn) {
        ms = std::max(ms, wait(mcf->ext_timeout));
    }
    return ms;
}

// True only while the client connection's data still points at this request.
bool request_current(kwaf_ext_conn_t *rec)
{
    return rec->r != nullptr && rec->client_conn != nullptr && rec->client_conn->data == rec->r;
}

// The text is cut to KWAF_REASON_MAX - 1 bytes; the block is zeroed, so the reason always ends in
// a NUL. Any earlier reason is replaced.
bool set_reason_v(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const char *fmt, const ngx_str_t *arg, const char *site)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, log, KWAF_REASON_MAX, site);
        return false;
    }
    u_char *e = ngx_snprintf(d, KWAF_REASON_MAX - 1, fmt, arg);
    ctx->reason.data = d;
    ctx->reason.len = e - d;
    return true;
}

// The timer event is allocated once per exchange and reused. Calling again restarts a running
// timer, so the deadline moves out by KWAF_RESEND_WAIT_MS.
bool arm_resend(kwaf_ext_conn_t *rec, int64_t *counter, ngx_event_handler_pt handler)
{
    ngx_http_request_t *r = rec->r;
    if (rec->timer_ev == nullptr) {
        // from the request pool: the request cleanup removes a pending timer
        // before the pool goes
        rec->timer_ev = static_cast<ngx_event_t *>(ngx_pcalloc(r->pool, sizeof(ngx_event_t)));
        if (rec->timer_ev == nullptr) {
            return false;
        }
    }
    ngx_event_t *ev = rec->timer_ev;
    ev->data = rec;
    ev->handler = handler;
    ev->log = r->connection->log;
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
    ngx_add_timer(ev, KWAF_RESEND_WAIT_MS);
    // resend_at 0 means no resend is pending, so a computed deadline of 0 is stored as 1.
    rec->resend_at = kwaf_ext::now_ms() + KWAF_RESEND_WAIT_MS;
    if (rec->resend_at == 0) {
        rec->resend_at = 1;
    }
    (*counter)++;
    return true;
}

// A block already decided by the anti-virus or the API firewall is never turned into an analyzer
// failure. Returns whether the state was changed.
bool fail_state(kwaf_request_ctx_t *ctx)
{
    if (ctx->state == KWAF_STATE_AV || ctx->state == KWAF_STATE_API_FW) {
        return false;
    }
    ctx->state = KWAF_STATE_ANALYZER_FAIL;
    return true;
}

// Any other verdict leaves the state untouched.
void apply_verdict(kwaf_request_ctx_t *ctx, int64_t verdict)
{
    if (verdict == KWAF_STATE_AV) {
        ctx->state = KWAF_STATE_AV;
    } else if (verdict == KWAF_STATE_ANALYZER_FAIL) {
        fail_state(ctx);
    }
}

// Resumes the request's phases, then runs the requests posted on its connection. It does nothing
// once the request has no pool.
void run_request(ngx_http_request_t *r)
{
    if (r == nullptr || r->pool == nullptr) {
        return;
    }
    ngx_connection_t *c = r->connection;
    ngx_http_core_run_phases(r);
    ngx_http_run_posted_requests(c);
}

// The counted flag makes each exchange lower the pending counter at most once, and the counter
// never goes below zero.
void lower(kwaf_ext_conn_t *rec)
{
    if (rec->counted) {
        rec->counted = 0;
        if (rec->pending && *rec->pending > 0) {
            (*rec->pending)--;
        }
    }
}

// While the connect is in progress, the write event waits for writability under the connect
// timeout. A socket that is already connected has its write handler posted to run right away.
void start_io(kwaf_ext_conn_t *rec)
{
    ngx_connection_t *c = rec->conn;
    if (rec->connecting) {
        ngx_add_timer(c->write, KWAF_EXT_CONNECT_MS);
    } else {
        c->write->ready = 1;
        ngx_post_event(c->write, &ngx_posted_events);
    }
}

// Returns 1 when the socket is connected or was not connecting, 0 to keep waiting and -1 on
// failure, with the errno and failure count recorded. SO_ERROR reports a failed connect, and
// getpeername tells a finished connect from an early wakeup.
int connect_progress(ngx_event_t *ev, kwaf_ext_conn_t *rec)
{
    if (!rec->connecting) {
        return 1;
    }
    auto *c = static_cast<ngx_connection_t *>(ev->data);
    if (ev->timedout) {
        ev->timedout = 0;
        rec->connect_errno = ETIMEDOUT;
        rec->connect_failures++;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &err, &len) == -1) {
        err = ngx_socket_errno;
    }
    if (err) {
        rec->connect_errno = err;
        rec->connect_failures++;
        return -1;
    }
    ngx_sockaddr_t peer;
    socklen_t plen = sizeof(peer);
    if (getpeername(c->fd, &peer.sockaddr, &plen) == -1) {
        return 0;                                  // woken early: the timer keeps running
    }
    rec->connecting = 0;
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
    return 1;
}

// Returns 1 when the buffer is fully sent and any stall timer is removed, 0 when waiting for
// writability and -1 after a logged error. Partial sends advance b->pos, so the next call resumes
// where this one stopped.
int write_out(ngx_event_t *ev, kwaf_ext_conn_t *rec, ngx_buf_t *b)
{
    ngx_connection_t *c = rec->conn;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    while (b->pos < b->last) {
        ssize_t n = c->send(c, b->pos, b->last - b->pos);
        if (n == NGX_AGAIN) {
            // a scanner that stops taking the text: the request's analyzer
            // timeout from the first time it did not, then a reply timeout
            ngx_msec_t wait = ev->timer_set ? 0 : stalled_wait(rec);
            // With a timer already running the wait is 0, so later stalls do not push out the
            // first stall's deadline.
            if (wait) {
                ngx_add_timer(ev, wait);
            }
            if (ngx_handle_write_event(ev, 0) != NGX_OK) {
                kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                               "Kestrova WAF: an error occurred while processing the request "
                               "(socket connection lost while handling)");
                return -1;
            }
            return 0;
        }
        // A send of 0 bytes is treated as a lost connection, the same as an error.
        if (n <= 0) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, ngx_socket_errno,
                           "Kestrova WAF: an error occurred while processing the request %V "
                           "(socket connection lost after sending)", &rec->request_id);
            return -1;
        }
        b->pos += n;
    }
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
    return 1;
}

// Appends to recv_buf until the buffer is full, the peer closes, reading would block, or whole()
// reports that the data held from the buffer start forms a complete reply. Fullness is checked
// before each read, so a filled buffer returns READ_FULL without another recv.
int read_in(ngx_event_t *ev, kwaf_ext_conn_t *rec, ngx_int_t (*whole)(const u_char *, size_t))
{
    ngx_connection_t *c = rec->conn;
    ngx_buf_t *b = rec->recv_buf;
    for (;;) {
        if (b->last >= b->end) {
            return READ_FULL;
        }
        ssize_t n = c->recv(c, b->last, b->end - b->last);
        if (n == NGX_AGAIN) {
            if (ngx_handle_read_event(ev, 0) != NGX_OK) {
                return READ_FAILED;
            }
            return READ_WAIT;
        }
        if (n == NGX_ERROR) {
            return READ_FAILED;
        }
        if (n == 0) {
            return READ_EOF;
        }
        b->last += n;
        if (whole(b->start, b->last - b->start)) {
            return READ_WHOLE;
        }
    }
}

// Frees the record itself, including its heap copy of the request id, so rec must not be used
// after this call.
void release_new(kwaf_ext_conn_t *rec)
{
    free_bufs(rec->ctx, rec);
    kwaf_ext::close_socket(rec);
    if (rec->request_id.data) {
        ngx_free(rec->request_id.data);
    }
    ngx_free(rec);
}

}  // namespace kwaf_av

using namespace kwaf_av;

namespace {

// the one-second wait before an ICAP resend is over
void icap_resend(ngx_event_t *ev)
{
    // Clears the deadline and takes back the increment from arm_resend before sending again. The
    // request's phases are then resumed.
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    kwaf_request_ctx_t *ctx = rec->ctx;
    rec->resend_at = 0;
    if (ctx->pending_icap > 0) {
        ctx->pending_icap--;
    }
    kwaf_uni_icap_send(rec->r, ctx, nullptr, nullptr, nullptr, nullptr, KWAF_REQ_GENERIC,
                       kwaf_process_generic_icap_read);
    run_request(rec->r);
}

}  // namespace

extern "C" {

// Returns 1 while any ClamAV or ICAP exchange is pending, 0 when none is, and NGX_ERROR after an
// allocation failure.
ngx_int_t kwaf_icap_replies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (ctx->clam_conn && ctx->pending_clam == 0) {
        ctx->clam_conn = nullptr;                  // settled and released by its continuation
    }
    kwaf_ext_conn_t *rec = ctx->icap_conn;
    // The reply is parsed only once every ICAP send has been answered and the reply is marked
    // ready.
    if (rec && ctx->pending_icap == 0 && ctx->icap_ready == 1) {
        icap_parse_resp(rec);
        rec = ctx->icap_conn;                      // a settled part clears it
        // A resend needs a retry request, attempts below icap_max_send_count, and a request not
        // already failed.
        if (rec && ctx->icap_retry == 1 && ctx->icap_attempts < icap_max_send_count
            && ctx->state != KWAF_STATE_ANALYZER_FAIL)
        {
            // While the worker is exiting no resend is scheduled. The request fails instead, with
            // up to KWAF_ICAP_REPLY_CUT bytes of the reply logged and kept as the reason.
            if (ngx_exiting || ngx_terminate) {
                ngx_buf_t *b = rec->recv_buf;
                ngx_str_t reply = { 0, nullptr };
                if (b) {
                    reply.data = b->start;
                    reply.len = std::min<size_t>(b->last - b->start, KWAF_ICAP_REPLY_CUT);
                }
                kwaf_log_error("info", "clamav", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               "Kestrova WAF: the response \"%V\" received from ICAP AV "
                               "interface during processing the request %V, request blocked%s",
                               &reply, &ctx->request_id, ctx->lm ? " (LM)" : "");
                // av_blocked is set only when the state actually changed. A request already
                // blocked by the anti-virus keeps its state, and the flag is left untouched.
                if (fail_state(ctx)) {
                    ctx->av_blocked = 1;
                }
                if (!set_reason_v(mcf, ctx, r->connection->log,
                                  "Incorrect response received from ICAP AV interface: %V",
                                  &reply, "rp290"))
                {
                    return NGX_ERROR;
                }
            } else if (!arm_resend(rec, &ctx->pending_icap, icap_resend)) {
                kwaf_ext::alloc_failed(mcf, r->connection->log, sizeof(ngx_event_t), "rp290");
                return NGX_ERROR;
            }
        }
    }
    return (ctx->pending_clam > 0 || ctx->pending_icap > 0) ? 1 : 0;
}

}  // extern "C"
