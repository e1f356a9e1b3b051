// What the engine keeps for itself. The host owns the request context and
// the main configuration and lays them out as agreed; nothing of the
// engine's own making goes into them. Instead each engine copy keeps
//
//   kwaf_engine_conf_t  one per configuration (and per gate module, since
//                       each carries its own engine): the compiled rule
//                       matchers, and the worker's broker and crawler-lookup
//                       state. It lives in a cleanup of the configuration's
//                       pool, made by the gate at configuration or worker
//                       start (kwaf_engine_configure), else on first use.
//   kwaf_engine_req_t   one per request: what a request needs beyond its
//                       context. It lives in a cleanup of the request's pool,
//                       made on first use.
//
// Both are found again by their cleanup handler, which is each engine
// copy's own function: two copies in one worker never share a record.
#ifndef KWAF_PRIVATE_H
#define KWAF_PRIVATE_H

#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_rules.h"

#include <sys/socket.h>

namespace kwaf_mm {
struct Matcher;
}

// The compiled matcher of a rule array, with the array as it was compiled:
// an array changed since is matched rule by rule. A matcher goes with the
// pool it was compiled into.
struct kwaf_matcher_slot_t {
    const ngx_array_t  *rules;
    void               *elts;
    ngx_uint_t          nelts;
    kwaf_mm::Matcher   *matcher;
    // what the array's values need compiled once, in the matcher's pool
    ngx_pool_t         *pool;
    ngx_regex_t        *rx[KWAF_ZONE_RX_N];
};

// the settings have twelve arrays (three sets of four zones); the rest is
// room for arrays compiled on request
#define KWAF_MATCHER_SLOTS  64

// the worker's two broker connections (module, event): when to try again
// and what could not be published meanwhile
struct kwaf_rmq_worker_t {
    ngx_msec_t          retry_at[2];     // no connect before this time
    ngx_msec_t          retry_gap[2];    // the next gap after a failure
    bool                published[2];    // something went out on the current connection
    bool                suspect[2];      // the broker may not be reading
    kwaf_rmq_dropped_t  dropped;         // lost publications not yet reported
    bool                dropped_any;
};

// one reverse (then forward) lookup of a client that says it is a crawler
struct kwaf_crawler_lookup_t {
    struct sockaddr_storage sa;
    socklen_t           socklen;
    u_char              key[16];
    size_t              key_len;
    int                 state;
    time_t              when;
    u_char              name[NGX_MAXHOSTNAMELEN];
    size_t              name_len;
    ngx_resolver_t     *resolver;
};

#define KWAF_CRAWLER_SLOTS  256

struct kwaf_engine_conf_t {
    kwaf_matcher_slot_t     matchers[KWAF_MATCHER_SLOTS];
    ngx_uint_t              nmatchers;
    kwaf_rmq_worker_t       rmq;
    kwaf_crawler_lookup_t   crawlers[KWAF_CRAWLER_SLOTS];
    ngx_uint_t              crawler_next;
};

struct kwaf_engine_req_t {
    ngx_msec_t              botgate_repeat_at;   // the half-second pause before a repeat ends
};

// Compiles the matcher of a rule array into an engine record, kept in
// `pool` and forgotten when it goes. NGX_DECLINED: no room (the array is
// matched rule by rule, as is one with more rules than a matcher takes).
ngx_int_t kwaf_engine_add_matcher(kwaf_engine_conf_t *ec, ngx_pool_t *pool, ngx_array_t *rules);

// the engine record of the running configuration (made on first use; NULL
// only when memory runs out)
kwaf_engine_conf_t *kwaf_engine_conf();
// the engine record of a request (made on first use; NULL only when memory
// runs out)
kwaf_engine_req_t *kwaf_engine_req(ngx_http_request_t *r);
// the matcher compiled for a rule array of the running configuration, or NULL
kwaf_mm::Matcher *kwaf_engine_matcher(const ngx_array_t *rules);

// get_rule_kv_entries with the rules the array's matcher `mm` (what
// kwaf_engine_matcher gives for `rules` now) found for the header already
// (kwaf_mm::scan_each: `whole` of kHeader, `named` of kNamed). With
// `whole` NULL the matcher is looked up and the header scanned here.
extern "C" ngx_int_t kwaf_rule_kv_entries_with(ngx_str_t *name, ngx_str_t *value,
    ngx_array_t *rules, ngx_array_t *hits, uint64_t zone, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf, kwaf_mm::Matcher *mm, const uint64_t *whole, const uint64_t *named);
// its slot, or NULL
kwaf_matcher_slot_t *kwaf_engine_matcher_slot(const ngx_array_t *rules);

#endif
