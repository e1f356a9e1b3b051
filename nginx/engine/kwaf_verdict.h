// The verdict of a request, a WebSocket message or a gRPC call, decided once.
//
// kwaf_verdict_decide turns the state the inspection left in a request
// context into a decision record: whether the transport refuses the request
// and with which block type, whether the block counts towards the client's
// blocking limit, whether the request's note is published, and which rule
// lines and events report it, in their order. It applies learning mode to
// the context (states it only reports become a pass) and changes nothing
// else. kwaf_verdict_report then writes what the record lists. Each gate
// applies the rest itself: the HTTP driver answers 403 (or the captcha
// redirect) and keeps the note for the end of the request, the WebSocket
// gate closes the connection with 1008, the gRPC gate releases or ends the
// call.
//
// Where the transports differ, the difference is a field of
// kwaf_transport_t; the table of the three stands in verdict.cpp.
#ifndef KWAF_VERDICT_H
#define KWAF_VERDICT_H

#include "kwaf_engine.h"

extern "C" {

typedef struct {
    const char  *name;
    // the rate-limit handler runs again before the verdict (not for a
    // client on the IP blacklist)
    unsigned     limit_again:1;
    // kwaf_log_request follows the event of an analyzer failure
    unsigned     request_log:1;
    // an RFC violation reported in learning mode makes an event of kind 15
    unsigned     rfc_event:1;
    // ban types 7, 9 and 10 on a captcha host get the captcha redirect
    unsigned     captcha:1;
    // a blacklisted client whose list entry asks for it gets an event of kind 16
    unsigned     ip_bl_event:1;
    // the request-logger record (logger mode 1 now, 3 at the request's end)
    unsigned     request_logger:1;
    // in learning mode a block state that records nothing still publishes the note
    unsigned     note_on_lm_block:1;
    // all-rule logging: the events of the nodes marked 2 first, then those
    // of the nodes marked 1 (else in node order)
    unsigned     rule_events_grouped:1;
    // NOAPI rules make no event in the nodes marked 1 either
    unsigned     noapi_total_nodes:1;
    // a request is meant for the zeq analyzer only when its host is a zeq host
    unsigned     zeq_needs_host:1;
    // the zeq event of a request the analyzer may not block says " (LM)"
    unsigned     zeq_lm_event:1;
    // the zeq event's reason text: block size and allocation tags (block, pass)
    size_t       zeq_reason_size;
    const char  *zeq_tag_block;
    const char  *zeq_tag_pass;
} kwaf_transport_t;

enum { KWAF_TRANSPORT_HTTP, KWAF_TRANSPORT_WS, KWAF_TRANSPORT_GRPC, KWAF_TRANSPORTS };

extern const kwaf_transport_t kwaf_transports[KWAF_TRANSPORTS];

// what a verdict reports, in the order the record lists it
enum {
    KWAF_REPORT_SCORE = 1,      // score lines and kind-1 events
    KWAF_REPORT_RULE_BLOCK,     // rule lines and kind-2 events of a rule block
    KWAF_REPORT_RULE_LM,        // the same for a rule block only reported
    KWAF_REPORT_ZEQ_BLOCK,      // the zeq event (kind 3) of a block
    KWAF_REPORT_ZEQ_PASS,       // the zeq event of a pass
    KWAF_REPORT_AV,             // kind-4 events of the anti-virus findings
    KWAF_REPORT_AF_BLOCK,       // kind-14 events of the API-firewall findings
    KWAF_REPORT_AF_PASS,
    KWAF_REPORT_ERL,            // kind-100 events of the extended rules
    KWAF_REPORT_IP_BL,          // the kind-16 event
    KWAF_REPORT_LOGGER          // the request-logger record (kind 0)
};

#define KWAF_VERDICT_REPORTS  8

typedef struct {
    unsigned     block:1;        // the transport refuses the request
    unsigned     captcha:1;      // ... with the captcha redirect instead of its refusal
    unsigned     count:1;        // counts for the client in the request's limit zone
    unsigned     note:1;         // the note of the request is published
    unsigned     request_log:1;  // kwaf_log_request after the failure event
    unsigned     rfc_event:1;
    unsigned     logger_end:1;   // request-logger mode 3: the record at the request's end
    int64_t      block_type;     // the state behind the block (0 for a pass)
    ngx_uint_t   failure_event;  // 5 or 15: the event of an analyzer or body failure first
    uint8_t      report[KWAF_VERDICT_REPORTS];
    uint8_t      reports;
} kwaf_verdict_t;

// Whether a request's note is published: not for a protected host, while
// publication is suspended, or without a broker (it would go nowhere).
bool kwaf_note_wanted(kwaf_main_conf_t *mcf, ngx_http_request_t *r);

kwaf_verdict_t kwaf_verdict_decide(const kwaf_transport_t *t, kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
// writes the failure event, the rule lines and events the record lists, and
// counts the block; the note and the refusal are the caller's
void kwaf_verdict_report(const kwaf_transport_t *t, const kwaf_verdict_t *v,
    kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r);

}

#endif
