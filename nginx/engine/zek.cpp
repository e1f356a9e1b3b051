// Messages of the machine-learning core from queue "zek": bot-check and
// captcha notes, and bans (brute force 7, malicious request 8, flood 9,
// DDoS 10) applied to every rate-limit zone unless learning mode or an allow
// list turns them into a log line.
#include "kwaf_botcheck.h"
#include "kwaf_event.h"
#include "rules_util.h"

#include <amqp.h>
#include <arpa/inet.h>

#include <string_view>
#include <vector>

namespace {

using kwaf_rules::eq_nocase;

ngx_log_t *cycle_log()
{
    return ngx_cycle ? ngx_cycle->log : nullptr;
}

// A heap text released at scope end (getters and decoders hand out malloc'd
// memory).
struct HeapText {
    // Owns s.data: reset() frees it and the destructor calls reset(), so a HeapText must not be
    // copied.
    ngx_str_t s = { 0, nullptr };
    HeapText() = default;
    HeapText(const HeapText &) = delete;
    HeapText &operator=(const HeapText &) = delete;
    ~HeapText() { reset(); }
    void reset()
    {
        if (s.data) {
            free(s.data);
        }
        s = { 0, nullptr };
    }
    // Taking a HeapText's address yields its inner ngx_str_t, so &h can be handed straight to a
    // getter that fills it.
    ngx_str_t *operator&() { return &s; }
};

// Returns true when get_json_d returns 0; on any failure out is left empty rather than half
// filled.
bool json_get(ngx_str_t *msg, const char *key, HeapText &out)
{
    out.reset();
    if (get_json_d(msg->len, msg->data, key, &out.s) != 0) {
        out.reset();
        return false;
    }
    return true;
}

// An empty input gives an empty output without calling the decoder, and a decoder failure also
// leaves it empty.
void b64_decode(const ngx_str_t &in, HeapText &out)
{
    out.reset();
    ngx_str_t src = in;
    if (in.len == 0 || waf_log_decode(&src, &out.s) != 0) {
        out.reset();
    }
}

void log_incorrect(kwaf_main_conf_t *mcf, ngx_str_t *text)
{
    kwaf_log_error("error", "rabbitmq", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                   "Kestrova WAF: incorrect message \"%V\" received from the RabbitMQ queue "
                   "zek queue", text);
}

// The client address of a message: its bytes and family.
struct Address {
    // key points into bytes, so an Address copied by value would keep pointing at the original's
    // bytes.
    u_char bytes[16];
    ngx_str_t key = { 0, nullptr };
    ngx_uint_t family = 0;
    u_char text[NGX_INET6_ADDRSTRLEN + 1];
};

// IPv4 text is tried first. The key is 4 bytes for IPv4 or 16 for IPv6, in network order; IPv6 is
// tried only when nginx is built with it.
bool parse_address(const ngx_str_t &t, Address *a)
{
    if (t.len == 0) {
        return false;
    }
    in_addr_t v4 = ngx_inet_addr(t.data, t.len);
    if (v4 != INADDR_NONE) {
        ngx_memcpy(a->bytes, &v4, 4);
        a->key = { 4, a->bytes };
        a->family = AF_INET;
        return true;
    }
#if (NGX_HAVE_INET6)
    if (ngx_inet6_addr(t.data, t.len, a->bytes) == NGX_OK) {
        a->key = { 16, a->bytes };
        a->family = AF_INET6;
        size_t n = ngx_inet6_ntop(a->bytes, a->text, NGX_INET6_ADDRSTRLEN);
        a->text[n] = '\0';
        return true;
    }
#endif
    return false;
}

// Only the first one or two characters are read. "7", "8" and "9" pass with any tail, and "10"
// needs both digits, so "1" and "12" fail while "100" passes.
bool ban_type_valid(const ngx_str_t &bt)
{
    if (bt.len == 0) {
        return false;
    }
    u_char c = bt.data[0];
    return c == '7' || c == '8' || c == '9'
           || (bt.len >= 2 && bt.data[0] == '1' && bt.data[1] == '0');
}

// The search ends at the first entry that kwaf_ip_entry_match accepts for this family, address and
// host.
bool ip_list_match(ngx_array_t *list, const Address &a, ngx_str_t *host)
{
    if (list == nullptr) {
        return false;
    }
    auto *e = static_cast<kwaf_ip_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (kwaf_ip_entry_match(&e[i], a.family, a.key.data, host, true)) {
            return true;
        }
    }
    return false;
}

// True only when check_host_h leaves the flag at 1; without a list the host counts as not listed.
bool host_listed(ngx_array_t *list, ngx_str_t *host)
{
    uint64_t on = 0;
    if (list) {
        check_host_h(list, &on, host);
    }
    return on == 1;
}

// A missing port is logged and then treated as 0, as is text that ngx_atoi rejects. The caller
// checks that lm_hosts exists.
bool lm_host(kwaf_main_conf_t *mcf, ngx_str_t *host, const ngx_str_t &port_text)
{
    ngx_int_t port = 0;
    if (port_text.len == 0) {
        kwaf_log_error("error", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                       "Kestrova WAF: an error occurred while processing data from %s applied "
                       "to %s: %s is missing", "Kestrova AI ZEK", "kwaf_host_lm parameter", "port");
    } else {
        port = ngx_atoi(port_text.data, port_text.len);
        if (port == NGX_ERROR) {
            port = 0;
        }
    }
    auto *e = static_cast<kwaf_host_entry_t *>(mcf->lm_hosts->elts);
    for (ngx_uint_t i = 0; i < mcf->lm_hosts->nelts; i++) {
        // An entry is skipped only when it and the message both have a port and the two differ.
        // Entry 443 with message port 8080 is skipped; with a missing port it is checked.
        if (e[i].port != 0 && (ngx_int_t) e[i].port != port && port != 0) {
            continue;
        }
        bool m;
        // Pattern entries go through strcmpdomain. Plain entries compare their own length of the
        // host without case, so entry "shop" also matches host "shop.test", and an empty entry
        // never matches.
        if (e[i].is_pattern) {
            m = strcmpdomain(e[i].host.data, e[i].host.len, host->data, host->len) == 0;
        } else {
            m = host->len >= e[i].host.len && e[i].host.len > 0
                && eq_nocase(host->data, e[i].host.data, e[i].host.len);
        }
        if (m) {
            return true;
        }
    }
    return false;
}

kwaf_limit_node_t *limit_node(u_char *data)
{
    return KWAF_NODE(kwaf_limit_node_t, data);
}

// Marks the node most recently used by moving it to the head of the zone's LRU queue; the caller
// holds the zone's mutex.
void to_lru_head(kwaf_limit_zone_t *z, kwaf_limit_node_t *n)
{
    auto *sh = static_cast<kwaf_limit_sh_t *>(z->sh);
    ngx_queue_remove(&n->lru);
    ngx_queue_insert_head(&sh->lru, &n->lru);
}

}  // namespace

extern "C" {

u_char *get_one_ch(ngx_str_t *text, ngx_int_t index, ngx_str_t *out, int delimiter)
{
    if (text == nullptr || out == nullptr) {
        return nullptr;
    }
    u_char *p = text->data, *end = text->data + text->len;
    if (text->data == nullptr || ngx_strlchr(p, end, (u_char) delimiter) == nullptr) {
        if (index == 0) {
            *out = *text;
        } else {
            ngx_str_null(out);
        }
        return nullptr;
    }
    for (ngx_int_t i = 0;; i++) {
        u_char *d = ngx_strlchr(p, end, (u_char) delimiter);
        u_char *stop = d ? d : end;
        if (i == index) {
            *out = { (size_t) (stop - p), p };
            return stop;
        }
        if (d == nullptr) {
            *out = { 0, end };
            return end;
        }
        p = d + 1;
    }
}

// Finds name without regard to case, then the first colon after it and the first quoted value
// after that colon. The value is copied into ngx_calloc'd memory, with no terminator, for the
// caller to free.
void get_var_by_name(ngx_str_t *text, const char *name, ngx_str_t *out)
{
    if (out == nullptr) {
        return;
    }
    auto empty = [&]() {
        ngx_str_t none = { 0, (u_char *) "" };
        waf_log_encode(&none, out);
        out->len = 0;
    };
    if (text == nullptr || text->data == nullptr || name == nullptr) {
        empty();
        return;
    }
    size_t nl = ngx_strlen(name);
    u_char *end = text->data + text->len;
    // ngx_strlcasestrn takes the needle length less one; an empty name counts as not found.
    u_char *at = nl ? ngx_strlcasestrn(text->data, end, (u_char *) name, nl - 1) : nullptr;
    if (at == nullptr) {
        empty();
        return;
    }
    u_char *colon = ngx_strlchr(at + nl, end, ':');
    u_char *q1 = colon ? ngx_strlchr(colon + 1, end, '"') : nullptr;
    u_char *q2 = q1 ? ngx_strlchr(q1 + 1, end, '"') : nullptr;
    // Empty quotes count as missing, just like a missing colon or quote.
    if (q2 == nullptr || q2 == q1 + 1) {
        empty();
        return;
    }
    size_t n = (size_t) (q2 - q1 - 1);
    auto *p = static_cast<u_char *>(ngx_calloc(n, cycle_log()));
    if (p == nullptr) {
        kwaf_rules::alloc_failed("error", "os", nullptr, NGX_LOG_ERR, cycle_log(), n, "ex14");
        empty();
        return;
    }
    ngx_memcpy(p, q1 + 1, n);
    *out = { n, p };
}

// Records a ban for the address bytes in the zone chosen for host. Once that zone bans the
// address, the ban is copied into every other zone. Returns 1 when copied, and 0 when nothing was
// banned or the first zone could not take the node.
ngx_int_t ngx_zek_parse_resp_u(kwaf_main_conf_t *mcf, ngx_str_t *address, ngx_str_t *ban_type,
    ngx_str_t *host)
{
    if (mcf == nullptr || address == nullptr || ban_type == nullptr
        || ngx_queue_empty(&mcf->limit_zones))
    {
        return 0;
    }
    ngx_int_t t = ngx_atoi(ban_type->data, ban_type->len);
    if (t == NGX_ERROR) {
        // a type such as "10x" still names its leading number (kept small:
        // block types fit a byte)
        t = 0;
        // "12345x" gives 1234, because accumulation stops once t reaches 1000.
        for (size_t i = 0; i < ban_type->len && ban_type->data[i] >= '0' && ban_type->data[i] <= '9'
                           && t < 1000; i++)
        {
            t = t * 10 + (ban_type->data[i] - '0');
        }
    }
    // A zero or digitless type becomes 1.
    if (t == 0) {
        t = 1;
    }
    ngx_msec_t now = ngx_current_msec;

    // The zone is the first whose domain matches host under strcmpdomain. With no host or no match
    // it is the last zone in the queue, which exists because the queue was checked to be
    // non-empty.
    kwaf_limit_zone_t *z = nullptr;
    for (ngx_queue_t *q = ngx_queue_head(&mcf->limit_zones); q != ngx_queue_sentinel(&mcf->limit_zones);
         q = ngx_queue_next(q))
    {
        auto *c = ngx_queue_data(q, kwaf_limit_zone_t, link);
        if (host && host->len && c->domain.len
            && strcmpdomain(c->domain.data, c->domain.len, host->data, host->len) == 0)
        {
            z = c;
            break;
        }
    }
    if (z == nullptr) {
        z = ngx_queue_data(ngx_queue_last(&mcf->limit_zones), kwaf_limit_zone_t, link);
    }
    // A zone whose shared memory is not set up yet takes no ban.
    if (z->sh == nullptr || z->shpool == nullptr) {
        return 0;
    }

    ngx_shmtx_lock(&z->shpool->mutex);
    u_char *data = find_limit(z, address);
    // A known address gets its count raised, the new type, a fresh window and an LRU move. A new
    // address is allocated with the type and a count of 1, and an allocation failure returns 0
    // with the lock released.
    if (data) {
        kwaf_limit_node_t *n = limit_node(data);
        n->count += 1;
        n->block_type = (u_char) t;
        n->spare = 0;
        n->window_start = now;
        to_lru_head(z, n);
    } else {
        data = waf_limit_alloc_node(z, address, (ngx_uint_t) t);
        if (data == nullptr) {
            ngx_shmtx_unlock(&z->shpool->mutex);
            return 0;
        }
        limit_node(data)->count = 1;
    }
    ngx_uint_t freed = 0;
    // is_blocked_limit returns 1 for a new ban and may free the node, which it reports through
    // freed.
    ngx_int_t new_ban = is_blocked_limit(z, data, &freed);
    if (freed) {
        // a zone without block time let the node go: nothing is left to copy
        ngx_shmtx_unlock(&z->shpool->mutex);
        return 0;
    }
    kwaf_limit_node_t *n = limit_node(data);
    // Brute force, flood and DDoS ban at once, with the count reset, when the node is not banned
    // yet. Any other type, or an already banned node, goes on only when is_blocked_limit reported
    // a new ban.
    bool at_once = t == KWAF_STATE_BRUTEFORCE || t == KWAF_STATE_FLOOD || t == KWAF_STATE_DDOS;
    if (at_once && !n->banned) {
        n->banned = 1;
        n->count = 0;
        n->block_type = (u_char) t;
        n->window_start = n->ban_start = now;
    } else if (new_ban != 1) {
        ngx_shmtx_unlock(&z->shpool->mutex);
        return 0;
    }
    // The type is read before unlocking, because the node may change once the lock is released.
    u_char type = n->block_type;
    ngx_shmtx_unlock(&z->shpool->mutex);

    // The ban is written to every other zone that has shared memory, locking one zone at a time; a
    // zone that cannot allocate the node is skipped.
    for (ngx_queue_t *q = ngx_queue_head(&mcf->limit_zones); q != ngx_queue_sentinel(&mcf->limit_zones);
         q = ngx_queue_next(q))
    {
        auto *o = ngx_queue_data(q, kwaf_limit_zone_t, link);
        if (o == z || o->sh == nullptr || o->shpool == nullptr) {
            continue;
        }
        ngx_shmtx_lock(&o->shpool->mutex);
        u_char *d = find_limit(o, address);
        if (d == nullptr) {
            d = waf_limit_alloc_node(o, address, type);
        }
        if (d) {
            kwaf_limit_node_t *m = limit_node(d);
            m->banned = 1;
            m->count = 0;
            m->block_type = type;
            m->window_start = m->ban_start = now;
        }
        ngx_shmtx_unlock(&o->shpool->mutex);
    }
    return 1;
}

// Handles one message. JSON (first character '{') with a request_type is a bot-check or captcha
// note; any other JSON, or comma text "address,type,zone,...", is a ban record. Returns -1 on a
// bad message and 0 otherwise, including for messages that change nothing.
ngx_int_t waf_log_append_from_zek(ngx_str_t *message, kwaf_main_conf_t *mcf)
{
    if (message == nullptr || mcf == nullptr) {
        return -1;
    }
    // Emptiness is checked after trimming, so a blank message is logged as incorrect.
    trim_b(message);
    if (message->len == 0 || message->data == nullptr) {
        log_incorrect(mcf, message);
        return -1;
    }
    bool json = message->data[0] == '{';

    HeapText rtype, ip_text;
    if (json && json_get(message, "request_type", rtype)) {
        // A note needs an ip and a 7-letter type. Words other than botgate and captcha, or botgate
        // while it is off, return 0 with nothing done.
        if (!json_get(message, "ip", ip_text) || rtype.s.len != 7) {
            return -1;
        }
        auto is = [&](const char *word) { return eq_nocase(rtype.s.data, (const u_char *) word, 7); };
        if (is("botgate") && mcf->botgate_on) {
            Address a;
            if (!parse_address(ip_text.s, &a)) {
                return -1;
            }
            auto *zone = static_cast<kwaf_zone_ctx_t *>(mcf->botgate_zone);
            // Only when the botgate zone exists with shared memory and the node cannot be
            // allocated is the error logged and a restart planned.
            if (zone && zone->sh && waf_botgate_ip_alloc_node(mcf, &a.key) == nullptr) {
                kwaf_log_error("error", "botgate", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                               "Kestrova WAF: botgate module memory analysis limit reached. It is "
                               "recommended to increase the size of the kwaf_botgate_mem parameter");
                ngx_plan_nginx_restart();
            }
        } else if (is("captcha")) {
            // The IP text goes to kwaf_delete_banned_ip and, when captcha URLs are configured, to
            // set_ip_botgate_captcha.
            kwaf_delete_banned_ip(&ip_text.s, &shm_var, mcf);
            if (mcf->botgate_captcha_urls) {
                set_ip_botgate_captcha(mcf, ip_text.s.len, ip_text.s.data);
            }
        }
        return 0;
    }

    // a ban record
    HeapText bt_h, mz_h, vhost_h, url_h, rid_h, port_h;
    ngx_str_t bt, addr_text, mz, host, url, rid, port;
    ngx_str_t seven = ngx_string("7");
    // Missing JSON fields stay empty. url falls back to path, and mz and url are decoded with
    // waf_log_decode.
    if (json) {
        json_get(message, "bt", bt_h);
        json_get(message, "ip", ip_text);
        HeapText mz_raw, url_raw;
        json_get(message, "mz", mz_raw);
        if (!json_get(message, "url", url_raw)) {
            json_get(message, "path", url_raw);
        }
        b64_decode(mz_raw.s, mz_h);
        b64_decode(url_raw.s, url_h);
        json_get(message, "vhost", vhost_h);
        json_get(message, "request_id", rid_h);
        json_get(message, "port", port_h);
        // A missing or empty bt is read as type 7.
        bt = bt_h.s.len ? bt_h.s : seven;
        addr_text = ip_text.s;
        mz = mz_h.s;
        host = vhost_h.s;
        url = url_h.s;
        rid = rid_h.s;
        port = port_h.s;
    } else {
        // In the text form, the first three fields hold address, type and zone. The zone stays as
        // sent, and there is never a port.
        get_one_ch(message, 0, &addr_text, ',');
        get_one_ch(message, 1, &bt, ',');
        get_one_ch(message, 2, &mz, ',');
        if (bt.len == 0) {
            bt = seven;
        }
        // Named values are looked up only for a valid type, and types 7 and 9 look for the name
        // with its opening quote. The vhost, request_id and uri values are then decoded.
        if (ban_type_valid(bt)) {
            bool quoted = bt.data[0] == '7' || bt.data[0] == '9';
            HeapText raw_host, raw_rid, raw_uri;
            get_var_by_name(message, quoted ? "\"vhost" : "vhost", &raw_host.s);
            get_var_by_name(message, "request_id", &raw_rid.s);
            get_var_by_name(message, "uri", &raw_uri.s);
            b64_decode(raw_host.s, vhost_h);
            b64_decode(raw_rid.s, rid_h);
            b64_decode(raw_uri.s, url_h);
        }
        host = vhost_h.s;
        rid = rid_h.s;
        url = url_h.s;
        port = { 0, nullptr };
    }
    // Unset strings become empty ones, so the log lines print them as empty.
    auto null_safe = [](ngx_str_t &s) {
        if (s.data == nullptr) {
            s = { 0, (u_char *) "" };
        }
    };
    for (ngx_str_t *s : { &mz, &host, &url, &rid }) {
        null_safe(*s);
    }

    if (!ban_type_valid(bt)) {
        log_incorrect(mcf, message);
        return -1;
    }
    Address a;
    if (!parse_address(addr_text, &a)) {
        log_incorrect(mcf, &addr_text);
        return -1;
    }
    // "10" and longer strings starting with 1 give 10, since ban_type_valid has already required
    // "10"; otherwise the type is the first digit, so "9" gives 9.
    ngx_int_t type = bt.len >= 2 && bt.data[0] == '1' ? 10 : bt.data[0] - '0';

    bool lm = false;
    // With learning mode for all hosts, the not-banned line is logged for every address and
    // processing goes on, so an allow-listed address still gets that line before returning.
    if (mcf->lm_all) {
        if (a.family == AF_INET) {
            kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                           "Kestrova WAF: IP %d.%d.%d.%d was not banned by Kestrova AI ZEK because "
                           "host in LM mode (kwaf_host_lm)",
                           a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
        } else {
            kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                           "Kestrova WAF: IP %s was not banned by Kestrova AI ZEK because host in "
                           "LM mode (kwaf_host_lm)", a.text);
        }
        lm = true;
    }
    if (ip_list_match(mcf->lm_ips, a, &host)) {
        lm = true;
    }
    // An allow-listed address returns 0 before any host list is read and without a ban line.
    if (ip_list_match(mcf->wl_ips, a, &host)) {
        return 0;
    }
    if (mcf->lm_hosts && lm_host(mcf, &host, port)) {
        lm = true;
    }
    // The malicious type is dropped outright for hosts on its skip list. Every other list only
    // switches to learning mode: brute force and flood share one list, and any other type uses the
    // DDoS list.
    switch (type) {
    case KWAF_STATE_MALICIOUS:
        if (host_listed(mcf->bt_malicious_skip_hosts, &host)) {
            return 0;
        }
        if (host_listed(mcf->bt_malicious_hosts, &host)) {
            lm = true;
        }
        break;
    case KWAF_STATE_BRUTEFORCE:
    case KWAF_STATE_FLOOD:
        if (host_listed(mcf->bt_bf_flood_hosts, &host)) {
            lm = true;
        }
        break;
    default:
        if (host_listed(mcf->bt_ddos_hosts, &host)) {
            lm = true;
        }
        break;
    }

    // The ban is applied only outside learning mode, and its result is not read. The log line
    // below is written either way, marked (LM) in learning mode.
    if (!lm) {
        ngx_zek_parse_resp_u(mcf, &a.key, &bt, &host);
    }

    const char *lm_mark = lm ? " (LM)" : "";
    ngx_str_t atext = addr_text;
    // Type 10 falls through to the last branch and is logged as DDoS.
    if (type == 7 || type == 9) {
        const char *what = type == 7 ? "Brute-force" : "Flood";
        if (a.family == AF_INET) {
            kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                           "Kestrova WAF: IP %d.%d.%d.%d was banned by Kestrova AI ZEK%s. %s in %V "
                           "for %V%V", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], lm_mark,
                           what, &mz, &host, &url);
        } else {
            kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                           "Kestrova WAF: IP %s was banned by Kestrova AI ZEK%s. %s in %V for %V%V",
                           a.text, lm_mark, type == 7 ? "Brute-Force" : "Flood", &mz, &host, &url);
        }
    } else if (type == 8) {
        // One byte more than the zone text, to hold what del_headers_var writes into it.
        std::vector<u_char> zone(mz.len + 1);
        del_headers_var(nullptr, mz.data, mz.len, "$HEADERS_VAR:", zone.data());
        kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                       "Kestrova WAF: a malicious request was detected by Kestrova AI ZEK%s in %s, "
                       "client: %V, server: %V, request: %V, host: %V",
                       lm_mark, zone.data(), &atext, &host, &rid, &host);
    } else {
        kwaf_log_error("info", "zek", mcf, 0, NGX_LOG_ERR, cycle_log(), 0,
                       "Kestrova WAF: DDoS attack was detected from IP %V and it was banned by "
                       "Kestrova AI ZEK%s", &atext, lm_mark);
    }
    return 0;
}

// Reads up to `max` messages of queue "zek" on the module connection (no
// acknowledgement) and hands each to waf_log_append_from_zek. Each get is a
// broker round trip bounded by the connection's RPC timeout; the host calls
// this from a timer. Returns the messages read, or -1 without a broker.
ngx_int_t kwaf_zek_read(kwaf_main_conf_t *mcf, ngx_uint_t max)
{
    if (mcf == nullptr) {
        return -1;
    }
    if (mcf->rmq_settings == nullptr) {
        return -1;
    }
    // publications still waiting for the socket go first: an RPC never
    // goes in behind part of one
    if (kwaf_rmq_flush(mcf, 0) == NGX_AGAIN) {
        return 0;
    }
    // A connection with a non-zero state is reconnected first, and a failed reconnect returns -1.
    if (rmq_connection_state(static_cast<amqp_connection_state_t>(mcf->rmq_conn)) != 0
        && rmq_connect(mcf) != 0)
    {
        return -1;
    }
    auto conn = static_cast<amqp_connection_state_t>(mcf->rmq_conn);
    ngx_int_t n = 0;
    for (ngx_uint_t i = 0; i < max; i++) {
        amqp_rpc_reply_t reply = amqp_basic_get(conn, 1, amqp_cstring_bytes("zek"), 1);
        // A broker error or an empty queue ends the batch; the count covers only the messages read
        // so far.
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            kwaf_log_error("error", "rabbitmq", mcf, 0, NGX_LOG_INFO, cycle_log(), 0,
                           "Kestrova WAF: incorrect reponse from broker while receiving data "
                           "from the RabbitMQ zek queue");
            break;
        }
        if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
            break;
        }
        amqp_message_t message;
        // A message whose body cannot be read ends the batch without being counted.
        if (amqp_read_message(conn, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
            break;
        }
        // the handler trims and reads the text in place: a copy of our own
        size_t len = message.body.len;
        // The copy is nul-terminated. If it cannot be allocated, the message is dropped but still
        // counted.
        auto *text = static_cast<u_char *>(ngx_alloc(len + 1, cycle_log()));
        if (text) {
            if (len) {
                ngx_memcpy(text, message.body.bytes, len);
            }
            text[len] = '\0';
            ngx_str_t msg = { len, text };
            waf_log_append_from_zek(&msg, mcf);
            ngx_free(text);
        }
        // Each message and the connection's buffers are released before the next get, so memory
        // does not build up over a batch.
        amqp_destroy_message(&message);
        amqp_maybe_release_buffers(conn);
        n++;
    }
    return n;
}

}
