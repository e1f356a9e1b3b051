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
// copy's own function: two copies in one worker never share a record. The
// one exception is the state of the worker's broker connections
// (kwaf_rmq_worker_t with its batches): the connections are the main
// configuration's, so every copy uses the state of the first loaded copy,
// found by name.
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
};

// the settings have twelve arrays (three sets of four zones); the rest is
// room for arrays compiled on request
#define KWAF_MATCHER_SLOTS  64

// A connection's publications encoded as AMQP frames and waiting for one
// socket write at the end of the event-loop turn (or of the gathering time
// after the connection's last write); `pubs` marks where each ends, so that
// what a failed write leaves unsent is counted per queue.
struct kwaf_rmq_pub_t {
    size_t              end;
    char                queue[32];
};

// The head frames (basic.publish, content header) of a connection's last
// publication and what they were encoded from: a publication to the same
// place with the same properties copies them and sets its body size.
struct kwaf_rmq_head_t {
    size_t              len;             // 0: none kept
    size_t              size_at;         // where the body size stands
    size_t              frame_max;
    uint16_t            channel;
    uint8_t             ex_len;
    uint8_t             rk_len;
    char                ex[255];
    char                rk[255];
    amqp_basic_properties_t props;
    u_char              bytes[768];
};

struct kwaf_rmq_batch_t {
    kwaf_main_conf_t   *mcf;
    void               *conn;            // amqp_connection_state_t the frames are for
    int                 which;           // 0 module, 1 event connection
    u_char             *buf;
    size_t              len;             // encoded
    size_t              sent;            // of them written
    size_t              cap;
    kwaf_rmq_pub_t     *pubs;
    size_t              npubs;
    size_t              done;            // publications written whole
    size_t              pubs_cap;
    bool                checked;         // the connection was found usable this turn
    bool                measured;        // queued and sndbuf read this turn
    int                 queued;          // the last reading (sndbuf 0: none to go by)
    int                 sndbuf;
    size_t              written;         // bytes written since
    ngx_msec_t          written_at;      // the last write that took bytes
    bool                wrote;
    ngx_event_t         ev;              // posted: the turn's write; timer: a remainder,
                                         // or the end of the gathering time
    kwaf_rmq_head_t     head;
    // the event loop's watch on `watched`'s socket: its read event is ready
    // once the broker has sent something since the socket was last looked at
    ngx_connection_t   *watch;
    void               *watched;
};

// Both connections' batches, one record per worker (kwaf_rmq_worker_t).
struct kwaf_rmq_batches_t {
    kwaf_rmq_batch_t    b[2];
};

// the worker's two broker connections (module, event): when to try again,
// what could not be published meanwhile, what waits to be written and the
// event loop's watch on each socket. One per worker, whichever engine copy
// publishes: the first loaded copy's (kwaf_rmq_worker, found by name).
struct kwaf_rmq_worker_t {
    ngx_msec_t          retry_at[2];     // no connect before this time
    ngx_msec_t          retry_gap[2];    // the next gap after a failure
    bool                published[2];    // something went out on the current connection
    bool                suspect[2];      // the broker may not be reading
    kwaf_rmq_dropped_t  dropped;         // lost publications not yet reported
    bool                dropped_any;
    kwaf_rmq_batches_t *batches;         // made on first use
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

#define KWAF_CONF_RX_N  2

struct kwaf_engine_conf_t {
    ngx_pool_t             *pool;       // the configuration's, where the record lives
    // expressions the engine's own steps need, compiled once (see
    // kwaf_engine_regex)
    ngx_regex_t            *rx[KWAF_CONF_RX_N];
    kwaf_matcher_slot_t     matchers[KWAF_MATCHER_SLOTS];
    ngx_uint_t              nmatchers;
    kwaf_rmq_worker_t       rmq;        // this copy's, used when it is the first loaded
    kwaf_rmq_worker_t      *rmq_worker; // the worker's, once found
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
// An expression of the engine's own (not a rule's), compiled on first use
// into one of KWAF_CONF_RX_N slots of the running configuration's record
// and kept with it; a slot always holds the same pattern and options. NULL
// when the expression does not compile or memory runs out.
ngx_regex_t *kwaf_engine_regex(ngx_uint_t slot, ngx_str_t *pattern, ngx_int_t options);

#endif
