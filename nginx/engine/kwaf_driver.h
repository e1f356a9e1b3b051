// Request driver, zone inspection of URL/ARGS/HEADERS, whitelists,
// learning mode and scores. Included by the shared engine header.
#ifndef KWAF_DRIVER_H
#define KWAF_DRIVER_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;
typedef struct kwaf_match_s        kwaf_match_t;

#define KWAF_SCORE_IDS        20    // rule ids kept per score node
#define KWAF_SCORE_NODES_MAX  25    // score rows / marks per request
#define KWAF_SCORE_ROW_MAX    50    // hit indices per score row
#define KWAF_PRNT_RING        15    // breadth-first ring of prnt_log
#define KWAF_DECODE_PASSES    4     // URL decoding passes at most
#define KWAF_SIG_SLOW_MS      499   // signature analysis above this is logged

// One score tag of one zone tree. `row` may be KWAF_SCORE_NODES_MAX or more
// for nodes past the request's row table: such nodes have no row and no
// mark (see kwaf_score_row / kwaf_score_mark).
typedef struct kwaf_score_node_s {
    ngx_str_node_t      sn;          // key = crc32 of the tag, str = the tag
    int64_t             total;
    int64_t             nozeq;
    int64_t             lm_part;
    int64_t             zeq_flag;
    uint64_t            nids;
    int64_t             ids[KWAF_SCORE_IDS];
    ngx_str_t           id_zone[KWAF_SCORE_IDS];
    int64_t             id_lm[KWAF_SCORE_IDS];
    int64_t             id_block[KWAF_SCORE_IDS];
    uint64_t            row;
    uint64_t            walk;        // last prnt_log walk that printed it
} kwaf_score_node_t;

// ---- request driver ----------------------------------------------------------
void ngx_http_kwaf_req_delay(ngx_http_request_t *r);
void kwaf_rearm_request_timer(ngx_event_t *ev, ngx_msec_t ms);
void request_checks1(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
void request_checks2(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
// wait: AGAIN with the delay handler armed; resume: phases run again
ngx_int_t kwaf_request_wait(ngx_http_request_t *r);
void kwaf_request_resume(ngx_http_request_t *r);
// the long-signature-analysis line, from sig_start and sig_end
void kwaf_log_signature_time(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
// the request's id variable (empty when the variable is missing)
void kwaf_request_id(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
// Decodes in with url_decoder until a pass leaves it unchanged, at most
// KWAF_DECODE_PASSES passes; superseded buffers go back to the pool (in
// itself only when in_owned). Returns the number of passes that changed
// the text, or -1 after an allocation failure (out then holds the last
// good text).
ngx_int_t kwaf_decode_passes(ngx_str_t *in, ngx_str_t *out, kwaf_pool_t **pool,
    bool in_owned);

// ---- zones ---------------------------------------------------------------------
ngx_int_t url_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t args_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t headers_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
// creates the four hit arrays of the context anew (ERROR after logging)
ngx_int_t kwaf_create_hit_arrays(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, const char *const tags[4], bool keep);

// ---- whitelists, learning mode, scores ------------------------------------------
ngx_int_t apply_wl_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *wl_hits, ngx_array_t *rl_hits, ngx_array_t *out);
ngx_int_t apply_lm_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *lm_hits, ngx_array_t *rl_hits, ngx_array_t *out);
ngx_int_t apply_erl_wl_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_array_t *rl_hits, uint64_t zone,
    ngx_array_t *out);
ngx_int_t remove_double_entries(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_array_t *in, ngx_array_t *out);
ngx_int_t check_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t n, ngx_http_request_t *r, kwaf_score_tree_t *tree);
ngx_int_t check_b64_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t n, ngx_http_request_t *r, kwaf_score_tree_t *tree);
ngx_int_t check_utf16_scores(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_uint_t n, ngx_http_request_t *r, kwaf_score_tree_t *tree);
void putzone(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, ngx_str_t *zone);
void prnt_log(kwaf_score_tree_t *tree, ngx_str_t *request_id,
    ngx_uint_t zone_index, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, int64_t threshold, ngx_uint_t for_zeq);

// One extended whitelist entry against one hit, given the entry's rule id
// and operand texts: 0 no effect, 1 removes the hit, 2 marks it not for zeq.
ngx_int_t kwaf_erl_wl_match(kwaf_match_t *h, uint64_t zone, int64_t entry_id,
    ngx_str_t *ops, ngx_uint_t nops);
// How apply_erl_wl_entries reads an entry of `erl_wl_list` (the extended
// rules define it): 1 when the entry applies to the request, with its rule
// id and operands; 0 to skip it.
ngx_int_t kwaf_erl_wl_entry_view(ngx_http_request_t *r, void *entry,
    int64_t *id, ngx_str_t **ops, ngx_uint_t *nops);

// the score row / mark of a node, NULL past the request's tables
uint64_t *kwaf_score_row(kwaf_request_ctx_t *ctx, uint64_t row);
int64_t *kwaf_score_mark(kwaf_request_ctx_t *ctx, uint64_t row);
// a score tree set up empty
void kwaf_score_tree_init(kwaf_score_tree_t *tree);

// ---- steps of their own areas ------------------------------------------------------
// Each returns NGX_OK to go on with the next step; any other code is the
// driver's answer (a wait arms its timer with kwaf_rearm_request_timer and
// returns kwaf_request_wait(r); the step re-runs from its start when the
// request is resumed). None may block the worker: a repeat after a pause
// (bot-check rounds, analyzer resends) is a timer, never a sleep.
//   kwaf_step_extended_rules  step 1, called only with erl_rules and state 0
//   kwaf_step_botgate         step 6, called only with botgate_on, no crawler
//                             and a state the bot check can still change
//   kwaf_step_av/_analyzers/_replies  steps 7, 8, 9;  kwaf_step_verdict  10
ngx_int_t kwaf_step_extended_rules(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_step_botgate(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_step_av(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_step_analyzers(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_step_replies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_step_verdict(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);

ngx_int_t check_ip(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
void check_host_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r);
void check_domain_url_n(ngx_array_t *list, uint64_t *out, ngx_http_request_t *r);
// the same as a yes or no (a NULL list holds nothing)
bool kwaf_host_listed(ngx_array_t *list, ngx_http_request_t *r);
bool kwaf_url_listed(ngx_array_t *list, ngx_http_request_t *r);
ngx_int_t check_bin_exclude_content_type(size_t len, u_char *text);
ngx_int_t af_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out);
void check_openapi_match(ngx_str_t *path, ngx_array_t *list, uint64_t *out,
    ngx_http_request_t *r, ngx_str_t *key);
void check_b64_dd_host_url_n(ngx_array_t *list, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t get_kwaf_request_country(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx);
void extract_api_headers(kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
ngx_int_t extract_api_body(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t check_perma_rules(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_uint_t pass, ngx_uint_t kind);
ngx_int_t ngx_http_waf_limit_req_handler(kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
void ngx_http_waf_limit_counter_increment(kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
ngx_int_t check_bot(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t extract_unban_header_and_body(kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, ngx_http_request_t *r, ngx_str_t *out);
ngx_int_t process_unban_body(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    ngx_str_t *body);
int64_t body_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_base64_decode_url(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_base64_decode_args(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_base64_decode_cookie(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_base64_decode_other_headers(kwaf_main_conf_t *mcf,
    ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_str_t *name,
    ngx_str_t *value);
ngx_int_t kwaf_utf16_decode_url(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_utf16_decode_args(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_utf16_decode_cookie(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_utf16_decode_other_headers(kwaf_main_conf_t *mcf,
    ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_str_t *name,
    ngx_str_t *value);

}

#endif
