// The WebSocket message lists of analyzer records (one per kind, 100 slots
// with an 8-bit count in the message's inspection context).
#include "ext_internal.h"
#include "../ws/kwaf_ws_ctx.h"

namespace {

// the list and count of a kind: 1 zeq, 2 ClamAV, 3 ICAP (others: zeq)
kwaf_ext_conn_t **list_of(kwaf_ws_ctx_t *owner, ngx_uint_t kind, uint8_t **count)
{
    switch (kind) {
    case 2:
        *count = &owner->clam_count;
        return owner->clam_list;
    case 3:
        *count = &owner->icap_count;
        return owner->icap_list;
    default:
        *count = &owner->zeq_count;
        return owner->zeq_list;
    }
}

}  // namespace

namespace kwaf_ext {

bool ws_list_add(void *owner, ngx_uint_t kind, kwaf_ext_conn_t *rec)
{
    if (owner == nullptr || rec == nullptr) {
        return false;
    }
    uint8_t *count;
    kwaf_ext_conn_t **list = list_of(static_cast<kwaf_ws_ctx_t *>(owner), kind, &count);
    if (*count >= KWAF_WS_MAX_WAITING) {
        return false;
    }
    list[(*count)++] = rec;
    return true;
}

}  // namespace kwaf_ext

extern "C" bool kwaf_remove_con(ngx_uint_t kind, void *owner, kwaf_ext_conn_t *rec)
{
    if (owner == nullptr || rec == nullptr) {
        return false;
    }
    uint8_t *count;
    kwaf_ext_conn_t **list = list_of(static_cast<kwaf_ws_ctx_t *>(owner), kind, &count);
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
