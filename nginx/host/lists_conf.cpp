// Stand-in host: the IP blacklist, the proxy/Tor, crawler and
// country networks and the management rate-limit text. The network zones
// are created here with the engine's init callbacks and filled by the host
// once nginx has laid them out, as the platform's host does.
#include "kwaf_host.h"
#include "kwaf_host_lists.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// Signature of the engine's management rate-limit reader, resolved by name in
// kwaf_host_api_limits; it gets the directive's argument text and the main configuration, and a
// nonzero answer fails the directive.
typedef ngx_int_t (*api_limits_pt)(ngx_conf_t *cf, ngx_str_t *text, kwaf_main_conf_t *mcf);
// Signature of the engine's blacklist node allocator: kwaf_host_ip_blacklist passes it the address
// bytes as the key and the pool copy of the entry, and treats a null answer as failure.
typedef u_char *(*bl_alloc_pt)(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_str_t *text,
    kwaf_ip_entry_t *entry);

// One parsed network waiting for its zone: collected during configuration in a NetZone's arrays
// and copied into shared-memory tree nodes by fill_tree once the zone exists.
struct Net {
    // AF_INET or AF_INET6; fill_tree treats anything other than AF_INET as IPv6.
    ngx_uint_t family;
    // Address bytes in network order, already ANDed with the mask by parse_net; only the first 4
    // are used for IPv4.
    u_char addr[16];
    u_char mask[16];
    // Two-letter country code from the country table; all zero for proxy, Tor and crawler
    // networks, since add_net gets no code for them and Net starts zeroed.
    u_char cc[2];
};

// The zone context: its first two words are every zone context's.
struct NetZone {
    // The zone's shared record, cast to kwaf_cidr_sh_t for kind 0 and to kwaf_net_sh_t otherwise;
    // net_zone_init reads it and shpool only after engine_init has run on this context.
    void *sh;
    ngx_slab_pool_t *shpool;
    // The engine's own init for this kind, which net_zone_init calls before filling any tree.
    ngx_shm_zone_init_pt engine_init;
    ngx_uint_t kind;              // 0 proxy/Tor, 1 crawler, 2 country
    ngx_array_t *nets[2];         // of Net; proxy/Tor: [0] proxy, [1] Tor
};

// Resolves an engine function by name; when it is not found it logs an emergency message naming
// the function and returns nullptr, which each caller turns into a configuration failure.
void *engine(ngx_conf_t *cf, const char *name)
{
    void *p = kwaf_host_engine_symbol(name);
    if (p == nullptr) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "needs the engine function %s: load a gate module after "
                           "ngx_http_waf_module", name);
    }
    return p;
}

// Writes a prefix mask of `bits` leading one bits over `len` bytes. For len 4 and bits 20: bytes 0
// and 1 have 20 and 12 bits left, so 0xff; byte 2 has 4 left, so 0xff << 4 truncated to 0xf0; byte
// 3 has -4 left, so 0.
void make_mask(u_char *m, size_t len, ngx_uint_t bits)
{
    for (size_t i = 0; i < len; i++) {
        // Bits still to set at byte i; once the prefix is used up this is zero or negative, which
        // yields a zero byte.
        ngx_int_t b = (ngx_int_t) bits - (ngx_int_t) i * 8;
        m[i] = b >= 8 ? 0xff : (b <= 0 ? 0 : (u_char) (0xff << (8 - b)));
    }
}

// "addr" or "addr/bits": family, masked bytes and mask; false if not one
bool parse_net(const ngx_str_t &text, ngx_uint_t *family, u_char *addr, u_char *mask,
    bool *single)
{
    // Room for the longest IPv6 text plus a terminator; the length check below keeps the copy
    // inside it.
    char buf[INET6_ADDRSTRLEN + 8];
    // Only the first '/' splits address from prefix, and whatever follows it must be a whole
    // number.
    u_char *slash = (u_char *) ngx_strlchr(text.data, text.data + text.len, '/');
    size_t alen = slash ? (size_t) (slash - text.data) : text.len;
    // An empty address, or one too long to be any IP text, is refused before the copy.
    if (alen == 0 || alen >= INET6_ADDRSTRLEN) {
        return false;
    }
    ngx_memcpy(buf, text.data, alen);
    buf[alen] = '\0';
    size_t len;
    if (inet_pton(AF_INET, buf, addr) == 1) {
        *family = AF_INET;
        len = 4;
    } else if (inet_pton(AF_INET6, buf, addr) == 1) {
        *family = AF_INET6;
        len = 16;
    } else {
        return false;
    }
    // Without a prefix the network is the single full-length address.
    ngx_int_t bits = (ngx_int_t) len * 8;
    if (slash) {
        bits = ngx_atoi(slash + 1, text.data + text.len - slash - 1);
        // A prefix over 32 for IPv4 or 128 for IPv6, an empty one, or one not made only of digits
        // is refused; ngx_atoi reports the last two as NGX_ERROR.
        if (bits == NGX_ERROR || bits > (ngx_int_t) len * 8) {
            return false;
        }
    }
    make_mask(mask, len, bits);
    for (size_t i = 0; i < len; i++) {
        addr[i] &= mask[i];
    }
    *single = bits == (ngx_int_t) len * 8;
    return true;
}

// "addr[/bits]" or "start-end", optionally "@host"
bool parse_entry(ngx_conf_t *cf, ngx_str_t text, kwaf_ip_entry_t *e, bool *single)
{
    // The entry starts zeroed, so has_host, is_range and the unused address fields stay 0 unless
    // set below.
    ngx_memzero(e, sizeof(*e));
    u_char *at = nullptr;
    // The scan keeps the last '@', so everything after it is the host and everything before it the
    // address text.
    for (u_char *p = text.data; p < text.data + text.len; p++) {
        if (*p == '@') {
            at = p;
        }
    }
    if (at) {
        e->has_host = 1;
        e->host.data = at + 1;
        e->host.len = text.data + text.len - at - 1;
        text.len = at - text.data;
        // A trailing '@' with nothing after it is refused.
        if (e->host.len == 0) {
            return false;
        }
    }
    // The first '-' makes the text a range.
    u_char *dash = (u_char *) ngx_strlchr(text.data, text.data + text.len, '-');
    u_char a[16], m[16], b[16], bm[16];
    ngx_uint_t fa, fb;
    bool sa, sb;
    if (dash) {
        ngx_str_t left{ (size_t) (dash - text.data), text.data };
        ngx_str_t right{ (size_t) (text.data + text.len - dash - 1), dash + 1 };
        if (!parse_net(left, &fa, a, m, &sa) || !parse_net(right, &fb, b, bm, &sb)
            || fa != fb || !sa || !sb)
        {
            return false;
        }
        e->is_range = 1;
        *single = false;
    } else if (!parse_net(text, &fa, a, m, single)) {
        return false;
    }
    e->family = fa;
    // IPv4 bytes are copied into the 32-bit fields as they are, so they stay in network order.
    if (fa == AF_INET) {
        ngx_memcpy(&e->v4_addr, a, 4);
        ngx_memcpy(&e->v4_mask, m, 4);
        if (dash) {
            ngx_memcpy(&e->v4_end, b, 4);
            ngx_memcpy(&e->v4_end_mask, bm, 4);
        }
    } else {
        ngx_memcpy(e->v6_addr, a, 16);
        ngx_memcpy(e->v6_mask, m, 16);
        if (dash) {
            ngx_memcpy(e->v6_end, b, 16);
            ngx_memcpy(e->v6_end_mask, bm, 16);
        }
    }
    (void) cf;
    return true;
}

// Reports the offending argument with the directive's name and returns NGX_CONF_ERROR, so nginx
// adds no message of its own.
char *bad_item(ngx_conf_t *cf, ngx_command_t *cmd, ngx_str_t *item)
{
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid address \"%V\" in \"%V\"", item,
                       &cmd->name);
    return (char *) NGX_CONF_ERROR;
}

// ---- network zones ------------------------------------------------------------------

size_t zone_size(NetZone *z)
{
    // Counts the networks held for this zone across both lists; a list never created counts 0.
    size_t n = 0;
    for (ngx_array_t *a : z->nets) {
        n += a ? a->nelts : 0;
    }
    // 128 KiB plus 128 bytes per network, rounded up to whole pages: 1000 networks give 259072
    // bytes, which with 4096-byte pages becomes 64 pages, 262144 bytes.
    size_t bytes = 128 * 1024 + n * 128;
    return (bytes + ngx_pagesize - 1) & ~((size_t) ngx_pagesize - 1);
}

// Copies one list of networks into the zone's IPv4 and IPv6 red-black trees; a missing list counts
// as success. It uses the locked slab calls, so the caller must hold the pool's mutex.
bool fill_tree(NetZone *z, ngx_array_t *nets, kwaf_shm_tree_t *v4, kwaf_shm_tree_t *v6,
    ngx_log_t *log)
{
    if (nets == nullptr) {
        return true;
    }
    auto *n = static_cast<Net *>(nets->elts);
    for (ngx_uint_t i = 0; i < nets->nelts; i++) {
        if (n[i].family == AF_INET) {
            auto *node = static_cast<kwaf_net4_node_t *>(
                ngx_slab_calloc_locked(z->shpool, sizeof(kwaf_net4_node_t)));
            // On a full zone it stops at once; nodes already inserted stay, and the caller turns
            // false into NGX_ERROR for the whole zone.
            if (node == nullptr) {
                ngx_log_error(NGX_LOG_EMERG, log, 0, "kwaf host: network zone is full");
                return false;
            }
            ngx_memcpy(&node->addr, n[i].addr, 4);
            ngx_memcpy(&node->mask, n[i].mask, 4);
            // IPv4 nodes are keyed by the masked network address in host byte order, so the tree's
            // order follows numeric address order.
            node->node.key = ntohl(node->addr & node->mask);
            ngx_memcpy(node->cc, n[i].cc, 2);
            ngx_rbtree_insert(&v4->tree, &node->node);
        } else {
            auto *node = static_cast<kwaf_net6_node_t *>(
                ngx_slab_calloc_locked(z->shpool, sizeof(kwaf_net6_node_t)));
            if (node == nullptr) {
                ngx_log_error(NGX_LOG_EMERG, log, 0, "kwaf host: network zone is full");
                return false;
            }
            ngx_memcpy(node->addr, n[i].addr, 16);
            ngx_memcpy(node->mask, n[i].mask, 16);
            ngx_memcpy(node->cc, n[i].cc, 2);
            ngx_rbtree_insert(&v6->tree, &node->node);
        }
    }
    return true;
}

// Zone init for the three network zones: it lets the engine set up the zone first, then, only for
// a newly created zone, fills its trees from the networks collected during configuration.
ngx_int_t net_zone_init(ngx_shm_zone_t *shm_zone, void *data)
{
    auto *z = static_cast<NetZone *>(shm_zone->data);
    if (z->engine_init(shm_zone, data) != NGX_OK) {
        return NGX_ERROR;
    }
    // A zone handed over from the previous cycle (data set) or one that already exists keeps what
    // it holds and is not filled again.
    if (data || shm_zone->shm.exists) {
        return NGX_OK;
    }
    ngx_log_t *log = shm_zone->shm.log;
    bool ok;
    uint64_t *count, *refresh;
    // The slab pool's mutex is held across all the allocations and the counter writes.
    ngx_shmtx_lock(&z->shpool->mutex);
    // The tree pairs filled depend on kind; count then gets the networks of both lists, so for
    // proxy/Tor it is proxy plus Tor, and refresh starts at 0.
    if (z->kind == 0) {
        auto *sh = static_cast<kwaf_cidr_sh_t *>(z->sh);
        // List 0 fills the proxy trees and list 1 the Tor trees; the Tor fill runs only if the
        // proxy fill succeeded.
        ok = fill_tree(z, z->nets[0], &sh->proxy4, &sh->proxy6, log)
             && fill_tree(z, z->nets[1], &sh->tor4, &sh->tor6, log);
        count = &sh->count;
        refresh = &sh->refresh;
    } else {
        auto *sh = static_cast<kwaf_net_sh_t *>(z->sh);
        ok = fill_tree(z, z->nets[0], &sh->v4, &sh->v6, log);
        count = &sh->count;
        refresh = &sh->refresh;
    }
    *count = (z->nets[0] ? z->nets[0]->nelts : 0) + (z->nets[1] ? z->nets[1]->nelts : 0);
    *refresh = 0;
    ngx_shmtx_unlock(&z->shpool->mutex);
    return ok ? NGX_OK : NGX_ERROR;
}

// Returns the zone context for a kind, creating and registering it on first use; the pointer kept
// in the main configuration (cidr_zone, crawler_cidr or cc_zone) makes later calls return the same
// context.
NetZone *net_zone(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_uint_t kind)
{
    // Zone names and engine init functions are indexed by kind: 0 proxy/Tor, 1 crawler, 2 country.
    static const char *const names[] = { "kwaf_host_cidr", "kwaf_host_crawler", "kwaf_host_country" };
    static const char *const inits[] = { "ngx_http_waf_cidr_init_zone",
                                         "ngx_http_waf_crawler_init_zone",
                                         "ngx_http_waf_cc_init_zone" };
    void **field = kind == 0 ? &mcf->cidr_zone : kind == 1 ? &mcf->crawler_cidr : &mcf->cc_zone;
    if (*field) {
        return static_cast<NetZone *>(*field);
    }
    auto init = reinterpret_cast<ngx_shm_zone_init_pt>(engine(cf, inits[kind]));
    if (init == nullptr) {
        return nullptr;
    }
    auto *z = static_cast<NetZone *>(ngx_pcalloc(cf->pool, sizeof(NetZone)));
    if (z == nullptr) {
        return nullptr;
    }
    z->engine_init = init;
    z->kind = kind;
    ngx_str_t name{ ngx_strlen(names[kind]), (u_char *) names[kind] };
    // Registered with size 0; the real size is set below and updated by resize as networks are
    // added.
    ngx_shm_zone_t *shm = ngx_shared_memory_add(cf, &name, 0, &ngx_http_waf_module);
    if (shm == nullptr) {
        return nullptr;
    }
    // Data already set means this name was registered before in this cycle, which is refused as a
    // duplicate.
    if (shm->data) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "duplicate zone \"%V\"", &name);
        return nullptr;
    }
    // a reload lays the networks out anew; old workers keep reading theirs
    shm->noreuse = 1;
    shm->init = net_zone_init;
    shm->data = z;
    // At creation the zone holds no networks yet, so this is the 128 KiB minimum rounded to pages.
    shm->shm.size = zone_size(z);
    *field = z;
    return z;
}

// Parses one network, adds the optional two-byte country code and appends it to list `list` of the
// zone of `kind`, making the zone and the list when needed. A parse failure returns false before
// any zone is made.
bool add_net(ngx_conf_t *cf, kwaf_main_conf_t *mcf, ngx_uint_t kind, ngx_uint_t list,
    const ngx_str_t &text, const u_char *cc)
{
    Net n{};
    bool single;
    if (!parse_net(text, &n.family, n.addr, n.mask, &single)) {
        return false;
    }
    if (cc) {
        n.cc[0] = cc[0];
        n.cc[1] = cc[1];
    }
    NetZone *z = net_zone(cf, mcf, kind);
    if (z == nullptr) {
        return false;
    }
    if (z->nets[list] == nullptr) {
        // Lists start with room for 16 networks and grow from the configuration pool.
        z->nets[list] = ngx_array_create(cf->pool, 16, sizeof(Net));
        if (z->nets[list] == nullptr) {
            return false;
        }
    }
    auto *slot = static_cast<Net *>(ngx_array_push(z->nets[list]));
    if (slot == nullptr) {
        return false;
    }
    *slot = n;
    return true;
}

// the zone record of a kind, to keep its size in step with its networks
void resize(ngx_conf_t *cf, NetZone *z)
{
    // Walks every part of the cycle's shared-memory list, since its entries are spread over linked
    // parts; if no record holds z the size is left unchanged.
    ngx_list_part_t *part = &cf->cycle->shared_memory.part;
    auto *shm = static_cast<ngx_shm_zone_t *>(part->elts);
    for (ngx_uint_t i = 0;; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                return;
            }
            part = part->next;
            shm = static_cast<ngx_shm_zone_t *>(part->elts);
            i = 0;
        }
        // The record is matched by its data pointer, which net_zone set to z.
        if (shm[i].data == z) {
            shm[i].shm.size = zone_size(z);
            return;
        }
    }
}

} // namespace

extern "C" {

// Handler for the IP blacklist directive: each argument is parsed, counted in mcf->bl_ips and
// linked either into the engine's red-black tree (single addresses) or the bl_ranges queue
// (shorter prefixes and ranges).
char *kwaf_host_ip_blacklist(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    // Both engine functions are looked up on every call; either one missing fails the directive.
    auto alloc = reinterpret_cast<bl_alloc_pt>(engine(cf, "waf_bl_ip_alloc_node"));
    auto insert = reinterpret_cast<ngx_rbtree_insert_pt>(
        engine(cf, "ngx_http_waf_bl_ip_rbtree_insert_value"));
    if (alloc == nullptr || insert == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    // The array, tree and sentinel are made once, on the first blacklist line, and later lines add
    // to them.
    if (mcf->bl_ips == nullptr) {
        mcf->bl_ips = ngx_array_create(cf->pool, 8, sizeof(kwaf_ip_entry_t));
        auto *tree = static_cast<ngx_rbtree_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_rbtree_t)));
        auto *sentinel = static_cast<ngx_rbtree_node_t *>(
            ngx_pcalloc(cf->pool, sizeof(ngx_rbtree_node_t)));
        if (mcf->bl_ips == nullptr || tree == nullptr || sentinel == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
        ngx_rbtree_init(tree, sentinel, insert);
        mcf->bl_tree = tree;
    }
    // A queue whose next pointer is still null was never initialised, so it is set up before the
    // first insert.
    if (mcf->bl_ranges.next == nullptr) {
        ngx_queue_init(&mcf->bl_ranges);
    }

    // "report": the entries of this line also raise an event
    ngx_uint_t first = 1;
    uint64_t flag = 0;
    // "report" is recognised only as the first argument; anywhere else it is parsed as an address
    // and refused.
    if (value[1].len == 6 && ngx_strncmp(value[1].data, "report", 6) == 0) {
        flag = 1;
        first = 2;
    }
    for (ngx_uint_t i = first; i < cf->args->nelts; i++) {
        kwaf_ip_entry_t e;
        bool single;
        if (!parse_entry(cf, value[i], &e, &single)) {
            return bad_item(cf, cmd, &value[i]);
        }
        e.flag = flag;
        auto *counted = static_cast<kwaf_ip_entry_t *>(ngx_array_push(mcf->bl_ips));
        // the tree and queue link a copy of their own: the array may move
        auto *linked = static_cast<kwaf_ip_entry_t *>(ngx_palloc(cf->pool, sizeof(e)));
        if (counted == nullptr || linked == nullptr) {
            return (char *) NGX_CONF_ERROR;
        }
        *counted = e;
        *linked = e;
        if (single) {
            // a single address is keyed by its address bytes, as looked up
            ngx_str_t key;
            // The key holds just the address bytes in network order: 4 for IPv4, 16 for IPv6.
            key.len = e.family == AF_INET ? 4 : 16;
            key.data = static_cast<u_char *>(ngx_pnalloc(cf->pool, key.len));
            if (key.data == nullptr) {
                return (char *) NGX_CONF_ERROR;
            }
            ngx_memcpy(key.data, e.family == AF_INET ? (u_char *) &e.v4_addr : e.v6_addr, key.len);
            if (alloc(cf, mcf, &key, linked) == nullptr) {
                return (char *) NGX_CONF_ERROR;
            }
        } else {
            ngx_queue_insert_tail(&mcf->bl_ranges, &linked->link);
        }
    }
    return NGX_CONF_OK;
}

// cmd->offset picks the zone and list: 0 adds proxy networks, 1 Tor networks (both in the
// proxy/Tor zone), 2 crawler networks.
char *kwaf_host_networks(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_uint_t kind = cmd->offset == 2 ? 1 : 0;
    ngx_uint_t list = cmd->offset == 1 ? 1 : 0;
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        if (!add_net(cf, mcf, kind, list, value[i], nullptr)) {
            return bad_item(cf, cmd, &value[i]);
        }
    }
    // After the additions the registered zone size is recomputed so the shared memory fits every
    // network given so far.
    resize(cf, static_cast<NetZone *>(kind == 0 ? mcf->cidr_zone : mcf->crawler_cidr));
    return NGX_CONF_OK;
}

// Reads a country table file, its path taken relative to the configuration prefix, with one
// "network code" pair per line, and adds each pair to the country zone.
char *kwaf_host_country_table(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t path = value[1];
    if (ngx_conf_full_name(cf->cycle, &path, 1) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }
    FILE *f = fopen((const char *) path.data, "r");
    if (f == nullptr) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "cannot open \"%V\"", &path);
        return (char *) NGX_CONF_ERROR;
    }
    char line[256];
    ngx_uint_t n = 0;
    char *rc = NGX_CONF_OK;
    while (fgets(line, sizeof(line), f)) {
        n++;
        char net[128], cc[8];
        // Lines whose first character is '#' are skipped, and so are lines with no token at all,
        // such as empty or all-space ones.
        if (line[0] == '#' || sscanf(line, "%127s %7s", net, cc) < 1) {
            continue;
        }
        // text points into the stack buffer, but add_net keeps only the parsed bytes, so the
        // buffer is free for the next line.
        ngx_str_t text{ strlen(net), (u_char *) net };
        if (sscanf(line, "%127s %7s", net, cc) != 2 || strlen(cc) != 2
            || !add_net(cf, mcf, 2, 0, text, (const u_char *) cc))
        {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid line %ui in \"%V\" of \"%V\"", n,
                               &path, &cmd->name);
            rc = (char *) NGX_CONF_ERROR;
            break;
        }
    }
    fclose(f);
    // The country zone exists only if some line was added; with none there is nothing to resize.
    if (mcf->cc_zone) {
        resize(cf, static_cast<NetZone *>(mcf->cc_zone));
    }
    return rc;
}

// Hands the directive's single argument to the engine's rate-limit reader, which works on the main
// configuration.
char *kwaf_host_api_limits(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    auto apply = reinterpret_cast<api_limits_pt>(engine(cf, "ngx_http_waf_read_api_limit_setting"));
    if (apply == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    if (apply(cf, &value[1], mcf) != 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" could not be applied", &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

// Registers the botgate zone (cmd->offset 0) or the statistics zone (offset 1) with the given size
// and the engine's init; each may be set once.
char *kwaf_host_engine_zone(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    static const char *const names[] = { "kwaf_host_botgate", "kwaf_host_stat" };
    static const char *const inits[] = { "ngx_http_waf_botgate_init_zone",
                                         "ngx_http_waf_stat_init_zone" };
    auto *mcf = static_cast<kwaf_main_conf_t *>(conf);
    auto *value = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_uint_t kind = cmd->offset == 1 ? 1 : 0;
    void **field = kind == 0 ? &mcf->botgate_zone : &mcf->stat_zone;
    if (*field) {
        return (char *) "is duplicate";
    }
    ssize_t size = ngx_parse_size(&value[1]);
    // Sizes below eight pages are refused: with 4096-byte pages "16k" fails and "32k" passes.
    if (size == NGX_ERROR || size < (ssize_t) (8 * ngx_pagesize)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid zone size \"%V\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }
    auto init = reinterpret_cast<ngx_shm_zone_init_pt>(engine(cf, inits[kind]));
    if (init == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    // A zeroed context from the configuration pool; the engine's init receives it as the zone's
    // data.
    auto *ctx = static_cast<kwaf_zone_ctx_t *>(ngx_pcalloc(cf->pool, sizeof(kwaf_zone_ctx_t)));
    if (ctx == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    ngx_str_t name{ ngx_strlen(names[kind]), (u_char *) names[kind] };
    ngx_shm_zone_t *shm = ngx_shared_memory_add(cf, &name, size, &ngx_http_waf_module);
    if (shm == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    // a reload with the same size keeps the zone and what it holds
    shm->init = init;
    shm->data = ctx;
    *field = ctx;
    return NGX_CONF_OK;
}

} // extern "C"
