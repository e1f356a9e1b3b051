// Arbitrary operand texts and request texts through the extended-rule
// operand language and every condition test: the first byte picks the
// base64 and regex flags, the rest is "operands\nsubject\nheader-name:value".
// Every test answers 0 or 1, and a released list is gone.
#include "kwaf_testlib.h"
#include "kwaf_engine.h"
#include "kwaf_erl.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// Returns the text up to the next '\n', or up to end when there is none, and moves p past that
// newline; once the input is used up every later call returns an empty text at end, so "a\nb"
// yields "a", then "b", then "".
ngx_str_t next_line(u_char *&p, u_char *end)
{
    u_char *nl = static_cast<u_char *>(memchr(p, '\n', end - p));
    u_char *le = nl ? nl : end;
    ngx_str_t s = { (size_t) (le - p), p };
    p = nl ? nl + 1 : end;
    return s;
}

// Every condition test below is wrapped in this, so any answer other than 0 or 1 stops the run.
void check01(ngx_int_t v)
{
    if (v != 0 && v != 1) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    // The context is zeroed from the request pool, and its magic and tracked pool are set before
    // any operand call reads it.
    auto *ctx = static_cast<kwaf_request_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t)));
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kwaf_create_pool(&err, pool);

    struct sockaddr_in peer, self;
    ngx_memzero(&peer, sizeof(peer));
    ngx_memzero(&self, sizeof(self));
    peer.sin_family = AF_INET;
    // Fixed peer and local IPv4 addresses give the ip and port tests a connection to read; the
    // local port is 8080.
    peer.sin_addr.s_addr = htonl(0x0a000005);
    self.sin_family = AF_INET;
    self.sin_port = htons(8080);
    ngx_connection_t conn;
    ngx_memzero(&conn, sizeof(conn));
    conn.log = kwaf_test_log_object();
    conn.sockaddr = reinterpret_cast<struct sockaddr *>(&peer);
    conn.socklen = sizeof(peer);
    conn.local_sockaddr = reinterpret_cast<struct sockaddr *>(&self);
    ngx_http_request_t r;
    ngx_memzero(&r, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    r.main = &r;
    // The context array only needs to reach this module's slot; every other slot stays null.
    size_t slots = ngx_http_waf_module.ctx_index + 1;
    r.ctx = static_cast<void **>(ngx_pcalloc(pool, slots * sizeof(void *)));
    r.ctx[ngx_http_waf_module.ctx_index] = ctx;
    ngx_list_init(&r.headers_in.headers, pool, 2, sizeof(ngx_table_elt_t));

    // A writable copy, since ngx_str_t and the header take non-const pointers; byte 0, the mode,
    // is skipped.
    auto *copy = static_cast<u_char *>(ngx_pnalloc(pool, size));
    memcpy(copy, data, size);
    u_char *p = copy + 1, *end = copy + size;
    ngx_str_t operands = next_line(p, end);
    ngx_str_t subject = next_line(p, end);
    ngx_str_t line = next_line(p, end);
    // The header line is split at its first colon: "Host:x" gives key length 4 and value "x"; with
    // no colon the whole line is the name and the value is empty.
    u_char *colon = static_cast<u_char *>(memchr(line.data, ':', line.len));
    auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
    ngx_memzero(h, sizeof(*h));
    // nginx skips header list elements whose hash is 0, so a non-zero hash keeps this one visible.
    h->hash = 1;
    h->key = { colon ? (size_t) (colon - line.data) : line.len, line.data };
    h->value = { colon ? line.len - h->key.len - 1 : 0, colon ? colon + 1 : line.data };
    r.headers_in.server = subject;

    bool base64 = mode & 1, regex = mode & 2;
    ngx_array_t *list = nullptr;
    // A successful split must leave a list with no more entries than operands.len + 1; an empty
    // operand text allows at most one.
    if (perma_split_field(&r, &operands, &list, base64, regex) == 0) {
        if (list == nullptr || list->nelts > operands.len + 1) {
            abort();
        }
        check01(check_perma_field(&r, list, subject.len, subject.data, regex));
        check01(check_perma_domain_field(&r, list, regex));
        if (!regex) {
            check01(check_perma_ip_field(&r, list));
            check01(check_perma_port_field(&r, list));
        }
        // Bit 2 of the mode is passed as the last flag to whichever test runs.
        check01(regex ? check_perma_other_x_field(&r, list, nullptr, mode & 4)
                      : check_perma_other_field(&r, list, h->key.len, h->key.data, mode & 4));
        // Releasing must also reset the caller's pointer to null.
        clear_operands_list(&r, &list);
        if (list != nullptr) {
            abort();
        }
    }

    // the same text as one named-header element (operands parsed per request)
    kwaf_erl_header_t e;
    // The element reuses the pushed header's name so the named lookup can find it; bits 3 and 4 of
    // the mode set absent and or_flag.
    ngx_memzero(&e, sizeof(e));
    e.name = h->key;
    e.ops_text = operands;
    e.absent = (mode >> 3) & 1;
    e.or_flag = (mode >> 4) & 1;
    // Fields in order elts, nelts, size, nalloc, pool: a one-element array on the stack.
    ngx_array_t one = { &e, 1, sizeof(e), 1, pool };
    check01(check_perma_other_list(&r, &one));

    kwaf_test_log_clear();
    ngx_destroy_pool(pool);
    return 0;
}
