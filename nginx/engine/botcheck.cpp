// Bot check, captcha and unban: the shared store of verified client
// addresses, the bot-check id and challenge page, step 6 of the request
// driver, the captcha redirect and the captcha service's unban command.
#include "kwaf_botcheck.h"
#include "kwaf_private.h"
#include "kwaf_event.h"
#include "rules_util.h"

extern "C" {
#include <ngx_md5.h>
#include <ngx_crypt.h>
}

#include <arpa/inet.h>

#include <array>
#include <string_view>

// botgate_type and captcha_type are the note types that publish_note sends: the first after a
// passed challenge, the second after an unban command marks an address.
ngx_str_t botgate_type = ngx_string("botgate");
ngx_str_t captcha_type = ngx_string("captcha");
ngx_str_t botgate_content_type = ngx_string("text/html");
// Placeholders that kwaf_prepare_botgate_output replaces in the configured challenge page, the
// method first and then the id.
ngx_str_t botgate_req_id_placeholder = ngx_string("%REQUEST_ID%");
ngx_str_t botgate_method_placeholder = ngx_string("%REQUEST_METHOD%");
// Stands in for the request URI when it is longer than 1024 bytes, so the captcha redirect target
// stays bounded.
ngx_str_t captcha_slash_url = ngx_string("/");
ngx_str_t location_str = ngx_string("Location");
// Static reply bodies: process_unban_body points its buffer straight at this storage without
// copying, so these texts must outlive the request.
ngx_str_t unban_success_body = ngx_string("{\"status\": \"success\"}");
ngx_str_t unban_error_body = ngx_string("{\"status\": \"error\"}");

namespace {

using kwaf_rules::eq_nocase;

// Static files and the like never get the challenge page (the list keeps
// its repeated entries).
constexpr std::array<std::string_view, 74> pass_suffixes = {
    ".7z", ".avi", ".bak", ".bmp", ".bz", ".bz2", ".cfg", ".conf", ".css", ".csv", ".dat",
    ".db", ".dll", ".doc", ".docx", ".exe", ".feed", ".fla", ".flv", ".gif", ".gz", ".ico",
    ".ini", ".jpeg", ".jpg", ".js", ".json", ".lck", ".log", ".mdb", ".exr", ".jp2", ".mid",
    ".mov", ".mp3", ".mp4", ".mpeg", ".mpg", ".orig", ".pdf", ".png", ".ppt", ".psd", ".bak",
    ".woff", ".woff2", ".text", ".rar", ".rss", ".rtf", ".sql", ".ods", ".odt", ".pgp", ".png",
    ".bmp", ".swf", ".tar", ".tgz", ".tif", ".tiff", ".ttf", ".txt", ".wav", ".wma", ".wmv",
    ".xls", ".xlsx", ".xml", ".xsl", ".zip", ".pptx", ".pub", ".svg",
};
// Matched only at the start of the URI and without regard to case; any URI under this prefix is
// treated as a pass URL.
constexpr std::string_view well_known = "/.well-known/";

// Reports a failed allocation of size bytes under the given tag, always with the fixed
// "error"/"os" category and error level.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size, const char *tag)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, log, size, tag);
}

// Null while no cycle exists, so the log calls below can run before the cycle is set up.
ngx_log_t *cycle_log()
{
    return ngx_cycle ? ngx_cycle->log : nullptr;
}

// Called whenever a node cannot be allocated in the shared address store: logs the limit and then
// calls ngx_plan_nginx_restart.
void store_full(kwaf_main_conf_t *mcf)
{
    kwaf_log_error("error", "botgate", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                   "Kestrova WAF: botgate module memory analysis limit reached. It is "
                   "recommended to increase the size of the kwaf_botgate_mem parameter");
    ngx_plan_nginx_restart();
}

// The shared tree header and the slab pool that guards it; both must be present before callers
// lock shpool->mutex, hence the bool conversion requires both.
struct Store {
    kwaf_botgate_sh_t *sh = nullptr;
    ngx_slab_pool_t *shpool = nullptr;
    explicit operator bool() const { return sh != nullptr && shpool != nullptr; }
};

// Yields an empty Store, which converts to false, when mcf is null or the zone has not been set up
// yet.
Store store_of(kwaf_main_conf_t *mcf)
{
    Store s;
    auto *zone = mcf ? static_cast<kwaf_zone_ctx_t *>(mcf->botgate_zone) : nullptr;
    if (zone && zone->sh && zone->shpool) {
        s.sh = static_cast<kwaf_botgate_sh_t *>(zone->sh);
        s.shpool = zone->shpool;
    }
    return s;
}

// The client's address bytes (4 for IPv4, 16 for IPv6) as the store key.
bool client_key(ngx_http_request_t *r, u_char buf[16], ngx_str_t *key, ngx_uint_t *family)
{
    const struct sockaddr *sa = r->connection ? r->connection->sockaddr : nullptr;
    if (sa == nullptr) {
        return false;
    }
    if (sa->sa_family == AF_INET) {
        ngx_memcpy(buf, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
        *key = { 4, buf };
    } else if (sa->sa_family == AF_INET6) {
        ngx_memcpy(buf, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, 16);
        *key = { 16, buf };
    } else {
        return false;
    }
    if (family) {
        *family = sa->sa_family;
    }
    return true;
}

// An address text as its store key.
bool text_key(size_t len, u_char *text, u_char buf[16], ngx_str_t *key)
{
    if (text == nullptr || len == 0) {
        return false;
    }
    in_addr_t a4 = ngx_inet_addr(text, len);
    if (a4 != INADDR_NONE) {
        ngx_memcpy(buf, &a4, 4);
        *key = { 4, buf };
        return true;
    }
#if (NGX_HAVE_INET6)
    if (ngx_inet6_addr(text, len, buf) == NGX_OK) {
        *key = { 16, buf };
        return true;
    }
#endif
    return false;
}

// Either the internal captcha location or the external captcha URL counts as configured.
bool captcha_configured(kwaf_main_conf_t *mcf)
{
    return mcf->captcha_location.len > 0 || mcf->captcha_url.len > 0;
}

// Either a plain unban token or its SHA-1 in hex counts as configured.
bool token_configured(kwaf_main_conf_t *mcf)
{
    return mcf->unban_token.len > 0 || mcf->unban_token_sha1.len > 0;
}

// Equal texts, compared without an early exit so the time taken does not
// tell how much of a secret was right.
bool secret_equal(const u_char *a, size_t alen, const u_char *b, size_t blen, bool nocase)
{
    // The length check does exit early, so only the contents, not the length, are compared in
    // constant time.
    if (alen != blen) {
        return false;
    }
    u_char diff = 0;
    for (size_t i = 0; i < alen; i++) {
        u_char x = nocase ? kwaf_rules::lower(a[i]) : a[i];
        u_char y = nocase ? kwaf_rules::lower(b[i]) : b[i];
        // Mismatches are ORed together instead of returned; with nocase, "ab" and "aB" both lower
        // to "ab" and leave diff at zero.
        diff |= (u_char) (x ^ y);
    }
    return diff == 0;
}

ngx_str_t server_name(ngx_http_request_t *r)
{
    // The host name as nginx parsed it from the request line or Host header; it may be empty.
    return r->headers_in.server;
}

// Own replies end here: the request is finalized once the handler that
// entered the engine has returned (from the posted requests), so nothing
// up the stack touches a freed request.
void finish_ok(ngx_http_request_t *r)
{
    ngx_http_finalize_request(r, NGX_OK);
}

void finish_error(ngx_http_request_t *r)
{
    ngx_http_finalize_request(r, NGX_ERROR);
}

// Reading is blocked, the right finalizer is installed as write handler and the request is posted,
// so ngx_http_run_posted_requests finalizes it later. NGX_DONE tells the caller the request is
// taken over.
ngx_int_t finish(ngx_http_request_t *r, ngx_int_t rc)
{
    r->read_event_handler = ngx_http_block_reading;
    r->write_event_handler = rc == NGX_ERROR ? finish_error : finish_ok;
    if (ngx_http_post_request(r, nullptr) != NGX_OK) {
        // If the request cannot be posted it is finalized at once, with the same NGX_ERROR or
        // NGX_OK choice.
        ngx_http_finalize_request(r, rc == NGX_ERROR ? NGX_ERROR : NGX_OK);
    }
    return NGX_DONE;
}

// Sends a reply of the engine's own: header, then the body buffer (may be
// empty), and finalizes the request.
ngx_int_t send_own_reply(ngx_http_request_t *r, ngx_buf_t *b)
{
    ngx_int_t rc = ngx_http_send_header(r);
    // Errors and codes above NGX_OK go back to the caller unfinalized, so the caller decides how
    // the request ends.
    if (rc == NGX_ERROR || rc > NGX_OK) {
        return rc;
    }
    if (r->header_only) {
        // a HEAD request: the reply is complete, the request must not go on
        return finish(r, rc);
    }
    b->last_buf = 1;
    b->last_in_chain = 1;
    // With an empty body the buffer only carries the last-buffer flags; marking it as memory would
    // claim bytes that are not there.
    b->memory = b->last > b->pos ? 1 : 0;
    ngx_chain_t out = { b, nullptr };
    rc = ngx_http_output_filter(r, &out);
    return finish(r, rc);
}

// The serialized note is sent only when serialization succeeded and produced bytes. It is freed
// whenever data was allocated, including when nothing was sent.
void publish_note(kwaf_main_conf_t *mcf, ngx_http_request_t *r, ngx_str_t *type, ngx_str_t *ip)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    ngx_str_t note = { 0, nullptr };
    if (kwaf_serial_data(r, mcf, &note, 1, type->len, type->data, ip) == 0 && note.len) {
        rmq_send(mcf, "kwaf", &note);
    }
    if (note.data && ctx) {
        u_char err = 0;
        kwaf_pfree(note.data, &err, ctx->pool);
    }
}

void close_record(kwaf_host_exchange_t *x)
{
    // State 2 marks the exchange as consumed; kwaf_step_botgate breaks out of its loop when it
    // sees this state.
    x->state = 2;
    if (x->connection) {
        ngx_close_connection(x->connection);
        x->connection = nullptr;
    }
}

// The base64 of a text into a block of the request's tracked pool.
bool b64_block(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t &in, ngx_str_t *out, const char *tag)
{
    // The encoded length plus one zeroed byte, so the result is NUL-terminated: 3 input bytes give
    // 4 characters in a 5-byte block, and empty input gives an empty but valid block.
    size_t size = ngx_base64_encoded_length(in.len) + 1;
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(size, &err, &ctx->pool));
    if (p == nullptr) {
        alloc_failed(mcf, r->connection->log, size, tag);
        return false;
    }
    out->data = p;
    ngx_str_t src = in;
    ngx_encode_base64(out, &src);
    return true;
}

}  // namespace

extern "C" {

// Returns 1 when the URI ends in a listed suffix, case-insensitively (so "/img/LOGO.PNG" passes),
// or when it starts with the well-known prefix; otherwise 0. A null URI never passes.
ngx_int_t check_botgate_pass_url(size_t len, u_char *uri)
{
    if (uri == nullptr) {
        return 0;
    }
    for (std::string_view s : pass_suffixes) {
        if (len >= s.size() && eq_nocase(uri + len - s.size(), (const u_char *) s.data(), s.size())) {
            return 1;
        }
    }
    // The prefix is 13 bytes, so both length tests come to the same thing: "/.well-known/" itself
    // passes, and shorter URIs never do.
    if (len > 12 && len >= well_known.size()
        && eq_nocase(uri, (const u_char *) well_known.data(), well_known.size()))
    {
        return 1;
    }
    return 0;
}

// Returns 1 when the client's address has an entry seen within KWAF_BOTGATE_VALID_S seconds. With
// captcha set to 1 the entry must also carry the captcha mark that set_ip_botgate_captcha writes;
// with 0, any fresh entry counts.
ngx_int_t check_ip_botgate(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *, ngx_http_request_t *r,
    ngx_uint_t captcha)
{
    Store s = store_of(mcf);
    u_char buf[16];
    ngx_str_t key;
    if (!s || r == nullptr || !client_key(r, buf, &key, nullptr)) {
        return 0;
    }
    time_t now = ngx_time();
    ngx_shmtx_lock(&s.shpool->mutex);
    u_char *data = find_botgate_ip(&s.sh->t.tree, &key);
    time_t last = 0;
    u_char mark = 0;
    // The fields are copied while the mutex is held, because another process may change or free
    // the node once it is released.
    if (data) {
        auto *n = KWAF_NODE(kwaf_botgate_node_t, data);
        last = n->last_seen;
        mark = n->node.data;
    }
    ngx_shmtx_unlock(&s.shpool->mutex);
    if (data == nullptr || now - last > KWAF_BOTGATE_VALID_S) {
        return 0;
    }
    return captcha == 1 && mark != 1 ? 0 : 1;
}

// Adds the client's address to the shared store. An allocation failure is reported through
// store_full instead of being returned.
void add_botgate_ip(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    u_char buf[16];
    ngx_str_t key;
    if (!store_of(mcf) || r == nullptr || !client_key(r, buf, &key, nullptr)) {
        return;
    }
    if (waf_botgate_ip_alloc_node(mcf, &key) == nullptr) {
        store_full(mcf);
    }
}

// Marks a text address as having passed the captcha, creating its node if needed. Returns 1 on
// success; 0 when the store is missing, the text is not an address, or the store is full.
ngx_int_t set_ip_botgate_captcha(kwaf_main_conf_t *mcf, size_t len, u_char *text)
{
    Store s = store_of(mcf);
    u_char buf[16];
    ngx_str_t key;
    if (!s || !text_key(len, text, buf, &key)) {
        return 0;
    }
    ngx_shmtx_lock(&s.shpool->mutex);
    u_char *data = find_botgate_ip(&s.sh->t.tree, &key);
    ngx_shmtx_unlock(&s.shpool->mutex);
    if (data == nullptr) {
        data = waf_botgate_ip_alloc_node(mcf, &key);
        if (data == nullptr) {
            store_full(mcf);
            return 0;
        }
    }
    // The mark and the timestamp are set under the mutex, so readers in check_ip_botgate see both
    // together. The refresh restarts the validity period.
    ngx_shmtx_lock(&s.shpool->mutex);
    auto *n = KWAF_NODE(kwaf_botgate_node_t, data);
    n->node.data = 1;
    n->last_seen = ngx_time();
    ngx_shmtx_unlock(&s.shpool->mutex);
    return 1;
}

void check_botgate_ip(kwaf_main_conf_t *mcf, ngx_http_request_t *r, uint64_t *out)
{
    // out is left untouched when there is no skip list, so callers must set it to 0 beforehand, as
    // kwaf_step_botgate does.
    if (mcf == nullptr || mcf->botgate_skip_ips == nullptr || out == nullptr) {
        return;
    }
    *out = 0;
    u_char buf[16];
    ngx_str_t key;
    ngx_uint_t family = 0;
    if (!client_key(r, buf, &key, &family)) {
        return;
    }
    ngx_str_t server = server_name(r);
    auto *e = static_cast<kwaf_ip_entry_t *>(mcf->botgate_skip_ips->elts);
    for (ngx_uint_t i = 0; i < mcf->botgate_skip_ips->nelts; i++) {
        // The first entry that matches both the address bytes and the family for this server name
        // wins.
        if (kwaf_ip_entry_match(&e[i], family, key.data, &server, true)) {
            *out = 1;
            return;
        }
    }
}

void kwaf_botgate_id_text(ngx_str_t *addr, time_t t, ngx_uint_t window, u_char *out)
{
    long long w = (long long) (t / KWAF_BOTGATE_WINDOW_S);
    if (window == 1) {
        w -= 1;
    } else if (window == 2) {
        w += 1;
    }
    u_char text[512];
    ngx_memzero(text, sizeof(text));
    // The buffer is zeroed and the write limited to 511 bytes, so a NUL always remains for the
    // ngx_strlen below.
    ngx_snprintf(text, sizeof(text) - 1, "%V_%L", addr, w);
    u_char digest[16];
    ngx_md5_t md5;
    ngx_md5_init(&md5);
    ngx_md5_update(&md5, text, ngx_strlen(text));
    ngx_md5_final(digest, &md5);
    ngx_hex_dump(out, digest, 16);
}

// Copies the current-window id into the request's tracked pool, with one spare zeroed byte.
// Returns 0 even when out is null, and -1 only if that copy cannot be allocated.
ngx_int_t kwaf_calculate_botgate_id(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *out, ngx_uint_t window)
{
    u_char id[KWAF_BOTGATE_ID_LEN];
    kwaf_botgate_id_text(&r->connection->addr_text, ngx_time(), window, id);
    if (out == nullptr) {
        return 0;
    }
    ngx_str_null(out);
    u_char err = 0;
    auto *p = ctx ? static_cast<u_char *>(kwaf_pcalloc(KWAF_BOTGATE_ID_LEN + 1, &err, &ctx->pool))
                  : nullptr;
    if (p == nullptr) {
        alloc_failed(r ? kwaf_get_mcf(r) : nullptr, r->connection->log, KWAF_BOTGATE_ID_LEN + 1,
                     "rp320");
        return -1;
    }
    ngx_memcpy(p, id, KWAF_BOTGATE_ID_LEN);
    *out = { KWAF_BOTGATE_ID_LEN, p };
    return 0;
}

void kwaf_prepare_botgate_output(ngx_buf_t *b, kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    ngx_str_t id = { 0, nullptr };
    if (ctx) {
        kwaf_calculate_botgate_id(ctx, r, &id, 0);
    }

    // 257 spare bytes let the placeholders grow. If the allocation fails, b is left as the caller
    // made it, so the page is sent with an empty body.
    size_t cap = mcf->botgate_page.len + 257;
    auto *p = static_cast<u_char *>(ngx_pcalloc(r->pool, cap));
    if (p == nullptr) {
        alloc_failed(mcf, r->connection->log, cap, "rp303");
    } else {
        size_t len = mcf->botgate_page.len;
        if (len) {
            ngx_memcpy(p, mcf->botgate_page.data, len);
        }
        // Each placeholder is replaced from the page's start until none is
        // left in the page but its last byte; growth stops at the spare room.
        auto replace_all = [&](const ngx_str_t &ph, const ngx_str_t &with) {
            for (;;) {
                if (len < 2 || ph.len == 0) {
                    return;
                }
                // The search leaves out the page's last byte, so a placeholder ending exactly at
                // the end of the page is never replaced.
                std::string_view page((const char *) p, len - 1);
                size_t pos = page.find(std::string_view((const char *) ph.data, ph.len));
                if (pos == std::string_view::npos) {
                    return;
                }
                u_char *at = p + pos;
                // A replacement that would pass cap - 1 stops all further replacing of this
                // placeholder, and the rest keep their literal text.
                if (with.len > ph.len && len + (with.len - ph.len) > cap - 1) {
                    return;
                }
                size_t tail = len - (size_t) (at - p) - ph.len;
                ngx_memmove(at + with.len, at + ph.len, tail);
                if (with.len) {
                    ngx_memcpy(at, with.data, with.len);
                }
                // For example, "A%REQUEST_METHOD%B" (18 bytes) with GET becomes "AGETB": 18 - 16 +
                // 3 = 5. The zeroed tail of the block keeps the page NUL-terminated after each
                // step.
                len = len - ph.len + with.len;
                p[len] = '\0';
            }
        };
        replace_all(botgate_method_placeholder, r->method_name);
        replace_all(botgate_req_id_placeholder, id);
        b->start = b->pos = p;
        b->end = b->last = p + len;
    }
    // The id has been copied into the page by now, so its tracked block can be freed.
    if (id.data && ctx) {
        u_char err = 0;
        kwaf_pfree(id.data, &err, ctx->pool);
    }
}

ngx_int_t kwaf_captcha_redirect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr) {
        return NGX_ERROR;
    }
    // Returns 403 when captcha is not configured; every other failure returns NGX_ERROR.
    if (!captcha_configured(mcf)) {
        // nowhere to send the client: the ban stands
        return NGX_HTTP_FORBIDDEN;
    }

    ngx_str_t scheme = { 0, (u_char *) "" };
    if (mcf->scheme_var >= 0) {
        ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, (ngx_uint_t) mcf->scheme_var);
        if (v && !v->not_found && v->valid) {
            if (v->len == 5) {
                ngx_str_set(&scheme, "https://");
            } else {
                ngx_str_set(&scheme, "http://");
            }
        }
    }

    ngx_str_t uri = r->uri.len > 1024 ? captcha_slash_url : r->uri;
    ngx_str_t server = server_name(r);
    ngx_str_t e_uri{}, e_args{}, e_server{}, e_addr{}, e_scheme{}, e_uuid{};
    bool ext = mcf->captcha_url.len > 0;
    // Frees every block that b64_block created. It runs on each exit once the blocks exist, and
    // only after their text has been copied into the target.
    auto release = [&]() {
        u_char err = 0;
        for (ngx_str_t *s : { &e_uri, &e_args, &e_server, &e_addr, &e_scheme, &e_uuid }) {
            if (s->data) {
                kwaf_pfree(s->data, &err, ctx->pool);
            }
        }
    };
    // Every part is base64-encoded so its bytes cannot break the query string. The uuid is needed
    // only by the external captcha service.
    if (!b64_block(mcf, ctx, r, uri, &e_uri, "rp60")
        || !b64_block(mcf, ctx, r, r->args, &e_args, "rp61")
        || !b64_block(mcf, ctx, r, server, &e_server, "rp63")
        || !b64_block(mcf, ctx, r, r->connection->addr_text, &e_addr, "rp64")
        || !b64_block(mcf, ctx, r, scheme, &e_scheme, "rp319")
        || (ext && !b64_block(mcf, ctx, r, mcf->captcha_uuid, &e_uuid, "rp102")))
    {
        release();
        return NGX_ERROR;
    }

    // finished is set before the final variables are flushed, so their next evaluation sees the
    // request as finished. own_reply then marks the reply as the engine's own.
    auto own = [&]() {
        ctx->finished = 1;
        for (ngx_int_t index : { mcf->final_var_block, mcf->final_var }) {
            if (index >= 0) {
                ngx_http_get_flushed_variable(r, (ngx_uint_t) index);
            }
        }
        ctx->own_reply = 1;
    };

    if (ext) {
        // sizeof minus 1 leaves out the literal's NUL. The allocation below adds it back, so *end
        // always lands inside the block.
        size_t len = mcf->captcha_url.len + sizeof("?schema=&vhost=&ip=&uuid=&url=") - 1
                     + e_scheme.len + e_server.len + e_addr.len + e_uuid.len + e_uri.len;
        auto *loc = static_cast<u_char *>(ngx_pnalloc(r->pool, len + 1));
        if (loc == nullptr) {
            alloc_failed(mcf, r->connection->log, len + 1, "rp62");
            release();
            return NGX_ERROR;
        }
        u_char *end = ngx_snprintf(loc, len, "%V?schema=%V&vhost=%V&ip=%V&uuid=%V&url=%V",
                                   &mcf->captcha_url, &e_scheme, &e_server, &e_addr, &e_uuid,
                                   &e_uri);
        *end = '\0';
        release();
        own();

        // An existing Location header gets hash 0, which makes the header filter skip it, so only
        // the pushed header is sent.
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = nullptr;
        }
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_out.headers));
        if (h == nullptr) {
            alloc_failed(mcf, r->connection->log, 512, "rp103");
            return NGX_ERROR;
        }
        h->hash = 1;
        h->key = location_str;
        h->value = { (size_t) (end - loc), loc };
        h->lowcase_key = (u_char *) "location";
        // A bodiless 302 to the external service; finish then takes over the request, as in
        // send_own_reply.
        r->headers_out.status = NGX_HTTP_MOVED_TEMPORARILY;
        r->headers_out.content_length_n = 0;
        r->header_only = 1;
        ngx_int_t rc = ngx_http_send_header(r);
        if (rc == NGX_ERROR || rc > NGX_OK) {
            return rc;
        }
        return finish(r, rc);
    }

    // The internal location gets the original arguments base64-encoded as well, but no uuid.
    size_t len = sizeof("schema=&vhost=&ip=&url=&args=") - 1 + e_scheme.len + e_server.len
                 + e_addr.len + e_uri.len + e_args.len;
    auto *a = static_cast<u_char *>(ngx_pnalloc(r->pool, len));
    if (a == nullptr) {
        alloc_failed(mcf, r->connection->log, len, "rp62");
        release();
        return NGX_ERROR;
    }
    ngx_str_t args = { 0, a };
    args.len = (size_t) (ngx_snprintf(a, len, "schema=%V&vhost=%V&ip=%V&url=%V&args=%V", &e_scheme,
                                      &e_server, &e_addr, &e_uri, &e_args) - a);
    release();
    own();
    (void) ngx_http_internal_redirect(r, &mcf->captcha_location, &args);
    ngx_http_finalize_request(r, NGX_DONE);
    return NGX_DONE;
}

// ---- crawler check ----------------------------------------------------------------
//
// The reverse lookup (and the forward lookup that confirms it) runs on
// nginx's resolver, never in the worker's way: a client seen for the first
// time starts the lookups and is not yet a verified crawler; its later
// requests read the outcome from this worker's table. Without a `resolver`
// in the configuration no lookup is made.

}  // extern "C"

namespace {

// Confirmed names are reused for an hour, failures are retried after five minutes, and each DNS
// lookup may take up to five seconds.
constexpr ngx_uint_t crawler_slots = KWAF_CRAWLER_SLOTS;
constexpr time_t crawler_ttl_s = 3600;
constexpr time_t crawler_retry_s = 300;
constexpr ngx_msec_t crawler_lookup_ms = 5000;

// Kept in each table slot: PENDING while a lookup is in flight, CONFIRMED when the reverse and
// forward lookups agree, FAILED otherwise.
enum { LOOKUP_PENDING, LOOKUP_CONFIRMED, LOOKUP_FAILED };

// the worker's table of lookups, in the engine's record of the configuration
using CrawlerLookup = kwaf_crawler_lookup_t;

// Scans the table for the key. A stale result returns null, so the caller starts a new lookup; a
// pending lookup counts as stale only after crawler_ttl_s.
CrawlerLookup *crawler_find(kwaf_engine_conf_t *ec, const ngx_str_t &key)
{
    time_t now = ngx_time();
    for (CrawlerLookup &e : ec->crawlers) {
        if (e.key_len == key.len && ngx_memcmp(e.key, key.data, key.len) == 0) {
            time_t age = now - e.when;
            bool stale = e.state == LOOKUP_CONFIRMED ? age > crawler_ttl_s
                       : e.state == LOOKUP_FAILED ? age > crawler_retry_s
                       : age > crawler_ttl_s;
            return stale ? nullptr : &e;
        }
    }
    return nullptr;
}

// The family must agree with the key length, so an IPv4 answer is never compared with an IPv6 key.
bool same_address(const struct sockaddr *a, const CrawlerLookup &e)
{
    if (a->sa_family == AF_INET && e.key_len == 4) {
        return ngx_memcmp(&reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr, e.key, 4) == 0;
    }
    if (a->sa_family == AF_INET6 && e.key_len == 16) {
        return ngx_memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr, e.key, 16) == 0;
    }
    return false;
}

void crawler_forward_done(ngx_resolver_ctx_t *rctx)
{
    auto *e = static_cast<CrawlerLookup *>(rctx->data);
    // FAILED unless one of the forward answers equals the client's address. when is refreshed
    // either way, so a confirmation lasts crawler_ttl_s from now.
    e->state = LOOKUP_FAILED;
    if (rctx->state == NGX_OK) {
        for (ngx_uint_t i = 0; i < rctx->naddrs; i++) {
            if (same_address(rctx->addrs[i].sockaddr, *e)) {
                e->state = LOOKUP_CONFIRMED;
                break;
            }
        }
    }
    e->when = ngx_time();
    ngx_resolve_name_done(rctx);
}

void crawler_reverse_done(ngx_resolver_ctx_t *rctx)
{
    auto *e = static_cast<CrawlerLookup *>(rctx->data);
    e->state = LOOKUP_FAILED;
    e->when = ngx_time();
    // The name must fit in e->name with a byte to spare; an empty or overlong name fails the
    // check.
    bool ok = rctx->state == NGX_OK && rctx->name.len > 0 && rctx->name.len < sizeof(e->name);
    if (ok) {
        ngx_memcpy(e->name, rctx->name.data, rctx->name.len);
        e->name_len = rctx->name.len;
    }
    // The name was already copied into the slot, because the resolver context and its name are
    // released here.
    ngx_resolve_addr_done(rctx);
    if (!ok) {
        return;
    }
    // the name must lead back to the client's address
    ngx_resolver_ctx_t *f = ngx_resolve_start(e->resolver, nullptr);
    // If the forward lookup cannot start, the slot stays FAILED and is retried after
    // crawler_retry_s.
    if (f == nullptr || f == NGX_NO_RESOLVER) {
        return;
    }
    e->state = LOOKUP_PENDING;
    f->name = { e->name_len, e->name };
    f->handler = crawler_forward_done;
    f->data = e;
    f->timeout = crawler_lookup_ms;
    if (ngx_resolve_name(f) != NGX_OK) {
        e->state = LOOKUP_FAILED;
    }
}

void crawler_lookup_start(kwaf_engine_conf_t *ec, ngx_http_request_t *r, const ngx_str_t &key)
{
    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_get_module_loc_conf(r, ngx_http_core_module));
    // There is nothing to do without a resolver in the location's configuration, or when the peer
    // address would not fit in the slot's sockaddr storage.
    if (clcf == nullptr || clcf->resolver == nullptr
        || r->connection->socklen > (socklen_t) sizeof(struct sockaddr_storage))
    {
        return;
    }
    // the oldest slot makes room; a slot still waiting for its answer is
    // left alone (the resolver holds it)
    CrawlerLookup *e = nullptr;
    // Searches round-robin from crawler_next. With 4 slots and crawler_next 2, if slot 2 is
    // pending and fresh and slot 3 is free, slot 3 is used and crawler_next becomes 0. If every
    // slot is fresh and pending, no lookup starts.
    for (ngx_uint_t i = 0; i < crawler_slots; i++) {
        CrawlerLookup &c = ec->crawlers[(ec->crawler_next + i) % crawler_slots];
        if (c.key_len == 0 || c.state != LOOKUP_PENDING || ngx_time() - c.when > crawler_ttl_s) {
            e = &c;
            ec->crawler_next = (ec->crawler_next + i + 1) % crawler_slots;
            break;
        }
    }
    if (e == nullptr) {
        return;
    }
    ngx_resolver_ctx_t *rctx = ngx_resolve_start(clcf->resolver, nullptr);
    if (rctx == nullptr || rctx == NGX_NO_RESOLVER) {
        return;
    }
    // The slot is reset only after a resolver context exists, so a failed start leaves the old
    // result in place.
    ngx_memzero(e, sizeof(*e));
    ngx_memcpy(&e->sa, r->connection->sockaddr, r->connection->socklen);
    e->socklen = r->connection->socklen;
    ngx_memcpy(e->key, key.data, key.len);
    e->key_len = key.len;
    e->state = LOOKUP_PENDING;
    e->when = ngx_time();
    e->resolver = clcf->resolver;
    // The resolver reads the address from the slot's own storage, which outlives the request that
    // started the lookup.
    rctx->addr.sockaddr = reinterpret_cast<struct sockaddr *>(&e->sa);
    rctx->addr.socklen = e->socklen;
    rctx->handler = crawler_reverse_done;
    rctx->data = e;
    rctx->timeout = crawler_lookup_ms;
    if (ngx_resolve_addr(rctx) != NGX_OK) {
        e->state = LOOKUP_FAILED;
    }
}

}  // namespace

extern "C" {

ngx_int_t kwaf_crawler_domain_match(ngx_str_t *name, ngx_str_t *domain)
{
    // A domain matches when it is a whole-label suffix of the name, compared without regard to
    // case: "a.example.com" matches "example.com", "badexample.com" does not, and equal names
    // match.
    if (name == nullptr || domain == nullptr || domain->len == 0 || domain->len > name->len) {
        return 0;
    }
    size_t n = name->len, d = domain->len;
    if (d < n && name->data[n - d - 1] != '.') {
        return 0;
    }
    return eq_nocase(name->data + n - d, domain->data, d) ? 1 : 0;
}

// Always returns 0. Its only effect is setting ctx->verified_bot for a user agent that matches
// some bot entry and whose address reverse-resolves to one of that entry's domains, with a forward
// lookup that confirms it.
ngx_int_t check_bot(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr || mcf->bot_ua_list == nullptr
        || mcf->bot_ua_list->nelts == 0 || r->headers_in.user_agent == nullptr || ctx->allowed)
    {
        return 0;
    }
    ngx_str_t ua = r->headers_in.user_agent->value;
    auto *bots = static_cast<kwaf_bot_entry_t *>(mcf->bot_ua_list->elts);
    bool any = false;
    for (ngx_uint_t i = 0; i < mcf->bot_ua_list->nelts && !any; i++) {
        any = get_str_entry(&ua, &bots[i].ua_pattern, nullptr, 0) == NGX_OK;
    }
    u_char buf[16];
    ngx_str_t key;
    kwaf_engine_conf_t *ec = any ? kwaf_engine_conf() : nullptr;
    if (ec == nullptr || !client_key(r, buf, &key, nullptr)) {
        return 0;
    }
    // The first request from an unknown address only starts the lookups; it is never verified.
    CrawlerLookup *e = crawler_find(ec, key);
    if (e == nullptr) {
        crawler_lookup_start(ec, r, key);
        return 0;
    }
    if (e->state != LOOKUP_CONFIRMED) {
        return 0;
    }
    ngx_str_t name = { e->name_len, e->name };
    // Only the entries whose user-agent pattern matches are checked, so a name counts only for the
    // domains of a bot the user agent claims.
    for (ngx_uint_t i = 0; i < mcf->bot_ua_list->nelts; i++) {
        if (get_str_entry(&ua, &bots[i].ua_pattern, nullptr, 0) != NGX_OK || bots[i].domains == nullptr) {
            continue;
        }
        auto *d = static_cast<ngx_str_t *>(bots[i].domains->elts);
        for (ngx_uint_t k = 0; k < bots[i].domains->nelts; k++) {
            if (kwaf_crawler_domain_match(&name, &d[k])) {
                ctx->verified_bot = 1;
                return 0;
            }
        }
    }
    return 0;
}

// ---- unban command ---------------------------------------------------------------

ngx_int_t extract_unban_header_and_body(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, ngx_str_t *out)
{
    // Collects the unban request's body into one NUL-terminated block. Returns 0 with out set, or
    // -1; every refusal after the first check clears unban_req, so the request is not treated as
    // an unban command again.
    if (ctx == nullptr || out == nullptr || ctx->unban_req == 0) {
        return -1;
    }
    auto refuse = [&]() {
        ctx->unban_req = 0;
        return (ngx_int_t) -1;
    };
    if (mcf == nullptr || !captcha_configured(mcf)) {
        return refuse();
    }
    ngx_http_request_body_t *rb = r->request_body;
    if (rb == nullptr || rb->bufs == nullptr) {
        return refuse();
    }
    // A body spooled to a temporary file is refused only when block_file_body is set; otherwise
    // its file-backed buffers are skipped below.
    if (rb->temp_file && mcf->block_file_body) {
        return refuse();
    }
    // A missing content length (-1) or one above KWAF_UNBAN_BODY_MAX is refused before any bytes
    // are counted.
    off_t cl = r->headers_in.content_length_n;
    if (cl < 0 || cl > KWAF_UNBAN_BODY_MAX) {
        return refuse();
    }
    size_t total = 0;
    for (ngx_chain_t *cl_ = rb->bufs; cl_; cl_ = cl_->next) {
        ngx_buf_t *b = cl_->buf;
        if (b && !b->in_file && b->last > b->pos) {
            total += (size_t) (b->last - b->pos);
        }
    }
    // With cl_check set, the in-memory bytes must equal the declared length, which also rejects a
    // body that was partly spooled to file.
    if (mcf->cl_check && (off_t) total != cl) {
        return refuse();
    }
    if (total > KWAF_UNBAN_BODY_MAX) {
        return refuse();
    }
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_palloc(total + 1, &err, &ctx->pool));
    if (p == nullptr) {
        alloc_failed(mcf, r->connection->log, total + 1, "rp247");
        return refuse();
    }
    u_char *w = p;
    for (ngx_chain_t *c = rb->bufs; c; c = c->next) {
        ngx_buf_t *b = c->buf;
        if (b && !b->in_file && b->last > b->pos) {
            w = ngx_cpymem(w, b->pos, b->last - b->pos);
        }
    }
    *w = '\0';
    *out = { total, p };
    return 0;
}

// Returns 0 when the token is valid, the address was unbanned and any captcha mark was set;
// otherwise -1. The token comes from the JSON field "token" and is released with free().
ngx_int_t header_unban_handler(ngx_str_t *body, kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    if (body == nullptr || mcf == nullptr || r == nullptr || !token_configured(mcf)) {
        return -1;
    }
    ngx_str_t token = { 0, nullptr };
    if (get_json(body, "token", &token) != 0 || token.data == nullptr) {
        return -1;
    }
    bool ok;
    if (mcf->unban_token_sha1.len) {
        ok = false;
        // The hashed path accepts tokens of at most 99 bytes with no embedded NUL, which the
        // ngx_strlen check rejects because ngx_crypt takes a NUL-terminated key.
        if (token.len <= 99) {
            u_char key[100];
            ngx_memzero(key, sizeof(key));
            ngx_memcpy(key, token.data, token.len);
            u_char *enc = nullptr;
            if (ngx_strlen(key) == token.len
                && ngx_crypt(r->pool, key, (u_char *) "{SHA}", &enc) == NGX_OK && enc
                && ngx_strlen(enc) > 5)
            {
                // ngx_crypt's "{SHA}" result is that 5-byte prefix followed by base64. The part
                // after it is decoded and hex-dumped, then compared with the configured hex
                // without regard to case.
                ngx_str_t src = { ngx_strlen(enc) - 5, enc + 5 };
                u_char raw[64];
                ngx_str_t dst = { 0, raw };
                if (src.len <= ngx_base64_encoded_length(sizeof(raw))
                    && ngx_decode_base64(&dst, &src) == NGX_OK)
                {
                    u_char hex[128];
                    u_char *e = ngx_hex_dump(hex, raw, dst.len);
                    ok = secret_equal(hex, (size_t) (e - hex), mcf->unban_token_sha1.data,
                                      mcf->unban_token_sha1.len, true);
                }
            }
        }
    } else {
        // Without a configured SHA-1, the token is compared byte for byte, with case mattering.
        ok = secret_equal(token.data, token.len, mcf->unban_token.data, mcf->unban_token.len,
                          false);
    }
    free(token.data);
    if (!ok) {
        return -1;
    }

    ngx_str_t addr = { 0, nullptr };
    if (get_json_d(body->len, body->data, "delete_banned_ip", &addr) != 0 || addr.data == nullptr) {
        return -1;
    }
    kwaf_delete_banned_ip(&addr, &shm_var, mcf);

    // Only IPv4 clients are logged with their octets; any other family is logged as 0.0.0.0.
    u_char b[4] = { 0, 0, 0, 0 };
    const struct sockaddr *sa = r->connection->sockaddr;
    if (sa && sa->sa_family == AF_INET) {
        ngx_memcpy(b, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
    }
    kwaf_log_error("info", "misc", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                   "Kestrova WAF CAPTCHA: executed command \"%s\" parameter \"%V\" from client "
                   "%d.%d.%d.%d", "delete_banned_ip", &addr, b[0], b[1], b[2], b[3]);

    ngx_int_t rc = 0;
    // When captcha URLs are configured, the unbanned address is also marked as captcha-passed, so
    // it is not redirected to the captcha again. A failure to mark it fails the whole command.
    if (mcf->botgate_captcha_urls && set_ip_botgate_captcha(mcf, addr.len, addr.data) == 0) {
        rc = -1;
    }
    if (rc == 0) {
        publish_note(mcf, r, &captcha_type, &addr);
    }
    free(addr.data);
    return rc;
}

ngx_int_t process_unban_body(kwaf_main_conf_t *mcf, ngx_http_request_t *r, ngx_str_t *body)
{
    auto *b = static_cast<ngx_buf_t *>(ngx_pcalloc(r->pool, sizeof(ngx_buf_t)));
    if (b == nullptr) {
        alloc_failed(mcf, r->connection->log, sizeof(ngx_buf_t), "rp246");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    // The status is 200 even for a rejected command; only the JSON body tells success from error.
    r->headers_out.status = NGX_HTTP_OK;
    ngx_str_t *reply = &unban_success_body;
    if (header_unban_handler(body, mcf, r) != 0) {
        kwaf_log_error("error", "misc", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                       "Kestrova WAF CAPTCHA: incorrect token received from %V",
                       &r->connection->addr_text);
        reply = &unban_error_body;
    }
    r->headers_out.content_length_n = (off_t) reply->len;
    b->pos = b->start = reply->data;
    b->last = b->end = reply->data + reply->len;
    return send_own_reply(r, b);
}

// ---- step 6 of the request driver ------------------------------------------------

ngx_int_t kwaf_step_botgate(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    // Pass URLs are judged on the decoded URL, so an encoded suffix cannot hide a static file.
    bool pass_url = check_botgate_pass_url(ctx->url_decoded.len, ctx->url_decoded.data) == 1;
    bool verified = check_ip_botgate(mcf, ctx, r, 0) == 1;

    // Host exchanges are driven only while the client is unverified and no other lookup for this
    // request is pending; an exchange in flight makes the request wait.
    if (!verified && !ctx->pending && !ctx->geo_pending) {
        if (ctx->botgate_pending) {
            return kwaf_request_wait(r);
        }
        // At most two rounds, so an answer that arrives at once in the first round is handled in
        // the second. Pass URLs skip the exchange entirely.
        for (int round = 0; !pass_url && round < 2; round++) {
            kwaf_host_exchange_t *x = ctx->botgate_req;
            if (x && x->state == 2) {
                break;                          // consumed by an earlier round
            }
            if (x && ctx->botgate_passed == 1) {
                add_botgate_ip(mcf, r);
                publish_note(mcf, r, &botgate_type, nullptr);
                close_record(x);
                kwaf_request_resume(r);     // the request may have waited for the answer
                break;
            }
            // After KWAF_BOTGATE_TRIES failed answers the client is counted as passed and stored
            // as verified, and the error is logged.
            if (x && x->retry) {
                if (x->tries >= KWAF_BOTGATE_TRIES) {
                    ctx->botgate_passed = 1;
                    add_botgate_ip(mcf, r);
                    publish_note(mcf, r, &botgate_type, nullptr);
                    kwaf_log_error("error", "botgate", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                                   "Kestrova WAF: incorrect response received from Kestrova AI "
                                   "ZEQ while processing botgate verification data for request %V",
                                   &ctx->request_id);
                    close_record(x);
                    ctx->botgate_pending = 0;
                    kwaf_request_resume(r);
                    break;
                }
                // a half-second pause as a timer, then the host repeats
                ngx_time_update();
                ngx_msec_t now = ngx_current_msec;
                kwaf_engine_req_t *q = kwaf_engine_req(r);
                if (q == nullptr) {
                    alloc_failed(mcf, r->connection->log, sizeof(kwaf_engine_req_t), "rpx1");
                    return NGX_ERROR;
                }
                // The deadline lives in the per-request engine record, so re-entries after the
                // timer keep it. For example, with the deadline at 1500 and now at 1200, the timer
                // is rearmed for 300 ms; the signed difference copes with the millisecond counter
                // wrapping.
                if (q->botgate_repeat_at == 0) {
                    q->botgate_repeat_at = now + KWAF_BOTGATE_REPEAT_MS;
                }
                if ((ngx_msec_int_t) (q->botgate_repeat_at - now) > 0) {
                    kwaf_rearm_request_timer(r->connection->write, q->botgate_repeat_at - now);
                    return kwaf_request_wait(r);
                }
                // The deadline is cleared before resending, so the next retry gets a fresh pause.
                q->botgate_repeat_at = 0;
                x->retry = 0;
                ngx_zeq_send_botgate_request(mcf, r, nullptr, nullptr, nullptr);
                if (ctx->botgate_pending) {
                    return kwaf_request_wait(r);
                }
                continue;                       // answered at once
            }
            if (x && x->state == 1) {
                // a negative verdict: the client stays unverified
                close_record(x);
                kwaf_request_resume(r);
                break;
            }
            // With no exchange yet and challenge data posted, the id header must have the id's
            // length and, if a regex is configured, match it.
            if (x == nullptr && ctx->botgate_data.len) {
                ngx_str_t &hdr = ctx->botgate_hdr;
                bool well_formed = hdr.len == KWAF_BOTGATE_ID_LEN;
                if (well_formed && mcf->botgate_id_regex && mcf->botgate_id_regex->regex) {
                    int caps[30];
                    well_formed = kwaf_regex_exec(mcf->botgate_id_regex->regex, &hdr, caps, 30) >= 1;
                }
                if (!well_formed) {
                    kwaf_log_error("error", "botgate", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                                   "Kestrova WAF: invalid botgate id header received for "
                                   "request %V", &ctx->request_id);
                    break;
                }
                bool match = false;
                // The current, previous and next windows are all accepted, so a page served in
                // window 5 and answered in window 6 still matches through the previous window.
                for (ngx_uint_t w : { 0u, 1u, 2u }) {
                    u_char id[KWAF_BOTGATE_ID_LEN];
                    kwaf_botgate_id_text(&r->connection->addr_text, ngx_time(), w, id);
                    if (secret_equal(id, sizeof(id), hdr.data, hdr.len, false)) {
                        match = true;
                        break;
                    }
                }
                if (!match) {
                    break;
                }
                ngx_zeq_send_botgate_request(mcf, r, &ctx->ua, &ctx->botgate_data, &hdr);
                // No exchange record means the request was not sent, so the client stays
                // unverified.
                if (ctx->botgate_req == nullptr) {
                    break;
                }
                if (ctx->botgate_pending) {
                    return kwaf_request_wait(r);
                }
                continue;                       // answered at once
            }
            break;
        }
        // The store is read again because a positive or exhausted verdict above may have just
        // added the address.
        verified = check_ip_botgate(mcf, ctx, r, 0) == 1;
    } else if (!verified && ctx->botgate_pending) {
        return kwaf_request_wait(r);
    }

    // While an answer is awaited, the step lets the driver go on instead of challenging.
    if (ctx->botgate_pending) {
        return NGX_OK;
    }
    // The page is served only on URLs listed in botgate_on, and never on pass or skip URLs.
    if (!kwaf_url_listed(mcf->botgate_on, r) || pass_url || kwaf_url_listed(mcf->botgate_skip_urls, r)) {
        return NGX_OK;
    }
    if (verified) {
        // On captcha URLs a verified client still needs the captcha mark, and is redirected until
        // an unban command sets it; without a token or captcha target there is no such check.
        if (kwaf_url_listed(mcf->botgate_captcha_urls, r) && captcha_configured(mcf)
            && token_configured(mcf) && check_ip_botgate(mcf, ctx, r, 1) == 0)
        {
            return kwaf_captcha_redirect(mcf, ctx, r);
        }
        return NGX_OK;
    }

    uint64_t skip_ip = 0;
    check_botgate_ip(mcf, r, &skip_ip);
    if (skip_ip == 1) {
        return NGX_OK;
    }
    if (mcf->botgate_skip_countries && ctx->country.len) {
        auto *c = static_cast<ngx_str_t *>(mcf->botgate_skip_countries->elts);
        for (ngx_uint_t i = 0; i < mcf->botgate_skip_countries->nelts; i++) {
            if (c[i].len == ctx->country.len && eq_nocase(c[i].data, ctx->country.data, c[i].len)) {
                return NGX_OK;
            }
        }
    }

    // The challenge page answers with 200 as HTML; its length comes from the page after
    // placeholder replacement, or 0 if the page could not be built.
    auto *b = static_cast<ngx_buf_t *>(ngx_pcalloc(r->pool, sizeof(ngx_buf_t)));
    if (b == nullptr) {
        alloc_failed(mcf, r->connection->log, sizeof(ngx_buf_t), "rp302");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    kwaf_prepare_botgate_output(b, mcf, r);
    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_type = botgate_content_type;
    r->headers_out.content_type_len = botgate_content_type.len;
    r->headers_out.content_length_n = (off_t) (b->last - b->pos);
    ctx->own_reply = 1;
    return send_own_reply(r, b);
}

}
