// The request note of a passed request: its text is made (and its end-of-
// request publication installed) only when a broker is configured.
#include "test_request_fixture.h"
#include "kwaf_driver.h"

#include <string>

namespace {

class NoteTest : public RequestStepTest {
protected:
    void SetUp() override
    {
        RequestStepTest::SetUp();
        mcf->total_block_score = 8;
        mcf->rule_block_score = 8;
        request_line("GET", "/");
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
    kwaf_test_broker(mcf, "127.0.0.1", 5672, false);
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    kwaf_request_note_t *n = note();
    ASSERT_NE(n, nullptr);
    std::string text((const char *) n->text, n->len);
    EXPECT_NE(text.find("\"ip\":\"10.0.0.1\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}') << text;
    kwaf_test_free_host_settings(mcf);
}

}  // namespace
