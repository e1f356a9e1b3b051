// Host text services on arbitrary input: the results stay inside the input
// and keep their documented shape.
#include "kwaf_testlib.h"
#include "kwaf_host.h"

#include <cstdlib>
#include <cstring>

namespace {

// Aborting is how the fuzzer learns that a property failed: the run is recorded as a crash with
// this input.
void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

bool inside(const ngx_str_t &part, const u_char *data, size_t len)
{
    // An empty part counts as inside wherever its pointer points; a non-empty part must start at
    // or after data and end at or before data + len.
    return part.len == 0 || (part.data >= data && part.data + part.len <= data + len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    auto *p = const_cast<u_char *>(data);

    ngx_str_t in = {size, p}, host;
    // Preset to a valid port, so the check below holds whether the call leaves port alone or
    // writes any value up to 65535.
    ngx_uint_t port = 12345;
    split_domain_port(&in, &host, &port);
    check(inside(host, p, size));
    check(port <= 65535);

    ngx_str_t t = {size, p};
    trim_b(&t);
    check(inside(t, p, size));
    if (t.len) {
        // A non-empty trimmed result may neither start nor end with a space.
        check(t.data[0] != ' ' && t.data[t.len - 1] != ' ');
    }

    // JSON lookups: a found value is a NUL-terminated heap copy
    ngx_str_t out{};
    ngx_int_t rc = get_json_d(size, p, "ip", &out);
    check(rc == NGX_OK || rc == NGX_DECLINED || rc == NGX_ERROR);
    if (rc == NGX_OK) {
        // Only a found value may hold memory, and it must end in a NUL just past its length;
        // otherwise out.data stays null, so the free below is valid either way.
        check(out.data != nullptr && out.data[out.len] == '\0');
    } else {
        check(out.data == nullptr);
    }
    free(out.data);

    void *doc = nullptr;
    if (kwaf_json_parse(size, p, &doc) == 0) {
        ngx_str_t key = ngx_string("a");
        kwaf_json_nullify(doc, &key);
        u_char buf[4096];
        // Capped by both the input size and the 4096-byte buffer: a 10000-byte input gives 4096,
        // and a 7-byte input gives 7.
        size_t room = size < sizeof(buf) ? size : sizeof(buf);
        ngx_str_t text = {room, buf};
        if (kwaf_json_to_plain_string(doc, room, &text) == NGX_OK) {
            check(text.len <= room);
        }
        // Only a document that parsed (return 0) is freed.
        kwaf_json_free(doc);
    }
    return 0;
}
