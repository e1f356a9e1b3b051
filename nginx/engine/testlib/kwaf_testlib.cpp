#include "kwaf_testlib.h"
#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_private.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

// A gate module is linked into its own area's test binaries only, which
// name it (the build defines KWAF_TEST_GATE_MODULE for them).
#ifdef KWAF_TEST_GATE_MODULE
extern "C" {
extern ngx_module_t KWAF_TEST_GATE_MODULE;
}
#endif

namespace {

ngx_open_file_t log_file;
ngx_log_t log;
ngx_cycle_t cycle;
std::once_flag once;
std::string log_path;

void init()
{
    ngx_pagesize = getpagesize();
    for (ngx_uint_t n = ngx_pagesize; n >>= 1; ngx_pagesize_shift++) { /* void */ }
    ngx_cacheline_size = NGX_CPU_CACHE_LINE;
    ngx_slab_sizes_init();
    ngx_use_stderr = 0;     // log lines go to the capture file only
    ngx_strerror_init();
    ngx_time_init();
    ngx_regex_init();

    // no nginx configuration runs here: give the host module and the gate
    // modules linked into this binary context slots as nginx would, so
    // r->ctx[ctx_index] works in fixtures
    struct { ngx_module_t *m; ngx_uint_t index; } slots[] = {
        {&ngx_http_waf_module, 1},
#ifdef KWAF_TEST_GATE_MODULE
        {&KWAF_TEST_GATE_MODULE, KWAF_TEST_GATE_SLOT},
#endif
    };
    for (auto &s : slots) {
        if (s.m->ctx_index == NGX_MODULE_UNSET_INDEX) {
            s.m->ctx_index = s.index;
        }
    }

    char tmpl[] = "/tmp/kwaf-test-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd == -1) {
        perror("mkstemp");
        std::abort();
    }
    log_path = tmpl;
    unlink(tmpl);               // the fd keeps it; nothing to clean up

    log_file.fd = fd;
    log_file.name.data = (u_char *) "test-log";
    log_file.name.len = 8;
    log.file = &log_file;
    log.log_level = NGX_LOG_DEBUG;
    cycle.log = &log;
    cycle.new_log.log_level = NGX_LOG_DEBUG;
    cycle.new_log.file = &log_file;
    // the configuration's pool, where the engine keeps its own record
    cycle.pool = ngx_create_pool(16384, &log);
    ngx_cycle = &cycle;
}

} // namespace

// before any test or fixture: module indexes and time are ready even for
// code that reads them without calling kwaf_test_init() first
static const bool ready_at_start = (kwaf_test_init(), true);

void kwaf_test_init()
{
    std::call_once(once, init);
}

ngx_log_t *kwaf_test_log_object()
{
    kwaf_test_init();
    return &log;
}

std::string kwaf_test_log()
{
    kwaf_test_init();
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(log_file.fd, buf, sizeof(buf), off)) > 0) {
        out.append(buf, (size_t) n);
        off += n;
    }
    return out;
}

void kwaf_test_log_clear()
{
    kwaf_test_init();
    if (ftruncate(log_file.fd, 0) == 0) {
        lseek(log_file.fd, 0, SEEK_SET);
    }
}

void kwaf_test_broker(kwaf_main_conf_t *mcf, const char *host, int port, bool events)
{
    auto text = [](const char *t) {
        size_t n = ngx_strlen(t);
        auto *p = static_cast<char *>(ngx_calloc(n + 1, ngx_cycle->log));
        ngx_memcpy(p, t, n);
        return p;
    };
    auto *s = static_cast<kwaf_rmq_settings_t *>(ngx_calloc(sizeof(kwaf_rmq_settings_t),
                                                            ngx_cycle->log));
    s->host = text(host);
    s->user = text("u");
    s->password = text("p");
    s->vhost = text("/");
    s->port = port;
    auto *ec = static_cast<kwaf_event_conf_t *>(ngx_calloc(sizeof(kwaf_event_conf_t),
                                                           ngx_cycle->log));
    ec->send_on = events ? 1 : 0;
    ec->events_off = events ? 0 : 1;
    mcf->rmq_settings = mcf->api_settings = s;
    mcf->event_conf = ec;
}

void kwaf_test_free_host_settings(kwaf_main_conf_t *mcf)
{
    auto *s = mcf->rmq_settings;
    if (s != NULL) {
        ngx_free(s->host);
        ngx_free(s->user);
        ngx_free(s->password);
        ngx_free(s->vhost);
        ngx_free(s);
    }
    if (mcf->api_settings != s) {
        ngx_free(mcf->api_settings);
    }
    ngx_free(mcf->event_conf);
    mcf->rmq_settings = mcf->api_settings = NULL;
    mcf->event_conf = NULL;
    // the worker's broker state starts afresh for the next test
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    if (ec != NULL) {
        ec->rmq = kwaf_rmq_worker_t();
        ec->rmq.retry_gap[0] = ec->rmq.retry_gap[1] = KWAF_RMQ_RETRY_MS;
    }
}

std::string kwaf_test_base64(const std::string &plain)
{
    ngx_str_t src = { plain.size(), (u_char *) plain.data() };
    std::string out(ngx_base64_encoded_length(plain.size()), '\0');
    ngx_str_t dst = { 0, (u_char *) &out[0] };
    ngx_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

ngx_http_request_body_t *kwaf_test_body(ngx_pool_t *pool, const std::string &text)
{
    auto *rb = static_cast<ngx_http_request_body_t *>(
        ngx_pcalloc(pool, sizeof(ngx_http_request_body_t)));
    ngx_chain_t **last = &rb->bufs;
    size_t half = text.size() / 2;
    for (const std::string &part : { text.substr(0, half), text.substr(half) }) {
        ngx_buf_t *b = ngx_create_temp_buf(pool, part.size() + 1);
        b->last = ngx_cpymem(b->pos, part.data(), part.size());
        ngx_chain_t *cl = ngx_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        *last = cl;
        last = &cl->next;
    }
    return rb;
}

void kwaf_test_no_variables(kwaf_main_conf_t *mcf, bool final_too)
{
    mcf->request_id_var = NGX_ERROR;
    mcf->cookie_var = NGX_ERROR;
    mcf->ua_var = NGX_ERROR;
    mcf->referer_var = NGX_ERROR;
    if (final_too) {
        mcf->final_var = NGX_ERROR;
    }
    mcf->final_var_block = NGX_ERROR;
}
