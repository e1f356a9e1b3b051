// Rate limits and autoban: the `kwaf_limit` zones (directive and management
// text), zone choice per request, per-client counting windows and bans kept
// in shared memory so that every worker sees them.
#include "kwaf_engine.h"
#include "kwaf_lists.h"
#include "rules_util.h"

#include <arpa/inet.h>

namespace {

// Every allocation failure in this file is reported through here with category "os" at error
// level; `site` is a short tag that tells the call sites apart in the log.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, log, size, site);
}

// The shared header holds the red-black tree of client nodes and the LRU queue that
// ngx_http_waf_limit_init_zone places in the zone's slab pool.
kwaf_limit_sh_t *header(kwaf_limit_zone_t *zone)
{
    return static_cast<kwaf_limit_sh_t *>(zone->sh);
}

// Turns the data pointer that find_limit and waf_limit_alloc_node hand out (KWAF_NODE_DATA of a
// node) back into the node itself.
kwaf_limit_node_t *node_of(u_char *data)
{
    return KWAF_NODE(kwaf_limit_node_t, data);
}

// Milliseconds from `since` to `now`. Workers stamp nodes from their own
// cached clocks, so a stamp may be a little ahead of this worker's `now`:
// that counts as no time passed rather than as an unsigned wrap.
ngx_msec_t since(ngx_msec_t now, ngx_msec_t start)
{
    // The unsigned difference is read as signed: with now 1000 and a stamp of 1005 it is -5, which
    // the next line clamps to 0 instead of a value near the top of the range.
    ngx_msec_int_t d = (ngx_msec_int_t) (now - start);
    return d > 0 ? (ngx_msec_t) d : 0;
}

// The caller must hold the zone's slab mutex, as the locked free requires. The node leaves the LRU
// queue and the tree before its memory goes back to the pool, and zone->current is cleared when it
// points here so no later use reaches freed memory.
void free_node(kwaf_limit_zone_t *zone, kwaf_limit_node_t *n)
{
    kwaf_limit_sh_t *sh = header(zone);
    ngx_queue_remove(&n->lru);
    ngx_rbtree_delete(&sh->t.tree, &n->node);
    if (zone->current == KWAF_NODE_DATA(n)) {
        zone->current = nullptr;
    }
    ngx_slab_free_locked(zone->shpool, n);
}

// Management entries (nocase true) accept "RATE=" in any case, while directive arguments must
// match case exactly; a text shorter than the prefix never matches.
bool starts(const ngx_str_t &s, const char *prefix, bool nocase)
{
    size_t n = ngx_strlen(prefix);
    if (s.len < n) {
        return false;
    }
    return nocase ? ngx_strncasecmp(s.data, (u_char *) prefix, n) == 0
                  : ngx_strncmp(s.data, prefix, n) == 0;
}

// Same rule as starts, applied to the tail: "30r/m" ends with "r/m".
bool ends(const ngx_str_t &s, const char *suffix, bool nocase)
{
    size_t n = ngx_strlen(suffix);
    if (s.len < n) {
        return false;
    }
    u_char *p = s.data + s.len - n;
    return nocase ? ngx_strncasecmp(p, (u_char *) suffix, n) == 0
                  : ngx_strncmp(p, suffix, n) == 0;
}

// Values of one `kwaf_limit` line or management entry.
struct LimitArgs {
    // Requests allowed per period; stays 1 when no rate= argument is given.
    ngx_int_t rate = 1;
    // Seconds in a period: 1 for "r/s" or a bare number, 60 for "r/m".
    ngx_uint_t mult = 1;
    // Ban length in whole seconds; 0 when block_time= is absent.
    ngx_int_t block = 0;
    // Points into the argument text itself; left empty, the callers substitute the default zone
    // name.
    ngx_str_t domain = { 0, nullptr };
};

// One argument; false after logging the message of a bad value.
bool limit_arg(ngx_conf_t *cf, kwaf_main_conf_t *mcf, const ngx_str_t &arg, bool api,
    LimitArgs &out)
{
    // Worked example: "rate=30r/m" gives v "30r/m", the suffix sets mult 60 and leaves "30", so
    // rate is 30. "rate=r/s" leaves an empty number and "rate=0" parses below 1; both are
    // rejected.
    if (starts(arg, "rate=", api)) {
        ngx_str_t v{ arg.len - 5, arg.data + 5 };
        if (ends(v, "r/s", api)) {
            out.mult = 1;
            v.len -= 3;
        } else if (ends(v, "r/m", api)) {
            out.mult = 60;
            v.len -= 3;
        }
        ngx_int_t n = v.len ? ngx_atoi(v.data, v.len) : NGX_ERROR;
        if (n == NGX_ERROR || n < 1) {
            kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_EMERG, cf->log, 0,
                           "Kestrova WAF: invalid rate \"%V\"", &arg);
            return false;
        }
        out.rate = n;
    } else if (starts(arg, "block_time=", true)) {
        ngx_int_t n = arg.len > 11 ? ngx_atoi(arg.data + 11, arg.len - 11) : NGX_ERROR;
        // seconds that do not fit in milliseconds would wrap to a short ban
        if (n == NGX_ERROR || n < 0 || (uint64_t) n > UINT64_MAX / 1000) {
            kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_EMERG, cf->log, 0,
                           "Kestrova WAF: invalid block time \"%V\"", &arg);
            return false;
        }
        out.block = n;
    } else if (starts(arg, "domain=", true)) {
        // The value is taken as it stands; an empty "domain=" leaves len 0, which the callers
        // treat like no domain. An argument matching none of the three keys falls through and
        // still counts as accepted.
        out.domain = ngx_str_t{ arg.len - 7, arg.data + 7 };
    }
    return true;
}

// Case-insensitive whole-name comparison with KWAF_LIMIT_DEFAULT; sizeof minus one leaves out the
// literal's terminator.
bool is_default(const ngx_str_t &d)
{
    size_t n = sizeof(KWAF_LIMIT_DEFAULT) - 1;
    return d.len == n && ngx_strncasecmp(d.data, (u_char *) KWAF_LIMIT_DEFAULT, n) == 0;
}

// Copies the default name into cf->pool so a default zone owns its name the same way as one given
// by domain=.
bool default_domain(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *d, const char *site)
{
    size_t n = sizeof(KWAF_LIMIT_DEFAULT) - 1;
    d->data = static_cast<u_char *>(ngx_pnalloc(cf->pool, n));
    if (d->data == nullptr) {
        alloc_failed(mcf, cf->log, n, site);
        return false;
    }
    ngx_memcpy(d->data, KWAF_LIMIT_DEFAULT, n);
    d->len = n;
    return true;
}

// Converts to milliseconds: rate=5 with r/m and block_time=30 give rate 5, period 60000 and
// block_time 30000.
void set_values(kwaf_limit_zone_t *z, const LimitArgs &a)
{
    z->rate = (uint64_t) a.rate;
    z->period = a.mult * 1000;
    z->block_time = (uint64_t) a.block * 1000;
}

// duplicate means a zone with the same name was already added to the cycle's shared memory.
enum class AddResult { ok, failed, duplicate };

// the shared zone of a record, linked into the main configuration's list
AddResult add_zone(ngx_conf_t *cf, kwaf_main_conf_t *mcf, kwaf_limit_zone_t *z)
{
    z->current = nullptr;
    // The domain names the shared zone, so two records with the same domain get the same
    // ngx_shm_zone_t back; a data pointer already set marks the second one.
    ngx_shm_zone_t *shm = ngx_shared_memory_add(cf, &z->domain, KWAF_LIMIT_ZONE_SIZE,
                                                &ngx_http_waf_module);
    if (shm == nullptr) {
        return AddResult::failed;
    }
    if (shm->data) {
        return AddResult::duplicate;
    }
    // nginx calls the init function once the memory is mapped; data links the shared zone back to
    // this record for it.
    shm->init = ngx_http_waf_limit_init_zone;
    shm->data = z;

    // A null next means the list was never initialised; has_zones and the other walkers test the
    // same.
    if (mcf->limit_zones.next == nullptr) {
        ngx_queue_init(&mcf->limit_zones);
    }
    // The default zone goes to the tail and named zones to the head, so a walk meets the most
    // recently added named zone first and the default last.
    if (is_default(z->domain)) {
        ngx_queue_insert_tail(&mcf->limit_zones, &z->link);
        mcf->limit_default = 1;
    } else {
        ngx_queue_insert_head(&mcf->limit_zones, &z->link);
    }
    return AddResult::ok;
}

bool has_zones(kwaf_main_conf_t *mcf)
{
    // True once at least one zone was linked, whether by the directive or by management text.
    return mcf->limit_zones.next != nullptr && !ngx_queue_empty(&mcf->limit_zones);
}

// The client address bytes: 16 for IPv6, else the 4 of IPv4.
struct ClientKey {
    // Zeroed so the bytes past an IPv4 address, and the key when no address is copied, are well
    // defined.
    u_char bytes[16] = {};
    // key points into this object's own bytes, so it is only valid while this object lives;
    // callers pass the object by reference.
    ngx_str_t key = { 4, bytes };

    // Only an IPv6 peer changes the key length to 16; every other case keeps the 4 bytes.
    explicit ClientKey(ngx_connection_t *c)
    {
        struct sockaddr *sa = c ? c->sockaddr : nullptr;
        if (sa && sa->sa_family == AF_INET6) {
            ngx_memcpy(bytes, reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr.s6_addr, 16);
            key.len = 16;
        } else if (sa && sa->sa_family == AF_INET) {
            ngx_memcpy(bytes, &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr.s_addr, 4);
        }
    }
};

// what the handler keeps of the node once the zone is unlocked
struct Kept {
    // Copied while the lock is held; once it is released another worker may free or reuse the
    // node.
    u_char banned = 0;
    u_char block_type = 0;
    ngx_msec_t window_start = 0;
    ngx_msec_t ban_start = 0;
};

// the autoban line of the handler (after the zone is unlocked); false when
// the IPv6 text could not be allocated
bool log_ban(kwaf_main_conf_t *mcf, ngx_http_request_t *r, const ClientKey &k, bool new_ban,
    const Kept &kept)
{
    // A new ban of the bruteforce type writes no line here.
    if (new_ban && kept.block_type == KWAF_STATE_BRUTEFORCE) {
        return true;
    }
    const u_char *b = k.bytes;
    ngx_log_t *log = r->connection->log;
    if (k.key.len == 16) {
        // 46 bytes: the longest text and its terminator
        auto *text = static_cast<u_char *>(ngx_pnalloc(r->pool, NGX_INET6_ADDRSTRLEN + 1));
        if (text == nullptr) {
            alloc_failed(mcf, log, NGX_INET6_ADDRSTRLEN + 1, "sc2");
            return false;
        }
        // ngx_inet6_ntop returns the text length without terminating it, so the terminator is
        // placed for the %s format.
        size_t n = ngx_inet6_ntop(const_cast<u_char *>(b), text, NGX_INET6_ADDRSTRLEN);
        text[n] = '\0';
        if (new_ban) {
            kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: IP %s banned due to exceeding the blocking limit in "
                           "\"kwaf_limit\" parameter", text);
        } else if (kept.block_type > 6) {
            kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: IP %s has already been banned (BT %d)", text,
                           (int) kept.block_type);
        } else {
            kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: IP %s has already been banned", text);
        }
        return true;
    }
    if (new_ban) {
        kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: IP %d.%d.%d.%d banned due to exceeding the blocking "
                       "limit in \"kwaf_limit\" parameter", b[0], b[1], b[2], b[3]);
    } else if (kept.block_type > 6) {
        kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: IP %d.%d.%d.%d has already been banned (BT %d)",
                       b[0], b[1], b[2], b[3], (int) kept.block_type);
    } else {
        kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: IP %d.%d.%d.%d has already been banned",
                       b[0], b[1], b[2], b[3]);
    }
    return true;
}

// A new ban goes to every other zone, one zone lock at a time.
void copy_ban(kwaf_main_conf_t *mcf, kwaf_limit_zone_t *from, ngx_str_t *key, const Kept &kept)
{
    // The caller must hold no zone lock: each other zone is locked and released in turn, so at
    // most one lock is held at a time. Zones whose sh is still null are skipped.
    ngx_queue_t *q = &mcf->limit_zones;
    for (ngx_queue_t *l = ngx_queue_head(q); l != ngx_queue_sentinel(q); l = ngx_queue_next(l)) {
        auto *z = ngx_queue_data(l, kwaf_limit_zone_t, link);
        if (z == from || z->sh == nullptr) {
            continue;
        }
        ngx_shmtx_lock(&z->shpool->mutex);
        u_char *data = find_limit(z, key);
        if (data == nullptr) {
            // An absent client gets a node of the ban's block type; if the zone has no room the
            // ban is not copied there.
            data = waf_limit_alloc_node(z, key, kept.block_type);
        }
        if (data) {
            kwaf_limit_node_t *n = node_of(data);
            // The copied window and ban start are those of the source node, so the ban ends at the
            // same moment in every zone.
            n->banned = 1;
            n->count = 0;
            n->window_start = kept.window_start;
            n->ban_start = kept.ban_start;
        }
        ngx_shmtx_unlock(&z->shpool->mutex);
    }
}

} // namespace

extern "C" {

ngx_int_t ngx_http_waf_limit_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    // shm_zone->data is the record that add_zone stored.
    auto *zone = static_cast<kwaf_limit_zone_t *>(shm_zone->data);

    // On a reload, `data` is the previous cycle's record for the same name; taking over its header
    // and pool keeps every client's counts and bans.
    if (data) {
        auto *old = static_cast<kwaf_limit_zone_t *>(data);
        zone->sh = old->sh;
        zone->shpool = old->shpool;
        return NGX_OK;
    }
    zone->shpool = reinterpret_cast<ngx_slab_pool_t *>(shm_zone->shm.addr);
    // The memory already holds a header from before; the pool's data field is where it was
    // recorded.
    if (shm_zone->shm.exists) {
        zone->sh = zone->shpool->data;
        return NGX_OK;
    }
    // Fresh memory: the header is allocated in the zone and recorded in shpool->data so the exists
    // case above can find it.
    auto *sh = static_cast<kwaf_limit_sh_t *>(ngx_slab_alloc(zone->shpool, sizeof(kwaf_limit_sh_t)));
    if (sh == nullptr) {
        alloc_failed(nullptr, shm_zone->shm.log ? shm_zone->shm.log : ngx_cycle->log,
                     sizeof(kwaf_limit_sh_t), "sc4");
        return NGX_ERROR;
    }
    zone->sh = sh;
    zone->shpool->data = sh;
    // The tree uses the insert function below so nodes with equal hashes are ordered by their
    // address bytes.
    ngx_rbtree_init(&sh->t.tree, &sh->t.sentinel, ngx_http_waf_limit_rbtree_insert_value);
    ngx_queue_init(&sh->lru);
    return NGX_OK;
}

// Nodes are ordered by the CRC32 hash in node->key and, on equal hashes, by ngx_memn2cmp of the
// key bytes; find_limit descends by the same two tests, so the two must change together. A node
// equal to an existing one goes to the right.
void ngx_http_waf_limit_rbtree_insert_value(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
    ngx_rbtree_node_t *sentinel)
{
    ngx_rbtree_node_t **p;
    for (;;) {
        if (node->key != temp->key) {
            p = node->key < temp->key ? &temp->left : &temp->right;
        } else {
            auto *a = reinterpret_cast<kwaf_limit_node_t *>(node);
            auto *b = reinterpret_cast<kwaf_limit_node_t *>(temp);
            p = ngx_memn2cmp(a->key, b->key, a->key_len, b->key_len) < 0 ? &temp->left
                                                                       : &temp->right;
        }
        if (*p == sentinel) {
            break;
        }
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    ngx_rbt_red(node);
}

// Handler of the kwaf_limit directive, e.g. "kwaf_limit rate=10r/s block_time=60
// domain=example.com". Any bad argument fails the configuration; a line without domain= becomes
// the default zone, and a second line for the same domain fails as a duplicate.
char *ngx_http_waf_read_limits_conf(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    // Zeroed, so api_changed, from_api and the saved values start at 0.
    auto *z = static_cast<kwaf_limit_zone_t *>(ngx_pcalloc(cf->pool, sizeof(kwaf_limit_zone_t)));
    if (z == nullptr) {
        alloc_failed(mcf, cf->log, sizeof(kwaf_limit_zone_t), "sc1");
        return (char *) NGX_CONF_ERROR;
    }
    LimitArgs a;
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        if (!limit_arg(cf, mcf, value[i], false, a)) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    if (a.domain.len == 0) {
        if (!default_domain(cf, mcf, &a.domain, "sc12")) {
            return (char *) NGX_CONF_ERROR;
        }
    }
    z->domain = a.domain;
    set_values(z, a);

    switch (add_zone(cf, mcf, z)) {
    case AddResult::ok:
        return NGX_CONF_OK;
    case AddResult::duplicate:
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_EMERG, cf->log, 0,
                       "Kestrova WAF: duplicate %V", &cmd->name);
        return (char *) NGX_CONF_ERROR;
    default:
        return (char *) NGX_CONF_ERROR;
    }
}

// Reads comma-separated entries with the same keys as the directive, at most KWAF_LIMIT_API_MAX of
// them; each updates the zone of its domain or adds a new one. Returns -1 only when memory or a
// zone could not be had, 0 otherwise, null arguments included. Example: "rate=10r/s
// domain=example.com, rate=0" applies the first entry, logs an invalid rate for the second and
// returns 0.
ngx_int_t ngx_http_waf_read_api_limit_setting(ngx_conf_t *cf, ngx_str_t *text,
    kwaf_main_conf_t *mcf)
{
    if (cf == nullptr || mcf == nullptr || text == nullptr || text->data == nullptr) {
        return 0;
    }
    u_char *p = text->data, *end = text->data + text->len;

    for (ngx_uint_t i = 0; i < KWAF_LIMIT_API_MAX; i++) {
        u_char *comma = (u_char *) ngx_strlchr(p, end, ',');
        u_char *fend = comma ? comma : end;
        u_char *f = p;
        // Leading blanks are skipped, so " , rate=5" is an empty first field and ends the text.
        while (f < fend && (*f == ' ' || *f == '\t')) {
            f++;
        }
        if (f == fend) {
            return 0;           // an empty field ends the text
        }
        // p moves past the comma before the entry is parsed, so a skipped entry still moves the
        // walk on.
        p = comma ? comma + 1 : end;

        // up to 10 blank-separated tokens; a bad one drops this entry only
        LimitArgs a;
        bool ok = true;
        u_char *t = f;
        // Tokens past the tenth are ignored; the walk stops at the field's end, where te equals t.
        for (int n = 0; n < 10 && ok; n++) {
            u_char *te = t;
            while (te < fend && *te != ' ' && *te != '\t') {
                te++;
            }
            if (te == t) {
                break;
            }
            ngx_str_t tok{ (size_t) (te - t), t };
            ok = limit_arg(cf, mcf, tok, true, a);
            t = te;
            while (t < fend && (*t == ' ' || *t == '\t')) {
                t++;
            }
        }
        if (!ok) {
            // A bad last field ends the text; otherwise the next field is read.
            if (comma == nullptr) {
                return 0;
            }
            continue;
        }

        ngx_str_t domain;
        // The domain is copied into cf->pool so the zone's name does not point into `text`.
        if (a.domain.len) {
            domain.data = static_cast<u_char *>(ngx_pnalloc(cf->pool, a.domain.len));
            if (domain.data == nullptr) {
                alloc_failed(mcf, cf->log, a.domain.len, "sc8");
                return -1;
            }
            ngx_memcpy(domain.data, a.domain.data, a.domain.len);
            domain.len = a.domain.len;
        } else if (!default_domain(cf, mcf, &domain, "sc14")) {
            return -1;
        }

        // Names are compared ignoring case, as in is_default.
        kwaf_limit_zone_t *same = nullptr;
        if (mcf->limit_zones.next) {
            ngx_queue_t *q = &mcf->limit_zones;
            for (ngx_queue_t *l = ngx_queue_head(q); l != ngx_queue_sentinel(q);
                 l = ngx_queue_next(l))
            {
                auto *z = ngx_queue_data(l, kwaf_limit_zone_t, link);
                if (z->domain.len == domain.len
                    && ngx_strncasecmp(z->domain.data, domain.data, domain.len) == 0)
                {
                    same = z;
                    break;
                }
            }
        }
        if (same) {
            // The previous period, rate and block time go to the saved fields and api_changed is
            // set before the new values replace them.
            same->saved_period = same->period;
            same->saved_rate = same->rate;
            same->saved_block_time = same->block_time;
            same->api_changed = 1;
            set_values(same, a);
        } else {
            auto *z = static_cast<kwaf_limit_zone_t *>(
                ngx_pcalloc(cf->pool, sizeof(kwaf_limit_zone_t)));
            if (z == nullptr) {
                alloc_failed(mcf, cf->log, sizeof(kwaf_limit_zone_t), "sc7");
                return -1;
            }
            z->domain = domain;
            // A new zone is flagged from_api and registered like a directive zone; a duplicate
            // name in shared memory counts as failure here.
            z->from_api = 1;
            set_values(z, a);
            if (add_zone(cf, mcf, z) != AddResult::ok) {
                return -1;
            }
        }
        if (comma == nullptr) {
            return 0;
        }
    }
    return 0;
}

// Picks the zone for the request's Host header by score: default 1, "*" 5, a pattern that
// strcmpdomain matches 100 plus its dots when it begins with '.', else 10 plus the dots after its
// first character; an exact case-insensitive equal returns at once. Example: for host
// "api.example.com", ".example.com" scores 102 and beats "*" and the default. Only the first
// KWAF_LIMIT_CANDIDATES matching zones can win.
kwaf_limit_zone_t *ngx_http_find_limit_context(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    if (mcf == nullptr || !has_zones(mcf)) {
        return nullptr;
    }
    // Without a Host header only the default and "*" zones can match.
    ngx_str_t *host = (r && r->headers_in.host) ? &r->headers_in.host->value : nullptr;
    kwaf_limit_zone_t *best = nullptr;
    int64_t best_score = 0;
    ngx_uint_t candidates = 0;

    ngx_queue_t *q = &mcf->limit_zones;
    for (ngx_queue_t *l = ngx_queue_head(q); l != ngx_queue_sentinel(q); l = ngx_queue_next(l)) {
        auto *z = ngx_queue_data(l, kwaf_limit_zone_t, link);
        const ngx_str_t &d = z->domain;
        int64_t score;
        if (is_default(d)) {
            score = 1;
        } else if (d.len == 1 && d.data[0] == '*') {
            score = 5;
        } else if (host && host->len && d.len
                   && strcmpdomain(d.data, d.len, host->data, host->len) == 0)
        {
            if (d.len == host->len && ngx_strncasecmp(d.data, host->data, d.len) == 0) {
                return z;
            }
            int64_t dots = 0;
            for (size_t i = d.data[0] == '.' ? 0 : 1; i < d.len; i++) {
                dots += d.data[i] == '.';
            }
            score = (d.data[0] == '.' ? 100 : 10) + dots;
        } else {
            continue;
        }
        // the best is kept as we go: the earliest of equal scores, and no
        // table to outgrow
        if (candidates < KWAF_LIMIT_CANDIDATES && score > best_score) {
            best = z;
            best_score = score;
        }
        candidates++;
    }
    return best;
}

// The caller must hold the zone's lock. The descent compares the CRC32 of the key first and the
// bytes only on equal hashes, as the insert function orders them; a found node moves to the LRU
// head and becomes zone->current.
u_char *find_limit(kwaf_limit_zone_t *zone, ngx_str_t *key)
{
    if (zone == nullptr || zone->sh == nullptr || key == nullptr) {
        return nullptr;
    }
    kwaf_limit_sh_t *sh = header(zone);
    ngx_rbtree_key_t hash = ngx_crc32_short(key->data, key->len);
    ngx_rbtree_node_t *node = sh->t.tree.root, *sentinel = sh->t.tree.sentinel;
    while (node != sentinel) {
        if (hash != node->key) {
            node = hash < node->key ? node->left : node->right;
            continue;
        }
        auto *n = reinterpret_cast<kwaf_limit_node_t *>(node);
        ngx_int_t rc = ngx_memn2cmp(key->data, n->key, key->len, n->key_len);
        if (rc == 0) {
            ngx_queue_remove(&n->lru);
            ngx_queue_insert_head(&sh->lru, &n->lru);
            zone->current = KWAF_NODE_DATA(n);
            return zone->current;
        }
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}

// Frees least recently used nodes from the LRU tail while n stays below 3. With n 0 the first node
// goes whatever its age and up to two more follow if old; with n 1 at most two go, each only when
// old. A node is old when the absolute distance from its window start reaches block_time, so with
// block_time 0 every checked node is old. The walk ends at the first young node or an empty queue.
void waf_limit_expire_nodes(kwaf_limit_zone_t *zone, ngx_uint_t n)
{
    kwaf_limit_sh_t *sh = header(zone);
    ngx_msec_t now = ngx_current_msec;
    while (n < 3) {
        if (ngx_queue_empty(&sh->lru)) {
            return;
        }
        ngx_queue_t *q = ngx_queue_last(&sh->lru);
        auto *node = ngx_queue_data(q, kwaf_limit_node_t, lru);
        if (n++ != 0) {
            ngx_msec_int_t d = (ngx_msec_int_t) (now - node->window_start);
            ngx_msec_t age = (ngx_msec_t) (d < 0 ? -d : d);
            if (age < zone->block_time) {
                return;
            }
        }
        free_node(zone, node);
    }
}

// The caller must hold the zone's lock; keys longer than 16 bytes are refused. Up to two stale
// nodes are trimmed first; if the pool still has no room, the oldest node is freed regardless of
// age, plus up to two stale ones, and the allocation is tried once more.
u_char *waf_limit_alloc_node(kwaf_limit_zone_t *zone, ngx_str_t *key, ngx_uint_t block_type)
{
    if (zone == nullptr || zone->sh == nullptr || key == nullptr || key->len > 16) {
        return nullptr;
    }
    // Only the key's own bytes follow the fixed part: 4 for IPv4, 16 for IPv6.
    size_t size = offsetof(kwaf_limit_node_t, key) + key->len;
    ngx_rbtree_key_t hash = ngx_crc32_short(key->data, key->len);

    waf_limit_expire_nodes(zone, 1);
    auto *n = static_cast<kwaf_limit_node_t *>(ngx_slab_alloc_locked(zone->shpool, size));
    if (n == nullptr) {
        waf_limit_expire_nodes(zone, 0);
        n = static_cast<kwaf_limit_node_t *>(ngx_slab_alloc_locked(zone->shpool, size));
        if (n == nullptr) {
            kwaf_log_error("warn", "os", nullptr, 0, NGX_LOG_ALERT, ngx_cycle->log, 0,
                           "Kestrova WAF: could not allocate node %d", (int) hash);
            alloc_failed(nullptr, ngx_cycle->log, size, "sc5");
            return nullptr;
        }
    }
    n->node.key = hash;
    n->key_len = (uint16_t) key->len;
    // A new node starts its counting window now, with no ban and a count of 0.
    n->window_start = ngx_current_msec;
    n->ban_start = 0;
    n->count = 0;
    n->banned = 0;
    n->spare = 0;
    n->block_type = (u_char) block_type;
    ngx_memcpy(n->key, key->data, key->len);
    // The new node also becomes the zone's current one, as with a lookup.
    zone->current = KWAF_NODE_DATA(n);
    kwaf_limit_sh_t *sh = header(zone);
    ngx_rbtree_insert(&sh->t.tree, &n->node);
    ngx_queue_insert_head(&sh->lru, &n->lru);
    return zone->current;
}

// Returns 1 only when this call starts a ban, else 0; *freed is set when an ended ban's node was
// freed, after which `data` must not be used. The caller must hold the zone's lock. Bruteforce and
// flood nodes are never banned by count here, only carried while a ban set elsewhere lasts.
ngx_int_t is_blocked_limit(kwaf_limit_zone_t *zone, u_char *data, ngx_uint_t *freed)
{
    if (freed) {
        *freed = 0;
    }
    if (zone == nullptr || data == nullptr) {
        return 0;
    }
    kwaf_limit_node_t *n = node_of(data);
    ngx_msec_t now = ngx_current_msec;
    bool by_count = n->block_type != KWAF_STATE_BRUTEFORCE && n->block_type != KWAF_STATE_FLOOD;
    ngx_int_t result = 0;

    // Counts of a window that has passed are stale: a returning client
    // starts a fresh window before its count is judged.
    if (by_count && !n->banned && since(now, n->window_start) > zone->period) {
        n->count = 0;
        n->window_start = now;
        return 0;
    }

    // Worked example with rate 3: three requests counted in the window leave count 3, so the check
    // of the fourth request starts the ban with a fresh window and ban start.
    if (by_count && n->count >= zone->rate) {
        if (!n->banned) {
            n->banned = 1;
            n->count = 0;
            n->window_start = now;
            n->ban_start = now;
            result = 1;
        }
    } else if (!n->banned) {
        return 0;
    }

    // A ban lasts block_time from its own start, however late in a window
    // it began.
    ngx_msec_t start = n->ban_start ? n->ban_start : n->window_start;
    // With block_time 0 a ban that has just started ends in the same call: the node is freed and 0
    // is returned instead of 1.
    if (since(now, start) < zone->block_time) {
        return result;
    }
    n->banned = 0;
    n->count = 0;
    free_node(zone, n);
    if (freed) {
        *freed = 1;
    }
    return 0;
}

// Runs before the request is counted: it picks the zone, stores it in ctx for
// ngx_http_waf_limit_counter_increment, and applies a ban already recorded for the client. A ban
// shows only through ctx->state; the result is NGX_DECLINED just when the IPv6 log text could not
// be allocated, NGX_OK otherwise.
ngx_int_t ngx_http_waf_limit_req_handler(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr) {
        return NGX_DECLINED;
    }
    if (!has_zones(mcf)) {
        return NGX_DECLINED;
    }
    kwaf_limit_zone_t *zone = ngx_http_find_limit_context(mcf, r);
    if (zone == nullptr || zone->sh == nullptr) {
        ctx->limit_zone = nullptr;
        return NGX_DECLINED;
    }
    // zone->current belongs to the zone record and may still point at a node from an earlier
    // request; it is cleared before this lookup.
    zone->current = nullptr;
    ctx->limit_zone = zone;

    ClientKey k(r->connection);
    ngx_shmtx_lock(&zone->shpool->mutex);
    u_char *data = find_limit(zone, &k.key);
    // A client with no node has no history in this zone yet; its node is created when the request
    // is counted.
    if (data == nullptr) {
        ngx_shmtx_unlock(&zone->shpool->mutex);
        return NGX_OK;
    }
    ngx_uint_t freed = 0;
    bool new_ban = is_blocked_limit(zone, data, &freed) == 1;
    // The ban had run out and the node is gone, so the request goes on as a fresh client.
    if (freed) {
        ngx_shmtx_unlock(&zone->shpool->mutex);
        return NGX_OK;
    }
    kwaf_limit_node_t *n = node_of(data);
    Kept kept{ n->banned, n->block_type, n->window_start, n->ban_start };
    // The lock is released before logging and copy_ban, which locks the other zones one by one.
    ngx_shmtx_unlock(&zone->shpool->mutex);

    ngx_int_t rc = NGX_OK;
    // Only a request with no state yet takes the ban, and a malicious-type ban counts only when
    // malicious_ban_on is 1; bruteforce, flood and DDoS types keep their own state, every other
    // type becomes KWAF_STATE_BANNED.
    if (kept.banned && ctx->state == 0
        && (kept.block_type != KWAF_STATE_MALICIOUS || mcf->malicious_ban_on == 1))
    {
        ctx->state = (kept.block_type == KWAF_STATE_BRUTEFORCE
                      || kept.block_type == KWAF_STATE_FLOOD
                      || kept.block_type == KWAF_STATE_DDOS)
                     ? (int64_t) kept.block_type : (int64_t) KWAF_STATE_BANNED;
        if (!log_ban(mcf, r, k, new_ban, kept)) {
            rc = NGX_DECLINED;
        }
    }
    // A ban that started in this call is copied to the other zones whether or not this request
    // took the state.
    if (new_ban) {
        copy_ban(mcf, zone, &k.key, kept);
    }
    return rc;
}

// Counts the request in the zone the handler chose; verified bots and requests without a zone are
// not counted. An absent client gets a node of block type 1.
void ngx_http_waf_limit_counter_increment(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr) {
        return;
    }
    if (ctx->verified_bot || ctx->limit_zone == nullptr) {
        return;
    }
    auto *zone = static_cast<kwaf_limit_zone_t *>(ctx->limit_zone);
    if (zone->sh == nullptr) {
        return;
    }
    ClientKey k(r->connection);

    ngx_shmtx_lock(&zone->shpool->mutex);
    u_char *data = find_limit(zone, &k.key);
    if (data == nullptr) {
        data = waf_limit_alloc_node(zone, &k.key, 1);
    }
    if (data == nullptr) {
        ngx_shmtx_unlock(&zone->shpool->mutex);
        return;
    }
    kwaf_limit_node_t *n = node_of(data);
    // Banned nodes and block types above 6 are not counted.
    if (n->banned || n->block_type > 6) {
        ngx_shmtx_unlock(&zone->shpool->mutex);
        return;
    }
    n->count++;
    // Going over needs a count past the rate and a nonzero ban length; the node is not marked
    // banned here, ban_start only takes the window start.
    bool over = n->count > zone->rate && zone->block_time != 0;
    if (over) {
        n->ban_start = n->window_start;
    }
    ngx_shmtx_unlock(&zone->shpool->mutex);

    if (!over) {
        return;
    }
    ngx_log_t *log = r->connection->log;
    // IPv6 clients are logged by the connection's address text, copied with a terminator for %s.
    if (k.key.len == 16) {
        ngx_str_t &a = r->connection->addr_text;
        auto *text = static_cast<u_char *>(ngx_pnalloc(r->pool, a.len + 1));
        if (text == nullptr) {
            alloc_failed(mcf, log, a.len + 1, "sc3");
        } else {
            ngx_memcpy(text, a.data, a.len);
            text[a.len] = '\0';
            kwaf_log_error("error", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                           "Kestrova WAF: IP %s banned due to exceeding the blocking limit in "
                           "\"kwaf_limit\" parameter", text);
        }
    } else {
        const u_char *b = k.bytes;
        kwaf_log_error("error", "autoban", mcf, 0, NGX_LOG_ERR, log, 0,
                       "Kestrova WAF: IP %d.%d.%d.%d banned due to exceeding the blocking "
                       "limit in \"kwaf_limit\" parameter", b[0], b[1], b[2], b[3]);
    }
    // The request that went over the limit is itself marked banned.
    ctx->state = KWAF_STATE_BANNED;
}

} // extern "C"
