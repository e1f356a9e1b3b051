// The decoders' plain forms: each step of the text algorithms done as it
// is described, position by position, with a fresh copy for every text and
// no looking ahead. They are what the engine's decoders (which skip what
// holds nothing to decode, work where the text lies and walk it once) must
// agree with, byte for byte.
//
// The kwaf_plain_* functions have the signatures of the engine's; a
// differential test binary links testlib/wrap/kwaf_decode_wrap.cpp with
// the engine's calls to them wrapped, so that kwaf_plain_decoding switches
// every caller in the engine to the plain forms.
#ifndef KWAF_PLAIN_DECODE_H
#define KWAF_PLAIN_DECODE_H

#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <string>
#include <vector>

// the texts alone
std::string kwaf_plain_url_decode(const std::string &in, bool *decoded);
std::string kwaf_plain_clean(std::string text);
std::string kwaf_plain_utf16_decode(const std::string &in, size_t *escapes);
// the decoded bytes of a canonical base64 text of valid UTF-8
bool kwaf_plain_base64_decode(const std::string &in, std::string *out);

// The text a re-inspection operation rebuilds from value (kind as for
// kwaf_reinspect_text; content_type empty: none), built as described:
// piece by piece, each piece copied and tested with the plain decoders and
// the configuration's base64 skip lists. False when the JSON expression
// does not compile.
bool kwaf_plain_reinspect_text(kwaf_main_conf_t *mcf, ngx_uint_t kind,
    const std::string &content_type, const std::string &value, std::string *text);

// A configuration without rules in `pool` whose base64 skip lists hold a
// value (the base64 text of "../../etc/passwd") and an expression that
// matches others (base64 texts of "<script" and "sleep").
kwaf_main_conf_t *kwaf_plain_skip_conf(ngx_pool_t *pool);

// kwaf_reinspect_text against kwaf_plain_reinspect_text for every kind and
// for the Content-Types that choose a BODY form: empty when all agree,
// else what differs.
std::string kwaf_plain_compare_reinspect(kwaf_main_conf_t *mcf, const std::string &value);

// Runs one text through the engine's text functions and their plain
// forms: url_decoder, remove_non_printable and kwaf_clean_needed,
// kwaf_utf16_first, kwaf_utf16_decode_text and kwaf_utf16_decode_pool,
// kwaf_base64_decode_text. Empty when all agree, else what differs.
std::string kwaf_plain_compare(const std::string &text);

// Texts that reach the cleaner's cases: the text with control bytes, C2 xx
// pairs and raw invisible forms (with their '%' prefixes) between its
// characters, in runs and alone.
std::vector<std::string> kwaf_plain_dirty_texts(const std::string &text);

extern "C" {

// true: the wrapped calls go to the forms below (tests switch it)
extern bool kwaf_plain_decoding;

u_char *kwaf_plain_url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool);
void kwaf_plain_remove_non_printable(ngx_http_request_t *r, ngx_str_t *text, ngx_uint_t flag);
// the plain path cleans (a copy of) every text
ngx_int_t kwaf_plain_clean_needed(const u_char *data, size_t len);
// the plain path decodes every text that may hold an escape at all
size_t kwaf_plain_utf16_first(const u_char *data, size_t len);
size_t kwaf_plain_utf16_decode_text(const u_char *data, size_t len, u_char *out);
ssize_t kwaf_plain_base64_decode_text(const u_char *data, size_t len, u_char *out);

}

#endif
