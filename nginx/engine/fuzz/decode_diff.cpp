// The engine's decoders agree with their plain forms (kwaf_plain_decode.h)
// on the input: every text function, the rebuilt texts of the base64 and
// \u00XX re-inspection, and the requests that carry the input, decided
// once with the engine's decoders and once with every decoding call sent
// to the plain forms. The first input byte picks the request shapes (in
// the path, an argument, headers, a form, JSON, a raw or multipart body).
#include "kwaf_diff.h"
#include "kwaf_plain_decode.h"

#include <cstdio>
#include <cstdlib>

namespace {

kwaf_main_conf_t *rules, *skips;

void load()
{
    std::vector<std::string> patterns = kwaf_diff_test_patterns(kwaf_diff_source_dir());
    for (const std::string &p : kwaf_diff_signature_patterns()) {
        patterns.push_back(p);
    }
    // kept for the process
    rules = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()),
                           kwaf_diff_rule_lines(patterns), true);
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    skips = kwaf_diff_conf(pool, {}, false);
    static u_char value[] = "dGVzdA==", pattern[] = "^(PHNjcmlwdD|c2xlZXA)";
    skips->b64_skip_values = ngx_array_create(pool, 1, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(skips->b64_skip_values)) =
        { sizeof(value) - 1, value };
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = { sizeof(pattern) - 1, pattern };
    rc.pool = pool;
    if (kwaf_regex_compile(&rc) != 0) {
        std::abort();
    }
    skips->b64_skip_regex = rc.regex;
}

void fail(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (rules == nullptr) {
        load();
    }
    if (size == 0) {
        return 0;
    }
    unsigned shapes = data[0];
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string report = kwaf_plain_compare(text) + kwaf_plain_compare_reinspect(skips, text);
    if (!report.empty()) {
        fail(report);
    }

    std::vector<kwaf_diff_request_t> requests = kwaf_diff_requests(text);
    for (size_t i = 0; i < requests.size(); i++) {
        if (!(shapes >> (i % 8) & 1)) {
            continue;
        }
        kwaf_diff_outcome_t a = kwaf_diff_run(rules, requests[i]);
        kwaf_plain_decoding = true;
        kwaf_diff_outcome_t b = kwaf_diff_run(rules, requests[i]);
        kwaf_plain_decoding = false;
        if (!(a == b)) {
            fail("request shape " + std::to_string(i) + " differs\nengine decoders:\n"
                 + a.describe() + "\nplain decoders:\n" + b.describe());
        }
    }
    kwaf_test_log_clear();
    return 0;
}
