// The relay hooks of an upgraded connection: client reads go through the
// message pipeline; server reads take part in the close handshake.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"

#include <libdeflate.h>

#include <algorithm>

namespace {

constexpr u_char WS_RSV1 = 0x40;

kwaf_ws_ctx_t *ws_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

// the bytes of this read: unsent bytes of earlier reads were seen then
u_char *fresh_start(kwaf_ws_ctx_t *wctx, ngx_buf_t *b)
{
    u_char *f = wctx->relay.fresh;
    return (f && f >= b->pos && f <= b->last) ? f : b->pos;
}

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

void end_message(kwaf_ws_ctx_t *wctx)
{
    wctx->fragments = 0;
    wctx->fin = 0;
    wctx->message_len = 0;
    // the next message says again whether it is compressed
    wctx->compressed = 0;
}

void drop_partial(kwaf_ws_ctx_t *wctx)
{
    wctx->partial = 0;
    wctx->partial_buf.start = wctx->partial_buf.end = nullptr;
    wctx->partial_buf.pos = wctx->partial_buf.last = nullptr;
}

enum class Step { Go, Block, Fail };

// A pool for the texts of one frame and its message, gone with the frame.
struct Scratch {
    ngx_pool_t *pool = nullptr;
    ngx_pool_t *saved = nullptr;

    explicit Scratch(ngx_log_t *log)
    {
        pool = ngx_create_pool(16384, log);
        saved = kwaf_ws_scratch;
        if (pool) {
            kwaf_ws_scratch = pool;
        }
    }
    ~Scratch()
    {
        kwaf_ws_scratch = saved;
        if (pool) {
            ngx_destroy_pool(pool);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

struct Pipeline {
    ngx_http_request_t *r;
    kwaf_ws_ctx_t *w;
    kwaf_main_conf_t *mcf;
    ngx_int_t block_type = 0;
    bool failed = false;

    // Starts holding the head of a frame of which n bytes are at hand.
    Step hold(const u_char *p, size_t n, const char *tag)
    {
        int64_t s = kwaf_get_frame_size(n, p);
        size_t want = s <= 0 ? 2 : size_t(s);
        auto *buf = static_cast<u_char *>(ngx_palloc(r->pool, want + 1));
        if (buf == nullptr) {
            alloc_failed(mcf, r, want + 1, tag);
            return Step::Fail;
        }
        ngx_memcpy(buf, p, n);
        w->partial_buf.start = buf;
        w->partial_buf.end = buf + want;
        w->partial_buf.pos = w->partial_buf.last = buf + n;
        w->partial = 1;
        return Step::Go;
    }

    // Adds read bytes to the held frame; *used is what it took. The frame is
    // complete when *done is set.
    Step hold_more(const u_char *p, size_t n, size_t *used, bool *done)
    {
        ngx_buf_t &h = w->partial_buf;
        *used = 0;
        *done = false;
        for (;;) {
            size_t take = std::min(n - *used, size_t(h.end - h.pos));
            ngx_memcpy(h.pos, p + *used, take);
            h.pos += take;
            *used += take;
            if (h.pos < h.end) {
                return Step::Go;
            }
            size_t have = size_t(h.pos - h.start);
            int64_t s = kwaf_get_frame_size(have, h.start);
            if (s == KWAF_WS_FRAME_INVALID) {
                return too_large();
            }
            if (size_t(s) <= have) {
                *done = true;
                return Step::Go;
            }
            // the header is whole now: room for the whole frame
            auto *buf = static_cast<u_char *>(ngx_palloc(r->pool, size_t(s) + 1));
            if (buf == nullptr) {
                alloc_failed(mcf, r, size_t(s) + 1, "wsnp1");
                return Step::Fail;
            }
            ngx_memcpy(buf, h.start, have);
            ngx_pfree(r->pool, h.start);
            h.start = buf;
            h.end = buf + s;
            h.pos = buf + have;
        }
    }

    Step too_large()
    {
        kwaf_log_error("error", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: a frame too large to inspect for request %V",
                       &w->ctx->request_id);
        block_type = KWAF_STATE_BODY_ERROR;
        return Step::Block;
    }

    // The bytes of this read that carry the final frame of the message
    // being decided (earlier reads' bytes of it are already gone).
    u_char *seg_start = nullptr;
    u_char *seg_end = nullptr;

    // Messages of this read that now wait for analyzers, in order.
    struct Waiting {
        u_char *start;
        u_char *end;
        kwaf_request_ctx_t *owner;
    };
    Waiting waiting[KWAF_WS_MAX_WAITING + 1];
    ngx_uint_t nwaiting = 0;

    // The message goes to zeq and waits (Step::Go with a new engine context
    // in place), is decided at once, or blocks.
    bool hand_over(ngx_str_t *msg, ngx_int_t rc, Step *out)
    {
        kwaf_request_ctx_t *m = w->ctx;
        ngx_int_t st = m->state;
        bool failed = st == KWAF_STATE_RULE || st == KWAF_STATE_ANALYZER_FAIL;
        if ((failed && !m->lm) || nwaiting >= KWAF_WS_MAX_WAITING || seg_start == nullptr) {
            return false;
        }
        ngx_int_t crc, zrc;
        ngx_int_t irc;
        bool clam = kwaf_ws_clam_handover(r, w, mcf, msg, &crc) == 1;
        bool icap = kwaf_ws_icap_handover(r, w, mcf, msg, &irc) == 1;
        bool zeq = !failed && kwaf_ws_zeq_handover(r, w, mcf, msg, &zrc) == 1;
        if (!clam && !icap && !zeq) {
            return false;
        }
        if (m->zeq_conn == nullptr && m->clam_conn == nullptr && m->icap_conn == nullptr) {
            // every hand-over was given up at once: decided without them
            kwaf_process_result(msg, m, r, mcf);
            ngx_int_t state = m->state;
            kwaf_clear_analysis(m);
            if (state != 0 && (state == KWAF_STATE_ANALYZER_FAIL || rc == NGX_HTTP_FORBIDDEN)) {
                block_type = state;
                *out = Step::Block;
            } else {
                *out = Step::Go;
            }
            return true;
        }
        // the message's texts live with this frame; what stays of them
        // must not be reached once it is gone
        ngx_str_null(&m->body);
        m->hit_list = m->hits_b64 = m->hits_u16 = m->hits_aux = nullptr;
        waiting[nwaiting++] = { seg_start, seg_end, m };
        w->ctx = kwaf_ws_next_message_ctx(r, mcf);
        *out = Step::Go;
        return true;
    }

    Step decide(ngx_str_t *msg)
    {
        kwaf_request_ctx_t *m = w->ctx;
        ngx_int_t rc = kwaf_process_data(msg, m, r, mcf);
        Step handed;
        if (hand_over(msg, rc, &handed)) {
            return handed;
        }

        struct { uint8_t count; const char *name; } lists[] = {
            { w->zeq_count, "Kestrova AI ZEQ" },
            { w->clam_count, "ClamAV" },
            { w->icap_count, "ICAP AV Interface" },
        };
        for (auto &l : lists) {
            if (l.count >= KWAF_WS_MAX_WAITING) {
                kwaf_log_error("error", "network", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               "Kestrova WAF: too much messages waiting for %s response for "
                               "request %V", l.name, &m->request_id);
            }
        }
        m->analyzers_skipped = 1;
        kwaf_process_result(msg, m, r, mcf);
        // learning mode has turned a would-be block into a pass by now
        ngx_int_t state = m->state;
        kwaf_clear_analysis(m);

        if (rc == NGX_HTTP_FORBIDDEN && state != 0) {
            block_type = state;
            return Step::Block;
        }
        return Step::Go;
    }

    // A whole data frame.
    Step inspect(const u_char *f, size_t size)
    {
        bool fin = kwaf_check_last_frame(f, size) == 0;
        if (fin) {
            w->fin = 1;
        }
        w->fragments++;
        if (f[0] & WS_RSV1) {
            w->compressed = 1;
        }

        Scratch scratch(r->connection->log);
        if (scratch.pool == nullptr) {
            alloc_failed(mcf, r, 16384, "wsnp4");
            return Step::Fail;
        }
        ngx_str_t payload;
        ngx_pool_t *rp = r->pool;
        r->pool = scratch.pool;  // the payload copy is the frame's
        int64_t parsed = kwaf_parse_frame(f, size, &payload, r);
        r->pool = rp;
        if (parsed < 0) {
            kwaf_log_error("error", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while parsing the frame for "
                           "request %V", &w->ctx->request_id);
            return Step::Fail;
        }

        // beyond the inspected size a message is relayed, not kept
        size_t room = KWAF_WS_MESSAGE_MAX - std::min<uint64_t>(w->message_len,
                                                                KWAF_WS_MESSAGE_MAX);
        size_t keep = std::min(payload.len, room);

        if (!fin) {
            if (keep == 0) {
                w->fragments--;
            } else {
                w->message_len += keep;
                if (kwaf_ws_store_fragment(r, w, payload.data, keep) != NGX_OK) {
                    failed = true;
                }
            }
            return Step::Go;
        }

        payload.len = keep;
        w->message_len += keep;
        ngx_str_t msg = payload;
        if (w->fragments > 1) {
            if (kwaf_ws_join_fragments(r, w, &payload, &msg) != NGX_OK) {
                end_message(w);
                return Step::Fail;
            }
        }
        if (w->compressed && w->inflater) {
            if (kwaf_ws_inflate(r, w->inflater, &msg, KWAF_WS_MESSAGE_MAX, "wsnp3", "wsnp4")
                != NGX_OK)
            {
                end_message(w);
                return Step::Fail;
            }
        }

        Step s = decide(&msg);
        end_message(w);
        if (w->ctx) {
            ngx_str_null(&w->ctx->body);  // the text goes with the scratch pool
        }
        return s;
    }

    // One whole frame: control frames pass untouched.
    Step frame(const u_char *f, size_t size)
    {
        if (kwaf_check_control(f, size) == 0) {
            return Step::Go;
        }
        return inspect(f, size);
    }

    Step walk(const u_char *p, const u_char *end)
    {
        while (p < end && w->ctx) {
            if (w->partial) {
                size_t used;
                bool done;
                Step s = hold_more(p, size_t(end - p), &used, &done);
                p += used;
                if (s != Step::Go || !done) {
                    if (s != Step::Go) {
                        drop_partial(w);
                    }
                    return s;
                }
                ngx_buf_t h = w->partial_buf;
                drop_partial(w);
                seg_start = const_cast<u_char *>(p - used);
                seg_end = const_cast<u_char *>(p);
                s = frame(h.start, size_t(h.end - h.start));
                ngx_pfree(r->pool, h.start);
                if (s != Step::Go) {
                    return s;
                }
                continue;
            }

            size_t avail = size_t(end - p);
            int64_t size = kwaf_get_frame_size(avail, p);
            if (size == KWAF_WS_FRAME_INVALID) {
                return too_large();
            }
            if (size == 0 || size_t(size) > avail) {
                // the rest of the frame comes with later reads; these bytes
                // are relayed now, a copy waits
                return hold(p, avail, "wsnp1");
            }
            seg_start = const_cast<u_char *>(p);
            seg_end = const_cast<u_char *>(p + size);
            Step s = frame(p, size_t(size));
            if (s != Step::Go) {
                return s;
            }
            p += size;
        }
        return Step::Go;
    }
};

}  // namespace

extern "C" {

ngx_int_t kwaf_process_request(ngx_buf_t *b, ngx_http_request_t *r)
{
    kwaf_ws_ctx_t *w = ws_ctx(r);
    if (w == nullptr) {
        return NGX_DECLINED;
    }
    kwaf_main_conf_t *mcf = w->mcf;
    u_char *from = fresh_start(w, b);

    if (mcf) {
        w->bytes_c2u += size_t(b->last - from);
        ngx_http_wsgate_update_traffic_stat(r);
    }
    if (kwaf_check_flags(w->ctx, r, mcf) != NGX_OK || !w->upgrade || w->ctx == nullptr) {
        return NGX_DECLINED;
    }
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws client bytes: %uz", (size_t) (b->last - from));

    if (w->closing) {
        if ((w->pending & KWAF_WS_PENDING_CLIENT)
            && kwaf_check_close(from, size_t(b->last - from)) == 0)
        {
            w->pending &= ~KWAF_WS_PENDING_CLIENT;
        }
        b->pos = b->last;
        if (w->pending == 0) {
            ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
        }
        return NGX_OK;
    }

    // bytes behind a message that waits for analyzers wait too
    bool behind = w->held != nullptr;

    Pipeline pl{ r, w, mcf };
    Step s = pl.walk(from, b->last);

    if (s == Step::Block) {
        kwaf_close_connection(pl.block_type, r);
        b->pos = b->last = b->start;
        return NGX_OK;
    }

    if (behind || pl.nwaiting) {
        // from the first held byte on, this read goes to the held queue:
        // the waiting messages' segments, and the bytes between and behind
        // them (relayed once everything before them went)
        u_char *cut = behind ? from : pl.waiting[0].start;
        u_char *p = cut;
        bool ok = true;
        for (ngx_uint_t i = 0; i < pl.nwaiting && ok; i++) {
            auto &wm = pl.waiting[i];
            ok = kwaf_ws_hold(w, nullptr, p, size_t(wm.start - p)) == NGX_OK
                 && kwaf_ws_hold(w, wm.owner, wm.start, size_t(wm.end - wm.start)) == NGX_OK;
            p = wm.end;
        }
        if (ok) {
            ok = kwaf_ws_hold(w, nullptr, p, size_t(b->last - p)) == NGX_OK;
        }
        if (!ok) {
            // nothing may overtake what waits: without memory the
            // connection cannot go on
            alloc_failed(mcf, r, size_t(b->last - cut), "wsnp59");
            kwaf_ws_drop_held(w);
            b->pos = b->last = b->start;
            ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
            return NGX_ERROR;
        }
        b->last = cut;
        if (b->pos == b->last) {
            b->pos = b->last = b->start;
        }
    }
    if (s == Step::Fail || pl.failed) {
        return NGX_ERROR;
    }
    return NGX_OK;
}

// Server messages: each text or binary frame that starts a message is
// collected into the window (16384 bytes), unframed, inflated and checked
// against the response rules on the upgrade request's engine context.
ngx_int_t kwaf_process_response(ngx_buf_t *b, kwaf_ws_ctx_t *w, ngx_http_request_t *r)
{
    if (w == nullptr) {
        return NGX_DECLINED;
    }
    u_char *from = fresh_start(w, b);
    size_t n = size_t(b->last - from);
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws upstream bytes: %uz", n);
    // a read is counted once it is relayed: a blocked one never is
    auto count = [&] {
        if (w->mcf) {
            w->bytes_u2c += n;
            ngx_http_wsgate_update_traffic_stat(r);
        }
    };
    if (kwaf_check_flags(w->ctx, r, w->mcf) != NGX_OK || !w->upgrade || w->ctx == nullptr
        || kwaf_check_response_flags(r) != NGX_OK)
    {
        count();
        return NGX_DECLINED;
    }

    if (!w->closing) {
        ngx_int_t rc = kwaf_ws_walk_response(from, n, w, r);
        if (rc == NGX_HTTP_FORBIDDEN) {
            b->pos = b->last = b->start;
            return NGX_OK;
        }
        count();
        if (rc == NGX_ERROR) {
            return NGX_ERROR;
        }
    }

    if (w->closing) {
        b->last = from;  // this read is dropped; a close frame queued before it stays
        if (w->pending == 0) {
            ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
        }
    }
    return NGX_OK;
}

ngx_int_t kwaf_process_upstream(ngx_buf_t *b, kwaf_ws_ctx_t *w, ngx_http_request_t *r)
{
    if (w == nullptr) {
        return NGX_OK;
    }
    ngx_http_wsgate_update_traffic_stat(r);
    if (!w->closing) {
        return NGX_OK;
    }
    u_char *from = fresh_start(w, b);
    if ((w->pending & KWAF_WS_PENDING_UPSTREAM)
        && kwaf_check_close(from, size_t(b->last - from)) == 0)
    {
        w->pending &= ~KWAF_WS_PENDING_UPSTREAM;
    }
    b->last = from;  // this read is dropped; a close frame queued before it stays
    if (b->pos == b->last) {
        b->pos = b->last = b->start;
    }
    if (w->pending == 0) {
        ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
    }
    return NGX_OK;
}

}
