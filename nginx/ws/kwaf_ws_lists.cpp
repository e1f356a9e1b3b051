// The waiting lists of a connection: the analyzer records of its messages
// still waiting for a reply, one list per kind (100 slots, an 8-bit count),
// and the owner operations through which the engine's senders hand the
// records of a message over to them.
#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"
#include "kwaf_ext.h"

#include <cstddef>

namespace {

// the list and count of a kind: 1 zeq, 2 ClamAV, 3 ICAP (others: zeq)
kwaf_ext_conn_t **list_of(kwaf_ws_ctx_t *w, ngx_uint_t kind, uint8_t **count)
{
    switch (kind) {
    case 2:
        *count = &w->clam_count;
        return w->clam_list;
    case 3:
        *count = &w->icap_count;
        return w->icap_list;
    default:
        *count = &w->zeq_count;
        return w->zeq_list;
    }
}

kwaf_ws_ctx_t *ws_of(kwaf_ext_owner_t *owner)
{
    return reinterpret_cast<kwaf_ws_ctx_t *>(reinterpret_cast<u_char *>(owner)
                                             - offsetof(kwaf_ws_ctx_t, owner));
}

bool owner_add(kwaf_ext_owner_t *owner, ngx_uint_t kind, kwaf_ext_conn_t *rec)
{
    if (owner == nullptr || rec == nullptr) {
        return false;
    }
    uint8_t *count;
    kwaf_ext_conn_t **list = list_of(ws_of(owner), kind, &count);
    if (*count >= KWAF_WS_MAX_WAITING) {
        return false;
    }
    list[(*count)++] = rec;
    return true;
}

bool owner_remove(kwaf_ext_owner_t *owner, ngx_uint_t kind, kwaf_ext_conn_t *rec)
{
    return owner != nullptr && kwaf_remove_con(kind, ws_of(owner), rec);
}

void owner_done(kwaf_ext_owner_t *, kwaf_ext_conn_t *rec)
{
    kwaf_ws_release_record(rec);
}

const kwaf_ext_owner_ops_t ws_owner_ops = { owner_add, owner_remove, owner_done };

}  // namespace

extern "C" {

kwaf_ext_owner_t *kwaf_ws_owner(kwaf_ws_ctx_t *w)
{
    w->owner.ops = &ws_owner_ops;
    return &w->owner;
}

kwaf_ws_ctx_t *kwaf_ws_owner_ctx(kwaf_ext_conn_t *rec)
{
    return rec && rec->owner ? ws_of(rec->owner) : nullptr;
}

bool kwaf_remove_con(ngx_uint_t kind, kwaf_ws_ctx_t *w, kwaf_ext_conn_t *rec)
{
    if (w == nullptr || rec == nullptr) {
        return false;
    }
    uint8_t *count;
    kwaf_ext_conn_t **list = list_of(w, kind, &count);
    for (uint8_t i = 0; i < *count && i < KWAF_WS_MAX_WAITING; i++) {
        if (list[i] == rec) {
            uint8_t last = *count - 1;
            list[i] = list[last];
            list[last] = nullptr;
            (*count)--;
            return true;
        }
    }
    return false;
}

void kwaf_ws_release_record(kwaf_ext_conn_t *rec)
{
    if (rec->timer_ev && rec->timer_ev->timer_set) {
        ngx_del_timer(rec->timer_ev);
    }
    kwaf_gate_close_socket(rec);
    rec->closed = 1;
    kwaf_clear_exc_bufs(rec);
    if (rec->request_id.data) {
        ngx_free(rec->request_id.data);
        rec->request_id.data = nullptr;
    }
    ngx_free(rec);
}

}  // extern "C"
