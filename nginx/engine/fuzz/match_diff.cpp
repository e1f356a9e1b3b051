// A request made from the input is decided alike with the compiled rule
// matchers and rule by rule (see kwaf_diff.h): the rule patterns of the
// unit tests and a signature set as rules of every zone. The first input
// byte picks which of the request shapes carry the rest of the input (in
// the path, an argument, headers, a form, JSON, a raw or multipart body).
// A request with a body is also decided alike without BODY rules and with
// one that never hits (its body then not decoded, then decoded).
#include "kwaf_diff.h"

#include <cstdio>
#include <cstdlib>

namespace {

kwaf_main_conf_t *plain, *fast, *no_body, *idle_body;

void load()
{
    std::vector<std::string> patterns = kwaf_diff_all_patterns();
    std::vector<kwaf_diff_line_t> lines = kwaf_diff_rule_lines(patterns);
    // kept for the process
    plain = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), lines, false);
    fast = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), lines, true);
    std::vector<kwaf_diff_line_t> url_args = kwaf_diff_url_args_lines(lines);
    no_body = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), url_args, true);
    url_args.push_back(kwaf_diff_idle_body_rule());
    idle_body = kwaf_diff_conf(ngx_create_pool(16384, kwaf_test_log_object()), url_args, true);
}

void same(const char *what, size_t shape, const kwaf_diff_outcome_t &a,
    const kwaf_diff_outcome_t &b)
{
    if (!(a == b)) {
        std::fprintf(stderr, "request shape %zu differs\n%s\n%s\n%s\n", shape, what,
                     a.describe().c_str(), b.describe().c_str());
        std::abort();
    }
}

}  // namespace

// The rule sets are compiled before the first input, outside the time
// each input is allowed: under sanitizers on a loaded machine it is long.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kwaf_test_init();
    load();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_diff_input_t in;
    if (!kwaf_diff_fuzz_input(data, size, &in)) {
        return 0;
    }
    std::vector<kwaf_diff_request_t> requests = kwaf_diff_requests(in.text);
    for (size_t i = 0; i < requests.size(); i++) {
        if (!in.picks(i)) {
            continue;
        }
        same("rule by rule, then with matchers:", i, kwaf_diff_run(plain, requests[i]),
             kwaf_diff_run(fast, requests[i]));
        if (requests[i].has_body) {
            same("a BODY rule that never hits, then none:", i,
                 kwaf_diff_run(idle_body, requests[i]), kwaf_diff_run(no_body, requests[i]));
        }
    }
    kwaf_test_log_clear();
    return 0;
}
