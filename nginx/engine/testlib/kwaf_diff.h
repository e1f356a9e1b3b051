// Matching with and without the compiled rule matchers must decide alike:
// what the differential unit test and fuzz target share. A rule
// configuration is loaded twice from the same lines, one copy with every
// rule array registered for its matcher (as the host does) and one left to
// rule-by-rule matching; a request is run through the whole driver on each
// and the outcomes (return code, verdict words, hits, log lines) compared.
#ifndef KWAF_DIFF_H
#define KWAF_DIFF_H

#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <string>
#include <utility>
#include <vector>

struct kwaf_diff_request_t {
    std::string method = "GET";
    std::string uri = "/";
    std::string args;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;                  // empty: no Content-Type header
    std::string body;
    bool has_body = false;
};

struct kwaf_diff_outcome_t {
    ngx_int_t rc = 0;
    std::string verdict;                       // the context's verdict words
    std::vector<std::string> hits;             // one line per hit of hit_list, then per
                                               // hit of hits_b64, hits_u16, hits_aux
    std::string log;                           // the lines logged, without times

    bool operator==(const kwaf_diff_outcome_t &o) const
    {
        return rc == o.rc && verdict == o.verdict && hits == o.hits && log == o.log;
    }
    std::string describe() const;
};

// One rule line: the directive ("kwaf_rl", "kwaf_wl", "kwaf_lm") and its
// arguments.
using kwaf_diff_line_t = std::vector<std::string>;

// A main configuration in `pool` holding the lines (refused lines are
// skipped), inspecting every zone with all-match logging and base64
// re-inspection on; with `fast` its rule arrays are registered for their
// matchers (released with the pool).
kwaf_main_conf_t *kwaf_diff_conf(ngx_pool_t *pool, const std::vector<kwaf_diff_line_t> &lines,
    bool fast);

// The request through ngx_http_request_parse under `mcf`.
kwaf_diff_outcome_t kwaf_diff_run(kwaf_main_conf_t *mcf, const kwaf_diff_request_t &q);

// Every rule pattern ("P:..." and "PX:..." literals) of the unit tests' and
// fuzz targets' sources under `src`, unescaped; empty when not readable.
std::vector<std::string> kwaf_diff_test_patterns(const std::string &src);

// Patterns of the kind signature sets carry (plain words, SQL, script,
// traversal and command expressions), the generated ones of the rate
// benchmarks among them.
std::vector<std::string> kwaf_diff_signature_patterns();

// Both: the tests' patterns (of kwaf_diff_source_dir()), then the signature
// set's.
std::vector<std::string> kwaf_diff_all_patterns();

// Rule lines over the patterns: each as a rule of every zone, every third
// also limited to named headers, some with a custom condition or a host,
// and whitelist and learning-mode lines for some of their ids.
std::vector<kwaf_diff_line_t> kwaf_diff_rule_lines(const std::vector<std::string> &patterns);

// For the body without rules against a body whose rules never hit: the
// lines' rules of the URL and argument zones only (header hits, which every
// short pattern makes on the Content-Type, would refuse most requests
// before their body), and a BODY rule that never hits (its pattern is put
// together, so that kwaf_diff_test_patterns does not take it).
std::vector<kwaf_diff_line_t> kwaf_diff_url_args_lines(const std::vector<kwaf_diff_line_t> &lines);
kwaf_diff_line_t kwaf_diff_idle_body_rule();

// The texts a request may carry: attack strings and the patterns' own
// literals, each as it is and URL-encoded (once and twice), in base64, as
// \u00XX escapes and with invisible characters, some behind long runs of
// one byte or several in a row, plus binary noise.
std::vector<std::string> kwaf_diff_texts(const std::vector<std::string> &patterns,
    unsigned seed);

// The requests that carry one text: in the path, an argument, headers
// (among them a cookie), a url-encoded form, a JSON document and a raw body;
// cut in two across neighbouring headers, among headers that need decoding,
// behind a header longer than a joined scan's block, and among more headers
// than one joined scan takes.
std::vector<kwaf_diff_request_t> kwaf_diff_requests(const std::string &text);

// The input of a differential fuzz target: its first byte picks request
// shapes (shape i where bit i % 8 is set; 0 counts as 1), the rest is the
// text. Runs kwaf_test_init; false for an empty input.
struct kwaf_diff_input_t {
    unsigned shapes = 1;
    std::string text;

    bool picks(size_t shape) const { return shapes >> (shape % 8) & 1; }
};
bool kwaf_diff_fuzz_input(const uint8_t *data, size_t size, kwaf_diff_input_t *in);

// The source tree (compiled in), for kwaf_diff_test_patterns.
const char *kwaf_diff_source_dir();

#endif
