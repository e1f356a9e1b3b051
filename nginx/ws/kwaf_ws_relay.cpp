// The upgraded relay's inspection points. nginx's own relay moves the bytes
// (buffers of proxy_buffer_size per direction, flow control, timeouts); we
// stand in front of the recv of both connections, so each read lands in the
// relay's buffer and the hooks see that buffer -- unsent bytes of earlier
// reads first, the new ones last -- before nginx sends anything of it.
//
// A hook may end the request. nginx's relay still holds the request, its
// buffers and connections on its stack at that point, so an end asked for
// inside a hook is carried out from a posted event once the relay has
// returned; until then the wrappers let nothing more through.
#include "kwaf_ws_ctx.h"

extern "C" {
kwaf_ws_relay_hooks_t kwaf_ws_relay_hooks = {
    kwaf_process_request, kwaf_process_response, kwaf_process_upstream
};
}

static void ngx_http_wsgate_finalize(ngx_http_request_t *r, ngx_http_upstream_t *u,
    ngx_int_t rc);

static kwaf_ws_ctx_t *relay_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

static void ngx_http_wsgate_deferred_finalize(ngx_event_t *ev)
{
    auto *r = static_cast<ngx_http_request_t *>(ev->data);
    ngx_connection_t *c = r->connection;
    kwaf_ws_ctx_t *wctx = relay_ctx(r);

    wctx->relay.in_hook = 0;

    // nginx's relay may have ended the request itself meanwhile (an end of
    // stream it saw after the hook); the request may still linger, but the
    // end asked for holds no reference of its own, so there is nothing to do
    if (r->upstream == nullptr || r->upstream->cleanup == nullptr) {
        return;
    }

    ngx_http_wsgate_finalize(r, r->upstream, wctx->relay.finalize_rc);
    ngx_http_run_posted_requests(c);
}

// Passes one read through the hooks; returns what the relay is to add to the
// buffer's last position, or NGX_AGAIN when nothing is to be added now.
static ssize_t relay_inspect(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx, ngx_connection_t *src,
    ngx_connection_t *dst, ngx_buf_t *b, ssize_t n, bool from_upstream)
{
    u_char *last = b->last;
    b->last += n;

    wctx->relay.in_hook = 1;
    wctx->relay.fresh = last;  // unsent bytes of earlier reads lie before it

    if (from_upstream) {
        kwaf_ws_relay_hooks.process_response(b, wctx, r);
        if (!wctx->relay.finalizing) {
            kwaf_ws_relay_hooks.process_upstream(b, wctx, r);
        }

    } else {
        kwaf_ws_relay_hooks.process_request(b, r);
    }

    wctx->relay.in_hook = 0;
    wctx->relay.fresh = nullptr;

    if (wctx->relay.finalizing) {
        return NGX_AGAIN;
    }

    if (b->last > last) {
        ssize_t add = b->last - last;
        b->last = last;
        return add;
    }

    // The hook kept or dropped the new bytes (and maybe more). 0 would read
    // as end of stream, so the relay is told to wait -- and woken again, as
    // the socket may still hold data and unsent bytes may still be waiting.
    if (src->read->ready) {
        ngx_post_event(src->read, &ngx_posted_events);
    }
    if (b->pos < b->last && dst->write->ready) {
        ngx_post_event(dst->write, &ngx_posted_events);
    }

    return NGX_AGAIN;
}

static ssize_t relay_recv(ngx_connection_t *c, u_char *buf, size_t size, bool from_upstream)
{
    auto *r = static_cast<ngx_http_request_t *>(c->data);
    kwaf_ws_ctx_t *wctx = relay_ctx(r);
    ngx_recv_pt recv = from_upstream ? wctx->relay.upstream_recv : wctx->relay.client_recv;

    if (wctx->relay.finalizing) {
        return NGX_AGAIN;
    }

    ngx_http_upstream_t *u = r->upstream;
    bool relay_read = u && u->peer.connection && buf == u->from_client.last;

    // Client bytes held for analyzers: what may go now is handed over as if
    // read (it was inspected when it came); nothing newer overtakes it.
    if (!from_upstream && relay_read) {
        if (wctx->held) {
            size_t n = kwaf_ws_take_held(wctx, buf, size);
            if (n > 0) {
                return ssize_t(n);
            }
            if (wctx->client_eof || wctx->held_bytes >= KWAF_WS_HELD_MAX) {
                return NGX_AGAIN;  // a release posts this read again
            }
        } else if (wctx->client_eof) {
            c->read->eof = 1;
            return 0;
        }
    }

    // A connection that keeps its socket full does not keep the worker to
    // itself: after a slice of inspected bytes the relay waits for its read
    // event, posted behind the events that are ready now.
    size_t &slice = wctx->relay.slice[from_upstream ? 1 : 0];
    if (slice >= KWAF_WS_RELAY_SLICE && u && u->peer.connection
        && buf == (from_upstream ? u->buffer.last : u->from_client.last))
    {
        slice = 0;
        ngx_post_event(c->read, &ngx_posted_events);
        return NGX_AGAIN;
    }

    ssize_t n = recv(c, buf, size);
    if (n == NGX_AGAIN) {
        slice = 0;
    }
    if (n == 0 && !from_upstream && wctx->held) {
        // the client is done, but what it sent before still waits
        wctx->client_eof = 1;
        c->read->eof = 0;
        return NGX_AGAIN;
    }
    if (n <= 0) {
        return n;
    }

    if (u == nullptr || u->peer.connection == nullptr) {
        return n;
    }

    ngx_buf_t *b = from_upstream ? &u->buffer : &u->from_client;
    if (buf != b->last) {
        return n;  // not a relay read (e.g. lingering close)
    }

    if (kwaf_check_flags(wctx->ctx, r, kwaf_get_mcf(r)) != NGX_OK) {
        return n;
    }

    ngx_connection_t *dst = from_upstream ? r->connection : u->peer.connection;
    slice += size_t(n);
    return relay_inspect(r, wctx, c, dst, b, n, from_upstream);
}

extern "C" {

ssize_t ngx_http_wsgate_client_recv(ngx_connection_t *c, u_char *buf, size_t size)
{
    return relay_recv(c, buf, size, false);
}

ssize_t ngx_http_wsgate_upstream_recv(ngx_connection_t *c, u_char *buf, size_t size)
{
    return relay_recv(c, buf, size, true);
}

// Called from the header filter of the 101 response, before nginx starts
// relaying.
ngx_int_t ngx_http_wsgate_relay_install(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx)
{
    ngx_http_upstream_t *u = r->upstream;
    ngx_connection_t *c = r->connection;
    ngx_connection_t *pc = u->peer.connection;

    if (wctx->relay.installed || pc == nullptr) {
        return NGX_OK;
    }

    if (kwaf_gate_request_event(r, &wctx->relay.finalize_ev, ngx_http_wsgate_deferred_finalize, r)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    wctx->relay.client_recv = c->recv;
    wctx->relay.upstream_recv = pc->recv;
    c->recv = ngx_http_wsgate_client_recv;
    pc->recv = ngx_http_wsgate_upstream_recv;
    wctx->relay.installed = 1;

    // Bytes the client sent right behind its upgrade request sit in the
    // header buffer and nginx forwards them without a read: they pass the
    // hook here so that a first message cannot slip by uninspected.
    ngx_buf_t *hb = r->header_in;
    if (hb->pos < hb->last && kwaf_check_flags(wctx->ctx, r, kwaf_get_mcf(r)) == NGX_OK) {
        wctx->relay.in_hook = 1;
        wctx->relay.fresh = hb->pos;
        kwaf_ws_relay_hooks.process_request(hb, r);
        wctx->relay.in_hook = 0;
        wctx->relay.fresh = nullptr;

        if (wctx->relay.finalizing) {
            hb->pos = hb->last;  // nothing of an ended request goes upstream
        }
    }

    return NGX_OK;
}

void ngx_http_upstream_finalize_request(ngx_http_request_t *r, ngx_http_upstream_t *u,
    ngx_int_t rc)
{
    kwaf_ws_ctx_t *wctx = relay_ctx(r);

    if (wctx && wctx->relay.in_hook) {
        if (!wctx->relay.finalizing) {
            wctx->relay.finalizing = 1;
            wctx->relay.finalize_rc = rc;
            ngx_post_event(&wctx->relay.finalize_ev, &ngx_posted_events);
        }
        return;
    }

    ngx_http_wsgate_finalize(r, u, rc);
}

}

// nginx's own end of the upstream request, through what it gives modules:
// the upstream's cleanup entry (nginx's upstream finalization, which frees the
// peer, shuts TLS down and closes the upstream connection, then drops the
// request reference it is given), then the end of the client request with
// rc. The reference the cleanup drops is taken here, so the two together
// weigh as one end of the request.
static void ngx_http_wsgate_finalize(ngx_http_request_t *r, ngx_http_upstream_t *u,
    ngx_int_t rc)
{
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws finalize upstream request: %i", rc);

    bool sent = u && u->header_sent;
    if (!kwaf_gate_end_upstream(r, u)) {
        return;  // nginx has ended it already
    }

    if (sent && rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        rc = NGX_ERROR;  // too late for an error page: the connection goes
    } else if (sent && rc == NGX_OK) {
        rc = ngx_http_send_special(r, NGX_HTTP_LAST);
    }
    ngx_http_finalize_request(r, rc);
}
