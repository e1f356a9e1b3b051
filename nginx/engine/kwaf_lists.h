// Shared-memory zones and trees, IP/host/country lists and rate limits.
// Included by the shared engine header; the host stand-in uses the same
// records to create the zones and fill the network trees.
#ifndef KWAF_LISTS_H
#define KWAF_LISTS_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;

// ---- list entries the host builds ---------------------------------------------

typedef struct {
    uint64_t            family;        // AF_INET or AF_INET6
    uint32_t            v4_addr;       // network order
    uint32_t            v4_mask;
    u_char              v6_addr[16];
    u_char              v6_mask[16];
    ngx_str_t           host;          // host restriction (domain pattern)
    uint64_t            reserved;
    uint64_t            flag;
    u_char              has_host;
    uint32_t            v4_end;
    uint32_t            v4_end_mask;
    u_char              v6_end[16];
    u_char              v6_end_mask[16];
    u_char              is_range;
    ngx_queue_t         link;          // blacklist queues
} kwaf_ip_entry_t;

typedef struct {
    uint64_t            zone_mask;     // low byte: zone bits
    ngx_str_t           text;          // host/uri-prefix
    uint64_t            reserved;
} kwaf_b64_entry_t;

typedef struct {
    uint64_t            host_is_pattern;
    uint64_t            path_is_regex;
    ngx_str_t           host;          // also the schema key
    ngx_str_t           path;
    ngx_regex_compile_t *path_regex;
} kwaf_openapi_entry_t;

typedef struct {
    ngx_str_t           host;          // domain pattern or "*"
    uint64_t            all;
    uint64_t            mode;          // 1 = logger mode 3 allowed
    ngx_array_t        *ips;           // of kwaf_ip_entry_t
} kwaf_logger_entry_t;

// ---- shared zones --------------------------------------------------------------

// What every zone's ngx_shm_zone_t data points to begins with these words.
typedef struct {
    void               *sh;
    ngx_slab_pool_t    *shpool;
} kwaf_zone_ctx_t;

typedef struct {
    ngx_rbtree_t        tree;
    ngx_rbtree_node_t   sentinel;
} kwaf_shm_tree_t;

typedef struct {
    kwaf_shm_tree_t     t;
    ngx_queue_t         queue;         // nodes in creation order
} kwaf_stat_sh_t;

typedef struct {
    kwaf_shm_tree_t     proxy4, proxy6, tor4, tor6;
    uint64_t            count;
    uint64_t            refresh;
} kwaf_cidr_sh_t;

// crawler and country zones
typedef struct {
    kwaf_shm_tree_t     v4, v6;
    uint64_t            count;
    uint64_t            refresh;
} kwaf_net_sh_t;

typedef struct {
    kwaf_shm_tree_t     t;
    uint64_t            count;
    uint64_t            refresh;
} kwaf_botgate_sh_t;

typedef struct {
    kwaf_shm_tree_t     t;
    ngx_queue_t         lru;           // head = most recently used
} kwaf_limit_sh_t;

// Node records. Lookups and allocators hand out the node data pointer (the
// address of the node's color byte); KWAF_NODE turns it back into the record.
#define KWAF_NODE(type, data) \
    ((type *) ((u_char *) (data) - offsetof(ngx_rbtree_node_t, color)))
#define KWAF_NODE_DATA(n)  ((u_char *) &(n)->node.color)

typedef struct {
    ngx_rbtree_node_t   node;          // key = crc32 of the address text
    time_t              last_seen;
    uint16_t            len;
    u_char              addr[1];
} kwaf_botgate_node_t;

#define KWAF_STAT_SLOTS  16
#define KWAF_STAT_WORDS  15
#define KWAF_STAT_KEY_MAX 1023

typedef struct {
    ngx_rbtree_node_t   node;          // key = crc32 of "host:port"
    ngx_queue_t         queue;
    uint16_t            port;
    uint8_t             slot;
    int64_t             slots[KWAF_STAT_SLOTS][KWAF_STAT_WORDS];
    uint64_t            host_len;
    u_char              host[1];
} kwaf_stat_node_t;

typedef struct {
    ngx_rbtree_node_t   node;          // key = host-order (addr & mask)
    uint32_t            addr;          // network order
    uint32_t            mask;
    u_char              cc[2];         // country nodes only
} kwaf_net4_node_t;

typedef struct {
    ngx_rbtree_node_t   node;          // key unused for the order
    u_char              addr[16];
    u_char              mask[16];
    u_char              cc[2];         // country nodes only
} kwaf_net6_node_t;

// process memory (configuration pool)
typedef struct {
    ngx_rbtree_node_t   node;          // key = crc32 of the text
    ngx_queue_t         entries;       // kwaf_ip_entry_t by `link`
    uint16_t            len;
    u_char              text[1];
} kwaf_bl_node_t;

typedef struct {
    ngx_rbtree_node_t   node;
    uint16_t            len;
    u_char              text[1];
} kwaf_text_node_t;

// ---- rate limits ---------------------------------------------------------------

#define KWAF_LIMIT_ZONE_SIZE   10485760
#define KWAF_LIMIT_DEFAULT     "KWAF_DEF_LIMIT"
#define KWAF_LIMIT_API_MAX     100
#define KWAF_LIMIT_CANDIDATES  2048

typedef struct {
    void               *sh;            // kwaf_limit_sh_t
    ngx_slab_pool_t    *shpool;
    uint64_t            period;        // ms
    uint64_t            rate;
    ngx_str_t           domain;
    uint64_t            block_time;    // ms; 0 = count only
    ngx_queue_t         link;          // in mcf->limit_zones
    uint64_t            saved_period;
    uint64_t            saved_rate;
    uint64_t            saved_block_time;
    uint64_t            from_api;
    uint64_t            api_changed;
    u_char             *current;       // node data
} kwaf_limit_zone_t;

typedef struct {
    ngx_rbtree_node_t   node;          // key = crc32 of the address bytes
    uint64_t            count;
    ngx_queue_t         lru;
    ngx_msec_t          window_start;
    ngx_msec_t          ban_start;
    u_char              banned;
    u_char              spare;
    uint16_t            key_len;       // 4 or 16
    u_char              block_type;    // 1 counted; 7..10 zek bans
    u_char              key[1];
} kwaf_limit_node_t;

// ---- zones and trees -----------------------------------------------------------
ngx_int_t ngx_http_waf_stat_init_zone(ngx_shm_zone_t *shm_zone, void *data);
ngx_int_t ngx_http_waf_cidr_init_zone(ngx_shm_zone_t *shm_zone, void *data);
ngx_int_t ngx_http_waf_crawler_init_zone(ngx_shm_zone_t *shm_zone, void *data);
ngx_int_t ngx_http_waf_cc_init_zone(ngx_shm_zone_t *shm_zone, void *data);
ngx_int_t ngx_http_waf_botgate_init_zone(ngx_shm_zone_t *shm_zone, void *data);

void ngx_http_waf_botgate_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_cidr_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_bl_ip_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_stat_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_ip4_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_cidr4_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_ip6_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void ngx_http_waf_cidr6_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);

u_char *find_botgate_ip(ngx_rbtree_t *tree, ngx_str_t *addr);
u_char *find_bl_ip(ngx_rbtree_t *tree, ngx_str_t *text);
u_char *find_tree_cidr(ngx_rbtree_t *tree, ngx_str_t *text);
u_char *find_tree_stat(ngx_rbtree_t *tree, ngx_str_t *host, uint16_t port);
u_char *find_tree_cc4(ngx_rbtree_t *tree, uint32_t addr, uint32_t mask);
u_char *find_tree_cidr4(ngx_rbtree_t *tree, uint32_t addr, uint32_t mask);
u_char *find_tree_cc6(ngx_rbtree_t *tree, const u_char *addr, const u_char *mask);
u_char *find_tree_cidr6(ngx_rbtree_t *tree, const u_char *addr, const u_char *mask);
ngx_int_t ipv6_net_compare(const u_char *a, const u_char *b);
ngx_int_t ipv6_net_compare_param(const u_char *a, const u_char *amask,
    const u_char *b, const u_char *bmask);

u_char *waf_botgate_ip_alloc_node(kwaf_main_conf_t *mcf, ngx_str_t *addr);
u_char *waf_stat_alloc_node(kwaf_main_conf_t *mcf, ngx_rbtree_t *tree,
    ngx_str_t *host, uint16_t port);
u_char *waf_bl_ip_alloc_node(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_str_t *text, kwaf_ip_entry_t *entry);
u_char *waf_cidr_alloc_node(ngx_conf_t *cf, kwaf_main_conf_t *mcf,
    ngx_rbtree_t *tree, ngx_str_t *text);

// ---- lists ---------------------------------------------------------------------
// (check_ip, check_host_n, check_domain_url_n, check_openapi_match,
// check_b64_dd_host_url_n and get_kwaf_request_country: kwaf_driver.h)
void check_ip_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r);
void check_ip_bl(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
ngx_int_t check_proxy_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *unused);
ngx_int_t check_tor_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *unused);
ngx_int_t check_crawler_cidr(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, void *unused);
ngx_int_t ipv6_with_net_compare(const u_char *a, const u_char *b, const u_char *mask);
void check_host_h(ngx_array_t *list, uint64_t *out, ngx_str_t *name);
ngx_int_t check_str_match(ngx_array_t *list, ngx_str_t *value);
ngx_int_t check_strcase_match(ngx_array_t *list, ngx_str_t *value);
// the entry match of one IP-list entry against an address (family 2 or 10,
// the 4 or 16 address bytes in network order); server may be NULL
ngx_int_t kwaf_ip_entry_match(const kwaf_ip_entry_t *e, ngx_uint_t family,
    const u_char *addr, ngx_str_t *server, bool with_host);

// ---- rate limits ---------------------------------------------------------------
char *ngx_http_waf_read_limits_conf(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
ngx_int_t ngx_http_waf_read_api_limit_setting(ngx_conf_t *cf, ngx_str_t *text,
    kwaf_main_conf_t *mcf);
ngx_int_t ngx_http_waf_limit_init_zone(ngx_shm_zone_t *shm_zone, void *data);
void ngx_http_waf_limit_rbtree_insert_value(ngx_rbtree_node_t *temp,
    ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
kwaf_limit_zone_t *ngx_http_find_limit_context(kwaf_main_conf_t *mcf, ngx_http_request_t *r);
u_char *find_limit(kwaf_limit_zone_t *zone, ngx_str_t *key);
u_char *waf_limit_alloc_node(kwaf_limit_zone_t *zone, ngx_str_t *key, ngx_uint_t block_type);
void waf_limit_expire_nodes(kwaf_limit_zone_t *zone, ngx_uint_t n);
// 1 when this call started a ban; *freed = 1 when it freed the node
ngx_int_t is_blocked_limit(kwaf_limit_zone_t *zone, u_char *data, ngx_uint_t *freed);

}

#endif
