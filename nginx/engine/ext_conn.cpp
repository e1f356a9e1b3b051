// Analyzer connections: the record of one exchange, the non-blocking
// connector, the shared write and read handlers and the request cleanups.
//
// The worker never waits on an analyzer: a connect completes through the
// write event (bounded by a 3000 ms timer), the text goes out as the socket
// takes it, and the reply is read as it arrives until it is whole or the
// peer closes.
#include "ext_internal.h"

#include <cerrno>
#include <sys/socket.h>

extern "C" {

int64_t zeq_max_send_count = 10;
int64_t icap_max_send_count = 3;
int64_t clamav_max_send_count = 3;

u_char kwaf_ua[80] = "User-Agent: Kestrova WAF Service (                                )";

}

namespace kwaf_ext {

// Logs a failed allocation with its byte count and a short tag that callers pass to identify the
// call site.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size, const char *site)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, site);
}

// Copies n bytes into the request pool with one extra byte for a terminating NUL, so out->data
// also works as a C string while out->len excludes it. For example, n = 5 allocates 6 bytes and
// sets len 5. On failure out becomes a null string and false is returned.
bool pool_copy(kwaf_request_ctx_t *ctx, const u_char *p, size_t n, ngx_str_t *out)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(n + 1, &err, &ctx->pool));
    if (d == nullptr) {
        ngx_str_null(out);
        return false;
    }
    // With n == 0 nothing is read from p, and out holds only the terminator.
    if (n) {
        ngx_memcpy(d, p, n);
    }
    d[n] = '\0';
    out->data = d;
    out->len = n;
    return true;
}

// Does nothing for a null pointer, a null ctx or a ctx without a pool, so callers can free
// unconditionally.
void pool_free(kwaf_request_ctx_t *ctx, void *p)
{
    if (p && ctx && ctx->pool) {
        u_char err = 0;
        kwaf_pfree(p, &err, ctx->pool);
    }
}

// Stores text as the request's reason, truncated to fit KWAF_REASON_MAX. Returns false, with
// ctx->reason untouched, when the buffer cannot be allocated.
bool set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const char *text, const char *site)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, log, KWAF_REASON_MAX, site);
        return false;
    }
    // Writing at most KWAF_REASON_MAX - 1 bytes leaves the last byte as the zero from pcalloc, so
    // the reason stays NUL-terminated even when text is cut.
    u_char *e = ngx_snprintf(d, KWAF_REASON_MAX - 1, "%s", text);
    ctx->reason.data = d;
    ctx->reason.len = e - d;
    return true;
}

// Appends the escaped form of p to out without clearing it first. json_escape_runs hands over each
// escaped run, and the lambda appends it.
void json_escape(std::string &out, const u_char *p, size_t n)
{
    json_escape_runs(p, n, false, [&](const u_char *s, size_t k) {
        out.append(reinterpret_cast<const char *>(s), k);
    });
}

// Closes only a connection whose fd is still valid. sock_closed is set so release_record does not
// close it again. connecting is cleared even when there is no connection.
void close_socket(kwaf_ext_conn_t *rec)
{
    if (rec->conn) {
        if (rec->conn->fd != (ngx_socket_t) -1) {
            ngx_close_connection(rec->conn);
        }
        rec->conn = nullptr;
        rec->sock_closed = 1;
        rec->read_armed = 0;
    }
    rec->connecting = 0;
}


namespace {

// Any id other than af_kind's is treated as zeq_kind.
const kind_t *kind_of(kwaf_ext_conn_t *rec)
{
    return rec->kind == af_kind.id ? &af_kind : &zeq_kind;
}

// the exchange is over: socket closed, counter lowered, continuation run
// (never for a request that is no longer its connection's own)
void finish(kwaf_ext_conn_t *rec, uint8_t outcome, bool resume = true)
{
    rec->outcome = outcome;
    rec->closed = 1;
    close_socket(rec);
    // counted guards against lowering the counter or running the continuation twice when several
    // paths end the same exchange.
    if (rec->counted) {
        rec->counted = 0;
        // The shared counter is never taken below zero.
        if (rec->pending && *rec->pending > 0) {
            (*rec->pending)--;
        }
        if (resume) {
            kind_of(rec)->finished(rec);
        }
    }
}

// True only while the client connection's data still points at this record's request. Otherwise
// the exchange outlived the request it was started for.
bool request_current(kwaf_ext_conn_t *rec)
{
    return rec->r != nullptr && rec->client_conn != nullptr
           && rec->client_conn->data == rec->r;
}

// reply timer: the kind's limit, or the configured analyzer timeout when
// that is shorter
ngx_msec_t reply_timer(kwaf_ext_conn_t *rec, const kind_t &k)
{
    // For example, reply_ms 5000 with ext_timeout 2000 gives 2000. With ext_timeout 8000, 0 or
    // unset it stays 5000.
    ngx_msec_t ms = k.reply_ms;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    if (mcf && mcf->ext_timeout != NGX_CONF_UNSET_MSEC && mcf->ext_timeout > 0
        && mcf->ext_timeout < ms)
    {
        ms = mcf->ext_timeout;
    }
    return ms;
}

// Records why the connect failed, counts the failure and ends the exchange with its continuation
// run.
void connect_failed(kwaf_ext_conn_t *rec, int64_t err)
{
    rec->connect_errno = err;
    rec->connect_failures++;
    finish(rec, KWAF_EXT_CONNECT_FAILED);
}

}  // namespace

// Allocates cap + 1 bytes but sets end at start + cap, so one spare byte always follows the usable
// space. For example, cap 100 allocates 101 bytes. If the data allocation fails, the header is
// freed too.
ngx_buf_t *make_buf(kwaf_request_ctx_t *ctx, size_t cap)
{
    u_char err = 0;
    auto *b = static_cast<ngx_buf_t *>(kwaf_pcalloc(sizeof(ngx_buf_t), &err, &ctx->pool));
    if (b == nullptr) {
        return nullptr;
    }
    auto *d = static_cast<u_char *>(kwaf_palloc(cap + 1, &err, &ctx->pool));
    if (d == nullptr) {
        pool_free(ctx, b);
        return nullptr;
    }
    b->start = b->pos = b->last = d;
    b->end = d + cap;
    b->temporary = 1;
    return b;
}

// Frees the data before the header and nulls the caller's pointer, so a second call is a no-op.
void free_buf(kwaf_request_ctx_t *ctx, ngx_buf_t **bp)
{
    if (*bp) {
        pool_free(ctx, (*bp)->start);
        pool_free(ctx, *bp);
        *bp = nullptr;
    }
}

// Write handler shared by the analyzer kinds. It first finishes a pending non-blocking connect,
// then pushes send_buf out as far as the socket takes it. Once everything is written, it hands
// over to the read side.
void on_write(ngx_event_t *ev)
{
    auto *c = static_cast<ngx_connection_t *>(ev->data);
    auto *rec = static_cast<kwaf_ext_conn_t *>(c->data);
    const kind_t &k = *kind_of(rec);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);

    if (rec->connecting) {
        // The connect timer armed by send_exchange fired before the handshake completed.
        if (ev->timedout) {
            ev->timedout = 0;
            connect_failed(rec, ETIMEDOUT);
            return;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        // SO_ERROR reports the outcome of the asynchronous connect. If getsockopt itself fails,
        // its own errno is treated as the failure.
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &err, &len) == -1) {
            err = ngx_socket_errno;
        }
        if (err) {
            connect_failed(rec, err);
            return;
        }
        // woken before the handshake is over: keep waiting (and the timer)
        ngx_sockaddr_t peer;
        socklen_t plen = sizeof(peer);
        // getpeername fails while the socket is not yet connected. Returning leaves the connect
        // timer running.
        if (getpeername(c->fd, &peer.sockaddr, &plen) == -1) {
            return;
        }
        rec->connecting = 0;
        if (ev->timer_set) {
            ngx_del_timer(ev);
        }
    } else if (ev->timer_set) {
        ngx_del_timer(ev);
    }

    // The continuation is not run for a request that is no longer current, but the counter is
    // still lowered.
    if (!request_current(rec)) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0, k.client_closed,
                       &rec->request_id);
        finish(rec, KWAF_EXT_SEND_FAILED, false);
        return;
    }
    ngx_buf_t *b = rec->send_buf;
    if (b == nullptr || rec->closed) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                       "Kestrova WAF: an error occurred while processing the request "
                       "(socket connection lost while writing)");
        finish(rec, KWAF_EXT_SEND_FAILED);
        return;
    }
    // The kind may defer sending. The event stays armed and will call this handler again.
    if (k.before_send && !k.before_send(rec)) {
        return;
    }

    while (b->pos < b->last) {
        ssize_t n = c->send(c, b->pos, b->last - b->pos);
        // The socket is full: re-arm the write event and resume from b->pos on the next call.
        if (n == NGX_AGAIN) {
            if (ngx_handle_write_event(ev, 0) != NGX_OK) {
                kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                               "Kestrova WAF: an error occurred while processing the request "
                               "%V (socket connection lost while handling)", &rec->request_id);
                finish(rec, KWAF_EXT_SEND_FAILED);
            }
            return;
        }
        // NGX_ERROR and a zero-byte send both end the exchange as a send failure.
        if (n <= 0) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, ngx_socket_errno,
                           "Kestrova WAF: an error occurred while processing the request %V "
                           "(socket connection lost after sending)", &rec->request_id);
            finish(rec, KWAF_EXT_SEND_FAILED);
            return;
        }
        b->pos += n;
    }

    // all out: nothing more to write on this exchange
    ev->handler = [](ngx_event_t *) {};
    if (k.after_send) {
        k.after_send(rec);
    }
    // The reply wait starts only after the whole text is out. on_read turns this timer's expiry
    // into KWAF_EXT_TIMEOUT.
    ngx_add_timer(c->read, reply_timer(rec, k));
    // Data that arrived while the write was in progress is read now, without waiting for another
    // notification.
    if (c->read->ready) {
        ngx_post_event(c->read, &ngx_posted_events);
    }
}

// Read handler shared by the analyzer kinds. It appends incoming bytes to recv_buf and asks the
// kind after each read whether the reply is whole. It ends the exchange on completion, timeout,
// overflow, error or peer close.
void on_read(ngx_event_t *ev)
{
    auto *c = static_cast<ngx_connection_t *>(ev->data);
    auto *rec = static_cast<kwaf_ext_conn_t *>(c->data);
    const kind_t &k = *kind_of(rec);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);

    if (ev->timedout) {
        ev->timedout = 0;
        finish(rec, KWAF_EXT_TIMEOUT);
        return;
    }
    if (rec->send_buf == nullptr || rec->send_buf->pos < rec->send_buf->last
        || rec->connecting)
    {
        // the write side goes first; it posts this event once the text is out
        return;
    }
    // The request is gone. The counter is lowered, but no continuation is run.
    if (!request_current(rec)) {
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0, k.stale_nothing);
        finish(rec, KWAF_EXT_SEND_FAILED, false);
        return;
    }

    ngx_buf_t *b = rec->recv_buf;
    for (;;) {
        // The buffer filled before the kind judged the reply complete.
        if (b->last >= b->end) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: an error occurred while reading from the socket "
                           "(request %V disappeared)", &rec->request_id);
            finish(rec, KWAF_EXT_OVERFLOW);
            return;
        }
        // Reads only into the space left between last and end, so the spare byte from make_buf is
        // never written here.
        ssize_t n = c->recv(c, b->last, b->end - b->last);
        if (n == NGX_AGAIN) {
            if (ngx_handle_read_event(ev, 0) != NGX_OK) {
                kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, c->log, 0,
                               "Kestrova WAF: an error occurred while processing the request "
                               "%V (socket connection lost while handling)", &rec->request_id);
                finish(rec, KWAF_EXT_REPLY);
            }
            return;
        }
        if (n == NGX_ERROR) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, c->log, 0,
                           "Kestrova WAF: an error occurred while reading from the socket "
                           "(request %V disappeared)", &rec->request_id);
            finish(rec, KWAF_EXT_REPLY);
            return;
        }
        // The peer closed; the exchange ends with whatever has been received.
        if (n == 0) {
            finish(rec, KWAF_EXT_REPLY);
            return;
        }
        b->last += n;
        // The kind checks the whole reply received so far, not only the latest chunk.
        if (k.complete(b->pos, b->last - b->pos)) {
            finish(rec, KWAF_EXT_REPLY);
            return;
        }
    }
}

// Starts one exchange with an analyzer. The record is created on the first call and reused when
// slot already holds one. Returns NGX_OK once the exchange is in flight. Returns NGX_DECLINED when
// it cannot start; the record is then dropped from slot, and the request state is usually set to
// analyzer failure. Returns NGX_ERROR when the connect failed at once; the record is then left in
// slot marked failed.
ngx_int_t send_exchange(const kind_t &kind, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_conn_t **slot, ngx_url_t *addr, int64_t *counter, ngx_str_t *data,
    uint8_t mode, void (*on_done)(kwaf_ext_conn_t *), ngx_msec_t age_limit,
    const char *fail_reason, const char *const tags[8], kwaf_ext_owner_t *owner)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_log_t *log = r->connection->log;
    // Indexes into tags, whose entries label each allocation site in failure logs.
    enum { T_REC, T_SBUF, T_SDATA, T_RBUF, T_RDATA, T_ID, T_CLEANUP, T_REASON };

    kwaf_ext_conn_t *rec = *slot;
    if (rec == nullptr) {
        // The record comes from ngx_calloc, not the request pool, so every flag and pointer starts
        // at zero. It is released with ngx_free by release_record.
        rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t), ngx_cycle->log));
        if (rec == nullptr) {
            alloc_failed(mcf, log, sizeof(kwaf_ext_conn_t), tags[T_REC]);
            return NGX_DECLINED;
        }
        // the request cleanup owns the record from its birth: it is freed
        // exactly once, when nginx frees the request (unless an owner keeps
        // it)
        if (owner == nullptr) {
            ngx_http_cleanup_t *cln = ngx_http_cleanup_add(r, 0);
            if (cln == nullptr) {
                alloc_failed(mcf, log, sizeof(ngx_http_cleanup_t), tags[T_CLEANUP]);
                ngx_free(rec);
                return NGX_DECLINED;
            }
            // The gRPC mode's cleanup also deletes the record's timer_ev timer before freeing the
            // record.
            cln->handler = mode == KWAF_REQ_GRPC ? ngx_http_waf_cleanup_rp_ext_event
                                                 : ngx_http_waf_cleanup_rp_zeq_event;
            cln->data = rec;
        }
        rec->kind = kind.id;
        rec->r = r;
        rec->ctx = ctx;
        rec->mode = mode;
        rec->result_state = ctx->state;
        rec->start_ms = now_ms();
        // The id is copied into the record's own NUL-terminated heap memory, so log lines can use
        // it for as long as the record lives.
        rec->request_id.data = static_cast<u_char *>(
            ngx_calloc(ctx->request_id.len + 1, ngx_cycle->log));
        if (rec->request_id.data == nullptr) {
            alloc_failed(mcf, log, ctx->request_id.len + 1, tags[T_ID]);
            // Returning here leaves slot unset, so the next call creates a new record.
            return NGX_DECLINED;
        }
        ngx_memcpy(rec->request_id.data, ctx->request_id.data, ctx->request_id.len);
        rec->request_id.len = ctx->request_id.len;
        *slot = rec;
        if (owner) {
            rec->owner = owner;
            owner->ops->add(owner, kind.id, rec);
        }
    }

    // text without its leading separator byte
    free_buf(ctx, &rec->send_buf);
    // data must hold at least its separator byte. For a 10-byte data the buffer gets cap 14 (15
    // bytes allocated, as the log line's len + 5 reports) and receives the 9 bytes after the
    // separator.
    rec->send_buf = make_buf(ctx, data->len + 4);
    if (rec->send_buf == nullptr) {
        alloc_failed(mcf, log, data->len + 5, tags[T_SDATA]);
        *slot = nullptr;
        return NGX_DECLINED;
    }
    rec->send_buf->last = ngx_cpymem(rec->send_buf->start, data->data + 1, data->len - 1);
    // The receive buffer is kept across repeated sends on the same record. Only its read and write
    // positions are reset below.
    if (rec->recv_buf == nullptr) {
        // a WebSocket message's reply is bounded by the message itself
        size_t cap = (mode == KWAF_REQ_WS && kind.id == zeq_kind.id) ? data->len - 1
                                                                     : kind.recv_max;
        rec->recv_buf = make_buf(ctx, cap);
        if (rec->recv_buf == nullptr) {
            alloc_failed(mcf, log, cap + 1, mode == KWAF_REQ_WS ? "nc49" : tags[T_RDATA]);
            *slot = nullptr;
            return NGX_DECLINED;
        }
    }
    // Drops any reply left from a previous exchange.
    rec->recv_buf->pos = rec->recv_buf->last = rec->recv_buf->start;
    rec->conn = nullptr;
    rec->closed = 0;
    rec->sock_closed = 0;
    rec->outcome = KWAF_EXT_RUNNING;
    rec->resend_at = 0;

    ngx_int_t rc = kwaf_connect(rec, addr, kind.display);
    ngx_msec_t now = now_ms();
    // The absolute difference keeps a clock that stepped backwards from producing a huge unsigned
    // age. start_ms is set at the record's creation and reset whenever an exchange starts, so this
    // measures time since the last start.
    ngx_msec_t elapsed = now >= rec->start_ms ? now - rec->start_ms : rec->start_ms - now;

    if (rc == NGX_DECLINED || elapsed > age_limit) {
        if (rec->connect_errno) {
            log_connect_error(mcf, log, kind.display, &ctx->request_id, rec->connect_errno);
        }
        // A zeq exchange does not overwrite a request already in the AV state.
        if (!(kind.id == zeq_kind.id && ctx->state == KWAF_STATE_AV)) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            set_reason(mcf, ctx, log, fail_reason, tags[T_REASON]);
        }
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &ctx->request_id,
                       ctx->lm ? " (LM)" : "", kind.display);
        close_socket(rec);
        rec->closed = 1;
        // Lowers the counter if an earlier exchange left it counted and frees both buffers. The
        // record itself stays for its cleanup or owner.
        kwaf_close_ext_connection(r, rec, 0);
        *slot = nullptr;
        if (rec->owner) {
            // no cleanup holds it: its owner lets it go, once
            rec->owner->ops->remove(rec->owner, kind.id, rec);
            rec->owner->ops->done(rec->owner, rec);
        }
        return NGX_DECLINED;
    }
    // kwaf_connect already recorded connect_errno and closed the socket.
    if (rc == NGX_ERROR) {
        rec->outcome = KWAF_EXT_CONNECT_FAILED;
        rec->closed = 1;
        return NGX_ERROR;
    }

    ngx_connection_t *c = rec->conn;
    c->data = rec;
    rec->client_conn = r->connection;
    rec->start_ms = now;
    rec->pending = counter;
    rec->reply_timeout_ms = (int64_t) kind.reply_ms;
    // Unlike reply_timer, a set ext_timeout is used here even when it is longer than the kind's
    // limit.
    rec->deadline_ms = (int64_t) (now + (mcf && mcf->ext_timeout != NGX_CONF_UNSET_MSEC
                                         ? mcf->ext_timeout : kind.reply_ms));
    rec->on_done = on_done;
    c->write->handler = kind.write;
    c->read->handler = kind.read;
    c->read->log = ngx_cycle->log;
    c->write->log = ngx_cycle->log;
    (*counter)++;
    rec->counted = 1;
    if (rec->connecting) {
        // on_write treats this timer's expiry during connecting as a connect failure.
        ngx_add_timer(c->write, KWAF_EXT_CONNECT_MS);
    } else {
        // write from the event loop, never inside the driver's own call
        c->write->ready = 1;
        ngx_post_event(c->write, &ngx_posted_events);
    }
    return NGX_OK;
}

}  // namespace kwaf_ext

using namespace kwaf_ext;

extern "C" {

// Linear lookup of a connect error code. Returns nullptr for any code not listed, and
// kwaf_log_connect_error then prints the number instead.
const char *get_connect_error_message(ngx_int_t err)
{
    static const struct { int err; const char *text; } table[] = {
        { 99, "The specified address is not available from the local machine" },
        { 97, "The specified address is not a valid address for the address family of the "
              "specified socket" },
        { 114, "A connection request is already in progress for the specified socket" },
        { 9, "The socket argument is not a valid file descriptor" },
        { 111, "The target address was not listening for connections or refused the "
               "connection request" },
        { 115, "O_NONBLOCK is set for the file descriptor for the socket and the connection "
               "cannot be immediately established; the connection shall be established "
               "asynchronously" },
        { 4, "The attempt to establish a connection was interrupted by delivery of a signal "
             "that was caught; the connection shall be established asynchronously" },
        { 106, "The specified socket is connection-mode and is already connected" },
        { 101, "No route to the network is present" },
        { 88, "The socket argument does not refer to a socket" },
        { 91, "The specified address has a different type than the socket bound to the "
              "specified peer address" },
        { 110, "The attempt to connect timed out before a connection was made" },
        { 104, "Remote host reset the connection request" },
        { 113, "The destination host cannot be reached" },
        { 100, "The local network interface used to reach the destination is down" },
        { 105, "No buffer space is available" },
        { 95, "The socket is listening and cannot be connected" },
    };
    for (const auto &row : table) {
        if (row.err == err) {
            return row.text;
        }
    }
    return nullptr;
}

// Opens rec->conn non-blocking. 0: connected or connecting (rec->connecting
// says which; the caller bounds a connect with a write timer); -1: the
// connect failed at once (connect_errno set, nothing left open); -5: a
// local failure, logged.
ngx_int_t kwaf_connect(kwaf_ext_conn_t *rec, ngx_url_t *addr, const char *name)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(rec->r);
    ngx_log_t *log = ngx_cycle->log;
    bool with_id = rec->request_id.len > 0;

    // "Kestrova WAF: <what> <name> socket", with the request when there is one
    auto socket_line = [&](const char *what, ngx_err_t err) {
        if (with_id) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, log, err,
                           "Kestrova WAF: %s %s socket while processing request %V", what, name,
                           &rec->request_id);
        } else {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, log, err,
                           "Kestrova WAF: %s %s socket", what, name);
        }
    };

    // Refreshes nginx's cached time before the connect attempt.
    ngx_time_update();
    rec->conn = nullptr;
    rec->connecting = 0;
    // No resolved address: declined without a log line.
    if (addr == nullptr || addr->naddrs == 0) {
        return NGX_DECLINED;
    }
    // Only the first resolved address is tried.
    ngx_addr_t *a = &addr->addrs[0];
    ngx_socket_t s = ngx_socket(a->sockaddr->sa_family, SOCK_STREAM, 0);
    if (s == (ngx_socket_t) -1) {
        socket_line("unable to create", ngx_socket_errno);
        return NGX_DECLINED;
    }
    ngx_connection_t *c = ngx_get_connection(s, log);
    if (c == nullptr) {
        // no free connection (nginx logged why): errno is whatever an
        // earlier call left, so the line carries a code only for a close
        // that failed, in a line of its own
        if (ngx_close_socket(s) == -1) {
            socket_line("unable to connect to", ngx_socket_errno);
        }
        socket_line("unable to connect to", 0);
        return NGX_DECLINED;
    }
    c->read->log = log;
    c->write->log = log;
    c->log = log;
    c->recv = ngx_recv;
    c->send = ngx_send;
    c->recv_chain = ngx_recv_chain;
    c->send_chain = ngx_send_chain;
    c->data = rec;
    c->number = ngx_atomic_fetch_add(ngx_connection_counter, 1);
    rec->conn = c;

    if (ngx_nonblocking(s) == -1) {
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR,
                       rec->r ? rec->r->connection->log : log, ngx_socket_errno,
                       "ioctl(FIONBIO) failed");
        close_socket(rec);
        return NGX_DECLINED;
    }
    // When the event module registers a whole connection at once, that is done before connecting.
    // Otherwise read and write events are added one by one after connect.
    if (ngx_add_conn) {
        if (ngx_add_conn(c) == NGX_ERROR) {
            socket_line("unable to add the atomic fetch to", ngx_socket_errno);
            close_socket(rec);
            return NGX_DECLINED;
        }
    }

    int rc = connect(s, a->sockaddr, a->socklen);
    if (rc == -1) {
        ngx_err_t err = ngx_socket_errno;
        // EINPROGRESS means the handshake continues in the background. Any other error is an
        // immediate failure.
        if (err != NGX_EINPROGRESS) {
            rec->connect_errno = err;
            rec->connect_failures++;
            close_socket(rec);
            // conn is already null, so release_record will not try to close this socket again.
            rec->sock_closed = 0;
            ngx_time_update();
            return NGX_ERROR;
        }
        rec->connecting = 1;
    }

    if (!ngx_add_conn) {
        // Edge-style clear events are used when the event module supports them, and level events
        // otherwise.
        ngx_uint_t flags = (ngx_event_flags & NGX_USE_CLEAR_EVENT) ? (ngx_uint_t) NGX_CLEAR_EVENT
                                                                    : (ngx_uint_t) NGX_LEVEL_EVENT;
        if (ngx_add_event(c->read, NGX_READ_EVENT, flags) != NGX_OK
            || ngx_add_event(c->write, NGX_WRITE_EVENT, flags) != NGX_OK)
        {
            close_socket(rec);
            rec->sock_closed = 0;
            return NGX_ERROR;
        }
    }
    rec->read_armed = 1;
    // A connect that completed at once lets the posted write event send straight away.
    if (!rec->connecting) {
        c->write->ready = 1;
    }
    return NGX_OK;
}

// Ends an exchange from outside the event handlers. It closes the socket, lowers the counter once
// if the exchange was counted, and frees both buffers. The record itself is not freed.
void kwaf_close_ext_connection(ngx_http_request_t *r, kwaf_ext_conn_t *rec, ngx_int_t state)
{
    (void) state;
    if (rec == nullptr) {
        return;
    }
    rec->closed = 1;
    if (rec->conn) {
        close_socket(rec);
    }
    if (rec->counted) {
        // abandoned in flight: it no longer counts
        rec->counted = 0;
        if (rec->pending && *rec->pending > 0) {
            (*rec->pending)--;
        }
    }
    // Prefers the request's current ctx and falls back to the record's own.
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : rec->ctx;
    if (ctx == nullptr) {
        ctx = rec->ctx;
    }
    if (ctx) {
        free_buf(ctx, &rec->recv_buf);
        free_buf(ctx, &rec->send_buf);
    }
}

// Frees the record's three buffers, including send_buf2. Returns -1 only for a null record.
ngx_int_t kwaf_clear_exc_bufs(kwaf_ext_conn_t *rec)
{
    if (rec == nullptr) {
        return -1;
    }
    if (rec->ctx) {
        free_buf(rec->ctx, &rec->recv_buf);
        free_buf(rec->ctx, &rec->send_buf);
        free_buf(rec->ctx, &rec->send_buf2);
    }
    return 0;
}

// Frees the copied request id and the record, closing the socket first if it is still open. After
// this, every pointer to the record is dangling.
static void release_record(kwaf_ext_conn_t *rec)
{
    if (rec == nullptr) {
        return;
    }
    if (rec->request_id.data) {
        ngx_free(rec->request_id.data);
        rec->request_id.data = nullptr;
    }
    if (!rec->sock_closed && rec->conn) {
        close_socket(rec);
    }
    ngx_free(rec);
}

void ngx_http_waf_cleanup_rp_zeq_event(void *data)
{
    release_record(static_cast<kwaf_ext_conn_t *>(data));
}

void ngx_http_waf_cleanup_rp_clam_event(void *data)
{
    release_record(static_cast<kwaf_ext_conn_t *>(data));
}

void ngx_http_waf_cleanup_rp_icap_event(void *data)
{
    release_record(static_cast<kwaf_ext_conn_t *>(data));
}

// The pending timer is removed before the record is freed so that it cannot fire on freed memory.
void ngx_http_waf_cleanup_rp_ext_event(void *data)
{
    auto *rec = static_cast<kwaf_ext_conn_t *>(data);
    if (rec && rec->timer_ev && rec->timer_ev->timer_set) {
        ngx_del_timer(rec->timer_ev);
    }
    release_record(rec);
}

}  // extern "C"

// Logs a connect failure with a readable explanation when the code is in the table, and with the
// bare number otherwise.
extern "C" void kwaf_log_connect_error(kwaf_main_conf_t *mcf, ngx_log_t *log, const char *display,
    ngx_str_t *request_id, int64_t err)
{
    const char *text = get_connect_error_message((ngx_int_t) err);
    if (text) {
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: unable to connect to %s while processing request %V (%s)",
                       display, request_id, text);
    } else {
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: unable to connect to %s while processing request %V (%d)",
                       display, request_id, (int) err);
    }
}
