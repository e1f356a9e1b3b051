// The verdict of a client message (rule lines, events, the blocking-limit
// count) and the close of a blocked connection: status 1008 and a reason to
// the client, an empty masked close frame to the upstream, then a close
// handshake bounded by a timer.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_verdict.h"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

extern "C" {
extern ngx_module_t ngx_http_headers_filter_module;  // stock, exported by the nginx binary
}

namespace {

// What this module reads of the stock headers filter's location settings:
// the add_header entries and their "always" flag.
struct headers_conf_view {
    ngx_uint_t                 expires;
    time_t                     expires_time;
    ngx_http_complex_value_t  *expires_value;
    ngx_array_t               *headers;
    ngx_array_t               *trailers;
};

struct header_val_view {
    ngx_http_complex_value_t   value;
    ngx_str_t                  key;
    void                      *handler;
    ngx_uint_t                 offset;
    ngx_uint_t                 always;
};

constexpr std::string_view var_request_id = "$request_id";
constexpr std::string_view var_remote_addr = "$remote_addr";
constexpr std::string_view var_block_type = "$kwaf_block_type";

kwaf_ws_ctx_t *ws_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

kwaf_request_ctx_t *http_ctx(ngx_http_request_t *r)
{
    return r->ctx ? kwaf_get_ctx(r) : nullptr;
}

bool is_var(const u_char *p, const u_char *end, std::string_view v)
{
    return size_t(end - p) >= v.size()
           && ngx_strncasecmp((u_char *) p, (u_char *) v.data(), v.size()) == 0;
}

bool equals_nocase(const ngx_str_t &s, std::string_view v)
{
    return s.len == v.size() && ngx_strncasecmp(s.data, (u_char *) v.data(), v.size()) == 0;
}

void release_hits(kwaf_request_ctx_t *m)
{
    u_char err = 0;
    auto text = [&](ngx_str_t &s) {
        if (s.data && s.len) {
            kwaf_pfree(s.data, &err, m->pool);
        }
    };
    for (uint64_t i = 0; i < m->zeq_zone_n && i < KWAF_ZEQ_ZONE_HITS_MAX; i++) {
        if (kwaf_match_t *h = m->zeq_zone_hits[i]) {
            text(h->header_name);
            text(h->text);
            kwaf_pfree(h, &err, m->pool);
            m->zeq_zone_hits[i] = nullptr;
        }
    }
    m->zeq_zone_n = 0;
    for (uint64_t i = 0; i < m->av_hit_count && i < KWAF_AV_HITS_MAX; i++) {
        if (kwaf_match_t *h = m->av_hits[i]) {
            text(h->text);
            kwaf_pfree(h, &err, m->pool);
            m->av_hits[i] = nullptr;
        }
    }
    m->av_hit_count = 0;
    for (uint64_t i = 0; i < m->scored_hit_count && i < KWAF_SCORED_HITS_MAX; i++) {
        if (kwaf_match_t *h = m->scored_hits[i]) {
            text(h->header_name);
            text(h->text);
            kwaf_pfree(h, &err, m->pool);
            m->scored_hits[i] = nullptr;
        }
    }
    m->scored_hit_count = 0;
}

// the note of the message on queue "kwaf"
void publish_note(ngx_str_t *msg, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    if (!kwaf_note_wanted(mcf, r)) {
        return;
    }
    auto *w = ws_ctx(r);
    ngx_str_t note;
    if (w == nullptr || w->ctx == nullptr || kwaf_serial_ws_data(msg, r, mcf, &note, 1) != 0) {
        return;
    }
    rmq_send(mcf, "kwaf", &note);
    u_char err = 0;
    kwaf_pfree(note.data, &err, w->ctx->pool);
}

const kwaf_ws_template_t *template_for(bool req, bool addr, bool bt)
{
    if (req && addr && bt) return &block_response_30;
    if (addr && bt) return &block_response_20;
    if (req && bt) return &block_response_21;
    if (req && addr) return &block_response_22;
    if (addr) return &block_response_10;
    if (req) return &block_response_11;
    if (bt) return &block_response_12;
    return &block_response_00;
}

}  // namespace

extern "C" {

const u_char close_buf[4] = { 0x88, 0x0B, 0x03, 0xF0 };
const u_char kwaf_ws_close[2] = { 0x88, 0x00 };

#define KWAF_TEMPLATE(name, text) \
    const kwaf_ws_template_t name = { sizeof(text) - 1, text };
KWAF_TEMPLATE(block_response_30,
              "request $request_id from $remote_addr blocked (BT $kwaf_block_type)")
KWAF_TEMPLATE(block_response_20, "request from $remote_addr blocked (BT $kwaf_block_type)")
KWAF_TEMPLATE(block_response_21, "request $request_id blocked (BT $kwaf_block_type)")
KWAF_TEMPLATE(block_response_22, "request $request_id from $remote_addr blocked")
KWAF_TEMPLATE(block_response_10, "request from $remote_addr blocked")
KWAF_TEMPLATE(block_response_11, "request $request_id blocked")
KWAF_TEMPLATE(block_response_12, "request blocked (BT $kwaf_block_type)")
KWAF_TEMPLATE(block_response_00, "request blocked")
#undef KWAF_TEMPLATE

void kwaf_process_result(ngx_str_t *msg, kwaf_request_ctx_t *m, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    kwaf_request_ctx_t *h = http_ctx(r);
    if (h == nullptr || m == nullptr || mcf == nullptr) {
        return;
    }

    // the event writers read the upgrade request's context: for this
    // message it carries the message's state, text and reason
    int64_t h_state = h->state;
    ngx_str_t m_body = m->event_body, h_body = h->event_body, h_reason = h->reason;
    h->state = m->state;
    m->event_body = *msg;
    h->event_body = *msg;
    if (m->reason.len) {
        h->reason = m->reason;
    }

    kwaf_verdict_t v = kwaf_verdict_decide(&kwaf_transports[KWAF_TRANSPORT_WS], mcf, m, r);
    if (v.note) {
        publish_note(msg, r, mcf);
    }
    kwaf_verdict_report(&kwaf_transports[KWAF_TRANSPORT_WS], &v, mcf, m, r);

    release_hits(m);
    m->event_body = m_body;
    h->event_body = h_body;
    h->reason = h_reason;
    h->state = h_state;
}

const kwaf_ws_template_t *kwaf_ws_pick_template(ngx_http_request_t *r)
{
    bool req = false, addr = false, bt = false;
    auto *hc = r->loc_conf ? static_cast<headers_conf_view *>(
                   ngx_http_get_module_loc_conf(r, ngx_http_headers_filter_module))
                           : nullptr;
    if (hc && hc->headers) {
        auto *hv = static_cast<header_val_view *>(hc->headers->elts);
        for (ngx_uint_t i = 0; i < hc->headers->nelts; i++) {
            if (!hv[i].always) {
                continue;
            }
            const ngx_str_t &v = hv[i].value.value;
            req = req || equals_nocase(v, var_request_id);
            addr = addr || equals_nocase(v, var_remote_addr);
            bt = bt || equals_nocase(v, var_block_type);
        }
    }
    return template_for(req, addr, bt);
}

size_t kwaf_ws_expand_reason(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    const kwaf_ws_template_t *t, ngx_int_t block_type, u_char *dst, size_t room)
{
    if (t->len == 0 || t->len > 123) {
        return 0;
    }
    const u_char *p = (const u_char *) t->text;
    const u_char *end = p + t->len;
    u_char *d = dst;
    u_char *limit = dst + room;

    auto put = [&](const u_char *s, size_t n) {
        n = std::min(n, size_t(limit - d));
        ngx_memcpy(d, s, n);
        d += n;
    };

    while (p < end && d < limit) {
        if (*p == '$' && is_var(p, end, var_request_id)) {
            if (mcf && mcf->request_id_var >= 0) {
                ngx_http_variable_value_t *v =
                    ngx_http_get_flushed_variable(r, (ngx_uint_t) mcf->request_id_var);
                if (v && !v->not_found && v->valid) {
                    put(v->data, v->len);
                }
            }
            p += var_request_id.size();
        } else if (*p == '$' && is_var(p, end, var_remote_addr)) {
            put(r->connection->addr_text.data, r->connection->addr_text.len);
            p += var_remote_addr.size();
        } else if (*p == '$' && is_var(p, end, var_block_type)) {
            u_char num[NGX_INT64_LEN];
            u_char *e = ngx_sprintf(num, "%i", block_type);
            put(num, size_t(e - num));  // cut to its leading digits
            p += var_block_type.size();
        } else {
            *d++ = *p++;
        }
    }
    return size_t(d - dst);
}

// As much as the socket takes now: a close frame follows, nothing waits.
static void send_all(ngx_connection_t *c, const u_char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = c->send(c, const_cast<u_char *>(p), n);
        if (k <= 0) {
            return;
        }
        p += k;
        n -= size_t(k);
    }
}

void kwaf_close_connection(ngx_int_t block_type, ngx_http_request_t *r)
{
    kwaf_ws_close_with(uint16_t(close_buf[2]) << 8 | close_buf[3], block_type, r);
}

void kwaf_ws_close_with(ngx_uint_t status, ngx_int_t block_type, ngx_http_request_t *r)
{
    kwaf_ws_ctx_t *w = ws_ctx(r);
    ngx_http_upstream_t *u = r->upstream;
    if (w == nullptr) {
        return;
    }
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    ngx_connection_t *c = r->connection;

    u_char frame[128];
    ngx_memzero(frame, sizeof(frame));
    frame[0] = close_buf[0];
    frame[2] = u_char(status >> 8);
    frame[3] = u_char(status & 0xff);
    size_t text = kwaf_ws_expand_reason(r, mcf, kwaf_ws_pick_template(r), block_type, frame + 4,
                                        123);
    frame[1] = u_char(text + 2);
    if (text == 0) {
        frame[1] = 0;
    }
    size_t size = text ? 4 + text : 2;

    ngx_buf_t *ub = u ? &u->buffer : nullptr;
    if (!r->header_sent && ub && ub->start) {
        // Blocked by bytes that came with the upgrade request: the 101 is
        // not on the wire yet. The frame waits in the relay's buffer for the
        // client, behind what the server sent with its 101, and nginx sends
        // it right after the header.
        if (size_t(ub->end - ub->last) < size && ub->pos > ub->start) {
            size_t held = size_t(ub->last - ub->pos);
            ngx_memmove(ub->start, ub->pos, held);
            ub->pos = ub->start;
            ub->last = ub->start + held;
        }
        if (size_t(ub->end - ub->last) >= size) {
            ub->last = ngx_cpymem(ub->last, frame, size);
        }
    } else {
        // what the relay still holds for the client goes first, so the close
        // frame is not written into the middle of a frame -- unless it is
        // (the start of) what is being blocked
        u_char *upto = ub ? ub->last : nullptr;
        u_char *keep = w->relay.client_keep;
        if (ub && keep && keep >= ub->pos && keep <= ub->last) {
            upto = keep;
        }
        if (ub && ub->pos < upto && ub->start) {
            ssize_t n = c->send(c, ub->pos, size_t(upto - ub->pos));
            if (n > 0) {
                ub->pos += n;
            }
            ub->pos = ub->last = ub->start;
        }
        (void) c->send(c, frame, size);
    }
    w->bytes_u2c += size;

    ngx_connection_t *pc = u ? u->peer.connection : nullptr;
    // what the relay holds for the upstream in front of the refused message
    ngx_buf_t *fb = w->relay.upstream_buf;
    if (pc && fb && w->relay.upstream_keep > fb->pos && w->relay.upstream_keep <= fb->last) {
        send_all(pc, fb->pos, size_t(w->relay.upstream_keep - fb->pos));
    }
    // Messages that passed their analyzers before this block still go to the
    // upstream ahead of the close frame (outside a read hook, when the relay
    // holds nothing of its own for the upstream).
    size_t ready = kwaf_ws_held_ready(w);
    if (pc && ready && !w->relay.in_hook
        && (u->from_client.pos == u->from_client.last))
    {
        auto *tmp = static_cast<u_char *>(ngx_palloc(r->pool, ready));
        if (tmp) {
            send_all(pc, tmp, kwaf_ws_take_held(w, tmp, ready));
            ngx_pfree(r->pool, tmp);
        }
    }
    if (pc) {
        u_char up[6] = { 0x88, 0x80, 0, 0, 0, 0 };
        srand(unsigned(ngx_time()) + unsigned(getpid()));
        for (int i = 2; i < 6; i++) {
            up[i] = u_char(rand() % 256);
        }
        (void) pc->send(pc, up, sizeof(up));
    }

    // what waited for analyzers never goes
    kwaf_ws_drop_held(w);
    w->closing = 1;
    w->pending = KWAF_WS_PENDING_CLIENT | KWAF_WS_PENDING_UPSTREAM;
    if (w->close_timer) {
        kwaf_ws_add_timer(w->close_timer, KWAF_WS_CLOSE_MS);
    }
}

void kwaf_ws_add_timer(ngx_event_t *ev, ngx_msec_t ms)
{
    ngx_msec_t key = ngx_current_msec + ms;
    if (ev->timer_set) {
        ngx_msec_int_t diff = (ngx_msec_int_t) (key - ev->timer.key);
        if (ngx_abs(diff) < 300) {
            return;
        }
        ngx_del_timer(ev);
    }
    ngx_add_timer(ev, ms);
}

void kwaf_ws_close_timer_handler(ngx_event_t *ev)
{
    auto *r = static_cast<ngx_http_request_t *>(ev->data);
    kwaf_ws_ctx_t *w = ws_ctx(r);
    if (w && w->closing && w->pending != 0) {
        ngx_connection_t *c = r->connection;
        ngx_http_upstream_finalize_request(r, r->upstream, NGX_ERROR);
        ngx_http_run_posted_requests(c);
    }
}

}
