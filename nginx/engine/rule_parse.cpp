// Rule syntax: the tags of a rule, the zone language, and the filing of a
// finished rule into the per-zone arrays of the main configuration.
#include "kwaf_engine.h"
#include "rules_util.h"

using kwaf_rules::eq_nocase;
using kwaf_rules::lower;
using kwaf_rules::starts_with;
using kwaf_rules::alloc_failed;
using kwaf_rules::mcf_pool;

extern "C" {

// Plain zone words, tried in this order as prefixes by rule_zone; URI and PATH select the same
// zone as URL, and a word here also sets all_headers when its zone is HEADERS.
const kwaf_zone_word_t g_zone[KWAF_ZONE_WORDS_PLAIN] = {
    { "URL",     KWAF_ZONE_URL,     1, 0, 0, 0 },
    { "ARGS",    KWAF_ZONE_ARGS,    1, 0, 0, 0 },
    { "HEADERS", KWAF_ZONE_HEADERS, 1, 0, 0, 0 },
    { "BODY",    KWAF_ZONE_BODY,    1, 0, 0, 0 },
    { "URI",     KWAF_ZONE_URL,     1, 0, 0, 0 },
    { "PATH",    KWAF_ZONE_URL,     1, 0, 0, 0 },
};

// Words that may follow a '$' and name a single named target; the trailing colon is part of each
// word, so the target text starts right after it, and rule_zone copies the table's regex field
// into the target.
const kwaf_zone_word_t dd_var[KWAF_ZONE_WORDS_VAR] = {
    { "URL_VAR:",       KWAF_ZONE_URL,     1, 1, 0, 0 },
    { "ARGS_VAR:",      KWAF_ZONE_ARGS,    1, 1, 0, 0 },
    { "HEADERS_VAR:",   KWAF_ZONE_HEADERS, 1, 1, 0, 0 },
    { "BODY_VAR:",      KWAF_ZONE_BODY,    1, 1, 0, 0 },
    { "URL_VAR_X:",     KWAF_ZONE_URL,     1, 1, 1, 0 },
    { "ARGS_VAR_X:",    KWAF_ZONE_ARGS,    1, 1, 1, 0 },
    { "HEADERS_VAR_X:", KWAF_ZONE_HEADERS, 1, 1, 1, 0 },
    { "BODY_VAR_X:",    KWAF_ZONE_BODY,    1, 1, 1, 0 },
    { "URI_VAR:",       KWAF_ZONE_URL,     1, 1, 0, 0 },
    { "PATH_VAR:",      KWAF_ZONE_URL,     1, 1, 0, 0 },
    { "URI_VAR_X:",     KWAF_ZONE_URL,     1, 1, 1, 0 },
    { "PATH_VAR_X:",    KWAF_ZONE_URL,     1, 1, 1, 0 },
};

// Custom-condition words, tried after '$' only when no word of dd_var matched; these targets never
// add bits to the rule's zone_mask.
const kwaf_zone_word_t dd_ut[KWAF_ZONE_WORDS_CUSTOM] = {
    { "URL:",       KWAF_ZONE_URL,     0, 2, 0, 0 },
    { "ARGS:",      KWAF_ZONE_ARGS,    0, 2, 0, 0 },
    { "HEADERS:",   KWAF_ZONE_HEADERS, 0, 2, 0, 0 },
    { "BODY:",      KWAF_ZONE_BODY,    0, 2, 0, 0 },
    { "URL_X:",     KWAF_ZONE_URL,     0, 2, 1, 0 },
    { "ARGS_X:",    KWAF_ZONE_ARGS,    0, 2, 1, 0 },
    { "HEADERS_X:", KWAF_ZONE_HEADERS, 0, 2, 1, 0 },
    { "BODY_X:",    KWAF_ZONE_BODY,    0, 2, 1, 0 },
    { "URI:",       KWAF_ZONE_URL,     0, 2, 0, 0 },
    { "PATH:",      KWAF_ZONE_URL,     0, 2, 0, 0 },
    { "URI_X:",     KWAF_ZONE_URL,     0, 2, 1, 0 },
    { "PATH_X:",    KWAF_ZONE_URL,     0, 2, 1, 0 },
};

// Tags are matched by apply_tag as case-insensitive prefixes in this order, and the first match
// wins; the NULL entry ends that loop.
const kwaf_rule_tag_t kwaf_rule_tags[KWAF_RULE_TAGS + 1] = {
    { "ID:",     rule_id },
    { "SC:",     rule_score },
    { "DSC:",    rule_msg },
    { "PX:",     rule_rx },
    { "P:",      rule_str },
    { "Z:",      rule_zone },
    { "LM:",     rule_lming },
    { "domain=", rule_host },
    { NULL,      NULL },
};

}  // extern "C"

namespace {

// Allocates from the main configuration's pool and, on failure, logs the size together with the
// site label; the result is NULL then.
void *conf_alloc(ngx_conf_t *cf, kwaf_main_conf_t *mcf, size_t size,
    const char *site)
{
    u_char err = 0;
    void *p = kwaf_pcalloc(size, &err, mcf_pool(cf, mcf));
    if (p == NULL) {
        alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log, size, site);
    }
    return p;
}

// Only the header is allocated; data keeps pointing at the caller's bytes, so writes through the
// result change the original text.
ngx_str_t *conf_str(ngx_conf_t *cf, kwaf_main_conf_t *mcf, u_char *data, size_t len,
    const char *site)
{
    ngx_str_t *s = (ngx_str_t *) conf_alloc(cf, mcf, sizeof(ngx_str_t), site);
    if (s != NULL) {
        s->data = data;
        s->len = len;
    }
    return s;
}

// a NUL-terminated copy of len bytes
u_char *conf_copy(ngx_conf_t *cf, kwaf_main_conf_t *mcf, const u_char *src, size_t len,
    const char *site)
{
    // One byte more than len, which the existing comment relies on to hold the terminating NUL;
    // for len 0 the result is just that one byte.
    u_char *p = (u_char *) conf_alloc(cf, mcf, len + 1, site);
    if (p != NULL && len) {
        ngx_memcpy(p, src, len);
    }
    return p;
}

// The record comes back even when compiling fails, with regex set to NULL, so callers must test
// rc->regex as well as rc.
ngx_regex_compile_t *compile(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t *pattern, const char *site)
{
    auto *rc = (ngx_regex_compile_t *) conf_alloc(cf, mcf,
        sizeof(ngx_regex_compile_t), site);
    if (rc == NULL) {
        return NULL;
    }
    rc->pattern = *pattern;
    rc->pool = cf->pool;
    rc->options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE;
    if (kwaf_regex_compile(rc) != 0) {
        rc->regex = NULL;
    }
    return rc;
}

// Logs under the "settings" category; fmt may take one string argument.
void log_settings(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_uint_t level,
    const char *fmt, const char *arg = NULL)
{
    kwaf_log_error("error", "settings", mcf, 0, level, cf->log, 0, fmt, arg);
}

// Applies one tag to a token; -1 for a failing handler (logged), -2 for a
// token that is no tag. Z: values of rule list lines get a trailing '|'.
ngx_int_t apply_tag(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *token,
    kwaf_rule_t *rule, const char *category)
{
    // tl is the tag's length; a token shorter than the tag cannot match it, and the value handed
    // to the handler is whatever follows the tag.
    for (const kwaf_rule_tag_t *t = kwaf_rule_tags; t->tag; t++) {
        size_t tl = ngx_strlen(t->tag);
        if (token->len < tl
            || !eq_nocase(token->data, (const u_char *) t->tag, tl))
        {
            continue;
        }
        ngx_str_t value = { token->len - tl, token->data + tl };
        if (t->handler(cf, mcf, &value, rule) != 0) {
            kwaf_log_error("error", category, mcf, 0, NGX_LOG_ERR,
                           cf->log, 0,
                           "Kestrova WAF: an error occurred while parsing "
                           "rule on %s", t->tag);
            return -1;
        }
        return 0;
    }
    // Callers treat any non-zero result as failure, so a token that matches no tag also rejects
    // the rule.
    return -2;
}

// A zone text ends at its end or at a NUL byte.
u_char *zone_end(u_char *p, u_char *end)
{
    // Returns the first NUL in [p, end), or end when there is none.
    u_char *z = (u_char *) ngx_strlchr(p, end, '\0');
    return z ? z : end;
}

}  // namespace

extern "C" {

ngx_int_t parse_rule(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *args,
    kwaf_rule_t *rule, ngx_uint_t nargs)
{
    // With fewer than two arguments nothing is parsed and success is returned, even when args or
    // rule is NULL.
    if (nargs < 2) {
        return 0;
    }
    if (args == NULL || rule == NULL) {
        return -1;
    }
    // args[0] is not read; parsing stops at the first empty argument, and the first tag that fails
    // stops the whole rule.
    for (ngx_uint_t i = 1; i < nargs && args[i].len; i++) {
        if (apply_tag(cf, mcf, &args[i], rule, "settings") != 0) {
            return -1;
        }
    }
    return 0;
}

void strip_quotes(ngx_str_t *token)
{
    // Removes one pair of matching outer quotes by moving the pointer, without copying; "\"\""
    // becomes empty, while "'a\"" is left as it is.
    if (token == NULL || token->data == NULL || token->len < 2) {
        return;
    }
    u_char q = token->data[0];
    if ((q == '"' || q == '\'') && token->data[token->len - 1] == q) {
        token->data++;
        token->len -= 2;
    }
}

ngx_int_t parse_api_rule(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t *line, kwaf_rule_t *rule)
{
    if (line == NULL || line->data == NULL || rule == NULL) {
        return -1;
    }
    // The first three bytes of the line are skipped, so a line of three bytes or fewer yields no
    // tags and succeeds.
    if (line->len <= 3) {
        return 0;
    }

    u_char *p = line->data + 3;
    u_char *end = line->data + line->len;

    // the line break is not part of the last token
    while (end > line->data && (end[-1] == '\n' || end[-1] == '\r')) {
        end--;
    }

    // Tokens are split on single spaces; after a double space p lands on a space and the loop
    // ends, so later tokens are not read.
    while (p < end && *p != ' ') {
        u_char *q = p;
        bool quoted = false;
        for (; q < end; q++) {
            // A quote preceded by a backslash does not toggle quoting, and the backslash stays in
            // the token.
            if (*q == '"' && (q == p || q[-1] != '\\')) {
                quoted = !quoted;
            } else if (*q == ' ' && !quoted) {
                break;
            }
        }

        ngx_str_t token = { (size_t) (q - p), p };
        strip_quotes(&token);

        // Two bytes beyond the token: one for the '|' that may be appended to a Z: value, and one
        // that stays NUL.
        size_t size = token.len + 2;
        u_char err = 0;
        u_char *copy = (u_char *) kwaf_pcalloc(size, &err, mcf_pool(cf, mcf));
        if (copy == NULL) {
            alloc_failed("info", "os", mcf, NGX_LOG_INFO, cf->log,
                              size, "rc35");
            return -1;
        }
        ngx_memcpy(copy, token.data, token.len);
        ngx_str_t tok = { token.len, copy };
        // For example, the token "Z:ARGS" reaches rule_zone as "ARGS|".
        if (token.len >= 2 && eq_nocase(copy, (const u_char *) "Z:", 2)) {
            copy[tok.len++] = '|';
        }

        if (apply_tag(cf, mcf, &tok, rule, "api") != 0) {
            return -1;
        }

        // When q reached end, p moves past end and the loop condition ends the scan.
        p = q + 1;
    }
    return 0;
}

ngx_int_t rule_id(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    // A lone "*" matches any ID; anything else is parsed as a number.
    if (value->len == 1 && value->data[0] == '*') {
        rule->id = KWAF_RULE_ANY;
        return 0;
    }

    // leading digits with an optional sign, cut to a signed 32-bit value
    size_t i = 0;
    bool neg = false;
    // Digits are read until the first non-digit, so "12abc" gives 12 and an empty value gives 0;
    // the sum wraps modulo 2^32.
    if (i < value->len && (value->data[i] == '-' || value->data[i] == '+')) {
        neg = value->data[i] == '-';
        i++;
    }
    uint32_t v = 0;
    for (; i < value->len && value->data[i] >= '0' && value->data[i] <= '9';
         i++)
    {
        v = v * 10u + (uint32_t) (value->data[i] - '0');
    }
    if (neg) {
        v = 0u - v;
    }
    int32_t id = (int32_t) v;
    // For example, "-5" becomes 2^32-5, which is -5 as int32 and is refused; "2147483648" and
    // "4294967295" also turn negative and are refused, while "-0" gives 0.
    if (id < 0) {
        return -1;
    }
    rule->id = id;
    return 0;
}

ngx_int_t rule_score(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    u_char *colon = (u_char *) ngx_strlchr(value->data,
                                           value->data + value->len, ':');
    if (colon == NULL) {
        return -1;
    }

    // For example, "$SQL:8" gives the tag "$SQL" (tl 4) and the score 8; a value without a colon
    // fails without a log line.
    size_t tl = (size_t) (colon - value->data);
    if (tl == 0) {
        kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_EMERG,
                       cf->log, 0,
                       "Kestrova WAF: custom rule error (a score tag not "
                       "exist %ul %V)", (ngx_uint_t) 0, value);
        return -1;
    }

    // The tag is copied NUL-terminated into the pool, so it does not depend on the configuration
    // text.
    u_char *tag = conf_copy(cf, mcf, value->data, tl, "rc1");
    if (tag == NULL) {
        return -1;
    }

    u_char *num = colon + 1;
    size_t nl = (size_t) (value->data + value->len - num);
    if (nl == 0) {
        log_settings(cf, mcf, NGX_LOG_EMERG,
                     "Kestrova WAF: custom rule error (score number not "
                     "exist)");
        return -1;
    }
    // ngx_atoi fails on any non-digit, so "8x" is refused like "0" is; the rule is changed only
    // after every check passes.
    ngx_int_t score = ngx_atoi(num, nl);
    if (score == NGX_ERROR || score <= 0) {
        log_settings(cf, mcf, NGX_LOG_EMERG,
                     "Kestrova WAF: custom rule error (score number 0)");
        return -1;
    }

    rule->score_tag.data = tag;
    rule->score_tag.len = tl;
    rule->score = score;
    return 0;
}

ngx_int_t rule_msg(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    // Keeps a pointer to the value's bytes, without a copy.
    rule->description = *value;
    return 0;
}

ngx_int_t rule_str(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    ngx_str_t *s = conf_str(cf, mcf, value->data, value->len, "rc4");
    if (s == NULL) {
        return -1;
    }
    // Lower-cases in place, so the configuration bytes the value points to are changed; the rule's
    // regex flag is not set here.
    for (size_t i = 0; i < s->len; i++) {
        s->data[i] = lower(s->data[i]);
    }
    rule->pattern = s;
    return 0;
}

ngx_int_t rule_rx(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    ngx_str_t *s = conf_str(cf, mcf, value->data, value->len, "rc2");
    if (s == NULL) {
        return -1;
    }
    // The pattern text is not copied; if compiling fails, the rule keeps no part of this tag.
    ngx_regex_compile_t *rc = compile(cf, mcf, s, "rc3");
    if (rc == NULL || rc->regex == NULL) {
        return -1;
    }
    rule->pattern = s;
    rule->rx = rc;
    rule->regex = 1;
    return 0;
}

ngx_int_t rule_host(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    // The copy adds a NUL that len does not count.
    ngx_str_t *s = conf_str(cf, mcf, NULL, value->len, "rc12");
    if (s == NULL) {
        return -1;
    }
    s->data = conf_copy(cf, mcf, value->data, value->len, "rc13");
    if (s->data == NULL) {
        return -1;
    }
    rule->host = s;
    return 0;
}

ngx_int_t rule_lming(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    return 0;
}

u_char *rule_chain(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *text,
    kwaf_rule_t *rule)
{
    u_char *end = text->data + text->len;
    // Returns the next '|' in text, or its end; the rule is not changed.
    u_char *bar = (u_char *) ngx_strlchr(text->data, end, '|');
    return bar ? bar : end;
}

kwaf_rule_target_t *set_mem_cus_utoch(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_array_t **array, u_char *text)
{
    // The array is created lazily in cf->pool with room for one target and grows on push.
    if (*array == NULL) {
        *array = ngx_array_create(cf->pool, 1, sizeof(kwaf_rule_target_t));
    }
    kwaf_rule_target_t *t = *array ? (kwaf_rule_target_t *)
                                     ngx_array_push(*array)
                                   : NULL;
    if (t == NULL) {
        log_settings(cf, mcf, NGX_LOG_EMERG,
                     "Kestrova WAF: custom rule location parser error on %s",
                     (const char *) text);
        alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          sizeof(kwaf_rule_target_t), "rc26");
        return NULL;
    }
    // Each new target starts zeroed, so text, rx, name_part and regex are unset until the parsers
    // fill them.
    ngx_memzero(t, sizeof(*t));
    return t;
}

ngx_int_t read_targ_comm(u_char *dst, u_char *end, u_char **cursor,
    u_char separator)
{
    // Copies from *cursor into dst until separator, NUL or end, and returns the length; the
    // separator is consumed, but a NUL is not.
    u_char *p = *cursor;
    size_t n = 0;

    while (p < end && *p != '\0') {
        if (*p == separator) {
            // The backslash was already copied and is overwritten, so "a\|b|c" with '|' yields
            // "a|b" and leaves the cursor at "c".
            if (n > 0 && dst[n - 1] == '\\') {
                // an escaped separator stays in the text
                dst[n - 1] = separator;
                p++;
                continue;
            }
            p++;
            break;
        }
        // At most KWAF_TARGET_MAX - 1 bytes fit before the NUL; once that many are copied, -1 is
        // returned with the cursor at the byte that did not fit.
        if (n >= KWAF_TARGET_MAX - 1) {
            *cursor = p;
            return -1;
        }
        dst[n++] = *p++;
    }
    dst[n] = '\0';
    *cursor = p;
    return (ngx_int_t) n;
}

ngx_int_t read_simpl_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t **out, u_char **cursor, u_char *end)
{
    u_char buf[KWAF_TARGET_MAX] = {};
    // The field ends at the next unescaped ':'; the result is a NUL-terminated pool copy of it.
    ngx_int_t n = read_targ_comm(buf, end, cursor, ':');
    if (n < 0) {
        return -1;
    }
    ngx_str_t *s = conf_str(cf, mcf, NULL, (size_t) n, "rc7");
    if (s == NULL) {
        return -1;
    }
    s->data = conf_copy(cf, mcf, buf, (size_t) n, "rc5");
    if (s->data == NULL) {
        return -1;
    }
    *out = s;
    return 0;
}

ngx_int_t read_custom_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target, u_char **cursor, u_char *end)
{
    u_char buf[KWAF_TARGET_MAX] = {};
    u_char *at = *cursor;
    // at keeps the field's start for the error message, which shows up to 64 bytes of it.
    ngx_int_t n = read_targ_comm(buf, end, cursor, '|');
    if (n < 0) {
        // longer than the target buffer: the rule is refused, not cut
        kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_EMERG,
                       cf->log, 0,
                       "Kestrova WAF: custom rule location parser error on "
                       "%*s", (size_t) ngx_min((size_t) (end - at), 64), at);
        return -1;
    }
    // An empty field leaves the target with no text, and this still succeeds.
    if (n == 0) {
        target->text = NULL;
        return 0;
    }
    ngx_str_t *s = conf_str(cf, mcf, NULL, (size_t) n, "rc9");
    if (s == NULL) {
        return -1;
    }
    u_char err = 0;
    // n + 1 bytes so the copy stays NUL-terminated; len counts only the n bytes.
    s->data = (u_char *) kwaf_pcalloc((size_t) n + 1, &err, mcf_pool(cf, mcf));
    if (s->data == NULL) {
        log_settings(cf, mcf, NGX_LOG_EMERG,
                     "Kestrova WAF: custom rule location no data");
        alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          (size_t) n + 1, "rc10");
        return -1;
    }
    ngx_memcpy(s->data, buf, (size_t) n);
    target->text = s;
    return 0;
}

}  // extern "C"

namespace {

// compiles a target text; site names the record's allocation
ngx_int_t compile_target(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target, const char *site)
{
    // target->text must be set; on a compile error the record stays in the pool and target->rx is
    // left as it was.
    u_char err = 0;
    auto *rc = (ngx_regex_compile_t *) kwaf_pcalloc(
        sizeof(ngx_regex_compile_t), &err, mcf_pool(cf, mcf));
    if (rc == NULL) {
        log_settings(cf, mcf, NGX_LOG_EMERG, "Kestrova WAF: error alloc regex");
        alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          sizeof(ngx_regex_compile_t), site);
        return -1;
    }
    rc->pattern = *target->text;
    rc->pool = cf->pool;
    rc->options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE;
    if (kwaf_regex_compile(rc) != 0) {
        log_settings(cf, mcf, NGX_LOG_EMERG, "Kestrova WAF: error compile regex");
        return -1;
    }
    target->rx = rc;
    return 0;
}

}  // namespace

extern "C" {

ngx_int_t pcre_comp(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target)
{
    return compile_target(cf, mcf, target, "rc11");
}

ngx_int_t norm_custom_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target)
{
    // A text without ':' stays as one value and is not split.
    if (target->text == NULL
        || ngx_strlchr(target->text->data,
                       target->text->data + target->text->len, ':') == NULL)
    {
        return 0;
    }

    u_char *cursor = target->text->data;
    u_char *end = cursor + target->text->len;

    u_char err = 0;
    auto *sub = (kwaf_rule_target_t *) kwaf_pcalloc(
        sizeof(kwaf_rule_target_t), &err, mcf_pool(cf, mcf));
    if (sub == NULL) {
        alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          sizeof(kwaf_rule_target_t), "rc6");
        return -1;
    }

    ngx_str_t *name = NULL, *val = NULL;
    // Splits "Name:value" into a name and a value; the value, too, ends at the next unescaped ':',
    // so "Host:a:b" keeps only "a".
    if (read_simpl_targ(cf, mcf, &name, &cursor, end) != 0
        || read_simpl_targ(cf, mcf, &val, &cursor, end) != 0)
    {
        return -1;
    }

    if (name->len && name->data[0] == '$') {
        name->data++;
        name->len--;
    }
    // A trailing "_x" or "_X" on the name is removed and turns the target into a regex one, which
    // is compiled from the value; for example, "Host_x:^www" gives the name "Host" and the pattern
    // "^www".
    if (name->len >= 2 && name->data[name->len - 2] == '_'
        && lower(name->data[name->len - 1]) == 'x')
    {
        name->len -= 2;
        target->regex = 1;
    }

    // The name goes into a separate sub-target hung on name_part, and the target's own text
    // becomes the value.
    sub->text = name;
    target->name_part = sub;
    target->text = val;

    if (target->regex && val->len) {
        return compile_target(cf, mcf, target, "rc8");
    }
    return 0;
}

ngx_int_t rule_zone(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule)
{
    // Both fields are reset first, so the last Z: tag on a rule decides them.
    rule->zone_mask = 0;
    rule->all_headers = 0;

    u_char *p = value->data;
    // The zone text ends at the first NUL; a value with no data gives an empty walk.
    u_char *end = value->data ? zone_end(value->data, value->data + value->len)
                              : value->data;

    static constexpr struct {
        const char *word;
        // Each flag word sets its field to 1; these words are tried before zone words and header
        // names, so a header name that begins with one of them is taken as that flag.
        int64_t kwaf_rule_t::*flag;
    } flags[] = {
        { "ZEQ",    &kwaf_rule_t::zeq },
        { "NOZEQ",  &kwaf_rule_t::nozeq },
        { "$NOZEQ", &kwaf_rule_t::nozeq },
        { "NOBAN",  &kwaf_rule_t::noban },
        { "NOAPI",  &kwaf_rule_t::noapi },
        { "LM",     &kwaf_rule_t::lm_only },
    };

    // Items are separated by '|'; after a word is matched the walk continues right after it, so
    // "ARGSX" gives the ARGS zone and then "X" as a header name.
    while (p < end) {
        if (*p == '|') {
            p++;
            continue;
        }

        bool done = false;
        for (const auto &f : flags) {
            if (starts_with(p, end, f.word)) {
                rule->*f.flag = 1;
                p += ngx_strlen(f.word);
                done = true;
                break;
            }
        }
        if (done) {
            continue;
        }

        // The chain segment is passed over up to the next '|'.
        if (starts_with(p, end, "Z:CHAIN:")) {
            ngx_str_t rest = { (size_t) (end - p), p };
            p = rule_chain(cf, mcf, &rest, rule);
            continue;
        }

        for (const kwaf_zone_word_t &w : g_zone) {
            if (starts_with(p, end, w.name)) {
                rule->zone_mask |= w.zone;
                if (w.zone == KWAF_ZONE_HEADERS) {
                    rule->all_headers = 1;
                }
                p += ngx_strlen(w.name);
                done = true;
                break;
            }
        }
        if (done) {
            continue;
        }

        // After '$' come, in order of trial, a named-target word of dd_var, a custom word of
        // dd_ut, or else a "Name:value" header condition.
        if (*p == '$') {
            u_char *q = p + 1;

            for (const kwaf_zone_word_t &w : dd_var) {
                if (!starts_with(q, end, w.name)) {
                    continue;
                }
                kwaf_rule_target_t *t = set_mem_cus_utoch(cf, mcf,
                    &rule->named_targets, p);
                if (t == NULL) {
                    return -1;
                }
                t->zone = w.zone;
                t->kind = KWAF_TARGET_NAMED;
                t->regex = w.regex;
                rule->zone_mask |= w.zone;
                p = q + ngx_strlen(w.name);
                if (read_custom_targ(cf, mcf, t, &p, end) != 0) {
                    return -1;
                }
                // A regex is compiled only when the target has text; an empty field leaves it
                // without rx.
                if (t->regex && t->text && pcre_comp(cf, mcf, t) != 0) {
                    return -1;
                }
                done = true;
                break;
            }
            if (done) {
                continue;
            }

            const kwaf_zone_word_t *cw = NULL;
            for (const kwaf_zone_word_t &w : dd_ut) {
                if (starts_with(q, end, w.name)) {
                    cw = &w;
                    break;
                }
            }

            kwaf_rule_target_t *t = set_mem_cus_utoch(cf, mcf,
                &rule->custom_targets, p);
            if (t == NULL) {
                return -1;
            }
            t->kind = KWAF_TARGET_CUSTOM;
            // For "$Name:value", p stays just after the '$', so the whole "Name:value" is read as
            // the text and then split by norm_custom_targ.
            if (cw) {
                t->zone = cw->zone;
                t->regex = cw->regex;
                p = q + ngx_strlen(cw->name);
            } else {
                // "$Name:value" is a header condition
                t->zone = KWAF_ZONE_HEADERS;
                p = q;
            }
            if (read_custom_targ(cf, mcf, t, &p, end) != 0) {
                return -1;
            }
            if (t->zone == KWAF_ZONE_HEADERS
                && norm_custom_targ(cf, mcf, t) != 0)
            {
                return -1;
            }
            // rx is already set when norm_custom_targ compiled the split value, so the pattern is
            // not compiled twice.
            if (t->regex && t->rx == NULL && t->text && t->text->len
                && pcre_comp(cf, mcf, t) != 0)
            {
                return -1;
            }
            continue;
        }

        // a bare word names one header
        kwaf_rule_target_t *t = set_mem_cus_utoch(cf, mcf,
            &rule->named_targets, p);
        if (t == NULL) {
            return -1;
        }
        // A bare header target sets the HEADERS bit but not all_headers, unlike the plain HEADERS
        // word.
        t->zone = KWAF_ZONE_HEADERS;
        t->kind = KWAF_TARGET_NAMED;
        rule->zone_mask |= KWAF_ZONE_HEADERS;
        if (read_custom_targ(cf, mcf, t, &p, end) != 0) {
            return -1;
        }
    }

    // Flags and custom conditions add no zone bits, so "NOBAN" or "$URL:/x" alone leaves zone_mask
    // at 0 and the rule then applies to every zone and all headers.
    if (value->len == 0 || rule->zone_mask == 0) {
        rule->zone_mask = KWAF_ZONE_ALL;
        rule->all_headers = 1;
    }
    return 0;
}

ngx_int_t ngx_rules_sort(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    uint64_t *zone_mask, kwaf_rule_t *rule)
{
    if (mcf == NULL || rule == NULL || zone_mask == NULL) {
        return -1;
    }

    // The zones a rule is filed in come from the zone_mask argument, not from the rule's own
    // field.
    bool in_range = rule->id >= KWAF_RULE_ID_MIN
                    && rule->id <= KWAF_RULE_ID_MAX;

    // A configuration rule with an ID out of range, that is neither LM nor WL and does not come
    // from the API, is logged and skipped; this still returns success.
    if (!in_range && !rule->lm && !rule->wl && rule->from_conf
        && !rule->from_api)
    {
        kwaf_log_error("error", "settings", mcf, 0, cf->log->log_level,
                       cf->log, 0,
                       "Kestrova WAF: RL %d will not be applied because an "
                       "invalid ID is being used (allowed range: 50000 - "
                       "99999)", (int) rule->id);
        return 0;
    }

    // Whitelist entries with the unset ID go only to unset_rules and never to the per-zone arrays.
    if (rule->wl && rule->id == KWAF_RULE_UNSET) {
        if (mcf->unset_rules == NULL) {
            mcf->unset_rules = ngx_array_create(cf->pool, 2,
                                                sizeof(kwaf_rule_t));
            if (mcf->unset_rules == NULL) {
                alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                                  2 * sizeof(kwaf_rule_t), "rc19");
                return -1;
            }
        }
        auto *slot = (kwaf_rule_t *) ngx_array_push(mcf->unset_rules);
        if (slot == NULL) {
            alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                              sizeof(kwaf_rule_t), "rc27");
            return -1;
        }
        *slot = *rule;
        return 0;
    }

    // set holds four array pointers: index 0 URL, 1 ARGS, 2 HEADERS, 3 BODY.
    ngx_array_t **set = rule->lm ? mcf->lm_rules
                      : rule->wl ? mcf->wl_rules
                      : mcf->rl_rules;

    static constexpr struct {
        uint64_t bit;
        int index;
        const char *create_site;
        const char *push_site;
    } order[] = {
        { KWAF_ZONE_ARGS,    1, "rc20", "rc28" },
        { KWAF_ZONE_URL,     0, "rc21", "rc29" },
        { KWAF_ZONE_HEADERS, 2, "rc22", "rc30" },
        { KWAF_ZONE_BODY,    3, "rc23", "rc31" },
    };

    // Zones are filed in the order ARGS, URL, HEADERS, BODY; other bits of the mask are ignored,
    // and after a failure the copies already filed stay in place.
    for (const auto &z : order) {
        if (!(*zone_mask & z.bit)) {
            continue;
        }
        if (set[z.index] == NULL) {
            set[z.index] = ngx_array_create(cf->pool, 2, sizeof(kwaf_rule_t));
            if (set[z.index] == NULL) {
                alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                                  2 * sizeof(kwaf_rule_t), z.create_site);
                return -1;
            }
        }
        // Each slot gets a copy of the rule struct itself; its pattern, target arrays and regex
        // records are pointers shared by all copies.
        auto *slot = (kwaf_rule_t *) ngx_array_push(set[z.index]);
        if (slot == NULL) {
            alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                              sizeof(kwaf_rule_t), z.push_site);
            return -1;
        }
        *slot = *rule;
    }
    return 0;
}

}  // extern "C"
