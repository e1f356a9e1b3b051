// What the analyzers receive of a gRPC call: the JSON line of the zeq
// analysis request (form 0) and of the request note (form 1), and the ICAP
// RESPMOD request that carries the message text as the response body.
//
// Text values are JSON-escaped: a header or variable with a quote or a
// control byte would otherwise end the string early and let the client
// write keys of its own into the line.
#include "kwaf_grpc.h"

#include "kwaf_engine.h"
#include "kwaf_ext.h"

#include <cstdio>
#include <string>

namespace {

// Every allocation failure here is logged through this with the size involved and a tag for the
// site, and the caller then returns NGX_ERROR.
void
alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

std::string
escaped(const u_char *p, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        u_char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof(u), "\\u%04x", c);
            out += u;
        } else {
            out += (char) c;
        }
    }
    return out;
}

std::string
escaped(const ngx_str_t &s)
{
    // A null data pointer gives an empty string, so an unset value adds nothing to the line.
    return s.data ? escaped(s.data, s.len) : std::string();
}

// CR and LF become blanks
std::string
flat(const ngx_str_t &s)
{
    // A null data pointer gives an empty string whatever len says.
    std::string out(s.data ? (const char *) s.data : "", s.data ? s.len : 0);
    for (char &c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

// Empty input gives empty output; the buffer is sized by ngx_base64_encoded_length and trimmed to
// the length ngx_encode_base64 wrote, e.g. 4 characters for 3 input bytes.
std::string
b64(const std::string &in)
{
    if (in.empty()) {
        return std::string();
    }
    std::string out(ngx_base64_encoded_length(in.size()), '\0');
    ngx_str_t src = { in.size(), (u_char *) in.data() };
    ngx_str_t dst = { 0, (u_char *) &out[0] };
    ngx_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

ngx_str_t
var_value(ngx_http_request_t *r, ngx_int_t index)
{
    ngx_str_t v = { 0, NULL };
    // A negative index means the variable is not configured, and the value is empty.
    if (index < 0) {
        return v;
    }
    ngx_http_variable_value_t *vv = ngx_http_get_flushed_variable(r, (ngx_uint_t) index);
    // Only a found and valid value is used; anything else gives the empty string.
    if (vv != NULL && !vv->not_found && vv->valid) {
        v.len = vv->len;
        v.data = vv->data;
    }
    return v;
}

// Digits only, with no sign: "42" passes, while "-1" and the empty string do not and are quoted
// instead.
bool
is_number(const ngx_str_t &v)
{
    if (v.len == 0) {
        return false;
    }
    for (size_t i = 0; i < v.len; i++) {
        if (v.data[i] < '0' || v.data[i] > '9') {
            return false;
        }
    }
    return true;
}

// Copies into ctx pool memory with one zeroed byte after the text, which len leaves out; on
// allocation failure it returns false and out is untouched.
bool
to_tracked(kwaf_request_ctx_t *ctx, const std::string &s, ngx_str_t *out)
{
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(s.size() + 1, &err, &ctx->pool));
    if (p == NULL) {
        return false;
    }
    ngx_memcpy(p, s.data(), s.size());
    out->len = s.size();
    out->data = p;
    return true;
}

// Lowercase hex with no prefix, as used for chunk sizes: 1024 gives "400".
std::string
hex(size_t n)
{
    char b[32];
    std::snprintf(b, sizeof(b), "%zx", n);
    return b;
}

}  // namespace

extern "C" {

ngx_int_t
kwaf_serial_grpc_data(ngx_str_t *text, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *out, ngx_uint_t form)
{
    // Cleared first so every error return leaves the output empty.
    out->len = 0;
    out->data = NULL;

    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL || mcf == NULL) {
        return NGX_ERROR;
    }

    std::string line;
    try {
        // blocked: a JSON value whatever the variable holds
        ngx_str_t bv = var_value(r, mcf->final_var_block);
        // Unset gives 0, "3" gives 3, and "yes" gives the quoted string "yes".
        std::string blocked = bv.len == 0 ? "0"
                              : is_number(bv) ? std::string((char *) bv.data, bv.len)
                              : "\"" + escaped(bv) + "\"";
        // A score state, or no state with lm_state 1 or 2 and lm or score_lm set, forces blocked
        // to 1 whatever the variable holds.
        if (ctx->state == KWAF_STATE_SCORE
            || (ctx->state == 0 && (ctx->lm_state == 1 || ctx->lm_state == 2)
                && (ctx->lm == 1 || ctx->score_lm == 1)))
        {
            blocked = "1";
        }
        // Applies to the request note only.
        if (form == 1
            && ((ctx->unblocked && ctx->lm_state == KWAF_STATE_SCORE)
                || (ctx->lm_state == KWAF_STATE_RULE && ctx->body_skip_put && (ctx->lm || ctx->score_lm))))
        {
            blocked = "1";
        }

        std::string mz;
        // Block zones are sent only in states 0 and 1, after del_headers_var handles the
        // "$HEADERS_VAR:" marker; the returned buffer is escaped and then freed to the pool.
        if ((ctx->state == 0 || ctx->state == 1) && ctx->block_zones.len) {
            u_char *clean = del_headers_var(r, ctx->block_zones.data, ctx->block_zones.len,
                                            "$HEADERS_VAR:", NULL);
            if (clean != NULL) {
                mz = escaped(clean, ngx_strlen(clean));
                u_char err = 0;
                kwaf_pfree(clean, &err, ctx->pool);
            }
        }

        ngx_str_t rid = var_value(r, mcf->request_id_var);
        ngx_str_t method = r->main->method_name;
        // The Host header is preferred over headers_in.server; CR and LF are flattened before the
        // value is escaped.
        std::string vhost = flat(r->headers_in.host ? r->headers_in.host->value
                                                    : r->headers_in.server);
        std::string mflat = flat(method);
        std::string url, args;
        // url and args are sent only when their decoded forms are non-empty; the raw text is
        // flattened and base64-encoded, so it needs no escaping.
        if (ctx->url_decoded.len && ctx->uri_raw.data) {
            url = b64(flat(ctx->uri_raw));
        }
        if (ctx->args_decoded.len && ctx->args_raw.data) {
            args = b64(flat(ctx->args_raw));
        }
        auto var_b64 = [&](ngx_int_t index) {
            ngx_str_t v = var_value(r, index);
            return b64(std::string(v.data ? (char *) v.data : "", v.len));
        };
        std::string other;
        ngx_str_t hdrs = { 0, NULL };
        // The header text from put_headers is escaped and then released with free(), not to the
        // pool.
        if (put_headers(r, &hdrs, ctx, 0) == 0 && hdrs.data) {
            other = escaped(hdrs);
            free(hdrs.data);
        }
        std::string body;
        // TRACE and CONNECT carry no body, checked by method flag and by name.
        bool no_body = (r->main->method & (NGX_HTTP_TRACE | NGX_HTTP_CONNECT))
                       || (method.len == 7 && ngx_strncmp(method.data, "CONNECT", 7) == 0);
        if (!no_body && text != NULL && text->len) {
            body = b64(std::string((char *) text->data, text->len));
        }
        // A port is sent as a quoted string, or as JSON null when it is zero.
        std::string port = ctx->port ? "\"" + std::to_string((long long) ctx->port) + "\""
                                     : "null";

        // The line starts with a newline and ends after a comma; the keys of each form then close
        // the object.
        line = "\n{\"blocked\":" + blocked
               + ",\"mz\":\"" + mz
               + "\",\"timestamp\":\"" + std::to_string((long long) r->start_sec)
               + "\",\"request_id\":\"" + escaped(rid)
               + "\",\"ip\":\"" + escaped(r->connection->addr_text)
               + "\",\"vhost\":\"" + escaped((u_char *) vhost.data(), vhost.size())
               + "\",\"port\":" + port
               + ",\"method\":\"" + escaped((u_char *) mflat.data(), mflat.size())
               + "\",\"url\":\"" + url
               + "\",\"args\":\"" + args
               + "\",\"cookie\":\"" + var_b64(mcf->cookie_var)
               + "\",\"ua\":\"" + var_b64(mcf->ua_var)
               + "\",\"referer\":\"" + var_b64(mcf->referer_var)
               + "\",\"other_headers\":\"" + other
               + "\",\"body\":\"" + body + "\",";

        if (form == 0) {
            ngx_str_t mr = { 0, NULL };
            // The rule list goes in as raw JSON, or null when it is empty.
            make_rule_list(r, mcf, ctx, &mr);
            line += "\"mr\":";
            line += mr.len ? std::string((char *) mr.data, mr.len) : "null";
            if (mr.data) {
                u_char err = 0;
                kwaf_pfree(mr.data, &err, ctx->pool);
            }
            line += ",\"request_type\":\"grpc\"}";
        } else {
            std::string codes;
            // Codes 7 to 10 stand for the four marks in order, with all four listed when lm is
            // set, joined by '|': flood alone gives "9", malicious and ddos give "8|10".
            const int64_t marks[] = { ctx->bt_bruteforce, ctx->bt_malicious, ctx->bt_flood,
                                      ctx->bt_ddos };
            for (int i = 0; i < 4; i++) {
                if (ctx->lm || marks[i]) {
                    if (!codes.empty()) {
                        codes += '|';
                    }
                    codes += std::to_string(7 + i);
                }
            }
            line += "\"lm\":\"" + codes + "\",\"request_type\":\"grpc\",\"status_code\":\"0\"}";
        }
    } catch (...) {
        // std::string throws on allocation failure; the size logged is what had been built so far.
        alloc_failed(mcf, r, line.size(), "wsnpr4");
        return NGX_ERROR;
    }

    if (!to_tracked(ctx, line, out)) {
        alloc_failed(mcf, r, line.size() + 1, "wsnpr4");
        return NGX_ERROR;
    }
    return NGX_OK;
}


ngx_int_t
kwaf_grpc_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *text,
    ngx_str_t *head, ngx_str_t *rest)
{
    head->len = rest->len = 0;
    head->data = rest->data = NULL;

    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    // No ICAP address configured means there is no request to build.
    if (ctx == NULL || mcf == NULL || mcf->icap_addr == NULL) {
        return NGX_ERROR;
    }

    size_t len = text ? text->len : 0;

    // unset: 1024; not a number: larger than any text
    size_t preview = 1024;
    if (mcf->icap_preview.len) {
        ngx_int_t n = ngx_atoi(mcf->icap_preview.data, mcf->icap_preview.len);
        preview = n == NGX_ERROR ? (size_t) -1 : (size_t) n;
    }
    // A 3000-byte text with preview 1024 gives plen 1024; a 500-byte text gives 500.
    size_t plen = len < preview ? len : preview;

    // The res-body offset is the size of this header block: for 3000 bytes it is 24, so the
    // request says res-body=24.
    std::string enc = "Content-Length: " + std::to_string(len) + "\r\n\r\n";
    ngx_url_t *u = mcf->icap_addr;

    std::string h;
    try {
        // The request URI is the ICAP address URL with the service path appended.
        h = "RESPMOD icap://" + std::string((char *) u->url.data, u->url.len)
            + std::string((char *) mcf->icap_service.data, mcf->icap_service.len)
            + " ICAP/1.0\r\n"
            + "Host: " + std::string((char *) u->host.data, u->host.len) + "\r\n"
            + "User-Agent: Kestrova WAF\r\n"
            + "Allow: 204\r\n"
            + "Preview: " + std::to_string(plen) + "\r\n"
            + "Encapsulated: res-hdr=0, res-body=" + std::to_string(enc.size()) + "\r\n"
            + "\r\n";
        // With text, head holds the response header block, the preview chunk and a last-chunk,
        // marked ieof when the whole text fits in the preview.
        if (len) {
            h += enc + hex(plen) + "\r\n" + std::string((char *) text->data, plen) + "\r\n"
                 + (plen == len ? "0; ieof\r\n\r\n" : "0\r\n\r\n");
        }
    } catch (...) {
        alloc_failed(mcf, r, h.size(), "ex27");
        return NGX_ERROR;
    }
    if (!to_tracked(ctx, h, head)) {
        alloc_failed(mcf, r, h.size() + 1, "ex27");
        return NGX_ERROR;
    }

    // The remainder follows as a single chunk and a last-chunk: 3000 bytes with preview 1024 give
    // "7b8" and 1976 bytes.
    if (len > plen) {
        std::string t;
        try {
            t = hex(len - plen) + "\r\n" + std::string((char *) text->data + plen, len - plen)
                + "\r\n0\r\n\r\n";
        } catch (...) {
            alloc_failed(mcf, r, len - plen, "ex30");
            return NGX_ERROR;
        }
        // If rest cannot be stored, head is freed too, so the caller gets either both parts or
        // neither.
        if (!to_tracked(ctx, t, rest)) {
            alloc_failed(mcf, r, t.size() + 1, "ex30");
            u_char err = 0;
            kwaf_pfree(head->data, &err, ctx->pool);
            head->len = 0;
            head->data = NULL;
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

}  // extern "C"
