// Stand-in host: response rules (`rprl_rules`), one entry per directive:
//
//   kwaf_rprl id=N [kind=block|whitelist] [lm] [event] [counter_exempt]
//             [ip=OPS] [port=OPS] [host=OPS] [url=OPS] [url_x=RX]
//             [zone=NAME:OPS ...] [zone_or=NAME:OPS ...] [zone_absent=NAME ...]
//             [zone_x=PATTERN:RX ...] [wl=ID:ZONE[,ZONE...] ...] [description=TEXT]
//
// OPS is the operand language of the extended rules in plain text ('|' or,
// '&' and, '!' not); a zone NAME is BODY, HEADERS or a response header name
// (empty before the ':' = the message text, then every header).
#include "kwaf_host_rprl.h"
#include "kwaf_host_conf_text.h"
#include "kwaf_botcheck.h"

#include <string_view>

namespace {

using std::string_view;
using kwaf_host_conf::dup;
using kwaf_host_conf::sv;

// Compiles a pattern into a pool-allocated nginx regex with the given options. On failure it logs
// the compiler's error text at emergency level and returns NULL, which callers pass on as a
// rejected argument.
ngx_regex_compile_t *compile(ngx_conf_t *cf, ngx_str_t pattern, int options)
{
    auto *rc = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_regex_compile_t)));
    if (rc == NULL) {
        return NULL;
    }
    // The error buffer lives only for this call; ngx_regex_compile writes its message here when
    // the pattern is invalid.
    u_char errstr[NGX_MAX_CONF_ERRSTR];
    rc->pattern = pattern;
    rc->pool = cf->pool;
    rc->options = options;
    rc->err.len = NGX_MAX_CONF_ERRSTR;
    rc->err.data = errstr;
    if (ngx_regex_compile(rc) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%V", &rc->err);
        return NULL;
    }
    // The returned structure outlives this frame, so err is cleared rather than left pointing into
    // the stack buffer above.
    rc->err.len = 0;
    rc->err.data = NULL;
    return rc;
}

// an operand list; regular-expression operands are compiled caseless
ngx_array_t *operands(ngx_conf_t *cf, string_view text, bool regex)
{
    // Returns NULL for empty text as well as for allocation failure, so an argument such as "ip="
    // with nothing after '=' is rejected.
    auto *a = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_operand_t));
    if (a == NULL || text.empty()) {
        return NULL;
    }
    // The callback runs once per operand with its bytes and its '!', '|' and '&' flags. It returns
    // false when a push, copy or regex compile fails, and the list is returned only when
    // split_operands reports success.
    bool ok = kwaf_erl::split_operands(
        reinterpret_cast<const u_char *>(text.data()), text.size(),
        [&](const u_char *p, size_t n, bool neg, bool orn, bool andn) {
            auto *op = static_cast<kwaf_erl_operand_t *>(ngx_array_push(a));
            if (op == NULL) {
                return false;
            }
            // Zeroing leaves rx NULL for plain operands and for empty regex operands, which are
            // never compiled.
            ngx_memzero(op, sizeof(*op));
            op->negate = neg;
            op->or_next = orn;
            op->and_next = andn;
            op->raw = dup(cf, string_view(reinterpret_cast<const char *>(p), n));
            op->value = op->raw;
            if (regex && n > 0) {
                op->rx = compile(cf, op->value, NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE);
                return op->rx != NULL;
            }
            return op->raw.data != NULL;
        });
    return ok ? a : NULL;
}

// Keeps the whole text alongside the parsed list; success depends only on the list, so an empty
// value fails here.
bool cond(ngx_conf_t *cf, kwaf_erl_cond_t *c, string_view text, bool regex)
{
    c->text = dup(cf, text);
    c->ops = operands(cf, text, regex);
    return c->ops != NULL;
}

// Appends one header element to c->ops, creating the array on first use. Repeated zone, zone_or
// and zone_absent arguments therefore accumulate in argument order in the same array. For example,
// "HEADERS:foo|bar" yields the name "HEADERS" and the operand text "foo|bar"; a zone_absent value
// is a bare name with no operands.
bool zone_element(ngx_conf_t *cf, kwaf_erl_cond_t *c, string_view v, bool regex, bool orf,
    bool absent)
{
    if (c->ops == NULL) {
        c->ops = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_header_t));
        if (c->ops == NULL) {
            return false;
        }
    }
    auto *e = static_cast<kwaf_erl_header_t *>(ngx_array_push(c->ops));
    if (e == NULL) {
        return false;
    }
    ngx_memzero(e, sizeof(*e));
    e->or_flag = orf;
    e->absent = absent;
    // Absent entries skip the colon search; every other element must contain ':' or the argument
    // fails.
    size_t colon = absent ? string_view::npos : v.find(':');
    if (!absent && colon == string_view::npos) {
        return false;
    }
    // find returns the first colon, so "X-A:b:c" gives the name "X-A" and the operands "b:c".
    string_view name = absent ? v : v.substr(0, colon);
    e->name = dup(cf, name);
    // An empty name gets no name regex; name patterns are caseless but, unlike operands, not
    // multiline.
    if (regex && !name.empty()) {
        e->name_rx = compile(cf, e->name, NGX_REGEX_CASELESS);
        if (e->name_rx == NULL) {
            return false;
        }
    }
    if (!absent) {
        string_view ops = v.substr(colon + 1);
        e->ops_text = dup(cf, ops);
        // Empty text after the colon is accepted and leaves e->ops NULL, whereas calling
        // operands() on it would return NULL and fail.
        if (!ops.empty()) {
            e->ops = operands(cf, ops, regex);
            if (e->ops == NULL) {
                return false;
            }
        }
    }
    return true;
}

// Parses "ID:ZONE[,ZONE...]" into a whitelist entry, keeping the whole value as its text and
// handing the zone list after the first colon to zone_names.
bool wl_entry(ngx_conf_t *cf, kwaf_erl_cond_t *c, string_view v)
{
    size_t colon = v.find(':');
    if (colon == string_view::npos) {
        return false;
    }
    string_view id = v.substr(0, colon);
    if (c->ops == NULL) {
        c->ops = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_wl_entry_t));
        if (c->ops == NULL) {
            return false;
        }
    }
    auto *e = static_cast<kwaf_erl_wl_entry_t *>(ngx_array_push(c->ops));
    if (e == NULL) {
        return false;
    }
    ngx_memzero(e, sizeof(*e));
    // ngx_atoi accepts digits only and signals failure with NGX_ERROR, which is -1 itself, so "-1"
    // must be recognised before conversion. Any other sign, an empty id or a non-digit fails.
    if (id == "-1") {
        e->id = -1;
    } else {
        ngx_int_t n = ngx_atoi((u_char *) id.data(), id.size());
        if (n == NGX_ERROR) {
            return false;
        }
        e->id = n;
    }
    e->text = dup(cf, v);
    e->zones = ngx_array_create(cf->pool, 2, sizeof(ngx_str_t));
    if (e->zones == NULL) {
        return false;
    }
    return kwaf_host_conf::zone_names(cf, e->zones, v.substr(colon + 1), false);
}

}  // namespace

extern "C" {

// Builds one rule on the stack from arguments 1..n (argument 0 is the directive name) and pushes
// it only after every argument parsed and an id was seen. A rejected directive therefore adds
// nothing to rprl_rules. Later arguments overwrite earlier ones of the same scalar key.
char *kwaf_host_rprl(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    if (mcf->rprl_rules == NULL) {
        // The rule array is created on the first kwaf_rprl directive and shared by every later
        // one.
        mcf->rprl_rules = ngx_array_create(cf->pool, 4, sizeof(kwaf_rprl_rule_t));
        if (mcf->rprl_rules == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    kwaf_rprl_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));
    bool have_id = false;

    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        string_view a = sv(args[i]);
        size_t eq = a.find('=');
        string_view key = a.substr(0, eq);
        // The split happens at the first '=', so "url_x=^/a=b" gives the key "url_x" and the value
        // "^/a=b". A word with no '=' has the whole word as its key and an empty value.
        string_view v = eq == string_view::npos ? string_view() : a.substr(eq + 1);
        bool ok = true;
        if (key == "id") {
            // ngx_atoi rejects "id=", "id=-5" and non-digits, and the rejection aborts before the
            // stored value matters.
            ngx_int_t n = ngx_atoi((u_char *) v.data(), v.size());
            ok = n != NGX_ERROR;
            rule.id = n;
            have_id = ok;
        } else if (key == "kind") {
            // Any other kind value still sets BLOCK, but ok is false, so the directive fails.
            ok = v == "block" || v == "whitelist";
            rule.kind = v == "whitelist" ? KWAF_RPRL_WHITELIST : KWAF_RPRL_BLOCK;
        } else if (a == "lm") {
            rule.lm = 1;
        } else if (a == "event") {
            rule.event = 1;
        } else if (a == "counter_exempt") {
            rule.counter_exempt = 1;
        } else if (key == "ip") {
            ok = cond(cf, &rule.ip, v, false);
        } else if (key == "port") {
            ok = cond(cf, &rule.port, v, false);
        } else if (key == "host") {
            ok = cond(cf, &rule.host, v, false);
        } else if (key == "url") {
            ok = cond(cf, &rule.url, v, false);
        } else if (key == "url_x") {
            ok = cond(cf, &rule.url_x, v, true);
        } else if (key == "zone" || key == "zone_or") {
            ok = zone_element(cf, &rule.zones, v, false, key == "zone_or", false);
        } else if (key == "zone_absent") {
            ok = zone_element(cf, &rule.zones, v, false, false, true);
        } else if (key == "zone_x") {
            ok = zone_element(cf, &rule.zones_x, v, true, false, false);
        } else if (key == "wl") {
            ok = wl_entry(cf, &rule.whitelist, v);
        } else if (key == "description") {
            rule.whitelist.text = dup(cf, v);
        } else {
            ok = false;
        }
        if (!ok) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid response rule argument \"%V\"",
                               &args[i]);
            return (char *) NGX_CONF_ERROR;
        }
    }
    // A plain string return makes nginx report this text as the directive's error.
    if (!have_id) {
        return (char *) "needs id=N";
    }
    auto *slot = static_cast<kwaf_rprl_rule_t *>(ngx_array_push(mcf->rprl_rules));
    if (slot == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    *slot = rule;
    return NGX_CONF_OK;
}

}
