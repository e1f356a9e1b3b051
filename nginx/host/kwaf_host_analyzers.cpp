// Stand-in directives for the analyzer exchanges: the OpenAPI schema list
// (the real host fills it from the management API) and a test knob for the
// engine's exported attempt limit.
#include "kwaf_host.h"

extern "C" {

// kwaf_openapi host path: one schema entry. A host with '*' or a leading
// '.' is a domain pattern; a path starting with '~' is a regular expression.
char *kwaf_host_set_openapi(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    (void) cmd;

    if (mcf->openapi_list == NULL) {
        mcf->openapi_list = ngx_array_create(cf->pool, 4, sizeof(kwaf_openapi_entry_t));
        if (mcf->openapi_list == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    auto *e = static_cast<kwaf_openapi_entry_t *>(ngx_array_push(mcf->openapi_list));
    if (e == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    ngx_memzero(e, sizeof(*e));
    e->host = value[1];
    e->host_is_pattern = ngx_strlchr(value[1].data, value[1].data + value[1].len, '*') != NULL
                         || value[1].data[0] == '.';
    e->path = value[2];
    if (value[2].len > 1 && value[2].data[0] == '~') {
        auto *rc = static_cast<ngx_regex_compile_t *>(
            ngx_pcalloc(cf->pool, sizeof(ngx_regex_compile_t)));
        u_char errstr[NGX_MAX_CONF_ERRSTR];
        if (rc == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
        rc->pattern.data = value[2].data + 1;
        rc->pattern.len = value[2].len - 1;
        rc->pool = cf->pool;
        rc->err.len = NGX_MAX_CONF_ERRSTR;
        rc->err.data = errstr;
        if (ngx_regex_compile(rc) != NGX_OK) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%V", &rc->err);
            return (char *) NGX_CONF_ERROR;
        }
        e->path_is_regex = 1;
        e->path_regex = rc;
    }
    return NGX_CONF_OK;
}

// kwaf_test_zeq_max_send_count N: sets the engine's exported attempt limit
// (tests only; the value holds for every request of the process).
char *kwaf_host_set_zeq_max_send_count(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    (void) cmd;
    (void) conf;
    ngx_int_t n = ngx_atoi(value[1].data, value[1].len);
    if (n <= 0) {
        return (char *) "has an invalid number";
    }
    auto *limit = static_cast<int64_t *>(kwaf_host_engine_symbol("zeq_max_send_count"));
    if (limit == NULL) {
        return (char *) "needs the engine (load a gate module first)";
    }
    *limit = n;
    return NGX_CONF_OK;
}

}
