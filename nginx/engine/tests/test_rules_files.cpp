// Rule loaders: directive rules, the rule list file and the binary rule
// file, over real files in a temporary directory.
#include "test_rules_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using S = std::string;

// Tests the rule loaders: config directives (RL, WL, LM), the text rule list file and the binary
// rule file. Each test writes real files into its own temporary directory, runs a loader, then
// inspects the per-zone rule arrays, counters and captured log on the fixture's mcf. set_args
// fills the directive arguments before each directive loader runs. bin_record builds binary
// records byte by byte, so tests can splice lengths in at exact offsets. The loaders return char *
// conf results, so these two constants let EXPECT_EQ compare against them.
char *const CONF_OK = static_cast<char *>(NGX_CONF_OK);
char *const CONF_ERROR = static_cast<char *>(NGX_CONF_ERROR);

// One binary rule record: key, id, flags, and the three texts (scrambled
// here with the key); `cut` drops that many bytes off the end.
S bin_record(uint8_t key, uint32_t id, uint32_t flags, const S &pattern, const S &tag,
             uint32_t score, const S &zone)
{
    // Layout, traced for bin_record(1, 5, 0, "", "", 0, ""): a key byte, then id, flags, pattern
    // length, tag length, score and zone length as 4-byte values with the low byte first, 25 bytes
    // in all.
    S out(1, (char) key);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            out.push_back((char) ((v >> (8 * i)) & 0xff));
        }
    };
    auto text = [&](const S &t) {
        u32((uint32_t) t.size());
        for (char c : t) {
            // Each text byte is XORed with the key, so with key 0 the bytes are stored as given.
            out.push_back((char) (c ^ key));
        }
    };
    u32(id);
    u32(flags);
    text(pattern);
    text(tag);
    u32(score);
    text(zone);
    return out;
}

// Gives each test a fresh directory for its rule files, removed afterwards, plus small readers for
// the per-zone rule arrays.
class RuleFilesTest : public RulesTest {
protected:
    void SetUp() override
    {
        RulesTest::SetUp();
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
        char tmpl[] = "/tmp/kwaf-rules-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Fixes the umask so files the loader creates get a predictable mode;
        // ListMissingIsCreatedEmpty expects 0644.
        umask(022);
    }

    void TearDown() override
    {
        // Removes the directory with everything in it, including the nested directories made by
        // ListUnderThePrefix.
        std::system(("rm -rf '" + dir + "'").c_str());
        RulesTest::TearDown();
    }

    // Binary mode keeps NUL and high bytes from bin_record intact; the full path is returned for
    // the loader.
    S write(const S &name, const S &content)
    {
        S path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f << content;
        return path;
    }

    static S read(const S &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Counts the rules filed for zone index zi, treating a null array (nothing ever filed there)
    // as zero.
    size_t filed(ngx_array_t **set, int zi) { return set[zi] ? set[zi]->nelts : 0; }

    kwaf_rule_t *first(ngx_array_t **set, int zi)
    {
        // Returns the first rule of zone zi, or nullptr when the array is absent or empty, so
        // tests can ASSERT_NE before dereferencing.
        return set[zi] && set[zi]->nelts ? static_cast<kwaf_rule_t *>(set[zi]->elts) : nullptr;
    }

    // Runs the binary loader as the kwaf_rules_bin directive would, with the written file's path
    // as its argument.
    char *load_bin(const S &content)
    {
        S path = write("rules.bin", content);
        set_args({ "kwaf_rules_bin", path });
        return ngx_http_waf_read_bin_rules(&cf, nullptr, mcf);
    }

    size_t count(const S &text, const S &what)
    {
        size_t n = 0;
        // Restarting one byte past each hit means overlapping occurrences are counted too.
        for (size_t at = text.find(what); at != S::npos; at = text.find(what, at + 1)) {
            n++;
        }
        return n;
    }

    S dir;
};

// ---------------------------------------------------------------- directives --

TEST_F(RuleFilesTest, DirectiveRules)
{
    // ID 50000 is inside the range the RL directive accepts, so the rule is filed under ARGS and
    // marked as coming from config, not from the API list.
    set_args({ "kwaf_rl", "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    EXPECT_EQ(ngx_http_waf_read_rl(&cf, nullptr, mcf), CONF_OK);
    kwaf_rule_t *rl = first(mcf->rl_rules, KWAF_ZI_ARGS);
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->from_conf, 1);
    EXPECT_EQ(rl->from_api, 0);
    EXPECT_EQ(rl->wl + rl->lm, 0);

    // The ARGS_VAR zone files the whitelist under the ARGS zone index.
    set_args({ "kwaf_wl", "ID:50000", "Z:$ARGS_VAR:q" });
    EXPECT_EQ(ngx_http_waf_read_wl(&cf, nullptr, mcf), CONF_OK);
    ASSERT_NE(first(mcf->wl_rules, KWAF_ZI_ARGS), nullptr);
    EXPECT_EQ(first(mcf->wl_rules, KWAF_ZI_ARGS)->wl, 1);

    set_args({ "kwaf_lm", "ID:123", "P:x", "Z:BODY" });
    EXPECT_EQ(ngx_http_waf_read_lm(&cf, nullptr, mcf), CONF_OK);
    ASSERT_NE(first(mcf->lm_rules, KWAF_ZI_BODY), nullptr);
    EXPECT_EQ(first(mcf->lm_rules, KWAF_ZI_BODY)->lm, 1);
}

TEST_F(RuleFilesTest, DirectiveRlOutsideRangeIsDroppedNotFatal)
{
    // An out-of-range RL ID is logged and skipped, yet the directive still returns CONF_OK so
    // configuration goes on.
    set_args({ "kwaf_rl", "ID:123", "P:x", "Z:ARGS" });
    EXPECT_EQ(ngx_http_waf_read_rl(&cf, nullptr, mcf), CONF_OK);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 0u);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: RL 123 will not be applied because an invalid ID "
                                   "is being used (allowed range: 50000 - 99999)"), S::npos);
    // the same id on a whitelist is filed
    set_args({ "kwaf_wl", "ID:123", "Z:ARGS" });
    EXPECT_EQ(ngx_http_waf_read_wl(&cf, nullptr, mcf), CONF_OK);
    EXPECT_EQ(filed(mcf->wl_rules, KWAF_ZI_ARGS), 1u);
}

TEST_F(RuleFilesTest, DirectiveFailures)
{
    // A score of 0 on SC: fails the directive with a logged error, and so does an unknown token.
    set_args({ "kwaf_rl", "ID:50000", "SC:$SQL:0" });
    EXPECT_EQ(ngx_http_waf_read_rl(&cf, nullptr, mcf), CONF_ERROR);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: an error occurred while parsing rule on SC:"),
              S::npos);
    set_args({ "kwaf_rl", "ID:50000", "BOGUS" });
    EXPECT_EQ(ngx_http_waf_read_rl(&cf, nullptr, mcf), CONF_ERROR);
    // A null main conf or a null cf makes the directive return CONF_ERROR.
    EXPECT_EQ(ngx_http_waf_read_wl(&cf, nullptr, nullptr), CONF_ERROR);
    EXPECT_EQ(ngx_http_waf_read_lm(nullptr, nullptr, mcf), CONF_ERROR);
}

// ----------------------------------------------------------- rule list file --

TEST_F(RuleFilesTest, ListLinesByKind)
{
    // Tags are matched in upper or lower case, and unknown tags such as XL are dropped. Comment,
    // blank and leading-space lines are ignored, while CRLF endings and a last line without a
    // newline still load.
    S text =
        "# comment line\n"
        "\n"
        "XL ID:50000 P:x Z:ARGS\n"
        "rl ID:1000 \"P:union select\" Z:ARGS\n"
        "WL ID:50000 Z:$ARGS_VAR:q\r\n"
        "LM ID:50001 P:lm Z:BODY\n"
        "RL ID:50002 SC:$SQL:0 Z:ARGS\n"            // bad: skipped, load goes on
        "RL ID:50003 nonsense\n"                    // no tag: skipped silently
        " RL ID:50004 P:y Z:URL\n"                  // not a rule line
        "wl ID:* Z:URL domain=example.com";         // no final newline
    S path = write("wl.db", text);
    // Returns 0 although one line failed: a bad rule drops only its own line.
    ASSERT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), 0);

    ASSERT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 1u);
    kwaf_rule_t *rl = first(mcf->rl_rules, KWAF_ZI_ARGS);
    EXPECT_EQ(rl->id, 1000);   // no range check for the list's RL lines
    EXPECT_EQ(s(rl->pattern), "union select");
    EXPECT_EQ(rl->from_conf, 1);
    // Lines from the list carry both from_conf and from_api.
    EXPECT_EQ(rl->from_api, 1);
    // No URL rule confirms that the leading-space line was skipped.
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_URL), 0u);

    ASSERT_EQ(filed(mcf->wl_rules, KWAF_ZI_ARGS), 1u);
    EXPECT_EQ(first(mcf->wl_rules, KWAF_ZI_ARGS)->wl, 1);
    ASSERT_EQ(filed(mcf->wl_rules, KWAF_ZI_URL), 1u);
    EXPECT_EQ(s(first(mcf->wl_rules, KWAF_ZI_URL)->host), "example.com");
    ASSERT_EQ(filed(mcf->lm_rules, KWAF_ZI_BODY), 1u);
    EXPECT_EQ(first(mcf->lm_rules, KWAF_ZI_BODY)->lm, 1);

    // Counts two whitelist lines (ARGS and URL) and one LM line; RL lines leave these counters
    // alone.
    EXPECT_EQ(mcf->api_wl_count, 2);
    EXPECT_EQ(mcf->api_lm_count, 1);
    S log = kwaf_test_log();
    // Only the SC:0 line logs an error; the nonsense line leaves no message.
    EXPECT_EQ(count(log, "an error occurred while parsing rule on SC:"), 1u) << log;
}

TEST_F(RuleFilesTest, ListSkippedLineIsReleased)
{
    S path = write("wl.db", "RL ID:1 SC:$A:0 Z:ARGS\nRL ID:2 SC:$A:0 Z:ARGS\n");
    ASSERT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), 0);
    // the file buffer and both rejected lines went back to the pool; what
    // stays are the score tag copies of the two failed SC: tokens' tags and
    // their token copies, never a whole line or the file
    ASSERT_NE(mcf->pool, nullptr);
    // Bounds the pool bytes still in use after both lines fail; keeping the file buffer or a whole
    // line would exceed it.
    EXPECT_LT(mcf->pool->in_use, 64u);
}

TEST_F(RuleFilesTest, ListTinyFilesLoadNothing)
{
    // An empty file and a one-byte file both succeed without filing anything.
    for (S content : { S(""), S("R") }) {
        S path = write("wl.db", content);
        EXPECT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), 0);
    }
    EXPECT_EQ(mcf->api_wl_count + mcf->api_lm_count, 0);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 0u);
}

TEST_F(RuleFilesTest, ListMissingIsCreatedEmpty)
{
    S path = dir + "/wl.db";
    // Reading a missing list creates it empty, with mode 0644 under the fixed umask, owned by the
    // current user.
    ASSERT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(RuleFilesTest, ListCreationNeverTruncates)
{
    S content = "WL ID:50000 Z:ARGS\n";
    S path = write("wl.db", content);
    // Creating over an existing file leaves its content as it was.
    EXPECT_EQ(kwaf_create_api_rules_file(&cf, mcf, path.c_str()), 0);
    EXPECT_EQ(read(path), content);

    // a directory that does not exist: the creation fails with the message
    S missing = dir + "/no/such/dir/wl.db";
    // Clearing the log first means the message found below comes from this call.
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_read_api_rules_file(&cf, mcf, missing.c_str()), -1);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF Management API: an error occurred while processing "
                                   "file " + missing + " (open())"), S::npos) << kwaf_test_log();
}

TEST_F(RuleFilesTest, ListOverLimitFails)
{
    S path = dir + "/wl.db";
    {
        std::ofstream f(path, std::ios::binary);
        f << "WL ID:50000 Z:ARGS\n";
    }
    // One byte over KWAF_API_RULES_MAX is rejected at the size check, reported as fstat(), before
    // any line is read, so no whitelist is counted.
    ASSERT_EQ(truncate(path.c_str(), (off_t) KWAF_API_RULES_MAX + 1), 0);
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), -1);
    EXPECT_NE(kwaf_test_log().find("an error occurred while processing file " + path + " (fstat())"),
              S::npos) << kwaf_test_log();
    EXPECT_EQ(mcf->api_wl_count, 0);
}

TEST_F(RuleFilesTest, ListAtLimitLoads)
{
    S path = dir + "/wl.db";
    S line = "WL ID:50000 Z:ARGS\n";
    {
        std::ofstream f(path, std::ios::binary);
        f << line;
    }
    // zero bytes up to the limit: one more (ignored) line of NULs
    ASSERT_EQ(truncate(path.c_str(), (off_t) KWAF_API_RULES_MAX), 0);
    // A file of exactly the limit is accepted and its one real line loads.
    ASSERT_EQ(kwaf_read_api_rules_file(&cf, mcf, path.c_str()), 0);
    EXPECT_EQ(mcf->api_wl_count, 1);
}

// ---------------------------------------------------------- binary rule file --

TEST_F(RuleFilesTest, BinaryRecordsLoad)
{
    // Three records show the flag bits as the assertions below read them: flags 0 files an RL, 3 a
    // regex whitelist and 2 a regex RL. Text scrambled with key 0x5A comes back with the pattern
    // lowercased, and the ARGS|BODY zone list files the rule under both.
    S data = bin_record(0x5A, 70000, 0, "UNION Select", "$SQL", 8, "ARGS|BODY")
             + bin_record(0, 7, 3, "^ev(il)+", "", 0, "$HEADERS_VAR:Cookie")
             + bin_record(0x11, 9, 2, "a.c", "$XSS", 4, "");
    ASSERT_EQ(load_bin(data), CONF_OK);

    kwaf_rule_t *a = first(mcf->rl_rules, KWAF_ZI_ARGS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 70000);
    EXPECT_EQ(s(a->pattern), "union select");
    EXPECT_EQ(s(a->score_tag), "$SQL");
    EXPECT_EQ(a->score, 8);
    EXPECT_EQ(a->zone_mask, 10u);
    // Binary rules are marked as coming neither from config nor from the API list.
    EXPECT_EQ(a->from_conf, 0);
    EXPECT_EQ(a->from_api, 0);
    EXPECT_EQ(a->lm, 0);

    kwaf_rule_t *w = first(mcf->wl_rules, KWAF_ZI_HEADERS);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->id, 7);
    EXPECT_EQ(w->wl, 1);
    EXPECT_EQ(w->regex, 1);
    EXPECT_EQ(s(w->pattern), "^ev(il)+");   // key 0: stored unchanged
    // A regex pattern is compiled when it is loaded.
    ASSERT_NE(w->rx, nullptr);

    // empty zone: every zone; regex flag with key 0x11
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_URL), 1u);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_HEADERS), 1u);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 2u);
    EXPECT_EQ(first(mcf->rl_rules, KWAF_ZI_URL)->regex, 1);

    // One whitelist (flags 3) and two RL records (flags 0 and 2).
    EXPECT_EQ(mcf->bin_wl_count, 1);
    EXPECT_EQ(mcf->bin_rl_count, 2);
}

TEST_F(RuleFilesTest, BinaryTrailingBytesAreLoggedAndIgnored)
{
    S rec = bin_record(1, 5, 0, "", "", 0, "");
    // A record with all texts empty is exactly the minimum record size: 25 bytes by bin_record's
    // layout.
    ASSERT_EQ(rec.size(), (size_t) KWAF_BIN_RECORD_MIN);
    // Five leftover bytes are too few for another record, so they are logged once and ignored, and
    // the load still succeeds.
    ASSERT_EQ(load_bin(rec + "12345"), CONF_OK);
    EXPECT_EQ(mcf->bin_rl_count, 1);
    EXPECT_EQ(count(kwaf_test_log(), "Kestrova WAF: an error occurred while parsing rules"), 1u);
}

TEST_F(RuleFilesTest, BinaryBadRecords)
{
    // good is 32 bytes: key, id and flags at 0-8, pattern length at 9-12 and "x" at 13, tag length
    // at 14-17 and "$T" at 18-19, score at 20-23, zone length at 24-27 and "ARGS" at 28-31. The
    // cases splice new lengths in at these offsets.
    S good = bin_record(3, 1, 0, "x", "$T", 1, "ARGS");
    struct C {
        const char *what;
        S data;
        S message;
    } cases[] = {
        { "pattern too long",
          good.substr(0, 9) + S("\xff\x00\x00\x00", 4) + good.substr(13), "parsing Rule ID 1" },
        { "tag length past the end", good.substr(0, 14) + S("\x40\x00\x00\x00", 4) + S(10, 'a'),
          "parsing Rule ID 1 (tag)" },
        { "score past the end", good.substr(0, 14) + S("\x02\x00\x00\x00", 4) + "ab" + S(5, 'z'),
          "parsing Rule ID 1 (tag)" },
        { "zone too long", good.substr(0, good.size() - 8) + S("\x10\x00\x00\x00", 4) + "ARGS",
          "parsing Rule ID 1 (zone)" },
        { "bad zone regex", bin_record(0, 2, 0, "x", "", 0, "$ARGS_VAR_X:(") + S(30, 'x'),
          "Kestrova WAF: an error occurred while parsing rules" },
        { "bad pattern regex", bin_record(0, 4, 2, "(", "", 0, "ARGS"),
          "parsing Rule ID 4 (tag)" },
    };
    for (const auto &c : cases) {
        // Zeroing mcf clears the rules and counters left by the previous case, so the filed count
        // below reflects only this case's leading good record.
        ngx_memzero(mcf, sizeof(*mcf));
        kwaf_test_log_clear();
        // Any bad record fails the whole load with CONF_ERROR.
        EXPECT_EQ(load_bin(good + c.data), CONF_ERROR) << c.what;
        EXPECT_NE(kwaf_test_log().find(c.message), S::npos) << c.what << ": " << kwaf_test_log();
        // the record before the bad one stays filed
        EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 1u) << c.what;
    }
}

TEST_F(RuleFilesTest, BinaryFileErrors)
{
    // A missing file fails, with open() and the path in the logged message.
    set_args({ "kwaf_rules_bin", dir + "/missing.bin" });
    EXPECT_EQ(ngx_http_waf_read_bin_rules(&cf, nullptr, mcf), CONF_ERROR);
    EXPECT_NE(kwaf_test_log().find("open()Kestrova WAF: \"" + dir + "/missing.bin\" failed"),
              S::npos) << kwaf_test_log();
    // An empty binary file is valid and files nothing.
    EXPECT_EQ(load_bin(""), CONF_OK);
    EXPECT_EQ(mcf->bin_rl_count + mcf->bin_wl_count, 0);
}

TEST_F(RuleFilesTest, BinaryLoadKeepsConfigLineCount)
{
    ngx_conf_file_t file;
    ngx_memzero(&file, sizeof(file));
    // The loader must leave the config file's line counter alone; 42 is checked unchanged
    // afterwards.
    file.line = 42;
    cf.conf_file = &file;
    ASSERT_EQ(load_bin(bin_record(1, 5, 0, "", "", 0, "")), CONF_OK);
    EXPECT_EQ(file.line, 42u);
}

TEST_F(RuleFilesTest, ParseBinRuleCursor)
{
    S data = bin_record(9, 11, 0, "abc", "$T", 2, "URL") + bin_record(9, 12, 1, "", "", 0, "ARGS");
    auto *buf = reinterpret_cast<u_char *>(&data[0]);
    kwaf_bin_cursor_t cur = { buf, buf, buf + data.size() };
    ASSERT_EQ(parse_bin_rule(&cf, mcf, &cur), 0);
    // After one call, current sits just past the first record: 25 + 3 + 2 + 3 = 33 bytes. That
    // equals data.size() (33 + 29 = 62) minus the second record's 25 + 4.
    EXPECT_EQ((size_t) (cur.current - buf), data.size() - KWAF_BIN_RECORD_MIN - 4);
    ASSERT_EQ(parse_bin_rule(&cf, mcf, &cur), 0);
    // The second call consumes the rest of the buffer exactly.
    EXPECT_EQ(cur.current, cur.end);
    EXPECT_EQ(s(first(mcf->rl_rules, KWAF_ZI_URL)->pattern), "abc");
    EXPECT_EQ(first(mcf->wl_rules, KWAF_ZI_ARGS)->id, 12);
}

}  // namespace

namespace {

TEST_F(RuleFilesTest, ListUnderThePrefix)
{
    // ngx_cycle is const, so it is cast to swap the prefix to dir; the reader then resolves its
    // list under it, and the prefix is restored at the end.
    auto *cycle = const_cast<ngx_cycle_t *>(ngx_cycle);
    ngx_str_t saved = cycle->prefix;
    S prefix = dir + "/";
    cycle->prefix = ngx_str_t{ prefix.size(), (u_char *) prefix.data() };
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/kwaf/conf/global/db'").c_str()), 0);
    // This is where the API reader looks for its list below the prefix.
    write("kwaf/conf/global/db/wl.db", "LM ID:50000 P:x Z:ARGS\n");

    EXPECT_EQ(ngx_http_waf_read_api_rules(&cf, mcf), 0);
    EXPECT_EQ(mcf->api_lm_count, 1);
    // A null cf or a null mcf returns -1.
    EXPECT_EQ(ngx_http_waf_read_api_rules(nullptr, mcf), -1);
    EXPECT_EQ(ngx_http_waf_read_api_rules(&cf, nullptr), -1);
    cycle->prefix = saved;
}

}  // namespace
