// Stand-in for the host WAF module (see README.md): the WAF directives and
// main configuration, the per-request context and the access-phase handler
// that hands each request to the engine.
#include "kwaf_host.h"
#include "kwaf_host_lists.h"
#include "kwaf_host_erl.h"
#include "kwaf_host_botgate.h"
#include "kwaf_lists.h"
#include "kwaf_event.h"

#include <cstddef>

#include <openssl/rand.h>

namespace {

// The i64 setters and the MCF offsets write int64_t fields in records nginx's slots treat as
// ngx_int_t; this check holds the two types to one size.
static_assert(sizeof(ngx_int_t) == sizeof(int64_t), "i64 settings are nginx ints");

// Engine entry points, resolved by name once the configuration is read (the
// gate modules are loaded after this one, so they cannot be linked to).
kwaf_parse_pt engine_parse;

// gRPC gate: its content handler (found by name). The test switches of the
// configuration (kwaf_host_conf_t) make every gRPC call through it stand
// blocked by the time of its hold, or wait for a simulated analyzer exchange
// (its zeq pending count raised), which then ends as the engine's exchanges
// end: the phase handlers run again (the engine's delay handler does so) and
// the gate's kwaf_grpc_resume (found by name) decides the held call.
ngx_http_handler_pt grpc_gate_handler;
// Filled in postconfiguration; kwaf_test_grpc_wait set while this stays null stops configuration.
void (*grpc_gate_resume)(ngx_http_request_t *r);

// Timer handler of a simulated analyzer wait: it clears pending, reruns the phases, lets the gate
// decide the held call, then finalizes.
void grpc_wait_done(ngx_event_t *ev)
{
    auto *r = static_cast<ngx_http_request_t *>(ev->data);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);

    // The connection is saved first, since after finalizing the request may be freed and only c is
    // used.
    ngx_connection_t *c = r->connection;

    if (ctx != NULL) {
        ctx->pending = 0;
    }
    r->main->count++;               // the request outlives the phase run
    ngx_http_core_run_phases(r);
    // The gate decides the held call only after the phases have run again.
    grpc_gate_resume(r);
    // Finalizing with NGX_DONE drops the reference taken above.
    ngx_http_finalize_request(r, NGX_DONE);
    ngx_http_run_posted_requests(c);
}

// Pool cleanup for the wait event: if the request's pool is destroyed before the timer fires, the
// timer is removed so grpc_wait_done never runs on a freed request.
void grpc_wait_cleanup(void *data)
{
    auto *ev = static_cast<ngx_event_t *>(data);
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
}

// Arms the simulated wait: an event and a cleanup from the request's pool, pending raised, and a
// timer of `wait` milliseconds; if either allocation fails it returns NGX_ERROR before anything is
// changed.
ngx_int_t grpc_wait_start(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_msec_t wait)
{
    auto *ev = static_cast<ngx_event_t *>(ngx_pcalloc(r->pool, sizeof(ngx_event_t)));
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(r->pool, 0);
    if (ev == NULL || cln == NULL) {
        return NGX_ERROR;
    }
    ev->handler = grpc_wait_done;
    ev->data = r;
    ev->log = r->connection->log;
    cln->handler = grpc_wait_cleanup;
    cln->data = ev;
    ctx->pending = 1;
    ngx_add_timer(ev, wait);
    return NGX_OK;
}

// the shared record leads the host's own: its fields' offsets are the same
#define MCF(f) offsetof(kwaf_host_conf_t, mcf.f)
// Host-only fields; create_main_conf hands nginx &hcf->mcf, the record's start, so both macros
// give offsets from the same pointer.
#define HCF(f) offsetof(kwaf_host_conf_t, f)

// Sets an int64_t field to 1 for "on" or 0 for "off" in any letter case; a repeated directive
// simply overwrites the earlier value.
char *set_i64_flag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *field = reinterpret_cast<int64_t *>(static_cast<u_char *>(conf) + cmd->offset);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);

    if (ngx_strcasecmp(value[1].data, (u_char *) "on") == 0) {
        *field = 1;
    } else if (ngx_strcasecmp(value[1].data, (u_char *) "off") == 0) {
        *field = 0;
    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive, it must be \"on\" or \"off\"",
                           &value[1], &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

char *set_i64_num(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *field = reinterpret_cast<int64_t *>(static_cast<u_char *>(conf) + cmd->offset);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    // A '-' counts as a sign only with something after it: "-5" stores -5, while "-" alone and
    // "+5" fail because ngx_atoi takes digits only.
    bool neg = value[1].len > 1 && value[1].data[0] == '-';
    // ngx_atoi also reports overflow as NGX_ERROR, so the value must fit ngx_int_t.
    ngx_int_t n = ngx_atoi(value[1].data + neg, value[1].len - neg);

    if (n == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid number \"%V\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }
    *field = neg ? -n : n;
    return NGX_CONF_OK;
}

// Parses a host:port address into an ngx_url_t from the configuration pool; names are resolved at
// configuration time, and a second use of the directive is refused.
char *set_url(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto **field = reinterpret_cast<ngx_url_t **>(static_cast<u_char *>(conf) + cmd->offset);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);

    if (*field) {
        return (char *) "is duplicate";
    }
    auto *u = static_cast<ngx_url_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_url_t)));
    if (u == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    u->url = value[1];
    u->no_resolve = 0;
    if (ngx_parse_url(cf->pool, u) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%s in \"%V\"",
                           u->err ? u->err : "invalid address", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }
    // A host without a port, or a name that resolved to no address, is refused.
    if (u->no_port || u->naddrs == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" needs host:port", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }
    *field = u;
    return NGX_CONF_OK;
}

// A list directive: each argument becomes one T in the field's array (made
// on first use), filled by `fill`, which answers NGX_CONF_OK or the failure.
template <typename T, typename Fill>
char *set_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf, Fill fill)
{
    // The field is an array pointer; every line of the same directive appends to the one array.
    auto **field = reinterpret_cast<ngx_array_t **>(static_cast<u_char *>(conf) + cmd->offset);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);

    if (*field == NULL) {
        *field = ngx_array_create(cf->pool, 4, sizeof(T));
        if (*field == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        // ngx_array_push returns memory that is not cleared, so fill must set all of it; the fills
        // below start with a memzero or a whole assignment.
        auto *e = static_cast<T *>(ngx_array_push(*field));
        if (e == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
        // The first failing argument ends the directive with fill's answer.
        char *rc = fill(e, &value[i]);
        if (rc != NGX_CONF_OK) {
            return rc;
        }
    }
    return NGX_CONF_OK;
}

// Host lists: "name" or "name:port"; a name with '*' or a leading '.' is a
// domain pattern.
char *set_host_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // Name and port come from split_domain_port; ".example.com" and "*.example.com" become
    // patterns, "example.com:8080" does not, and an empty name is never one.
    return set_list<kwaf_host_entry_t>(cf, cmd, conf, [](kwaf_host_entry_t *e, ngx_str_t *v) {
        ngx_memzero(e, sizeof(*e));
        ngx_uint_t port;
        split_domain_port(v, &e->host, &port);
        e->port = port;
        e->is_pattern = e->host.len
            && (e->host.data[0] == '.' || ngx_strlchr(e->host.data, e->host.data + e->host.len, '*'));
        return (char *) NGX_CONF_OK;
    });
}

// Host/URL lists: "host[:port][/uri]"; a trailing '*' makes the URI a prefix.
char *set_url_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    return set_list<kwaf_url_entry_t>(cf, cmd, conf, [](kwaf_url_entry_t *e, ngx_str_t *v) {
        ngx_memzero(e, sizeof(*e));
        e->text = *v;
        if (e->text.len > 1 && e->text.data[e->text.len - 1] == '*'
            && ngx_strlchr(e->text.data, e->text.data + e->text.len, '/'))
        {
            e->text.len--;
            e->prefix = 1;
        }
        return (char *) NGX_CONF_OK;
    });
}

// IP lists: "ADDR", "ADDR/BITS" or "FIRST-LAST", IPv4 or IPv6, each
// optionally followed by "@host" (a host restriction, domain pattern).
char *parse_ip_entry(ngx_conf_t *cf, ngx_str_t *text, kwaf_ip_entry_t *e)
{
    // The entry starts zeroed, so is_range, has_host and unused address fields are 0 unless set
    // below.
    ngx_memzero(e, sizeof(*e));
    ngx_str_t v = *text;

    u_char *at = (u_char *) ngx_strlchr(v.data, v.data + v.len, '@');
    if (at) {
        e->host.data = at + 1;
        e->host.len = v.data + v.len - at - 1;
        e->has_host = e->host.len > 0;
        v.len = at - v.data;
    }

    u_char *dash = (u_char *) ngx_strlchr(v.data, v.data + v.len, '-');
    if (dash == NULL) {
        ngx_cidr_t cidr;
        ngx_int_t rc = ngx_ptocidr(&v, &cidr);
        if (rc == NGX_ERROR) {
            return (char *) "has an invalid address";
        }
        e->family = cidr.family;
        if (cidr.family == AF_INET) {
            e->v4_addr = cidr.u.in.addr;
            e->v4_mask = cidr.u.in.mask;
        }
#if (NGX_HAVE_INET6)
        else {
            ngx_memcpy(e->v6_addr, cidr.u.in6.addr.s6_addr, 16);
            ngx_memcpy(e->v6_mask, cidr.u.in6.mask.s6_addr, 16);
        }
#endif
        return NGX_CONF_OK;
    }

    // a range: both ends full addresses of one family
    u_char *first = v.data, *last = dash + 1;
    size_t flen = dash - first, llen = v.data + v.len - last;
    // IPv4 is tried first; both ends must be plain addresses without a prefix.
    in_addr_t a = ngx_inet_addr(first, flen), b = ngx_inet_addr(last, llen);
    e->is_range = 1;
    if (a != INADDR_NONE && b != INADDR_NONE) {
        if (ntohl(a) > ntohl(b)) {
            return (char *) "has a range that ends before it starts";
        }
        e->family = AF_INET;
        e->v4_addr = a;
        e->v4_end = b;
        e->v4_mask = e->v4_end_mask = 0xffffffff;
        return NGX_CONF_OK;
    }
#if (NGX_HAVE_INET6)
    if (ngx_inet6_addr(first, flen, e->v6_addr) == NGX_OK
        && ngx_inet6_addr(last, llen, e->v6_end) == NGX_OK)
    {
        // Bytes in network order compare the same way as the numbers, so memcmp gives the IPv6
        // order.
        if (ngx_memcmp(e->v6_addr, e->v6_end, 16) > 0) {
            return (char *) "has a range that ends before it starts";
        }
        e->family = AF_INET6;
        ngx_memset(e->v6_mask, 0xff, 16);
        ngx_memset(e->v6_end_mask, 0xff, 16);
        return NGX_CONF_OK;
    }
#endif
    // Ends of mixed families, and text neither parser reads, end here.
    return (char *) "has an invalid address range";
}

char *set_ip_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The lambda logs the message with the entry's text and returns NGX_CONF_ERROR, so nginx adds
    // nothing of its own.
    return set_list<kwaf_ip_entry_t>(cf, cmd, conf, [cf](kwaf_ip_entry_t *e, ngx_str_t *v) {
        char *rc = parse_ip_entry(cf, v, e);
        if (rc != NGX_CONF_OK) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" %s", v, rc);
            return (char *) NGX_CONF_ERROR;
        }
        return (char *) NGX_CONF_OK;
    });
}

// Lists of plain texts (ngx_str_t), lower-cased (MD5 hex digests).
char *set_str_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The element shares the argument's bytes and ngx_strlow lower-cases them in place, so "ABC"
    // is stored and compared as "abc".
    return set_list<ngx_str_t>(cf, cmd, conf, [](ngx_str_t *e, ngx_str_t *v) {
        *e = *v;
        ngx_strlow(e->data, e->data, e->len);
        return (char *) NGX_CONF_OK;
    });
}

// Stores the index of a variable given with or without '$'; registering the name here lets nginx
// report an unknown variable when configuration ends.
char *set_variable(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *field = reinterpret_cast<ngx_int_t *>(static_cast<u_char *>(conf) + cmd->offset);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t name = value[1];

    if (name.len && name.data[0] == '$') {
        name.data++;
        name.len--;
    }
    ngx_int_t index = ngx_http_get_variable_index(cf, &name);
    if (index == NGX_ERROR) {
        return (char *) NGX_CONF_ERROR;
    }
    *field = index;
    return NGX_CONF_OK;
}

// Directives whose handlers are engine loaders: the engine function of the
// same row is found by name and called with the host's main configuration.
// To hand another directive to the engine, add a row here and a command
// below with `set` = engine_directive.
struct engine_directive_row {
    // Matched exactly against the name of the directive being handled.
    const char *directive;
    // Name passed to kwaf_host_engine_symbol when the directive is met.
    const char *function;
};

// Each row's directive must also appear in commands through ENGINE, with engine_directive as its
// handler, or it is never reached.
constexpr engine_directive_row engine_directives[] = {
    {"kwaf_rl", "ngx_http_waf_read_rl"},
    {"kwaf_wl", "ngx_http_waf_read_wl"},
    {"kwaf_lm", "ngx_http_waf_read_lm"},
    {"kwaf_rules_bin", "ngx_http_waf_read_bin_rules"},
    {"kwaf_limit", "ngx_http_waf_read_limits_conf"},
};

// Finds the row by exact directive name, resolves its engine function on every use and calls it
// with the same arguments, so the engine reads cf->args and conf itself.
char *engine_directive(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    for (const auto &row : engine_directives) {
        if (cmd->name.len != ngx_strlen(row.directive)
            || ngx_strncmp(cmd->name.data, row.directive, cmd->name.len) != 0)
        {
            continue;
        }
        auto fn = reinterpret_cast<kwaf_conf_handler_pt>(kwaf_host_engine_symbol(row.function));
        if (fn == NULL) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "\"%V\" needs the engine function %s: load a gate module "
                               "(ngx_http_wsgate_module or ngx_http_grpcgate_module) after "
                               "ngx_http_waf_module", &cmd->name, row.function);
            return (char *) NGX_CONF_ERROR;
        }
        return fn(cf, cmd, conf);
    }
    // Returned as text, which nginx prints after the directive's name.
    return (char *) "has no engine handler";
}


// Every directive is accepted only at http level and stores into the one main configuration; flag
// and number settings of the engine's record go through the i64 setters, the host's own settings
// through nginx's stock slots, and the three macros at the end add rows from the included headers.
ngx_command_t commands[] = {
    {ngx_string("kwaf"), NGX_HTTP_MAIN_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(enable), NULL},
    {ngx_string("kwaf_api_rules"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(api_rules_file), NULL},

#define FLAG(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, set_i64_flag, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    FLAG("kwaf_lm_all", lm_all),
    FLAG("kwaf_bypass_all", bypass_all),
    FLAG("kwaf_log_all_rules", log_all_rules),
    FLAG("kwaf_country", country),
    FLAG("kwaf_skip_signatures", skip_signatures_on),
    FLAG("kwaf_b64", b64_on),
    FLAG("kwaf_b64_url", b64_url_on),
    FLAG("kwaf_b64_args", b64_args_on),
    FLAG("kwaf_b64_cookie", b64_cookie_on),
    FLAG("kwaf_b64_headers", b64_headers_on),
    FLAG("kwaf_clam_binary_only", clam_binary_only),
    FLAG("kwaf_icap_binary_only", icap_binary_only),
    FLAG("kwaf_proxy_cidr", proxy_cidr),
    FLAG("kwaf_tor_cidr", tor_cidr),
    FLAG("kwaf_malicious_ban", malicious_ban_on),
    FLAG("kwaf_cl_check", cl_check),
    FLAG("kwaf_block_file_body", block_file_body),
    FLAG("kwaf_multipart_strict", multipart_strict),
#undef FLAG

#define NUM(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, set_i64_num, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    NUM("kwaf_rule_block_score", rule_block_score),
    NUM("kwaf_total_block_score", total_block_score),
    NUM("kwaf_zeq_score", zeq_score),
#undef NUM

    {ngx_string("kwaf_ext_timeout"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_MAIN_CONF_OFFSET, MCF(ext_timeout), NULL},
    {ngx_string("kwaf_log_all_host"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, MCF(log_all_host), NULL},
    {ngx_string("kwaf_clam_timeout"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_MAIN_CONF_OFFSET, MCF(clam_timeout), NULL},
    {ngx_string("kwaf_icap_service"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, MCF(icap_service), NULL},
    {ngx_string("kwaf_icap_preview"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, MCF(icap_preview), NULL},
    {ngx_string("kwaf_icap_skip_md5"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE,
     set_str_list, NGX_HTTP_MAIN_CONF_OFFSET, MCF(icap_skip_md5), NULL},
    {ngx_string("kwaf_clam_skip_md5"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE,
     set_str_list, NGX_HTTP_MAIN_CONF_OFFSET, MCF(clam_skip_md5), NULL},
    {ngx_string("kwaf_events"), NGX_HTTP_MAIN_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(events), NULL},

#define ADDR(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, set_url, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    ADDR("kwaf_zeq_addr", zeq_addr),
    ADDR("kwaf_af_addr", af_addr),
    ADDR("kwaf_clam_addr", clam_addr),
    ADDR("kwaf_icap_addr", icap_addr),
#undef ADDR

#define HOSTS(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, set_host_list, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    HOSTS("kwaf_protected_hosts", protected_hosts),
    HOSTS("kwaf_bt_malicious_hosts", bt_malicious_hosts),
    HOSTS("kwaf_bt_bf_flood_hosts", bt_bf_flood_hosts),
    HOSTS("kwaf_bt_ddos_hosts", bt_ddos_hosts),
    HOSTS("kwaf_body_skip_put_hosts", body_skip_put_hosts),
    HOSTS("kwaf_body_skip_post_hosts", body_skip_post_hosts),
    HOSTS("kwaf_captcha_hosts", captcha_hosts),
    HOSTS("kwaf_zeq_lm_hosts", zeq_lm_hosts),
    HOSTS("kwaf_zeq_hosts", zeq_hosts),
    HOSTS("kwaf_lm_hosts", lm_hosts),
    HOSTS("kwaf_geo_skip_hosts", geo_skip_hosts),
    HOSTS("kwaf_bt_malicious_skip_hosts", bt_malicious_skip_hosts),
    HOSTS("kwaf_ws_hosts", ws_hosts),
    HOSTS("kwaf_wl_hosts", wl_hosts),
#undef HOSTS

#define IPS(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, set_ip_list, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    IPS("kwaf_lm_ips", lm_ips),
    IPS("kwaf_wl_ips", wl_ips),
    IPS("kwaf_geo_exempt_ips", geo_exempt_ips),
    IPS("kwaf_af_skip_ips", af_skip_ips),
    IPS("kwaf_af_lm_ips", af_lm_ips),
    IPS("kwaf_av_skip_ips", av_skip_ips),
    IPS("kwaf_av_lm_ips", av_lm_ips),
#undef IPS

#define URLS(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, set_url_list, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    URLS("kwaf_body_skip", body_skip_list),
    URLS("kwaf_body_skip_binary", body_skip_binary_list),
    URLS("kwaf_rfc_lm_urls", rfc_lm_urls),
    URLS("kwaf_rfc_off_urls", rfc_off_urls),
    URLS("kwaf_zeq_lm_urls", zeq_lm_urls),
    URLS("kwaf_af_lm_urls", af_lm_urls),
    URLS("kwaf_af_skip_urls", af_skip_urls),
    URLS("kwaf_botgate", botgate_on),
    URLS("kwaf_botgate_skip_urls", botgate_skip_urls),
    URLS("kwaf_botgate_captcha_urls", botgate_captcha_urls),
    URLS("kwaf_wl_urls", wl_urls),
    URLS("kwaf_rprl_urls", rprl_urls),
    URLS("kwaf_rprl_skip_urls", rprl_skip_urls),
    URLS("kwaf_rprl_lm_urls", rprl_lm_urls),
    URLS("kwaf_av_skip_urls", av_skip_urls),
    URLS("kwaf_av_lm_urls", av_lm_urls),
#undef URLS

#define VAR(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, set_variable, \
     NGX_HTTP_MAIN_CONF_OFFSET, MCF(field), NULL}
    VAR("kwaf_request_id_var", request_id_var),
    VAR("kwaf_final_var", final_var),
    VAR("kwaf_final_var_block", final_var_block),
#undef VAR

    {ngx_string("kwaf_rmq_host"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(rmq_host), NULL},
    {ngx_string("kwaf_rmq_port"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_num_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(rmq_port), NULL},
    {ngx_string("kwaf_rmq_user"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(rmq_user), NULL},
    {ngx_string("kwaf_rmq_password"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(rmq_password), NULL},
    {ngx_string("kwaf_rmq_vhost"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(rmq_vhost), NULL},

    {ngx_string("kwaf_test_grpc_block"), NGX_HTTP_MAIN_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(grpc_test_block), NULL},
    {ngx_string("kwaf_test_grpc_wait"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_MAIN_CONF_OFFSET, HCF(grpc_test_wait), NULL},
    {ngx_string("kwaf_openapi"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE2,
     kwaf_host_set_openapi, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL},
    {ngx_string("kwaf_test_zeq_max_send_count"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     kwaf_host_set_zeq_max_send_count, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL},

#define ENGINE(name, args) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | (args), engine_directive, \
     NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}
    ENGINE("kwaf_rl", NGX_CONF_1MORE),
    ENGINE("kwaf_wl", NGX_CONF_1MORE),
    ENGINE("kwaf_lm", NGX_CONF_1MORE),
    ENGINE("kwaf_rules_bin", NGX_CONF_TAKE1),
    ENGINE("kwaf_limit", NGX_CONF_1MORE),
#undef ENGINE

    KWAF_HOST_LIST_COMMANDS,
    KWAF_HOST_BOTGATE_COMMANDS,
    KWAF_HOST_ERL_COMMANDS,

    ngx_null_command
};

// Allocates the host record zeroed and marks unset the fields that init_main_conf and
// variable_index later default; it returns the embedded engine record, which nginx keeps as this
// module's main configuration.
void *create_main_conf(ngx_conf_t *cf)
{
    auto *hcf = static_cast<kwaf_host_conf_t *>(ngx_pcalloc(cf->pool, sizeof(kwaf_host_conf_t)));
    if (hcf == NULL) {
        return NULL;
    }
    kwaf_main_conf_t *mcf = &hcf->mcf;
    hcf->enable = NGX_CONF_UNSET;
    hcf->events = NGX_CONF_UNSET;
    hcf->grpc_test_block = NGX_CONF_UNSET;
    hcf->grpc_test_wait = NGX_CONF_UNSET_MSEC;
    hcf->rmq_port = NGX_CONF_UNSET_UINT;
    mcf->clam_timeout = NGX_CONF_UNSET_MSEC;
    // The queues are initialised here so they are valid even when no directive adds to them.
    ngx_queue_init(&mcf->bl_ranges);
    ngx_queue_init(&mcf->limit_zones);
    mcf->ext_timeout = NGX_CONF_UNSET_MSEC;
    mcf->request_id_var = NGX_CONF_UNSET;
    mcf->final_var = NGX_CONF_UNSET;
    mcf->final_var_block = NGX_CONF_UNSET;
    mcf->cookie_var = NGX_CONF_UNSET;
    mcf->ua_var = NGX_CONF_UNSET;
    mcf->referer_var = NGX_CONF_UNSET;
    return mcf;
}

// NUL-terminated copy of a setting, from the configuration's pool
char *conf_text(ngx_conf_t *cf, const ngx_str_t &s)
{
    // pcalloc leaves a terminating zero, so an empty setting gives "" rather than null; null means
    // the allocation failed.
    auto *p = static_cast<char *>(ngx_pcalloc(cf->pool, s.len + 1));
    if (p != NULL && s.len) {
        ngx_memcpy(p, s.data, s.len);
    }
    return p;
}

// The broker settings the engine's publishers read: one record for both
// connections, and whether events are published.
ngx_int_t broker_settings(ngx_conf_t *cf, kwaf_host_conf_t *hcf)
{
    kwaf_main_conf_t *mcf = &hcf->mcf;
    // Both records come from the configuration pool and last as long as the configuration.
    auto *s = static_cast<kwaf_rmq_settings_t *>(ngx_pcalloc(cf->pool, sizeof(kwaf_rmq_settings_t)));
    auto *ec = static_cast<kwaf_event_conf_t *>(ngx_pcalloc(cf->pool, sizeof(kwaf_event_conf_t)));
    if (s == NULL || ec == NULL) {
        return NGX_ERROR;
    }
    s->host = conf_text(cf, hcf->rmq_host);
    s->user = conf_text(cf, hcf->rmq_user);
    s->password = conf_text(cf, hcf->rmq_password);
    s->vhost = conf_text(cf, hcf->rmq_vhost);
    // When called from init_main_conf, rmq_port is already defaulted to 5672.
    s->port = (int) hcf->rmq_port;
    if (s->host == NULL || s->user == NULL || s->password == NULL || s->vhost == NULL) {
        return NGX_ERROR;
    }
    // send_on and events_off are always set as opposites, both taken from kwaf_events.
    ec->send_on = hcf->events ? 1 : 0;
    ec->events_off = hcf->events ? 0 : 1;
    mcf->rmq_settings = s;
    mcf->api_settings = s;
    mcf->event_conf = ec;
    return NGX_OK;
}

// Gives a variable index field its default: a field set by a directive is kept, a null name stores
// NGX_ERROR as "none", and otherwise the named variable is registered, e.g. an unset
// request_id_var becomes the index of "request_id".
ngx_int_t variable_index(ngx_conf_t *cf, ngx_int_t *field, const char *name)
{
    if (*field != NGX_CONF_UNSET) {
        return NGX_OK;
    }
    if (name == NULL) {
        *field = NGX_ERROR;       // none configured
        return NGX_OK;
    }
    ngx_str_t n = {ngx_strlen(name), (u_char *) name};
    *field = ngx_http_get_variable_index(cf, &n);
    return *field == NGX_ERROR ? NGX_ERROR : NGX_OK;
}

char *init_main_conf(ngx_conf_t *cf, void *conf)
{
    auto *hcf = static_cast<kwaf_host_conf_t *>(conf);
    kwaf_main_conf_t *mcf = &hcf->mcf;

    // The test switches and the WAF itself default to off.
    ngx_conf_init_value(hcf->enable, 0);
    ngx_conf_init_value(hcf->events, 0);
    ngx_conf_init_value(hcf->grpc_test_block, 0);
    ngx_conf_init_msec_value(hcf->grpc_test_wait, 0);
    // Timeouts are in milliseconds, so 50000 is 50 seconds.
    ngx_conf_init_msec_value(mcf->ext_timeout, 50000);
    ngx_conf_init_msec_value(mcf->clam_timeout, 50000);
    ngx_conf_init_uint_value(hcf->rmq_port, 5672);

    // Broker settings are built only when a broker host is given; without one, rmq_settings,
    // api_settings and event_conf stay null from the zeroed allocation.
    if (hcf->rmq_host.len) {
        // no built-in account: a broker needs its user and password set
        if (hcf->rmq_user.len == 0 || hcf->rmq_password.len == 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "\"kwaf_rmq_host\" needs \"kwaf_rmq_user\" and \"kwaf_rmq_password\"");
            return (char *) NGX_CONF_ERROR;
        }
        if (hcf->rmq_vhost.len == 0) {
            ngx_str_set(&hcf->rmq_vhost, "/");
        }
        if (broker_settings(cf, hcf) != NGX_OK) {
            return (char *) NGX_CONF_ERROR;
        }
    } else if (hcf->events) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"kwaf_events on\" needs \"kwaf_rmq_host\"");
        return (char *) NGX_CONF_ERROR;
    }

    // final_var and final_var_block have no default variable, so unless configured they hold
    // NGX_ERROR.
    if (variable_index(cf, &mcf->request_id_var, "request_id") != NGX_OK
        || variable_index(cf, &mcf->final_var, NULL) != NGX_OK
        || variable_index(cf, &mcf->final_var_block, NULL) != NGX_OK
        || variable_index(cf, &mcf->cookie_var, "http_cookie") != NGX_OK
        || variable_index(cf, &mcf->ua_var, "http_user_agent") != NGX_OK
        || variable_index(cf, &mcf->referer_var, "http_referer") != NGX_OK)
    {
        return (char *) NGX_CONF_ERROR;
    }

    // Botgate setup runs after the variable indexes are fixed.
    if (kwaf_host_botgate_init(cf, mcf) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    // Set again in postconfiguration, which runs after this.
    shm_var.mcf = mcf;
    return NGX_CONF_OK;
}

ngx_int_t access_handler(ngx_http_request_t *r);

// Callback once the body is read: it marks the body done and restarts the phases, so
// access_handler runs again and, finding state 2, goes on to the engine.
void body_read(ngx_http_request_t *r)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);

    if (ctx) {
        kwaf_host_ctx(ctx)->body_state = 2;
    }
    r->preserve_body = 1;
    // Later write events also resume the phase run from where it stopped.
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}

bool has_body(ngx_http_request_t *r)
{
    // A zero Content-Length means no body; a chunked request counts as having one even if its body
    // turns out empty.
    return r->headers_in.content_length_n > 0 || r->headers_in.chunked;
}

// nginx's $request_id asks OpenSSL for 16 random bytes on each request,
// which costs more than the rest of a small request's setup. The worker
// draws them from the same generator a few hundred ids at a time and sets
// the variable itself, in nginx's form (32 lower-case hex digits), before
// anything reads it; when the draw fails nginx makes the id as ever.
class RequestIds {
public:
    // the digits go to `id` (32 bytes that last as long as the request)
    void fill(ngx_http_request_t *r, ngx_int_t index, u_char *id)
    {
        // An index of NGX_ERROR (no variable configured), or any variable other than $request_id,
        // is left to nginx.
        if (index < 0 || !is_request_id(r, index)) {
            return;
        }
        ngx_http_variable_value_t *v = &r->variables[index];
        // A value already made or marked missing for this request is kept.
        if (v->valid || v->not_found) {
            return;
        }
        // A new draw refills the buffer once fewer than 16 bytes are left; 4096 bytes give 256 ids
        // per draw.
        if (left_ < 16) {
            if (RAND_bytes(bytes_, sizeof(bytes_)) != 1) {
                return;
            }
            left_ = sizeof(bytes_);
        }
        // Ids are taken front to back: right after a draw left_ is 4096, so the id uses bytes 0 to
        // 15 and left_ becomes 4080; the next id uses bytes 16 to 31.
        ngx_hex_dump(id, bytes_ + sizeof(bytes_) - left_, 16);
        left_ -= 16;
        v->len = 32;
        v->data = id;
        v->valid = 1;
        // Cacheable, so every later read of $request_id in this request gets these digits.
        v->no_cacheable = 0;
        v->not_found = 0;
    }

private:
    // the configured variable is nginx's own $request_id
    static bool is_request_id(ngx_http_request_t *r, ngx_int_t index)
    {
        // The index must fall inside nginx's variable table before its name is read.
        auto *cmcf = static_cast<ngx_http_core_main_conf_t *>(
            ngx_http_get_module_main_conf(r, ngx_http_core_module));
        if ((ngx_uint_t) index >= cmcf->variables.nelts) {
            return false;
        }
        const ngx_str_t &name = static_cast<ngx_http_variable_t *>(cmcf->variables.elts)[index].name;
        return name.len == 10 && ngx_strncmp(name.data, "request_id", 10) == 0;
    }

    // Each worker process has its own copy of this buffer and draws it on its own.
    u_char bytes_[4096];
    // Zero at start, so the first fill draws.
    size_t left_ = 0;
};

// One instance per process, used by every request the worker handles.
RequestIds request_ids;

// Access-phase entry: it gives gRPC gate calls a context and returns; for other requests it reads
// any body into memory first, then hands the request to the engine on each phase run.
ngx_int_t access_handler(ngx_http_request_t *r)
{
    auto *mcf = kwaf_get_mcf(r);
    kwaf_host_conf_t *hcf = kwaf_host_conf(mcf);

    // Subrequests are passed over; only the main request is inspected.
    if (mcf == NULL || !hcf->enable || r != r->main) {
        return NGX_DECLINED;
    }

    // A call through the gRPC gate gets its context here (which is what
    // tells the gate to inspect it); the gate collects and inspects the body
    // itself (reading it here would hold a streaming call until the client
    // ends it).
    if (mcf->grpc_module && grpc_gate_handler != NULL && r->content_handler == grpc_gate_handler) {
        kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
        if (ctx == NULL) {
            ctx = create_request_ctx(r, mcf);
            if (ctx == NULL) {
                // The size logged is that of the host context the allocation was for.
                kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                               sizeof(kwaf_host_ctx_t), "host2");
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
        }
        // Every pass marks the call as gRPC and, with kwaf_test_grpc_block on, sets the rule state
        // that blocks it.
        ctx->request_type = KWAF_REQ_GRPC;
        if (hcf->grpc_test_block) {
            ctx->state = KWAF_STATE_RULE;
        }
        // A wait starts only when none is pending, so a call has at most one timer at a time.
        if (hcf->grpc_test_wait && ctx->pending == 0
            && grpc_wait_start(r, ctx, hcf->grpc_test_wait) != NGX_OK)
        {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        // Declining lets the phases move on to the gate's content handler.
        return NGX_DECLINED;
    }

    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL) {
        ctx = create_request_ctx(r, mcf);
        if (ctx == NULL) {
            kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                           sizeof(kwaf_host_ctx_t), "host1");
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        // Botgate marks are taken only when the context is first created, not on later phase runs.
        kwaf_host_botgate_marks(mcf, ctx, r);
    }

    // the body is read into memory once, before the engine's first entry
    kwaf_host_ctx_t *hctx = kwaf_host_ctx(ctx);
    if (hctx->body_state == 0 && has_body(r)) {
        hctx->body_state = 1;
        // The body goes into one buffer; if it is written to a temporary file, that file is
        // removed afterwards.
        r->request_body_in_single_buf = 1;
        r->request_body_in_persistent_file = 0;
        r->request_body_in_clean_file = 1;

        ngx_int_t rc = ngx_http_read_client_request_body(r, body_read);
        // Codes of 300 and above go back to the phase checker, which ends the request with them.
        if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
            return rc;
        }
        // Body reading holds its own reference to the request, so this finalize drops the phase's
        // one; body_read resumes the request later.
        ngx_http_finalize_request(r, NGX_DONE);
        return NGX_DONE;
    }
    if (hctx->body_state == 1) {
        // A phase rerun that comes before body_read has fired ends here.
        return NGX_DONE;                // still reading
    }

    // Without the engine the request passes untouched; postconfiguration refuses "kwaf on" when
    // the engine is missing.
    if (engine_parse == NULL) {
        return NGX_DECLINED;
    }
    // The id is set before the engine runs, so every read of $request_id sees the same digits.
    request_ids.fill(r, mcf->request_id_var, hctx->request_id);
    ngx_int_t rc = engine_parse(mcf, ctx, r);
    if (rc == NGX_DONE) {
        // the engine answered or handed the request on (captcha redirect,
        // challenge page, unban reply) and finalized it: on keepalive its
        // pool may be gone already, so neither r nor ctx is touched again
        return rc;
    }
    // Any other rc goes back to the access phase checker, which continues or ends the request by
    // it.
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf host: engine returned %i at step %L", rc, (long long) ctx->step);
    return rc;
}

// The real host reads the loaders' counters; the stand-in reports them with
// the filed rules per set and zone (URL, ARGS, HEADERS, BODY) in one line.
void log_rule_inventory(ngx_conf_t *cf, kwaf_main_conf_t *mcf)
{
    // A rule list never filled counts as 0.
    auto n = [](ngx_array_t *a) -> ngx_uint_t { return a ? a->nelts : 0; };
    ngx_log_error(NGX_LOG_NOTICE, cf->log, 0,
                  "kwaf host: rules RL %ui %ui %ui %ui, WL %ui %ui %ui %ui, LM %ui %ui %ui %ui, "
                  "unset %ui; rule list WL %L LM %L; binary WL %L RL %L",
                  n(mcf->rl_rules[0]), n(mcf->rl_rules[1]), n(mcf->rl_rules[2]),
                  n(mcf->rl_rules[3]), n(mcf->wl_rules[0]), n(mcf->wl_rules[1]),
                  n(mcf->wl_rules[2]), n(mcf->wl_rules[3]), n(mcf->lm_rules[0]),
                  n(mcf->lm_rules[1]), n(mcf->lm_rules[2]), n(mcf->lm_rules[3]),
                  n(mcf->unset_rules), (int64_t) mcf->api_wl_count,
                  (int64_t) mcf->api_lm_count, (int64_t) mcf->bin_wl_count,
                  (int64_t) mcf->bin_rl_count);
}

// Adds the access handler, resolves the engine and gate functions by name, checks that settings
// needing them have them, loads the rule list when asked and registers the host's shared zone.
ngx_int_t postconfiguration(ngx_conf_t *cf)
{
    auto *cmcf = static_cast<ngx_http_core_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    auto *mcf = static_cast<kwaf_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_waf_module));
    kwaf_host_conf_t *hcf = kwaf_host_conf(mcf);

    // The handler is appended to the access phase's list.
    auto *h = static_cast<ngx_http_handler_pt *>(
        ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers));
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = access_handler;

    engine_parse = reinterpret_cast<kwaf_parse_pt>(kwaf_host_engine_symbol("ngx_http_request_parse"));
    grpc_gate_handler = reinterpret_cast<ngx_http_handler_pt>(
        kwaf_host_engine_symbol("ngx_http_grpcgate_handler"));
    grpc_gate_resume = reinterpret_cast<void (*)(ngx_http_request_t *)>(
        kwaf_host_engine_symbol("kwaf_grpc_resume"));
    // The simulated wait needs the gate's resume function; without it configuration fails.
    if (hcf->grpc_test_wait && grpc_gate_resume == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"kwaf_test_grpc_wait\" needs ngx_http_grpcgate_module");
        return NGX_ERROR;
    }
    // With the WAF off a missing engine is allowed, and access_handler declines every request.
    if (hcf->enable && engine_parse == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"kwaf on\" needs the engine: load ngx_http_wsgate_module or "
                           "ngx_http_grpcgate_module after ngx_http_waf_module");
        return NGX_ERROR;
    }

    if (hcf->api_rules_file.len) {
        auto load = reinterpret_cast<kwaf_api_rules_pt>(
            kwaf_host_engine_symbol("ngx_http_waf_read_api_rules"));
        if (load == NULL) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "\"kwaf_api_rules\" needs the engine function ngx_http_waf_read_api_rules");
            return NGX_ERROR;
        }
        // Any value of kwaf_api_rules requires the loader, but only the value "on" calls it; a
        // nonzero answer fails configuration.
        if (ngx_strcmp(hcf->api_rules_file.data, "on") == 0 && load(cf, mcf) != 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "cannot load the rule list file");
            return NGX_ERROR;
        }
    }

    log_rule_inventory(cf, mcf);

    // the host's shared state: the suspend word and the ban store
    ngx_str_t name = ngx_string("kwaf_host_shm");
    // A zone of 1024 * 1024 bytes, 1 MiB, set up by kwaf_host_shm_init.
    ngx_shm_zone_t *zone = ngx_shared_memory_add(cf, &name, 1024 * 1024, &ngx_http_waf_module);
    if (zone == NULL) {
        return NGX_ERROR;
    }
    zone->init = kwaf_host_shm_init;
    shm_var.mcf = mcf;
    return NGX_OK;
}

// The worker ends: the engine writes the publications still waiting and
// closes its broker connections.
void exit_process(ngx_cycle_t *cycle)
{
    // The main configuration is taken from the cycle; if the engine has no close function, nothing
    // is done.
    auto *mcf = static_cast<kwaf_main_conf_t *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_waf_module));
    auto close_all = reinterpret_cast<void (*)(kwaf_main_conf_t *)>(
        kwaf_host_engine_symbol("kwaf_rmq_close_all"));
    if (mcf != NULL && close_all != NULL) {
        close_all(mcf);
    }
}

// Only main-configuration hooks: the module keeps no server or location settings, so every
// directive applies to the whole http block.
ngx_http_module_t module_ctx = {
    NULL,                  // preconfiguration
    postconfiguration,
    create_main_conf,
    init_main_conf,
    NULL, NULL,            // server
    NULL, NULL             // location
};

} // namespace

extern "C" {
// Module definition: kwaf_host_zek_init_process runs as each worker starts and exit_process as it
// ends.
ngx_module_t ngx_http_waf_module = {
    NGX_MODULE_V1,
    &module_ctx,
    commands,
    NGX_HTTP_MODULE,
    NULL, NULL,
    kwaf_host_zek_init_process,     // init process
    NULL, NULL,                     // init, exit thread
    exit_process,
    NULL,                           // exit master
    NGX_MODULE_V1_PADDING
};
}
