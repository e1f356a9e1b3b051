// IP, host and country lists: the client-address checks of every request,
// host and host/URL lists, OpenAPI schema choice and the network trees.
#include "kwaf_engine.h"
#include "kwaf_lists.h"
#include "rules_util.h"

#include <arpa/inet.h>

namespace {

// The client address of a request: family 2 or 10 and its bytes in network
// order; family 0 for anything else (a Unix socket).
struct Client {
    ngx_uint_t family = 0;
    // Always 16 bytes: an IPv4 address fills the first 4 and leaves the rest zero.
    u_char addr[16] = {};
    uint32_t v4 = 0;          // network order

    // A missing request, connection or peer address, or a non-IP socket, leaves family 0, which
    // every list and tree test below treats as no match.
    explicit Client(ngx_http_request_t *r)
    {
        if (r == nullptr || r->connection == nullptr || r->connection->sockaddr == nullptr) {
            return;
        }
        struct sockaddr *sa = r->connection->sockaddr;
        if (sa->sa_family == AF_INET) {
            family = AF_INET;
            v4 = reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr.s_addr;
            ngx_memcpy(addr, &v4, 4);
        } else if (sa->sa_family == AF_INET6) {
            family = AF_INET6;
            ngx_memcpy(addr, reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr.s6_addr, 16);
        }
    }
};

// Byte-by-byte order; for addresses in network order this is numeric order, which the range tests
// and tree lookups rely on.
int cmp16(const u_char *a, const u_char *b)
{
    for (int i = 0; i < 16; i++) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

void and16(u_char *out, const u_char *a, const u_char *m)
{
    for (int i = 0; i < 16; i++) {
        out[i] = a[i] & m[i];
    }
}

// The port the request arrived on; 0 for a missing or non-IP local address, which only entries
// without a port accept.
ngx_uint_t local_port(ngx_http_request_t *r)
{
    if (r == nullptr || r->connection == nullptr || r->connection->local_sockaddr == nullptr) {
        return 0;
    }
    struct sockaddr *sa = r->connection->local_sockaddr;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
        return 0;
    }
    return ngx_inet_get_port(sa);
}

// Lengths must be equal; two empty strings are equal without a comparison.
bool eq_nocase(const u_char *a, size_t alen, const u_char *b, size_t blen)
{
    return alen == blen && (alen == 0 || ngx_strncasecmp((u_char *) a, (u_char *) b, alen) == 0);
}

bool is_star(const ngx_str_t &s)
{
    return s.len == 1 && s.data[0] == '*';
}

// domain match of list texts: "*" alone, a pattern starting with '*' or '.'
// through strcmpdomain, else the whole name ignoring case
bool domain_match(const u_char *d, size_t dlen, ngx_str_t *server)
{
    // "*" matches before the server name is looked at, so it applies even when the request has
    // none.
    if (dlen == 1 && d[0] == '*') {
        return true;
    }
    if (server == nullptr) {
        return false;
    }
    if (dlen && (d[0] == '*' || d[0] == '.')) {
        return strcmpdomain(d, dlen, server->data, server->len) == 0;
    }
    return eq_nocase(d, dlen, server->data, server->len);
}

// An entry without a host, or one whose host check_asterisk accepts, applies to every server;
// otherwise the server name must match through strcmpdomain, and a request without one fails.
bool host_restriction_ok(const kwaf_ip_entry_t *e, ngx_str_t *server)
{
    if (!e->has_host || check_asterisk(e->host.data, e->host.len)) {
        return true;
    }
    return server != nullptr
           && strcmpdomain(e->host.data, e->host.len, server->data, server->len) == 0;
}

// True at the first entry that matches; with_host adds each entry's host restriction.
bool list_match(ngx_array_t *list, const Client &c, ngx_str_t *server, bool with_host)
{
    if (list == nullptr || c.family == 0) {
        return false;
    }
    auto *e = static_cast<kwaf_ip_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (kwaf_ip_entry_match(&e[i], c.family, c.addr, server, with_host)) {
            return true;
        }
    }
    return false;
}

// network-only test (no range, no host): the geo exemption list
bool net_match(ngx_array_t *list, const Client &c)
{
    if (list == nullptr || c.family == 0) {
        return false;
    }
    auto *e = static_cast<kwaf_ip_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (e[i].family != c.family) {
            continue;
        }
        if (c.family == AF_INET) {
            // Only the client is masked here; v4_addr is compared as stored.
            if ((c.v4 & e[i].v4_mask) == e[i].v4_addr) {
                return true;
            }
        } else {
            u_char m[16];
            and16(m, c.addr, e[i].v6_mask);
            if (cmp16(m, e[i].v6_addr) == 0) {
                return true;
            }
        }
    }
    return false;
}

// ---- network trees ------------------------------------------------------------------
//
// The trees are ordered by masked network. A plain walk that compares the
// client under each node's own mask can step past a covering network when
// networks of different lengths overlap (10.0.0.0/8 and 10.1.0.0/16 with
// client 10.2.0.1), so the lookup asks for each prefix length in turn, most
// specific first, and takes a node only when its own mask covers the client.

// Among nodes whose order value equals the searched one (order(n) == 0),
// the first that covers the client; `order` < 0 means the search goes left.
template <class Order, class Covers>
ngx_rbtree_node_t *search_equal(ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel,
    Order order, Covers covers)
{
    // The walk goes right in a loop and left by recursion, so every node with an equal order value
    // can be visited, left side first.
    while (node != sentinel) {
        int o = order(node);
        if (o < 0) {
            node = node->left;
        } else if (o > 0) {
            node = node->right;
        } else {
            if (covers(node)) {
                return node;
            }
            // equal networks of other lengths may sit on either side
            ngx_rbtree_node_t *found = search_equal(node->left, sentinel, order, covers);
            if (found) {
                return found;
            }
            node = node->right;
        }
    }
    return nullptr;
}

ngx_rbtree_node_t *cover4(ngx_rbtree_t *tree, uint32_t client)
{
    if (tree == nullptr || tree->root == nullptr || tree->root == tree->sentinel) {
        return nullptr;
    }
    uint32_t host = ntohl(client);
    for (int bits = 32; bits >= 0; bits--) {
        // bits 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        uint32_t m = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        ngx_rbtree_key_t key = host & m;
        ngx_rbtree_node_t *n = search_equal(tree->root, tree->sentinel,
            [&](ngx_rbtree_node_t *node) {
                // Keys are in host order; a node whose key equals the searched one is then
                // compared by its own masked address.
                if (key != node->key) {
                    return key < node->key ? -1 : 1;
                }
                auto *x = reinterpret_cast<kwaf_net4_node_t *>(node);
                uint32_t own = ntohl(x->addr & x->mask);
                return key == own ? 0 : (key < own ? -1 : 1);
            },
            [&](ngx_rbtree_node_t *node) {
                auto *x = reinterpret_cast<kwaf_net4_node_t *>(node);
                // Covering is tested in network order under the node's own mask.
                return (client & x->mask) == (x->addr & x->mask);
            });
        if (n) {
            return n;
        }
    }
    return nullptr;
}

// The same search as cover4 over 129 prefix lengths, /128 down to /0.
ngx_rbtree_node_t *cover6(ngx_rbtree_t *tree, const u_char *client)
{
    if (tree == nullptr || tree->root == nullptr || tree->root == tree->sentinel) {
        return nullptr;
    }
    for (int bits = 128; bits >= 0; bits--) {
        u_char want[16];
        for (int i = 0; i < 16; i++) {
            // Per byte, b of 8 or more keeps the byte, 0 or less clears it, else its top b bits
            // stay; for bits 20 that is bytes 0 and 1 whole, 0xf0 of byte 2 and zeros after.
            int b = bits - i * 8;
            u_char m = b >= 8 ? 0xff : (b <= 0 ? 0 : (u_char) (0xff << (8 - b)));
            want[i] = client[i] & m;
        }
        ngx_rbtree_node_t *n = search_equal(tree->root, tree->sentinel,
            [&](ngx_rbtree_node_t *node) {
                auto *x = reinterpret_cast<kwaf_net6_node_t *>(node);
                u_char own[16];
                and16(own, x->addr, x->mask);
                // The order is cmp16 of the searched prefix against the node's own masked address.
                return cmp16(want, own);
            },
            [&](ngx_rbtree_node_t *node) {
                auto *x = reinterpret_cast<kwaf_net6_node_t *>(node);
                return ipv6_with_net_compare(client, x->addr, x->mask) == 0;
            });
        if (n) {
            return n;
        }
    }
    return nullptr;
}

// the node of the network covering the client in the tree pair, or NULL
ngx_rbtree_node_t *cover(kwaf_shm_tree_t *v4, kwaf_shm_tree_t *v6, const Client &c)
{
    if (c.family == AF_INET6) {
        return cover6(&v6->tree, c.addr);
    }
    if (c.family == AF_INET) {
        return cover4(&v4->tree, c.v4);
    }
    return nullptr;     // a Unix-socket client is in no network
}

// Null when the zone record is absent; otherwise its sh pointer, which may itself be null.
template <class Sh>
Sh *zone_header(void *zone)
{
    auto *ctx = static_cast<kwaf_zone_ctx_t *>(zone);
    return ctx ? static_cast<Sh *>(ctx->sh) : nullptr;
}

// flag 1 and result 0 when a network covers the client; flag 0 and -1 otherwise, including for a
// client without an IP address.
ngx_int_t net_check(kwaf_shm_tree_t *v4, kwaf_shm_tree_t *v6, ngx_http_request_t *r,
    int64_t *flag)
{
    Client c(r);
    bool in = cover(v4, v6, c) != nullptr;
    *flag = in ? 1 : 0;
    return in ? 0 : -1;
}

// request-logger hosts (check_ip step 6)
void logger_hosts(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    const Client &c, ngx_str_t *server)
{
    // The first host entry that decides sets logger_mode and ends the walk: an entry without an IP
    // list, with all set or with an empty list decides for every client, others only for a client
    // in their IP list, where that IP entry's flag gives the mode. A value of 1 maps to mode 3,
    // anything else to 1.
    ngx_array_t *list = mcf->logger_hosts;
    if (list == nullptr) {
        return;
    }
    auto *e = static_cast<kwaf_logger_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        bool host = is_star(e[i].host)
                    || (server && e[i].host.len
                        && strcmpdomain(e[i].host.data, e[i].host.len, server->data,
                                        server->len) == 0);
        if (!host) {
            continue;
        }
        if (e[i].ips == nullptr || e[i].all || e[i].ips->nelts == 0) {
            ctx->logger_mode = e[i].mode == 1 ? 3 : 1;
            return;
        }
        // Clients without an IP address skip IP-restricted entries and go on to the next host.
        if (c.family == 0) {
            continue;
        }
        auto *ip = static_cast<kwaf_ip_entry_t *>(e[i].ips->elts);
        for (ngx_uint_t j = 0; j < e[i].ips->nelts; j++) {
            if (kwaf_ip_entry_match(&ip[j], c.family, c.addr, nullptr, false)) {
                ctx->logger_mode = ip[j].flag == 1 ? 3 : 1;
                return;
            }
        }
    }
}

// the text before the first '/' and the rest (with the '/'), if any
void split_uri(const ngx_str_t &text, ngx_str_t *host, ngx_str_t *uri)
{
    u_char *slash = (u_char *) ngx_strlchr(text.data, text.data + text.len, '/');
    if (slash == nullptr) {
        *host = text;
        // Without a slash the URI stays null, which the callers use to tell host-only entries
        // apart.
        ngx_str_null(uri);
        return;
    }
    host->data = text.data;
    host->len = slash - text.data;
    uri->data = slash;
    uri->len = text.data + text.len - slash;
}

// An empty prefix matches any string.
bool starts_nocase(const ngx_str_t &s, const ngx_str_t &prefix)
{
    return s.len >= prefix.len
           && (prefix.len == 0 || ngx_strncasecmp(s.data, prefix.data, prefix.len) == 0);
}

// specificity of a matching OpenAPI pattern host
int64_t pattern_score(const ngx_str_t &h)
{
    // Example: ".example.com" scores 102 and "*.example.com" scores 12, since dots are counted
    // after the first character unless it is '.'.
    if (is_star(h)) {
        return 1;
    }
    auto dots = [&](size_t from) {
        int64_t n = 0;
        for (size_t i = from; i < h.len; i++) {
            n += h.data[i] == '.';
        }
        return n;
    };
    if (h.len && h.data[0] == '.') {
        return 100 + dots(0);
    }
    return 10 + dots(1);
}

// Pattern hosts match "*" or through strcmpdomain; a plain host needs a case-insensitive equal
// name, so a request without a server name matches only "*".
bool openapi_host_match(const kwaf_openapi_entry_t &e, ngx_str_t *server)
{
    if (e.host_is_pattern) {
        return is_star(e.host)
               || (server && e.host.len
                   && strcmpdomain(e.host.data, e.host.len, server->data, server->len) == 0);
    }
    return server && eq_nocase(e.host.data, e.host.len, server->data, server->len);
}

bool openapi_path_match(const kwaf_openapi_entry_t &e, ngx_str_t *path)
{
    // A regex path needs a compiled regex, and a positive result of kwaf_regex_exec counts as a
    // match, with room for 30 capture ints; other paths are case-insensitive prefixes.
    if (e.path_is_regex == 1) {
        if (e.path_regex == nullptr || e.path_regex->regex == nullptr) {
            return false;
        }
        int captures[30];
        return kwaf_regex_exec(e.path_regex->regex, path, captures, 30) > 0;
    }
    return starts_nocase(*path, e.path);
}

// Copies the winning host into the request context's pool with a terminator; key stays null when
// there is no context or pool or the allocation fails.
void store_key(ngx_http_request_t *r, const ngx_str_t &host, ngx_str_t *key)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    ngx_str_null(key);
    if (ctx == nullptr || ctx->pool == nullptr) {
        return;
    }
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_palloc(host.len + 1, &err, &ctx->pool));
    if (p == nullptr) {
        return;
    }
    if (host.len) {
        kwaf_pmemcpy(p, host.data, host.len, &err, ctx->pool);
    }
    p[host.len] = '\0';
    key->data = p;
    key->len = host.len;
}

} // namespace

extern "C" {

// Returns 0 when a and b fall in the same network under mask, else their order as cmp16 gives it.
ngx_int_t ipv6_with_net_compare(const u_char *a, const u_char *b, const u_char *mask)
{
    u_char x[16], y[16];
    and16(x, a, mask);
    and16(y, b, mask);
    return cmp16(x, y);
}

// Returns 1 when the address is in the entry's network or, for a range entry, between its start
// and end, and with with_host the entry's host restriction must also pass; 0 otherwise, including
// on a family mismatch. IPv4 bounds are compared in host order so byte order does not reverse the
// range.
ngx_int_t kwaf_ip_entry_match(const kwaf_ip_entry_t *e, ngx_uint_t family, const u_char *addr,
    ngx_str_t *server, bool with_host)
{
    if (e == nullptr || addr == nullptr || e->family != family) {
        return 0;
    }
    bool in = false;
    if (family == AF_INET) {
        uint32_t a;
        ngx_memcpy(&a, addr, 4);
        uint32_t net = a & e->v4_mask;
        in = net == e->v4_addr
             || (e->is_range && ntohl(net) >= ntohl(e->v4_addr)
                 && ntohl(a & e->v4_end_mask) <= ntohl(e->v4_end));
    } else if (family == AF_INET6) {
        u_char net[16], end[16];
        and16(net, addr, e->v6_mask);
        in = cmp16(net, e->v6_addr) == 0;
        if (!in && e->is_range) {
            and16(end, addr, e->v6_end_mask);
            in = cmp16(net, e->v6_addr) >= 0 && cmp16(end, e->v6_end) <= 0;
        }
    } else {
        return 0;
    }
    if (!in) {
        return 0;
    }
    return !with_host || host_restriction_ok(e, server);
}

// Only ever sets *out to 1, so the caller must clear it first.
void check_ip_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r)
{
    if (list == nullptr || out == nullptr) {
        return;
    }
    Client c(r);
    if (list_match(list, c, kwaf_request_server_name(r), true)) {
        *out = 1;
    }
}

// Sets ip_blacklisted to 2 for a flagged entry, 1 otherwise, and leaves it alone when nothing
// matches.
void check_ip_bl(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    Client c(r);
    if (c.family == 0) {
        return;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    auto verdict = [&](const kwaf_ip_entry_t *e) {
        ctx->ip_blacklisted = e->flag ? 2 : 1;
    };

    // The exact-address tree is keyed by the raw 4 or 16 address bytes.
    ngx_str_t key{ c.family == AF_INET ? (size_t) 4 : (size_t) 16, c.addr };
    u_char *data = mcf->bl_tree ? find_bl_ip(mcf->bl_tree, &key) : nullptr;
    if (data) {
        // an address listed by itself is decided by its own entries alone
        ngx_queue_t *q = &KWAF_NODE(kwaf_bl_node_t, data)->entries;
        for (ngx_queue_t *l = ngx_queue_head(q); l != ngx_queue_sentinel(q);
             l = ngx_queue_next(l))
        {
            auto *e = ngx_queue_data(l, kwaf_ip_entry_t, link);
            if (host_restriction_ok(e, server)) {
                verdict(e);
                return;
            }
        }
        return;
    }

    // Ranges are walked in list order and the first match decides.
    ngx_queue_t *q = &mcf->bl_ranges;
    if (q->next == nullptr) {
        return;         // never set up: no ranges
    }
    for (ngx_queue_t *l = ngx_queue_head(q); l != ngx_queue_sentinel(q); l = ngx_queue_next(l)) {
        auto *e = ngx_queue_data(l, kwaf_ip_entry_t, link);
        if (kwaf_ip_entry_match(e, c.family, c.addr, server, true)) {
            verdict(e);
            return;
        }
    }
}

// Each of the three CIDR checks sets its flag to 0 and returns -1 when its zone header is null;
// otherwise net_check decides.
ngx_int_t check_proxy_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *)
{
    auto *sh = zone_header<kwaf_cidr_sh_t>(mcf->cidr_zone);
    if (sh == nullptr) {
        ctx->proxy = 0;
        return -1;
    }
    return net_check(&sh->proxy4, &sh->proxy6, r, &ctx->proxy);
}

ngx_int_t check_tor_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *)
{
    auto *sh = zone_header<kwaf_cidr_sh_t>(mcf->cidr_zone);
    if (sh == nullptr) {
        ctx->tor = 0;
        return -1;
    }
    return net_check(&sh->tor4, &sh->tor6, r, &ctx->tor);
}

ngx_int_t check_crawler_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *)
{
    auto *sh = zone_header<kwaf_net_sh_t>(mcf->crawler_cidr);
    if (sh == nullptr) {
        ctx->crawler = 0;
        return -1;
    }
    return net_check(&sh->v4, &sh->v6, r, &ctx->crawler);
}

// Runs every client-address check of the request in a fixed order and always returns NGX_OK. The
// list checks only ever raise their flags to 1; geo_exempt is set either way when its list exists.
// The proxy and Tor checks need both their switch at 1 and the CIDR zone.
ngx_int_t check_ip(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr) {
        return NGX_OK;
    }
    Client c(r);
    ngx_str_t *server = kwaf_request_server_name(r);

    if (list_match(mcf->lm_ips, c, server, true)) {
        ctx->lm = 1;
    }
    if (mcf->geo_exempt_ips) {
        ctx->geo_exempt = net_match(mcf->geo_exempt_ips, c) ? 1 : 0;
    }
    if (mcf->bl_ips && mcf->bl_ips->nelts) {
        check_ip_bl(mcf, ctx, r);
    }
    if (mcf->proxy_cidr == 1 && mcf->cidr_zone) {
        check_proxy_cidr(mcf, r, ctx, nullptr);
    }
    if (mcf->tor_cidr == 1 && mcf->cidr_zone) {
        check_tor_cidr(mcf, r, ctx, nullptr);
    }
    if (mcf->crawler_cidr) {
        check_crawler_cidr(mcf, r, ctx, nullptr);
    }
    if (list_match(mcf->af_skip_ips, c, server, true)) {
        ctx->af_skip = 1;
    }
    if (list_match(mcf->af_lm_ips, c, server, true)) {
        ctx->af_lm = 1;
    }
    logger_hosts(mcf, ctx, c, server);
    if (list_match(mcf->av_skip_ips, c, server, true)) {
        ctx->av_skip = 1;
    }
    if (list_match(mcf->av_lm_ips, c, server, true)) {
        ctx->av_lm = 1;
    }
    return NGX_OK;
}

// Every entry is tried and any match sets *out; an entry with port 0 accepts any port. Pattern
// hosts match "*" or through strcmpdomain, others a case-insensitive equal server name.
void check_host_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r)
{
    if (list == nullptr || out == nullptr) {
        return;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_uint_t port = local_port(r);
    auto *e = static_cast<kwaf_host_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (e[i].port != 0 && e[i].port != port) {
            continue;
        }
        bool m;
        if (e[i].is_pattern) {
            m = is_star(e[i].host)
                || (server && e[i].host.len
                    && strcmpdomain(e[i].host.data, e[i].host.len, server->data,
                                    server->len) == 0);
        } else {
            m = server && eq_nocase(e[i].host.data, e[i].host.len, server->data, server->len);
        }
        if (m) {
            *out = 1;
        }
    }
}

// The same host test as check_host_n against a given name and without ports; an empty name matches
// only a "*" pattern or an empty plain host.
void check_host_h(ngx_array_t *list, uint64_t *out, ngx_str_t *name)
{
    if (list == nullptr || out == nullptr) {
        return;
    }
    auto *e = static_cast<kwaf_host_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        bool m;
        if (e[i].is_pattern) {
            m = is_star(e[i].host)
                || (name && name->len && e[i].host.len
                    && strcmpdomain(e[i].host.data, e[i].host.len, name->data, name->len) == 0);
        } else {
            m = name && eq_nocase(e[i].host.data, e[i].host.len, name->data, name->len);
        }
        if (m) {
            *out = 1;
        }
    }
}

// Each entry reads host[:port][/uri]; a port other than 0 must equal the local port, the host must
// pass domain_match, and a URI part must equal the request URI ignoring case or, when prefix is 1,
// begin it. The first match sets *out and ends the walk.
void check_domain_url_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r)
{
    if (list == nullptr || out == nullptr) {
        return;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_uint_t port = local_port(r);
    auto *e = static_cast<kwaf_url_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        ngx_str_t host, uri, domain;
        ngx_uint_t p = 0;
        split_uri(e[i].text, &host, &uri);
        split_domain_port(&host, &domain, &p);
        if (p != 0 && p != port) {
            continue;
        }
        if (!domain_match(domain.data, domain.len, server)) {
            continue;
        }
        if (uri.data) {
            bool m = e[i].prefix == 1 ? starts_nocase(r->uri, uri)
                                      : eq_nocase(r->uri.data, r->uri.len, uri.data, uri.len);
            if (!m) {
                continue;
            }
        }
        *out = 1;
        return;
    }
}

bool kwaf_host_listed(ngx_array_t *list, ngx_http_request_t *r)
{
    // Cleared first, so the result reflects this list alone.
    uint64_t on = 0;
    check_host_n(list, &on, r);
    return on == 1;
}

bool kwaf_url_listed(ngx_array_t *list, ngx_http_request_t *r)
{
    uint64_t on = 0;
    check_domain_url_n(list, &on, r);
    return on == 1;
}

// Entries without a URI part are skipped; every matching entry ORs the low byte of its zone_mask
// into b64_off, so bits only accumulate.
void check_b64_dd_host_url_n(ngx_array_t *list, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (list == nullptr || ctx == nullptr) {
        return;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    auto *e = static_cast<kwaf_b64_entry_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        ngx_str_t host, uri;
        split_uri(e[i].text, &host, &uri);
        if (uri.data == nullptr) {
            continue;
        }
        if (domain_match(host.data, host.len, server) && starts_nocase(r->uri, uri)) {
            ctx->b64_off |= (int64_t) (e[i].zone_mask & 0xff);
        }
    }
}

// Exact, case-sensitive equality of whole strings; an empty list or null value gives 0.
ngx_int_t check_str_match(ngx_array_t *list, ngx_str_t *value)
{
    if (list == nullptr || list->nelts == 0 || value == nullptr) {
        return 0;
    }
    auto *e = static_cast<ngx_str_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (e[i].len == value->len
            && (value->len == 0 || ngx_strncmp(e[i].data, value->data, value->len) == 0))
        {
            return 1;
        }
    }
    return 0;
}

// As check_str_match, ignoring case.
ngx_int_t check_strcase_match(ngx_array_t *list, ngx_str_t *value)
{
    if (list == nullptr || list->nelts == 0 || value == nullptr) {
        return 0;
    }
    auto *e = static_cast<ngx_str_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (e[i].len == value->len
            && (value->len == 0 || ngx_strncasecmp(e[i].data, value->data, value->len) == 0))
        {
            return 1;
        }
    }
    return 0;
}

// *out is 1 when any entry matches host and path. Without key the first match ends the call; with
// key the first matching plain-host entry wins outright, else the highest-scoring pattern, the
// earliest on ties. At most 2048 patterns are gathered before the walk stops. Example: with "*"
// (1) and ".example.com" (102) both matching, the latter's host is stored.
void check_openapi_match(ngx_str_t *path, ngx_array_t *list, uint64_t *out,
    ngx_http_request_t *r, ngx_str_t *key)
{
    if (list == nullptr || out == nullptr) {
        return;
    }
    *out = 0;
    if (list->nelts == 0 || path == nullptr) {
        return;
    }
    struct Candidate {
        kwaf_openapi_entry_t *entry;
        int64_t score;
    };
    Candidate table[2048];
    ngx_uint_t n = 0;
    ngx_str_t *server = kwaf_request_server_name(r);
    auto *e = static_cast<kwaf_openapi_entry_t *>(list->elts);
    kwaf_openapi_entry_t *plain = nullptr;

    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        if (!openapi_host_match(e[i], server) || !openapi_path_match(e[i], path)) {
            continue;
        }
        *out = 1;
        if (key == nullptr) {
            return;
        }
        if (!e[i].host_is_pattern) {
            plain = &e[i];
            break;
        }
        if (n == sizeof(table) / sizeof(table[0])) {
            break;
        }
        table[n++] = { &e[i], pattern_score(e[i].host) };
    }
    if (*out != 1) {
        return;
    }
    kwaf_openapi_entry_t *win = plain;
    if (win == nullptr) {
        int64_t best = -1;
        for (ngx_uint_t i = 0; i < n; i++) {
            if (table[i].score > best) {
                best = table[i].score;
                win = table[i].entry;
            }
        }
    }
    if (win) {
        store_key(r, win->host, key);
    }
}

// The previous country text is released first, so on any failure ctx->country is left null. The
// covering network's two-letter code is copied with a terminator into the context's pool; 0 on
// success, -1 otherwise.
ngx_int_t get_kwaf_request_country(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    u_char err = 0;
    auto release = [&]() {
        if (ctx->country.data && ctx->pool) {
            kwaf_pfree(ctx->country.data, &err, ctx->pool);
        }
        ngx_str_null(&ctx->country);
    };

    auto *sh = mcf ? zone_header<kwaf_net_sh_t>(mcf->cc_zone) : nullptr;
    Client c(r);
    ngx_rbtree_node_t *node = sh ? cover(&sh->v4, &sh->v6, c) : nullptr;
    release();
    if (node == nullptr) {
        return -1;
    }
    // The node type follows the family: cover searched the IPv6 tree only for IPv6 clients.
    const u_char *cc = c.family == AF_INET6
                       ? reinterpret_cast<kwaf_net6_node_t *>(node)->cc
                       : reinterpret_cast<kwaf_net4_node_t *>(node)->cc;
    auto *p = ctx->pool ? static_cast<u_char *>(kwaf_palloc(3, &err, &ctx->pool)) : nullptr;
    if (p == nullptr) {
        kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, 3,
                                 c.family == AF_INET6 ? "rp235" : "rp234");
        return -1;
    }
    p[0] = cc[0];
    p[1] = cc[1];
    p[2] = '\0';
    ctx->country.data = p;
    ctx->country.len = 2;
    return 0;
}

} // extern "C"
