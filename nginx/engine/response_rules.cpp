// Response rules: what the protected server sends back (a WebSocket server
// message in `rprl_body` and the response headers) checked against the
// host's rule entries, with the operand tests of the extended rules.
#include "kwaf_botcheck.h"
#include "rules_util.h"

#include <string_view>

namespace {

using kwaf_rules::eq_nocase;

bool used(const kwaf_erl_cond_t &c)
{
    return c.ops != nullptr && c.ops->nelts > 0;
}

bool used(ngx_array_t *a)
{
    return a != nullptr && a->nelts > 0;
}

kwaf_request_ctx_t *ctx_of(ngx_http_request_t *r)
{
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    return ctx && ctx->magic == KWAF_CTX_MAGIC ? ctx : nullptr;
}

// A test holds only when check_perma_field returns exactly 1; any other return counts as no match.
bool text_test(ngx_http_request_t *r, ngx_array_t *ops, const ngx_str_t &text, bool regex)
{
    return check_perma_field(r, ops, text.len, text.data, regex ? 1 : 0) == 1;
}

// Lengths are compared first, so eq_nocase only ever reads as many bytes as both texts hold; the
// comparison ignores case, so "body" equals "BODY".
bool same_word(const ngx_str_t &a, std::string_view b)
{
    return a.len == b.size() && eq_nocase(a.data, (const u_char *) b.data(), b.size());
}

bool same_word(const ngx_str_t &a, const ngx_str_t &b)
{
    return a.len == b.len && eq_nocase(a.data, b.data, a.len);
}

// Appends a zone name to the zone text of the rule being evaluated
// ("|"-separated); the text only grows while shorter than 2048 bytes and
// holds at most KWAF_RPRL_ZONE_MAX bytes.
void zone_append(kwaf_request_ctx_t *ctx, const u_char *name, size_t len)
{
    ngx_str_t &z = ctx->rprl_zone_text;
    // Only check_response_rules gives the zone text a buffer, and only for block rules, so for
    // other kinds every append is skipped here.
    if (z.data == nullptr || z.len >= KWAF_RPRL_ZONE_MAX) {
        return;
    }
    if (z.len > 0) {
        // A separator goes before every name but the first: "BODY" followed by "HEADERS" gives
        // "BODY|HEADERS", length 12.
        z.data[z.len++] = '|';
    }
    // A name longer than the room left is cut, so the text never passes KWAF_RPRL_ZONE_MAX.
    size_t room = KWAF_RPRL_ZONE_MAX - z.len;
    if (len > room) {
        len = room;
    }
    ngx_memcpy(z.data + z.len, name, len);
    z.len += len;
}

void zone_append(kwaf_request_ctx_t *ctx, std::string_view name)
{
    zone_append(ctx, (const u_char *) name.data(), name.size());
}

// A response whitelist entry that applies covers this rule (or every rule)
// and lists the zone.
bool whitelisted(kwaf_request_ctx_t *ctx, int64_t rule_id, const ngx_str_t &zone)
{
    if (ctx->rprl_wl == nullptr) {
        return false;
    }
    auto **e = static_cast<kwaf_erl_wl_entry_t **>(ctx->rprl_wl->elts);
    for (ngx_uint_t i = 0; i < ctx->rprl_wl->nelts; i++) {
        // An entry with id -1 covers every rule; an entry that lists no zones covers nothing.
        if (e[i] == nullptr || (e[i]->id != rule_id && e[i]->id != -1) || e[i]->zones == nullptr) {
            continue;
        }
        auto *w = static_cast<ngx_str_t *>(e[i]->zones->elts);
        for (ngx_uint_t k = 0; k < e[i]->zones->nelts; k++) {
            if (same_word(w[k], zone)) {
                return true;
            }
        }
    }
    return false;
}

// URL-decoded copy of a header text; out.data == in.data when nothing was
// decoded. false when decoding failed (the header is then not selected).
bool decoded(kwaf_request_ctx_t *ctx, const ngx_str_t &in, ngx_str_t *out)
{
    // Works on a copy because kwaf_decode_passes takes a non-const string; any return of 0 or more
    // counts as success.
    ngx_str_t copy = in;
    return kwaf_decode_passes(&copy, out, &ctx->pool, false) >= 0;
}

void release(kwaf_request_ctx_t *ctx, const ngx_str_t &orig, ngx_str_t &s)
{
    // Only a decoded copy is freed: when data still points at the header's own text, that memory
    // is the request's. Resetting the string makes a second release harmless.
    if (s.data && s.data != orig.data) {
        u_char err = 0;
        kwaf_pfree(s.data, &err, ctx->pool);
    }
    s.data = nullptr;
    s.len = 0;
}

// Walks the response headers: the request's output headers in list order,
// then the extra list; removed headers (hash 0) are passed over.
template <typename Visit>
void each_response_header(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, Visit visit)
{
    // The extra list may be absent, and a list whose last part is null was never set up, so both
    // are passed over.
    ngx_list_t *lists[2] = { &r->headers_out.headers, ctx->resp_headers_extra };
    for (ngx_list_t *l : lists) {
        if (l == nullptr || l->last == nullptr) {
            continue;
        }
        for (ngx_list_part_t *part = &l->part; part; part = part->next) {
            auto *h = static_cast<ngx_table_elt_t *>(part->elts);
            for (ngx_uint_t i = 0; i < part->nelts; i++) {
                if (h[i].hash != 0) {
                    visit(h[i]);
                }
            }
        }
    }
}

// The header test of one element: `select` decides from the decoded name.
template <typename Select>
ngx_int_t header_test(ngx_http_request_t *r, ngx_array_t *ops, ngx_uint_t absent,
    bool named, bool regex, Select select)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    // An absence test holds until a selected named header turns up, so it starts at 1; a presence
    // test starts at 0. Without a context that starting value is the answer.
    ngx_int_t result = absent ? 1 : 0;
    if (ctx == nullptr) {
        return result;
    }
    each_response_header(r, ctx, [&](ngx_table_elt_t &h) {
        ngx_str_t name, value;
        if (!decoded(ctx, h.key, &name)) {
            return;
        }
        if (!select(name)) {
            release(ctx, h.key, name);
            return;
        }
        if (!decoded(ctx, h.value, &value)) {
            release(ctx, h.key, name);
            return;
        }
        // Absence with no name, meaning any header, is never falsified here; absence of a named
        // header fails as soon as one selected header is seen.
        if (absent) {
            if (named) {
                result = 0;
            }
        } else if (used(ops)) {
            if (text_test(r, ops, value, regex)) {
                zone_append(ctx, name.data, name.len);
                result = 1;
            }
        } else if (named) {
            result = 1;
        }
        release(ctx, h.value, value);
        release(ctx, h.key, name);
    });
    return result;
}

ngx_int_t pattern_list(ngx_http_request_t *r, ngx_array_t *list, int64_t rule_id, bool regex)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    // No context or an empty list means no match.
    if (ctx == nullptr || !used(list)) {
        return 0;
    }
    auto *el = static_cast<kwaf_erl_header_t *>(list->elts);
    // The first element's or_flag sets the starting value: 1 for an AND list, 0 for an OR list.
    // Values 1 then 0 under AND give 1&1=1, then 1&0=0.
    ngx_int_t result = el[0].or_flag != 1 ? 1 : 0;

    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        kwaf_erl_header_t &e = el[i];
        ngx_int_t v;

        // A nested list is evaluated with the same rule id and mode, and its result is folded like
        // any element's.
        if (e.nested) {
            v = pattern_list(r, e.nested, rule_id, regex);
        } else if (e.name.len == 0 && e.ops_text.len == 0 && !used(e.ops)) {
            // An element with no name, no operand text and no operands resets the running result
            // to 0 without being folded, so later OR elements can still raise it.
            result = 0;
            continue;
        } else if (e.name.len && whitelisted(ctx, rule_id, e.name)) {
            v = 0;
        } else if (e.name.len == 0 || same_word(e.name, "BODY")) {
            if (text_test(r, e.ops, ctx->rprl_body, regex)) {
                zone_append(ctx, "BODY");
                if (e.name.len == 0 && e.absent == 1) {
                    zone_append(ctx, "HEADERS");
                }
                v = 1;
            } else if (e.name.len) {
                v = 0;
            } else {
                // no zone name: the operands may still hold on a header
                v = regex ? check_perma_pattern_x_field(r, e.ops, e.absent, e.name_rx)
                          : check_perma_pattern_field(r, e.ops, 0, nullptr, e.absent);
            }
        } else {
            // Any other name tests the response headers: by name_rx in regex mode, by the literal
            // name otherwise. A passing absence test records HEADERS as the zone.
            v = regex ? check_perma_pattern_x_field(r, e.ops, e.absent, e.name_rx)
                      : check_perma_pattern_field(r, e.ops, e.name.len, e.name.data, e.absent);
            if (v == 1 && e.absent == 1) {
                zone_append(ctx, "HEADERS");
            }
        }
        // Each element's own flag decides how it joins the running result, so a list can mix OR
        // and AND; it is evaluated strictly left to right.
        result = e.or_flag == 1 ? (result | v) : (result & v);
    }
    return result;
}

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, tag);
}

// The array is made on first use, with room for 4, in the request pool; nullptr when either the
// creation or the push fails.
template <typename T>
T *push(ngx_http_request_t *r, ngx_array_t **a)
{
    if (*a == nullptr) {
        *a = ngx_array_create(r->pool, 4, sizeof(T));
        if (*a == nullptr) {
            return nullptr;
        }
    }
    return static_cast<T *>(ngx_array_push(*a));
}

// The buffer is freed and the string nulled, so zone_append stops writing until the next block
// rule gets a fresh buffer.
void drop_zone_text(kwaf_request_ctx_t *ctx)
{
    if (ctx->rprl_zone_text.data) {
        u_char err = 0;
        kwaf_pfree(ctx->rprl_zone_text.data, &err, ctx->pool);
    }
    ngx_str_null(&ctx->rprl_zone_text);
}

}  // namespace

extern "C" {

// An empty name or HEADERS selects every header; otherwise only headers with that name, ignoring
// case. HEADERS still counts as named, so for an absence test any header at all makes it fail.
ngx_int_t check_perma_pattern_field(ngx_http_request_t *r, ngx_array_t *ops, size_t name_len,
    u_char *name, ngx_uint_t absent)
{
    ngx_str_t want = { name_len, name };
    bool every = name_len == 0 || same_word(want, "HEADERS");
    return header_test(r, ops, absent, name_len > 0, false, [&](const ngx_str_t &n) {
        return every || same_word(n, want);
    });
}

// With no pattern, or the pattern HEADERS, every header is selected. An uncompiled regex selects
// none; otherwise a header is selected when the regex matches its decoded name at least once.
ngx_int_t check_perma_pattern_x_field(ngx_http_request_t *r, ngx_array_t *ops,
    ngx_uint_t absent, ngx_regex_compile_t *name_rx)
{
    bool named = name_rx != nullptr && name_rx->pattern.len > 0;
    bool every = !named || same_word(name_rx->pattern, "HEADERS");
    return header_test(r, ops, absent, named, true, [&](ngx_str_t &n) {
        if (every) {
            return true;
        }
        if (name_rx->regex == nullptr) {
            return false;
        }
        int captures[30];
        return kwaf_regex_exec(name_rx->regex, &n, captures, 30) >= 1;
    });
}

ngx_int_t check_perma_pattern_list(ngx_http_request_t *r, ngx_array_t *list, int64_t rule_id)
{
    return pattern_list(r, list, rule_id, false);
}

ngx_int_t check_perma_pattern_x_list(ngx_http_request_t *r, ngx_array_t *list, int64_t rule_id)
{
    return pattern_list(r, list, rule_id, true);
}

// Returns -1 when no rule of this kind matched or an allocation failed; otherwise it returns the
// index of the last matching rule that was checked. Rules of other kinds are skipped.
ngx_int_t check_response_rules(ngx_http_request_t *r, kwaf_main_conf_t *mcf, void *,
    ngx_uint_t kind)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    if (ctx == nullptr || mcf == nullptr || !used(mcf->rprl_rules)) {
        return -1;
    }
    // Nulled at entry, so the zone text of a non-block pass stays empty.
    ngx_str_null(&ctx->rprl_zone_text);

    auto *rules = static_cast<kwaf_rprl_rule_t *>(mcf->rprl_rules->elts);
    ngx_int_t result = -1;

    for (ngx_uint_t i = 0; i < mcf->rprl_rules->nelts; i++) {
        kwaf_rprl_rule_t &rule = rules[i];
        if ((ngx_uint_t) rule.kind != kind) {
            continue;
        }
        if (kind == KWAF_RPRL_BLOCK) {
            u_char err = 0;
            auto *buf = static_cast<u_char *>(kwaf_pcalloc(KWAF_RPRL_ZONE_BUF, &err, &ctx->pool));
            if (buf == nullptr) {
                alloc_failed(mcf, r, KWAF_RPRL_ZONE_BUF, "rp322");
                return -1;
            }
            ctx->rprl_zone_text.data = buf;
            ctx->rprl_zone_text.len = 0;
        }

        // m starts at 1 and u at false. A block rule with no used condition never fires because u
        // stays false, but a rule of another kind with no conditions matches every time.
        ngx_int_t m = 1;
        bool u = false;
        auto add = [&](bool test) {
            m &= test ? 1 : 0;
            u = true;
        };
        if (used(rule.ip)) {
            add(check_perma_ip_field(r, rule.ip.ops) == 1);
        }
        if (used(rule.port)) {
            add(check_perma_port_field(r, rule.port.ops) == 1);
        }
        if (used(rule.host)) {
            add(check_perma_domain_field(r, rule.host.ops, 0) == 1);
        }
        if (used(rule.url)) {
            add(text_test(r, rule.url.ops, ctx->url_decoded, false));
        }
        if (used(rule.url_x)) {
            add(text_test(r, rule.url_x.ops, ctx->url_decoded, true));
        }
        // Whitelist rules are judged only on ip, port, host and URL; zone conditions do not apply
        // to them.
        if (kind != KWAF_RPRL_WHITELIST) {
            if (used(rule.zones)) {
                add(check_perma_pattern_list(r, rule.zones.ops, rule.id) == 1);
            }
            if (used(rule.zones_x)) {
                add(check_perma_pattern_x_list(r, rule.zones_x.ops, rule.id) == 1);
            }
        }

        if (kind == KWAF_RPRL_BLOCK) {
            if (m == 1 && u) {
                // Hits and zones are pushed in step; if the zone push fails, the hit is popped so
                // both arrays keep the same length.
                auto *hit = push<ngx_uint_t>(r, &ctx->rprl_hits);
                auto *zone = hit ? push<ngx_str_t>(r, &ctx->rprl_zones) : nullptr;
                if (zone == nullptr) {
                    if (hit) {
                        ctx->rprl_hits->nelts--;
                    }
                    alloc_failed(mcf, r, sizeof(ngx_str_t), "rp322");
                    drop_zone_text(ctx);
                    return -1;
                }
                *hit = i;
                *zone = ctx->rprl_zone_text;
                // The buffer now belongs to the zones array, so it is nulled rather than freed.
                ngx_str_null(&ctx->rprl_zone_text);
                result = (ngx_int_t) i;
                // Stops at the first block hit unless the rule or the request has lm set; then
                // every later rule is checked too, and the result is the last hit.
                if (!rule.lm && !ctx->lm) {
                    return result;
                }
            } else {
                drop_zone_text(ctx);
            }
        } else if (m == 1) {
            result = (ngx_int_t) i;
            // The pushed entries point into the rule's own array, not copies. whitelisted() reads
            // rprl_wl, so they apply only to block passes run after this pass.
            if (used(rule.whitelist)) {
                auto *e = static_cast<kwaf_erl_wl_entry_t *>(rule.whitelist.ops->elts);
                for (ngx_uint_t k = 0; k < rule.whitelist.ops->nelts; k++) {
                    auto **slot = push<kwaf_erl_wl_entry_t *>(r, &ctx->rprl_wl);
                    if (slot == nullptr) {
                        alloc_failed(mcf, r, sizeof(void *), "rp322");
                        return -1;
                    }
                    *slot = &e[k];
                }
            }
        }
    }
    return result;
}

}
