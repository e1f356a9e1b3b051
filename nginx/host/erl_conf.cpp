// Stand-in host: builds extended-rule entries (kwaf_perma_rule_t) into the
// main configuration's `erl_rules`, and the base64 skip settings. The
// operand language is the engine's (kwaf_erl.h); conditions hold plain
// operands, named-header conditions base64 ones (the engine parses those
// per request).
#include "kwaf_host_erl.h"
#include "kwaf_host_conf_text.h"
#include "kwaf_erl.h"
#include "kwaf_lists.h"

#include <string_view>

namespace {

using std::string_view;
using kwaf_host_conf::dup;
using kwaf_host_conf::sv;

// Compiles into the configuration pool, caseless and multiline by default. On failure it logs an
// emerg naming the pattern and returns nullptr, and every caller turns that into failure.
ngx_regex_compile_t *compile(ngx_conf_t *cf, ngx_str_t pattern,
    ngx_int_t options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE)
{
    auto *rc = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_regex_compile_t)));
    if (rc == nullptr) {
        return nullptr;
    }
    u_char errstr[NGX_MAX_CONF_ERRSTR];
    rc->pattern = pattern;
    rc->pool = cf->pool;
    rc->options = options;
    rc->err.data = errstr;
    rc->err.len = sizeof(errstr);
    if (ngx_regex_compile(rc) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid regular expression \"%V\": %V",
                           &pattern, &rc->err);
        return nullptr;
    }
    // err pointed into errstr on this stack frame; clearing it keeps the returned struct from
    // pointing at dead memory.
    ngx_str_null(&rc->err);
    return rc;
}

// plain operands of a condition, compiled when regex
bool operands(ngx_conf_t *cf, string_view text, bool regex, kwaf_erl_cond_t *cond)
{
    // The condition keeps its whole text; the callback below fills one operand per piece that
    // split_operands yields.
    cond->text = dup(cf, text);
    cond->ops = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_operand_t));
    if (cond->text.data == nullptr || cond->ops == nullptr) {
        return false;
    }
    return kwaf_erl::split_operands(
        reinterpret_cast<const u_char *>(text.data()), text.size(),
        [&](const u_char *p, size_t n, bool neg, bool orn, bool andn) {
            auto *op = static_cast<kwaf_erl_operand_t *>(ngx_array_push(cond->ops));
            if (op == nullptr) {
                return false;
            }
            ngx_memzero(op, sizeof(*op));
            // negate, or_next and and_next are taken as split_operands reports them for this
            // piece.
            op->negate = neg;
            op->or_next = orn;
            op->and_next = andn;
            op->raw = dup(cf, string_view(reinterpret_cast<const char *>(p), n));
            // value starts as the same bytes as raw.
            op->value = op->raw;
            if (op->raw.data == nullptr) {
                return false;
            }
            // For the _x conditions each operand is compiled as a caseless multiline regex; a bad
            // pattern makes the callback return false.
            if (regex && (op->rx = compile(cf, op->value)) == nullptr) {
                return false;
            }
            return true;
        });
}

// Maps a parameter keyword to the kwaf_perma_rule_t member it fills, and says whether that
// member's operands are regexes.
struct CondName {
    const char *name;
    kwaf_erl_cond_t kwaf_perma_rule_t::*field;
    bool regex;
};

// Each _x name is the regex form of the plain name; ip, port, country and method have no regex
// form.
const CondName conds[] = {
    { "ip", &kwaf_perma_rule_t::ip, false },
    { "port", &kwaf_perma_rule_t::port, false },
    { "country", &kwaf_perma_rule_t::country, false },
    { "url", &kwaf_perma_rule_t::url, false },
    { "args", &kwaf_perma_rule_t::args, false },
    { "body", &kwaf_perma_rule_t::body, false },
    { "cookie", &kwaf_perma_rule_t::cookie, false },
    { "ua", &kwaf_perma_rule_t::ua, false },
    { "referer", &kwaf_perma_rule_t::referer, false },
    { "host", &kwaf_perma_rule_t::host, false },
    { "method", &kwaf_perma_rule_t::method, false },
    { "url_x", &kwaf_perma_rule_t::url_x, true },
    { "args_x", &kwaf_perma_rule_t::args_x, true },
    { "body_x", &kwaf_perma_rule_t::body_x, true },
    { "cookie_x", &kwaf_perma_rule_t::cookie_x, true },
    { "ua_x", &kwaf_perma_rule_t::ua_x, true },
    { "referer_x", &kwaf_perma_rule_t::referer_x, true },
    { "host_x", &kwaf_perma_rule_t::host_x, true },
};

// Position k names rule.limits[k], so this order fixes which limit each max_ keyword sets.
constexpr const char *limit_names[KWAF_ERL_LIMITS] = {
    "max_url", "max_args", "max_body", "max_cookie", "max_ua", "max_referer", "max_headers"
};

// Returns NGX_ERROR for an empty value and for whatever ngx_atoi rejects. ngx_atoi takes no sign,
// so "-1" is an error, which is why wl_entry checks for it by text.
int64_t number(string_view v)
{
    ngx_int_t n = v.empty() ? NGX_ERROR : ngx_atoi((u_char *) v.data(), v.size());
    return n;
}

// header=[!]NAME[:B64OPERANDS]
bool header_element(ngx_conf_t *cf, kwaf_erl_cond_t *cond, string_view v, bool x, bool orf)
{
    // The array is created on the first header element of this condition and holds
    // kwaf_erl_header_t entries, not operands.
    if (cond->ops == nullptr) {
        cond->ops = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_header_t));
        if (cond->ops == nullptr) {
            return false;
        }
    }
    auto *e = static_cast<kwaf_erl_header_t *>(ngx_array_push(cond->ops));
    if (e == nullptr) {
        return false;
    }
    ngx_memzero(e, sizeof(*e));
    // or_flag comes from the header_or / header_x_or keyword.
    e->or_flag = orf;
    // A leading '!' means the header must be absent. For example, "!X-Token:QQ" gives absent=1,
    // name "X-Token" and ops_text "QQ".
    if (!v.empty() && v[0] == '!') {
        e->absent = 1;
        v.remove_prefix(1);
    }
    string_view name = v, ops;
    // Only the first colon splits the value, so colons later in the operand text stay in ops_text.
    auto colon = v.find(':');
    if (colon != string_view::npos) {
        name = v.substr(0, colon);
        ops = v.substr(colon + 1);
    }
    e->name = dup(cf, name);
    e->ops_text = dup(cf, ops);
    if (e->name.data == nullptr || e->ops_text.data == nullptr) {
        return false;
    }
    // For header_x the name itself is compiled as a regex, except when it is empty.
    if (x && !name.empty() && (e->name_rx = compile(cf, e->name)) == nullptr) {
        return false;
    }
    return true;
}

// wl=ID:ZONE[,ZONE...]
bool wl_entry(ngx_conf_t *cf, kwaf_erl_cond_t *cond, string_view v)
{
    // The format is "ID:ZONES"; for example, "12:ARGS,URL" gives id 12, with the zones handed to
    // zone_names.
    auto colon = v.find(':');
    if (colon == string_view::npos) {
        return false;
    }
    // -1 is accepted only as the exact text "-1"; any other negative value fails in number().
    int64_t id = v.substr(0, colon) == "-1" ? -1 : number(v.substr(0, colon));
    if (id == NGX_ERROR) {
        return false;
    }
    if (cond->ops == nullptr) {
        cond->ops = ngx_array_create(cf->pool, 2, sizeof(kwaf_erl_wl_entry_t));
        // cond->text is set only when the array is created, so it keeps the first wl entry; each
        // entry also keeps its own text.
        cond->text = dup(cf, v);
        if (cond->ops == nullptr) {
            return false;
        }
    }
    auto *e = static_cast<kwaf_erl_wl_entry_t *>(ngx_array_push(cond->ops));
    if (e == nullptr) {
        return false;
    }
    e->id = id;
    e->text = dup(cf, v);
    e->zones = ngx_array_create(cf->pool, 2, sizeof(ngx_str_t));
    if (e->zones == nullptr) {
        return false;
    }
    return kwaf_host_conf::zone_names(cf, e->zones, v.substr(colon + 1), true);
}

// exclude=TEXT: one body-text exclusion entry
bool exclusion(ngx_conf_t *cf, kwaf_erl_cond_t *cond, string_view v)
{
    if (cond->ops == nullptr) {
        // Each exclude= adds one kwaf_exclusion_t with exactly one body-text item; cond->text
        // keeps the first value.
        cond->ops = ngx_array_create(cf->pool, 1, sizeof(kwaf_exclusion_t));
        cond->text = dup(cf, v);
        if (cond->ops == nullptr) {
            return false;
        }
    }
    auto *e = static_cast<kwaf_exclusion_t *>(ngx_array_push(cond->ops));
    if (e == nullptr) {
        return false;
    }
    ngx_memzero(e, sizeof(*e));
    e->kind = KWAF_EXCL_BODY_TEXT;
    e->items = ngx_array_create(cf->pool, 1, sizeof(kwaf_exclusion_item_t));
    if (e->items == nullptr) {
        return false;
    }
    auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(e->items));
    if (it == nullptr) {
        return false;
    }
    ngx_memzero(it, sizeof(*it));
    it->text = dup(cf, v);
    return it->text.data != nullptr;
}

}  // namespace

extern "C" {

char *kwaf_host_erl(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    // The rule is built on the stack and copied into the array only after every parameter is
    // accepted, so a rejected directive adds nothing.
    kwaf_perma_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));
    for (auto &l : rule.limits) {
        // -1 marks a limit as unset; a max_ keyword must give a value of 0 or more.
        l = -1;
    }
    bool have_id = false;

    // Argument 0 is the directive name.
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        string_view a = sv(args[i]);
        auto eq = a.find('=');
        string_view key = a.substr(0, eq);
        // A key with no '=' gets an empty value; "key=" also gives an empty value, but it takes
        // the key=value branches.
        string_view val = eq == string_view::npos ? string_view() : a.substr(eq + 1);
        bool ok = true, known = true;

        // Bare words are flags only. A flag written as "lm=1" falls into the key=value branches,
        // matches nothing and is rejected.
        if (eq == string_view::npos) {
            if (key == "lm") rule.lm = 1;
            else if (key == "event") rule.event = 1;
            else if (key == "counter_exempt") rule.counter_exempt = 1;
            else if (key == "no_cookie") rule.no_cookie = 1;
            else if (key == "no_ua") rule.no_ua = 1;
            else if (key == "no_referer") rule.no_referer = 1;
            else if (key == "proxy") rule.need_proxy = 1;
            else if (key == "tor") rule.need_tor = 1;
            else known = false;
        } else if (key == "id") {
            rule.id = number(val);
            // have_id becomes true only when id parses; a later id= overwrites an earlier one.
            ok = have_id = rule.id != NGX_ERROR;
        } else if (key == "pass") {
            int64_t p = number(val);
            // pass must be 0, 1 or 2; on other values the stored byte does not matter because the
            // directive fails.
            ok = p >= 0 && p <= 2;
            rule.pass = (uint8_t) p;
        } else if (key == "kind") {
            ok = val == "block" || val == "allow";
            // Any kind other than block or allow fails, even though kind was set to block.
            rule.kind = val == "allow" ? KWAF_ERL_ALLOW : KWAF_ERL_BLOCK;
        } else if (key == "header" || key == "header_or") {
            ok = header_element(cf, &rule.headers, val, false, key == "header_or");
        } else if (key == "header_x" || key == "header_x_or") {
            ok = header_element(cf, &rule.headers_x, val, true, key == "header_x_or");
        } else if (key == "wl") {
            ok = wl_entry(cf, &rule.whitelist, val);
        } else if (key == "exclude") {
            ok = !val.empty() && exclusion(cf, &rule.exclusions_a, val);
        } else {
            known = false;
            // The loop does not stop at a match, but the names are unique. A condition given twice
            // is parsed again into the same member.
            for (const auto &c : conds) {
                if (key == c.name) {
                    known = true;
                    ok = operands(cf, val, c.regex, &(rule.*c.field));
                }
            }
            // Limits are tried only when no condition name matched.
            for (int k = 0; k < KWAF_ERL_LIMITS && !known; k++) {
                if (key == limit_names[k]) {
                    known = true;
                    rule.limits[k] = number(val);
                    ok = rule.limits[k] >= 0;
                }
            }
        }
        if (!known || !ok) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "kwaf_erl: invalid parameter \"%V\"",
                               &args[i]);
            return (char *) NGX_CONF_ERROR;
        }
    }
    // The id is checked after the loop, so id= may appear anywhere among the parameters.
    if (!have_id) {
        return (char *) "needs id=N";
    }
    if (mcf->erl_rules == nullptr) {
        // The array is created lazily on the first rule; each directive adds one rule.
        mcf->erl_rules = ngx_array_create(cf->pool, 4, sizeof(kwaf_perma_rule_t));
        if (mcf->erl_rules == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    auto *slot = static_cast<kwaf_perma_rule_t *>(ngx_array_push(mcf->erl_rules));
    if (slot == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    *slot = rule;
    return NGX_CONF_OK;
}

char *kwaf_host_b64_skip_values(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    if (mcf->b64_skip_values == nullptr) {
        mcf->b64_skip_values = ngx_array_create(cf->pool, 4, sizeof(ngx_str_t));
        if (mcf->b64_skip_values == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    // Each argument is appended as given, without duplicating its bytes. Repeated directives add
    // to the same list.
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        auto *v = static_cast<ngx_str_t *>(ngx_array_push(mcf->b64_skip_values));
        if (v == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
        *v = args[i];
    }
    return NGX_CONF_OK;
}

char *kwaf_host_b64_skip_regex(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    if (mcf->b64_skip_regex != nullptr) {
        return (char *) "is duplicate";
    }
    // Options 0 makes this pattern case-sensitive, unlike compile()'s default. Only the compiled
    // regex is kept.
    ngx_regex_compile_t *rc = compile(cf, static_cast<ngx_str_t *>(cf->args->elts)[1], 0);
    if (rc == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    mcf->b64_skip_regex = rc->regex;
    return NGX_CONF_OK;
}

char *kwaf_host_b64_off(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    // The first argument is a '|' list of URL, ARGS, HEADERS and BODY, ORed into a mask; for
    // example, "URL|BODY" gives KWAF_ZONE_URL | KWAF_ZONE_BODY.
    uint64_t mask = 0;
    string_view zones = sv(args[1]);
    while (!zones.empty()) {
        auto bar = zones.find('|');
        string_view w = zones.substr(0, bar);
        mask |= w == "URL" ? KWAF_ZONE_URL : w == "ARGS" ? KWAF_ZONE_ARGS
              : w == "HEADERS" ? KWAF_ZONE_HEADERS : w == "BODY" ? KWAF_ZONE_BODY : 0;
        // Any other word fails, including an empty one from "||" or a leading '|'; a trailing '|'
        // just ends the loop.
        if (w != "URL" && w != "ARGS" && w != "HEADERS" && w != "BODY") {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "kwaf_b64_off: invalid zone \"%V\"",
                               &args[1]);
            return (char *) NGX_CONF_ERROR;
        }
        zones = bar == string_view::npos ? string_view() : zones.substr(bar + 1);
    }
    if (mcf->b64_list == nullptr) {
        mcf->b64_list = ngx_array_create(cf->pool, 2, sizeof(kwaf_b64_entry_t));
        if (mcf->b64_list == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    // Every argument after the zones must contain a '/'; each one becomes an entry with the same
    // mask. With no such arguments, the array may be created but gets no entries.
    for (ngx_uint_t i = 2; i < cf->args->nelts; i++) {
        if (sv(args[i]).find('/') == string_view::npos) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "kwaf_b64_off: \"%V\" needs a URI prefix",
                               &args[i]);
            return (char *) NGX_CONF_ERROR;
        }
        auto *e = static_cast<kwaf_b64_entry_t *>(ngx_array_push(mcf->b64_list));
        if (e == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
        ngx_memzero(e, sizeof(*e));
        e->zone_mask = mask;
        e->text = args[i];
    }
    return NGX_CONF_OK;
}

}  // extern "C"
