// The request note of a passed request: its text is made (and its end-of-
// request publication installed) only when a broker is configured.
#include "test_rules_fixture.h"
#include "kwaf_driver.h"
#include "kwaf_event.h"

#include <string>

namespace {

class NoteTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        mcf->request_id_var = NGX_ERROR;
        mcf->cookie_var = NGX_ERROR;
        mcf->ua_var = NGX_ERROR;
        mcf->referer_var = NGX_ERROR;
        mcf->final_var = NGX_ERROR;
        mcf->final_var_block = NGX_ERROR;
        mcf->total_block_score = 8;
        mcf->rule_block_score = 8;
        r.main = &r;
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, 2 * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        r.method_name = str("GET");
        r.uri = str("/");
        r.unparsed_uri = str("/");
        conn.addr_text = str("10.0.0.1");
        kwaf_score_tree_init(&ctx->score_url);
        kwaf_score_tree_init(&ctx->score_args);
        kwaf_score_tree_init(&ctx->score_body);
    }

    kwaf_request_note_t *note()
    {
        for (ngx_http_cleanup_t *c = r.cleanup; c; c = c->next) {
            if (c->handler == kwaf_request_logger_cleanup) {
                return static_cast<kwaf_request_note_t *>(c->data);
            }
        }
        return nullptr;
    }
};

TEST_F(NoteTest, NoBrokerNoNote)
{
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    EXPECT_EQ(note(), nullptr);
}

TEST_F(NoteTest, WithABrokerTheNoteIsKeptForTheEnd)
{
    mcf->rmq_host = str("127.0.0.1");
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    kwaf_request_note_t *n = note();
    ASSERT_NE(n, nullptr);
    std::string text((const char *) n->text, n->len);
    EXPECT_NE(text.find("\"ip\":\"10.0.0.1\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}') << text;
}

}  // namespace
