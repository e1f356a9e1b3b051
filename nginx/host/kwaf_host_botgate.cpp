// Bot-check, captcha and unban settings of the stand-in host, and what the
// host learns from a request before the engine runs: the bot-check id and
// fingerprint data that the challenge page's script sends back (headers
// X-Kwaf-Botgate-Id and X-Kwaf-Botgate-Data), and whether the request is the
// captcha service's unban command (a POST to `kwaf_unban_uri`).
#include "kwaf_host_botgate.h"
#include "kwaf_botcheck.h"

namespace {

// the unban URI and the configuration it belongs to (a reload without the
// directive leaves no stale URI in force)
ngx_str_t unban_uri;
// Compared by pointer in kwaf_host_botgate_marks; only requests of this configuration can be unban
// commands.
kwaf_main_conf_t *unban_mcf;

// Test knob kwaf_test_botgate_answer: how the stand-in's bot-check exchange
// answers ("fail", or "retry N": a repeat is asked for the first N sends,
// then the client is verified); unset: verified at once.
enum { ANSWER_PASS, ANSWER_FAIL, ANSWER_RETRY };
// Shared by the whole process, but read only for requests of test_answer_mcf.
int test_answer = ANSWER_PASS;
// Compared with the exchange's try count: with "retry 2", tries 1 and 2 get a retry and try 3
// passes, because passing needs tries > 2.
ngx_int_t test_retries;
kwaf_main_conf_t *test_answer_mcf;

// Consumer of queue "zek" (kwaf_zek_poll): each worker reads the queue
// from a timer through the engine's reader, a bounded number of messages a
// tick, so the worker is never held waiting for messages.
constexpr ngx_uint_t zek_batch = 100;
// Zero means no polling: kwaf_host_zek_init_process then arms no timer.
ngx_msec_t zek_poll_ms;
kwaf_main_conf_t *zek_mcf;
ngx_event_t zek_timer;
// Resolved in each worker before the timer is armed, so zek_tick never runs while this is null.
ngx_int_t (*zek_read)(kwaf_main_conf_t *mcf, ngx_uint_t max);

void zek_tick(ngx_event_t *ev)
{
    // While the worker is shutting down the timer is not re-armed, so the chain of ticks ends
    // here.
    if (ngx_exiting || ngx_terminate || ngx_quit) {
        return;
    }
    zek_read(zek_mcf, zek_batch);
    // Re-armed after the read, so the interval counts from the end of each batch.
    ngx_add_timer(ev, zek_poll_ms);
}

// The values of the first headers named as `names` (ASCII case ignored),
// in one walk of the request's headers; empty where there is none.
template <size_t N>
void header_values(ngx_http_request_t *r, const ngx_str_t (&names)[N], ngx_str_t *out[N])
{
    // Counts the names still unfound; the walk stops early once every name has a value.
    size_t left = N;
    // Once a name is found, later headers with the same name are skipped, so the first one wins.
    bool found[N] = {};
    for (size_t k = 0; k < N; k++) {
        *out[k] = ngx_str_t{ 0, nullptr };
    }
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part && left; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts && left; i++) {
            for (size_t k = 0; k < N; k++) {
                // The length test comes first, so a key that only starts with a wanted name does
                // not match.
                if (!found[k] && h[i].key.len == names[k].len
                    && ngx_strncasecmp(h[i].key.data, names[k].data, names[k].len) == 0)
                {
                    *out[k] = h[i].value;
                    found[k] = true;
                    left--;
                }
            }
        }
    }
}

}  // namespace

extern "C" {

char *kwaf_host_botgate_page(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t path = args[1];
    // data is set only after a successful load, so a second kwaf_botgate_page directive is
    // rejected.
    if (mcf->botgate_page.data) {
        return (char *) "is duplicate";
    }
    // The 1 resolves a relative path against the configuration prefix.
    if (ngx_conf_full_name(cf->cycle, &path, 1) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }
    ngx_fd_t fd = ngx_open_file(path.data, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);
    if (fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "cannot open \"%V\"", &path);
        return (char *) NGX_CONF_ERROR;
    }
    ngx_file_info_t fi;
    char *rc = NGX_CONF_OK;
    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR) {
        rc = (char *) NGX_CONF_ERROR;
    } else {
        size_t size = (size_t) ngx_file_size(&fi);
        // One byte more than the file, for the terminating NUL added below.
        auto *p = static_cast<u_char *>(ngx_pnalloc(cf->pool, size + 1));
        // An allocation failure becomes n = -1 and takes the read-error path.
        ssize_t n = p ? ngx_read_fd(fd, p, size) : -1;
        // The whole file must arrive in one read; a short read fails the directive.
        if (n < 0 || (size_t) n != size) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "cannot read \"%V\"", &path);
            rc = (char *) NGX_CONF_ERROR;
        } else {
            p[size] = '\0';
            mcf->botgate_page = { size, p };
        }
    }
    // Reached after both success and failure, so the descriptor is closed on every path after a
    // successful open.
    ngx_close_file(fd);
    return rc;
}

char *kwaf_host_botgate_id_regex(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    auto *rc = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_regex_compile_t)));
    if (rc == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    u_char errstr[NGX_MAX_CONF_ERRSTR];
    rc->pattern = args[1];
    rc->pool = cf->pool;
    rc->err.len = NGX_MAX_CONF_ERRSTR;
    rc->err.data = errstr;
    if (ngx_regex_compile(rc) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%V", &rc->err);
        return (char *) NGX_CONF_ERROR;
    }
    // errstr lives on this function's stack, so the stored compile record must not keep pointing
    // at it.
    rc->err.len = 0;
    rc->err.data = NULL;
    mcf->botgate_id_regex = rc;
    return NGX_CONF_OK;
}

char *kwaf_host_botgate_countries(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    if (mcf->botgate_skip_countries == NULL) {
        mcf->botgate_skip_countries = ngx_array_create(cf->pool, 4, sizeof(ngx_str_t));
        if (mcf->botgate_skip_countries == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        // Only the length is checked: "USA" is rejected, and "us" or "U1" pass.
        if (args[i].len != 2) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" is not a two-letter country code",
                               &args[i]);
            return (char *) NGX_CONF_ERROR;
        }
        auto *s = static_cast<ngx_str_t *>(ngx_array_push(mcf->botgate_skip_countries));
        if (s == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
        *s = args[i];
    }
    return NGX_CONF_OK;
}

// kwaf_bot_ua PATTERN DOMAIN ...: one crawler definition (the pattern is
// searched lower-cased in the User-Agent)
char *kwaf_host_bot_ua(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    // Repeated kwaf_bot_ua directives append to one list.
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    if (mcf->bot_ua_list == NULL) {
        mcf->bot_ua_list = ngx_array_create(cf->pool, 4, sizeof(kwaf_bot_entry_t));
        if (mcf->bot_ua_list == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    auto *e = static_cast<kwaf_bot_entry_t *>(ngx_array_push(mcf->bot_ua_list));
    if (e == NULL || args[1].len == 0) {
        return (char *) NGX_CONF_ERROR;
    }
    e->ua_pattern = args[1];
    // Lower-cased in place, in the argument's own buffer.
    ngx_strlow(e->ua_pattern.data, e->ua_pattern.data, e->ua_pattern.len);
    // NGX_CONF_2MORE means at least one domain: "kwaf_bot_ua bot a.com b.com" gives nelts 4 and
    // room for 2.
    e->domains = ngx_array_create(cf->pool, cf->args->nelts - 2, sizeof(ngx_str_t));
    if (e->domains == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    for (ngx_uint_t i = 2; i < cf->args->nelts; i++) {
        auto *d = static_cast<ngx_str_t *>(ngx_array_push(e->domains));
        if (d == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
        *d = args[i];
    }
    return NGX_CONF_OK;
}

char *kwaf_host_unban_uri(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    // The check reads data[0] only after ruling out an empty argument.
    if (args[1].len == 0 || args[1].data[0] != '/') {
        return (char *) "needs a URI starting with \"/\"";
    }
    unban_uri = args[1];
    unban_mcf = static_cast<kwaf_main_conf_t *>(conf);
    return NGX_CONF_OK;
}

char *kwaf_host_botgate_test_answer(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t what = args[1];
    // nelts includes the directive name, so 2 means exactly one argument and 3 means two.
    if (cf->args->nelts == 2 && what.len == 4 && ngx_strncmp(what.data, "fail", 4) == 0) {
        test_answer = ANSWER_FAIL;
    } else if (cf->args->nelts == 3 && what.len == 5 && ngx_strncmp(what.data, "retry", 5) == 0) {
        test_retries = ngx_atoi(args[2].data, args[2].len);
        // ngx_atoi returns NGX_ERROR for anything but plain digits, so "retry x" is rejected.
        if (test_retries == NGX_ERROR) {
            return (char *) "needs \"fail\" or \"retry N\"";
        }
        test_answer = ANSWER_RETRY;
    } else {
        return (char *) "needs \"fail\" or \"retry N\"";
    }
    test_answer_mcf = static_cast<kwaf_main_conf_t *>(conf);
    return NGX_CONF_OK;
}

void kwaf_host_botgate_answer(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    kwaf_host_exchange_t *x)
{
    // Configurations other than the one that set the knob always pass.
    int answer = test_answer_mcf == mcf ? test_answer : ANSWER_PASS;
    x->passed = answer == ANSWER_PASS
                || (answer == ANSWER_RETRY && x->tries > test_retries);
    // A retry is asked for only while the retry mode has not yet passed; "fail" gives neither a
    // pass nor a retry.
    x->retry = answer == ANSWER_RETRY && !x->passed;
    ctx->botgate_passed = x->passed;
    // Cleared on every answer, passed or not.
    ctx->botgate_pending = 0;
}

char *kwaf_host_zek_poll(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_msec_t ms = ngx_parse_time(&args[1], 0);
    // 0 as the second argument means milliseconds: "5s" gives 5000, while "0" or an unparsable
    // value is rejected.
    if (ms == (ngx_msec_t) NGX_ERROR || ms == 0) {
        return (char *) "needs a time above 0";
    }
    zek_poll_ms = ms;
    zek_mcf = static_cast<kwaf_main_conf_t *>(conf);
    return NGX_CONF_OK;
}

ngx_int_t kwaf_host_zek_init_process(ngx_cycle_t *cycle)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_waf_module));
    // Only the configuration that set kwaf_zek_poll, with a nonzero interval, starts a consumer.
    if (mcf == NULL || mcf != zek_mcf || zek_poll_ms == 0) {
        return NGX_OK;
    }
    zek_read = reinterpret_cast<ngx_int_t (*)(kwaf_main_conf_t *, ngx_uint_t)>(
        kwaf_host_engine_symbol("kwaf_zek_read"));
    if (zek_read == NULL) {
        ngx_log_error(NGX_LOG_WARN, cycle->log, 0,
                      "kwaf host: \"kwaf_zek_poll\" needs the engine function kwaf_zek_read");
        // A missing engine reader only logs a warning; the worker still starts, with no timer.
        return NGX_OK;
    }
    // The static timer is reset and armed in each worker at process start.
    ngx_memzero(&zek_timer, sizeof(zek_timer));
    zek_timer.handler = zek_tick;
    zek_timer.log = cycle->log;
    zek_timer.data = mcf;
    zek_timer.cancelable = 1;      // never keeps a closing worker alive
    ngx_add_timer(&zek_timer, zek_poll_ms);
    return NGX_OK;
}

ngx_int_t kwaf_host_botgate_init(ngx_conf_t *cf, kwaf_main_conf_t *mcf)
{
    ngx_str_t name = ngx_string("scheme");
    mcf->scheme_var = ngx_http_get_variable_index(cf, &name);
    // Stores the index of $scheme for later lookups; an unknown variable fails the configuration.
    return mcf->scheme_var == NGX_ERROR ? NGX_ERROR : NGX_OK;
}

void kwaf_host_botgate_marks(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (ctx == NULL || r == NULL) {
        return;
    }
    static ngx_str_t names[2] = { ngx_string("X-Kwaf-Botgate-Id"),
                                  ngx_string("X-Kwaf-Botgate-Data") };
    ngx_str_t *out[2] = { &ctx->botgate_hdr, &ctx->botgate_data };
    header_values(r, names, out);
    // Exact, case-sensitive match on POST only: "/unban/" does not match "/unban", and neither
    // does a GET to "/unban".
    if (unban_mcf == mcf && unban_uri.len && r->method == NGX_HTTP_POST && r->uri.len == unban_uri.len
        && ngx_strncmp(r->uri.data, unban_uri.data, unban_uri.len) == 0)
    {
        ctx->unban_req = 1;
    }
}

}
