// Rule records, zone words, match entries, and the rule, matching and
// decoding services built on them. Included by the shared engine header.
#ifndef KWAF_RULES_H
#define KWAF_RULES_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

#include "kwaf_pool.h"

extern "C" {

// The main configuration and the request context are the host's records;
// rule code only needs their names here.
typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;

#define KWAF_RULE_ANY    (-998)
#define KWAF_RULE_UNSET  (-999)

#define KWAF_RULE_ID_MIN  50000
#define KWAF_RULE_ID_MAX  99999

#define KWAF_TARGET_NAMED   1
#define KWAF_TARGET_CUSTOM  2

// a target text is collected in a buffer of this size (511 bytes + NUL)
#define KWAF_TARGET_MAX  512

// rule list file: size limit and location under the nginx prefix
#define KWAF_API_RULES_MAX   52428800
#define KWAF_API_RULES_PATH  "kwaf/conf/global/db/wl.db"

// a binary rule record with three empty texts
#define KWAF_BIN_RECORD_MIN  25

typedef struct kwaf_rule_target_s  kwaf_rule_target_t;

struct kwaf_rule_target_s {
    uint64_t              zone;
    ngx_str_t            *text;       // NULL when the text was empty
    int64_t               regex;
    int64_t               kind;       // KWAF_TARGET_NAMED / KWAF_TARGET_CUSTOM
    ngx_regex_compile_t  *rx;
    kwaf_rule_target_t   *name_part;  // header conditions name:value only
};

typedef struct kwaf_rule_s {
    int64_t               wl;
    int64_t               lm;
    int64_t               id;
    ngx_str_t            *pattern;
    int64_t               regex;
    int64_t               zeq;
    int64_t               nozeq;
    int64_t               noban;
    int64_t               noapi;
    int64_t               lm_only;
    ngx_regex_compile_t  *rx;
    ngx_str_t             description;
    uint64_t              zone_mask;
    ngx_array_t          *named_targets;   // of kwaf_rule_target_t
    ngx_array_t          *custom_targets;  // of kwaf_rule_target_t
    int64_t               all_headers;
    int64_t               bypass;
    ngx_str_t            *host;
    ngx_str_t             score_tag;
    int64_t               score;
    int64_t               from_conf;
    int64_t               from_api;
} kwaf_rule_t;

typedef struct kwaf_match_s {
    int32_t               start;
    int32_t               end;
    ngx_str_t             header_name;
    ngx_str_t             text;
    kwaf_rule_t          *rule;
    uint64_t              zone;
    int64_t               index;
    int64_t               lm_mark;
    int64_t               nozeq_mark;
    ngx_str_t             arg_name;
} kwaf_match_t;

// One zone word: 24-byte NUL-padded name, zone bit, a word nobody reads,
// kind (0 plain, 1 named variable, 2 custom condition), regex flag, 0.
typedef struct {
    char                  name[24];
    uint64_t              zone;
    uint32_t              unread;
    uint32_t              kind;
    uint32_t              regex;
    uint32_t              zero;
} kwaf_zone_word_t;

typedef ngx_int_t (*kwaf_rule_tag_handler_pt)(ngx_conf_t *cf,
    kwaf_main_conf_t *mcf, ngx_str_t *value, kwaf_rule_t *rule);

typedef struct {
    const char                *tag;
    kwaf_rule_tag_handler_pt   handler;
} kwaf_rule_tag_t;

// {start, current, end} over a binary rule file held in memory
typedef struct {
    u_char               *start;
    u_char               *current;
    u_char               *end;
} kwaf_bin_cursor_t;

#define KWAF_ZONE_WORDS_PLAIN   6
#define KWAF_ZONE_WORDS_VAR     12
#define KWAF_ZONE_WORDS_CUSTOM  12
#define KWAF_RULE_TAGS          8
#define KWAF_MZ_COMMANDS        6
#define KWAF_FIRST_HEADERS      15

extern const kwaf_zone_word_t g_zone[KWAF_ZONE_WORDS_PLAIN];
extern const kwaf_zone_word_t dd_var[KWAF_ZONE_WORDS_VAR];
extern const kwaf_zone_word_t dd_ut[KWAF_ZONE_WORDS_CUSTOM];
extern const kwaf_rule_tag_t  kwaf_rule_tags[KWAF_RULE_TAGS + 1];
extern ngx_str_t mz_command[KWAF_MZ_COMMANDS];
extern ngx_str_t url_alias[2];
extern ngx_str_t first_headers[KWAF_FIRST_HEADERS];

// ---- rule syntax (config time) --------------------------------------------
ngx_int_t parse_rule(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *args,
    kwaf_rule_t *rule, ngx_uint_t nargs);
ngx_int_t parse_api_rule(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t *line, kwaf_rule_t *rule);
void strip_quotes(ngx_str_t *token);

ngx_int_t rule_id(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_score(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_msg(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_rx(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_str(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_zone(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_lming(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);
ngx_int_t rule_host(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *value,
    kwaf_rule_t *rule);

u_char *rule_chain(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *text,
    kwaf_rule_t *rule);
kwaf_rule_target_t *set_mem_cus_utoch(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_array_t **array, u_char *text);
// Copies one field from *cursor up to an unescaped separator (or end, or a
// NUL) into dst, which holds KWAF_TARGET_MAX bytes; the cursor ends behind
// the separator. Returns the length, or -1 when the field does not fit.
ngx_int_t read_targ_comm(u_char *dst, u_char *end, u_char **cursor,
    u_char separator);
ngx_int_t read_simpl_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t **out, u_char **cursor, u_char *end);
ngx_int_t read_custom_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target, u_char **cursor, u_char *end);
ngx_int_t norm_custom_targ(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target);
ngx_int_t pcre_comp(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    kwaf_rule_target_t *target);

ngx_int_t ngx_rules_sort(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    uint64_t *zone_mask, kwaf_rule_t *rule);

// ---- rule files -------------------------------------------------------------
char *ngx_http_waf_read_rl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *ngx_http_waf_read_wl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *ngx_http_waf_read_lm(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
ngx_int_t ngx_http_waf_read_api_rules(ngx_conf_t *cf, kwaf_main_conf_t *conf);
// the same over an explicit path (the loader above resolves wl.db)
ngx_int_t kwaf_read_api_rules_file(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    const char *path);
// creates a missing rule list file (0644, worker user); an existing one is
// left as it is
ngx_int_t kwaf_create_api_rules_file(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    const char *path);
// the line walk of the rule list loader over a buffer
void kwaf_load_api_rules_buf(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    u_char *buf, size_t len);
char *ngx_http_waf_read_bin_rules(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
ngx_int_t parse_bin_rule(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    kwaf_bin_cursor_t *cursor);

// ---- matching -----------------------------------------------------------------
// Compiles the matcher of a settings' rule array (kept in and released with
// `pool`); the host calls it once the rule sets are complete. NGX_DECLINED:
// the array stays matched rule by rule.
ngx_int_t kwaf_match_sift_rules(ngx_pool_t *pool, ngx_array_t *rules);
ngx_int_t get_rule_entries(ngx_str_t *value, ngx_array_t *rules,
    ngx_array_t *hits, uint64_t zone, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf, ngx_str_t *name);
ngx_int_t get_rule_kv_entries(ngx_str_t *name, ngx_str_t *value,
    ngx_array_t *rules, ngx_array_t *hits, uint64_t zone,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf);
ngx_int_t get_str_entry(ngx_str_t *text, ngx_str_t *pattern,
    kwaf_match_t *hit, uint64_t zone);
ngx_int_t get_rx_entry(ngx_str_t *text, kwaf_rule_t *rule, kwaf_match_t *hit,
    uint64_t zone);
ngx_int_t get_cus_entry(ngx_str_t *text, kwaf_rule_target_t *target);
ngx_int_t check_custom_fields(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_rule_t *rule);
ngx_int_t check_custom(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_rule_t *rule, ngx_str_t *name);
ngx_int_t waf_headers_match(const u_char *a, size_t alen, const u_char *b,
    size_t blen);
ngx_int_t is_unset_rule(kwaf_request_ctx_t *ctx, ngx_array_t *unset,
    uint64_t zone, ngx_http_request_t *r);
u_char *strfaststr(const u_char *haystack, size_t hlen, const u_char *needle,
    size_t nlen);
ngx_int_t strcmpdomain(const u_char *pattern, size_t plen, const u_char *host,
    size_t hlen);
ngx_int_t check_asterisk(const u_char *text, size_t len);
uint64_t get_mz(ngx_str_t *name);
ngx_int_t check_subheaders(ngx_str_t *name);
// Writes the zone text of a hit into dst (size bytes, NUL included; longer
// views are cut) and returns the length written without the NUL.
size_t get_mz_view(u_char *dst, size_t size, kwaf_match_t *hit,
    ngx_uint_t flag);
// Copies text without any occurrence of marker, NUL-terminated: into a new
// buffer from the request's tracked pool with r, else into out (which must
// hold len + 1 bytes). Returns the result or NULL.
u_char *del_headers_var(ngx_http_request_t *r, const u_char *text, size_t len,
    const char *marker, u_char *out);
// the request's server name as rule host restrictions test it
ngx_str_t *kwaf_request_server_name(ngx_http_request_t *r);

// ---- decoding and cleaning ------------------------------------------------------
u_char *url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool);
void remove_non_printable(ngx_http_request_t *r, ngx_str_t *text,
    ngx_uint_t flag);
ngx_int_t kwaf_utf16_decode(ngx_http_request_t *r, ngx_str_t *text);
// the same over an explicit tracked pool (the request's one above)
ngx_int_t kwaf_utf16_decode_pool(kwaf_pool_t **pool, ngx_str_t *text);
ngx_int_t kwaf_utf8_valid_string(size_t len, const u_char *data);
ngx_int_t kwaf_utf8_valid_char(uint32_t c);

// The text forms of the decoders, over bytes where they lie (no pool):
// 1 when the text holds a '%' with two hexadecimal digits (url_decoder
// decodes it), else 0.
ngx_int_t kwaf_url_escape_in(const u_char *data, size_t len);
// One url_decoder pass over a text holding an escape, written to out
// (room for len bytes, no NUL added); returns the length written.
size_t kwaf_url_decode_text(const u_char *data, size_t len, u_char *out);
// 1 when remove_non_printable would change the text, 0 when it leaves it
// as it is.
ngx_int_t kwaf_clean_needed(const u_char *data, size_t len);
// 1 when the text holds no byte that url_decoder or remove_non_printable
// looks at ('%', control bytes, DEL, 0xC2, 0xE2): both leave it as it is
// (0 says nothing: they may or may not change it).
ngx_int_t kwaf_text_plain(const u_char *data, size_t len);
// The walks over a text by one byte, sixteen or sixty-four at a time: each
// gives the same result, the functions above take the widest the CPU has.
// With a given one: remove_non_printable's work on data, returning the
// length kept, or len + 1 when the CPU lacks the walk; and the escape
// finders (which take a narrower walk then).
typedef enum { KWAF_SIMD_1, KWAF_SIMD_16, KWAF_SIMD_64 } kwaf_simd_e;
size_t kwaf_clean_text_as(kwaf_simd_e simd, u_char *data, size_t len);
ngx_int_t kwaf_url_escape_in_as(kwaf_simd_e simd, const u_char *data, size_t len);
size_t kwaf_utf16_first_as(kwaf_simd_e simd, const u_char *data, size_t len);
// kwaf_url_decode_text with the given walk; len + 1 when the CPU lacks it
size_t kwaf_url_decode_text_as(kwaf_simd_e simd, const u_char *data, size_t len, u_char *out);
// The n bytes at src XORed with the repeating four-byte key, written to dst
// (room for n bytes; not src) and cleaned there as remove_non_printable
// cleans them, in one pass. 0 when done: *len is the length kept, and
// *no_u16 is set when the text kept holds no \u00XX escape (0 says
// nothing). 1 when the text holds a URL escape, which is decoded before
// cleaning: dst holds it XORed back and uncleaned (*len = n). -1 when the
// text is too short for the pass to pay or the CPU lacks it: dst is
// untouched.
int kwaf_clean_keyed(u_char *dst, const u_char *src, size_t n, const u_char *key, size_t *len,
    int *no_u16);
// The offset of the first \u00XX escape that kwaf_utf16_decode decodes;
// len when there is none.
size_t kwaf_utf16_first(const u_char *data, size_t len);
// The text with its \u00XX escapes decoded, written to out (room for len
// bytes); returns the length written (five bytes less per escape).
size_t kwaf_utf16_decode_text(const u_char *data, size_t len, u_char *out);
// The bytes that a canonical base64 text (padding optional) of valid UTF-8
// stands for, written to out (room for len / 4 * 3 + 2 bytes); returns
// their number, or -1 for any other text.
ssize_t kwaf_base64_decode_text(const u_char *data, size_t len, u_char *out);
// A gRPC call's binary metadata: whether a header name ends in "-bin"
// (any case), and the bytes its value stands for, written to out (room
// for len bytes; NULL only judges the value): their number, or -1 for a
// value that is not base64.
ngx_int_t kwaf_bin_metadata_name(const u_char *name, size_t len);
ssize_t kwaf_bin_metadata_decode(const u_char *data, size_t len, u_char *out);

}

#endif
