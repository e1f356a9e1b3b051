// Zone inspection of URL, ARGS and HEADERS: signature hits, learning-mode
// marks, whitelists, scores, then the base64 and UTF-16 re-inspection.
#include "kwaf_engine.h"
#include "kwaf_private.h"
#include "rule_matcher.h"
#include "rules_util.h"

#include <initializer_list>

namespace {

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size,
    const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, site);
}

ngx_array_t *new_hits(ngx_http_request_t *r)
{
    return ngx_array_create(r->pool, 2, sizeof(kwaf_match_t));
}

// WL, RL, LM and output hits of one zone pass (for HEADERS: of one
// header), and a second output for the learning-mode step
struct Work {
    ngx_array_t *wl, *rl, *lm, *out, *next_out;
    kwaf_rules::PassHits<5> hits;

    void fresh(ngx_http_request_t *r)
    {
        ngx_array_t **all[] = { &wl, &rl, &lm, &out, &next_out };
        for (size_t i = 0; i < 5; i++) {
            *all[i] = hits.fresh(i, r->pool);
        }
    }
};

bool has_rules(ngx_array_t *a)
{
    return a != nullptr && a->nelts > 0;
}

// The zone gate: no rules, a rule block already (unless every rule is to be
// reported), a later verdict, or an allowed request.
bool zone_skipped(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_uint_t zi)
{
    return !has_rules(mcf->rl_rules[zi])
           || (ctx->state == KWAF_STATE_RULE && !mcf->log_all_rules)
           || ctx->state > KWAF_STATE_RULE
           || ctx->allowed;
}

bool ensure_hit_list(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (ctx->hit_list) {
        return true;
    }
    static const char *const tags[4] = { "rp83", "rp128", "rp224", "rp242" };
    return kwaf_create_hit_arrays(mcf, ctx, r, tags, true) == NGX_OK;
}

// Lets LM, extended WL and WL act on the RL hits of w and scores what is
// left into tree (made by get_tree when something is left). Hits found by
// match(rules, into).
template <typename Match, typename GetTree>
ngx_int_t judge(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_uint_t zi, uint64_t zone, Work &w, Match match, GetTree get_tree)
{
    if (has_rules(mcf->lm_rules[zi])) {
        match(mcf->lm_rules[zi], w.lm);
        if (w.lm->nelts) {
            apply_lm_entries(mcf, r, w.lm, w.rl, w.out);
            w.rl = w.out;
            w.out = w.next_out;
        }
    }
    if (has_rules(mcf->wl_rules[zi])) {
        match(mcf->wl_rules[zi], w.wl);
    }
    if (ctx->erl_wl > 0) {
        apply_erl_wl_entries(mcf, r, ctx, w.rl, zone, w.out);
        w.rl = w.out;
    }
    ngx_int_t n = apply_wl_entries(mcf, r, w.wl, w.rl, ctx->hit_list);
    if (n > 0) {
        kwaf_score_tree_t *tree = get_tree();
        if (tree == nullptr) {
            return NGX_ERROR;
        }
        check_scores(mcf, ctx, (ngx_uint_t) n, r, tree);
    }
    return NGX_OK;
}

typedef ngx_int_t (*b64_pt)(kwaf_main_conf_t *, ngx_http_request_t *, kwaf_request_ctx_t *,
    ngx_str_t *);

ngx_int_t value_zone(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_uint_t zi, uint64_t zone, ngx_str_t *subject, ngx_str_t *decoded,
    kwaf_score_tree_t *tree, bool b64_on, b64_pt b64, b64_pt u16)
{
    if (zone_skipped(mcf, ctx, zi)) {
        return NGX_DECLINED;
    }
    if (!ensure_hit_list(mcf, ctx, r)) {
        return NGX_ERROR;
    }
    Work w;
    w.fresh(r);
    remove_non_printable(r, subject, 1);
    get_rule_entries(subject, mcf->rl_rules[zi], w.rl, zone, r, mcf, nullptr);

    if (w.rl->nelts) {
        auto match = [&](ngx_array_t *rules, ngx_array_t *into) {
            get_rule_entries(subject, rules, into, zone, r, mcf, nullptr);
        };
        if (judge(mcf, ctx, r, zi, zone, w, match, [&] { return tree; }) != NGX_OK) {
            return NGX_ERROR;
        }
    }

    if (ctx->state || ctx->zeq_send == 1) {
        return ctx->allowed;
    }
    if (b64_on && !(ctx->b64_off & (int64_t) zone)) {
        if (b64(mcf, r, ctx, decoded) == 0) {
            ctx->zeq_send = 1;
            return ctx->allowed;
        }
    }
    if (ctx->b64_hits_found) {
        return ctx->allowed;
    }
    if (u16(mcf, r, ctx, decoded) == 0) {
        ctx->zeq_send = 1;
    }
    return ctx->allowed;
}

// whether a header value may hold a \u00XX escape (one needs a backslash
// and six bytes): without one its UTF-16 re-inspection finds nothing
bool may_hold_u16(const ngx_str_t &v)
{
    return v.data != nullptr && v.len >= 6 && kwaf_rules::has_byte(v.data, v.len, '\\');
}

bool tree_reaches(kwaf_score_tree_t *t, int64_t threshold)
{
    ngx_rbtree_node_t *sentinel = t->tree.sentinel;
    if (t->tree.root == sentinel) {
        return false;
    }
    for (ngx_rbtree_node_t *n = ngx_rbtree_min(t->tree.root, sentinel); n;
         n = ngx_rbtree_next(&t->tree, n))
    {
        if (reinterpret_cast<kwaf_score_node_t *>(n)->total >= threshold) {
            return true;
        }
    }
    return false;
}

// A header name or value as the rules see it: decoded, then cleaned. The
// text is a block of its own only when decoding or cleaning changes it
// (the header itself is what the upstream gets); false after a failure.
bool header_text(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *raw, ngx_str_t *out, const char *site)
{
    // a text with nothing to decode or clean is the header itself
    if (kwaf_text_plain(raw->data, raw->len)) {
        *out = *raw;
        return true;
    }
    kwaf_decode_passes(raw, out, &ctx->pool, false);
    if (out->data == raw->data && kwaf_clean_needed(raw->data, raw->len)) {
        u_char err = 0;
        auto *d = static_cast<u_char *>(kwaf_palloc(raw->len + 1, &err, &ctx->pool));
        if (d == nullptr) {
            alloc_failed(mcf, r, raw->len + 1, site);
            return false;
        }
        ngx_memcpy(d, raw->data, raw->len);
        d[raw->len] = '\0';
        out->data = d;
    }
    if (out->data != raw->data) {
        remove_non_printable(r, out, 1);
    }
    return true;
}

// The value of a gRPC call's binary metadata as its service gets it: the
// bytes its base64 stands for (a value that is not base64 stays as it is:
// the gate refuses such a call, or learning mode lets it through).
bool bin_value(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *raw, ngx_str_t *out)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(raw->len + 1, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, r, raw->len + 1, "rp318");
        return false;
    }
    ssize_t n = kwaf_bin_metadata_decode(raw->data, raw->len, d);
    if (n < 0) {
        kwaf_pfree(d, &err, ctx->pool);
        *out = *raw;
        return true;
    }
    d[n] = '\0';
    *out = { (size_t) n, d };
    return true;
}

// The headers of a request in turn, each with the rules of the RL array's
// matcher that may hit it. Those are found for several headers in one scan
// (kwaf_mm::scan_each): a header's text is made as before, and the headers
// after it that need neither decoding nor cleaning (whose text is the header
// as nginx keeps it, made without a copy, a failure or a log line) join its
// scan. A header that needs a copy starts the next scan once the ones before
// it are done, so what is logged comes in the same order as ever. In a gRPC
// call (binary) a value of binary metadata is matched decoded.
class HeaderWalk {
public:
    HeaderWalk(ngx_http_request_t *r, kwaf_mm::Matcher *mm, bool binary)
        : part_(&r->headers_in.headers.part), mm_(mm), binary_(binary)
    {
        if (mm_) {
            words_ = kwaf_mm::words(mm_);
            cap_ = (unsigned) ngx_min((ngx_uint_t) kwaf_mm::kEachMax, kBits / words_);
        }
    }

    // The next header, its text (decoded, cleaned) and the matcher's rules
    // for it (NULL without a matcher). False at the end; *failed after a
    // failure.
    bool next(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
        ngx_table_elt_t **h, ngx_str_t *name, ngx_str_t *value, const uint64_t **whole,
        const uint64_t **named, bool *failed)
    {
        *failed = false;
        while (part_ && at_ >= part_->nelts) {
            part_ = part_->next;
            at_ = 0;
        }
        if (part_ == nullptr) {
            return false;
        }
        *h = static_cast<ngx_table_elt_t *>(part_->elts) + at_++;
        *whole = *named = nullptr;
        if (got_ < n_) {
            *name = pieces_[got_ * 3];
            *value = pieces_[got_ * 3 + 2];
        } else {
            ngx_str_t raw = (*h)->value;
            if (!header_text(mcf, ctx, r, &(*h)->key, name, "rp317")
                || (bin(**h) && !bin_value(mcf, ctx, r, &(*h)->value, &raw))
                || !header_text(mcf, ctx, r, &raw, value, "rp318"))
            {
                *failed = true;
                return false;
            }
            if (mm_ == nullptr) {
                return true;
            }
            gather(*name, *value);
        }
        *whole = whole_ + got_ * words_;
        *named = named_ + got_ * words_;
        got_++;
        return true;
    }

private:
    static constexpr ngx_uint_t kBits = 256;

    void add(const ngx_str_t &name, const ngx_str_t &value)
    {
        static const ngx_str_t colon = ngx_string(": ");
        pieces_[n_ * 3] = name;
        pieces_[n_ * 3 + 1] = colon;
        pieces_[n_ * 3 + 2] = value;
        values_[n_++] = value;
    }

    // the header just made and the ones after it that need no copy
    void gather(const ngx_str_t &name, const ngx_str_t &value)
    {
        n_ = got_ = 0;
        add(name, value);
        ngx_list_part_t *p = part_;
        ngx_uint_t i = at_;
        while (n_ < cap_) {
            while (p && i >= p->nelts) {
                p = p->next;
                i = 0;
            }
            if (p == nullptr) {
                break;
            }
            ngx_table_elt_t *h = static_cast<ngx_table_elt_t *>(p->elts) + i++;
            if (!in_place(h->key) || !in_place(h->value) || bin(*h)) {
                break;
            }
            add(h->key, h->value);
        }
        kwaf_mm::scan_each(mm_, kwaf_mm::kHeader, pieces_, 3, n_, whole_);
        kwaf_mm::scan_each(mm_, kwaf_mm::kNamed, values_, 1, n_, named_);
    }

    bool bin(const ngx_table_elt_t &h) const
    {
        return binary_ && kwaf_bin_metadata_name(h.key.data, h.key.len);
    }

    // a header's text is the header itself (see header_text)
    static bool in_place(const ngx_str_t &s)
    {
        return kwaf_text_plain(s.data, s.len)
               || (!kwaf_url_escape_in(s.data, s.len) && !kwaf_clean_needed(s.data, s.len));
    }

    ngx_list_part_t *part_;
    ngx_uint_t at_ = 0;
    kwaf_mm::Matcher *mm_;
    bool binary_;
    ngx_uint_t words_ = 0;
    unsigned cap_ = 0, n_ = 0, got_ = 0;
    ngx_str_t pieces_[kwaf_mm::kEachMax * 3];
    ngx_str_t values_[kwaf_mm::kEachMax];
    uint64_t whole_[kBits], named_[kBits];
};

}  // namespace

extern "C" {

ngx_int_t kwaf_create_hit_arrays(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, const char *const tags[4], bool keep)
{
    ngx_array_t **arrays[4] = { &ctx->hit_list, &ctx->hits_b64, &ctx->hits_u16, &ctx->hits_aux };
    for (int i = 0; i < 4; i++) {
        if (keep && *arrays[i]) {
            continue;
        }
        *arrays[i] = new_hits(r);
        if (*arrays[i] == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), tags[i]);
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

ngx_int_t kwaf_decode_passes(ngx_str_t *in, ngx_str_t *out, kwaf_pool_t **pool, bool in_owned)
{
    ngx_str_t cur = *in;
    bool owned = in_owned;
    ngx_int_t changed = 0;
    ngx_int_t rc = 0;

    for (int pass = 0; pass < KWAF_DECODE_PASSES; pass++) {
        ngx_str_t next = { 0, nullptr };
        if (url_decoder(&next, &cur, pool) == nullptr) {
            rc = -1;
            break;
        }
        if (next.data == cur.data) {
            break;          // nothing left to decode
        }
        if (owned && cur.data) {
            u_char err = 0;
            kwaf_pfree(cur.data, &err, *pool);
        }
        cur = next;
        owned = true;
        changed++;
    }
    *out = cur;
    return rc ? rc : changed;
}

ngx_int_t url_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    return value_zone(mcf, ctx, r, KWAF_ZI_URL, KWAF_ZONE_URL, &ctx->uri_copy,
                      &ctx->url_decoded, &ctx->score_url, mcf->b64_url_on != 0,
                      kwaf_base64_decode_url, kwaf_utf16_decode_url);
}

ngx_int_t args_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    return value_zone(mcf, ctx, r, KWAF_ZI_ARGS, KWAF_ZONE_ARGS, &ctx->args_copy,
                      &ctx->args_decoded, &ctx->score_args, mcf->b64_args_on != 0,
                      kwaf_base64_decode_args, kwaf_utf16_decode_args);
}

ngx_int_t headers_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (zone_skipped(mcf, ctx, KWAF_ZI_HEADERS)) {
        return NGX_DECLINED;
    }
    if (!ensure_hit_list(mcf, ctx, r)) {
        return NGX_ERROR;
    }
    ngx_array_t *rl_rules = mcf->rl_rules[KWAF_ZI_HEADERS];
    Work w;

    kwaf_mm::Matcher *mm = rl_rules ? kwaf_engine_matcher(rl_rules) : nullptr;
    HeaderWalk walk(r, mm, ctx->request_type == KWAF_REQ_GRPC);
    ngx_table_elt_t *h;
    ngx_str_t name, value;
    const uint64_t *whole, *named;
    bool failed;
    // arrays nothing was put in stay fresh for the next header
    bool fresh = false;
    while (walk.next(mcf, ctx, r, &h, &name, &value, &whole, &named, &failed)) {
        if (!fresh) {
            w.fresh(r);
            fresh = true;
        }
        ngx_int_t found = rl_rules ? kwaf_rule_kv_entries_with(&name, &value, rl_rules, w.rl,
                                                               KWAF_ZONE_HEADERS, r, mcf, mm,
                                                               whole, named)
                                   : 0;
        fresh = found == 0;
        if (found > 0) {
            auto match = [&](ngx_array_t *rules, ngx_array_t *into) {
                get_rule_kv_entries(&name, &value, rules, into, KWAF_ZONE_HEADERS, r, mcf);
            };
            kwaf_score_tree_t *overflow = nullptr;
            auto tree = [&]() -> kwaf_score_tree_t * {
                auto *t = static_cast<kwaf_score_tree_t *>(
                    ngx_pcalloc(r->pool, sizeof(kwaf_score_tree_t)));
                if (t == nullptr) {
                    alloc_failed(mcf, r, sizeof(kwaf_score_tree_t), "rp306");
                    return nullptr;
                }
                // past the table the header is still scored and judged
                if (ctx->score_headers_n < KWAF_SCORE_HEADERS_MAX) {
                    ctx->score_headers[ctx->score_headers_n++] = t;
                } else {
                    overflow = t;
                }
                return t;
            };
            if (judge(mcf, ctx, r, KWAF_ZI_HEADERS, KWAF_ZONE_HEADERS, w, match, tree)
                != NGX_OK)
            {
                return NGX_ERROR;
            }
            // the last slot keeps the latest such header that reached a
            // block, so its rule lines are still printed
            if (overflow && tree_reaches(overflow, mcf->total_block_score)) {
                ctx->score_headers[KWAF_SCORE_HEADERS_MAX - 1] = overflow;
            }
        }

        // re-inspection of this header
        if (ctx->state || ctx->zeq_send == 1) {
            continue;
        }
        bool cookie = h->key.len >= 6
                      && kwaf_rules::eq_nocase(h->key.data, (const u_char *) "Cookie", 6);
        bool b64_on = cookie ? mcf->b64_cookie_on == 1 : mcf->b64_headers_on == 1;
        if (b64_on && !(ctx->b64_off & KWAF_ZONE_HEADERS)) {
            ngx_int_t rc = cookie
                ? kwaf_base64_decode_cookie(mcf, r, ctx, &value)
                : kwaf_base64_decode_other_headers(mcf, r, ctx, &name, &value);
            if (rc == 0) {
                ctx->zeq_send = 1;
                continue;
            }
        }
        if (ctx->b64_hits_found || !may_hold_u16(value)) {
            continue;
        }
        ngx_int_t rc = cookie
            ? kwaf_utf16_decode_cookie(mcf, r, ctx, &value)
            : kwaf_utf16_decode_other_headers(mcf, r, ctx, &name, &value);
        if (rc == 0) {
            ctx->zeq_send = 1;
        }
    }
    return failed ? NGX_ERROR : ctx->allowed;
}

}  // extern "C"
