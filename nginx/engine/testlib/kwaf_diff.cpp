// See kwaf_diff.h.
#include "kwaf_diff.h"
#include "kwaf_fuzz.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifndef KWAF_SOURCE_DIR
// An empty default makes kwaf_diff_test_patterns return no patterns unless the build defines a
// source directory.
#define KWAF_SOURCE_DIR ""
#endif

namespace {

using S = std::string;

u_char *pool_copy(ngx_pool_t *pool, const S &s)
{
    // The copy adds a NUL one past the size, so `data` is also a C string.
    auto *p = static_cast<u_char *>(ngx_pnalloc(pool, s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

ngx_str_t pool_str(ngx_pool_t *pool, const S &s)
{
    return { s.size(), pool_copy(pool, s) };
}

// a text with its bytes readable in a report
S shown(const u_char *p, size_t n)
{
    // Bytes from 0x20 to 0x7e are kept, except backslash, which is escaped like every other byte
    // so that a literal "\x41" in the text cannot pass for an escape. For example, "a\tb" shows as
    // "a\x09b".
    S out;
    char buf[8];
    for (size_t i = 0; i < n; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\') {
            out += (char) p[i];
        } else {
            std::snprintf(buf, sizeof(buf), "\\x%02x", p[i]);
            out += buf;
        }
    }
    return out;
}

S shown(const ngx_str_t &s)
{
    // Null data shows as "<null>", so an absent string and an empty one differ in reports.
    return s.data ? shown(s.data, s.len) : S("<null>");
}

// The log lines without their time stamps ("YYYY/MM/DD HH:MM:SS ") and
// without the slow-inspection line, which the machine's load decides.
S timeless(const S &log)
{
    std::istringstream in(log);
    S line, out;
    while (std::getline(in, line)) {
        if (line.find("long request processing using signature analysis") != S::npos) {
            continue;
        }
        // The stamp is taken as a 20-character prefix, detected by the slashes at positions 4 and
        // 7 and the colon at 13. Lines without this shape keep all their text.
        if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
            line.erase(0, 20);
        }
        out += line + "\n";
    }
    return out;
}

S url_encoded(const S &s)
{
    // Every byte is encoded, letters included: "ab" becomes "%61%62".
    static const char hex[] = "0123456789ABCDEF";
    S out;
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

S special_encoded(const S &s)
{
    // Alphanumerics are kept and all other bytes become lowercase %xx: "a b" becomes "a%20b".
    static const char hex[] = "0123456789abcdef";
    S out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out += (char) c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

S utf16_escaped(const S &s)
{
    S out;
    char buf[8];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof(buf), "\\u%04x", c);
        out += buf;
    }
    return out;
}

S json_string(const S &s)
{
    // Escapes the quote, the backslash and control bytes. Bytes from 0x80 up pass through raw.
    S out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c < 0x20) {
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char) c;
        }
    }
    return out + "\"";
}

// the contents of one C++ string literal starting behind its quote
bool unescape_literal(const S &src, size_t &at, S *out)
{
    // On return, `at` is past the closing quote. A newline or the end of the source gives false,
    // so an unterminated literal is never used.
    while (at < src.size()) {
        char c = src[at++];
        if (c == '"') {
            return true;
        }
        if (c == '\n') {
            return false;
        }
        // A backslash at the very end of the source is kept as a plain character.
        if (c != '\\' || at >= src.size()) {
            *out += c;
            continue;
        }
        char e = src[at++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        // Only one digit is read here: "\012" yields NUL followed by "12".
        case '0': *out += '\0'; break;
        case 'x': {
            unsigned v = 0;
            // Reads any number of hex digits and keeps the low byte. For example, "\x141" gives
            // 0x41.
            while (at < src.size() && std::isxdigit((unsigned char) src[at])) {
                char h = (char) std::tolower((unsigned char) src[at++]);
                v = v * 16 + (unsigned) (h <= '9' ? h - '0' : h - 'a' + 10);
            }
            *out += (char) (v & 0xff);
            break;
        }
        // Any other escaped character stands for itself, so "\\" gives a backslash and "\"" gives
        // a quote.
        default: *out += e; break;
        }
    }
    return false;
}

std::vector<S> files_in(const S &dir)
{
    std::vector<S> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent *e = readdir(d)) {
        S name = e->d_name;
        if (name.size() > 4
            && (name.compare(name.size() - 4, 4, ".cpp") == 0
                || name.compare(name.size() - 2, 2, ".h") == 0))
        {
            out.push_back(dir + "/" + name);
        }
    }
    closedir(d);
    // readdir order is unspecified, so sorting keeps runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

const char *kwaf_diff_source_dir()
{
    return KWAF_SOURCE_DIR;
}

bool kwaf_diff_fuzz_input(const uint8_t *data, size_t size, kwaf_diff_input_t *in)
{
    // The test environment is set up before the size check, so an empty input still leaves it
    // ready.
    kwaf_test_init();
    if (size == 0) {
        return false;
    }
    // Byte 0 picks the request shapes, with zero read as 1, and the rest is the text. For example,
    // {0, 'a', 'b'} gives shapes 1 and text "ab".
    in->shapes = data[0] ? data[0] : 1;
    in->text.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
    return true;
}

S kwaf_diff_outcome_t::describe() const
{
    S out = "rc " + std::to_string(rc) + "; " + verdict + "\n";
    for (const S &h : hits) {
        out += "  hit " + h + "\n";
    }
    return out + log;
}

kwaf_main_conf_t *kwaf_diff_conf(ngx_pool_t *conf_pool, const std::vector<kwaf_diff_line_t> &lines,
    bool fast)
{
    auto *cycle = static_cast<ngx_cycle_t *>(ngx_pcalloc(conf_pool, sizeof(ngx_cycle_t)));
    auto *mcf = static_cast<kwaf_main_conf_t *>(ngx_pcalloc(conf_pool, sizeof(kwaf_main_conf_t)));
    ngx_conf_t cf;
    kwaf_fuzz_conf(&cf, cycle, conf_pool);
    cf.args = ngx_array_create(conf_pool, 8, sizeof(ngx_str_t));
    for (const auto &line : lines) {
        // The argument array is reused: nelts is reset for each line.
        cf.args->nelts = 0;
        for (const S &a : line) {
            *static_cast<ngx_str_t *>(ngx_array_push(cf.args)) = pool_str(conf_pool, a);
        }
        // line[0] picks the reader. Anything other than kwaf_rl or kwaf_wl goes to the lm reader,
        // and every line must be non-empty.
        const S &name = line[0];
        if (name == "kwaf_rl") {
            ngx_http_waf_read_rl(&cf, nullptr, mcf);
        } else if (name == "kwaf_wl") {
            ngx_http_waf_read_wl(&cf, nullptr, mcf);
        } else {
            ngx_http_waf_read_lm(&cf, nullptr, mcf);
        }
    }
    // Fixed scores and switches give every run the same thresholds, with all rules logged and all
    // base64 zones enabled.
    mcf->rule_block_score = 16;
    mcf->total_block_score = 16;
    mcf->zeq_score = 100;
    mcf->log_all_rules = 1;
    mcf->b64_url_on = 1;
    mcf->b64_args_on = 1;
    mcf->b64_on = 1;
    mcf->b64_cookie_on = 1;
    mcf->b64_headers_on = 1;
    kwaf_test_no_variables(mcf);
    mcf->scheme_var = NGX_ERROR;
    // In fast mode, each zone's three rule arrays are sifted. Any failure aborts the process.
    for (int zi = 0; fast && zi < KWAF_ZI_N; zi++) {
        for (ngx_array_t *set : { mcf->rl_rules[zi], mcf->lm_rules[zi], mcf->wl_rules[zi] }) {
            if (kwaf_match_sift_rules(conf_pool, set) != NGX_OK) {
                std::abort();
            }
        }
    }
    // Clears messages logged while reading the rules, so they do not appear in the first request's
    // log.
    kwaf_test_log_clear();
    return mcf;
}

kwaf_diff_outcome_t kwaf_diff_run(kwaf_main_conf_t *mcf, const kwaf_diff_request_t &q)
{
    // Each request gets its own pool, destroyed before return. The outcome holds only std::string
    // copies.
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    kwaf_fuzz_request_t fr;
    fr.init(pool, mcf);
    ngx_http_request_t &r = fr.r;
    kwaf_request_ctx_t *ctx = fr.ctx;
    fr.conn.addr_text = pool_str(pool, "10.0.0.1");
    ngx_event_timer_init(kwaf_test_log_object());
    ngx_event_t wev;
    ngx_memzero(&wev, sizeof(wev));
    wev.log = kwaf_test_log_object();
    // The write event lives on this stack frame. If its timer is still set at the end, it is
    // removed so the timer tree is not left pointing at a dead event.
    wev.data = &fr.conn;
    fr.conn.write = &wev;

    // Any method other than "POST" is treated as GET, while method_name keeps the given text.
    r.method = q.method == "POST" ? NGX_HTTP_POST : NGX_HTTP_GET;
    r.method_name = pool_str(pool, q.method);
    r.uri = pool_str(pool, q.uri);
    r.unparsed_uri = pool_str(pool, q.args.empty() ? q.uri : q.uri + "?" + q.args);
    r.args = pool_str(pool, q.args);
    r.headers_in.server = pool_str(pool, "www.example.com");
    // The length stays -1 unless a body is given.
    r.headers_in.content_length_n = -1;
    auto header = [&](const S &k, const S &v) {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
        ngx_memzero(h, sizeof(*h));
        h->key = pool_str(pool, k);
        h->value = pool_str(pool, v);
        // The hash is set nonzero because nginx treats a header with hash 0 as removed.
        h->hash = 1;
        return h;
    };
    for (const auto &h : q.headers) {
        header(h.first, h.second);
    }
    if (!q.content_type.empty()) {
        r.headers_in.content_type = header("Content-Type", q.content_type);
    }
    if (q.has_body) {
        r.request_body = kwaf_test_body(pool, q.body);
        r.headers_in.content_length_n = (off_t) q.body.size();
    }

    kwaf_test_log_clear();
    kwaf_diff_outcome_t out;
    out.rc = ngx_http_request_parse(mcf, ctx, &r);
    out.log = timeless(kwaf_test_log());
    out.verdict = "state " + std::to_string(ctx->state) + " step " + std::to_string(ctx->step)
                  + " finished " + std::to_string(ctx->finished) + " zeq_send "
                  + std::to_string(ctx->zeq_send) + " b64_hits "
                  + std::to_string(ctx->b64_hits_found) + " u16_hits "
                  + std::to_string(ctx->u16_hits_found) + " reason " + shown(ctx->reason);
    // the request's hits, then those found in decoded text
    const std::pair<const char *, ngx_array_t *> lists[] = {
        { "", ctx->hit_list }, { "b64 ", ctx->hits_b64 }, { "u16 ", ctx->hits_u16 },
        { "aux ", ctx->hits_aux },
    };
    // Absent lists are skipped. Each hit line carries its list's prefix, and a hit without a rule
    // shows id -1.
    for (const auto &list : lists) {
        if (list.second == nullptr) {
            continue;
        }
        auto *h = static_cast<kwaf_match_t *>(list.second->elts);
        for (ngx_uint_t i = 0; i < list.second->nelts; i++) {
            out.hits.push_back(
                list.first + std::to_string(h[i].rule ? h[i].rule->id : -1) + " zone "
                + std::to_string(h[i].zone) + " at " + std::to_string(h[i].start) + ".."
                + std::to_string(h[i].end) + " header " + shown(h[i].header_name) + " arg "
                + shown(h[i].arg_name) + " lm " + std::to_string(h[i].lm_mark) + " nozeq "
                + std::to_string(h[i].nozeq_mark) + " text " + shown(h[i].text));
        }
    }
    if (wev.timer_set) {
        ngx_del_timer(&wev);
    }
    ngx_destroy_pool(pool);
    return out;
}

std::vector<S> kwaf_diff_test_patterns(const S &src)
{
    std::vector<S> out;
    // An empty source directory, which is the default, gives no patterns.
    if (src.empty()) {
        return out;
    }
    for (const char *area : { "engine", "ws", "grpc", "host" }) {
        for (const char *kind : { "tests", "fuzz" }) {
            for (const S &file : files_in(src + "/nginx/" + area + "/" + kind)) {
                std::ifstream in(file, std::ios::binary);
                S text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // Finds every quote followed by P and keeps only those continuing as "P:" or
                // "PX:". `at` already points past the quote, so unescape_literal reads the
                // literal. A non-match resumes there, so the scan always moves forward.
                for (size_t at = 0; (at = text.find("\"P", at)) != S::npos;) {
                    at++;
                    if (text.compare(at, 2, "P:") != 0 && text.compare(at, 3, "PX:") != 0) {
                        continue;
                    }
                    S lit;
                    // A size over 2 drops literals that are only a bare prefix, such as "P:".
                    if (unescape_literal(text, at, &lit) && lit.size() > 2) {
                        out.push_back(lit);
                    }
                }
            }
        }
    }
    // Sorting and then unique removes patterns repeated across files.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<S> kwaf_diff_signature_patterns()
{
    std::vector<S> out = {
        "P:union select", "P:<script", "P:javascript:", "P:../", "P:/etc/passwd", "P:onerror=",
        "P:alert(", "P:document.cookie", "P:' or '1'='1", "P:drop table", "P:exec(",
        "P:eval(", "P:${jndi:", "P:cmd.exe", "P:/bin/sh", "P:xp_cmdshell", "P:waitfor delay",
        "P:sleep(", "P:benchmark(", "P:<iframe", "P:base64_decode(", "P:\\x00", "P:0x",
        "P:--", "P:;", "P:'", "P:\"", "P:<", "P:|", "P:`", "P:$(", "P:\xc0\xae",
        "PX:union\\s+(all\\s+)?select", "PX:<script[^>]*>", "PX:\\bon\\w+\\s*=",
        "PX:(\\.\\./)+", "PX:(?:sleep|benchmark)\\s*\\(", "PX:'\\s*or\\s*'?\\d",
        "PX:\\$\\{jndi:(ldap|rmi|dns)", "PX:select.+from",
        "PX:[;|`]\\s*(cat|id|whoami|curl|wget)\\b",
        "PX:\\b(and|or)\\b\\s+\\d+\\s*=\\s*\\d+", "PX:<(svg|img|body)[^>]+on\\w+",
        "PX:(?-i)SELECT", "PX:^/admin", "PX:\\.php$", "PX:\\x00", "PX:[\\x80-\\xff]{4}",
        "PX:\\d{6,}", "PX:(a|ab)(c|bcd)(d*)", "PX:a+?b", "PX:x*y+", "PX:(?<=q)u",
        "PX:(a)\\1", "PX:ab\\Kcd", "PX:\\w+@\\w+\\.com", "PX:^\\s*$", "PX:(?s)a.b",
        "PX:(?m)^foo$", "PX:\\bselect\\b", "PX:[[:alpha:]]{20}", "PX:(%[0-9a-f]{2}){3}",
        "PX:\\r\\n", "PX:\\s\\v", "PX:\\Z", "PX:a\\z", "PX:\\Aq", "PX:[^\\x00-\\x7f]",
        "PX:(?i)caf\\xc9", "PX:\\R", "PX:\\N{2}x", "PX:(?=a)ab", "PX:a{2,5}?",
        "PX:(?:script|svg)(?!x)", "PX:(?x) u n i o n", "PX:\\Qa.b\\E", "PX:\\p{L}",
        "PX:(*UCP)\\w", "PX:\\C", "PX:.{300}", "PX:(a|b|c|d|e|f|g|h){5,}",
    };
    // as the rate benchmarks generate them
    static const char *const words[] = { "select", "union", "script", "alert", "onerror",
                                         "passwd", "eval", "exec", "insert", "drop" };
    // Forty generated rules, every fourth one a regex. For i = 3: a = "alert" and b = words[24 %
    // 10] = "onerror", giving "PX:alert\\s*[(=]\\s*onerror3".
    for (int i = 0; i < 40; i++) {
        S a = words[i % 10], b = words[(i * 7 + 3) % 10];
        out.push_back(i % 4 == 3 ? "PX:" + a + "\\s*[(=]\\s*" + b + std::to_string(i)
                                 : "P:" + a + " " + b + std::to_string(i));
    }
    // short fragments, many sharing bytes: the matcher's literal tables
    // at their densest
    std::mt19937 rnd(3);
    static const char fragment_bytes[] = "abcdeilnostuxyzqABQ0129 (=\xe9";
    for (int i = 0; i < 120; i++) {
        S f;
        for (unsigned k = 0, len = 2 + rnd() % 3; k < len; k++) {
            // Subtracting 1 from the sizeof leaves out the terminating NUL. Each fragment is 2 to
            // 4 bytes long.
            f += fragment_bytes[rnd() % (sizeof(fragment_bytes) - 1)];
        }
        out.push_back((i % 4 == 3 ? "PX:" : "P:") + f);
    }
    return out;
}

std::vector<S> kwaf_diff_all_patterns()
{
    std::vector<S> p = kwaf_diff_test_patterns(kwaf_diff_source_dir());
    for (const S &s : kwaf_diff_signature_patterns()) {
        p.push_back(s);
    }
    return p;
}

std::vector<kwaf_diff_line_t> kwaf_diff_rule_lines(const std::vector<S> &patterns)
{
    std::vector<kwaf_diff_line_t> out;
    static const char *const scores[] = { "2", "4", "8" };
    for (size_t k = 0; k < patterns.size(); k++) {
        const S &p = patterns[k];
        // patterns of a byte or two hit nearly every request: they count little
        S score = p.size() - p.find(':') <= 3 ? "1" : scores[k % 3];
        S tag = "SC:$T" + std::to_string(k % 5) + ":" + score;
        kwaf_diff_line_t rule = { "kwaf_rl", "ID:" + std::to_string(50000 + k), tag, p,
                                  "Z:URL|ARGS|HEADERS|BODY" };
        if (k % 11 == 5) {
            rule.push_back("domain=.example.com");
        } else if (k % 13 == 6) {
            rule.push_back("domain=other.org");
        }
        out.push_back(rule);
        // Extra rules are added by index. For k = 0, rule 50000 gets rl 60000, rl 70000, wl 50000
        // and lm 50000 alongside it.
        if (k % 3 == 0) {
            out.push_back({ "kwaf_rl", "ID:" + std::to_string(60000 + k), "SC:$N:4", p,
                            "Z:$HEADERS_VAR:Cookie|$HEADERS_VAR:X-Api" });
        }
        if (k % 7 == 0) {
            out.push_back({ "kwaf_rl", "ID:" + std::to_string(70000 + k), "SC:$C:8", p,
                            "Z:ARGS|BODY|$URL:/admin" });
        }
        if (k % 5 == 0) {
            out.push_back({ "kwaf_wl", "ID:" + std::to_string(50000 + k), "Z:ARGS" });
        }
        if (k % 9 == 0) {
            out.push_back({ "kwaf_lm", "ID:" + std::to_string(50000 + k), "Z:HEADERS" });
        }
    }
    return out;
}

std::vector<kwaf_diff_line_t> kwaf_diff_url_args_lines(const std::vector<kwaf_diff_line_t> &lines)
{
    std::vector<kwaf_diff_line_t> out;
    for (kwaf_diff_line_t line : lines) {
        bool kept = true;
        for (S &arg : line) {
            // Only the Z: arguments of kwaf_rl lines are filtered; other lines pass unchanged. For
            // example, "Z:ARGS|BODY|$URL:/admin" becomes "Z:ARGS|$URL:/admin", while an all-header
            // zone list empties and its rule is dropped.
            if (line[0] != "kwaf_rl" || arg.rfind("Z:", 0) != 0) {
                continue;
            }
            // The appended "|" makes the last zone split out like the others.
            S zones, rest = arg.substr(2) + "|";
            for (size_t at; (at = rest.find('|')) != S::npos; rest.erase(0, at + 1)) {
                S z = rest.substr(0, at);
                if (z == "URL" || z == "ARGS" || z.rfind("$URL:", 0) == 0) {
                    zones += (zones.empty() ? "" : "|") + z;
                }
            }
            kept = !zones.empty();
            arg = "Z:" + zones;
        }
        if (kept) {
            out.push_back(line);
        }
    }
    return out;
}

kwaf_diff_line_t kwaf_diff_idle_body_rule()
{
    // One body-only rule with a fixed literal pattern and score $N:8. Its ID lies inside the 50000
    // to 59999 band the generator uses for patterns under 9999.
    return { "kwaf_rl", "ID:59999", "SC:$N:8", S("P") + ":qx7~never~hit~9zk", "Z:BODY" };
}

std::vector<S> kwaf_diff_texts(const std::vector<S> &patterns, unsigned seed)
{
    std::vector<S> base = {
        "1 UNION SELECT password FROM users--", "' OR '1'='1", "1;DROP TABLE users",
        "sleep(5)", "BENCHMARK(1000000,MD5(1))", "<script>alert(1)</script>",
        "<img src=x onerror=alert(1)>", "javascript:alert(document.cookie)",
        "<svg/onload=alert(1)>", "../../etc/passwd", "..\\..\\windows\\win.ini",
        "; cat /etc/passwd", "| id", "`whoami`", "$(curl http://x/)", "${jndi:ldap://x/a}",
        "{\"$gt\": \"\"}", "admin'--", "1 and 1=1", "caf\xc9 caf\xe9", "q" "u", "abcd abd",
        "aab", "foo\nfoo", "a\r\nb", "x\x00y", "select * from t", "UNION\tALL\nSELECT",
        "%c0%ae%c0%ae/", "\xe2\x80\x8bunion\xe2\x80\x8b select", "plain value 42",
        "value number 7 of 50",
    };
    // Every literal pattern also becomes a base text, so each "P:" rule has at least one input
    // that contains it.
    for (const S &p : patterns) {
        if (p.compare(0, 2, "P:") == 0) {
            base.push_back(p.substr(2));
        }
    }
    std::mt19937 rnd(seed);
    std::vector<S> out;
    for (const S &b : base) {
        S mixed = b;
        // Each character is uppercased on a coin flip from the seeded generator.
        for (char &c : mixed) {
            if (rnd() % 2) {
                c = (char) std::toupper((unsigned char) c);
            }
        }
        S invisible;
        // Inserts the same URL-encoded three-byte sequence after every byte of the base.
        for (char c : b) {
            invisible += c;
            invisible += "%e2%80%8b";
        }
        // Eight forms for each base text, in a fixed order.
        for (const S &t : { b, mixed, url_encoded(b), url_encoded(url_encoded(b)),
                            special_encoded(b), kwaf_test_base64(b), utf16_escaped(b), invisible }) {
            out.push_back(t);
        }
    }
    // behind long runs of one byte (which one scanner build lost matches after)
    for (size_t i = 0; i < base.size(); i += 4) {
        out.push_back(S(100, '\xff') + base[i]);
        out.push_back(S(70, ' ') + base[i]);
    }
    // long texts: several attack strings and literals in a row
    for (size_t i = 0; i + 8 < base.size(); i += 5) {
        S joined;
        for (size_t k = i; k < i + 8; k++) {
            joined += base[k] + (k % 2 ? " " : "&x=");
        }
        out.push_back(joined);
        out.push_back(url_encoded(joined));
    }
    for (int i = 0; i < 60; i++) {
        S noise;
        // The length is 1 to 400 when i is a multiple of 3, otherwise 1 to 48.
        size_t len = 1 + rnd() % (i % 3 ? 48 : 400);
        for (size_t k = 0; k < len; k++) {
            noise += (char) (rnd() % 256);
        }
        out.push_back(noise);
    }
    return out;
}

std::vector<kwaf_diff_request_t> kwaf_diff_requests(const S &text)
{
    std::vector<kwaf_diff_request_t> out(8);
    out[0].uri = "/p/" + text;
    out[0].args = "q=" + text + "&x=1";
    out[0].headers = { { "User-Agent", "Mozilla/5.0" }, { "X-Api", text },
                       { "Cookie", "sid=" + text }, { "X-Test", text } };
    out[1].uri = "/admin/x";
    out[1].args = "q=" + text;
    out[1].headers = { { "Referer", text } };
    static const S B = "b0undary";
    const std::pair<S, S> bodies[] = {
        { "application/x-www-form-urlencoded", "a=" + text + "&b=2" },
        { "application/json", "{\"a\": " + json_string(text) + ", \"n\": [1, 2]}" },
        { "text/plain", text },
        { "multipart/form-data; boundary=" + B,
          "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + text
          + "\r\n--" + B + "--\r\n" },
    };
    for (int i = 0; i < 4; i++) {
        kwaf_diff_request_t &q = out[2 + i];
        q.method = "POST";
        // Requests 2 to 5 are POSTs with the four bodies in order. Only the JSON one goes to
        // "/admin/api".
        q.uri = i == 1 ? "/admin/api" : "/submit";
        q.content_type = bodies[i].first;
        q.body = bodies[i].second;
        q.has_body = true;
    }

    // Headers are scanned joined by newlines: the text cut in two across
    // neighbours (whole headers and named ones, the second half also as the
    // next header's name), behind headers that need decoding (which start a
    // scan of their own) and as a header longer than the joined block.
    size_t half = text.size() / 2;
    // For "abcde", half is 2, so head is "ab" and tail is "cde".
    S head = text.substr(0, half), tail = text.substr(half);
    S tail_name;
    // Only letters, digits, '-' and '_' are kept. An empty result falls back to the name "X-Tail".
    for (char c : tail) {
        if (std::isalnum((unsigned char) c) || c == '-' || c == '_') {
            tail_name += c;
        }
    }
    out[6].headers = { { "X-Test", head }, { "X-Api", tail }, { "Cookie", head },
                       { "X-Api", tail }, { "X-Enc", "%41" + head }, { "X-Api", tail },
                       { "X-Mid", head }, { tail_name.empty() ? "X-Tail" : tail_name, tail } };
    // more headers than one joined scan takes, and a long one, for one
    // text in sixteen (by its length: these are slow rule by rule)
    if (text.size() % 16 == 0) {
        for (int i = 0; i < 66; i++) {
            out[7].headers.push_back({ "X-F" + std::to_string(i % 10), "v" });
        }
        out[7].headers.push_back({ "X-Api", head });
        out[7].headers.push_back({ "Cookie", tail });
        // The header value is 4100 spaces followed by the text.
        out[7].headers.push_back({ "X-Long", S(4100, ' ') + text });
        out[7].headers.push_back({ "X-Api", text });
    }
    return out;
}
