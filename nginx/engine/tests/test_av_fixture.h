// Fixture for the anti-virus exchange tests: the scanner's address, the
// client connection's write event, and records holding a scanner's reply as
// the read handler leaves it.
#ifndef KWAF_TEST_AV_FIXTURE_H
#define KWAF_TEST_AV_FIXTURE_H

#include "test_request_fixture.h"
#include "kwaf_av.h"

#include <string>

class AvExchangeTest : public ExchangeTest {
protected:
    explicit AvExchangeTest(int64_t *limit) : ExchangeTest(limit) {}

    void SetUp() override
    {
        ExchangeTest::SetUp();
        ngx_memzero(&addr, sizeof(addr));
        mcf->request_id_var = NGX_ERROR;
        ngx_memzero(&wev, sizeof(wev));
        conn.write = &wev;
    }

    // a record of request "req-1" whose receive buffer (`recv_max` bytes)
    // holds `reply`
    kwaf_ext_conn_t *reply_record(const std::string &reply, size_t recv_max)
    {
        auto *rec = static_cast<kwaf_ext_conn_t *>(ngx_pcalloc(pool, sizeof(kwaf_ext_conn_t)));
        rec->r = &r;
        rec->ctx = ctx;
        rec->request_id = ngx_string("req-1");
        rec->recv_buf = kwaf_av::make_buf(ctx, recv_max);
        rec->recv_buf->last = ngx_cpymem(rec->recv_buf->start, reply.data(), reply.size());
        return rec;
    }

    ngx_url_t addr;
    ngx_event_t wev;
};

#endif
