// Services the stand-in host module offers the engine: WAF log lines, JSON,
// regular expressions, text helpers, the shared state with its ban store,
// and the exchange senders.
#include "kwaf_host.h"
#include "kwaf_host_botgate.h"

#include <dlfcn.h>
#include <jansson.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
kwaf_shm_var_t shm_var;
ngx_uint_t kwaf_host_restarts_planned;
}

namespace {

ngx_log_t *log_or_cycle(ngx_log_t *log)
{
    return log ? log : ngx_cycle->log;
}

// JSON text of a member value: strings unquoted, everything else compact.
bool json_value_text(json_t *v, std::string &out)
{
    if (json_is_string(v)) {
        out.assign(json_string_value(v), json_string_length(v));
        return true;
    }
    if (json_is_null(v)) {
        out.clear();
        return true;
    }
    char *s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    if (s == NULL) {
        return false;
    }
    out = s;
    free(s);
    return true;
}

ngx_int_t heap_str(const std::string &v, ngx_str_t *out)
{
    auto *p = static_cast<u_char *>(malloc(v.size() + 1));
    if (p == NULL) {
        return NGX_ERROR;
    }
    std::memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    out->data = p;
    out->len = v.size();
    return NGX_OK;
}

ngx_int_t lookup(const u_char *data, size_t len, const char *key, ngx_str_t *out)
{
    out->len = 0;
    out->data = NULL;
    if (data == NULL || key == NULL) {
        return NGX_ERROR;
    }

    json_error_t e;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), len,
                             JSON_DECODE_ANY | JSON_ALLOW_NUL, &e);
    if (doc == NULL) {
        return NGX_ERROR;
    }

    ngx_int_t rc = NGX_DECLINED;
    json_t *v = json_is_object(doc) ? json_object_get(doc, key) : NULL;
    std::string text;
    if (v != NULL) {
        rc = json_value_text(v, text) ? heap_str(text, out) : NGX_ERROR;
    }
    json_decref(doc);
    return rc;
}

// Walks an "a.b.c" path (array elements by index) to the parent object or
// array of the last element, and nullifies it there.
ngx_int_t nullify_path(json_t *doc, const char *path, size_t len)
{
    json_t *cur = doc;
    std::string p(path, len), part;
    size_t at = 0;

    if (!p.empty() && p[0] == '$') {           // "$.a.b" and "a.b" alike
        at = p.size() > 1 && p[1] == '.' ? 2 : 1;
    }

    for (;;) {
        size_t dot = p.find('.', at);
        part = p.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        bool last = dot == std::string::npos;

        if (json_is_object(cur)) {
            json_t *next = json_object_get(cur, part.c_str());
            if (next == NULL) {
                return NGX_DECLINED;
            }
            if (last) {
                return json_object_set_new(cur, part.c_str(), json_null()) == 0
                       ? NGX_OK : NGX_ERROR;
            }
            cur = next;
        } else if (json_is_array(cur)) {
            char *end;
            unsigned long i = std::strtoul(part.c_str(), &end, 10);
            if (part.empty() || *end || i >= json_array_size(cur)) {
                return NGX_DECLINED;
            }
            if (last) {
                return json_array_set_new(cur, i, json_null()) == 0 ? NGX_OK : NGX_ERROR;
            }
            cur = json_array_get(cur, i);
        } else {
            return NGX_DECLINED;
        }
        at = dot + 1;
    }
}

// Nullifies every member whose key (or, for a NULL key, whose string value)
// satisfies `match`; returns how many.
template <typename Match>
ngx_uint_t nullify_where(json_t *v, Match match)
{
    ngx_uint_t n = 0;

    if (json_is_object(v)) {
        const char *key;
        json_t *val;
        void *tmp;
        json_object_foreach_safe(v, tmp, key, val) {
            if (match(key, val)) {
                json_object_set_new(v, key, json_null());
                n++;
            } else {
                n += nullify_where(val, match);
            }
        }
    } else if (json_is_array(v)) {
        for (size_t i = 0; i < json_array_size(v); i++) {
            json_t *val = json_array_get(v, i);
            if (match(NULL, val)) {
                json_array_set_new(v, i, json_null());
                n++;
            } else {
                n += nullify_where(val, match);
            }
        }
    }
    return n;
}

bool regex_matches(ngx_regex_compile_t *rc, const char *s, size_t len)
{
    if (rc == NULL || rc->regex == NULL || s == NULL) {
        return false;
    }
    ngx_str_t subject = {len, (u_char *) s};
    int caps[3];
    return kwaf_regex_exec(rc->regex, &subject, caps, 3) > 0;
}

// nginx's level for one of the engine's level words
ngx_uint_t nginx_level_of(const char *level, ngx_uint_t fallback)
{
    static const struct {
        const char *word;
        ngx_uint_t  level;
    } levels[] = {
        { "error", NGX_LOG_ERR }, { "warn", NGX_LOG_WARN },
        { "info", NGX_LOG_INFO }, { "debug", NGX_LOG_DEBUG },
    };
    if (level != NULL) {
        for (const auto &l : levels) {
            if (ngx_strcmp(level, l.word) == 0) {
                return l.level;
            }
        }
    }
    return fallback;
}

} // namespace

extern "C" {

void
kwaf_log_error(const char *level, const char *category, kwaf_main_conf_t *mcf,
    ngx_uint_t unused, ngx_uint_t nginx_level, ngx_log_t *log, ngx_err_t err,
    const char *fmt, ...)
{
    u_char buf[NGX_MAX_ERROR_STR], *p;
    va_list args;

    // the engine's level word says how severe a line is; the nginx level it
    // passes is the platform host's own business
    nginx_level = nginx_level_of(level, nginx_level);
    log = log_or_cycle(log);
    if (log->log_level < nginx_level) {
        return;
    }

    va_start(args, fmt);
    p = ngx_vslprintf(buf, buf + sizeof(buf), fmt, args);
    va_end(args);

    // one line whatever the message holds
    for (u_char *c = buf; c < p; c++) {
        if (*c == '\n' || *c == '\r') {
            *c = ' ';
        }
    }

    ngx_log_error(nginx_level, log, err, "[kwaf %s %s] %*s",
                  level ? level : "-", category ? category : "-",
                  (size_t) (p - buf), buf);
}

void
kwaf_log_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    if (r == NULL) {
        return;
    }
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);

    kwaf_log_error("info", "nginx", mcf, 0, NGX_LOG_INFO, r->connection->log, 0,
                   "Kestrova WAF: request logged: \"%V\" state %L",
                   &r->request_line, ctx ? (long long) ctx->state : 0LL);
}

namespace {

// Contexts of finished requests kept for the next ones. A context is over
// 50 KB; given back to malloc with its request, it let the heap shrink and
// grow again on every request, each page faulting anew. The cache never
// holds more than were alive at once, up to its cap. Under the address
// sanitizer every context is freed, so a late use is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define KWAF_CTX_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KWAF_CTX_CACHE 0
#endif
#endif
#ifndef KWAF_CTX_CACHE
#define KWAF_CTX_CACHE 32
#endif

void *ctx_cache[KWAF_CTX_CACHE + 1];
size_t ctx_cached;

void
release_ctx(void *data)
{
    if (ctx_cached < KWAF_CTX_CACHE) {
        ctx_cache[ctx_cached++] = data;
    } else {
        ngx_free(data);
    }
}

} // namespace

kwaf_request_ctx_t *
create_request_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    u_char err;

    // the context lives as long as the request's pool
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return NULL;
    }
    auto *hctx = static_cast<kwaf_host_ctx_t *>(
        ctx_cached ? ctx_cache[--ctx_cached] : ngx_alloc(sizeof(kwaf_host_ctx_t), r->pool->log));
    if (hctx == NULL) {
        return NULL;
    }
    cln->handler = release_ctx;
    cln->data = hctx;
    kwaf_request_ctx_t *ctx = &hctx->ctx;
    // the last of the pool's cleanups: those that came before may still
    // read the context, as they could while it was the pool's own memory
    if (ngx_pool_cleanup_t *tail = cln->next) {
        r->pool->cleanup = cln->next;
        while (tail->next) {
            tail = tail->next;
        }
        tail->next = cln;
        cln->next = NULL;
    }
    // Zeroed but for the two hit tables: they are most of the context's
    // size, are read only below their counts, and clearing them touched
    // every page of the context on each request. The tracked pool's record
    // and chunk are set up by the pool.
    u_char *p = reinterpret_cast<u_char *>(ctx);
    size_t headers = offsetof(kwaf_request_ctx_t, score_headers);
    size_t hits = offsetof(kwaf_request_ctx_t, scored_hits);
    static_assert(offsetof(kwaf_request_ctx_t, score_headers)
                  < offsetof(kwaf_request_ctx_t, scored_hits), "table order");
    ngx_memzero(p, headers);
    ngx_memzero(p + headers + sizeof(ctx->score_headers),
                hits - headers - sizeof(ctx->score_headers));
    ngx_memzero(p + hits + sizeof(ctx->scored_hits),
                offsetof(kwaf_host_ctx_t, pool) - hits - sizeof(ctx->scored_hits));

    ctx->pool = kwaf_init_pool(&hctx->pool, r->pool, hctx->chunk, sizeof(hctx->chunk), &err);
    if (ctx->pool == NULL) {
        return NULL;
    }
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->request_type = KWAF_REQ_GENERIC;

    ngx_http_set_ctx(r, ctx, ngx_http_waf_module);
    return ctx;
}

ngx_int_t
get_json(ngx_str_t *json, const char *key, ngx_str_t *out)
{
    if (json == NULL) {
        out->len = 0;
        out->data = NULL;
        return NGX_ERROR;
    }
    return lookup(json->data, json->len, key, out);
}

ngx_int_t
get_json_d(size_t len, u_char *data, const char *key, ngx_str_t *out)
{
    return lookup(data, len, key, out);
}

ngx_int_t
a_get_var_by_name(ngx_str_t *object, const char *name, char **out)
{
    ngx_str_t v;

    *out = NULL;
    ngx_int_t rc = get_json(object, name, &v);
    if (rc == NGX_OK) {
        *out = reinterpret_cast<char *>(v.data);
    }
    return rc;
}

void
split_domain_port(ngx_str_t *host, ngx_str_t *out_host, ngx_uint_t *out_port)
{
    *out_port = 0;
    *out_host = *host;
    if (host->data == NULL || host->len == 0) {
        return;
    }

    u_char *p = host->data, *end = p + host->len;

    if (*p == '[') {                        // [v6]:port
        u_char *close = (u_char *) ngx_strlchr(p, end, ']');
        if (close == NULL) {
            return;
        }
        out_host->data = p + 1;
        out_host->len = close - p - 1;
        p = close + 1;
        if (p < end && *p == ':') {
            ngx_int_t n = ngx_atoi(p + 1, end - p - 1);
            *out_port = n > 0 && n <= 65535 ? (ngx_uint_t) n : 0;
        }
        return;
    }

    u_char *colon = NULL;
    for (u_char *c = p; c < end; c++) {
        if (*c == ':') {
            if (colon) {
                return;                     // bare IPv6 address: no port
            }
            colon = c;
        }
    }
    if (colon == NULL) {
        return;
    }
    out_host->len = colon - p;
    ngx_int_t n = ngx_atoi(colon + 1, end - colon - 1);
    *out_port = n > 0 && n <= 65535 ? (ngx_uint_t) n : 0;
}

void
trim_b(ngx_str_t *text)
{
    if (text == NULL || text->data == NULL) {
        return;
    }
    auto blank = [](u_char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (text->len && blank(text->data[0])) {
        text->data++;
        text->len--;
    }
    while (text->len && blank(text->data[text->len - 1])) {
        text->len--;
    }
}

ngx_int_t
kwaf_regex_compile(ngx_regex_compile_t *rc)
{
    u_char errstr[NGX_MAX_CONF_ERRSTR];

    if (rc == NULL || rc->pool == NULL) {
        return NGX_ERROR;
    }
    if (rc->err.data == NULL || rc->err.len == 0) {
        rc->err.data = errstr;
        rc->err.len = sizeof(errstr);
    }

    bool own_err = rc->err.data == errstr;
    ngx_int_t rc_ = ngx_regex_compile(rc);

    if (rc_ != NGX_OK) {
        kwaf_log_error("error", "settings", NULL, 0, NGX_LOG_ERR, NULL, 0,
                       "Kestrova WAF: cannot compile regular expression \"%V\": %V",
                       &rc->pattern, &rc->err);
    }
    if (own_err) {
        ngx_str_null(&rc->err);
    }
    return rc_ == NGX_OK ? 0 : NGX_ERROR;
}

// pcre2 wants room for every group of the pattern or it reports no match
// (0): the match data is sized for the pattern, and only as many pairs as
// the caller has room for are copied out.
ngx_int_t
kwaf_regex_exec(ngx_regex_t *re, ngx_str_t *subject, int *captures, ngx_uint_t count)
{
    static pcre2_match_data *md;
    static uint32_t md_pairs;
    uint32_t groups = 0;

    if (re == NULL || subject == NULL) {
        return NGX_REGEX_NO_MATCHED;
    }

    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (md == NULL || md_pairs < groups + 1) {
        if (md) {
            pcre2_match_data_free(md);
        }
        md = pcre2_match_data_create(groups + 1, NULL);
        if (md == NULL) {
            md_pairs = 0;
            return PCRE2_ERROR_NOMEMORY;
        }
        md_pairs = groups + 1;
    }

    PCRE2_SPTR s = subject->data ? subject->data : (PCRE2_SPTR) "";
    int rc = pcre2_match(re, s, subject->len, 0, 0, md, NULL);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // with "pcre_jit on" a deep subject can overflow the JIT's small
        // machine stack; the interpreter keeps its backtracking on the heap
        // and gives the answer the rule means, only slower
        rc = pcre2_match(re, s, subject->len, 0, PCRE2_NO_JIT, md, NULL);
    }
    if (rc < 0) {
        return rc;
    }

    ngx_uint_t room = count / 3, n = (ngx_uint_t) rc;
    if (captures != NULL && room) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        ngx_uint_t copy = n < room ? n : room;
        for (ngx_uint_t i = 0; i < copy * 2; i++) {
            captures[i] = ov[i] == PCRE2_UNSET ? -1 : (int) ov[i];
        }
        if (n > room) {
            n = room;
        }
    }
    return (ngx_int_t) n;
}

ngx_int_t
kwaf_json_parse(size_t len, u_char *data, void **doc)
{
    json_error_t e;

    *doc = NULL;
    if (data == NULL) {
        return NGX_ERROR;
    }
    json_t *d = json_loadb(reinterpret_cast<const char *>(data), len, JSON_DECODE_ANY, &e);
    if (d == NULL) {
        return NGX_ERROR;
    }
    *doc = d;
    return 0;
}

// 0 when a value was nullified (the engine counts zero results).
ngx_int_t
kwaf_json_nullify(void *doc, ngx_str_t *key)
{
    if (doc == NULL || key == NULL || key->data == NULL) {
        return NGX_ERROR;
    }
    std::string k(reinterpret_cast<char *>(key->data), key->len);
    ngx_uint_t n = nullify_where(static_cast<json_t *>(doc),
        [&](const char *name, json_t *) { return name && k == name; });
    return n ? 0 : NGX_DECLINED;
}

ngx_int_t
kwaf_json_nullify_object_by_path_aex(void *doc, ngx_str_t *path)
{
    if (doc == NULL || path == NULL || path->data == NULL) {
        return NGX_ERROR;
    }
    ngx_int_t rc = nullify_path(static_cast<json_t *>(doc),
                                reinterpret_cast<char *>(path->data), path->len);
    return rc == NGX_OK ? 0 : rc;
}

ngx_int_t
kwaf_json_nullify_object_by_regexp(void *doc, ngx_regex_compile_t *pattern)
{
    if (doc == NULL || pattern == NULL) {
        return NGX_ERROR;
    }
    ngx_uint_t n = nullify_where(static_cast<json_t *>(doc),
        [&](const char *name, json_t *) { return name && regex_matches(pattern, name, strlen(name)); });
    return n ? 0 : NGX_DECLINED;
}

// The record's pattern is a path whose last element is a regular expression
// over the member names of the object the rest of the path leads to
// ("user.^pass" nullifies user.password, user.passcode, ...).
ngx_int_t
kwaf_json_nullify_object_by_path_aex_regexp(void *doc, ngx_regex_compile_t *path)
{
    if (doc == NULL || path == NULL || path->pattern.data == NULL) {
        return NGX_ERROR;
    }
    std::string p(reinterpret_cast<char *>(path->pattern.data), path->pattern.len);
    if (p.rfind("$.", 0) == 0) {
        p = p.substr(2);
    }
    size_t dot = p.find('.');
    json_t *parent = static_cast<json_t *>(doc);
    size_t at = 0;

    // walk plain elements while the next element exists as a member
    while (dot != std::string::npos && json_is_object(parent)) {
        json_t *next = json_object_get(parent, p.substr(at, dot - at).c_str());
        if (next == NULL) {
            break;
        }
        parent = next;
        at = dot + 1;
        dot = p.find('.', at);
    }
    if (!json_is_object(parent)) {
        return NGX_DECLINED;
    }

    ngx_pool_t *tmp = ngx_create_pool(1024, ngx_cycle->log);
    if (tmp == NULL) {
        return NGX_ERROR;
    }
    std::string last = p.substr(at);
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern.data = reinterpret_cast<u_char *>(&last[0]);
    rc.pattern.len = last.size();
    rc.pool = tmp;
    rc.options = path->options;

    ngx_uint_t n = 0;
    if (kwaf_regex_compile(&rc) == 0) {
        const char *key;
        json_t *val;
        void *it;
        json_object_foreach_safe(parent, it, key, val) {
            if (regex_matches(&rc, key, strlen(key))) {
                json_object_set_new(parent, key, json_null());
                n++;
            }
        }
    }
    ngx_destroy_pool(tmp);
    return n ? 0 : NGX_DECLINED;
}

// Writes the document over `text` (whose old length is `old_len`, the room
// the caller has); the new length is set. A document that no longer fits
// (a short value became null) fails and leaves the text as it was.
ngx_int_t
kwaf_json_to_plain_string(void *doc, size_t old_len, ngx_str_t *text)
{
    if (doc == NULL || text == NULL || text->data == NULL) {
        return NGX_ERROR;
    }
    char *s = json_dumps(static_cast<json_t *>(doc), JSON_COMPACT | JSON_ENCODE_ANY);
    if (s == NULL) {
        return NGX_ERROR;
    }
    size_t n = strlen(s);
    ngx_int_t rc = NGX_ERROR;
    if (n <= old_len) {
        std::memcpy(text->data, s, n);
        text->len = n;
        rc = NGX_OK;
    }
    free(s);
    return rc;
}

void
kwaf_json_free(void *doc)
{
    if (doc) {
        json_decref(static_cast<json_t *>(doc));
    }
}

ngx_int_t
kwaf_make_full_path(ngx_str_t *relative, ngx_str_t *out)
{
    out->len = 0;
    out->data = NULL;
    if (relative == NULL || relative->data == NULL || relative->len == 0) {
        return NGX_ERROR;
    }

    const ngx_str_t &prefix = const_cast<const ngx_str_t &>(ngx_cycle->prefix);
    bool absolute = relative->data[0] == '/';
    size_t plen = absolute ? 0 : prefix.len;
    bool slash = plen && prefix.data[plen - 1] != '/';
    size_t len = plen + slash + relative->len;

    auto *p = static_cast<u_char *>(malloc(len + 1));
    if (p == NULL) {
        return NGX_ERROR;
    }
    if (plen) {
        std::memcpy(p, prefix.data, plen);
    }
    if (slash) {
        p[plen] = '/';
    }
    std::memcpy(p + plen + slash, relative->data, relative->len);
    p[len] = '\0';
    out->data = p;
    out->len = len;
    return NGX_OK;
}

void
kwaf_log_bad_zeq_response(kwaf_main_conf_t *mcf, ngx_str_t *request_id, ngx_str_t *reply)
{
    ngx_str_t empty = ngx_null_string;

    kwaf_log_error("error", "zeq", mcf, 0, NGX_LOG_ERR, NULL, 0,
                   "Kestrova WAF: unusable reply from Kestrova AI ZEQ for request %V: \"%V\"",
                   request_id ? request_id : &empty, reply ? reply : &empty);
}

// The stand-in does no country lookup: the exchange is answered at once
// with an unknown country, which the driver reports and passes.
ngx_int_t
ngx_zeq_send_geoip_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL) {
        return NGX_ERROR;
    }
    auto *x = static_cast<kwaf_host_exchange_t *>(ngx_pcalloc(r->pool, sizeof(kwaf_host_exchange_t)));
    if (x == NULL) {
        return NGX_ERROR;
    }
    x->state = 1;
    ctx->geo_req = x;
    ctx->geo_pending = 0;
    ngx_str_null(&ctx->country);
    return NGX_OK;
}

// The stand-in has no bot-check service: the exchange is answered at once
// as verified.
ngx_int_t
ngx_zeq_send_botgate_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_str_t *ua, ngx_str_t *data, ngx_str_t *hdr)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL) {
        return NGX_ERROR;
    }
    ngx_int_t sent = kwaf_host_botgate_send(mcf, r, ctx, ua, data, hdr);
    if (sent != NGX_DECLINED) {
        return sent;
    }
    kwaf_host_exchange_t *x = ctx->botgate_req;
    if (x == NULL) {
        x = static_cast<kwaf_host_exchange_t *>(ngx_pcalloc(r->pool, sizeof(kwaf_host_exchange_t)));
        if (x == NULL) {
            return NGX_ERROR;
        }
        ctx->botgate_req = x;
    }
    x->tries++;
    x->state = 1;
    kwaf_host_botgate_answer(mcf, ctx, x);
    return NGX_OK;
}

void
ngx_plan_nginx_restart(void)
{
    // a reload of the master: workers finish their requests first
    kwaf_host_restarts_planned++;
    if (ngx_process == NGX_PROCESS_WORKER || ngx_process == NGX_PROCESS_SINGLE) {
        pid_t master = getppid();
        if (ngx_process == NGX_PROCESS_WORKER && master > 1) {
            kill(master, SIGHUP);
        }
    }
}

// ---- shared state and the ban store ----

namespace {

struct ban_node {
    ngx_rbtree_node_t node;     // key: crc32 of the address text
    size_t len;
    u_char addr[1];
};

ban_node *ban_find(kwaf_shm_var_t *shm, ngx_str_t *addr, uint32_t hash)
{
    ngx_rbtree_node_t *n = shm->data->banned.root, *s = shm->data->banned.sentinel;
    while (n != s) {
        if (hash != n->key) {
            n = hash < n->key ? n->left : n->right;
            continue;
        }
        auto *b = reinterpret_cast<ban_node *>(n);
        ngx_int_t c = ngx_memn2cmp(addr->data, b->addr, addr->len, b->len);
        if (c == 0) {
            return b;
        }
        n = c < 0 ? n->left : n->right;
    }
    return NULL;
}

void ban_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    ngx_rbtree_node_t **p;
    for (;;) {
        if (node->key != temp->key) {
            p = node->key < temp->key ? &temp->left : &temp->right;
        } else {
            auto *a = reinterpret_cast<ban_node *>(node), *b = reinterpret_cast<ban_node *>(temp);
            p = ngx_memn2cmp(a->addr, b->addr, a->len, b->len) < 0 ? &temp->left : &temp->right;
        }
        if (*p == sentinel) {
            break;
        }
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    ngx_rbt_red(node);
}

bool usable(kwaf_shm_var_t *shm, ngx_str_t *addr)
{
    return shm && shm->shpool && shm->data && addr && addr->data && addr->len;
}

} // namespace

ngx_int_t
kwaf_host_shm_init(ngx_shm_zone_t *zone, void *data)
{
    auto *shpool = reinterpret_cast<ngx_slab_pool_t *>(zone->shm.addr);

    if (data) {                       // reload: keep the old state
        zone->data = data;
        shm_var.zone = zone;
        shm_var.shpool = shpool;
        shm_var.data = static_cast<decltype(shm_var.data)>(data);
        return NGX_OK;
    }

    auto *d = static_cast<decltype(shm_var.data)>(ngx_slab_calloc(shpool, sizeof(*shm_var.data)));
    if (d == NULL) {
        return NGX_ERROR;
    }
    ngx_rbtree_init(&d->banned, &d->banned_sentinel, ban_insert);
    zone->data = d;
    shm_var.zone = zone;
    shm_var.shpool = shpool;
    shm_var.data = d;
    return NGX_OK;
}

ngx_int_t
kwaf_host_ban_ip(ngx_str_t *addr, kwaf_shm_var_t *shm)
{
    if (!usable(shm, addr)) {
        return NGX_ERROR;
    }
    uint32_t hash = ngx_crc32_short(addr->data, addr->len);
    ngx_int_t rc = NGX_OK;

    ngx_shmtx_lock(&shm->shpool->mutex);
    if (ban_find(shm, addr, hash) == NULL) {
        auto *b = static_cast<ban_node *>(
            ngx_slab_alloc_locked(shm->shpool, offsetof(ban_node, addr) + addr->len));
        if (b == NULL) {
            rc = NGX_ERROR;
        } else {
            b->node.key = hash;
            b->len = addr->len;
            std::memcpy(b->addr, addr->data, addr->len);
            ngx_rbtree_insert(&shm->data->banned, &b->node);
        }
    }
    ngx_shmtx_unlock(&shm->shpool->mutex);
    return rc;
}

ngx_int_t
kwaf_host_is_banned(ngx_str_t *addr, kwaf_shm_var_t *shm)
{
    if (!usable(shm, addr)) {
        return 0;
    }
    uint32_t hash = ngx_crc32_short(addr->data, addr->len);
    ngx_shmtx_lock(&shm->shpool->mutex);
    bool found = ban_find(shm, addr, hash) != NULL;
    ngx_shmtx_unlock(&shm->shpool->mutex);
    return found ? 1 : 0;
}

ngx_int_t
kwaf_delete_banned_ip(ngx_str_t *addr, kwaf_shm_var_t *shm, kwaf_main_conf_t *mcf)
{
    if (!usable(shm, addr)) {
        return NGX_ERROR;
    }
    uint32_t hash = ngx_crc32_short(addr->data, addr->len);
    ngx_int_t rc = NGX_DECLINED;

    ngx_shmtx_lock(&shm->shpool->mutex);
    ban_node *b = ban_find(shm, addr, hash);
    if (b) {
        ngx_rbtree_delete(&shm->data->banned, &b->node);
        ngx_slab_free_locked(shm->shpool, b);
        rc = NGX_OK;
    }
    ngx_shmtx_unlock(&shm->shpool->mutex);
    return rc;
}

void *
kwaf_host_engine_symbol(const char *name)
{
    return dlsym(RTLD_DEFAULT, name);
}

}
