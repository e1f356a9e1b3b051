// Server messages against the response rules: the window collects the first
// 16384 bytes of each message-starting frame, the framing is removed, a
// deflated message is inflated, and the rules run on the upgrade request's
// engine context. Server bytes are never held, only dropped on a block.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_botcheck.h"

#include <algorithm>

namespace {

constexpr u_char WS_RSV1 = 0x40;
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

// copies at most n bytes into the window, never past its end
size_t window_put(kwaf_ws_ctx_t *w, const u_char *p, size_t n)
{
    size_t room = size_t(w->resp_buf.end - w->resp_buf.pos);
    size_t take = std::min(n, room);
    ngx_memcpy(w->resp_buf.pos, p, take);
    w->resp_buf.pos += take;
    return take;
}

// the window's text with the rules; NGX_HTTP_FORBIDDEN on a block
ngx_int_t check_message(kwaf_ws_ctx_t *w, ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = w->mcf;
    kwaf_request_ctx_t *e = http_ctx(r);
    ngx_str_t text = { window_len(w), w->resp_buf.start };

    if (w->resp_compressed && w->resp_inflater) {
        ngx_pool_t *saved = kwaf_ws_scratch;
        ngx_pool_t *sp = ngx_create_pool(16384, r->connection->log);
        if (sp == nullptr) {
            return NGX_ERROR;
        }
        kwaf_ws_scratch = sp;
        ngx_int_t irc = kwaf_ws_inflate(r, w->resp_inflater, &text, KWAF_WS_WINDOW * 64,
                                        "wsnp62", "wsnp62");
        size_t keep = std::min<size_t>(text.len, KWAF_WS_WINDOW);
        if (irc == NGX_OK && text.data != w->resp_buf.start) {
            ngx_memcpy(w->resp_buf.start, text.data, keep);
        }
        kwaf_ws_scratch = saved;
        ngx_destroy_pool(sp);
        if (irc != NGX_OK) {
            return NGX_ERROR;
        }
        w->resp_buf.pos = w->resp_buf.start + keep;
        text = { keep, w->resp_buf.start };
    }

    ngx_int_t result = NGX_OK;
    if (e && mcf) {
        ngx_str_t saved_resp = e->response_body, saved_rprl = e->rprl_body;
        e->response_body = text;
        auto *copy = static_cast<u_char *>(ngx_pnalloc(r->pool, text.len + 1));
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
        if (copy) {
            ngx_pfree(r->pool, copy);
        }
        e->response_body = saved_resp;
        e->rprl_body = saved_rprl;
        if (e->state == KWAF_STATE_RESPONSE_RULE) {
            result = NGX_HTTP_FORBIDDEN;
        }
    }

    w->resp_collecting = 0;
    ngx_memzero(w->resp_buf.start, KWAF_WS_WINDOW);
    w->resp_buf.pos = w->resp_buf.start;

    if (result == NGX_HTTP_FORBIDDEN) {
        kwaf_close_connection(KWAF_STATE_RESPONSE_RULE, r);
    }
    return result;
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

// Walks the frames of one server read (n bytes from p). NGX_HTTP_FORBIDDEN
// when a message was blocked (the connection is closing), NGX_ERROR after an
// allocation failure, NGX_OK otherwise.
ngx_int_t kwaf_ws_walk_response(const u_char *p, size_t len, kwaf_ws_ctx_t *w,
    ngx_http_request_t *r)
{
    while (len > 0) {
        if (w->resp_collecting) {
            size_t lack = w->resp_frame_size > window_len(w)
                              ? size_t(w->resp_frame_size - window_len(w)) : 0;
            window_put(w, p, std::min(lack, len));
            if (w->resp_frame_size - w->resp_frame_seen > len) {
                w->resp_frame_seen += len;
                len = 0;
            } else {
                size_t rest = size_t(w->resp_frame_size - w->resp_frame_seen);
                p += rest;
                len -= rest;
                w->resp_frame_seen = w->resp_frame_size;
            }
            if (w->resp_buf.pos == w->resp_buf.end
                || (window_len(w) == w->resp_frame_size && w->resp_fin))
            {
                w->resp_frame_done = 1;
            }

        } else if (w->resp_frame_size > w->resp_frame_seen) {
            size_t pass = std::min<size_t>(len, size_t(w->resp_frame_size - w->resp_frame_seen));
            p += pass;
            len -= pass;
            w->resp_frame_seen += pass;
            continue;

        } else {
            if (kwaf_check_close(p, len) == 0) {
                return NGX_OK;
            }
            int64_t size = kwaf_get_frame_size(len, p);
            if (size <= 0 || size == KWAF_WS_FRAME_INVALID) {
                return NGX_OK;  // a head cut short or not a frame: relayed unchecked
            }
            if (kwaf_check_control(p, len) == 0) {
                // passed over; a cut one is finished at the next read
                w->resp_frame_size = uint64_t(size);
                w->resp_frame_seen = std::min<uint64_t>(uint64_t(size), len);
                p += w->resp_frame_seen;
                len -= size_t(w->resp_frame_seen);
                continue;
            }
            if (kwaf_check_content(p, len) == 0) {
                if ((p[0] & 0x0F) != 0) {
                    return NGX_OK;  // reserved data opcodes: relayed unchecked
                }
                // A continuation is relayed unchecked; its FIN ends the
                // fragmented message, so the next one is checked again.
                if (p[0] & 0x80) {
                    w->resp_fin = 1;
                    w->resp_frame_done = 1;
                }
                w->resp_frame_size = uint64_t(size);
                w->resp_frame_seen = std::min<uint64_t>(uint64_t(size), len);
                p += w->resp_frame_seen;
                len -= size_t(w->resp_frame_seen);
                continue;
            }
            w->resp_frame_size = uint64_t(size);
            w->resp_frame_seen = 0;
            if (!(w->resp_frame_done && w->resp_fin)) {
                continue;  // inside a fragmented message: its bytes are passed
            }
            if (w->resp_buf.start == nullptr) {
                auto *buf = static_cast<u_char *>(ngx_pcalloc(r->pool, WINDOW_ALLOC));
                if (buf == nullptr) {
                    kwaf_log_error("error", "os", w->mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                                   "Kestrova WAF: an error occurred while memory allocation "
                                   "(%uz) at \"%s\"", WINDOW_ALLOC, "wsnp61");
                    return NGX_ERROR;
                }
                w->resp_buf.start = w->resp_buf.pos = buf;
                w->resp_buf.end = buf + KWAF_WS_WINDOW;
            }
            w->resp_buf.pos = w->resp_buf.start;
            w->resp_frame_done = 0;
            w->resp_fin = 0;
            w->resp_compressed = 0;
            w->resp_collecting = 1;
            if (p[0] & WS_RSV1) {
                w->resp_compressed = 1;
            }
            if (p[0] & 0x80) {
                w->resp_fin = 1;
            }
            size_t have = std::min<size_t>(len, size_t(size));
            window_put(w, p, have);
            if (have == size_t(size)) {
                p += have;
                len -= have;
                w->resp_frame_seen = uint64_t(size);
                w->resp_frame_done = 1;
            } else {
                w->resp_frame_seen = len;
                len = 0;
            }
        }

        if (w->resp_collecting && window_len(w) == w->resp_frame_size) {
            ngx_str_t payload;
            const u_char *f = w->resp_buf.start;
            if (kwaf_parse_frame(f, window_len(w), &payload, r) >= 0) {
                ngx_memcpy(w->resp_buf.start, payload.data, payload.len);
                w->resp_buf.pos = w->resp_buf.start + payload.len;
                ngx_pfree(r->pool, payload.data);
            }
        }
        if (w->resp_collecting && w->resp_frame_done) {
            ngx_int_t rc = check_message(w, r);
            if (rc != NGX_OK) {
                return rc;
            }
        }
    }
    return NGX_OK;
}

}
