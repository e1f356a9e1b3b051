// The engine's own records (kwaf_private.h): one per configuration, one per
// request, each kept in a pool cleanup and found again by its handler.
#include "kwaf_private.h"
#include "rule_matcher.h"

#include <initializer_list>
#include <malloc.h>
#include <new>
#include <type_traits>

namespace {

void conf_cleanup(void *data)
{
    static_assert(std::is_trivially_destructible<kwaf_engine_conf_t>::value
                  && std::is_trivially_destructible<kwaf_engine_req_t>::value,
                  "the records end with their pools, in any order");
    static_cast<kwaf_engine_conf_t *>(data)->~kwaf_engine_conf_t();
}

void req_cleanup(void *data)
{
    static_cast<kwaf_engine_req_t *>(data)->~kwaf_engine_req_t();
}

// A record found behind others' cleanups moves to the head of the list, so
// finding it again costs one step however many cleanups come later (a long
// WebSocket connection adds one per message context). Its handler only ends
// the record, so when it runs among the others does not matter.
template <typename T>
T *find(ngx_pool_t *pool, ngx_pool_cleanup_pt handler)
{
    ngx_pool_cleanup_t **link = pool ? &pool->cleanup : nullptr;
    for (ngx_pool_cleanup_t *c = link ? *link : nullptr; c; link = &c->next, c = c->next) {
        if (c->handler == handler) {
            if (c != pool->cleanup) {
                *link = c->next;
                c->next = pool->cleanup;
                pool->cleanup = c;
            }
            return static_cast<T *>(c->data);
        }
    }
    return nullptr;
}

// constructed in the cleanup's own storage, destroyed by its handler
template <typename T>
T *make(ngx_pool_t *pool, ngx_pool_cleanup_pt handler)
{
    ngx_pool_cleanup_t *c = ngx_pool_cleanup_add(pool, sizeof(T));
    if (c == nullptr) {
        return nullptr;
    }
    T *t = new (c->data) T();
    c->handler = handler;
    return t;
}

kwaf_engine_conf_t *conf_in(ngx_pool_t *pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    kwaf_engine_conf_t *ec = find<kwaf_engine_conf_t>(pool, conf_cleanup);
    if (ec == nullptr) {
        ec = make<kwaf_engine_conf_t>(pool, conf_cleanup);
        if (ec) {
            ec->pool = pool;
            ec->rmq.retry_gap[0] = ec->rmq.retry_gap[1] = KWAF_RMQ_RETRY_MS;
        }
    }
    return ec;
}

// A matcher's pool is going: its slot goes with it.
struct slot_owner_t {
    kwaf_engine_conf_t *ec;
    kwaf_mm::Matcher   *matcher;
};

void slot_cleanup(void *data)
{
    auto *o = static_cast<slot_owner_t *>(data);
    kwaf_engine_conf_t *ec = o->ec;
    ngx_uint_t k = 0;
    for (ngx_uint_t i = 0; i < ec->nmatchers; i++) {
        if (ec->matchers[i].matcher != o->matcher) {
            ec->matchers[k++] = ec->matchers[i];
        }
    }
    ec->nmatchers = k;
}

}  // namespace

// the configuration's record made or found, then every rule array compiled
extern "C" ngx_int_t kwaf_engine_configure(ngx_pool_t *pool, kwaf_main_conf_t *mcf)
{
    kwaf_engine_conf_t *ec = conf_in(pool);
    if (ec == nullptr) {
        return NGX_ERROR;
    }
    // the settings' rule arrays are complete: what each rule needs of a
    // value is worked out once
    for (int zi = 0; mcf && zi < KWAF_ZI_N; zi++) {
        for (ngx_array_t *set : { mcf->rl_rules[zi], mcf->lm_rules[zi], mcf->wl_rules[zi] }) {
            if (kwaf_engine_add_matcher(ec, pool, set) == NGX_ERROR) {
                return NGX_ERROR;
            }
        }
    }
    // The compiler's working memory is freed by now but stays in the heap,
    // scattered between what is kept: given back, it is not resident in
    // every worker forked from here.
    malloc_trim(0);
    return NGX_OK;
}

ngx_int_t kwaf_engine_add_matcher(kwaf_engine_conf_t *ec, ngx_pool_t *pool, ngx_array_t *rules)
{
    if (ec == nullptr || pool == nullptr || rules == nullptr || rules->nelts == 0
        || rules->nelts > kwaf_mm::kMaxRules)
    {
        return NGX_OK;
    }
    for (ngx_uint_t i = 0; i < ec->nmatchers; i++) {
        const kwaf_matcher_slot_t &s = ec->matchers[i];
        if (s.rules == rules && s.elts == rules->elts && s.nelts == rules->nelts) {
            return NGX_OK;                       // compiled as it stands
        }
    }
    if (ec->nmatchers == KWAF_MATCHER_SLOTS) {
        return NGX_DECLINED;
    }
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(pool, sizeof(slot_owner_t));
    kwaf_mm::Matcher *m = cln ? kwaf_mm::compile(pool, static_cast<kwaf_rule_t *>(rules->elts),
                                                 rules->nelts)
                              : nullptr;
    if (m == nullptr) {
        return NGX_ERROR;
    }
    // an array compiled again is matched with its new matcher
    for (ngx_uint_t i = 0; i < ec->nmatchers; i++) {
        if (ec->matchers[i].rules == rules) {
            ec->matchers[i].rules = nullptr;
        }
    }
    ec->matchers[ec->nmatchers++] = { rules, rules->elts, rules->nelts, m };
    *static_cast<slot_owner_t *>(cln->data) = { ec, m };
    cln->handler = slot_cleanup;
    return NGX_OK;
}

kwaf_engine_conf_t *kwaf_engine_conf()
{
    return ngx_cycle ? conf_in(ngx_cycle->pool) : nullptr;
}

kwaf_engine_req_t *kwaf_engine_req(ngx_http_request_t *r)
{
    if (r == nullptr || r->pool == nullptr) {
        return nullptr;
    }
    kwaf_engine_req_t *q = find<kwaf_engine_req_t>(r->pool, req_cleanup);
    if (q == nullptr) {
        q = make<kwaf_engine_req_t>(r->pool, req_cleanup);
    }
    return q;
}

kwaf_matcher_slot_t *kwaf_engine_matcher_slot(const ngx_array_t *rules)
{
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    if (ec == nullptr || rules == nullptr) {
        return nullptr;
    }
    for (ngx_uint_t i = 0; i < ec->nmatchers; i++) {
        kwaf_matcher_slot_t &s = ec->matchers[i];
        if (s.rules == rules) {
            return s.elts == rules->elts && s.nelts == rules->nelts ? &s : nullptr;
        }
    }
    return nullptr;
}

ngx_regex_t *kwaf_engine_regex(ngx_uint_t slot, ngx_str_t *pattern, ngx_int_t options)
{
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    if (ec == nullptr || slot >= KWAF_CONF_RX_N) {
        return nullptr;
    }
    if (ec->rx[slot] == nullptr) {
        ngx_regex_compile_t rc;
        ngx_memzero(&rc, sizeof(rc));
        rc.pattern = *pattern;
        rc.pool = ec->pool;
        rc.options = options;
        if (kwaf_regex_compile(&rc) == 0) {
            ec->rx[slot] = rc.regex;
        }
    }
    return ec->rx[slot];
}

kwaf_mm::Matcher *kwaf_engine_matcher(const ngx_array_t *rules)
{
    kwaf_matcher_slot_t *s = kwaf_engine_matcher_slot(rules);
    return s ? s->matcher : nullptr;
}
