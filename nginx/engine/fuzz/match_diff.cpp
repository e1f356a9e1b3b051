// A request made from the input is decided alike with the compiled rule
// matchers and rule by rule (see kwaf_diff.h): the rule patterns of the
// unit tests and a signature set as rules of every zone. The first input
// byte picks which of the request shapes carry the rest of the input (in
// the path, an argument, headers, a form, JSON, a raw or multipart body).
#include "kwaf_diff.h"

#include <cstdio>
#include <cstdlib>

namespace {

kwaf_main_conf_t *plain, *fast;

void load()
{
    std::vector<std::string> patterns = kwaf_diff_all_patterns();
    std::vector<kwaf_diff_line_t> lines = kwaf_diff_rule_lines(patterns);
    // kept for the process
    plain = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), lines, false);
    fast = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), lines, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_diff_input_t in;
    if (!kwaf_diff_fuzz_input(data, size, &in)) {
        return 0;
    }
    if (plain == nullptr) {
        load();
    }
    std::vector<kwaf_diff_request_t> requests = kwaf_diff_requests(in.text);
    for (size_t i = 0; i < requests.size(); i++) {
        if (!in.picks(i)) {
            continue;
        }
        kwaf_diff_outcome_t a = kwaf_diff_run(plain, requests[i]);
        kwaf_diff_outcome_t b = kwaf_diff_run(fast, requests[i]);
        if (!(a == b)) {
            std::fprintf(stderr, "request shape %zu differs\nrule by rule:\n%s\nwith matchers:\n%s\n",
                         i, a.describe().c_str(), b.describe().c_str());
            std::abort();
        }
    }
    kwaf_test_log_clear();
    return 0;
}
