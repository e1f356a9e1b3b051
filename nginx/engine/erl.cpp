// Extended rules: conditions on several parts of a request at once. Block
// rules stop the request (or only add body exclusions), allow rules let it
// pass uninspected (or only add extended whitelist entries).
#include "kwaf_engine.h"
#include "kwaf_erl.h"
#include "kwaf_event.h"
#include "rules_util.h"

#include <cstddef>
#include <string_view>

// Build-time layout checks: the operand must stay nine words and a whitelist entry 32 bytes, and
// the perma rule must keep `lm` and `event` at the same offsets as in `kwaf_erl_event_view_t`. The
// event writers read a `kwaf_perma_rule_t` through that view, as `build_jsn_log_erl(&e, ...)`
// below does, so moving those fields breaks the build here instead of misreading records.
static_assert(sizeof(kwaf_erl_operand_t) == 9 * 8, "operand: nine words");
static_assert(sizeof(kwaf_erl_wl_entry_t) == 32, "whitelist entry: 32 bytes");
static_assert(offsetof(kwaf_perma_rule_t, counter_exempt) == 5 * 8
              && offsetof(kwaf_perma_rule_t, lm) == offsetof(kwaf_erl_event_view_t, lm)
              && offsetof(kwaf_perma_rule_t, event) == offsetof(kwaf_erl_event_view_t, event),
              "the leading words the event writers read");

namespace {

using kwaf_rules::eq_nocase;

// Size of the capture vector handed to `kwaf_regex_exec`. Only whether the result is at least 1 (a
// match) is ever used, never the captures.
constexpr int kRegexRoom = 30;
// `other_list` recurses into nested elements only while the depth is below this. A nested element
// deeper than 16 levels counts as false.
constexpr int kNestMax = 16;    // nesting of named-header conditions

// Logs through the request's main configuration with the caller's site tag, so each failing
// allocation can be traced to its call.
void alloc_failed(ngx_http_request_t *r, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", kwaf_get_mcf(r), NGX_LOG_ERR, r->connection->log,
                             size, site);
}

// A condition array counts as set only when it exists, has elements and has storage. Null and
// empty arrays are treated alike as "no condition".
bool used(const ngx_array_t *a)
{
    return a != nullptr && a->nelts > 0 && a->elts != nullptr;
}

// Naive case-insensitive substring search, costing up to len times v.len comparisons. An empty
// needle never matches, so an operand with an empty value is false rather than true.
bool contains_nocase(const u_char *text, size_t len, const ngx_str_t &v)
{
    if (v.len == 0 || len < v.len || text == nullptr) {
        return false;
    }
    for (size_t i = 0; i + v.len <= len; i++) {
        if (eq_nocase(text + i, v.data, v.len)) {
            return true;
        }
    }
    return false;
}

// An empty pattern or a missing compiled regex is false, never an error.
bool rx_holds(const kwaf_erl_operand_t &op, size_t len, const u_char *text)
{
    if (op.value.len == 0 || op.rx == nullptr || op.rx->regex == nullptr) {
        return false;
    }
    int caps[kRegexRoom];
    ngx_str_t subject = { len, const_cast<u_char *>(text) };
    return kwaf_regex_exec(op.rx->regex, &subject, caps, kRegexRoom) >= 1;
}

// Operands combined left to right without precedence; eval gives an
// operand's value with its negation applied.
template <typename Eval>
bool combine(const ngx_array_t *list, Eval eval)
{
    // Needs a non-empty list, because ops[0] is read unconditionally; every caller checks `used()`
    // first. The flags of the previous operand join the next one. For A(or_next), B(and_next), C
    // the result is (A || B) && C, with no precedence. If neither flag is set, the later operand's
    // value is dropped.
    auto *ops = static_cast<const kwaf_erl_operand_t *>(list->elts);
    bool res = eval(ops[0]);
    for (ngx_uint_t k = 1; k < list->nelts; k++) {
        bool t = eval(ops[k]);
        if (ops[k - 1].and_next) {
            res = res && t;
        } else if (ops[k - 1].or_next) {
            res = res || t;
        }
    }
    return res;
}

bool negated(const kwaf_erl_operand_t &op, bool t)
{
    return op.negate ? !t : t;
}

bool text_holds(const kwaf_erl_operand_t &op, size_t len, const u_char *text, bool regex)
{
    return regex ? rx_holds(op, len, text) : contains_nocase(text, len, op.value);
}

// The local address is fetched lazily when nginx has not filled it yet. Lookup failures and non-IP
// sockets give 0, which no positive port or range can match.
uint16_t server_port(ngx_http_request_t *r)
{
    ngx_connection_t *c = r->connection;
    if (c->local_sockaddr == nullptr && ngx_connection_local_sockaddr(c, nullptr, 0) != NGX_OK) {
        return 0;
    }
    struct sockaddr *sa = c->local_sockaddr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) {
        return 0;
    }
    return (uint16_t) ngx_inet_get_port(sa);
}

// `ngx_atoi` gives NGX_ERROR for non-digits, and zero is also mapped to -1, so "0" is never a
// valid port.
ngx_int_t positive(const u_char *p, size_t n)
{
    ngx_int_t v = n ? ngx_atoi(const_cast<u_char *>(p), n) : NGX_ERROR;
    return v > 0 ? v : -1;
}

// Either a single port ("443") or an inclusive range "lo-hi". For "8000-8080", port 8043 holds.
// "80-", with an empty high end, is false.
bool port_holds(const ngx_str_t &v, uint16_t port)
{
    ngx_int_t one = positive(v.data, v.len);
    if (one > 0) {
        return one == port;
    }
    auto *dash = static_cast<const u_char *>(memchr(v.data, '-', v.len));
    if (dash == nullptr) {
        return false;
    }
    ngx_int_t lo = positive(v.data, (size_t) (dash - v.data));
    ngx_int_t hi = positive(dash + 1, (size_t) (v.data + v.len - dash - 1));
    return lo > 0 && hi > 0 && lo <= port && port <= hi;
}

// NGX_DONE is accepted as well. `ngx_ptocidr` returns it when the address has bits beyond the
// prefix, and it masks them off.
bool parse_addr(const u_char *p, size_t n, ngx_cidr_t *out)
{
    ngx_str_t t = { n, const_cast<u_char *>(p) };
    ngx_int_t rc = n ? ngx_ptocidr(&t, out) : NGX_ERROR;
    return rc == NGX_OK || rc == NGX_DONE;
}

// First tries the operand as a CIDR or a bare address (a bare address gets a full mask). Otherwise
// it tries "a-b" as an inclusive range. A family mismatch between the operand and the client is
// always false.
bool ip_holds(const ngx_str_t &v, const struct sockaddr *sa)
{
    if (sa == nullptr) {
        return false;
    }
    ngx_cidr_t cidr;
    if (parse_addr(v.data, v.len, &cidr)) {
        if (cidr.family != sa->sa_family) {
            return false;
        }
        if (cidr.family == AF_INET) {
            auto *s4 = reinterpret_cast<const struct sockaddr_in *>(sa);
            return (s4->sin_addr.s_addr & cidr.u.in.mask) == cidr.u.in.addr;
        }
        auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        return ipv6_compare(s6->sin6_addr.s6_addr, cidr.u.in6.addr.s6_addr,
                            cidr.u.in6.mask.s6_addr) == 0;
    }
    // Range form: both ends must parse, and both must share the client's address family.
    auto *dash = static_cast<const u_char *>(memchr(v.data, '-', v.len));
    ngx_cidr_t lo, hi;
    if (dash == nullptr || !parse_addr(v.data, (size_t) (dash - v.data), &lo)
        || !parse_addr(dash + 1, (size_t) (v.data + v.len - dash - 1), &hi)
        || lo.family != hi.family || lo.family != sa->sa_family)
    {
        return false;
    }
    if (lo.family == AF_INET) {
        uint32_t a = ntohl(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr);
        return ntohl(lo.u.in.addr) <= a && a <= ntohl(hi.u.in.addr);
    }
    // An all-ones mask turns `ipv6_compare` into a plain byte-wise comparison. Because IPv6
    // addresses are big-endian, that is their numeric order.
    static const u_char ones[16] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    const u_char *a = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
    return ipv6_compare(a, lo.u.in6.addr.s6_addr, ones) >= 0
           && ipv6_compare(a, hi.u.in6.addr.s6_addr, ones) <= 0;
}

// These headers have conditions of their own in a rule (cookie, ua, referer), so the named-header
// tests skip them. Matching is by prefix, so a name such as "Cookie2" is skipped too.
constexpr std::string_view own_headers[] = { "User-Agent", "Referer", "Cookie" };

bool starts_nocase(const ngx_str_t &s, std::string_view w)
{
    return s.len >= w.size() && eq_nocase(s.data, (const u_char *) w.data(), w.size());
}

// `kwaf_decode_passes` may hand back the original bytes unchanged. Only a separately allocated
// result is freed.
void release(kwaf_request_ctx_t *ctx, ngx_str_t &decoded, const ngx_str_t &orig)
{
    if (decoded.data && decoded.data != orig.data) {
        u_char err = 0;
        kwaf_pfree(decoded.data, &err, ctx->pool);
    }
}

// The per-header test of both forms: name_rx selects by pattern (x form),
// else name/name_len by equality.
ngx_int_t other_field(ngx_http_request_t *r, ngx_array_t *ops, size_t name_len,
    const u_char *name, ngx_regex_compile_t *name_rx, bool x, bool absent)
{
    // Returns 1 when some selected header exists (no operands), or when a selected header's
    // decoded value satisfies the operands. Otherwise it returns 0. With `absent`, it returns 0 as
    // soon as a selected header exists and 1 if none does.
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    ngx_int_t res = absent ? 1 : 0;
    if (ctx == nullptr) {
        return res;
    }
    // An element with no name or pattern selects every header other than the three own ones.
    bool no_name = x ? name_rx == nullptr || name_rx->regex == nullptr : name_len == 0;
    bool with_ops = used(ops);
    // With no name, "absent" holds at once, and a test without operands cannot select anything.
    // The header list is not walked in either case.
    if (no_name && (absent || !with_ops)) {
        return res;
    }
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            bool own = false;
            for (auto w : own_headers) {
                own = own || starts_nocase(h[i].key, w);
            }
            if (own) {
                continue;
            }
            ngx_str_t dn;
            // The name is decoded before comparison, so an encoded header name is selected like
            // its plain form.
            kwaf_decode_passes(&h[i].key, &dn, &ctx->pool, false);
            bool selected = no_name;
            if (!selected && x) {
                int caps[kRegexRoom];
                selected = kwaf_regex_exec(name_rx->regex, &dn, caps, kRegexRoom) >= 1;
            } else if (!selected) {
                selected = dn.len == name_len && eq_nocase(dn.data, name, name_len);
            }
            release(ctx, dn, h[i].key);
            if (!selected) {
                continue;
            }
            if (absent) {
                return 0;
            }
            if (!with_ops) {
                return 1;
            }
            ngx_str_t dv;
            kwaf_decode_passes(&h[i].value, &dv, &ctx->pool, false);
            // In the x form the operands were compiled as regexes, so they are run as patterns. In
            // the plain form they are case-insensitive substrings.
            bool hold = combine(ops, [&](const kwaf_erl_operand_t &op) {
                return negated(op, text_holds(op, dv.len, dv.data, x));
            });
            release(ctx, dv, h[i].value);
            if (hold) {
                return 1;
            }
        }
    }
    return res;
}

ngx_int_t other_list(ngx_http_request_t *r, ngx_array_t *list, bool x, int depth)
{
    // An empty or missing list is met, so a rule with no header elements is not held back by it.
    if (!used(list)) {
        return 1;
    }
    auto *el = static_cast<kwaf_erl_header_t *>(list->elts);
    // The start value is false when the first element is an OR and true when it is an AND. For A
    // (and) then B (or), the result is A || B.
    bool res = el[0].or_flag != 1;
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        kwaf_erl_header_t &e = el[i];
        bool b;
        bool has_name = x ? e.name_rx != nullptr : e.name.len > 0;
        if (e.nested) {
            b = depth < kNestMax && other_list(r, e.nested, x, depth + 1);
        } else if (!has_name && e.ops_text.len == 0) {
            continue;
        } else {
            // An element naming one of the own headers is false. In the x form this means its
            // pattern matches one of those names.
            bool own = false;
            for (auto w : own_headers) {
                if (!has_name) {
                    break;
                }
                if (x) {
                    int caps[kRegexRoom];
                    ngx_str_t word = { w.size(), (u_char *) w.data() };
                    own = own || (e.name_rx->regex
                                  && kwaf_regex_exec(e.name_rx->regex, &word, caps, kRegexRoom) >= 1);
                } else {
                    own = own || (e.name.len == w.size()
                                  && eq_nocase(e.name.data, (const u_char *) w.data(), w.size()));
                }
            }
            if (own) {
                b = false;
            } else {
                ngx_array_t *ops = nullptr;
                // an operand text that cannot be parsed makes the element false
                if (e.ops_text.len && perma_split_field(r, &e.ops_text, &ops, 1, x) != 0) {
                    b = false;
                } else {
                    b = other_field(r, ops, e.name.len, e.name.data, e.name_rx, x, e.absent) == 1;
                }
                clear_operands_list(r, &ops);
            }
        }
        res = e.or_flag ? (res || b) : (res && b);
    }
    return res ? 1 : 0;
}

ngx_array_t *ensure(ngx_http_request_t *r, ngx_array_t **a, size_t size, const char *site)
{
    // Created lazily on the request pool with four slots. After a failure the slot stays null, so
    // the next call tries again.
    if (*a == nullptr) {
        *a = ngx_array_create(r->pool, 4, size);
        if (*a == nullptr) {
            alloc_failed(r, 4 * size, site);
        }
    }
    return *a;
}

// appends pointers to the entries of list to out; false after a failure
bool append_entries(ngx_http_request_t *r, ngx_array_t *list, ngx_array_t **out,
    uint64_t *count, const char *site)
{
    if (!used(list)) {
        return true;
    }
    if (ensure(r, out, sizeof(void *), site) == nullptr) {
        return false;
    }
    // Entries are addressed by the list's element size, so any element type works. The count rises
    // per pointer pushed, so a partial append is still counted.
    auto *base = static_cast<u_char *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        auto **slot = static_cast<void **>(ngx_array_push(*out));
        if (slot == nullptr) {
            alloc_failed(r, sizeof(void *), site);
            return false;
        }
        *slot = base + i * list->size;
        (*count)++;
    }
    return true;
}

bool body_ct(ngx_http_request_t *r, std::string_view w)
{
    // A prefix match on the Content-Type value, so parameters such as "; boundary=..." do not
    // prevent the match.
    ngx_table_elt_t *ct = r->headers_in.content_type;
    return ct && starts_nocase(ct->value, w);
}

}  // namespace

extern "C" {

// Masks the address and compares it, byte by byte, as a big-endian number against an already
// masked value. Returns 1, -1 or 0. For example, with mask ff00 and value 0a00, the address 0a05
// gives 0.
ngx_int_t ipv6_compare(const u_char *addr, const u_char *value, const u_char *mask)
{
    for (int i = 0; i < 16; i++) {
        u_char a = addr[i] & mask[i];
        if (a > value[i]) {
            return 1;
        }
        if (a < value[i]) {
            return -1;
        }
    }
    return 0;
}

ngx_int_t perma_split_field(ngx_http_request_t *r, ngx_str_t *text, ngx_array_t **out,
    ngx_uint_t base64, ngx_uint_t regex)
{
    // Fails unless *out is empty on entry, so an existing list is never overwritten. The result is
    // released only with `clear_operands_list`.
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    if (ctx == nullptr || text == nullptr || text->data == nullptr || text->len == 0
        || out == nullptr || *out != nullptr)
    {
        return -1;
    }
    size_t n = 0;
    // First pass only counts the operands, so the element block can be allocated at its exact size
    // before the second pass fills it.
    kwaf_erl::split_operands(text->data, text->len,
                             [&](const u_char *, size_t, bool, bool, bool) { n++; return true; });
    u_char err = 0;
    auto *list = static_cast<ngx_array_t *>(kwaf_pcalloc(sizeof(ngx_array_t), &err, &ctx->pool));
    if (list == nullptr) {
        alloc_failed(r, sizeof(ngx_array_t), "rp98");
        return -1;
    }
    list->size = sizeof(kwaf_erl_operand_t);
    list->pool = r->pool;
    list->elts = kwaf_pcalloc(n * sizeof(kwaf_erl_operand_t), &err, &ctx->pool);
    if (list->elts == nullptr) {
        alloc_failed(r, n * sizeof(kwaf_erl_operand_t), "rp99");
        kwaf_pfree(list, &err, ctx->pool);
        return -1;
    }
    list->nalloc = n;

    // Every copy is NUL-terminated, so values can also serve as C strings and regex patterns.
    auto copy = [&](const u_char *p, size_t len, ngx_str_t *to, const char *site) {
        auto *b = static_cast<u_char *>(kwaf_palloc(len + 1, &err, &ctx->pool));
        if (b == nullptr) {
            alloc_failed(r, len + 1, site);
            return false;
        }
        ngx_memcpy(b, p, len);
        b[len] = '\0';
        *to = { len, b };
        return true;
    };

    bool ok = kwaf_erl::split_operands(text->data, text->len,
        [&](const u_char *p, size_t len, bool neg, bool orn, bool andn) {
            // `nelts` counts the operand before its fields are filled, so `clear_operands_list` on
            // failure reaches a partly built operand too.
            auto *op = static_cast<kwaf_erl_operand_t *>(list->elts) + list->nelts++;
            op->negate = neg;
            op->or_next = orn;
            op->and_next = andn;
            if (!copy(p, len, &op->raw, "rp100")) {
                return false;
            }
            // A value that fails to decode is kept with an empty value and `b64_failed` set. An
            // empty value never matches in the substring or regex tests. One trailing newline of
            // the decoded text is dropped.
            if (base64) {
                size_t size = ngx_base64_decoded_length(len) + 1;
                auto *b = static_cast<u_char *>(kwaf_palloc(size, &err, &ctx->pool));
                if (b == nullptr) {
                    alloc_failed(r, size, "rp101");
                    return false;
                }
                ngx_str_t src = { len, const_cast<u_char *>(p) }, dst = { 0, b };
                if (ngx_decode_base64(&dst, &src) != NGX_OK) {
                    op->b64_failed = 1;
                    dst.len = 0;
                }
                if (dst.len && dst.data[dst.len - 1] == '\n') {
                    dst.len--;
                }
                b[dst.len] = '\0';
                op->value = dst;
            } else if (!copy(p, len, &op->value, "rp101")) {
                return false;
            }
            if (regex) {
                auto *rc = static_cast<ngx_regex_compile_t *>(
                    kwaf_pcalloc(sizeof(ngx_regex_compile_t), &err, &ctx->pool));
                if (rc == nullptr) {
                    alloc_failed(r, sizeof(ngx_regex_compile_t), "rp300");
                    return false;
                }
                rc->pattern = op->value;
                rc->pool = r->pool;
                // Compiled caseless and multiline from the value. One operand that fails to
                // compile fails the whole split.
                rc->options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE;
                op->rx = rc;
                if (kwaf_regex_compile(rc) != 0) {
                    return false;
                }
            }
            return true;
        });
    if (!ok) {
        clear_operands_list(r, &list);
        return -1;
    }
    *out = list;
    return 0;
}

void clear_operands_list(ngx_http_request_t *r, ngx_array_t **list)
{
    // Does nothing for a null or already cleared list. Setting *list to null makes repeated calls
    // harmless.
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    if (ctx == nullptr || list == nullptr || *list == nullptr) {
        return;
    }
    u_char err = 0;
    auto *ops = static_cast<kwaf_erl_operand_t *>((*list)->elts);
    for (ngx_uint_t i = 0; ops && i < (*list)->nelts; i++) {
        kwaf_pfree(ops[i].raw.data, &err, ctx->pool);
        kwaf_pfree(ops[i].value.data, &err, ctx->pool);
        kwaf_pfree(ops[i].rx, &err, ctx->pool);
    }
    kwaf_pfree(ops, &err, ctx->pool);
    kwaf_pfree(*list, &err, ctx->pool);
    *list = nullptr;
}

void clear_other_list(ngx_http_request_t *r, ngx_array_t **list)
{
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    if (ctx == nullptr || list == nullptr || *list == nullptr) {
        return;
    }
    // Releases each element's name, operand text and name pattern, then the element block and the
    // array header.
    u_char err = 0;
    auto *el = static_cast<kwaf_erl_header_t *>((*list)->elts);
    for (ngx_uint_t i = 0; el && i < (*list)->nelts; i++) {
        kwaf_pfree(el[i].name.data, &err, ctx->pool);
        kwaf_pfree(el[i].ops_text.data, &err, ctx->pool);
        kwaf_pfree(el[i].name_rx, &err, ctx->pool);
    }
    kwaf_pfree(el, &err, ctx->pool);
    kwaf_pfree(*list, &err, ctx->pool);
    *list = nullptr;
}

ngx_int_t check_perma_ip_field(ngx_http_request_t *r, ngx_array_t *list)
{
    if (r == nullptr || !used(list)) {
        return 0;
    }
    // Matched against the client's address. An operand with an empty value is false even when
    // negated, because the length test comes before negation.
    const struct sockaddr *sa = r->connection->sockaddr;
    return combine(list, [&](const kwaf_erl_operand_t &op) {
        return op.value.len > 0 && negated(op, ip_holds(op.value, sa));
    });
}

ngx_int_t check_perma_port_field(ngx_http_request_t *r, ngx_array_t *list)
{
    if (r == nullptr || !used(list)) {
        return 0;
    }
    // Matched against the server's local port, not the client's.
    uint16_t port = server_port(r);
    return combine(list, [&](const kwaf_erl_operand_t &op) {
        return op.value.len > 0 && negated(op, port_holds(op.value, port));
    });
}

ngx_int_t check_perma_domain_field(ngx_http_request_t *r, ngx_array_t *list, ngx_uint_t regex)
{
    if (r == nullptr || !used(list)) {
        return 0;
    }
    ngx_str_t *sn = kwaf_request_server_name(r);
    // With no server name the host is the empty string, which only "*" or a negated operand can
    // match.
    ngx_str_t host = sn ? *sn : ngx_str_t{ 0, (u_char *) "" };
    return combine(list, [&](const kwaf_erl_operand_t &op) {
        const ngx_str_t &v = op.value;
        bool t;
        if (regex) {
            t = rx_holds(op, host.len, host.data);
        } else if (v.len == 1 && v.data[0] == '*') {
            t = true;
        } else if (v.len && (v.data[0] == '*' || v.data[0] == '.')) {
            t = strcmpdomain(v.data, v.len, host.data, host.len) == 0;
        } else {
            t = v.len && v.len == host.len && eq_nocase(v.data, host.data, v.len);
        }
        return negated(op, t);
    });
}

ngx_int_t check_perma_field(ngx_http_request_t *r, ngx_array_t *list, size_t len, u_char *text,
    ngx_uint_t regex)
{
    if (r == nullptr || !used(list)) {
        return 0;
    }
    return combine(list, [&](const kwaf_erl_operand_t &op) {
        return negated(op, text_holds(op, len, text, regex != 0));
    });
}

ngx_int_t check_perma_other_list(ngx_http_request_t *r, ngx_array_t *list)
{
    return r ? other_list(r, list, false, 0) : 1;
}

ngx_int_t check_perma_other_x_list(ngx_http_request_t *r, ngx_array_t *list)
{
    return r ? other_list(r, list, true, 0) : 1;
}

ngx_int_t check_perma_other_field(ngx_http_request_t *r, ngx_array_t *ops, size_t name_len,
    u_char *name, ngx_uint_t absent)
{
    return other_field(r, ops, name_len, name, nullptr, false, absent != 0);
}

ngx_int_t check_perma_other_x_field(ngx_http_request_t *r, ngx_array_t *ops,
    ngx_regex_compile_t *name_rx, ngx_uint_t absent)
{
    return other_field(r, ops, 0, nullptr, name_rx, true, absent != 0);
}

ngx_int_t check_perma_rules(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_uint_t pass,
    ngx_uint_t kind)
{
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : nullptr;
    // The element-size check makes a rule table of another layout give "no match" instead of being
    // misread.
    if (ctx == nullptr || mcf == nullptr || !used(mcf->erl_rules)
        || mcf->erl_rules->size != sizeof(kwaf_perma_rule_t))
    {
        return -1;
    }
    auto *rules = static_cast<kwaf_perma_rule_t *>(mcf->erl_rules->elts);
    // -1 means no match. For allow rules the index of the first plain allow rule is returned. For
    // block rules it is the first non-LM hit, or else the last LM hit.
    ngx_int_t result = -1;
    bool country_known = ctx->country.len > 0;

    for (ngx_uint_t i = 0; i < mcf->erl_rules->nelts; i++) {
        kwaf_perma_rule_t &e = rules[i];
        if (e.pass != pass || e.kind != (int64_t) kind) {
            continue;
        }
        // `m` stays true only while every used condition holds. `u` records that at least one
        // condition exists, so a rule with no condition never matches.
        bool m = true, u = false;
        auto add = [&](bool t) { m = m && t; u = true; };
        auto text = [&](const kwaf_erl_cond_t &c, const ngx_str_t &s, ngx_uint_t rx) {
            if (used(c.ops)) {
                add(check_perma_field(r, c.ops, s.len, s.data, rx) == 1);
            }
        };
        // Body conditions fail whenever body inspection is skipped, even when negated operands
        // would otherwise hold.
        bool body_ok = !ctx->body_skip;

        if (used(e.ip.ops)) {
            m = check_perma_ip_field(r, e.ip.ops) == 1;
            u = true;
        }
        if (used(e.port.ops)) {
            add(check_perma_port_field(r, e.port.ops) == 1);
        }
        if (used(e.host.ops)) {
            add(check_perma_domain_field(r, e.host.ops, 0) == 1);
        }
        text(e.url, ctx->url_decoded, 0);
        text(e.method, r->method_name, 0);
        text(e.args, ctx->args_decoded, 0);
        if (used(e.body.ops)) {
            add(body_ok && check_perma_field(r, e.body.ops, ctx->erl_body.len,
                                             ctx->erl_body.data, 0) == 1);
        }
        text(e.cookie, ctx->cookie, 0);

        if (e.no_cookie == 1) {
            add(ctx->cookie.len == 0);
        }
        if (e.need_proxy == 1) {
            add(ctx->proxy == 1);
        }
        if (e.need_tor == 1) {
            add(ctx->tor == 1);
        }
        text(e.ua, ctx->ua, 0);
        if (e.no_ua == 1) {
            add(ctx->ua.len == 0);
        }
        text(e.referer, ctx->referer, 0);
        if (e.no_referer == 1) {
            add(ctx->referer.len == 0);
        }

        // With no known country, a rule that has country text cannot match. The rule still counts
        // as having a condition.
        if (country_known) {
            text(e.country, ctx->country, 0);
        } else {
            u = true;
            if (e.country.text.len) {
                m = false;
            }
        }

        if (used(e.host_x.ops)) {
            add(check_perma_domain_field(r, e.host_x.ops, 1) == 1);
        }
        text(e.url_x, ctx->url_decoded, 1);
        text(e.args_x, ctx->args_decoded, 1);
        if (used(e.body_x.ops)) {
            add(body_ok && check_perma_field(r, e.body_x.ops, ctx->erl_body.len,
                                             ctx->erl_body.data, 1) == 1);
        }
        text(e.cookie_x, ctx->cookie, 1);
        text(e.ua_x, ctx->ua, 1);
        text(e.referer_x, ctx->referer, 1);
        if (used(e.headers.ops)) {
            add(check_perma_other_list(r, e.headers.ops) == 1);
        }
        if (used(e.headers_x.ops)) {
            add(check_perma_other_x_list(r, e.headers_x.ops) == 1);
        }

        // Measured sizes in the order of `e.limits`. A negative limit is unset. Unlike the other
        // conditions, the limits join by OR. With a url limit of 100 and the others unset, a
        // 150-byte raw url makes the condition hold.
        const uint64_t measured[KWAF_ERL_LIMITS] = {
            ctx->uri_raw.len, ctx->args_raw.len, ctx->event_body.len, ctx->cookie_raw.len,
            ctx->ua_raw.len, ctx->referer_raw.len, (uint64_t) ctx->other_headers_size
        };
        bool any_limit = false, exceeded = false;
        for (int k = 0; k < KWAF_ERL_LIMITS; k++) {
            if (e.limits[k] >= 0) {
                any_limit = true;
                exceeded = exceeded || measured[k] > (uint64_t) e.limits[k];
            }
        }
        if (any_limit) {
            add(exceeded);
        }

        // A rule that only carries whitelist entries or exclusions still counts as used. It then
        // applies to every request whose other conditions hold.
        if ((kind == KWAF_ERL_ALLOW && used(e.whitelist.ops))
            || (kind == KWAF_ERL_BLOCK && (used(e.exclusions_a.ops) || used(e.exclusions_b.ops))))
        {
            u = true;
        }
        if (!m || !u) {
            continue;
        }

        // Flags a match that rests on country and at most host, port, url and method conditions,
        // with no client-content test, flag or limit.
        if (!used(e.ip.ops) && country_known && used(e.country.ops)
            && !used(e.args.ops) && !used(e.body.ops) && !used(e.cookie.ops)
            && !used(e.ua.ops) && !used(e.referer.ops) && !used(e.headers.ops)
            && !used(e.args_x.ops) && !used(e.body_x.ops) && !used(e.cookie_x.ops)
            && !used(e.ua_x.ops) && !used(e.referer_x.ops) && !used(e.headers_x.ops)
            && e.no_cookie != 1 && e.no_ua != 1 && e.no_referer != 1
            && e.need_proxy != 1 && e.need_tor != 1 && !any_limit)
        {
            ctx->erl_geo_match = 1;
        }

        if (kind == KWAF_ERL_ALLOW) {
            // Allow rules with whitelist entries only add those entries and keep scanning. Their
            // append failures are ignored, and `n` counts what was added.
            if (e.whitelist.ops) {
                uint64_t n = 0;
                append_entries(r, e.whitelist.ops, &ctx->erl_wl_list, &n, "rp102");
                ctx->erl_wl += (int64_t) n;
                continue;
            }
            return (ngx_int_t) i;
        }
        // Exclusion rules collect body exclusions and never count as hits.
        if (e.exclusions_a.ops || e.exclusions_b.ops) {
            append_entries(r, e.exclusions_a.ops, &ctx->exclusions, &ctx->exclusion_count, "rp103");
            append_entries(r, e.exclusions_b.ops, &ctx->exclusions, &ctx->exclusion_count, "rp103");
            continue;
        }
        if (ensure(r, &ctx->erl_hit_idx, sizeof(int64_t), "rp104")) {
            auto *slot = static_cast<int64_t *>(ngx_array_push(ctx->erl_hit_idx));
            if (slot == nullptr) {
                alloc_failed(r, sizeof(int64_t), "rp104");
            } else {
                *slot = (int64_t) i;
            }
        }
        ctx->erl_hits++;
        result = (ngx_int_t) i;
        // An LM hit keeps the scan going, so every LM hit in this pass is recorded. The first hit
        // outside LM ends it.
        if (!(e.lm || ctx->lm)) {
            return result;
        }
    }
    return result;
}

ngx_int_t kwaf_erl_wl_entry_view(ngx_http_request_t *, void *entry, int64_t *id,
    ngx_str_t **ops, ngx_uint_t *nops)
{
    // A null entry returns 0 and leaves the outputs untouched. An entry without zones reports
    // none.
    auto *e = static_cast<kwaf_erl_wl_entry_t *>(entry);
    if (e == nullptr) {
        return 0;
    }
    *id = e->id;
    if (used(e->zones)) {
        *ops = static_cast<ngx_str_t *>(e->zones->elts);
        *nops = e->zones->nelts;
    } else {
        *ops = nullptr;
        *nops = 0;
    }
    return 1;
}

ngx_int_t kwaf_step_extended_rules(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    // Always returns NGX_OK. A block is signalled only through `ctx->state`, for the verdict step
    // that follows.
    if (mcf == nullptr || ctx == nullptr || !used(mcf->erl_rules)) {
        return NGX_OK;
    }
    auto *rules = static_cast<kwaf_perma_rule_t *>(mcf->erl_rules->elts);
    ctx->erl_hits = 0;
    bool stopped = false;
    // Passes run 2, 1, 0. Exclusions gathered by block rules in passes 2 and 1 are applied to the
    // body copy before pass 0, together with removing binary multipart parts or JSON exclusions.
    // As a result, pass 0 body conditions see the reduced body.
    for (ngx_uint_t pass : { 2u, 1u, 0u }) {
        if (pass == 0 && ctx->erl_body.len) {
            exclude_from_body(ctx, r, &ctx->erl_body);
            if (body_ct(r, "multipart/form-data")) {
                remove_binary_from_multipart_data(&ctx->erl_body, mcf, r, &ctx->request_id, 1);
            } else if (body_ct(r, "application/json")) {
                exclude_from_json_body(ctx, r, &ctx->erl_body);
            }
        }
        ngx_int_t rc = check_perma_rules(r, mcf, pass, KWAF_ERL_BLOCK);
        // Every hit recorded so far is checked. One hit that is not in LM stops the remaining
        // passes.
        if (ctx->erl_hits > 0 && rc >= 0 && ctx->erl_hit_idx) {
            auto *idx = static_cast<int64_t *>(ctx->erl_hit_idx->elts);
            bool blocking = false;
            for (ngx_uint_t k = 0; k < ctx->erl_hit_idx->nelts; k++) {
                blocking = blocking || !(rules[idx[k]].lm || ctx->lm);
            }
            if (blocking) {
                stopped = true;
                break;
            }
        }
    }
    // Every recorded hit is logged. LM hits only emit an event record when `event` is 1. Any other
    // hit marks the request as blocked by these rules.
    if ((stopped || ctx->erl_hits > 0) && ctx->erl_hit_idx) {
        auto *idx = static_cast<int64_t *>(ctx->erl_hit_idx->elts);
        for (ngx_uint_t k = 0; k < ctx->erl_hit_idx->nelts; k++) {
            kwaf_perma_rule_t &e = rules[idx[k]];
            bool lm = ctx->lm || e.lm;
            kwaf_log_error("info", "analysis", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: the request %V blocked%s by ERL ID: %L",
                           &ctx->request_id, lm ? " (LM)" : "", e.id);
            if (lm) {
                if (e.event == 1) {
                    build_jsn_log_erl(&e, r, ctx, mcf, KWAF_STATE_ERL);
                }
            } else {
                ctx->state = KWAF_STATE_ERL;
            }
        }
    }
    u_char err = 0;
    // The body copy is released on every path and left empty, so later steps read no body from it.
    kwaf_pfree(ctx->erl_body.data, &err, ctx->pool);
    ngx_str_null(&ctx->erl_body);
    return NGX_OK;
}

}  // extern "C"
