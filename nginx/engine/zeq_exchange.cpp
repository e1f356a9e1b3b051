// The machine-learning (zeq) analysis exchange: the request JSON in its
// analysis, note and short forms, the sender with its handlers and the
// reply parser.
#include "ext_internal.h"
#include "kwaf_event.h"
#include "rules_util.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace kwaf_ext;

namespace {

// Service name used in the log messages below; k_incorrect is the reason text recorded once the
// retries of an incorrect reply run out.
const char *const k_zeq = "Kestrova AI ZEQ";
const char *const k_incorrect = "Incorrect response received from Kestrova AI ZEQ";

// Returns an empty string (length 0, null data) for a negative or unset index, or for a variable
// that is missing or invalid. Otherwise it points at the variable's own bytes without copying
// them.
ngx_str_t var_value(ngx_http_request_t *r, ngx_int_t index)
{
    ngx_str_t s = { 0, nullptr };
    if (index < 0 || index == NGX_CONF_UNSET) {
        return s;
    }
    ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, (ngx_uint_t) index);
    if (v && !v->not_found && v->valid) {
        s.len = v->len;
        s.data = v->data;
    }
    return s;
}

// Rewrites the caller's buffer itself and keeps its length, so the context keeps the blanks after
// the call.
void crlf_to_blanks_in_place(ngx_str_t *s)
{
    for (size_t i = 0; i < s->len; i++) {
        if (s->data[i] == '\r' || s->data[i] == '\n') {
            s->data[i] = ' ';
        }
    }
}

// Runs json_escape into a fresh std::string for one value.
std::string escaped(const u_char *p, size_t n)
{
    std::string s;
    json_escape(s, p, n);
    return s;
}

// Accepts only an optional leading minus followed by at least one decimal digit. "-12" passes,
// while "-", "" and "1.5" fail, so fractions and exponents are treated as text.
bool is_json_number(const ngx_str_t &v)
{
    size_t i = 0;
    if (v.len && v.data[0] == '-') {
        i = 1;
    }
    if (i >= v.len) {
        return false;
    }
    for (; i < v.len; i++) {
        if (v.data[i] < '0' || v.data[i] > '9') {
            return false;
        }
    }
    return true;
}

// Linear membership test over a short list of states.
bool state_in(int64_t s, std::initializer_list<int64_t> set)
{
    for (auto x : set) {
        if (s == x) {
            return true;
        }
    }
    return false;
}

// breadth-first over a score tree, left before right
template <typename F>
void walk_tree(kwaf_score_tree_t *t, F f)
{
    // An empty tree, an uninitialised one (no insert hook) or a null pointer yields no calls at
    // all.
    if (t == nullptr || t->tree.insert == nullptr || t->tree.root == t->tree.sentinel) {
        return;
    }
    // The vector serves as the queue: index i moves forward while children are appended behind it,
    // so each node is visited once in level order.
    std::vector<ngx_rbtree_node_t *> q{ t->tree.root };
    for (size_t i = 0; i < q.size(); i++) {
        ngx_rbtree_node_t *n = q[i];
        f(reinterpret_cast<kwaf_score_node_t *>(n));
        if (n->left != t->tree.sentinel) {
            q.push_back(n->left);
        }
        if (n->right != t->tree.sentinel) {
            q.push_back(n->right);
        }
    }
}

// "incorrect response" handling shared by the parser and the driver
void zeq_incorrect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *site)
{
    // Logs at most once per call, and only while the request has not already failed, so a failed
    // request adds no further error lines.
    ngx_log_t *log = r->connection->log;
    if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
        if (ctx->zeq_attempts < zeq_max_send_count) {
            kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing request "
                           "%V from Kestrova AI ZEQ (attempt %d)", &ctx->request_id,
                           (int) ctx->zeq_attempts);
        } else {
            kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: incorrect response received while processing request "
                           "%V from Kestrova AI ZEQ (max attempts reached)", &ctx->request_id);
        }
    }
    // Marks the exchange as still sending. Below the attempt limit the function returns here and
    // leaves the state alone, so the request may be sent again.
    ctx->zeq_sending = 1;
    if (ctx->zeq_attempts < zeq_max_send_count) {
        return;
    }
    // Reached only once the attempt count reaches zeq_max_send_count: the request is failed and
    // the reason records the caller's site tag.
    if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while sending request to Kestrova AI ZEQ", &ctx->request_id,
                       ctx->lm ? " (LM)" : "");
    }
    ctx->state = KWAF_STATE_ANALYZER_FAIL;
    set_reason(mcf, ctx, log, k_incorrect, site);
}

// Frees each hit together with its header-name copy and nulls the slot, so a later reply cannot
// see stale hits. The count is reset afterwards.
void clear_zone_hits(kwaf_request_ctx_t *ctx)
{
    for (auto &h : ctx->zeq_zone_hits) {
        if (h) {
            pool_free(ctx, h->header_name.data);
            pool_free(ctx, h);
            h = nullptr;
        }
    }
    ctx->zeq_zone_n = 0;
}

// the zeq kind's hooks ------------------------------------------------------------

bool zeq_before_send(kwaf_ext_conn_t *rec)
{
    ngx_buf_t *b = rec->send_buf;
    // Applies only to full analysis sends (zeq_send 1): an empty buffer, or one whose last byte is
    // not '}', is refused before sending.
    if (rec->ctx && rec->ctx->zeq_send == 1 && (b->last == b->start || b->last[-1] != '}')) {
        kwaf_log_error("error", "zeq", kwaf_get_mcf(rec->r), 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while sending request %V to Kestrova "
                       "AI ZEQ: JSON is corrupted", &rec->request_id);
        close_socket(rec);
        rec->closed = 1;
        rec->outcome = KWAF_EXT_SEND_FAILED;
        // The pending count is decremented, never below zero, and on_done is called only for a
        // record still counted. Clearing counted first keeps a repeated failure from doing either
        // twice.
        if (rec->counted) {
            rec->counted = 0;
            if (*rec->pending > 0) {
                (*rec->pending)--;
            }
            rec->on_done(rec);
        }
        return false;
    }
    return true;
}

void zeq_after_send(kwaf_ext_conn_t *rec)
{
    // Logs the send only for a full analysis send.
    if (rec->ctx && rec->ctx->zeq_send == 1) {
        kwaf_log_error("info", "zeq", kwaf_get_mcf(rec->r), 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: the request %V sent to %s for processing",
                       &rec->request_id, k_zeq);
    }
}

// Runs when an exchange ends. Nothing happens without both a context and a request.
void zeq_finished(kwaf_ext_conn_t *rec)
{
    kwaf_request_ctx_t *ctx = rec->ctx;
    ngx_http_request_t *r = rec->r;
    if (ctx == nullptr || r == nullptr) {
        return;
    }
    // On a timeout the record's result_state becomes ANALYZER_FAIL. kwaf_process_generic_zeq_read
    // copies result_state into the context state.
    if (rec->outcome == KWAF_EXT_TIMEOUT) {
        kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
        rec->result_state = KWAF_STATE_ANALYZER_FAIL;
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s because timeout "
                       "occurred while waiting response from %s", &ctx->request_id,
                       ctx->lm ? " (LM)" : "", k_zeq);
        set_reason(mcf, ctx, ngx_cycle->log, "Kestrova AI ZEQ connection timeout", "nc3");
    }
    // zeq_done is set for every outcome, but on_done runs only while the request still has its
    // pool.
    ctx->zeq_done = 1;
    if (r->pool && rec->on_done) {
        rec->on_done(rec);
    }
}

// Eight site tags handed to send_exchange along with the kind.
const char *const zeq_tags[8] = { "nc6", "nc7", "nc8", "nc9", "nc10", "nc11", "nc12", "nc14" };

}  // namespace

namespace kwaf_ext {

// A positional initializer, so its order must follow kind_t's fields. It ties the log texts,
// timeout reason and tag, reply time limit, receive maximum, completeness check and the hooks
// above to the zeq exchange.
const kind_t zeq_kind = {
    1, "Kestrova AI ZEQ",
    "Kestrova WAF: the client closed the connection while sending request %V to Kestrova AI ZEQ",
    "Kestrova WAF: an error occurred while reading response from Kestrova AI ZEQ: request is "
    "closed",
    "Kestrova WAF: an error occurred while reading response from Kestrova AI ZEQ: request %V "
    "is closed",
    "Kestrova AI ZEQ connection timeout", "nc3",
    KWAF_ZEQ_REPLY_MS, KWAF_ZEQ_RECV_MAX,
    kwaf_json_object_complete, zeq_finished, zeq_before_send, zeq_after_send,
    kwaf_write_zeq, kwaf_read_zeq,
};

// Every request header a record or note carries (User-Agent, Referer and
// Cookie have items of their own), in order: f(name, value).
template <typename F>
void each_other_header(ngx_http_request_t *r, F f)
{
    // Walks every part of the incoming header list and skips any key that kwaf_rules::starts_with
    // matches against one of the three names.
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            const u_char *k = h[i].key.data, *end = k + h[i].key.len;
            if (kwaf_rules::starts_with(k, end, "User-Agent")
                || kwaf_rules::starts_with(k, end, "Referer")
                || kwaf_rules::starts_with(k, end, "Cookie"))
            {
                continue;
            }
            f(h[i].key, h[i].value);
        }
    }
}

}  // namespace kwaf_ext

namespace {

// A request text written in two passes over the same steps: measured (p
// null), then written into a block of exactly the measured length.
struct SerialText {
    // A null p means the measuring pass. n counts bytes in both passes, so after measuring it
    // holds the exact length to allocate.
    u_char *p = nullptr;
    size_t  n = 0;
    // which escaped values the measure found with nothing to escape: the
    // write copies those as they are
    uint32_t plain = 0;
    // escs numbers the esc calls in order; call k owns bit k of plain. Both passes must make the
    // same esc calls in the same order. From the 33rd call on the bit is zero, so those values are
    // always escaped.
    int      escs = 0;

    // Copies only when writing, but always adds to n, so both passes reach the same total.
    void raw(const void *s, size_t len)
    {
        if (p && len) {
            p = ngx_cpymem(p, s, len);
        }
        n += len;
    }

    // N - 1 leaves out the terminating NUL of the string literal.
    template <size_t N>
    void lit(const char (&s)[N])
    {
        raw(s, N - 1);
    }

    // Digits are built backwards in a stack buffer. The magnitude is taken in unsigned arithmetic
    // so the most negative value still works. For -42, u is 42: '2' and then '4' are written from
    // the end, followed by '-', giving "-42".
    void num(long long v)
    {
        u_char buf[NGX_INT64_LEN + 1];
        u_char *e = buf + sizeof(buf);
        u_char *d = e;
        unsigned long long u = v < 0 ? 0ULL - (unsigned long long) v : (unsigned long long) v;
        do {
            *--d = (u_char) ('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) {
            *--d = '-';
        }
        raw(d, (size_t) (e - d));
    }

    // JSON string content; with `lines`, CR and LF become blanks first
    void esc(const u_char *s, size_t len, bool lines = false)
    {
        // Bit for this call's position, or zero past 32 calls.
        uint32_t bit = escs < 32 ? 1u << escs : 0;
        escs++;
        // In the writing pass a value that the measure found unchanged is copied as is, skipping
        // the escape scan.
        if (p && (plain & bit)) {
            raw(s, len);
            return;
        }
        size_t before = n;
        json_escape_runs(s, len, lines, [&](const u_char *run, size_t k) { raw(run, k); });
        // Only the measure sets bits. Equal output and input length is taken to mean nothing was
        // escaped. Turning CR or LF into a blank keeps the length, so with lines the text must
        // also contain no line ends.
        if (p == nullptr && n - before == len && (!lines || no_line_ends(s, len))) {
            plain |= bit;
        }
    }

    // CR and LF become blanks: a text with them is not copied as it is
    static bool no_line_ends(const u_char *s, size_t len)
    {
        // An empty value returns true at once, so null data with zero length never reaches memchr.
        return len == 0 || (memchr(s, '\r', len) == nullptr && memchr(s, '\n', len) == nullptr);
    }

    // a member's text up to its value, then the value
    template <size_t N>
    void esc_after(const char (&before)[N], const ngx_str_t &v, bool lines = false)
    {
        lit(before);
        esc(v.data, v.len, lines);
    }

    template <size_t N>
    void num_after(const char (&before)[N], long long v)
    {
        lit(before);
        num(v);
    }

    template <size_t N>
    void b64_after(const char (&before)[N], const ngx_str_t &v)
    {
        lit(before);
        b64(v.data, v.len);
    }

    // The output length is 4 * ceil(len / 3), so 5 bytes give 8. The pointer moves by that
    // computed length because ngx_encode_base64 writes at dst.data.
    void b64(const u_char *s, size_t len)
    {
        if (p && len) {
            ngx_str_t src = { len, const_cast<u_char *>(s) };
            ngx_str_t dst = { 0, p };
            ngx_encode_base64(&dst, &src);
        }
        size_t e = ngx_base64_encoded_length(len);
        if (p) {
            p += e;
        }
        n += e;
    }
};

// Base64 of a text that comes in pieces, encoded as the pieces come: whole
// groups of three straight from each piece, the 0-2 bytes left over carried
// into the next.
struct B64Pieces {
    SerialText &t;
    u_char      carry[3];
    size_t      held = 0;

    void put(const u_char *s, size_t len)
    {
        // First tops up the bytes carried from the previous piece. Once three are held they are
        // encoded as one group.
        while (held && len) {
            carry[held++] = *s++;
            len--;
            if (held == 3) {
                t.b64(carry, 3);
                held = 0;
            }
        }
        // Encodes the whole groups of this piece directly and carries the 0-2 bytes left over.
        // Example: with 1 byte held and a 6-byte piece, 2 bytes complete the carry group, 3 more
        // are encoded directly and 1 is carried.
        size_t whole = len - len % 3;
        t.b64(s, whole);
        for (s += whole, len -= whole; len; len--) {
            carry[held++] = *s++;
        }
    }

    // Encodes the 0-2 carried bytes with padding, so the output equals the base64 of all pieces
    // joined. With nothing held it writes nothing.
    void finish()
    {
        t.b64(carry, held);
        held = 0;
    }
};

// What the long forms of the request text are made of, gathered once for
// both passes.
struct SerialFields {
    ngx_str_t   type;
    ngx_str_t   ip;
    time_t      ts;
    bool        short_form;
    // Written raw unless blocked_quoted says to quote and escape it.
    ngx_str_t   blocked;          // a JSON value as it is written
    bool        blocked_quoted;   // a text: quoted and escaped
    // Freed by kwaf_serial_data_in after both passes.
    ngx_str_t   mz;               // from the tracked pool (freed after)
    ngx_str_t   url, args, cookie, ua, referer, body;
    ngx_str_t   rid;
    ngx_uint_t  form;
    ngx_str_t   mr;               // the rule list (form 0), from the tracked pool
    int64_t     codes[4];         // the ban-type flags (form 1)
};

void serial_fields(ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t form, SerialFields *f)
{
    // "blocked": a JSON value whatever the variable holds
    static u_char zero[] = "0", one[] = "1";
    // An empty block variable yields the number 0. A value made only of digits is written raw, and
    // anything else is written as an escaped JSON string.
    ngx_str_t bv = var_value(r, mcf->final_var_block);
    if (bv.len == 0) {
        f->blocked = { 1, zero };
    } else {
        f->blocked = bv;
        f->blocked_quoted = !is_json_number(bv);
    }
    // Under any of these state combinations "blocked" is forced to the number 1, whatever the
    // variable held.
    if (ctx->state == KWAF_STATE_SCORE
        || (ctx->state == 0 && (ctx->lm_state == 1 || ctx->lm_state == 2)
            && (ctx->lm == 1 || ctx->score_lm == 1))
        || (form != 0 && ctx->unblocked
            && (ctx->lm_state == KWAF_STATE_SCORE
                || (ctx->lm_state == KWAF_STATE_RULE && ctx->analyzers_skipped
                    && (ctx->lm || ctx->score_lm)))))
    {
        f->blocked = { 1, one };
        f->blocked_quoted = false;
    }

    // Zones are sent only for states 0 and 1. del_headers_var strips the "$HEADERS_VAR:" markers
    // and returns a NUL-terminated copy, hence ngx_strlen.
    if ((ctx->state == 0 || ctx->state == 1) && ctx->block_zones.len) {
        f->mz.data = del_headers_var(r, ctx->block_zones.data, ctx->block_zones.len,
                                     "$HEADERS_VAR:", nullptr);
        f->mz.len = f->mz.data ? ngx_strlen(f->mz.data) : 0;
    }
    // The raw URL is used only when a decoded URL exists, and its line ends are blanked in the
    // context itself. The same holds for the arguments below.
    if (ctx->url_decoded.len && ctx->uri_raw.data) {
        crlf_to_blanks_in_place(&ctx->uri_raw);
        f->url = ctx->uri_raw;
    }
    if (ctx->args_decoded.len && ctx->args_raw.data) {
        crlf_to_blanks_in_place(&ctx->args_raw);
        f->args = ctx->args_raw;
    }
    f->cookie = var_value(r, mcf->cookie_var);
    f->ua = var_value(r, mcf->ua_var);
    f->referer = var_value(r, mcf->referer_var);
    // TRACE and CONNECT, by method flag or by the exact name "CONNECT", never send a body.
    bool no_body = (r->main->method & (NGX_HTTP_TRACE | NGX_HTTP_CONNECT))
                   || (r->main->method_name.len == 7
                       && ngx_strncmp(r->main->method_name.data, "CONNECT", 7) == 0);
    if (!no_body && ctx->zeq_body.len) {
        f->body = ctx->zeq_body;
    }
    // the driver took the request-id variable into the context
    f->rid = ctx->request_id;
    f->form = form;
    // Form 0 carries the rule list. Other forms carry four flags, each 1 when the request is in LM
    // or its ban type is set.
    if (form == 0) {
        make_rule_list(r, mcf, ctx, &f->mr);
    } else {
        const int64_t flags[] = { ctx->bt_bruteforce, ctx->bt_malicious, ctx->bt_flood,
                                  ctx->bt_ddos };
        for (int i = 0; i < 4; i++) {
            f->codes[i] = ctx->lm || flags[i];
        }
    }
}

// One pass over the request text of `f`.
void write_serial(SerialText &t, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    const SerialFields &f)
{
    // The short form holds only timestamp, ip and request_type.
    if (f.short_form) {
        t.num_after("\n{\"timestamp\":\"", (long long) f.ts);
        t.esc_after("\",\"ip\":\"", f.ip);
        t.esc_after("\",\"request_type\":\"", f.type);
        t.lit("\"}");
        return;
    }
    // The leading newline is part of the measured text in both forms.
    t.lit("\n{\"blocked\":");
    if (f.blocked_quoted) {
        t.esc_after("\"", f.blocked);
        t.lit("\"");
    } else {
        t.raw(f.blocked.data, f.blocked.len);
    }
    t.esc_after(",\"mz\":\"", f.mz);
    // The timestamp is written as digits inside quotes, so it is a JSON string.
    t.num_after("\",\"timestamp\":\"", (long long) f.ts);
    t.esc_after("\",\"request_id\":\"", f.rid);
    t.esc_after("\",\"ip\":\"", f.ip);
    // Host and method are escaped with line ends turned into blanks.
    t.esc_after("\",\"vhost\":\"", r->headers_in.server, true);
    t.lit("\",\"port\":");
    // A non-zero port becomes a quoted number; zero becomes null.
    if (ctx->port) {
        t.num_after("\"", (long long) ctx->port);
        t.lit("\"");
    } else {
        t.lit("null");
    }
    t.esc_after(",\"method\":\"", r->main->method_name, true);
    t.b64_after("\",\"url\":\"", f.url);
    t.b64_after("\",\"args\":\"", f.args);
    t.b64_after("\",\"cookie\":\"", f.cookie);
    t.b64_after("\",\"ua\":\"", f.ua);
    t.b64_after("\",\"referer\":\"", f.referer);
    t.lit("\",\"other_headers\":\"");
    // The measure takes the length from kwaf_headers_block in one b64 call, while the write
    // streams the same headers in pieces. Both use each_other_header, and base64 of the joined
    // text has the same length either way.
    if (t.p == nullptr) {
        t.b64(nullptr, kwaf_headers_block(r, nullptr));
    } else {
        B64Pieces h{ t, {}, 0 };
        each_other_header(r, [&](const ngx_str_t &name, const ngx_str_t &value) {
            h.put(name.data, name.len);
            h.put((const u_char *) ": ", 2);
            h.put(value.data, value.len);
            h.put((const u_char *) "\r\n", 2);
        });
        h.finish();
    }
    t.b64_after("\",\"body\":\"", f.body);
    t.lit("\",");
    // mr is already a JSON array, or null. Otherwise lm lists 7 + i for each set flag, joined by
    // '|': the last two flags alone give "9|10".
    if (f.form == 0) {
        t.lit("\"mr\":");
        if (f.mr.len) {
            t.raw(f.mr.data, f.mr.len);
        } else {
            t.lit("null");
        }
    } else {
        t.lit("\"lm\":\"");
        bool first = true;
        for (int i = 0; i < 4; i++) {
            if (f.codes[i]) {
                if (!first) {
                    t.lit("|");
                }
                t.num(7 + i);
                first = false;
            }
        }
        t.lit("\"");
    }
    t.esc_after(",\"request_type\":\"", f.type);
    t.lit("\"}");
}

}  // namespace

extern "C" {

ngx_int_t kwaf_json_object_complete(const u_char *p, size_t len)
{
    size_t i = 0;
    // Leading blanks are skipped, and the text must then start with '{'; otherwise 0.
    while (i < len && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) {
        i++;
    }
    if (i == len || p[i] != '{') {
        return 0;
    }
    int depth = 0;
    bool in_str = false;
    // Braces and brackets share one depth counter outside strings. Inside a string a backslash
    // skips the next byte, so an escaped quote does not end it.
    for (; i < len; i++) {
        u_char c = p[i];
        if (in_str) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_str = false;
            }
            continue;
        }
        if (c == '"') {
            in_str = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            // Returns 1 as soon as the depth falls back to zero, ignoring any bytes after that
            // point. A text cut off earlier returns 0.
            if (--depth == 0) {
                return 1;
            }
        }
    }
    return 0;
}

// On success out holds the base64 of in, in memory from the request's tracked pool. The extra
// zeroed byte ends the text with NUL.
ngx_int_t waf_zeq_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out)
{
    ngx_str_null(out);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr) {
        return -1;
    }
    size_t n = ngx_base64_encoded_length(in->len);
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_pcalloc(n + 1, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(kwaf_get_mcf(r), r->connection->log, n + 1, "ex3");
        return -1;
    }
    out->data = d;
    ngx_encode_base64(out, const_cast<ngx_str_t *>(in));
    return 0;
}

// Measures when p is null, otherwise also writes. Each header adds name, ": ", value and CRLF:
// Host with value x adds 4 + 2 + 1 + 2 = 9 bytes.
size_t kwaf_headers_block(ngx_http_request_t *r, u_char *p)
{
    size_t n = 0;
    each_other_header(r, [&](const ngx_str_t &name, const ngx_str_t &value) {
        n += name.len + 2 + value.len + 2;
        if (p) {
            p = ngx_cpymem(p, name.data, name.len);
            *p++ = ':';
            *p++ = ' ';
            p = ngx_cpymem(p, value.data, value.len);
            *p++ = '\r';
            *p++ = '\n';
        }
    });
    return n;
}

ngx_int_t put_headers(ngx_http_request_t *r, ngx_str_t *out, kwaf_request_ctx_t *ctx,
    ngx_uint_t flag)
{
    ngx_str_null(out);
    // One malloc block holds the base64 output at its front and the raw headers after enc + 1
    // bytes. The encoder reads from behind where it writes, and its output ends at enc, before the
    // input starts.
    if (flag != 1 || ctx == nullptr) {
        // the block behind the room of its base64, encoded from there
        size_t n = kwaf_headers_block(r, nullptr);
        size_t enc = ngx_base64_encoded_length(n);
        auto *d = static_cast<u_char *>(malloc(enc + 1 + n));
        if (d == nullptr) {
            alloc_failed(kwaf_get_mcf(r), r->connection->log, enc + 1, "ex8");
            return -1;
        }
        ngx_str_t in = { n, d + enc + 1 };
        kwaf_headers_block(r, in.data);
        out->data = d;
        ngx_encode_base64(out, &in);
        // The output is NUL-terminated and lives in malloc memory, not in the pool.
        out->data[out->len] = '\0';
        return 0;
    }
    std::string text;
    try {
        // With flag 1 each name and value passes through kwaf_decode_passes, and the decoded text
        // replaces the original whenever decoding produced one.
        each_other_header(r, [&](ngx_str_t name, ngx_str_t value) {
            ngx_str_t dn, dv;
            kwaf_decode_passes(&name, &dn, &ctx->pool, false);
            kwaf_decode_passes(&value, &dv, &ctx->pool, false);
            if (dn.data) {
                name = dn;
            }
            if (dv.data) {
                value = dv;
            }
            text.append((const char *) name.data, name.len);
            text += ": ";
            text.append((const char *) value.data, value.len);
            text += "\r\n";
        });
    } catch (...) {
        alloc_failed(kwaf_get_mcf(r), r->connection->log, text.size(), "ex8");
        return -1;
    }
    ngx_str_t in = { text.size(), (u_char *) text.data() };
    size_t n = ngx_base64_encoded_length(in.len);
    out->data = static_cast<u_char *>(malloc(n + 1));
    if (out->data == nullptr) {
        alloc_failed(kwaf_get_mcf(r), r->connection->log, n + 1, "ex8");
        return -1;
    }
    ngx_encode_base64(out, &in);
    out->data[out->len] = '\0';
    return 0;
}

void make_zone_rule_list(kwaf_score_tree_t *tree, ngx_uint_t zone_index,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    int64_t threshold, ngx_str_t *buf)
{
    (void) r; (void) mcf; (void) ctx; (void) threshold;
    // Zone names by index 0-3. A larger index, or a buffer without room, returns with the buffer
    // untouched.
    static const char *const names[] = { "URL", "ARGS", "HEADERS", "BODY" };
    size_t cap = buf->len;
    if (cap == 0 || buf->data == nullptr || zone_index > 3) {
        return;
    }
    std::string zone = names[zone_index];
    std::string ids;
    bool wrote = false;
    walk_tree(tree, [&](kwaf_score_node_t *node) {
        // Only nodes with zeq_flag 1 contribute, and ids whose id_block is 1 are skipped.
        if (node->zeq_flag != 1) {
            return;
        }
        for (uint64_t i = 0; i < node->nids && i < KWAF_SCORE_IDS; i++) {
            if (node->id_block[i] == 1) {
                continue;
            }
            // In the headers zone, an id whose own zone name differs, ignoring case, from the
            // current one replaces the name and discards the ids gathered so far. Ids 5 (no zone)
            // and then 7 (zone COOKIE) give "COOKIE:7".
            if (zone_index == KWAF_ZI_HEADERS && node->id_zone[i].len) {
                const ngx_str_t &z = node->id_zone[i];
                if (z.len != zone.size()
                    || !kwaf_rules::eq_nocase(z.data, (const u_char *) zone.data(), z.len))
                {
                    zone.assign((const char *) z.data, z.len);
                    ids.clear();
                }
            }
            ids += std::to_string(node->ids[i]);
            ids += ',';
            wrote = true;
        }
    });
    // The whole buffer is zeroed. When nothing was written, len stays at the full capacity, which
    // make_rule_list reads as "no list".
    ngx_memzero(buf->data, cap);
    if (!wrote || ids.empty()) {
        return;
    }
    std::string text = zone + ":" + ids;
    text.pop_back();                      // the trailing comma
    // Cutting to cap - 1 keeps any written text shorter than the capacity, so it cannot look like
    // the empty case. Ids 12 and 40 in URL give "URL:12,40".
    if (text.size() >= cap) {
        text.resize(cap - 1);
    }
    ngx_memcpy(buf->data, text.data(), text.size());
    buf->len = text.size();
}

void make_rule_list(ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_str_t *out)
{
    ngx_str_null(out);
    kwaf_score_tree_t *url = &ctx->score_url, *args = &ctx->score_args,
                      *body = &ctx->score_body;
    std::vector<kwaf_score_tree_t *> headers;
    // Hits found in u16 trees take precedence over base64 ones, and either replaces the plain
    // trees. Only the plain case has several header trees, capped at KWAF_SCORE_HEADERS_MAX.
    if (ctx->u16_hits_found == 1) {
        url = &ctx->score_url_u16; args = &ctx->score_args_u16; body = &ctx->score_body_u16;
        headers.push_back(&ctx->score_headers_u16);
    } else if (ctx->b64_hits_found == 1) {
        url = &ctx->score_url_b64; args = &ctx->score_args_b64; body = &ctx->score_body_b64;
        headers.push_back(&ctx->score_headers_b64);
    } else {
        for (uint64_t i = 0; i < ctx->score_headers_n && i < KWAF_SCORE_HEADERS_MAX; i++) {
            headers.push_back(ctx->score_headers[i]);
        }
    }
    // Items keep the order url, args, each headers tree, body.
    std::vector<std::pair<kwaf_score_tree_t *, ngx_uint_t>> trees{ { url, 0 }, { args, 1 } };
    for (auto *h : headers) {
        trees.emplace_back(h, 2);
    }
    trees.emplace_back(body, 3);

    // the list stays within the 9216-byte work buffer of its format
    constexpr size_t k_list_max = 9216, k_zone_max = 2048;
    std::string list = "[";
    u_char zbuf[k_zone_max];
    for (auto &t : trees) {
        ngx_str_t buf = { k_zone_max, zbuf };
        make_zone_rule_list(t.first, t.second, r, mcf, ctx, 0, &buf);
        // A length equal to the buffer size means the zone produced nothing.
        if (buf.len == k_zone_max) {
            continue;
        }
        std::string item = "\"" + escaped(buf.data, buf.len) + "\",";
        // The first item that would push the list past the limit ends the loop, so that zone and
        // all later zones are left out.
        if (list.size() + item.size() + 1 > k_list_max - 1) {
            break;
        }
        list += item;
    }
    // A list holding only "[" becomes null; otherwise the trailing comma becomes ']'.
    if (list.size() == 1) {
        list = "null";
    } else {
        list.back() = ']';
    }
    // On a failed copy out stays empty with length zero.
    if (!pool_copy(ctx, (const u_char *) list.data(), list.size(), out)) {
        alloc_failed(mcf, r->connection->log, list.size() + 1, "ex12");
        out->len = 0;
    }
}

// Wraps kwaf_serial_data_in with no caller pool and maps its result to 0 or -1.
ngx_int_t kwaf_serial_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out,
    ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip)
{
    return kwaf_serial_data_in(r, mcf, out, form, type_len, type, ip, nullptr, 0) == NGX_OK
           ? 0 : -1;
}

ngx_int_t kwaf_serial_data_in(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out,
    ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip, ngx_pool_t *pool,
    size_t room)
{
    ngx_str_null(out);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr || mcf == nullptr) {
        return NGX_DECLINED;
    }
    SerialFields f;
    // Zeroing leaves every field the short form does not set empty, false or zero, including mz
    // and mr.
    ngx_memzero(&f, sizeof(f));
    f.type = { type_len, type };
    // Without an explicit address the connection's address text is used.
    f.ip = ip ? *ip : r->connection->addr_text;
    f.ts = r->start_sec;
    // Only the exact 7-byte types "botgate" and "captcha" select the short form.
    f.short_form = type_len == 7 && (ngx_strncmp(type, "botgate", 7) == 0
                                     || ngx_strncmp(type, "captcha", 7) == 0);
    if (!f.short_form) {
        serial_fields(r, mcf, ctx, form, &f);
    }

    // measured, then written into a block of exactly that length
    SerialText t;
    write_serial(t, r, ctx, f);
    size_t len = t.n;
    u_char *d;
    if (pool) {
        // With a caller pool the block has room extra bytes (at least one) past the text, for the
        // caller to append. Otherwise it comes from the tracked pool with one byte for the NUL.
        d = static_cast<u_char *>(ngx_pnalloc(pool, len + std::max<size_t>(room, 1)));
    } else {
        u_char err = 0;
        d = static_cast<u_char *>(kwaf_palloc(len + 1, &err, &ctx->pool));
    }
    if (d != nullptr) {
        // n and escs restart, but plain keeps what the measure found, so unchanged values are
        // copied directly.
        t.p = d;
        t.n = 0;
        t.escs = 0;
        write_serial(t, r, ctx, f);
        d[len] = '\0';
        out->data = d;
        out->len = len;
    }
    // The rule list and zones are freed whether or not the allocation succeeded.
    pool_free(ctx, f.mz.data);
    pool_free(ctx, f.mr.data);
    if (d == nullptr) {
        alloc_failed(mcf, r->connection->log, pool ? len + room : len + 1,
                     pool ? "rp160" : "ex12");
        return NGX_ERROR;
    }
    return NGX_OK;
}

ngx_int_t kwaf_uni_zeq_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, kwaf_ext_owner_t *owner,
    ngx_str_t *data, uint8_t mode, void (*on_done)(kwaf_ext_conn_t *rec))
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    // Without a context, configuration, zeq address or request id no socket is made. The
    // "settings" category is used only when the address alone is missing.
    if (ctx == nullptr || mcf == nullptr || mcf->zeq_addr == nullptr
        || ctx->request_id.len == 0)
    {
        const char *cat = (mcf && mcf->zeq_addr == nullptr && ctx) ? "settings" : "nginx";
        kwaf_log_error("error", cat, mcf, 0, NGX_LOG_ALERT, r->connection->log, 0,
                       "Kestrova WAF: unable to create %s socket", k_zeq);
        return NGX_DECLINED;
    }
    // A request text shorter than 2 bytes is refused.
    if (data == nullptr || data->len < 2) {
        kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while sending request %V to Kestrova "
                       "AI ZEQ: zero length", &ctx->request_id);
        return NGX_DECLINED;
    }
    // A full analysis text must end with '}'. After more than 9 attempts the request is failed;
    // any open zeq connection is closed either way.
    if (ctx->zeq_send == 1 && data->data[data->len - 1] != '}') {
        kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while sending request %V to Kestrova "
                       "AI ZEQ: JSON is corrupted", &ctx->request_id);
        if (ctx->zeq_attempts > 9) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: the request %V has been blocked%s because timeout "
                           "occurred while sending request to Kestrova AI ZEQ",
                           &ctx->request_id, ctx->lm ? " (LM)" : "");
            set_reason(mcf, ctx, r->connection->log,
                       "Kestrova WAF: an error occurred while sending request to Kestrova AI "
                       "ZEQ: JSON is corrupted", "nc13");
        }
        if (ctx->zeq_conn) {
            kwaf_close_ext_connection(r, ctx->zeq_conn, 0);
            ctx->zeq_conn = nullptr;
        }
        return NGX_ERROR;
    }
    // Everything else goes through the shared exchange, using the context's connection slot and
    // pending counter.
    return send_exchange(zeq_kind, r, ctx, &ctx->zeq_conn, mcf->zeq_addr, &ctx->pending, data,
                         mode, on_done, KWAF_ZEQ_SEND_LIMIT_MS,
                         "Kestrova AI ZEQ connection timeout", zeq_tags, owner);
}

// Both event handlers pass straight to the shared on_write and on_read.
void kwaf_write_zeq(ngx_event_t *ev)
{
    on_write(ev);
}

void kwaf_read_zeq(ngx_event_t *ev)
{
    on_read(ev);
}

// The record's result_state becomes the context state unless the state is already AV,
// ANALYZER_FAIL or API_FW. Then request phases and posted requests resume.
void kwaf_process_generic_zeq_read(kwaf_ext_conn_t *rec)
{
    kwaf_request_ctx_t *ctx = rec->ctx;
    ngx_http_request_t *r = rec->r;
    if (ctx && !state_in(ctx->state, { KWAF_STATE_AV, KWAF_STATE_ANALYZER_FAIL,
                                       KWAF_STATE_API_FW }))
    {
        ctx->state = rec->result_state;
    }
    ngx_connection_t *c = r->connection;
    ngx_http_core_run_phases(r);
    ngx_http_run_posted_requests(c);
}

void zeq_parse_re(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_buf_t *reply,
    ngx_str_t *sent_id, ngx_str_t *body)
{
    // Without main configuration the reply is not parsed, and the error is logged with
    // kwaf_get_mcf(nullptr).
    kwaf_main_conf_t *mcf = r->main_conf ? kwaf_get_mcf(r) : nullptr;
    ngx_log_t *log = r->connection->log;
    if (mcf == nullptr) {
        kwaf_log_error("error", "nginx", kwaf_get_mcf(nullptr), 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: an error occurred while processing the request (Kestrova "
                       "AI ZEQ: socket connection lost while reading rtz)");
        return;
    }
    // Each reply starts from no hits and an unfinished exchange.
    ctx->zeq_done = 0;
    clear_zone_hits(ctx);

    size_t len = reply ? (size_t) (reply->last - reply->pos) : 0;
    // An empty reply resets pending to zero and goes through the incorrect-reply path.
    if (len == 0) {
        if (ctx->pending > 0) {
            ctx->pending = 0;
        }
        zeq_incorrect(mcf, ctx, r, "rp2");
        return;
    }

    ngx_str_t rid = { 0, nullptr }, result = { 0, nullptr }, mz = { 0, nullptr };
    // The three values are released with free on every path after this point.
    get_json_d(len, reply->pos, "request_id", &rid);
    get_json_d(len, reply->pos, "result", &result);
    get_json_d(len, reply->pos, "mz", &mz);
    auto release = [&]() {
        free(rid.data);
        free(result.data);
        free(mz.data);
    };

    // A reply without an id or a non-empty result is incorrect and may be retried.
    if (rid.data == nullptr || result.data == nullptr || result.len == 0) {
        zeq_incorrect(mcf, ctx, r, "rp3");
        release();
        return;
    }
    // The received id must begin with the sent id, so a longer received id still matches ("abc"
    // sent, "abcd" received). A mismatch fails the request at once, with no retry.
    if (rid.len < sent_id->len || ngx_memcmp(rid.data, sent_id->data, sent_id->len) != 0) {
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: invalid request ID received from Kestrova AI ZEQ (sent: "
                       "%V, received: %V)", sent_id, &rid);
        if (ctx->pending > 0) {
            ctx->pending--;
        }
        ctx->zeq_sending = 0;
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        set_reason(mcf, ctx, log, "Incorrect request ID received from Kestrova AI ZEQ", "rp4");
        release();
        return;
    }

    // Only the first byte of "result" selects the case.
    u_char code = result.data[0];
    switch (code) {
    case '1': {
        // If zeq_lm is set it becomes 2 and the states are left alone. Otherwise the state becomes
        // ZEQ unless in LM or already AV, ANALYZER_FAIL or API_FW, and lm_state becomes ZEQ in any
        // case.
        if (ctx->zeq_lm) {
            ctx->zeq_lm = 2;
        } else {
            if (!ctx->lm && !state_in(ctx->state, { KWAF_STATE_AV, KWAF_STATE_ANALYZER_FAIL,
                                                    KWAF_STATE_API_FW }))
            {
                ctx->state = KWAF_STATE_ZEQ;
            }
            ctx->lm_state = KWAF_STATE_ZEQ;
        }
        if (body) {
            ngx_str_t b = { 0, nullptr };
            if (get_json_d(len, reply->pos, "body", &b) == 0 && b.data) {
                pool_copy(ctx, b.data, b.len, body);
                free(b.data);
            }
        }
        // A block without zones goes through the incorrect-reply path after the states were
        // already set.
        if (mz.data == nullptr) {
            zeq_incorrect(mcf, ctx, r, "rp8");
            break;
        }
        u_char *p = mz.data, *end = mz.data + mz.len;
        // Zones are split at '|', keeping at most 25 and never more than KWAF_ZEQ_ZONE_HITS_MAX.
        // An empty field ends the list.
        while (p < end && ctx->zeq_zone_n < 25 && ctx->zeq_zone_n < KWAF_ZEQ_ZONE_HITS_MAX) {
            u_char *bar = (u_char *) ngx_strlchr(p, end, '|');
            u_char *fe = bar ? bar : end;
            if (fe == p) {
                break;
            }
            u_char err = 0;
            auto *h = static_cast<kwaf_match_t *>(kwaf_pcalloc(sizeof(kwaf_match_t), &err,
                                                               &ctx->pool));
            if (h == nullptr) {
                alloc_failed(mcf, log, sizeof(kwaf_match_t), "rp111");
                kwaf_log_request(mcf, r);
                release();
                return;
            }
            ngx_str_t field = { (size_t) (fe - p), p };
            h->zone = get_mz(&field);
            // For a headers-zone field that starts with '$' or passes check_subheaders, the header
            // name is the text after the first ':', or the whole field when there is none.
            if ((h->zone & KWAF_ZONE_HEADERS)
                && (field.data[0] == '$' || check_subheaders(&field)))
            {
                u_char *colon = (u_char *) ngx_strlchr(field.data, fe, ':');
                u_char *ns = colon ? colon + 1 : field.data;
                if (!pool_copy(ctx, ns, fe - ns, &h->header_name)) {
                    alloc_failed(mcf, log, (fe - ns) + 1, colon ? "rp6" : "rp7");
                }
            }
            ctx->zeq_zone_hits[ctx->zeq_zone_n++] = h;
            if (bar == nullptr) {
                break;
            }
            p = bar + 1;
        }
        ctx->zeq_sending = 0;
        u_char *clean = del_headers_var(r, mz.data, mz.len, "$HEADERS_VAR:", nullptr);
        // When stripping fails the raw zones are logged instead.
        ngx_str_t zones = { clean ? ngx_strlen(clean) : mz.len, clean ? clean : mz.data };
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the request %V has been blocked%s by Kestrova AI ZEQ in %V",
                       &rid, (ctx->lm || ctx->zeq_lm == 2) ? " (LM)" : "", &zones);
        pool_free(ctx, clean);
        break;
    }
    // Unblocks: the state is cleared unless protected, and unblocked is set in every case.
    case '0':
        if (!state_in(ctx->state, { KWAF_STATE_AV, KWAF_STATE_ANALYZER_FAIL,
                                    KWAF_STATE_API_FW }))
        {
            ctx->state = 0;
        }
        ctx->unblocked = 1;
        ctx->zeq_sending = 0;
        if (ctx->zeq_send == 1) {
            kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: the request %V has been unblocked by Kestrova AI ZEQ",
                           &rid);
        }
        break;
    case '2':
    case '3':
        // Codes 2 and 3 unblock only a request in LM with a non-zero state; otherwise the state is
        // kept.
        if (ctx->lm && ctx->state != 0) {
            if (!state_in(ctx->state, { KWAF_STATE_AV, KWAF_STATE_ANALYZER_FAIL,
                                        KWAF_STATE_API_FW }))
            {
                ctx->state = 0;
            }
            ctx->unblocked = 1;
        }
        ctx->zeq_sending = 0;
        if (code == '2') {
            kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: the response code 2 (no models) received from "
                           "Kestrova AI ZEQ during processing request %V", &rid);
        } else {
            kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: the response code %c (error) received from Kestrova "
                           "AI ZEQ during processing the request %V", code, &rid);
        }
        break;
    // Fails the request and sets no_request_log, a flag no other case here sets.
    case '4':
        ctx->zeq_sending = 0;
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        ctx->no_request_log = 1;
        kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: the response code %c (error) received from Kestrova AI "
                       "ZEQ during processing the request %V, request blocked%s", code, &rid,
                       ctx->lm ? " (LM)" : "");
        set_reason(mcf, ctx, log, "Kestrova AI ZEQ processing error", "rp121");
        break;
    default:
        // Any other code decrements pending, never below zero, and is treated as incorrect.
        if (ctx->pending > 0) {
            ctx->pending--;
        }
        zeq_incorrect(mcf, ctx, r, "rp9");
        break;
    }
    release();
}

}  // extern "C"

// used by the driver for a reply larger than the receive buffer
void kwaf_zeq_incorrect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    // Same handling as an unknown result code, but pending is left unchanged.
    zeq_incorrect(mcf, ctx, r, "rp9");
}
