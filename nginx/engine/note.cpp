// The request note published to "kwaf": the note and short forms of the
// serialised request. The analyzer exchange defines the full serialiser
// (with the analysis form) under the same name; this weak definition gives
// the verdict step its note in a build without it.
#include "kwaf_event.h"

#include <cstring>
#include <new>
#include <string>

namespace {

std::string b64(const u_char *data, size_t len)
{
    // Sizes the string to nginx's base64 bound, then trims it to the length the encoder reports.
    // For 5 input bytes the bound is ((5+2)/3)*4 = 8, and the output keeps all 8 characters.
    std::string out(ngx_base64_encoded_length(len), '\0');
    ngx_str_t src = { len, const_cast<u_char *>(data) };
    ngx_str_t dst = { 0, reinterpret_cast<u_char *>(&out[0]) };
    ngx_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

std::string b64(const ngx_str_t &s)
{
    // A null pointer or zero length gives an empty string without calling the encoder.
    return s.data && s.len ? b64(s.data, s.len) : std::string();
}

// JSON string content: a client's host or header bytes cannot end the string
std::string escaped(const u_char *p, size_t n, bool crlf_blank)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        u_char c = p[i];
        if (crlf_blank && (c == '\r' || c == '\n')) {
            c = ' ';
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back((char) c);
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back((char) c);
        }
    }
    return out;
}

std::string escaped(const ngx_str_t &s, bool crlf_blank = false)
{
    // A null data pointer gives an empty string even when len is nonzero.
    return s.data ? escaped(s.data, s.len, crlf_blank) : std::string();
}

ngx_str_t variable(ngx_http_request_t *r, ngx_int_t index)
{
    ngx_str_t v = { 0, NULL };
    // A negative index means no variable is set up. That case, and a request with no variables
    // array, both return {0, NULL}.
    if (index < 0 || r->variables == NULL) {
        return v;
    }
    ngx_http_variable_value_t *vv = ngx_http_get_indexed_variable(r, (ngx_uint_t) index);
    // Not-found and empty values both come back as {0, NULL}, so callers only need to test len or
    // data.
    if (vv && !vv->not_found && vv->len) {
        v.len = vv->len;
        v.data = vv->data;
    }
    return v;
}

std::string blocked_value(ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    bool note)
{
    ngx_str_t v = variable(r, mcf->final_var_block);
    bool lm = ctx->lm == 1 || ctx->score_lm == 1;
    // Forces "blocked" to 1 in KWAF_STATE_SCORE. It does the same in state 0 when lm_state is 1 or
    // 2 and either lm field equals exactly 1.
    bool one = ctx->state == KWAF_STATE_SCORE
               || (ctx->state == 0 && (ctx->lm_state == 1 || ctx->lm_state == 2) && lm);
    // For the note only, an unblocked request also reports 1 when lm_state is 1. It also does when
    // lm_state is 2, analyzers were skipped, and either lm field is nonzero.
    if (note && ctx->unblocked
        && (ctx->lm_state == 1
            || (ctx->lm_state == 2 && ctx->analyzers_skipped && (ctx->lm || ctx->score_lm))))
    {
        one = true;
    }
    if (one) {
        return "1";
    }
    if (v.len == 0) {
        return "0";   // an empty variable still gives a JSON value
    }
    // the variable's text is written bare: keep it a JSON number
    for (size_t i = 0; i < v.len; i++) {
        // Any non-digit, such as a sign or a space, yields "0". So "403" is kept as is, but "-1"
        // becomes "0".
        if (v.data[i] < '0' || v.data[i] > '9') {
            return "0";
        }
    }
    return std::string((const char *) v.data, v.len);
}

std::string lm_codes(kwaf_request_ctx_t *ctx)
{
    std::string out;
    const struct { int64_t flag; const char *code; } bans[] = {
        { ctx->bt_bruteforce, "7" }, { ctx->bt_malicious, "8" },
        { ctx->bt_flood, "9" }, { ctx->bt_ddos, "10" },
    };
    for (const auto &b : bans) {
        // A nonzero lm lists all four codes. Otherwise only the codes whose flag is set are
        // listed, in table order, joined by '|'. For example, flood and ddos alone give "9|10".
        if (ctx->lm || b.flag) {
            if (!out.empty()) {
                out.push_back('|');
            }
            out.append(b.code);
        }
    }
    return out;
}

std::string mz_value(kwaf_request_ctx_t *ctx)
{
    // Zones are reported only in states 0 and 1. Any other state, or no zone text, gives an empty
    // string.
    if ((ctx->state != 0 && ctx->state != 1) || ctx->block_zones.data == NULL) {
        return std::string();
    }
    std::string z((const char *) ctx->block_zones.data, ctx->block_zones.len);
    static const char mark[] = "$HEADERS_VAR:";
    size_t at;
    // Removes every occurrence of the marker before escaping, so "$HEADERS_VAR:host" becomes
    // "host". sizeof(mark) - 1 leaves out the terminating NUL.
    while ((at = z.find(mark)) != std::string::npos) {
        z.erase(at, sizeof(mark) - 1);
    }
    return escaped((const u_char *) z.data(), z.size(), false);
}

}  // namespace

extern "C" {

// Declared weak, so a strong definition of the same symbol replaces it at link time. On success it
// returns 0 with out pointing at the text in the ctx pool.
__attribute__((weak)) ngx_int_t kwaf_serial_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *out, ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip)
{
    // Cleared first so that every -1 return leaves out empty and null.
    out->len = 0;
    out->data = NULL;
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL || mcf == NULL) {
        return -1;
    }
    // Only a 7-byte type equal to "botgate" or "captcha" picks the short form. Any other type is
    // handled here only when form is 1.
    bool short_form = type_len == 7
                      && (ngx_strncmp(type, "botgate", 7) == 0
                          || ngx_strncmp(type, "captcha", 7) == 0);
    if (!short_form && form != 1) {
        return -1;   // the analysis form is the analyzer exchange's
    }

    std::string text;
    try {
        // The caller's ip is used when it has data. Otherwise the connection's address text is
        // used.
        ngx_str_t addr = ip && ip->data ? *ip : r->connection->addr_text;
        std::string ts = std::to_string((long long) r->start_sec);
        std::string rtype = escaped(type, type_len, false);
        text = "\n{";
        if (short_form) {
            text += "\"timestamp\":\"" + ts + "\",\"ip\":\"" + escaped(addr)
                    + "\",\"request_type\":\"" + rtype + "\"}";
        } else {
            ngx_str_t headers = { 0, NULL };
            std::string other;
            // The header text is inserted as put_headers produced it, with no escaping here. The
            // buffer is freed whether or not the call returned 0.
            if (put_headers(r, &headers, ctx, 0) == 0 && headers.data) {
                other.assign((const char *) headers.data, headers.len);
            }
            if (headers.data) {
                ngx_free(headers.data);
            }
            // TRACE and CONNECT requests send an empty body field.
            bool no_body = (r->method & (NGX_HTTP_TRACE)) != 0
                           || (r->method_name.len == 7
                               && ngx_strncmp(r->method_name.data, "CONNECT", 7) == 0);
            // The raw url and args are encoded only when their decoded forms are non-empty.
            // Otherwise the field is empty.
            ngx_str_t url = ctx->url_decoded.len ? ctx->uri_raw : ngx_str_t{0, NULL};
            ngx_str_t args = ctx->args_decoded.len ? ctx->args_raw : ngx_str_t{0, NULL};
            // The method comes from the main request whenever r->main is set.
            ngx_str_t main_method = r->main ? r->main->method_name : r->method_name;
            text += "\"blocked\":" + blocked_value(r, mcf, ctx, true);
            text += ",\"mz\":\"" + mz_value(ctx) + "\"";
            text += ",\"timestamp\":\"" + ts + "\"";
            text += ",\"request_id\":\"" + escaped(variable(r, mcf->request_id_var)) + "\"";
            text += ",\"ip\":\"" + escaped(addr) + "\"";
            text += ",\"vhost\":\"" + escaped(r->headers_in.server, true) + "\"";
            // The port is a quoted string when nonzero and JSON null when zero.
            text += ",\"port\":" + (ctx->port ? "\"" + std::to_string((long long) ctx->port) + "\""
                                              : std::string("null"));
            text += ",\"method\":\"" + escaped(main_method, true) + "\"";
            text += ",\"url\":\"" + b64(url) + "\"";
            text += ",\"args\":\"" + b64(args) + "\"";
            text += ",\"cookie\":\"" + b64(variable(r, mcf->cookie_var)) + "\"";
            text += ",\"ua\":\"" + b64(variable(r, mcf->ua_var)) + "\"";
            text += ",\"referer\":\"" + b64(variable(r, mcf->referer_var)) + "\"";
            text += ",\"other_headers\":\"" + other + "\"";
            text += ",\"body\":\"" + (no_body ? std::string() : b64(ctx->zeq_body)) + "\"";
            text += ",\"lm\":\"" + lm_codes(ctx) + "\"";
            text += ",\"request_type\":\"" + rtype + "\"}";
        }
    } catch (const std::bad_alloc &) {
        // A failure while building the text is logged with size 0, because the size that failed is
        // not known at this point.
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       (size_t) 0, "ex12");
        return -1;
    }

    u_char err = 0;
    // Allocates one byte more than the text. That extra byte is not counted in out->len.
    auto *p = static_cast<u_char *>(kwaf_pcalloc(text.size() + 1, &err, &ctx->pool));
    if (p == NULL) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       text.size() + 1, "ex12");
        return -1;
    }
    // The bytes are copied out because the std::string's storage is released when the function
    // returns.
    ngx_memcpy(p, text.data(), text.size());
    out->data = p;
    out->len = text.size();
    return 0;
}

}  // extern "C"
