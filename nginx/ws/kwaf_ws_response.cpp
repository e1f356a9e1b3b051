// Server messages against the response rules: the window collects the first
// 16384 bytes of each message's text (unframed, unmasked, inflated), and the
// rules run on the upgrade request's engine context. Server bytes are never
// held, only dropped on a block.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_botcheck.h"

#include <algorithm>

namespace {

constexpr size_t WINDOW_ALLOC = KWAF_WS_WINDOW + 5;  // deflate tail and NUL

kwaf_request_ctx_t *http_ctx(ngx_http_request_t *r)
{
    if (ngx_http_waf_module.ctx_index == NGX_MODULE_UNSET_INDEX || r->ctx == nullptr) {
        return nullptr;
    }
    return static_cast<kwaf_request_ctx_t *>(r->ctx[ngx_http_waf_module.ctx_index]);
}

size_t window_len(const kwaf_ws_ctx_t *w)
{
    return size_t(w->resp_buf.pos - w->resp_buf.start);
}

// the window's text with the rules; NGX_HTTP_FORBIDDEN on a block
ngx_int_t check_message(kwaf_ws_ctx_t *w, ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *e = http_ctx(r);
    ngx_str_t text = { window_len(w), w->resp_buf.start };

    ngx_int_t result = NGX_OK;
    if (e && mcf) {
        ngx_str_t saved_resp = e->response_body, saved_rprl = e->rprl_body;
        e->response_body = text;
        // not from the request pool: a long-lived connection checks many
        auto *copy = static_cast<u_char *>(ngx_alloc(text.len + 1, r->connection->log));
        if (copy) {
            ngx_memcpy(copy, text.data, text.len);
            copy[text.len] = '\0';
        }
        e->rprl_body = { copy ? text.len : 0, copy };
        kwaf_clear_response(r);
        e->request_type = KWAF_REQ_WS;

        check_response_rules(r, mcf, nullptr, KWAF_RPRL_WHITELIST);
        ngx_int_t rc = check_response_rules(r, mcf, nullptr, KWAF_RPRL_BLOCK);

        if (rc >= 0 && e->rprl_hits && e->rprl_hits->nelts && mcf->rprl_rules) {
            bool exempt = true;
            auto *hits = static_cast<ngx_uint_t *>(e->rprl_hits->elts);
            auto *rules = static_cast<kwaf_rprl_rule_t *>(mcf->rprl_rules->elts);
            for (ngx_uint_t i = 0; i < e->rprl_hits->nelts; i++) {
                if (hits[i] >= mcf->rprl_rules->nelts) {
                    continue;
                }
                kwaf_rprl_rule_t *rule = &rules[hits[i]];
                bool lm = e->lm || rule->lm || w->resp_lm;
                kwaf_log_error("info", "analysis", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               rule->id > 99999
                                   ? "Kestrova WAF: the response to request %V blocked%s by %d RPRL ID"
                                   : "Kestrova WAF: the response to request %V blocked%s by %d cRPRL ID",
                               &e->request_id, lm ? " (LM)" : "", (int) rule->id);
                exempt = exempt && rule->counter_exempt;
                if (!lm) {
                    e->state = KWAF_STATE_RESPONSE_RULE;
                }
                if (rule->event == 1) {
                    int64_t saved_lm = e->lm;
                    if (w->resp_lm) {
                        e->lm = 1;
                    }
                    build_jsn_log_rprl(rule, r, e, mcf, KWAF_STATE_RESPONSE_RULE, i);
                    e->lm = saved_lm;
                }
            }
            if (!exempt && e->state == KWAF_STATE_RESPONSE_RULE) {
                ngx_http_waf_limit_counter_increment(mcf, e, r);
            }
        }

        kwaf_clear_response(r);
        ngx_free(copy);
        e->response_body = saved_resp;
        e->rprl_body = saved_rprl;
        if (e->state == KWAF_STATE_RESPONSE_RULE) {
            result = NGX_HTTP_FORBIDDEN;
        }
    }

    w->resp_collecting = 0;
    ngx_memzero(w->resp_buf.start, KWAF_WS_WINDOW);
    w->resp_buf.pos = w->resp_buf.start;
    return result;
}

size_t head_size(const u_char *h)
{
    size_t n = 2;
    switch (h[1] & 0x7f) {
    case 126:
        n += 2;
        break;
    case 127:
        n += 8;
        break;
    }
    return (h[1] & 0x80) ? n + 4 : n;
}

uint64_t payload_len(const u_char *h)
{
    switch (h[1] & 0x7f) {
    case 126:
        return (uint64_t(h[2]) << 8) | h[3];
    case 127: {
        uint64_t v = 0;
        for (int i = 2; i < 10; i++) {
            v = (v << 8) | h[i];
        }
        return v;
    }
    default:
        return h[1] & 0x7f;
    }
}

// The next payload bytes of the message (at `off` in its frame's payload):
// unmasked, through the stream when compressed, into the window while the
// message is collected. A compressed message is read to its end even past
// the window, so the stream stays as the client's.
ngx_int_t take_payload(kwaf_ws_ctx_t *w, const u_char *p, size_t n, uint64_t off)
{
    if (!w->resp_collecting && !w->resp_compressed) {
        return NGX_OK;  // checked already, and no stream to keep
    }
    kwaf_ws_text_t out = { w->resp_buf.pos, 0,
                           w->resp_collecting ? size_t(w->resp_buf.end - w->resp_buf.pos) : 0,
                           0, nullptr };
    out.limit = out.cap;
    u_char tmp[4096];
    while (n > 0) {
        size_t k = n;
        const u_char *src = p;
        if (w->resp_masked) {
            k = std::min(n, sizeof(tmp));
            for (size_t i = 0; i < k; i++) {
                tmp[i] = p[i] ^ w->resp_key[(off + i) & 3];
            }
            src = tmp;
        }
        if (w->resp_compressed) {
            if (kwaf_ws_inflate_feed(w->resp_inflater, src, k, 0, &out)
                == KWAF_WS_INFLATE_NOMEM)
            {
                return NGX_ERROR;
            }
            // bad data: the client fails the connection on it; what came
            // out before is checked
        } else {
            kwaf_ws_text_put(&out, src, k);
        }
        p += k;
        n -= k;
        off += k;
    }
    w->resp_buf.pos += out.len;
    return NGX_OK;
}

}  // namespace

extern "C" {

void kwaf_clear_response(ngx_http_request_t *r)
{
    kwaf_request_ctx_t *e = http_ctx(r);
    if (e == nullptr) {
        return;
    }
    if (e->rprl_hits && e->rprl_hits->nelts) {
        if (e->rprl_zones) {
            u_char err = 0;
            auto *z = static_cast<ngx_str_t *>(e->rprl_zones->elts);
            for (ngx_uint_t i = 0; i < e->rprl_zones->nelts; i++) {
                if (z[i].data) {
                    kwaf_pfree(z[i].data, &err, e->pool);
                }
                ngx_str_null(&z[i]);
            }
            e->rprl_zones->nelts = 0;
        }
        e->rprl_hits->nelts = 0;
    }
    if (e->rprl_wl && e->rprl_wl->nelts) {
        e->rprl_wl->nelts = 0;
    }
}

// Walks the frames of one server read. Every frame header is read, also one
// cut by the end of a read; the text of each message -- its frames joined,
// unmasked and, under permessage-deflate, inflated in the connection's
// stream -- fills the window, which is checked when it is full or when the
// message ends.
ngx_int_t kwaf_ws_walk_response(const u_char *p0, size_t len, kwaf_ws_ctx_t *w,
    ngx_http_request_t *r, size_t *at)
{
    const u_char *p = p0;
    auto check = [&]() -> ngx_int_t {
        *at = size_t(p - p0);
        return check_message(w, r);
    };

    while (len > 0 && !w->resp_closed) {
        if (w->resp_head_len == 0 && w->resp_frame_seen < w->resp_frame_size) {
            // inside a frame's payload
            size_t k = size_t(std::min<uint64_t>(len, w->resp_frame_size - w->resp_frame_seen));
            if (w->resp_data && take_payload(w, p, k, w->resp_frame_seen - w->resp_head_size)
                                    != NGX_OK)
            {
                return NGX_ERROR;
            }
            p += k;
            len -= k;
            w->resp_frame_seen += k;
            w->resp_msg_raw += k;
            if (w->resp_collecting && w->resp_buf.pos == w->resp_buf.end) {
                ngx_int_t rc = check();
                if (rc != NGX_OK) {
                    return rc;
                }
            }
            if (w->resp_frame_seen < w->resp_frame_size) {
                continue;
            }

        } else {
            // a frame header, perhaps in pieces
            size_t need = w->resp_head_len < 2 ? 2 : head_size(w->resp_head);
            size_t k = std::min(len, need - w->resp_head_len);
            ngx_memcpy(w->resp_head + w->resp_head_len, p, k);
            w->resp_head_len += uint8_t(k);
            p += k;
            len -= k;
            w->resp_msg_raw += k;
            if (w->resp_head_len < 2 || w->resp_head_len < head_size(w->resp_head)) {
                continue;
            }

            const u_char *h = w->resp_head;
            size_t hs = head_size(h);
            unsigned op = h[0] & 0x0f;
            bool fin = h[0] & 0x80;
            w->resp_head_len = 0;
            w->resp_head_size = uint8_t(hs);
            w->resp_frame_size = hs + payload_len(h);
            w->resp_frame_seen = hs;
            w->resp_masked = (h[1] & 0x80) != 0;
            if (w->resp_masked) {
                ngx_memcpy(w->resp_key, h + hs - 4, 4);
            }

            if (op & 0x08) {
                w->resp_data = 0;
                if (op == 0x08 && fin) {
                    // the server is done; the client reads nothing after this
                    w->resp_closed = 1;
                    return NGX_OK;
                }
            } else if (op == 1 || op == 2) {
                if (w->resp_buf.start == nullptr) {
                    auto *buf = static_cast<u_char *>(ngx_pcalloc(r->pool, WINDOW_ALLOC));
                    if (buf == nullptr) {
                        kwaf_log_error("error", "os", kwaf_get_mcf(r), 0, NGX_LOG_ERR, r->connection->log,
                                       0, "Kestrova WAF: an error occurred while memory "
                                       "allocation (%uz) at \"%s\"", WINDOW_ALLOC, "wsnp61");
                        return NGX_ERROR;
                    }
                    w->resp_buf.start = w->resp_buf.pos = buf;
                    w->resp_buf.end = buf + KWAF_WS_WINDOW;
                }
                w->resp_buf.pos = w->resp_buf.start;
                w->resp_data = 1;
                w->resp_fin = fin;
                w->resp_collecting = 1;
                w->resp_msg_raw = hs;
                w->resp_compressed = (h[0] & 0x40) && w->deflate && w->resp_inflater;
                if (w->resp_compressed) {
                    kwaf_ws_inflate_begin(w->resp_inflater);
                }
            } else if (op == 0 && !w->resp_fin) {
                w->resp_data = 1;
                w->resp_fin = fin;
            } else {
                // a continuation outside a message, a reserved opcode: the
                // client fails on it; relayed unchecked
                w->resp_data = 0;
            }
            if (w->resp_frame_seen < w->resp_frame_size) {
                continue;
            }
        }

        // a frame ended
        if (w->resp_data && w->resp_fin) {
            w->resp_data = 0;
            if (w->resp_compressed) {
                kwaf_ws_text_t out = { w->resp_buf.pos, 0,
                                       w->resp_collecting
                                           ? size_t(w->resp_buf.end - w->resp_buf.pos) : 0,
                                       0, nullptr };
                out.limit = out.cap;
                if (kwaf_ws_inflate_feed(w->resp_inflater, nullptr, 0, 1, &out)
                    == KWAF_WS_INFLATE_NOMEM)
                {
                    return NGX_ERROR;
                }
                w->resp_buf.pos += out.len;
            }
            if (w->resp_collecting) {
                ngx_int_t rc = check();
                if (rc != NGX_OK) {
                    return rc;
                }
            }
        }
    }
    return NGX_OK;
}

}
