// The waiting lists of a connection, and the lists as the owner the
// engine's senders hand a message's analyzer records to.
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include <vector>

namespace {

TEST(WsLists, RemoveMovesTheLastEntryIntoTheSlot)
{
    static kwaf_ws_ctx_t owner;
    ngx_memzero(&owner, sizeof(owner));
    kwaf_ext_conn_t a, b, c, other;
    owner.zeq_list[0] = &a;
    owner.zeq_list[1] = &b;
    owner.zeq_list[2] = &c;
    owner.zeq_count = 3;

    EXPECT_TRUE(kwaf_remove_con(1, &owner, &a));
    EXPECT_EQ(owner.zeq_count, 2);
    EXPECT_EQ(owner.zeq_list[0], &c);
    EXPECT_EQ(owner.zeq_list[1], &b);
    EXPECT_EQ(owner.zeq_list[2], nullptr);

    EXPECT_FALSE(kwaf_remove_con(1, &owner, &other));       // not on the list
    EXPECT_EQ(owner.zeq_count, 2);
    EXPECT_FALSE(kwaf_remove_con(1, nullptr, &b));
    EXPECT_FALSE(kwaf_remove_con(1, &owner, nullptr));

    EXPECT_TRUE(kwaf_remove_con(7, &owner, &b));              // other kinds count as zeq
    EXPECT_TRUE(kwaf_remove_con(1, &owner, &c));
    EXPECT_EQ(owner.zeq_count, 0);
    EXPECT_EQ(owner.zeq_list[0], nullptr);

    owner.clam_list[0] = &a;
    owner.clam_count = 1;
    owner.icap_list[0] = &b;
    owner.icap_count = 1;
    EXPECT_FALSE(kwaf_remove_con(3, &owner, &a));             // lists are per kind
    EXPECT_TRUE(kwaf_remove_con(2, &owner, &a));
    EXPECT_TRUE(kwaf_remove_con(3, &owner, &b));
    EXPECT_EQ(owner.clam_count + owner.icap_count, 0);
}

// What a sender does with a message's records through the owner table:
// each record it makes goes on the list of its kind (until the list is
// full), one it gives up comes off and is released; the connection context
// is found again from any record on its lists.
TEST(WsLists, TheListsAsOwnerOfAMessagesRecords)
{
    kwaf_test_init();
    static kwaf_ws_ctx_t w;
    ngx_memzero(&w, sizeof(w));
    kwaf_ext_owner_t *owner = kwaf_ws_owner(&w);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(owner->ops, nullptr);

    std::vector<kwaf_ext_conn_t> recs(KWAF_WS_MAX_WAITING + 1);
    for (ngx_uint_t kind : { 1, 2, 3 }) {
        for (size_t i = 0; i < KWAF_WS_MAX_WAITING; i++) {
            recs[i].owner = owner;
            EXPECT_TRUE(owner->ops->add(owner, kind, &recs[i])) << kind << " " << i;
        }
        EXPECT_FALSE(owner->ops->add(owner, kind, &recs[KWAF_WS_MAX_WAITING])) << kind;
        EXPECT_EQ(kwaf_ws_owner_ctx(&recs[0]), &w);
        EXPECT_TRUE(owner->ops->remove(owner, kind, &recs[5]));
        EXPECT_FALSE(owner->ops->remove(owner, kind, &recs[5]));
    }
    EXPECT_EQ(w.zeq_count, KWAF_WS_MAX_WAITING - 1);
    EXPECT_EQ(w.clam_count, KWAF_WS_MAX_WAITING - 1);
    EXPECT_EQ(w.icap_count, KWAF_WS_MAX_WAITING - 1);

    // a record given up is released by its owner (ASan sees the one free)
    auto *rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t),
                                                         kwaf_test_log_object()));
    ASSERT_NE(rec, nullptr);
    rec->request_id.data = static_cast<u_char *>(ngx_calloc(8, kwaf_test_log_object()));
    rec->owner = owner;
    ngx_memzero(&w, sizeof(w));
    owner = kwaf_ws_owner(&w);
    ASSERT_TRUE(owner->ops->add(owner, 2, rec));
    EXPECT_TRUE(owner->ops->remove(owner, 2, rec));
    owner->ops->done(owner, rec);
    EXPECT_EQ(w.clam_count, 0);
    EXPECT_EQ(kwaf_ws_owner_ctx(nullptr), nullptr);
}

}  // namespace
