// Shared engine header: the request context and main configuration of the
// host WAF module as the engine reads them, the verdict states, request
// types, zone bits and nginx return codes, and the host services.
//
// Layout rule: the host allocates both records, so they hold exactly the
// fields the host and the engine agree on, in that agreed order
// (tests/test_host_records.cpp pins every offset). What the engine keeps for
// itself lives in its own records (kwaf_private.h), what the stand-in host
// keeps for itself in its own (nginx/host).
#ifndef KWAF_ENGINE_H
#define KWAF_ENGINE_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

#include "kwaf_pool.h"

#include "kwaf_rules.h"

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;
typedef struct kwaf_ext_conn_s     kwaf_ext_conn_t;
typedef struct kwaf_score_node_s   kwaf_score_node_t;

#define KWAF_CTX_MAGIC  0x4B574146u

// verdict states (`state`, `lm_state`; also the event kind)
enum {
    KWAF_STATE_PASS = 0,
    KWAF_STATE_SCORE = 1,
    KWAF_STATE_RULE = 2,
    KWAF_STATE_ZEQ = 3,
    KWAF_STATE_AV = 4,
    KWAF_STATE_ANALYZER_FAIL = 5,
    KWAF_STATE_BANNED = 6,
    KWAF_STATE_BRUTEFORCE = 7,
    KWAF_STATE_MALICIOUS = 8,
    KWAF_STATE_FLOOD = 9,
    KWAF_STATE_DDOS = 10,
    KWAF_STATE_API_FW = 14,
    KWAF_STATE_BODY_ERROR = 15,
    KWAF_STATE_IP_BL = 16,
    KWAF_STATE_RESPONSE_RULE = 17,
    KWAF_STATE_ERL = 100
};

// request types (`request_type`)
enum {
    KWAF_REQ_GENERIC = 0,
    KWAF_REQ_WS = 1,
    KWAF_REQ_LOGGER = 2,
    KWAF_REQ_GRPC = 3
};

// zone bits
enum {
    KWAF_ZONE_URL = 1,
    KWAF_ZONE_ARGS = 2,
    KWAF_ZONE_HEADERS = 4,
    KWAF_ZONE_BODY = 8,
    KWAF_ZONE_METHOD = 16,
    KWAF_ZONE_ALL = 15
};

// zone indexes of the per-zone rule arrays and score trees
enum {
    KWAF_ZI_URL = 0,
    KWAF_ZI_ARGS = 1,
    KWAF_ZI_HEADERS = 2,
    KWAF_ZI_BODY = 3,
    KWAF_ZI_N = 4
};

// nginx return codes the engine answers with
#define KWAF_OK        NGX_OK          //  0
#define KWAF_ERROR     NGX_ERROR       // -1
#define KWAF_AGAIN     NGX_AGAIN       // -2 waiting for an exchange
#define KWAF_DONE      NGX_DONE        // -4 own reply sent
#define KWAF_DECLINED  NGX_DECLINED    // -5 pass
#define KWAF_BLOCK     NGX_HTTP_FORBIDDEN               // 403
#define KWAF_INTERNAL  NGX_HTTP_INTERNAL_SERVER_ERROR   // 500

static_assert(NGX_OK == 0 && NGX_ERROR == -1 && NGX_AGAIN == -2
              && NGX_DONE == -4 && NGX_DECLINED == -5, "nginx codes");

#define KWAF_SCORE_HEADERS_MAX  1000
#define KWAF_SCORED_HITS_MAX    5000
#define KWAF_ZEQ_ZONE_HITS_MAX  35
#define KWAF_AF_HITS_MAX        35
#define KWAF_AV_HITS_MAX        31
#define KWAF_REASON_MAX         512

// A score tree: an nginx rbtree with its own sentinel (kept together so a
// zeroed context holds an unset tree, recognised by `tree.insert == NULL`).
typedef struct {
    ngx_rbtree_t        tree;
    ngx_rbtree_node_t   sentinel;
} kwaf_score_tree_t;

// The host's record of one exchange it runs for a request (country lookup,
// bot check).
typedef struct {
    int64_t             state;       // 1 reply in, 2 consumed
    ngx_connection_t   *connection;
    ngx_str_t           answer;      // reply text (request pool)
    int64_t             passed;      // bot check: the reply verified the client
    int64_t             retry;       // bot check: the reply asks for a repeat
    int64_t             tries;       // bot check: sends so far
} kwaf_host_exchange_t;

struct kwaf_request_ctx_s {
    uint32_t            magic;
    kwaf_pool_t        *pool;
    ngx_str_t           request_id;
    int64_t             state;
    int64_t             lm_state;
    int64_t             rule_blocks;
    int64_t             noban_blocks;
    int64_t             unblocked;
    int64_t             analyzers_skipped;
    int64_t             body_skip_put;
    int64_t             body_skip_post;
    int64_t             body_skip;
    int64_t             body_skip_binary;
    ngx_str_t           block_zones;
    int64_t             lm;
    int64_t             logger_mode;     // u8 in a word
    int64_t             score_lm;
    int64_t             zeq_lm;
    int64_t             rfc_lm;
    int64_t             rfc_off;
    int64_t             rfc_violation;
    int64_t             af_lm;
    int64_t             af_skip;
    int64_t             av_lm;
    int64_t             av_skip;
    int64_t             allowed;
    int64_t             ip_blacklisted;
    int64_t             crawler;
    int64_t             verified_bot;
    int64_t             zeq_send;
    int64_t             zeq_skip;
    int64_t             zeq_host;
    int64_t             af_on;
    int64_t             clam_send;
    int64_t             icap_send;
    int64_t             step;
    int64_t             pending;
    int64_t             pending_clam;
    int64_t             pending_af;
    int64_t             pending_icap;
    int64_t             geo_pending;
    int64_t             botgate_pending;
    ngx_array_t        *hit_list;        // of kwaf_match_t
    ngx_str_t           body;
    ngx_str_t           zeq_body;
    ngx_str_t           event_body;
    ngx_str_t           erl_body;
    ngx_str_t           af_body;
    ngx_str_t           url_decoded;
    ngx_str_t           args_decoded;
    ngx_str_t           uri_copy;
    ngx_str_t           args_copy;
    ngx_str_t           uri_raw;
    ngx_str_t           args_raw;
    ngx_str_t           url_raw;
    ngx_str_t           cookie;
    ngx_str_t           ua;
    ngx_str_t           referer;
    ngx_str_t           cookie_raw;
    ngx_str_t           ua_raw;
    ngx_str_t           referer_raw;
    int64_t             geo_exempt;
    ngx_str_t           clam_part;
    ngx_str_t           icap_part;
    ngx_array_t        *av_parts;        // of ngx_str_t
    kwaf_score_tree_t   score_url;
    kwaf_score_tree_t   score_args;
    kwaf_score_tree_t   score_body;
    uint64_t            score_headers_n;
    kwaf_score_tree_t  *score_headers[KWAF_SCORE_HEADERS_MAX];
    kwaf_ext_conn_t    *zeq_conn;
    kwaf_ext_conn_t    *clam_conn;
    kwaf_ext_conn_t    *af_conn;
    kwaf_ext_conn_t    *icap_conn;
    uint64_t            scored_hit_count;
    kwaf_match_t       *scored_hits[KWAF_SCORED_HITS_MAX];
    uint64_t            score_nodes;
    uint64_t          **score_rows;      // per node: hit count, then hit indices
    int64_t            *score_marks;     // per node: 1 total, 2 rule block score
    uint64_t            zeq_zone_n;
    kwaf_match_t       *zeq_zone_hits[KWAF_ZEQ_ZONE_HITS_MAX];
    ngx_str_t           zeq_zones;
    uint64_t            af_hit_count;
    kwaf_match_t       *af_hits[KWAF_AF_HITS_MAX];
    uint64_t            av_hit_count;
    kwaf_match_t       *av_hits[KWAF_AV_HITS_MAX];
    int64_t             av_blocked;
    ngx_str_t           reason;
    ngx_str_t           long_reason;
    int64_t             zeq_attempts;
    int64_t             zeq_sending;
    ngx_msec_t          zeq_first_send;
    ngx_str_t           country;
    int64_t             af_attempts;
    int64_t             af_sending;
    ngx_msec_t          af_first_send;
    int64_t             icap_attempts;
    int64_t             icap_retry;
    int64_t             icap_ready;
    int64_t             clam_attempts;
    int64_t             clam_retry;
    ngx_str_t           icap_md5;
    ngx_str_t           clam_md5;
    int64_t             zeq_done;
    int64_t             af_done;
    int64_t             request_type;

    // base64 and UTF-16 re-inspection
    kwaf_score_tree_t   score_url_b64;
    kwaf_score_tree_t   score_args_b64;
    kwaf_score_tree_t   score_body_b64;
    kwaf_score_tree_t   score_headers_b64;
    ngx_array_t        *hits_b64;        // of kwaf_match_t
    int64_t             b64_hits_found;
    int64_t             b64_off;         // zone bits with base64 re-inspection off
    kwaf_score_tree_t   score_url_u16;
    kwaf_score_tree_t   score_args_u16;
    kwaf_score_tree_t   score_body_u16;
    kwaf_score_tree_t   score_headers_u16;
    ngx_array_t        *hits_u16;        // of kwaf_match_t
    int64_t             u16_hits_found;
    ngx_array_t        *hits_aux;        // of kwaf_match_t

    int64_t             erl_wl;
    int64_t             bt_bruteforce;
    int64_t             bt_malicious;
    int64_t             bt_flood;
    int64_t             bt_ddos;
    int64_t             erl_hits;
    ngx_array_t        *erl_hit_idx;     // of int64_t, indices into erl_rules
    kwaf_host_exchange_t *geo_req;
    int64_t             geo_done;
    int64_t             no_request_log;
    int64_t             finished;
    int64_t             unban_req;
    int64_t             botgate_passed;
    ngx_str_t           botgate_data;
    ngx_str_t           botgate_hdr;
    kwaf_host_exchange_t *botgate_req;
    int64_t             no_body;
    int64_t             port;
    int64_t             ct_binary;
    int64_t             ct_text;
    int64_t             ct_missing;
    ngx_str_t           response_body;
    int64_t             own_reply;
    ngx_msec_t          sig_start;
    ngx_msec_t          sig_end;

    // --- written by the extended rules: the extended whitelist entries
    // that apply, the body exclusions, a matched country rule ---
    ngx_array_t        *erl_wl_list;     // of pointers to extended whitelist entries
    uint64_t            exclusion_count;
    ngx_array_t        *exclusions;      // of pointers to kwaf_exclusion_t
    int64_t             erl_geo_match;

    // --- written by the list checks ---
    int64_t             proxy;
    int64_t             tor;
    ngx_str_t           af_schema_key;

    // --- body parsing ---
    int64_t             body_removed;     // event_body holds the "removed" text
    int64_t             body_removed_mb;
    ngx_str_t           av_body;          // the copy kept for the antivirus engines
    int64_t             clam_parts_left;
    int64_t             icap_parts_left;
    int64_t             file_parts;
    ngx_array_t        *cut_list;
    int64_t             parts_inspected;
    int64_t             other_headers_size; // names + values + 2 of the other headers

    // --- rate limits ---
    void               *limit_zone;       // the zone chosen for this request

    // --- response rules ---
    ngx_str_t           rprl_body;
    ngx_str_t           rprl_zone_text;
    ngx_array_t        *rprl_hits;        // matched rule indices
    ngx_array_t        *rprl_zones;       // of ngx_str_t, one per response-rule hit
    ngx_array_t        *rprl_wl;          // of pointers to response whitelist entries
    ngx_list_t         *resp_headers_extra; // of ngx_table_elt_t

    // --- multipart parts ---
    ngx_array_t        *part_headers;

    // --- API firewall ---
    ngx_str_t           af_uri;
};

// Main configuration of the host module (its ctx_index selects it).
// A NULL list switches its feature off.
struct kwaf_main_conf_s {
    ngx_array_t        *wl_rules[KWAF_ZI_N];   // of kwaf_rule_t, per zone
    ngx_array_t        *rl_rules[KWAF_ZI_N];
    ngx_array_t        *lm_rules[KWAF_ZI_N];
    ngx_array_t        *erl_rules;
    int64_t             rule_block_score;
    int64_t             total_block_score;
    ngx_array_t        *unset_rules;
    ngx_array_t        *protected_hosts;
    ngx_array_t        *bt_malicious_hosts;
    ngx_array_t        *bt_bf_flood_hosts;
    ngx_array_t        *bt_ddos_hosts;
    ngx_array_t        *body_skip_put_hosts;
    ngx_array_t        *body_skip_post_hosts;
    ngx_array_t        *body_skip_list;
    ngx_array_t        *body_skip_binary_list;
    ngx_array_t        *rfc_lm_urls;
    ngx_array_t        *rfc_off_urls;
    ngx_array_t        *captcha_hosts;
    ngx_array_t        *zeq_lm_hosts;
    ngx_array_t        *zeq_lm_urls;
    ngx_array_t        *zeq_hosts;
    ngx_array_t        *lm_hosts;
    int64_t             lm_all;
    int64_t             bypass_all;
    ngx_int_t           request_id_var;
    ngx_int_t           final_var_block;
    ngx_int_t           final_var;
    ngx_url_t          *zeq_addr;              // also the master switch of step 8
    ngx_url_t          *af_addr;
    ngx_msec_t          ext_timeout;
    int64_t             zeq_score;
    ngx_url_t          *clam_addr;
    ngx_url_t          *icap_addr;
    int64_t             log_all_rules;
    ngx_str_t           log_all_host;
    ngx_array_t        *af_lm_urls;
    ngx_array_t        *af_skip_urls;
    ngx_array_t        *openapi_list;
    ngx_array_t        *b64_list;
    int64_t             b64_url_on;
    int64_t             b64_args_on;
    int64_t             b64_on;
    int64_t             b64_cookie_on;
    int64_t             b64_headers_on;
    ngx_array_t        *geo_skip_hosts;
    int64_t             country;
    ngx_array_t        *botgate_on;
    ngx_array_t        *botgate_skip_countries;
    ngx_array_t        *botgate_skip_urls;
    ngx_array_t        *botgate_captcha_urls;
    ngx_regex_compile_t *botgate_id_regex;
    ngx_array_t        *av_skip_urls;
    ngx_array_t        *av_lm_urls;
    int64_t             skip_signatures_on;

    // --- rule loaders: the counters the host reads, the tracked pool of rule texts ---
    int64_t             api_wl_count;          // WL / LM lines of wl.db loaded
    int64_t             api_lm_count;
    int64_t             bin_wl_count;          // binary records loaded
    int64_t             bin_rl_count;
    kwaf_pool_t        *pool;

    // --- base64 re-inspection: values never decoded ---
    ngx_array_t        *b64_skip_values;       // of ngx_str_t, exact and case-sensitive
    ngx_regex_t        *b64_skip_regex;

    // --- lists (IP lists hold kwaf_ip_entry_t) and the zones they use ---
    ngx_array_t        *lm_ips;
    ngx_array_t        *geo_exempt_ips;
    ngx_array_t        *bl_ips;
    ngx_rbtree_t       *bl_tree;
    ngx_queue_t         bl_ranges;
    int64_t             proxy_cidr;
    int64_t             tor_cidr;
    void               *cidr_zone;
    void               *crawler_cidr;
    void               *cc_zone;
    ngx_array_t        *af_skip_ips;
    ngx_array_t        *af_lm_ips;
    ngx_array_t        *logger_hosts;
    ngx_array_t        *av_skip_ips;
    ngx_array_t        *av_lm_ips;

    // --- bot check, captcha and unban ---
    ngx_array_t        *bot_ua_list;           // of kwaf_bot_entry_t
    void               *botgate_zone;          // bot-check addresses (zone context)
    ngx_array_t        *botgate_skip_ips;      // of kwaf_ip_entry_t
    ngx_str_t           botgate_page;          // challenge page text
    ngx_str_t           captcha_location;      // internal captcha location URI
    ngx_str_t           captcha_url;           // external captcha service (NUL-terminated)
    ngx_str_t           captcha_uuid;
    ngx_str_t           unban_token;
    ngx_str_t           unban_token_sha1;      // hex SHA-1 of the token; preferred when set
    ngx_int_t           scheme_var;            // variable index; negative = none
    int64_t             cl_check;              // body size must equal Content-Length
    int64_t             block_file_body;       // refuse bodies kept in a temporary file

    // --- body parsing ---
    int64_t             clam_binary_only;
    int64_t             icap_binary_only;
    int64_t             multipart_strict;      // a failed multipart parse ends the body step

    // --- shared zones ---
    void               *stat_zone;             // traffic statistics (zone context)

    // --- rate limits ---
    ngx_queue_t         limit_zones;
    int64_t             limit_default;
    int64_t             malicious_ban_on;

    // --- response rules ---
    ngx_array_t        *rprl_rules;            // of kwaf_rprl_rule_t

    // --- analyzer exchanges ---
    ngx_msec_t          clam_timeout;
    ngx_int_t           cookie_var;
    ngx_int_t           ua_var;
    ngx_int_t           referer_var;

    // --- RabbitMQ (the host fills the settings, the engine keeps the connections) ---
    void                       *rmq_conn;       // amqp_connection_state_t
    struct kwaf_rmq_settings_s *rmq_settings;   // NULL = no broker
    char                       *rmq_exchange;
    void                       *rmq_props;      // amqp_basic_properties_t *
    ngx_msec_t                  rmq_fail_ms;
    void                       *api_conn;
    struct kwaf_rmq_settings_s *api_settings;
    char                       *api_exchange;
    void                       *api_props;
    ngx_msec_t                  api_fail_ms;
    int64_t                     api_reconnect;
    struct kwaf_event_conf_s   *event_conf;     // NULL = events on

    // --- ICAP and ClamAV ---
    ngx_str_t           icap_service;
    ngx_str_t           icap_preview;          // decimal text; unset = 1024
    ngx_array_t        *icap_skip_md5;         // of ngx_str_t
    ngx_array_t        *clam_skip_md5;         // of ngx_str_t

    // --- events ---
    ngx_str_t           uuid;

    // --- machine-learning core messages ---
    ngx_array_t        *wl_ips;
    ngx_array_t        *bt_malicious_skip_hosts;

    // --- WebSocket gate: which connections and server messages are inspected ---
    ngx_array_t        *ws_hosts;              // kwaf_host_entry_t; unset = none inspected
    ngx_array_t        *wl_hosts;              // kwaf_host_entry_t
    ngx_array_t        *wl_urls;               // kwaf_url_entry_t
    ngx_array_t        *rprl_urls;             // kwaf_url_entry_t
    ngx_array_t        *rprl_skip_urls;
    ngx_array_t        *rprl_lm_urls;

    // --- gRPC gate ---
    int64_t             grpc_module;           // the gRPC gate is loaded
};

// List entries the host builds (IP lists and the rest: with the list code).
typedef struct {
    uint64_t            is_pattern;    // the host is a domain pattern
    ngx_str_t           host;
    uint64_t            port;          // 0 = any port
    uint64_t            reserved;
} kwaf_host_entry_t;

typedef struct {
    ngx_str_t           text;          // host[:port][/uri]
    uint64_t            reserved;
    uint64_t            prefix;        // 1 = the URI part is a prefix
} kwaf_url_entry_t;

// Host shared state (`shm_var`).
typedef struct {
    ngx_shm_zone_t     *zone;
    ngx_slab_pool_t    *shpool;        // its mutex guards `data`
    struct {
        ngx_atomic_t    suspend;       // non-zero: no event publication, no request note
        ngx_rbtree_t    banned;        // host ban store, by address text crc32
        ngx_rbtree_node_t banned_sentinel;
    }                  *data;
    kwaf_main_conf_t   *mcf;           // the mcf used without a request
} kwaf_shm_var_t;

extern ngx_module_t    ngx_http_waf_module;
extern kwaf_shm_var_t  shm_var;

// ---- host services ----
// Texts the JSON getters return are malloc'd and NUL-terminated: release
// them with free(). Getters answer 0 when found, NGX_DECLINED when the key is
// missing, NGX_ERROR for input that is not JSON.
kwaf_request_ctx_t *create_request_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf);
void kwaf_log_error(const char *level, const char *category, kwaf_main_conf_t *mcf,
    ngx_uint_t unused, ngx_uint_t nginx_level, ngx_log_t *log, ngx_err_t err,
    const char *fmt, ...);
void kwaf_log_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r);
ngx_int_t get_json(ngx_str_t *json, const char *key, ngx_str_t *out);
ngx_int_t get_json_d(size_t len, u_char *data, const char *key, ngx_str_t *out);
ngx_int_t a_get_var_by_name(ngx_str_t *object, const char *name, char **out);
void split_domain_port(ngx_str_t *host, ngx_str_t *out_host, ngx_uint_t *out_port);
void trim_b(ngx_str_t *text);
ngx_int_t kwaf_regex_compile(ngx_regex_compile_t *rc);
ngx_int_t kwaf_regex_exec(ngx_regex_t *re, ngx_str_t *subject, int *captures,
    ngx_uint_t count);
// JSON documents (jansson underneath); the nullify calls answer 0 when they
// nullified at least one value.
ngx_int_t kwaf_json_parse(size_t len, u_char *data, void **doc);
ngx_int_t kwaf_json_nullify(void *doc, ngx_str_t *key);
ngx_int_t kwaf_json_nullify_object_by_path_aex(void *doc, ngx_str_t *path);
ngx_int_t kwaf_json_nullify_object_by_regexp(void *doc, ngx_regex_compile_t *pattern);
ngx_int_t kwaf_json_nullify_object_by_path_aex_regexp(void *doc, ngx_regex_compile_t *path);
ngx_int_t kwaf_json_to_plain_string(void *doc, size_t old_len, ngx_str_t *text);
void kwaf_json_free(void *doc);
// absolute path under nginx's prefix; out->data is malloc'd and
// NUL-terminated (release with free())
ngx_int_t kwaf_make_full_path(ngx_str_t *relative, ngx_str_t *out);
ngx_int_t kwaf_delete_banned_ip(ngx_str_t *addr, kwaf_shm_var_t *shm, kwaf_main_conf_t *mcf);
void kwaf_log_bad_zeq_response(kwaf_main_conf_t *mcf, ngx_str_t *request_id, ngx_str_t *reply);
ngx_int_t ngx_zeq_send_geoip_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r);
ngx_int_t ngx_zeq_send_botgate_request(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_str_t *ua, ngx_str_t *data, ngx_str_t *hdr);
void ngx_plan_nginx_restart(void);

// ---- engine entry points the host calls (by name, see nginx/host/README.md) ----
ngx_int_t ngx_http_request_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t ngx_http_clear_large_rctx(kwaf_request_ctx_t *ctx);

// ---- what a gate module calls of its engine ----
// The engine's own record of a configuration (kwaf_private.h), made in `pool`
// (the configuration's) unless it is there, with the matchers of mcf's rule
// arrays compiled. Each gate calls it once the rules are complete: at
// configuration or at worker start. NGX_ERROR when memory runs out.
ngx_int_t kwaf_engine_configure(ngx_pool_t *pool, kwaf_main_conf_t *mcf);

// The host module's slots. The main configuration of a request, or the one
// the host names for work without a request.
static inline kwaf_main_conf_t *
kwaf_get_mcf(ngx_http_request_t *r)
{
    if (r == NULL || r->main_conf == NULL) {
        return shm_var.mcf;
    }
    return (kwaf_main_conf_t *) ngx_http_get_module_main_conf(r, ngx_http_waf_module);
}

static inline kwaf_request_ctx_t *
kwaf_get_ctx(ngx_http_request_t *r)
{
    return (kwaf_request_ctx_t *) ngx_http_get_module_ctx(r, ngx_http_waf_module);
}

}

// request driver, zones and scores (needs the records above)
#include "kwaf_driver.h"
// zones, lists and rate limits
#include "kwaf_lists.h"
// body parsing, exclusions and multipart/form-data
#include "kwaf_body.h"

#endif
