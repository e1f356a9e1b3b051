// Analyzer exchanges of a client message: the zeq hand-over, its retry timer
// and its continuation, and the queue of client bytes held back meanwhile.
//
// The relay never sends a waiting message's bytes: the read hook moves them
// (and every client byte behind them) into the held queue. A verdict that
// lets a message pass frees its segment; the bytes at the head of the queue
// that belong to no waiting message go to the relay through the client recv
// wrapper, woken by posting the client's read event. Nothing here blocks or
// sleeps: retries are timers.
#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"
#include "kwaf_ext.h"
#include "kwaf_av.h"
#include "kwaf_driver.h"
#include "kwaf_event.h"

#include <algorithm>

namespace {

constexpr const char *k_zeq = "Kestrova AI ZEQ";

kwaf_ws_ctx_t *ws_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

void log_connect_error(kwaf_main_conf_t *mcf, ngx_http_request_t *r, const char *name,
    ngx_str_t *rid, int64_t err)
{
    kwaf_log_connect_error(mcf, r->connection->log, name, rid, err);
}

// the record leaves its list and the worker's memory
void drop_record(kwaf_ext_conn_t *rec, ngx_uint_t kind)
{
    // The owner is looked up while rec is still valid; the record leaves its list first, and only
    // then is its memory released.
    kwaf_remove_con(kind, kwaf_ws_owner_ctx(rec), rec);
    kwaf_ws_release_record(rec);
}

// A message's engine context is done with: its records and its tracked
// blocks go back (the context itself is request-pool memory).
void release_message_ctx(kwaf_ws_ctx_t *w, kwaf_request_ctx_t *m)
{
    // A null context is a no-op, so callers can pass whatever their slot holds.
    if (m == nullptr) {
        return;
    }
    // The context the pipeline is still filling keeps its records and pool. Freeing them here
    // would leave the pipeline pointing at released memory.
    if (w && w->ctx == m) {
        return;  // still the pipeline's context
    }
    // The kinds are numbered 1 for zeq, 2 for the anti-virus stream and 3 for ICAP.
    // finish_exchange, abandoned and the retry timers use the same numbering.
    struct { kwaf_ext_conn_t **slot; ngx_uint_t kind; } own[] = {
        { &m->zeq_conn, 1 }, { &m->clam_conn, 2 }, { &m->icap_conn, 3 },
    };
    for (auto &o : own) {
        // Each slot is emptied right after its record goes, so nothing later finds a freed record
        // there.
        if (*o.slot) {
            drop_record(*o.slot, o.kind);
            *o.slot = nullptr;
        }
    }
    // The tracked blocks go only after every record is dropped, because the records belong to this
    // context.
    kwaf_cleanpool(m->pool);
}

// The message text of a zeq exchange, back out of the request text sent: the
// base64 "body" value, decoded into the engine context's tracked pool.
// false only on allocation failure; a missing value gives an empty text.
bool message_text(kwaf_ext_conn_t *rec, kwaf_main_conf_t *mcf, const char *tag, ngx_str_t *out)
{
    // The text is recovered from the serialized request kept on the record, not from the reply, so
    // it is available even when no reply came.
    kwaf_request_ctx_t *m = rec->ctx;
    ngx_str_null(out);
    ngx_buf_t *sb = rec->send_buf;
    // With no buffer or an empty one, there is nothing to recover; the result is an empty text and
    // success.
    if (sb == nullptr || sb->last <= sb->start) {
        return true;
    }
    ngx_str_t v = { 0, nullptr };
    // A parse failure or a missing "body" key also gives an empty text. v.data is freed on both
    // paths, since the parser may have allocated it.
    if (get_json_d(size_t(sb->last - sb->start), sb->start, "body", &v) != 0 || v.data == nullptr) {
        free(v.data);
        return true;
    }
    // Base64 yields at most 3 bytes per 4 characters, plus 1 byte for the terminator. For v.len
    // 10: (10 + 3) / 4 = 3, times 3 is 9, plus 1 gives 10.
    size_t size = (v.len + 3) / 4 * 3 + 1;
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_palloc(size, &err, &m->pool));
    if (p == nullptr) {
        alloc_failed(mcf, rec->r, size, tag);
        free(v.data);
        return false;
    }
    ngx_str_t dst = { 0, p };
    // Invalid base64 leaves an empty, terminated text but keeps the allocation. free_text later
    // returns it to m's pool.
    if (ngx_decode_base64(&dst, &v) != NGX_OK) {
        dst.len = 0;
    }
    // The extra byte reserved above always leaves room for this terminator, whatever length the
    // decode produced.
    p[dst.len] = '\0';
    free(v.data);
    *out = dst;
    return true;
}

// The text must come from m's tracked pool. Nulling it makes a second call a no-op, which lets
// every exit path call this unconditionally.
void free_text(kwaf_request_ctx_t *m, ngx_str_t *t)
{
    if (t->data) {
        u_char err = 0;
        kwaf_pfree(t->data, &err, m->pool);
        ngx_str_null(t);
    }
}

// the base64 "body" of a zeq reply, decoded
bool decode_b64(kwaf_request_ctx_t *m, kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_str_t *in, const char *tag, ngx_str_t *out)
{
    // Same sizing and failure rules as message_text, with the encoded input given directly. An
    // empty or null input is an empty text, not an error.
    ngx_str_null(out);
    if (in->data == nullptr || in->len == 0) {
        return true;
    }
    size_t size = (in->len + 3) / 4 * 3 + 1;
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_palloc(size, &err, &m->pool));
    if (p == nullptr) {
        alloc_failed(mcf, r, size, tag);
        return false;
    }
    out->data = p;
    if (ngx_decode_base64(out, in) != NGX_OK) {
        out->len = 0;
    }
    p[out->len] = '\0';
    return true;
}

// Every retry in this file waits the same fixed KWAF_WS_RETRY_MS; there is no backoff between
// attempts.
bool arm_retry(kwaf_ext_conn_t *rec, kwaf_main_conf_t *mcf, ngx_event_handler_pt handler,
    const char *tag)
{
    return kwaf_gate_arm_retry(rec, mcf, handler, KWAF_WS_RETRY_MS, tag);
}

// The message ends with the connection: close frames, every retry stopped.
void close_for(ngx_http_request_t *r, kwaf_ws_ctx_t *w, ngx_int_t block_type)
{
    // Timers are stopped even when the connection is already closing, so no retry fires
    // afterwards. The close itself happens only once.
    kwaf_stop_request_timers(r);
    if (!w->closing) {
        kwaf_close_connection(block_type, r);
    }
}

// Host-slot swap while the engine reads a message's reply.
struct MessageSlot {
    // The ctx slot of r for the waf module, or null when the module index is unset or r has no ctx
    // array. In that case the destructor does nothing.
    void **slot = nullptr;
    void *saved = nullptr;
    // While the object lives, engine code that reads r's waf context sees message m instead of the
    // upgrade request's context.
    MessageSlot(ngx_http_request_t *r, kwaf_request_ctx_t *m)
    {
        if (ngx_http_waf_module.ctx_index != NGX_MODULE_UNSET_INDEX && r->ctx) {
            slot = &r->ctx[ngx_http_waf_module.ctx_index];
            saved = *slot;
            *slot = m;
        }
    }
    // The previous occupant is restored on every exit from the scope that holds the swap.
    ~MessageSlot()
    {
        if (slot) {
            *slot = saved;
        }
    }
    // Copying would restore the slot twice, possibly out of order, so copies are forbidden.
    MessageSlot(const MessageSlot &) = delete;
    MessageSlot &operator=(const MessageSlot &) = delete;
};

// An exchange of a message is over with verdict st: free the record; unless
// another exchange of the message still runs, relay or close.
void finish_exchange(kwaf_ext_conn_t *rec, ngx_uint_t kind, ngx_int_t st)
{
    // r, m and w are read before drop_record, because the record is freed there.
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *m = rec->ctx;
    auto *w = kwaf_ws_owner_ctx(rec);

    drop_record(rec, kind);
    (kind == 1 ? m->zeq_conn : kind == 2 ? m->clam_conn : m->icap_conn) = nullptr;
    // Another analyzer of the same message still runs; the last one to finish decides the message.
    if (m->zeq_conn || m->clam_conn || m->icap_conn) {
        return;
    }
    // Analysis state is cleared once, only after all three slots are empty.
    kwaf_clear_analysis(m);
    // Any nonzero verdict ends the connection. The context is released before closing, while w is
    // still intact.
    if (st != 0) {
        release_message_ctx(w, m);
        close_for(r, w, st);
        return;
    }
    // A zero verdict marks the message's held bytes ready and flushes them. The context goes only
    // after that, because the release matches held segments by m.
    kwaf_ws_release_message(r, w, m);
    release_message_ctx(w, m);
}

// The message bytes inside a ClamAV stream (command, length, bytes, zero).
ngx_str_t clam_payload(kwaf_ext_conn_t *rec)
{
    // kwaf_clam_stream_len(0) is the framing around an empty message, and its last 4 bytes follow
    // the message. The message therefore starts 4 bytes before the end of that framing and is as
    // long as the buffer exceeds it. With a framing of F bytes and a buffer of F+10, the text is
    // 10 bytes at offset F-4. A shorter buffer gives an empty text.
    ngx_str_t t = { 0, nullptr };
    ngx_buf_t *b = rec->send_buf;
    if (b && size_t(b->last - b->start) >= kwaf_clam_stream_len(0)) {
        size_t head = kwaf_clam_stream_len(0) - 4;
        t.data = b->start + head;
        t.len = size_t(b->last - b->start) - kwaf_clam_stream_len(0);
    }
    return t;
}

// the connection closed meanwhile: nothing of this message is decided
bool abandoned(kwaf_ext_conn_t *rec, ngx_uint_t kind)
{
    // Only a closing connection abandons a reply. Otherwise the caller goes on to judge it.
    auto *w = kwaf_ws_owner_ctx(rec);
    if (!w->closing) {
        return false;
    }
    kwaf_request_ctx_t *m = rec->ctx;
    kwaf_ext_conn_t **slot = kind == 1 ? &m->zeq_conn : kind == 2 ? &m->clam_conn : &m->icap_conn;
    // The record and its slot go either way. The context is released only by the last exchange,
    // since the others still point at it.
    drop_record(rec, kind);
    *slot = nullptr;
    if (!m->zeq_conn && !m->clam_conn && !m->icap_conn) {
        release_message_ctx(w, m);
    }
    return true;
}

// The connection context an analyzer reply belongs to, or nullptr when the
// request is gone or the connection is closing (the record is then dropped).
kwaf_ws_ctx_t *reply_owner(kwaf_ext_conn_t *rec, ngx_uint_t kind)
{
    // The null checks come first because abandoned dereferences both w and rec->ctx.
    auto *w = kwaf_ws_owner_ctx(rec);
    if (rec->r == nullptr || rec->ctx == nullptr || w == nullptr
        || kwaf_get_mcf(rec->r) == nullptr || abandoned(rec, kind)) {
        return nullptr;
    }
    return w;
}


// The ClamAV and ICAP retry timers: one algorithm, kind 2 or 3.
void av_retry(ngx_event_t *ev, ngx_uint_t kind)
{
    // Nothing is resent while the worker shuts down; the record is left as it is.
    if (ngx_exiting || ngx_terminate) {
        return;
    }
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    // A record detached from its request, context or owner has nothing to retry for.
    if (rec == nullptr || rec->r == nullptr || rec->ctx == nullptr || rec->owner == nullptr) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    auto *w = kwaf_ws_owner_ctx(rec);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *m = rec->ctx;
    // When r now carries another connection context than the record's owner, the timer belongs to
    // a finished pipeline and stops.
    if (mcf == nullptr || ws_ctx(r) != w || abandoned(rec, kind)) {
        return;
    }
    bool clam = kind == 2;
    // These are references to the kind's own counters, slot and name, so one path serves both
    // kinds. retry is a lambda so that it reads the flag after the send below.
    int64_t &attempts = clam ? m->clam_attempts : m->icap_attempts;
    auto retry = [&]() -> uint64_t { return clam ? m->clam_retry : m->icap_retry; };
    kwaf_ext_conn_t *&slot = clam ? m->clam_conn : m->icap_conn;
    const char *name = clam ? "ClamAV" : "ICAP AV interface";

    // The attempt is counted and the retry flag raised before sending. A reply reader that later
    // finds the flag 0 takes the reply as judged.
    attempts++;
    if (clam) {
        m->clam_retry = 1;
    } else {
        m->icap_retry = 1;
    }
    ngx_int_t rc = clam
        ? kwaf_uni_clam_send(r, m, kwaf_ws_owner(w), nullptr, KWAF_REQ_WS, kwaf_process_ws_clam_read)
        : kwaf_uni_icap_send(r, m, kwaf_ws_owner(w), nullptr, nullptr, nullptr, KWAF_REQ_WS,
                             kwaf_process_ws_icap_read);
    // An accepted send hands the message to the reply reader.
    if (rc == 0) {
        return;
    }
    // Up to two attempts re-arm the timer while the send left the flag at 1 and the record in
    // place. A first timer takes attempts from 1 to 2 and re-arms; the next one reaches 3 and
    // falls through.
    if (attempts <= 2 && retry() == 1 && slot == rec) {
        kwaf_ws_add_timer(ev, KWAF_WS_RETRY_MS);
        return;
    }
    // Only a hard failure while this record is still the message's record is logged and dropped.
    // When kwaf_gate_timeout returns false, the retry path stops here and nothing more is done.
    if (rc == NGX_ERROR && slot == rec) {
        if (rec->connect_errno) {
            log_connect_error(mcf, r, name, &m->request_id, rec->connect_errno);
        }
        if (!kwaf_gate_timeout(mcf, r, m, name, "clamav", clam ? "wsnp54" : "wsnp55")) {
            return;
        }
        drop_record(rec, kind);
        slot = nullptr;
    }
    // An earlier zeq or anti-virus verdict stands. Otherwise the message is marked as an analyzer
    // failure and judged with an empty text.
    if (m->state != KWAF_STATE_ZEQ && m->state != KWAF_STATE_AV) {
        m->state = KWAF_STATE_ANALYZER_FAIL;
        ngx_str_t empty = { 0, (u_char *) "" };
        kwaf_process_result(&empty, m, r, mcf);
    }
    // Another exchange still runs for this message and will finish it.
    if (m->zeq_conn || m->clam_conn || m->icap_conn) {
        return;  // that exchange finishes the message
    }
    // A state of 0 is not used to close; the connection closes with the analyzer-failure state
    // instead.
    ngx_int_t st = m->state;
    kwaf_clear_analysis(m);
    release_message_ctx(w, m);
    close_for(r, w, st ? st : ngx_int_t(KWAF_STATE_ANALYZER_FAIL));
}

// An anti-virus exchange failed for good (reply timer, connect): blocked with
// state 5 unless an earlier verdict stands; learning mode relays instead.
void av_failed(kwaf_ext_conn_t *rec, ngx_uint_t kind, ngx_int_t b, ngx_str_t *text)
{
    // b is the message's state before this exchange. It tells whether a verdict from zeq or an
    // earlier anti-virus exchange already stands.
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *m = rec->ctx;
    auto *w = kwaf_ws_owner_ctx(rec);
    // Without such a verdict, the failure is judged. In learning mode the previous state is then
    // put back, so the failure is logged but does not block.
    if (b != KWAF_STATE_ZEQ && b != KWAF_STATE_AV) {
        m->state = KWAF_STATE_ANALYZER_FAIL;
        kwaf_process_result(text, m, r, kwaf_get_mcf(r));
        if (m->lm) {
            m->state = b;
        }
    }
    drop_record(rec, kind);
    (kind == 2 ? m->clam_conn : m->icap_conn) = nullptr;
    // A remaining exchange finishes the message, and its verdict decides.
    if (m->zeq_conn || m->clam_conn || m->icap_conn) {
        return;
    }
    ngx_int_t st = m->state;
    // The state and learning flag are read before kwaf_clear_analysis; m is not consulted after
    // the context is released.
    bool lm = m->lm;
    kwaf_clear_analysis(m);
    // Learning mode relays the held bytes. Otherwise the connection closes, with the
    // analyzer-failure state when no state was set.
    if (lm) {
        kwaf_ws_release_message(r, w, m);
        release_message_ctx(w, m);
    } else {
        release_message_ctx(w, m);
        close_for(r, w, st ? st : ngx_int_t(KWAF_STATE_ANALYZER_FAIL));
    }
}

// The zeq exchange of a message is given up: blocked with state 5 and the
// connection closed. `unreachable`: the analyzer could not be connected to
// (rec is still the message's record then; otherwise it may be gone).
void give_up(ngx_http_request_t *r, kwaf_ext_conn_t *rec, kwaf_request_ctx_t *m,
    kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf, bool unreachable, ngx_str_t *text)
{
    // The block state is set first, so the result below and the close agree on it.
    m->state = KWAF_STATE_ANALYZER_FAIL;
    if (unreachable) {
        // A connect error is logged only while the message still owns a zeq record, since rec may
        // be gone otherwise.
        if (m->zeq_conn && rec->connect_errno) {
            log_connect_error(mcf, r, k_zeq, &m->request_id, rec->connect_errno);
        }
        // When kwaf_gate_timeout returns false, the message is left with the failure state but no
        // close. Only the recovered text is freed.
        if (!kwaf_gate_timeout(mcf, r, m, k_zeq, "zeq", "wsnp30")) {
            free_text(m, text);
            return;
        }
        // A record still in the owner's list is removed and freed. A record not found there is
        // only closed and marked, because it is not this code's to free.
        if (kwaf_remove_con(1, w, rec)) {
            kwaf_ws_release_record(rec);
            m->zeq_conn = nullptr;
        } else {
            kwaf_gate_close_socket(rec);
            rec->closed = 1;
        }
    }
    // The result is logged with the message text before the context it lives in is released.
    kwaf_process_result(text, m, r, mcf);
    free_text(m, text);
    kwaf_clear_analysis(m);
    release_message_ctx(w, m);
    close_for(r, w, KWAF_STATE_ANALYZER_FAIL);
}

}  // namespace

extern "C" {

// A fresh engine context for the next message, request-level fields as the
// upgrade request's.
kwaf_request_ctx_t *kwaf_ws_next_message_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    // The new context carries its own request id. The upgrade request's context, when present in
    // the waf slot, supplies the request-level fields.
    kwaf_request_ctx_t *ctx = kwaf_ws_new_message_ctx(r, mcf);
    if (ctx == nullptr) {
        alloc_failed(mcf, r, sizeof(kwaf_request_ctx_t), "wsnp11");
        return nullptr;
    }
    ctx->request_type = KWAF_REQ_WS;
    kwaf_request_id(mcf, ctx, r);
    if (ngx_http_waf_module.ctx_index != NGX_MODULE_UNSET_INDEX && r->ctx) {
        auto *h = static_cast<kwaf_request_ctx_t *>(r->ctx[ngx_http_waf_module.ctx_index]);
        if (h) {
            kwaf_copy_request_ctx(h, ctx, mcf);
        }
    }
    return ctx;
}

// ---- held bytes ----

ngx_int_t kwaf_ws_hold(kwaf_ws_ctx_t *w, kwaf_request_ctx_t *owner, const u_char *p, size_t len)
{
    // Zero bytes create no segment. Each segment is a single allocation holding a header and its
    // data, appended at the tail. A non-null owner keeps it back until that message's verdict.
    if (len == 0) {
        return NGX_OK;
    }
    auto *h = static_cast<kwaf_ws_held_t *>(ngx_alloc(sizeof(kwaf_ws_held_t) + len,
                                                      ngx_cycle->log));
    if (h == nullptr) {
        return NGX_ERROR;
    }
    h->next = nullptr;
    h->owner = owner;
    h->len = len;
    h->pos = 0;
    ngx_memcpy(h->data, p, len);
    // The tail pointer keeps appends constant-time and keeps client bytes in arrival order.
    if (w->held_last) {
        w->held_last->next = h;
    } else {
        w->held = h;
    }
    w->held_last = h;
    w->held_bytes += len;
    return NGX_OK;
}

// Every segment of owner becomes ready, with positions unchanged. A null owner is ignored, so
// ready segments are not touched.
void kwaf_ws_pass_held(kwaf_ws_ctx_t *w, kwaf_request_ctx_t *owner)
{
    if (owner == nullptr) {
        return;
    }
    for (kwaf_ws_held_t *h = w->held; h; h = h->next) {
        if (h->owner == owner) {
            h->owner = nullptr;
        }
    }
}

// Counting stops at the first segment still owned, because bytes behind a waiting message may not
// overtake it. For segments ready(10, pos 4), owned(5) and ready(3), the count is 6.
size_t kwaf_ws_held_ready(kwaf_ws_ctx_t *w)
{
    size_t n = 0;
    for (kwaf_ws_held_t *h = w->held; h && h->owner == nullptr; h = h->next) {
        n += h->len - h->pos;
    }
    return n;
}

// Ready bytes are copied from the head, up to size. A segment cut short keeps its pos for the next
// call, and fully taken segments are freed. The loop stops at the first owned segment or when buf
// is full.
size_t kwaf_ws_take_held(kwaf_ws_ctx_t *w, u_char *buf, size_t size)
{
    size_t n = 0;
    while (w->held && w->held->owner == nullptr && n < size) {
        kwaf_ws_held_t *h = w->held;
        size_t take = std::min(size - n, h->len - h->pos);
        ngx_memcpy(buf + n, h->data + h->pos, take);
        h->pos += take;
        n += take;
        w->held_bytes -= take;
        if (h->pos == h->len) {
            w->held = h->next;
            // Emptying the queue also resets the tail, so kwaf_ws_hold starts a new list.
            if (w->held == nullptr) {
                w->held_last = nullptr;
            }
            ngx_free(h);
        }
    }
    return n;
}

// Every segment goes, owned or not, and the byte count is reset to match.
void kwaf_ws_drop_held(kwaf_ws_ctx_t *w)
{
    while (w->held) {
        kwaf_ws_held_t *h = w->held;
        w->held = h->next;
        ngx_free(h);
    }
    w->held_last = nullptr;
    w->held_bytes = 0;
}

// The segments are marked ready first, so the flush in send_delay_buffer already sees them as
// ready.
void kwaf_ws_release_message(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_request_ctx_t *m)
{
    kwaf_ws_pass_held(w, m);
    send_delay_buffer(r, w);
}

// ---- zeq ----

void kwaf_print_before_ext(kwaf_request_ctx_t *m, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    // Skipped when the message already has a zeq record or zeq_host is not 1, so the scores are
    // logged only before a record exists.
    if (m->zeq_conn || m->zeq_host != 1) {
        return;
    }
    prnt_log(&m->score_body, &m->request_id, KWAF_ZI_BODY, r, mcf, m, mcf->zeq_score, 1);
    if (m->b64_hits_found) {
        prnt_log(&m->score_body_b64, &m->request_id, KWAF_ZI_BODY, r, mcf, m, mcf->zeq_score,
                 1);
    }
    if (m->u16_hits_found) {
        prnt_log(&m->score_body_u16, &m->request_id, KWAF_ZI_BODY, r, mcf, m, mcf->zeq_score,
                 1);
    }
    // In the rule state, each scored hit at or above the block score with noapi unset is logged.
    // The loop goes no further than KWAF_SCORED_HITS_MAX, even if more hits were counted.
    if (m->lm_state == KWAF_STATE_RULE) {
        for (uint64_t i = 0; i < m->scored_hit_count && i < KWAF_SCORED_HITS_MAX; i++) {
            kwaf_match_t *h = m->scored_hits[i];
            if (h && h->rule && !h->rule->noapi && h->rule->score >= mcf->rule_block_score) {
                build_jsn_log(h, r, m, mcf, KWAF_STATE_RULE);
            }
        }
    }
}

// Returns 0 when nothing was handed over: no message, no zeq target, skipped, pending, already
// done, or KWAF_WS_MAX_WAITING messages already waiting. Returns 1 once a send was attempted,
// whatever its outcome; the sender's code is given in send_rc.
ngx_int_t kwaf_ws_zeq_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc)
{
    kwaf_request_ctx_t *m = w->ctx;
    *send_rc = 0;
    if (m == nullptr || mcf == nullptr || !m->zeq_send || m->zeq_skip || mcf->zeq_addr == nullptr
        || !m->zeq_host || m->pending != 0 || m->zeq_done
        || w->zeq_count >= KWAF_WS_MAX_WAITING)
    {
        return 0;
    }
    kwaf_print_before_ext(m, r, mcf);
    // The attempt is counted before serializing. A serialization failure undoes the count and the
    // sending flag, and reports no hand-over.
    m->zeq_attempts++;
    m->zeq_sending = 1;
    // Only the first attempt records the start time; resends keep it.
    if (m->zeq_attempts == 1) {
        m->zeq_first_send = ngx_current_msec;
    }
    ngx_str_t text;
    if (kwaf_serial_ws_data(msg, r, mcf, &text, 0) != 0) {
        m->zeq_attempts--;
        m->zeq_sending = 0;
        return 0;
    }
    ngx_int_t rc = kwaf_uni_zeq_send(r, m, kwaf_ws_owner(w), &text, KWAF_REQ_WS, kwaf_process_ws_zeq_read);
    *send_rc = rc;
    // A failed send logs a connect error only from the tenth attempt on, or while the worker shuts
    // down. A retry is armed for attempts up to 9, unless the sender declined, which means the
    // record is already gone.
    if (rc != 0) {
        kwaf_ext_conn_t *rec = m->zeq_conn;
        if ((m->zeq_attempts > 9 || ngx_exiting || ngx_terminate) && rec && rec->connect_errno) {
            log_connect_error(mcf, r, k_zeq, &m->request_id, rec->connect_errno);
        }
        if (rc != NGX_DECLINED && m->zeq_attempts <= 9 && rec) {
            arm_retry(rec, mcf, kwaf_ws_zeq_timer_handler, "wsnp33");
        }
    }
    // The serialized text is freed whatever the send returned.
    u_char err = 0;
    kwaf_pfree(text.data, &err, m->pool);
    return 1;
}

void kwaf_ws_zeq_timer_handler(ngx_event_t *ev)
{
    if (ngx_exiting || ngx_terminate) {
        return;
    }
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    // Stale records stop here, as in av_retry; they are not rescheduled.
    if (rec == nullptr || rec->r == nullptr || rec->ctx == nullptr || rec->owner == nullptr) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    auto *w = kwaf_ws_owner_ctx(rec);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *m = rec->ctx;
    if (mcf == nullptr || ws_ctx(r) != w) {
        return;
    }
    // A closing connection drops the record, and the message is left undecided.
    if (abandoned(rec, 1)) {
        return;
    }

    ngx_str_t text;
    // The text is recovered up front, because both the give-up path and the retry path need it, or
    // need to free it.
    if (!message_text(rec, mcf, "wsnp60", &text)) {
        return;
    }

    // the stored request goes again: its leading separator is not kept
    ngx_buf_t *sb = rec->send_buf;
    size_t len = sb ? size_t(sb->last - sb->start) : 0;
    u_char err = 0;
    // One byte goes to the prefix and one is spare; only len + 1 bytes are sent.
    auto *again = static_cast<u_char *>(kwaf_palloc(len + 2, &err, &m->pool));
    if (again == nullptr) {
        alloc_failed(mcf, r, len + 2, "wsnp60");
        free_text(m, &text);
        return;
    }
    // The kept request lacks its leading newline, so the resend adds it back before the stored
    // bytes.
    again[0] = '\n';
    if (len) {
        ngx_memcpy(again + 1, sb->start, len);
    }
    ngx_str_t data = { len + 1, again };

    m->zeq_attempts++;
    m->zeq_sending = 1;
    ngx_int_t rc = kwaf_uni_zeq_send(r, m, kwaf_ws_owner(w), &data, KWAF_REQ_WS, kwaf_process_ws_zeq_read);
    kwaf_pfree(again, &err, m->pool);
    // An accepted resend leaves the rest to the reply reader. The recovered text is not needed.
    if (rc == 0) {
        free_text(m, &text);
        return;
    }
    // NGX_DECLINED: the sender has given the record up and freed it
    if (rc != NGX_DECLINED && m->state != KWAF_STATE_ANALYZER_FAIL && m->zeq_attempts <= 9
        && m->zeq_sending == 1)
    {
        // This re-arms with the same event, so the chain of timers ends at the ninth attempt or at
        // the first failure state.
        kwaf_ws_add_timer(ev, KWAF_WS_RETRY_MS);
        free_text(m, &text);
        return;
    }

    // Any other outcome gives the exchange up. Only NGX_ERROR counts as unreachable, which allows
    // the record to be removed there.
    give_up(r, rec, m, w, mcf, rc == NGX_ERROR, &text);
}


void kwaf_process_ws_zeq_read(kwaf_ext_conn_t *rec)
{
    // A request that is gone or a connection that is closing ends the reply, and reply_owner has
    // already dropped the record.
    kwaf_ws_ctx_t *w = reply_owner(rec, 1);
    if (w == nullptr) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *m = rec->ctx;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_connection_t *c = r->connection;

    ngx_str_t text;
    // A failed result state blocks the message even if anti-virus exchanges still run. The record
    // goes at once.
    if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        // the reply timer fired: the message is blocked, whatever else runs
        m->state = KWAF_STATE_ANALYZER_FAIL;
        if (!message_text(rec, mcf, "nc44", &text)) {
            return;
        }
        kwaf_process_result(&text, m, r, mcf);
        free_text(m, &text);
        drop_record(rec, 1);
        m->zeq_conn = nullptr;
        kwaf_clear_analysis(m);
        release_message_ctx(w, m);
        close_for(r, w, KWAF_STATE_ANALYZER_FAIL);
        // Posted requests run now, so work queued by the close is not left waiting.
        ngx_http_run_posted_requests(c);
        return;
    }

    if (rec->outcome == KWAF_EXT_CONNECT_FAILED) {
        // refused or unreachable: no reply to read; try again later, up
        // to ten attempts in all
        if (m->zeq_attempts < zeq_max_send_count && !ngx_exiting && !ngx_terminate) {
            m->zeq_sending = 1;
            arm_retry(rec, mcf, kwaf_ws_zeq_timer_handler, "nc48");
            return;
        }
        if (!message_text(rec, mcf, "nc47", &text)) {
            return;
        }
        give_up(r, rec, m, w, mcf, true, &text);
        ngx_http_run_posted_requests(c);
        return;
    }

    // The reply is parsed with the message's context in the waf slot. The swap is undone at the
    // end of this block, before any result is processed.
    ngx_str_t body = { 0, nullptr };
    {
        MessageSlot slot(r, m);
        zeq_parse_re(r, m, rec->recv_buf, &m->request_id, &body);
    }

    // zeq_sending still set after the parse means this reply gave no verdict. At the send limit
    // the exchange is given up; otherwise the request is resent by timer.
    if (m->zeq_sending) {
        if (m->zeq_attempts >= zeq_max_send_count) {
            // given up: blocked with the state the reply reader left
            if (!message_text(rec, mcf, "nc47", &text)) {
                return;
            }
            // A state left at 0 is turned into the analyzer-failure state, so the close always
            // carries a block state.
            ngx_int_t st = m->state ? ngx_int_t(m->state) : ngx_int_t(KWAF_STATE_ANALYZER_FAIL);
            m->state = st;
            kwaf_process_result(&text, m, r, mcf);
            free_text(m, &text);
            drop_record(rec, 1);
            m->zeq_conn = nullptr;
            kwaf_clear_analysis(m);
            release_message_ctx(w, m);
            close_for(r, w, st);
            ngx_http_run_posted_requests(c);
            return;
        }
        arm_retry(rec, mcf, kwaf_ws_zeq_timer_handler, "nc48");
        return;
    }

    // A zeq verdict is judged on the decoded reply body; other states are judged on the message
    // text sent. body is freed either way.
    bool ok = m->state == KWAF_STATE_ZEQ ? decode_b64(m, mcf, r, &body, "nc45", &text)
                                         : message_text(rec, mcf, "nc46", &text);
    free_text(m, &body);
    if (!ok) {
        return;
    }
    kwaf_process_result(&text, m, r, mcf);
    free_text(m, &text);
    // The state after the result decides: 0 relays the held bytes, anything else closes.
    finish_exchange(rec, 1, m->state);
    ngx_http_run_posted_requests(c);
}

// ---- ClamAV ----

ngx_int_t kwaf_ws_clam_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc)
{
    // Returns 0 when no scan is handed over: no target, too many messages waiting, or an existing
    // rule or analyzer-failure block outside learning mode. Pending scans, empty messages,
    // binary-only scanning and skipped messages also return 0. Otherwise returns 1, with the
    // sender's code in send_rc.
    kwaf_request_ctx_t *m = w->ctx;
    *send_rc = 0;
    if (m == nullptr || mcf == nullptr || mcf->clam_addr == nullptr
        || w->clam_count >= KWAF_WS_MAX_WAITING)
    {
        return 0;
    }
    ngx_int_t st = m->state;
    if ((st == KWAF_STATE_RULE || st == KWAF_STATE_ANALYZER_FAIL) && !m->lm) {
        return 0;
    }
    if (m->pending_clam != 0 || msg->len == 0 || mcf->clam_binary_only || m->av_skip) {
        return 0;
    }
    m->clam_attempts++;
    m->clam_retry = 1;
    ngx_int_t rc = kwaf_uni_clam_send(r, m, kwaf_ws_owner(w), msg, KWAF_REQ_WS, kwaf_process_ws_clam_read);
    *send_rc = rc;
    // Only a hard send error with a record still in the slot is retried by timer, and only up to
    // the second attempt.
    if (rc == NGX_ERROR && m->clam_attempts <= 2 && m->clam_conn) {
        arm_retry(m->clam_conn, mcf, kwaf_ws_clam_timer_handler, "wsnp54");
    }
    return 1;
}

void kwaf_ws_clam_timer_handler(ngx_event_t *ev)
{
    av_retry(ev, 2);
}

void kwaf_process_ws_clam_read(kwaf_ext_conn_t *rec)
{
    // b below keeps the state from before the reply, so an earlier verdict can win.
    kwaf_ws_ctx_t *w = reply_owner(rec, 2);
    if (w == nullptr) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *m = rec->ctx;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_connection_t *c = r->connection;
    ngx_int_t b = m->state;
    ngx_str_t text = clam_payload(rec);

    // With the flag cleared, the reply was judged. The attempts reset, and an anti-virus result
    // becomes the state only when no zeq or anti-virus verdict already stands.
    if (m->clam_retry == 0) {
        // the reply was read and judged
        m->clam_attempts = 0;
        if (b != KWAF_STATE_ZEQ && b != KWAF_STATE_AV) {
            if (rec->result_state == KWAF_STATE_AV) {
                m->state = KWAF_STATE_AV;
            }
            kwaf_process_result(&text, m, r, mcf);
        }
        // The earlier state wins when it is nonzero. For b = 0 and an anti-virus result, the state
        // becomes the anti-virus state and the connection closes.
        finish_exchange(rec, 2, b ? b : ngx_int_t(m->state));
        ngx_http_run_posted_requests(c);
        return;
    }

    if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        av_failed(rec, 2, b, &text);
        ngx_http_run_posted_requests(c);
        return;
    }

    // A reply that was neither judged nor failed is retried by the timer.
    arm_retry(rec, mcf, kwaf_ws_clam_timer_handler, "wsnp57");
}

// ---- ICAP ----

ngx_int_t kwaf_ws_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_str_t *first, ngx_str_t *second)
{
    // Builds an ICAP RESPMOD request carrying the message as a response body. first holds the
    // headers and the preview chunk; second holds the rest as one chunk. Returns -1 with both
    // texts null on a missing context or ICAP target, or on allocation failure.
    ngx_str_null(first);
    ngx_str_null(second);
    kwaf_ws_ctx_t *w = ws_ctx(r);
    if (w == nullptr || w->ctx == nullptr || mcf == nullptr || mcf->icap_addr == nullptr) {
        return -1;
    }
    kwaf_request_ctx_t *m = w->ctx;
    ngx_url_t *u = mcf->icap_addr;
    size_t n = msg && msg->data ? msg->len : 0;
    // The preview cannot exceed the message. With a 10-byte message and a 4-byte preview size,
    // first carries 4 bytes ending with "0", and second carries "6", the 6 bytes, and the last
    // chunk.
    size_t preview = std::min(n, kwaf_icap_preview_size(&mcf->icap_preview));

    u_char hdr[64];
    // The encapsulated response header is only a Content-Length. Its length becomes the res-body
    // offset in the Encapsulated header.
    u_char *he = ngx_snprintf(hdr, sizeof(hdr), "Content-Length: %uz\r\n\r\n", n);
    size_t hdr_len = size_t(he - hdr);

    // Each sizeof also counts a terminator, which leaves slack. NGX_SIZE_T_LEN bounds every
    // printed number, and the added 2s cover the chunk line endings.
    size_t len1 = sizeof("RESPMOD icap:// ICAP/1.0\r\n") + u->url.len + mcf->icap_service.len
                  + sizeof("Host: \r\n") + u->host.len + sizeof("User-Agent: Kestrova WAF\r\n")
                  + sizeof("Allow: 204\r\n") + sizeof("Preview: \r\n") + NGX_SIZE_T_LEN
                  + sizeof("Encapsulated: res-hdr=0, res-body=\r\n\r\n") + NGX_SIZE_T_LEN
                  + hdr_len + NGX_SIZE_T_LEN + 2 + preview + 2 + sizeof("0; ieof\r\n\r\n") + 2;
    u_char err = 0;
    auto *b1 = static_cast<u_char *>(kwaf_palloc(len1, &err, &m->pool));
    if (b1 == nullptr) {
        alloc_failed(mcf, r, len1, "ex27");
        return -1;
    }
    u_char *p = ngx_snprintf(b1, len1,
                             "RESPMOD icap://%V%V ICAP/1.0\r\n"
                             "Host: %V\r\n"
                             "User-Agent: Kestrova WAF\r\n"
                             "Allow: 204\r\n"
                             "Preview: %uz\r\n"
                             "Encapsulated: res-hdr=0, res-body=%uz\r\n\r\n",
                             &u->url, &mcf->icap_service, &u->host, preview, hdr_len);
    // An empty message gets only a blank line after the headers, with no chunk.
    if (n == 0) {
        p = ngx_cpymem(p, "\r\n", 2);
    } else {
        p = ngx_cpymem(p, hdr, hdr_len);
        p = ngx_sprintf(p, "%xz\r\n", preview);
        p = ngx_cpymem(p, msg->data, preview);
        p = ngx_cpymem(p, "\r\n", 2);
        // "0; ieof" tells the server the preview already holds the whole body. A plain "0" ends
        // the preview, and more data follows.
        p = preview == n ? ngx_cpymem(p, "0; ieof\r\n\r\n", 11) : ngx_cpymem(p, "0\r\n\r\n", 5);
    }
    first->data = b1;
    first->len = size_t(p - b1);

    // A second buffer is built only when the message exceeds the preview.
    if (n > preview) {
        size_t rest = n - preview;
        size_t len2 = NGX_SIZE_T_LEN + 2 + rest + sizeof("\r\n0\r\n\r\n");
        auto *b2 = static_cast<u_char *>(kwaf_palloc(len2, &err, &m->pool));
        if (b2 == nullptr) {
            // On failure the first buffer is returned as well, so the caller sees both texts empty
            // and frees nothing.
            kwaf_pfree(b1, &err, m->pool);
            ngx_str_null(first);
            alloc_failed(mcf, r, len2, "ex30");
            return -1;
        }
        u_char *q = ngx_sprintf(b2, "%xz\r\n", rest);
        q = ngx_cpymem(q, msg->data + preview, rest);
        q = ngx_cpymem(q, "\r\n0\r\n\r\n", 7);
        second->data = b2;
        second->len = size_t(q - b2);
    }
    return 0;
}

ngx_int_t kwaf_ws_icap_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc)
{
    kwaf_request_ctx_t *m = w->ctx;
    *send_rc = 0;
    // The same gates as the anti-virus stream hand-over, using the ICAP counters, flags and
    // target.
    if (m == nullptr || mcf == nullptr || mcf->icap_addr == nullptr
        || w->icap_count >= KWAF_WS_MAX_WAITING)
    {
        return 0;
    }
    ngx_int_t st = m->state;
    if ((st == KWAF_STATE_RULE || st == KWAF_STATE_ANALYZER_FAIL) && !m->lm) {
        return 0;
    }
    if (m->pending_icap != 0 || msg->len == 0 || mcf->icap_binary_only || m->av_skip) {
        return 0;
    }
    ngx_str_t b1, b2;
    if (kwaf_ws_serial_icap_data(r, mcf, msg, &b1, &b2) != 0) {
        return 0;
    }
    m->icap_attempts++;
    m->icap_retry = 1;
    ngx_int_t rc = kwaf_uni_icap_send(r, m, kwaf_ws_owner(w), msg, &b1, &b2, KWAF_REQ_WS,
                                      kwaf_process_ws_icap_read);
    *send_rc = rc;
    // As with the stream, only a hard error with the record in place is retried by timer, up to
    // the second attempt.
    if (rc == NGX_ERROR && m->icap_attempts <= 2 && m->icap_conn) {
        arm_retry(m->icap_conn, mcf, kwaf_ws_icap_timer_handler, "wsnp55");
    }
    // Both serialized parts are freed after the send. The second exists only when the message
    // outgrew the preview.
    u_char err = 0;
    kwaf_pfree(b1.data, &err, m->pool);
    if (b2.data) {
        kwaf_pfree(b2.data, &err, m->pool);
    }
    return 1;
}

void kwaf_ws_icap_timer_handler(ngx_event_t *ev)
{
    av_retry(ev, 3);
}

void kwaf_process_ws_icap_read(kwaf_ext_conn_t *rec)
{
    kwaf_ws_ctx_t *w = reply_owner(rec, 3);
    if (w == nullptr) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *m = rec->ctx;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_connection_t *c = r->connection;
    ngx_int_t b = m->state;
    ngx_str_t empty = { 0, (u_char *) "" };
    // icap_ready is set for every reply that reaches this point, failed or not.
    m->icap_ready = 1;

    // On a failed result the socket is closed before av_failed frees the record.
    if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        kwaf_gate_close_socket(rec);
        av_failed(rec, 3, b, &empty);
        ngx_http_run_posted_requests(c);
        return;
    }

    // The parse decides icap_retry. A value of 0 means the reply was judged.
    icap_parse_resp(rec);
    if (m->icap_retry == 0) {
        // Unless the earlier state is the anti-virus verdict, the reply's result is processed with
        // an empty text. The earlier state still wins when finishing, if nonzero.
        if (b != KWAF_STATE_AV) {
            kwaf_process_result(&empty, m, r, mcf);
        }
        finish_exchange(rec, 3, b ? b : ngx_int_t(m->state));
        ngx_http_run_posted_requests(c);
        return;
    }
    // Past the second attempt, an earlier zeq or anti-virus verdict is restored; otherwise the
    // result is processed. The record goes. The last exchange standing closes the connection
    // without relaying.
    if (m->icap_attempts > 2) {
        if (b == KWAF_STATE_ZEQ || b == KWAF_STATE_AV) {
            m->state = b;
        } else {
            kwaf_process_result(&empty, m, r, mcf);
        }
        drop_record(rec, 3);
        m->icap_conn = nullptr;
        if (m->zeq_conn || m->clam_conn) {
            return;
        }
        ngx_int_t st = m->state;
        kwaf_clear_analysis(m);
        release_message_ctx(w, m);
        close_for(r, w, st ? st : ngx_int_t(KWAF_STATE_ANALYZER_FAIL));
        ngx_http_run_posted_requests(c);
        return;
    }
    // Before the retry is armed, an earlier zeq or anti-virus verdict is put back, so this attempt
    // cannot override it.
    if (b == KWAF_STATE_ZEQ || b == KWAF_STATE_AV) {
        m->state = b;
    }
    arm_retry(rec, mcf, kwaf_ws_icap_timer_handler, "wsnp32");
}

}
