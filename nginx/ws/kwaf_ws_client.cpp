// The relay hooks of an upgraded connection: client reads go through the
// message pipeline; server reads take part in the close handshake.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"

#include <algorithm>

namespace {

using namespace kwaf_ws_bits;

constexpr ngx_uint_t WS_PROTOCOL_ERROR = 1002;
constexpr ngx_uint_t WS_INVALID_DATA = 1007;
constexpr ngx_uint_t WS_POLICY = 1008;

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
    wctx->message_size = 0;
    // the next message says again whether it is compressed
    wctx->compressed = 0;
    wctx->in_message = 0;
    wctx->skip_message = 0;
    kwaf_ws_fragments_done(wctx);
}

void drop_partial(kwaf_ws_ctx_t *wctx)
{
    ngx_free(wctx->partial_buf.start);
    wctx->partial = 0;
    wctx->partial_buf.start = wctx->partial_buf.end = nullptr;
    wctx->partial_buf.pos = wctx->partial_buf.last = nullptr;
}

enum class Step { Go, Block, Fail };

struct Pipeline {
    ngx_http_request_t *r;
    kwaf_ws_ctx_t *w;
    kwaf_main_conf_t *mcf;
    ngx_int_t block_type = 0;
    ngx_uint_t close_status = WS_POLICY;
    bool failed = false;

    // Texts of one frame and its message live in a pool of their own,
    // emptied after every frame (a long-lived connection's request pool
    // would otherwise grow with each message).
    ngx_pool_t *scratch = nullptr;
    // a frame's payload, in one block for all frames of the read
    ngx_buf_t text_room{};
    // how far frame_text took the last frame's text, and the length it
    // kept when it cleaned it
    kwaf_ws_text_form_e text_form = KWAF_WS_TEXT_RAW;
    size_t text_kept = 0;

    Pipeline(ngx_http_request_t *r_, kwaf_ws_ctx_t *w_, kwaf_main_conf_t *mcf_)
        : r(r_), w(w_), mcf(mcf_)
    {}
    ~Pipeline()
    {
        if (scratch) {
            ngx_destroy_pool(scratch);
        }
        ngx_free(text_room.start);
    }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    bool scratch_ready()
    {
        if (scratch == nullptr) {
            scratch = ngx_create_pool(16384, r->connection->log);
            if (scratch == nullptr) {
                alloc_failed(mcf, r, 16384, "wsnp4");
                return false;
            }
        }
        return true;
    }

    // Starts holding the head of a frame of which n bytes are at hand.
    Step hold(const u_char *p, size_t n, const char *tag)
    {
        int64_t s = kwaf_get_frame_size(n, p);
        size_t want = s <= 0 ? 2 : size_t(s);
        auto *buf = static_cast<u_char *>(ngx_alloc(want + 1, r->connection->log));
        if (buf == nullptr) {
            alloc_failed(mcf, r, want + 1, tag);
            return Step::Fail;
        }
        size_t raw = kwaf_ws_held_append(buf, 0, p, n);
        w->partial_buf.start = buf;
        w->partial_buf.end = buf + want;
        w->partial_buf.pos = buf + n;
        w->partial_buf.last = buf + raw;  // copied as they came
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
            size_t raw = kwaf_ws_held_append(h.start, size_t(h.pos - h.start), p + *used, take);
            if (raw) {
                h.last = h.pos + raw;  // copied as they came
            }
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
            auto *buf = static_cast<u_char *>(ngx_alloc(size_t(s) + 1, r->connection->log));
            if (buf == nullptr) {
                alloc_failed(mcf, r, size_t(s) + 1, "wsnp1");
                return Step::Fail;
            }
            ngx_memcpy(buf, h.start, have);
            h.last = buf + (h.last - h.start);
            ngx_free(h.start);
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

    // A frame that no conforming server decodes: the connection fails as
    // the server would fail it, with the verdict step's reports (an event of
    // a body error); learning mode reports and relays. true: blocked.
    bool violation(ngx_uint_t status, const char *what)
    {
        kwaf_request_ctx_t *m = w->ctx;
        bool lm = m->lm != 0;
        kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (WebSocket protocol "
                       "error: %s)", &m->request_id, lm ? " (LM)" : "", what);
        u_char err = 0;
        auto *reason = static_cast<u_char *>(kwaf_pcalloc(512, &err, &m->pool));
        if (reason == nullptr) {
            alloc_failed(mcf, r, 512, "wsnp17");
        } else {
            u_char *e = ngx_snprintf(reason, 511, "WebSocket protocol error: %s", what);
            m->reason.data = reason;
            m->reason.len = size_t(e - reason);
        }
        m->state = KWAF_STATE_BODY_ERROR;
        ngx_str_t empty = { 0, (u_char *) "" };
        kwaf_process_result(&empty, m, r, mcf);
        bool block = m->state != 0;
        kwaf_clear_analysis(m);
        m->lm_state = 0;
        if (reason) {
            kwaf_pfree(reason, &err, m->pool);
            ngx_str_null(&m->reason);
        }
        if (block) {
            close_status = status;
            block_type = KWAF_STATE_BODY_ERROR;
        }
        return block;
    }

    // The rest of the message this frame belongs to goes uninspected.
    Step skip_rest(const u_char *f)
    {
        if (w->compressed && w->inflater) {
            kwaf_ws_inflate_lose(w->inflater);  // its stream misses those bytes
        }
        if (f[0] & FIN) {
            end_message(w);
        } else {
            w->in_message = 1;
            w->skip_message = 1;
        }
        return Step::Go;
    }

    // the frame gathered from several reads while it is walked (its own
    // block, freed behind it), and how far its bytes came in as they were
    // sent (behind that, its payload is unmasked already)
    const u_char *held_frame = nullptr;
    size_t held_masked_to = 0;

    // Where the frame being walked starts in this read (its first bytes
    // when it began in an earlier one).
    u_char *frame_at = nullptr;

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

    Step decide(ngx_str_t *msg, kwaf_ws_text_form_e form)
    {
        kwaf_request_ctx_t *m = w->ctx;
        ngx_int_t rc = kwaf_ws_inspect_text(msg, m, r, mcf, scratch, form);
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

    // The text of one data frame, in the scratch pool: its payload, or what
    // it inflates to in the connection's stream. Step::Go with *ok false
    // when the rest of the message goes uninspected.
    Step frame_text(const u_char *f, size_t size, bool fin, ngx_str_t *text, bool *ok)
    {
        *ok = false;
        ngx_str_t payload;
        // beyond the inspected size a message is relayed, not kept
        size_t room = KWAF_WS_MESSAGE_MAX - std::min<uint64_t>(w->message_len,
                                                                KWAF_WS_MESSAGE_MAX);
        // A frame that is a whole message may come out cleaned already, as
        // its inspection would clean it next (a context that has decided
        // already takes the text as it came)
        kwaf_ws_clean_t clean = { room, 0, 0, 0 };
        bool whole = (f[0] & OPCODE) && fin && !w->compressed && w->ctx && w->ctx->state == 0;
        // a held frame is ours: unmasked where it lies, then cleaned out of
        // it when whole; what a frame of a longer message holds is learnt
        // of the joined text
        int escape = 1;
        int64_t parsed;
        if (f == held_frame) {
            parsed = kwaf_ws_unmask_frame(const_cast<u_char *>(f), size, held_masked_to,
                                          &payload);
            if (parsed >= 0 && whole && kwaf_ws_clean_payload(&payload, &text_room, &clean)) {
                escape = 0;
            }
        } else {
            parsed = kwaf_ws_parse_frame_clean(f, size, &payload, &text_room,
                                               whole ? &escape : nullptr,
                                               whole ? &clean : nullptr);
        }
        text_form = parsed < 0 || escape ? KWAF_WS_TEXT_RAW
                    : !clean.done        ? KWAF_WS_TEXT_NO_ESCAPE
                    : clean.no_u16       ? KWAF_WS_TEXT_CLEANED_NO_U16
                                         : KWAF_WS_TEXT_CLEANED;
        text_kept = clean.len;
        if (parsed < 0) {
            kwaf_log_error("error", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while parsing the frame for "
                           "request %V", &w->ctx->request_id);
            skip_rest(f);
            return Step::Fail;
        }

        if (!w->compressed) {
            w->message_size += payload.len;
            *text = { std::min(payload.len, room), payload.data };
            *ok = true;
            return Step::Go;
        }

        kwaf_ws_text_t out = { nullptr, 0, 0, room, scratch };
        switch (kwaf_ws_inflate_feed(w->inflater, payload.data, payload.len, fin, &out)) {
        case KWAF_WS_INFLATE_OK:
            *text = { out.len, out.data };
            *ok = true;
            return Step::Go;
        case KWAF_WS_INFLATE_BAD:
            if (violation(WS_INVALID_DATA, "invalid compressed data")) {
                return Step::Block;
            }
            return skip_rest(f);
        default:
            alloc_failed(mcf, r, out.cap * 2, "wsnp4");
            skip_rest(f);
            return Step::Fail;
        }
    }

    // A whole data frame of the message under way (or of a new one).
    Step inspect(const u_char *f, size_t size)
    {
        bool fin = (f[0] & FIN) != 0;
        if (f[0] & OPCODE) {
            w->in_message = 1;
            w->compressed = (f[0] & RSV1) != 0;
            if (w->compressed) {
                kwaf_ws_inflate_begin(w->inflater);
            }
        }
        if (fin) {
            w->fin = 1;
        }
        w->fragments++;

        ngx_str_t text;
        bool ok;
        Step s = frame_text(f, size, fin, &text, &ok);
        if (!ok) {
            return s;
        }
        w->message_len += text.len;

        if (!fin) {
            if (kwaf_ws_store_fragment(r, w, text.data, text.len) != NGX_OK) {
                failed = true;
            }
            return Step::Go;
        }

        ngx_str_t msg = text;
        // what the unmasking learnt holds for a message of this frame alone
        kwaf_ws_text_form_e form = w->fragments == 1 ? text_form : KWAF_WS_TEXT_RAW;
        if (form >= KWAF_WS_TEXT_CLEANED) {
            msg.len = text_kept;
        }
        if (w->fragments > 1) {
            switch (kwaf_ws_join_fragments(r, w, &text, &msg, scratch)) {
            case KWAF_WS_JOIN_OK:
                break;
            case KWAF_WS_JOIN_MISSING:
                // taken from the store under the message: never passed as read
                end_message(w);
                if (w->ctx->lm) {
                    return Step::Go;
                }
                block_type = KWAF_STATE_BODY_ERROR;
                return Step::Block;
            default:
                // the store could not be reached: relayed uninspected
                end_message(w);
                return Step::Fail;
            }
        }

        uint64_t whole = w->compressed ? kwaf_ws_inflated(w->inflater) : w->message_size;
        if (whole > KWAF_WS_MESSAGE_MAX) {
            kwaf_log_window(mcf, w->ctx, r, "a WebSocket message", off_t(whole),
                            KWAF_WS_MESSAGE_MAX);
        }
        s = decide(&msg, form);
        end_message(w);
        if (w->ctx) {
            ngx_str_null(&w->ctx->body);  // the text goes with the scratch pool
        }
        return s;
    }

    // One whole frame. Frames that break the rules every peer enforces
    // (RFC 6455 5.2, 5.4, 5.5; RFC 7692 6.1) are refused as the server would
    // refuse them; the fragment sequence also decides what is joined.
    Step frame(const u_char *f, size_t size)
    {
        u_char b0 = f[0];
        unsigned op = b0 & OPCODE;

        if (op & CONTROL) {
            const char *bad = op > 0x0a ? "reserved opcode"
                              : (b0 & (RSV1 | RSV23)) ? "reserved bits on a control frame"
                              : !(b0 & FIN) || kwaf_get_payload_len(size, f) > 125
                                  ? "fragmented or long control frame" : nullptr;
            if (bad && violation(WS_PROTOCOL_ERROR, bad)) {
                return Step::Block;
            }
            return Step::Go;  // relayed untouched
        }

        if (op > 2) {
            if (violation(WS_PROTOCOL_ERROR, "reserved opcode")) {
                return Step::Block;
            }
            return skip_rest(f);
        }
        if (b0 & RSV23) {
            if (violation(WS_PROTOCOL_ERROR, "RSV2 or RSV3 without an extension")) {
                return Step::Block;
            }
            return skip_rest(f);
        }
        if (op != 0 && w->in_message) {
            if (violation(WS_PROTOCOL_ERROR, "a new message inside a fragmented one")) {
                return Step::Block;
            }
            // learning mode: the unfinished one is dropped, and its stream
            if (w->compressed && w->inflater) {
                kwaf_ws_inflate_lose(w->inflater);
            }
            end_message(w);
        }
        if (op == 0 && !w->in_message) {
            if (violation(WS_PROTOCOL_ERROR, "a continuation frame outside a message")) {
                return Step::Block;
            }
            return Step::Go;
        }
        if (b0 & RSV1) {
            const char *bad = op == 0 ? "RSV1 on a continuation frame"
                              : !w->deflate || w->inflater == nullptr
                                  ? "RSV1 without permessage-deflate" : nullptr;
            if (bad) {
                if (violation(WS_PROTOCOL_ERROR, bad)) {
                    return Step::Block;
                }
                return skip_rest(f);
            }
        }
        if (w->skip_message) {
            return skip_rest(f);
        }
        if (!scratch_ready()) {
            return Step::Fail;
        }
        Step s = inspect(f, size);
        ngx_reset_pool(scratch);
        return s;
    }

    Step walk(const u_char *p, const u_char *end)
    {
        while (p < end && w->ctx) {
            frame_at = const_cast<u_char *>(p);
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
                w->partial_buf.start = nullptr;  // ours now
                drop_partial(w);
                seg_start = const_cast<u_char *>(p - used);
                seg_end = const_cast<u_char *>(p);
                held_frame = h.start;
                held_masked_to = size_t(h.last - h.start);
                s = frame(h.start, size_t(h.end - h.start));
                held_frame = nullptr;
                ngx_free(h.start);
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
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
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

    Pipeline pl(r, w, mcf);
    Step s = pl.walk(from, b->last);

    if (s == Step::Block) {
        // Messages in front of the refused one passed: unless they wait
        // behind analyzers, they reach the upstream ahead of the close frame.
        if (!behind && pl.frame_at) {
            w->relay.upstream_buf = b;
            w->relay.upstream_keep = pl.frame_at;
        }
        kwaf_ws_close_with(pl.close_status, pl.block_type, r);
        w->relay.upstream_buf = nullptr;
        w->relay.upstream_keep = nullptr;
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
        if (kwaf_get_mcf(r)) {
            w->bytes_u2c += n;
            ngx_http_wsgate_update_traffic_stat(r);
        }
    };
    if (kwaf_check_flags(w->ctx, r, kwaf_get_mcf(r)) != NGX_OK || !w->upgrade || w->ctx == nullptr
        || kwaf_check_response_flags(r) != NGX_OK)
    {
        count();
        return NGX_DECLINED;
    }

    if (!w->closing) {
        size_t at = 0;
        ngx_int_t rc = kwaf_ws_walk_response(from, n, w, r, &at);
        if (rc == NGX_HTTP_FORBIDDEN) {
            // Nothing of the blocked message reaches the client: of the
            // bytes still unsent, only those in front of it go ahead of the
            // close frame, and this read is dropped.
            ptrdiff_t start = (from - b->start) + ptrdiff_t(at) - ptrdiff_t(w->resp_msg_raw);
            u_char *keep = start > b->pos - b->start ? b->start + start : b->pos;
            w->relay.client_keep = std::min(keep, from);
            kwaf_close_connection(KWAF_STATE_RESPONSE_RULE, r);
            w->relay.client_keep = nullptr;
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
