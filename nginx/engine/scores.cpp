// Whitelists, learning mode and scores: which signature hits survive, how
// much they weigh per score tag, and the rule lines of a score tree.
#include "kwaf_engine.h"
#include "rules_util.h"

#include <cstring>

namespace {

using kwaf_rules::eq_nocase;

// Logs the engine's allocation-failure line at error level in the "os" category, using the
// request's connection log when a request is given and the cycle log otherwise.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size,
    const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR,
                             r ? r->connection->log : ngx_cycle->log, size, site);
}

// "log_all_rules" lines are limited to the configured host ("" or "*" = all)
bool log_all_applies(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    // With log_all_rules off, no "applied" line is ever logged.
    if (!mcf->log_all_rules) {
        return false;
    }
    ngx_str_t *h = &mcf->log_all_host;
    // An empty host, or one that check_asterisk accepts, puts every request in scope.
    if (h->len == 0 || check_asterisk(h->data, h->len)) {
        return true;
    }
    // Otherwise the request needs a non-empty server name that strcmpdomain finds equal to the
    // configured host.
    ngx_str_t *server = kwaf_request_server_name(r);
    return server && server->len
           && strcmpdomain(h->data, h->len, server->data, server->len) == 0;
}

// Tolerates a null array, so a missing hit list reads as no hits.
kwaf_match_t *hits_of(ngx_array_t *a)
{
    return a ? static_cast<kwaf_match_t *>(a->elts) : nullptr;
}

// A null array counts as zero hits, so loops over it run no times.
ngx_uint_t count_of(ngx_array_t *a)
{
    return a ? a->nelts : 0;
}

// h's name must be no longer than w's and equal to it over h's length, in any case. For example, h
// "X-A" is covered by w "x-a-b", and an empty h name is covered by any w.
bool same_name(const kwaf_match_t *h, const kwaf_match_t *w)
{
    // compared over h's name length, as the names were copied
    return h->header_name.len <= w->header_name.len
           && (h->header_name.len == 0
               || eq_nocase(h->header_name.data, w->header_name.data, h->header_name.len));
}

// How a list hit covers a signature hit; by_id and by_range lead to different name tests in
// passed_over.
enum class Cover { none, by_id, by_range };

// Does list hit w cover signature hit h (by id, or by range)?
Cover covers(const kwaf_match_t *w, const kwaf_match_t *h)
{
    // A hit without a rule neither covers nor is covered.
    if (w->rule == nullptr || h->rule == nullptr) {
        return Cover::none;
    }
    // The id test runs before the range test, so a matching or wildcard id gives by_id even when
    // the spans differ.
    if (w->rule->id == h->rule->id || w->rule->id == KWAF_RULE_ANY) {
        return Cover::by_id;
    }
    // The signature hit's span must lie within the list hit's span. For example, w 10..40 covers h
    // 12..20 but not h 5..20.
    if (h->start >= w->start && h->end <= w->end) {
        return Cover::by_range;
    }
    return Cover::none;
}

// ---- argument names of named list rules ------------------------------------------
//
// ARGS and form-body hits are found in the zone's whole text, where a rule
// hits once, at its first occurrence, and the hit does not know its
// argument. A list rule that names arguments ($ARGS_VAR:q, $BODY_VAR:q)
// covers such a hit only when its rule finds nothing in the rest of the
// text: the raw text split at its own '&' (a decoded %26 never splits), the
// named arguments left out, then decoded and cleaned as the zone's text is.
// A hit that carries its argument's name (a multipart part) is judged by
// that name. Any other hit (re-inspected text, a JSON body, a WebSocket
// message) has no argument name, and the named list rule never covers it.

bool names_zone(const kwaf_rule_t *w, uint64_t zone)
{
    // Callers must check that named_targets is non-null first, as passed_over does.
    auto *t = static_cast<kwaf_rule_target_t *>(w->named_targets->elts);
    for (ngx_uint_t i = 0; i < w->named_targets->nelts; i++) {
        if (t[i].zone == zone && t[i].kind == KWAF_TARGET_NAMED) {
            return true;
        }
    }
    return false;
}

// is name one of w's targets of zone? Plain targets compare as header names
// do (same length, any case); the _X forms are regular expressions
bool name_listed(const kwaf_rule_t *w, uint64_t zone, ngx_str_t *name)
{
    // Skips targets of other zones, targets that are not named, and targets without text.
    auto *t = static_cast<kwaf_rule_target_t *>(w->named_targets->elts);
    for (ngx_uint_t i = 0; i < w->named_targets->nelts; i++) {
        if (t[i].zone != zone || t[i].kind != KWAF_TARGET_NAMED || t[i].text == nullptr) {
            continue;
        }
        // A regex target needs a compiled expression and a non-empty name; get_cus_entry returning
        // 0 counts as a match.
        if (t[i].regex) {
            if (t[i].rx && name->len && get_cus_entry(name, &t[i]) == 0) {
                return true;
            }
        } else if (t[i].text->len == name->len
                   && eq_nocase(t[i].text->data, name->data, name->len))
        {
            return true;
        }
    }
    return false;
}

// Only the prefix is compared, so a Content-Type with parameters after the form type, such as ";
// charset=utf-8", still counts as a form.
bool form_body(ngx_http_request_t *r)
{
    static const char form[] = "application/x-www-form-urlencoded";
    ngx_table_elt_t *ct = r->headers_in.content_type;
    return ct && ct->value.len >= sizeof(form) - 1
           && eq_nocase(ct->value.data, (const u_char *) form, sizeof(form) - 1);
}

// The raw text whose prepared form the whole-text hit h was found in, or
// false when h was found elsewhere.
bool raw_of(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, const kwaf_match_t *h,
    ngx_str_t *raw)
{
    // Without text, a hit cannot be traced back to a raw text.
    if (h->text.data == nullptr) {
        return false;
    }
    // Identity, not content, ties the hit to the query: its text pointer must be the prepared args
    // copy itself.
    if (h->zone == KWAF_ZONE_ARGS && h->text.data == ctx->args_copy.data) {
        *raw = ctx->args_raw;
        return true;
    }
    // A body hit counts only for a generic request whose text is the prepared body and whose
    // Content-Type is a form; its raw text is zeq_body.
    if (h->zone == KWAF_ZONE_BODY && ctx->request_type == KWAF_REQ_GENERIC
        && h->text.data == ctx->body.data && form_body(r))
    {
        *raw = ctx->zeq_body;
        return true;
    }
    return false;
}

// The rest texts of one whitelist pass, made once per list rule and zone.
class NamedRest {
public:
    // The context is looked up lazily, on the first hit that needs a rest text.
    explicit NamedRest(ngx_http_request_t *r) : r_(r) {}

    // Frees each cached rest text. ctx_ is always set once an entry exists, because make allocates
    // from it.
    ~NamedRest()
    {
        u_char err = 0;
        for (ngx_uint_t i = 0; i < n_; i++) {
            if (made_[i].text.data) {
                kwaf_pfree(made_[i].text.data, &err, ctx_->pool);
            }
        }
    }

    // Does the named list rule w leave hit h to be removed or marked?
    bool covers(const kwaf_rule_t *w, const kwaf_match_t *h)
    {
        // A hit that carries its argument name is judged by that name alone, with no rest text
        // built.
        if (h->arg_name.len) {
            ngx_str_t name = h->arg_name;
            return name_listed(w, h->zone, &name);
        }
        // The request context is fetched at most once, and only when the request has module
        // contexts.
        if (ctx_ == nullptr && r_ && r_->ctx) {
            ctx_ = kwaf_get_ctx(r_);
        }
        ngx_str_t raw;
        // A hit not found in a whole ARGS or form-body text cannot be covered by a named list
        // rule.
        if (ctx_ == nullptr || !raw_of(ctx_, r_, h, &raw)) {
            return false;
        }
        // Covered only when a rest text could be built and h's rule finds nothing in it. A failure
        // to build the rest leaves the hit uncovered.
        ngx_str_t *rest = rest_of(w, h->zone, raw);
        return rest != nullptr && !hits(h->rule, rest, h->zone);
    }

private:
    // One cached rest text, keyed by the list rule's target array and the zone.
    struct Made {
        const kwaf_rule_t *w;
        uint64_t zone;
        ngx_str_t text;
    };

    ngx_str_t *rest_of(const kwaf_rule_t *w, uint64_t zone, ngx_str_t raw)
    {
        for (ngx_uint_t i = 0; i < n_; i++) {
            // The key is the named_targets pointer, so list rules that share one target array
            // share one rest text.
            if (made_[i].w->named_targets == w->named_targets && made_[i].zone == zone) {
                return &made_[i].text;
            }
        }
        ngx_str_t text;
        if (!make(w, zone, raw, &text)) {
            return nullptr;
        }
        // With all eight slots full, the oldest entry at index 0 is freed and the others shift
        // down, so the new text takes the last slot.
        if (n_ == KWAF_NAMED_REST_MAX) {
            // a full table: the oldest text goes
            u_char err = 0;
            if (made_[0].text.data) {
                kwaf_pfree(made_[0].text.data, &err, ctx_->pool);
            }
            ngx_memmove(&made_[0], &made_[1], (n_ - 1) * sizeof(Made));
            n_--;
        }
        made_[n_] = { w, zone, text };
        return &made_[n_++].text;
    }

    bool make(const kwaf_rule_t *w, uint64_t zone, ngx_str_t raw, ngx_str_t *out)
    {
        u_char err = 0;
        // The rest is never longer than raw, because each kept segment brings back at most its own
        // '&'. The extra byte holds the terminating NUL.
        auto *buf = static_cast<u_char *>(kwaf_palloc(raw.len + 1, &err, &ctx_->pool));
        if (buf == nullptr) {
            return false;
        }
        u_char *d = buf;
        u_char *p = raw.data, *end = raw.data + raw.len;
        while (p < end) {
            // Each segment runs to the next '&' of the raw text or to its end.
            auto *amp = static_cast<u_char *>(memchr(p, '&', (size_t) (end - p)));
            u_char *q = amp ? amp : end;
            // The name ends at the first '=' within the segment; a segment without '=' is all
            // name.
            auto *eq = static_cast<u_char *>(memchr(p, '=', (size_t) (q - p)));
            // the name as the application reads it: decoded once
            ngx_str_t name_raw = { (size_t) ((eq ? eq : q) - p), p };
            ngx_str_t name = name_raw;
            // A failed name decode abandons the whole rest, so the hit stays uncovered.
            if (url_decoder(&name, &name_raw, &ctx_->pool) == nullptr) {
                kwaf_pfree(buf, &err, ctx_->pool);
                return false;
            }
            bool named = name_listed(w, zone, &name);
            // url_decoder can hand back the raw bytes unchanged; only a buffer it newly made is
            // freed.
            if (name.data != name_raw.data) {
                kwaf_pfree(name.data, &err, ctx_->pool);
            }
            // Kept segments are joined by single '&' bytes. For example, raw "a=1&q=x&b=2" with q
            // named gives "a=1&b=2".
            if (!named) {
                if (d != buf) {
                    *d++ = '&';
                }
                d = ngx_cpymem(d, p, (size_t) (q - p));
            }
            // When no '&' is left, this steps one past end and the loop stops.
            p = q + 1;
        }
        *d = '\0';
        ngx_str_t rest = { (size_t) (d - buf), buf };
        // An empty rest skips decoding; hits() treats it as no hit, so the list rule covers.
        if (rest.len == 0) {
            *out = rest;
            return true;
        }
        // prepared as the zone prepares its own text (the body's: a form's)
        ngx_int_t rc = zone == KWAF_ZONE_BODY
                           ? kwaf_form_decode(&rest, out, &ctx_->pool, true)
                           : kwaf_decode_passes(&rest, out, &ctx_->pool, true);
        // A negative result or a missing output fails the rest, freeing any partial output.
        if (rc < 0 || out->data == nullptr) {
            if (out->data) {
                kwaf_pfree(out->data, &err, ctx_->pool);
            }
            return false;
        }
        // Non-printable bytes are removed as they are from the zone's own text, so matching sees
        // the same form.
        remove_non_printable(r_, out, 1);
        return true;
    }

    // Reports whether the signature rule would still fire on the rest text.
    static bool hits(kwaf_rule_t *rule, ngx_str_t *text, uint64_t zone)
    {
        if (text->len == 0) {
            return false;
        }
        kwaf_match_t m;
        ngx_memzero(&m, sizeof(m));
        ngx_int_t rc;
        if (rule->regex) {
            rc = get_rx_entry(text, rule, &m, zone);
        } else if (rule->pattern) {
            rc = get_str_entry(text, rule->pattern, &m, zone);
        } else {
            // A rule with neither regex nor pattern counts as hitting, so it is never covered this
            // way.
            return true;
        }
        // A hit counts only with a zero result and a span whose start is non-negative and not past
        // its end.
        return rc == 0 && m.start >= 0 && m.start <= m.end;
    }

    // Size of the rest-text cache of one whitelist pass.
    static constexpr ngx_uint_t KWAF_NAMED_REST_MAX = 8;
    ngx_http_request_t *r_;
    kwaf_request_ctx_t *ctx_ = nullptr;
    Made made_[KWAF_NAMED_REST_MAX];
    ngx_uint_t n_ = 0;
};

// The name test of a named-target list rule: true when w is passed over.
bool passed_over(NamedRest &named, const kwaf_match_t *w, const kwaf_match_t *h, Cover how)
{
    // A list hit without named targets passes every cover it finds unchanged.
    if (w->rule->named_targets == nullptr) {
        return false;
    }
    // Header list rules, and id covers from zone-less list hits, are judged by header name.
    bool headers = w->zone == KWAF_ZONE_HEADERS || (how == Cover::by_id && w->zone == 0);
    if (headers) {
        // The list rule is passed over when the names differ, or when the signature rule comes
        // from configuration and the list rule does not.
        return !same_name(h, w) || (h->rule->from_conf && !w->rule->from_conf);
    }
    // ARGS and BODY hits of a list rule that names that zone go to the rest-text test.
    if ((h->zone == KWAF_ZONE_ARGS || h->zone == KWAF_ZONE_BODY)
        && names_zone(w->rule, h->zone))
    {
        return !named.covers(w->rule, h);
    }
    // Any other cover applies as found.
    return false;
}

// Copies h by value into out; false when the array cannot grow.
bool push_hit(ngx_array_t *out, const kwaf_match_t &h)
{
    auto *slot = static_cast<kwaf_match_t *>(ngx_array_push(out));
    if (slot == nullptr) {
        return false;
    }
    *slot = h;
    return true;
}

// Logged only while log_all_applies holds for this request.
void log_applied(kwaf_main_conf_t *mcf, ngx_http_request_t *r, const char *what,
    int64_t id)
{
    if (log_all_applies(mcf, r)) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: %s was applied to RL ID %L", what, (long long) id);
    }
}

// A hit is learning-mode when an LM list marked it or when its rule is LM-only.
bool is_lm_hit(const kwaf_match_t *h)
{
    return h->lm_mark || h->rule->lm_only;
}

// zeroed node for tag of h, found or made in tree
kwaf_score_node_t *find_or_make(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_score_tree_t *tree, kwaf_match_t *h, bool *made,
    const char *site)
{
    // The key is the CRC32 of the score tag, with a null tag hashed as empty. Nodes are found by
    // tag string.
    ngx_str_t *tag = &h->rule->score_tag;
    uint32_t key = ngx_crc32_long(tag->data ? tag->data : (u_char *) "", tag->len);
    auto *sn = ngx_str_rbtree_lookup(&tree->tree, tag, key);
    *made = false;
    if (sn) {
        return reinterpret_cast<kwaf_score_node_t *>(sn);
    }
    u_char err = 0;
    // pcalloc zeroes the new node, so its sums, id count and flags start at zero.
    auto *node = static_cast<kwaf_score_node_t *>(
        kwaf_pcalloc(sizeof(kwaf_score_node_t), &err, &ctx->pool));
    if (node == nullptr) {
        alloc_failed(mcf, r, sizeof(kwaf_score_node_t), site);
        return nullptr;
    }
    node->sn.node.key = key;
    // The node keeps the rule's tag pointer as its key string rather than copying the bytes.
    node->sn.str = *tag;
    ngx_rbtree_insert(&tree->tree, &node->sn.node);
    *made = true;
    return node;
}

// ids, marks and the three sums of one hit
void record_hit(kwaf_main_conf_t *mcf, kwaf_score_node_t *node, kwaf_match_t *h)
{
    // Records the hit's id and flags and adds its score to the node's sums.
    kwaf_rule_t *rule = h->rule;
    // Up to KWAF_SCORE_IDS ids are kept; after that each hit overwrites the last slot and nids
    // stays at the maximum.
    ngx_uint_t slot = node->nids < KWAF_SCORE_IDS ? node->nids++ : KWAF_SCORE_IDS - 1;
    node->ids[slot] = rule->id;
    // A header hit records its header name, which print_node shows instead of the zone name.
    if (h->zone == KWAF_ZONE_HEADERS && h->header_name.len) {
        node->id_zone[slot] = h->header_name;
    } else {
        ngx_str_null(&node->id_zone[slot]);
    }
    node->id_lm[slot] = is_lm_hit(h) ? 1 : 0;
    // The id is flagged as blocking when its rule's score alone reaches rule_block_score.
    node->id_block[slot] = rule->score >= mcf->rule_block_score ? 1 : 0;

    // total holds every score, lm_part the learning-mode share and nozeq the NoZEQ share; total
    // minus nozeq is what is measured against zeq_score.
    node->total += rule->score;
    if (is_lm_hit(h)) {
        node->lm_part += rule->score;
    }
    if (rule->nozeq || h->nozeq_mark) {
        node->nozeq += rule->score;
    }
}

// Makes the per-request score rows and marks once, as one zeroed block from the request pool.
bool rows_ready(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    if (ctx->score_rows && ctx->score_marks) {
        return true;
    }
    // Each row has KWAF_SCORE_ROW_MAX + 1 cells: cell 0 counts the entries and the rest are
    // indexes into scored_hits.
    size_t rows = KWAF_SCORE_NODES_MAX * sizeof(uint64_t *);
    size_t cells = KWAF_SCORE_NODES_MAX * (KWAF_SCORE_ROW_MAX + 1) * sizeof(uint64_t);
    size_t marks = KWAF_SCORE_NODES_MAX * sizeof(int64_t);
    auto *p = static_cast<u_char *>(ngx_pcalloc(r->pool, rows + cells + marks));
    if (p == nullptr) {
        alloc_failed(mcf, r, rows + cells + marks, "rp37");
        return false;
    }
    // Layout of the block: row pointers first, then the cells, then one mark per row.
    auto **row = reinterpret_cast<uint64_t **>(p);
    auto *cell = reinterpret_cast<uint64_t *>(p + rows);
    for (ngx_uint_t i = 0; i < KWAF_SCORE_NODES_MAX; i++) {
        row[i] = cell + i * (KWAF_SCORE_ROW_MAX + 1);
    }
    ctx->score_rows = row;
    ctx->score_marks = reinterpret_cast<int64_t *>(p + rows + cells);
    return true;
}

// a copy of h for scored_hits, with its own name and text (NULL on failure)
kwaf_match_t *copy_hit(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_match_t *h)
{
    // The copy gets its own NUL-terminated header name and text, so it stays valid after the
    // pass's buffers go.
    u_char err = 0;
    auto *c = static_cast<kwaf_match_t *>(kwaf_pcalloc(sizeof(kwaf_match_t), &err, &ctx->pool));
    if (c == nullptr) {
        alloc_failed(mcf, r, sizeof(kwaf_match_t), "rp38");
        return nullptr;
    }
    *c = *h;
    const struct { ngx_str_t *s; const char *tag; } texts[] = {
        { &c->header_name, "rp39" }, { &c->text, "rp40" } };
    for (const auto &t : texts) {
        if (t.s->len == 0 || t.s->data == nullptr) {
            continue;
        }
        auto *d = static_cast<u_char *>(kwaf_pcalloc(t.s->len + 1, &err, &ctx->pool));
        if (d == nullptr) {
            alloc_failed(mcf, r, t.s->len + 1, t.tag);
            kwaf_pfree(c, &err, ctx->pool);
            return nullptr;
        }
        ngx_memcpy(d, t.s->data, t.s->len);
        t.s->data = d;
    }
    return c;
}

// Scores the last n hits of a reinspection list into tree; n is clamped to the list size.
ngx_int_t reinspection_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t n, ngx_http_request_t *r, kwaf_score_tree_t *tree,
    ngx_array_t *hits, int64_t *found, const char *site)
{
    ngx_uint_t total = count_of(hits);
    n = n > total ? total : n;
    kwaf_match_t *h = hits_of(hits);
    for (ngx_uint_t i = total - n; i < total; i++) {
        kwaf_rule_t *rule = h[i].rule;
        // Whitelist and learning-mode rules add no score.
        if (rule == nullptr || rule->wl || rule->lm) {
            continue;
        }
        bool made;
        kwaf_score_node_t *node = find_or_make(mcf, ctx, r, tree, &h[i], &made, site);
        if (node == nullptr) {
            return -1;
        }
        if (made) {
            // A new node takes the current node count as its row without claiming a new one; only
            // check_scores advances score_nodes.
            node->row = ctx->score_nodes;
        }
        record_hit(mcf, node, &h[i]);
        // ZEQ is flagged when the non-NoZEQ share reaches zeq_score, or when the rule is ZEQ and
        // neither the rule nor the hit is NoZEQ.
        if (node->total - node->nozeq >= mcf->zeq_score
            || (rule->zeq && !rule->nozeq && !h[i].nozeq_mark))
        {
            *found = 1;
            node->zeq_flag = 1;
        }
    }
    return 0;
}

// Indexed by the zone index that prnt_log receives.
const char *const zone_names[KWAF_ZI_N] = { "URL", "ARGS", "HEADERS", "BODY" };

// Logs one line for each id recorded in the node.
void print_node(kwaf_score_node_t *node, ngx_str_t *request_id, ngx_uint_t zi,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t for_zeq)
{
    // Both bounds are checked: nids counts the kept ids and never passes KWAF_SCORE_IDS.
    for (ngx_uint_t i = 0; i < node->nids && i < KWAF_SCORE_IDS; i++) {
        ngx_str_t zone;
        if (zi == KWAF_ZI_HEADERS && node->id_zone[i].len) {
            zone = node->id_zone[i];
        } else {
            // A zone index past the table is printed as "NOTHING".
            const char *w = zi < KWAF_ZI_N ? zone_names[zi] : "NOTHING";
            zone.data = (u_char *) w;
            zone.len = ngx_strlen(w);
        }
        // " (LM)" is shown for a learning-mode request or a learning-mode hit.
        const char *lm = (ctx->lm || node->id_lm[i]) ? " (LM)" : "";
        char id[32];
        // A wildcard id is printed as "*" unless it blocked, in which case its number is shown.
        if (node->ids[i] == KWAF_RULE_ANY && !node->id_block[i]) {
            ngx_cpystrn((u_char *) id, (u_char *) "*", sizeof(id));
        } else {
            *ngx_snprintf((u_char *) id, sizeof(id) - 1, "%L", (long long) node->ids[i]) = '\0';
        }
        // The block message wins over the ZEQ message.
        const char *fmt =
            node->id_block[i]
                ? "Kestrova WAF: the request %V blocked%s by rule ID %s in zone %V"
            : for_zeq
                ? "Kestrova WAF: the request %V contains%s rule ID %s in zone %V "
                  "and will be sent to Kestrova AI ZEQ"
                : "Kestrova WAF: the request %V contains%s rule ID %s in zone %V";
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       fmt, request_id, lm, id, &zone);
    }
}

// Normal lines need the node total to reach threshold; ZEQ lines need the node's ZEQ flag, or
// learning mode with a rule-level learning state.
bool printable(kwaf_score_node_t *node, kwaf_request_ctx_t *ctx, int64_t threshold,
    ngx_uint_t for_zeq)
{
    if (!for_zeq) {
        return node->total >= threshold;
    }
    return node->zeq_flag == 1 || ((ctx->lm || ctx->score_lm) && ctx->lm_state == KWAF_STATE_RULE);
}

}  // namespace

extern "C" {

// The tree is keyed by string, so lookups compare the score tags.
void kwaf_score_tree_init(kwaf_score_tree_t *tree)
{
    ngx_rbtree_init(&tree->tree, &tree->sentinel, ngx_str_rbtree_insert_value);
}

// Returns null before rows_ready has run and for rows past KWAF_SCORE_NODES_MAX.
uint64_t *kwaf_score_row(kwaf_request_ctx_t *ctx, uint64_t row)
{
    return (ctx->score_rows && row < KWAF_SCORE_NODES_MAX) ? ctx->score_rows[row] : nullptr;
}

// Returns null before rows_ready has run and for rows past the maximum.
int64_t *kwaf_score_mark(kwaf_request_ctx_t *ctx, uint64_t row)
{
    return (ctx->score_marks && row < KWAF_SCORE_NODES_MAX) ? &ctx->score_marks[row] : nullptr;
}

// Copies each signature hit that no whitelist hit removes into out and returns the number
// appended.
ngx_int_t apply_wl_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *wl_hits, ngx_array_t *rl_hits, ngx_array_t *out)
{
    ngx_int_t appended = 0;
    kwaf_match_t *rl = hits_of(rl_hits);
    kwaf_match_t *wl = hits_of(wl_hits);
    ngx_uint_t nwl = count_of(wl_hits);
    NamedRest named(r);

    for (ngx_uint_t i = 0; i < count_of(rl_hits); i++) {
        kwaf_match_t h = rl[i];
        bool removed = false;
        // Bypass rules and rule-less hits are never removed.
        if (h.rule && !h.rule->bypass) {
            for (ngx_uint_t j = 0; j < nwl && !removed; j++) {
                Cover how = covers(&wl[j], &h);
                if (how == Cover::none) {
                    continue;
                }
                // A list hit that is passed over still marks NoZEQ when its rule is NoZEQ.
                if (passed_over(named, &wl[j], &h, how)) {
                    if (wl[j].rule->nozeq) {
                        h.nozeq_mark = 1;
                    }
                    continue;
                }
                // A NoZEQ list rule only marks the hit; the search goes on, so a later list hit
                // can still remove it.
                if (wl[j].rule->nozeq) {
                    h.nozeq_mark = 1;
                    continue;
                }
                removed = true;
            }
        }
        // A removed hit is logged and left out of out.
        if (removed) {
            log_applied(mcf, r, "WL", h.rule->id);
            continue;
        }
        if (!push_hit(out, h)) {
            alloc_failed(mcf, r, sizeof(kwaf_match_t), "rp93");
            return 0;
        }
        appended++;
    }
    return appended;
}

// Copies every signature hit into out, marking as learning-mode those that an LM list hit covers;
// returns the number copied.
ngx_int_t apply_lm_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *lm_hits, ngx_array_t *rl_hits, ngx_array_t *out)
{
    ngx_int_t handled = 0;
    kwaf_match_t *rl = hits_of(rl_hits);
    kwaf_match_t *lm = hits_of(lm_hits);
    NamedRest named(r);

    for (ngx_uint_t i = 0; i < count_of(rl_hits); i++) {
        kwaf_match_t h = rl[i];
        if (h.rule && !h.rule->bypass) {
            for (ngx_uint_t j = 0; j < count_of(lm_hits); j++) {
                Cover how = covers(&lm[j], &h);
                if (how == Cover::none || passed_over(named, &lm[j], &h, how)) {
                    continue;
                }
                // The first covering LM hit marks the hit and ends the search.
                h.lm_mark = 1;
                log_applied(mcf, r, "LM", h.rule->id);
                break;
            }
        }
        if (!push_hit(out, h)) {
            alloc_failed(mcf, r, sizeof(kwaf_match_t), "rp106");
            return 0;
        }
        handled++;
    }
    return handled;
}

// Returns 0 for no match, 1 to remove the hit, or 2 to mark it NoZEQ. An entry id of -1 applies to
// any rule.
ngx_int_t kwaf_erl_wl_match(kwaf_match_t *h, uint64_t zone, int64_t entry_id,
    ngx_str_t *ops, ngx_uint_t nops)
{
    if (h->rule == nullptr || (entry_id != -1 && entry_id != h->rule->id)) {
        return 0;
    }
    auto is_word = [](const ngx_str_t &op, const ngx_str_t &w) {
        return op.len == w.len && eq_nocase(op.data, w.data, w.len);
    };
    bool nozeq = false;
    bool matched = false;
    for (ngx_uint_t i = 0; i < nops; i++) {
        ngx_str_t op = ops[i];
        if (op.data == nullptr) {
            continue;
        }
        // NoZEQ may be written with or without '$'.
        if ((op.len == 5 && eq_nocase(op.data, (u_char *) "NoZEQ", 5))
            || (op.len == 6 && eq_nocase(op.data, (u_char *) "$NoZEQ", 6)))
        {
            nozeq = true;
            continue;
        }
        // "$mfd:" carries a base64 argument name; names that would decode past 512 bytes, or fail
        // to decode, are skipped.
        if (op.len >= 5 && eq_nocase(op.data, (u_char *) "$mfd:", 5)) {
            u_char buf[512];
            ngx_str_t src = { op.len - 5, op.data + 5 };
            if (ngx_base64_decoded_length(src.len) > sizeof(buf)) {
                continue;
            }
            ngx_str_t dec = { 0, buf };
            if (ngx_decode_base64(&dec, &src) != NGX_OK) {
                continue;
            }
            if (h->arg_name.data && dec.len == h->arg_name.len
                && eq_nocase(dec.data, h->arg_name.data, dec.len))
            {
                matched = true;
            }
            continue;
        }
        // Zone bits 0 to 3 each accept their mz_command word.
        for (ngx_uint_t b = 0; b < 4; b++) {
            if ((zone & (1u << b)) && is_word(op, mz_command[b])) {
                matched = true;
            }
        }
        if ((zone & KWAF_ZONE_URL) && (is_word(op, url_alias[0]) || is_word(op, url_alias[1]))) {
            matched = true;
        }
        // A header op must equal the hit's header name in length and, in any case, in bytes.
        if ((zone & KWAF_ZONE_HEADERS) && h->header_name.len && op.len == h->header_name.len
            && eq_nocase(op.data, h->header_name.data, op.len))
        {
            matched = true;
        }
    }
    // NoZEQ gives 2 when another op matched or when it is the only op. For example, ["NoZEQ"]
    // gives 2, while ["NoZEQ","ARGS"] for a header hit gives 0.
    if (nozeq && (matched || nops == 1)) {
        return 2;
    }
    return matched ? 1 : 0;
}

// Applies the request's ERL whitelist entries, as apply_wl_entries does, and returns the number
// appended.
ngx_int_t apply_erl_wl_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_array_t *rl_hits, uint64_t zone, ngx_array_t *out)
{
    ngx_int_t appended = 0;
    kwaf_match_t *rl = hits_of(rl_hits);
    ngx_array_t *list = ctx->erl_wl_list;

    for (ngx_uint_t i = 0; i < count_of(rl_hits); i++) {
        kwaf_match_t h = rl[i];
        bool removed = false;
        // Entries apply only while ctx->erl_wl is positive and the list exists.
        if (h.rule && !h.rule->bypass && ctx->erl_wl > 0 && list) {
            void **entries = static_cast<void **>(list->elts);
            for (ngx_uint_t j = 0; j < list->nelts && !removed; j++) {
                int64_t id;
                ngx_str_t *ops = nullptr;
                ngx_uint_t nops = 0;
                // Entries whose view cannot be read are skipped.
                if (!kwaf_erl_wl_entry_view(r, entries[j], &id, &ops, &nops)) {
                    continue;
                }
                ngx_int_t how = kwaf_erl_wl_match(&h, zone, id, ops, nops);
                // A NoZEQ result marks the hit and goes on to later entries.
                if (how == 2) {
                    h.nozeq_mark = 1;
                } else if (how == 1) {
                    removed = true;
                }
            }
        }
        if (removed) {
            log_applied(mcf, r, "WL", h.rule->id);
            continue;
        }
        if (!push_hit(out, h)) {
            alloc_failed(mcf, r, sizeof(kwaf_match_t), "rp324");
            return 0;
        }
        appended++;
    }
    return appended;
}

// Keeps the first hit of each rule id, in order; rule-less hits share INT64_MIN, so only the first
// of them is kept.
ngx_int_t remove_double_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *in, ngx_array_t *out)
{
    ngx_uint_t n = count_of(in);
    if (n == 0) {
        return 0;
    }
    // ids seen so far in an open-addressed table (linear for many hits)
    ngx_uint_t cap = 16;
    while (cap < 2 * n) {
        cap <<= 1;
    }
    auto *seen = static_cast<int64_t *>(ngx_palloc(r->pool, cap * sizeof(int64_t)));
    auto *used = static_cast<u_char *>(ngx_pcalloc(r->pool, cap));
    if (seen == nullptr || used == nullptr) {
        alloc_failed(mcf, r, cap * (sizeof(int64_t) + 1), "rp96");
        return 0;
    }
    ngx_int_t copied = 0;
    kwaf_match_t *h = hits_of(in);
    for (ngx_uint_t i = 0; i < n; i++) {
        int64_t id = h[i].rule ? h[i].rule->id : INT64_MIN;
        // The id is hashed by multiplication, and the mask keeps the low bits within cap.
        ngx_uint_t k = (ngx_uint_t) ((uint64_t) id * 0x9E3779B97F4A7C15ull) & (cap - 1);
        bool dup = false;
        // Linear probing; a free slot ends the search.
        while (used[k]) {
            if (seen[k] == id) {
                dup = true;
                break;
            }
            k = (k + 1) & (cap - 1);
        }
        if (dup) {
            continue;
        }
        used[k] = 1;
        seen[k] = id;
        if (!push_hit(out, h[i])) {
            alloc_failed(mcf, r, sizeof(kwaf_match_t), "rp96");
            return copied;
        }
        copied++;
    }
    return copied;
}

// Adds zone to the '|'-separated list of blocked zones.
void putzone(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *zone)
{
    // Empty zones are ignored.
    if (zone == nullptr || zone->len == 0) {
        return;
    }
    ngx_str_t *list = &ctx->block_zones;
    u_char err = 0;

    // The first zone becomes the list, NUL-terminated.
    if (list->len == 0 || list->data == nullptr) {
        size_t size = zone->len + 1;
        auto *d = static_cast<u_char *>(kwaf_pcalloc(size, &err, &ctx->pool));
        if (d == nullptr) {
            alloc_failed(mcf, r, size, "rp35");
            kwaf_log_request(mcf, r);
            return;
        }
        ngx_memcpy(d, zone->data, zone->len);
        list->data = d;
        list->len = zone->len;
        return;
    }
    // Skipped when the list text already ends with the zone's bytes.
    if (list->len >= zone->len
        && ngx_memcmp(list->data + list->len - zone->len, zone->data, zone->len) == 0)
    {
        return;
    }
    // appended in place while the list's block (whose size the tracked pool
    // knows) has room; else the list moves to a block twice its size, so
    // many scored headers stay linear
    size_t need = list->len + 1 + zone->len + 1;
    u_char end = '\0';
    // Writing the NUL at need - 1 succeeds only when the list's block already has room.
    if (kwaf_pcpymemfrom(list->data, list->data + need - 1, &end, 1, &err, ctx->pool) == nullptr) {
        // For example, a 10-byte list and a 5-byte zone need 17 bytes and get max(17, 22) = 22.
        size_t size = ngx_max(need, 2 * (list->len + 1));
        err = 0;
        auto *d = static_cast<u_char *>(kwaf_pcalloc(size, &err, &ctx->pool));
        if (d == nullptr) {
            alloc_failed(mcf, r, size, "rp36");
            kwaf_log_request(mcf, r);
            return;
        }
        ngx_memcpy(d, list->data, list->len);
        kwaf_pfree(list->data, &err, ctx->pool);
        list->data = d;
    }
    list->data[list->len] = '|';
    ngx_memcpy(list->data + list->len + 1, zone->data, zone->len);
    list->len += 1 + zone->len;
    list->data[list->len] = '\0';
}

// Scores the last n hits of the main hit list into a fresh tree, saving copies for the API and
// setting the block and ZEQ state; returns -1 on allocation failure.
ngx_int_t check_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_uint_t n,
    ngx_http_request_t *r, kwaf_score_tree_t *tree)
{
    kwaf_score_tree_init(tree);
    ngx_uint_t total = count_of(ctx->hit_list);
    n = n > total ? total : n;
    kwaf_match_t *hits = hits_of(ctx->hit_list);

    for (ngx_uint_t i = total - n; i < total; i++) {
        kwaf_match_t *h = &hits[i];
        kwaf_rule_t *rule = h->rule;
        if (rule == nullptr || rule->wl || rule->lm) {
            continue;
        }
        bool made;
        kwaf_score_node_t *node = find_or_make(mcf, ctx, r, tree, h, &made, "rp37");
        if (node == nullptr) {
            return -1;
        }
        if (made) {
            // A new tag claims the next row, and its entry count starts at 0.
            node->row = ctx->score_nodes++;
            if (!rows_ready(ctx, r, mcf)) {
                return -1;
            }
            if (uint64_t *row = kwaf_score_row(ctx, node->row)) {
                row[0] = 0;
            }
        }
        record_hit(mcf, node, h);

        // When the buffer is full, each further hit logs this error but is still scored.
        if (ctx->scored_hit_count > KWAF_SCORED_HITS_MAX - 1) {
            kwaf_log_error("error", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: the number of RL in the request exceeded the maximum "
                           "capacity of the rules buffer for sending to Kestrova WAF API");
        } else {
            kwaf_match_t *c = copy_hit(mcf, ctx, r, h);
            if (c == nullptr) {
                return -1;
            }
            uint64_t idx = ctx->scored_hit_count++;
            ctx->scored_hits[idx] = c;
            uint64_t *row = kwaf_score_row(ctx, node->row);
            // A row indexes at most KWAF_SCORE_ROW_MAX hits; hits past that are still copied but
            // not indexed.
            if (row && row[0] < KWAF_SCORE_ROW_MAX) {
                row[1 + row[0]] = idx;
                row[0]++;
            }
        }

        // A ZEQ flag from the score threshold needs the rule itself to score below
        // rule_block_score.
        if ((node->total - node->nozeq >= mcf->zeq_score && rule->score < mcf->rule_block_score)
            || (rule->zeq && !rule->nozeq && !h->nozeq_mark))
        {
            ctx->zeq_send = 1;
            node->zeq_flag = 1;
        }

        // The threshold is checked against the running total after every hit.
        if (node->total >= mcf->total_block_score) {
            if (ctx->state != KWAF_STATE_RULE) {
                // A score block needs the non-learning share alone to reach the threshold outside
                // learning mode. For example, total 10, lm_part 4 and threshold 8 give 6, so there
                // is no block and score_lm becomes 1.
                if (node->total - node->lm_part >= mcf->total_block_score && !ctx->lm) {
                    ctx->state = KWAF_STATE_SCORE;
                }
                // scoring goes on after a learning-mode rule block: a later,
                // smaller hit must not turn it back into a score block
                if (ctx->lm_state != KWAF_STATE_RULE) {
                    ctx->lm_state = KWAF_STATE_SCORE;
                }
            }
            // A mark of 1 means a score block and 2 a rule block; a 2 is never lowered.
            int64_t *mark = kwaf_score_mark(ctx, node->row);
            if (mark && *mark != 2) {
                *mark = 1;
            }
            u_char view[1024];
            // The hit's zone view, up to 1024 bytes, is added to block_zones.
            ngx_str_t zone = { get_mz_view(view, sizeof(view), h, 1), view };
            putzone(mcf, ctx, r, &zone);
            ctx->score_lm = node->total - node->lm_part < mcf->total_block_score ? 1 : 0;

            if (rule->score >= mcf->rule_block_score) {
                // Learning-mode hits or requests reach only the learning-mode rule state.
                if (!(h->lm_mark || rule->lm_only || ctx->lm)) {
                    ctx->state = KWAF_STATE_RULE;
                }
                if (mark) {
                    *mark = 2;
                }
                ctx->lm_state = KWAF_STATE_RULE;
                ctx->rule_blocks++;
                if (rule->noban) {
                    ctx->noban_blocks++;
                }
                // Scoring stops at a real rule block; after a learning-mode rule block it goes on.
                if (ctx->state == KWAF_STATE_RULE) {
                    return 0;
                }
            }
        }
    }
    return 0;
}

// Each call starts a fresh tree for the base64 reinspection hits.
ngx_int_t check_b64_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_uint_t n,
    ngx_http_request_t *r, kwaf_score_tree_t *tree)
{
    kwaf_score_tree_init(tree);
    return reinspection_scores(mcf, ctx, n, r, tree, ctx->hits_b64, &ctx->b64_hits_found,
                               "rp117");
}

ngx_int_t check_utf16_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_uint_t n,
    ngx_http_request_t *r, kwaf_score_tree_t *tree)
{
    // A tree whose insert is still null is taken as uninitialized, so scores build up across
    // calls.
    if (tree->tree.insert == nullptr) {
        kwaf_score_tree_init(tree);
    }
    return reinspection_scores(mcf, ctx, n, r, tree, ctx->hits_u16, &ctx->u16_hits_found,
                               "rp200");
}

// Logs each printable node of the tree, breadth first.
void prnt_log(kwaf_score_tree_t *tree, ngx_str_t *request_id, ngx_uint_t zone_index,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    int64_t threshold, ngx_uint_t for_zeq)
{
    if (tree == nullptr || tree->tree.insert == nullptr || tree->tree.root == nullptr
        || tree->tree.root == tree->tree.sentinel)
    {
        return;
    }
    // Each walk gets a new number, which stamps the nodes it has visited.
    static uint64_t walks;
    uint64_t walk = ++walks;
    ngx_rbtree_node_t *sentinel = tree->tree.sentinel;

    // breadth first through a ring of KWAF_PRNT_RING slots
    ngx_rbtree_node_t *ring[KWAF_PRNT_RING];
    ngx_uint_t head = 0, count = 0;
    bool overflow = false;
    auto enqueue = [&](ngx_rbtree_node_t *n) {
        if (n == sentinel) {
            return;
        }
        if (count == KWAF_PRNT_RING) {
            overflow = true;    // printed by the walk below
            return;
        }
        ring[(head + count) % KWAF_PRNT_RING] = n;
        count++;
    };
    auto visit = [&](ngx_rbtree_node_t *n) {
        auto *node = reinterpret_cast<kwaf_score_node_t *>(n);
        node->walk = walk;
        if (printable(node, ctx, threshold, for_zeq)) {
            print_node(node, request_id, zone_index, r, mcf, ctx, for_zeq);
        }
    };

    enqueue(tree->tree.root);
    while (count) {
        ngx_rbtree_node_t *n = ring[head];
        head = (head + 1) % KWAF_PRNT_RING;
        count--;
        visit(n);
        enqueue(n->left);
        enqueue(n->right);
    }
    if (!overflow) {
        return;
    }
    // nodes that did not fit the ring, in key order
    for (ngx_rbtree_node_t *n = ngx_rbtree_min(tree->tree.root, sentinel); n;
         n = ngx_rbtree_next(&tree->tree, n))
    {
        if (reinterpret_cast<kwaf_score_node_t *>(n)->walk != walk) {
            visit(n);
        }
    }
}

}  // extern "C"
