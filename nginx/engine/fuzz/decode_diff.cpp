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

// the rule sets of the unit tests, and the base64 skip lists
struct Confs {
    kwaf_main_conf_t *rules, *skips;
};

Confs load()
{
    std::vector<std::string> patterns = kwaf_diff_all_patterns();
    // kept for the process
    Confs c;
    c.rules = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()),
                             kwaf_diff_rule_lines(patterns), true);
    c.skips = kwaf_plain_skip_conf(ngx_create_pool(4096, kwaf_test_log_object()));
    return c;
}

// What differs between the two decoder sets on one input, "" when nothing
std::string differences(const Confs &c, const kwaf_diff_input_t &in)
{
    std::string report = kwaf_plain_compare(in.text)
                         + kwaf_plain_compare_reinspect(c.skips, in.text);
    std::vector<kwaf_diff_request_t> requests = kwaf_diff_requests(in.text);
    for (size_t i = 0; i < requests.size() && report.empty(); i++) {
        if (in.picks(i)) {
            kwaf_diff_outcome_t engine = kwaf_diff_run(c.rules, requests[i]);
            kwaf_plain_decoding = true;
            kwaf_diff_outcome_t plain = kwaf_diff_run(c.rules, requests[i]);
            kwaf_plain_decoding = false;
            if (!(engine == plain)) {
                report = "request shape " + std::to_string(i) + " differs\nengine decoders:\n"
                         + engine.describe() + "\nplain decoders:\n" + plain.describe();
            }
        }
    }
    return report;
}

Confs confs;

}  // namespace

// The rule sets are compiled before the first input, outside the time
// each input is allowed: under sanitizers on a loaded machine it is long.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kwaf_test_init();
    confs = load();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_diff_input_t in;
    if (!kwaf_diff_fuzz_input(data, size, &in)) {
        return 0;
    }
    std::string report = differences(confs, in);
    if (!report.empty()) {
        std::fprintf(stderr, "%s\n", report.c_str());
        std::abort();
    }
    kwaf_test_log_clear();
    return 0;
}
