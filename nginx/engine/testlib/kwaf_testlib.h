// Test harness for code that runs on nginx's own objects (linked into every
// unit-test and fuzz binary; see CMakeLists.txt).
//
//   kwaf_test_init()     once per process (also run before main): time, page
//                        size, slab sizes, PCRE2, a cycle whose log writes to
//                        a capture file (the heap allocators and
//                        kwaf_log_error need ngx_cycle->log), and context
//                        slots for the modules: ngx_http_waf_module 1,
//                        ngx_http_wsgate_module 2, ngx_http_grpcgate_module 3
//                        (when linked in; r->ctx needs index + 1 slots)
//   kwaf_test_log()      text logged since the last kwaf_test_log_clear()
//   NgxPoolTest          gtest fixture with a fresh nginx pool in `pool`
//                        and a tracked pool on it in `kp`
#ifndef KWAF_TESTLIB_H
#define KWAF_TESTLIB_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <string>

#include "kwaf_pool.h"

void kwaf_test_init();
ngx_log_t *kwaf_test_log_object();
std::string kwaf_test_log();
void kwaf_test_log_clear();
// broker settings as the host fills them from its directives (user "u",
// password "p", vhost "/"), events published or not
void kwaf_test_broker(struct kwaf_main_conf_s *mcf, const char *host, int port, bool events);
// frees them again, and lets the worker's broker state start afresh
void kwaf_test_free_host_settings(struct kwaf_main_conf_s *mcf);
// no request-id, cookie, user-agent, referer or final-block variable
// configured, nor (with `final_too`) the final-verdict one
void kwaf_test_no_variables(struct kwaf_main_conf_s *mcf, bool final_too = true);
// the text in base64
std::string kwaf_test_base64(const std::string &plain);
// a request body holding the text in two in-memory buffers from `pool`, so
// that readers put it together in chain order
ngx_http_request_body_t *kwaf_test_body(ngx_pool_t *pool, const std::string &text);

// A configuration of its own for the time of a scope: a cycle with a fresh
// pool stands as ngx_cycle (where the engine finds its record of the
// running configuration); the old one is back and the pool gone at the end.
struct kwaf_test_conf_cycle {
    ngx_cycle_t cycle;
    volatile ngx_cycle_t *saved;

    kwaf_test_conf_cycle() : cycle(), saved(ngx_cycle)
    {
        cycle.pool = ngx_create_pool(1024, kwaf_test_log_object());
        cycle.log = kwaf_test_log_object();
        ngx_cycle = &cycle;
    }
    ~kwaf_test_conf_cycle()
    {
        ngx_cycle = saved;
        ngx_destroy_pool(cycle.pool);
    }
    kwaf_test_conf_cycle(const kwaf_test_conf_cycle &) = delete;
    kwaf_test_conf_cycle &operator=(const kwaf_test_conf_cycle &) = delete;
};

#ifdef KWAF_TESTLIB_GTEST
#include <gtest/gtest.h>

class NgxPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kwaf_test_init();
        pool = ngx_create_pool(4096, kwaf_test_log_object());
        ASSERT_NE(pool, nullptr);
        u_char err = 0xff;
        kp = kwaf_create_pool(&err, pool);
        ASSERT_NE(kp, nullptr);
        ASSERT_EQ(err, KWAF_MEM_OK);
    }

    void TearDown() override
    {
        if (pool) {
            ngx_destroy_pool(pool);
        }
    }

    ngx_pool_t *pool = nullptr;
    kwaf_pool_t *kp = nullptr;
};
#endif

#endif
