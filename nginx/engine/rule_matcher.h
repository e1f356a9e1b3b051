// One pass over a value for all rules of an array: the patterns of the
// array's rules compiled once, when the settings are read, into Vectorscan
// databases. A scan tells which rules' patterns occur in a text; matching
// then runs its own test (plain search or pcre2) only on those rules, which
// gives each hit its offsets as before. Rules a database cannot hold are
// reported by every scan, so they are tested as they always were.
#ifndef KWAF_RULE_MATCHER_H
#define KWAF_RULE_MATCHER_H

#include "kwaf_rules.h"

namespace kwaf_mm {

// arrays with more rules are matched rule by rule
constexpr ngx_uint_t kMaxRules = 4096;

// a set of rule numbers of one array
struct RuleBits {
    uint64_t w[kMaxRules / 64];

    bool test(ngx_uint_t i) const { return w[i >> 6] >> (i & 63) & 1; }
    void set(ngx_uint_t i) { w[i >> 6] |= (uint64_t) 1 << (i & 63); }
};

// What a text is tested against: `kValue` every rule (get_rule_entries),
// `kHeader` the rules that look at a whole header ("Name: value"), `kNamed`
// the rules limited to named headers, which look at the value.
enum Subject { kValue, kHeader, kNamed, kSubjects };

struct Matcher;

// Compiles the patterns of `n` rules; the databases are released with
// `pool`. NULL when the array has too many rules or memory runs out.
Matcher *compile(ngx_pool_t *pool, const kwaf_rule_t *rules, ngx_uint_t n);

// The rules of `subject` that may hit the text given as consecutive pieces
// (a header as name, ": ", value): those whose pattern the database finds,
// and those whose pattern it does not hold. Only the first words for the
// array's rules are written. False when the scan failed: every rule may hit.
bool scan(Matcher *m, Subject subject, const ngx_str_t *pieces, unsigned npieces,
    RuleBits *out);

// The rules of `subject` (kHeader or kNamed) that may hit each of `n`
// texts, in one pass over all of them: text t is pieces[t * per] ..
// pieces[t * per + per - 1], its rules are written to the `words(m)` words
// at out + t * words(m). Each text is what scan() would be given; the
// rules are a superset of what scan() reports for it. False when a scan
// failed: every rule may hit every text.
constexpr unsigned kEachMax = 64;
bool scan_each(Matcher *m, Subject subject, const ngx_str_t *pieces, unsigned per, unsigned n,
    uint64_t *out);

// the rules with custom conditions, whose checks run for every value
const RuleBits &custom_rules(const Matcher *m);

// the number of 64-bit words that hold the array's rules
ngx_uint_t words(const Matcher *m);

}  // namespace kwaf_mm

#endif
