// Broker connection handling without a broker: RPC reply classification and
// its log lines, the no-broker and refused-connection paths, the throttled
// "unable to connect" line, and no socket left behind.
#include "kwaf_private.h"
#include "test_rules_fixture.h"
#include "kwaf_event.h"

#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

namespace {

size_t open_fds()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) {
        n++;
    }
    if (d) {
        closedir(d);
    }
    return n;
}

// a loopback port nothing listens on
int closed_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *) &a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, (sockaddr *) &a, &l);
    close(s);
    return ntohs(a.sin_port);
}

TEST(EventRmq, RpcReplyClassification)
{
    kwaf_test_init();
    amqp_connection_close_t cclose{};
    cclose.reply_code = 320;
    cclose.reply_text = amqp_cstring_bytes("CONNECTION_FORCED");
    amqp_channel_close_t chclose{};
    chclose.reply_code = 404;
    chclose.reply_text = amqp_cstring_bytes("NOT_FOUND");

    struct Case { amqp_rpc_reply_t reply; ngx_int_t rc; const char *line; };
    auto reply = [](amqp_response_type_enum t, amqp_method_number_t id, void *decoded,
                    int lib) {
        amqp_rpc_reply_t r{};
        r.reply_type = t;
        r.reply.id = id;
        r.reply.decoded = decoded;
        r.library_error = lib;
        return r;
    };
    Case cases[] = {
        { reply(AMQP_RESPONSE_NORMAL, 0, NULL, 0), 0, NULL },
        { reply(AMQP_RESPONSE_NONE, 0, NULL, 0), -1,
          "Kestrova WAF: RabbitMQ login: missing RPC reply type" },
        { reply(AMQP_RESPONSE_LIBRARY_EXCEPTION, 0, NULL, AMQP_STATUS_SOCKET_ERROR), -1,
          "Kestrova WAF: RabbitMQ login: a socket error occurred" },
        { reply(AMQP_RESPONSE_SERVER_EXCEPTION, AMQP_CONNECTION_CLOSE_METHOD, &cclose, 0), -1,
          "Kestrova WAF: RabbitMQ login: server connection error 320, message: CONNECTION_FORCED" },
        { reply(AMQP_RESPONSE_SERVER_EXCEPTION, AMQP_CHANNEL_CLOSE_METHOD, &chclose, 0), -1,
          "Kestrova WAF: RabbitMQ login: server channel error 404, message: NOT_FOUND" },
        { reply(AMQP_RESPONSE_SERVER_EXCEPTION, 0x003C0028, NULL, 0), -1,
          "Kestrova WAF: RabbitMQ login: unknown server error, method ID 0x003C0028" },
    };
    for (const Case &c : cases) {
        kwaf_test_log_clear();
        EXPECT_EQ(rmq_error_rpc("login", c.reply), c.rc);
        std::string log = kwaf_test_log();
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("RabbitMQ"), std::string::npos) << log;
        }
        // without a text nothing is logged, the result is the same
        kwaf_test_log_clear();
        EXPECT_EQ(rmq_error_rpc(NULL, c.reply), c.rc);
        EXPECT_EQ(kwaf_test_log().find("RabbitMQ"), std::string::npos);
    }
    EXPECT_EQ(rmq_connection_state(NULL), -1);
    amqp_connection_state_t bare = amqp_new_connection();
    EXPECT_EQ(rmq_connection_state(bare), -1);     // no socket
    amqp_destroy_connection(bare);
}

class RmqTest : public MatchTest {
protected:
    // broker settings for a loopback port where nothing listens
    void refused_broker()
    {
        kwaf_test_broker(mcf, "127.0.0.1", closed_port(), true);
    }

    // the worker's broker state, kept in the engine's record
    static kwaf_rmq_worker_t &rmq_state() { return kwaf_engine_conf()->rmq; }

    static size_t count(const std::string &log, const std::string &needle)
    {
        return kwaf_count_of(log, needle);
    }
};

TEST_F(RmqTest, NoBrokerConfigured)
{
    ngx_str_t msg = ngx_string("{}");
    kwaf_test_log_clear();
    EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -5);
    EXPECT_EQ(waf_http_api_send(mcf, &msg), -5);
    EXPECT_EQ(kwaf_test_log(), "");
    // an empty record is refused, and said so
    ngx_str_t empty = { 0, NULL };
    EXPECT_EQ(waf_http_api_send(mcf, &empty), -1);
    EXPECT_NE(kwaf_test_log().find("a runtime error occurred while sending data"),
              std::string::npos);
}

TEST_F(RmqTest, RefusedBrokerIsThrottledAndLeavesNoSocket)
{
    refused_broker();
    ngx_str_t msg = ngx_string("{\"a\":1}");
    size_t fds = open_fds();

    kwaf_test_log_clear();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -1);
        EXPECT_EQ(waf_http_api_send(mcf, &msg), -1);
    }
    std::string log = kwaf_test_log();
    EXPECT_EQ(count(log, "unable to connect to the RabbitMQ"), 2u) << log;   // one per connection
    EXPECT_EQ(mcf->rmq_conn, nullptr);
    EXPECT_EQ(mcf->api_conn, nullptr);
    EXPECT_EQ(open_fds(), fds);

    // once the retry gap is over the next publication tries again (and is
    // still throttled in the log)
    rmq_state().retry_at[0] = 0;
    kwaf_test_log_clear();
    EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -1);
    EXPECT_EQ(kwaf_test_log().find("unable to connect"), std::string::npos);
    EXPECT_NE(rmq_state().retry_at[0], 0u);
    EXPECT_EQ(open_fds(), fds);
    kwaf_rmq_close_all(mcf);
    kwaf_test_free_host_settings(mcf);
}

TEST_F(RmqTest, LostPublicationsAreCountedAndReportedOncePerBackOff)
{
    refused_broker();
    ngx_str_t msg = ngx_string("{\"a\":1}");
    const std::string lost = "messages for the RabbitMQ ";

    kwaf_test_log_clear();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -1);
        EXPECT_EQ(waf_http_api_send(mcf, &msg), -1);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rmq_send(mcf, "stats", &msg), -1);
    }
    EXPECT_EQ(rmq_send(mcf, "log", &msg), -1);
    // within the back-off period: counted, not yet reported
    EXPECT_EQ(count(kwaf_test_log(), lost), 0u) << kwaf_test_log();

    // the period ends: the next try reports each queue once, with its number
    rmq_state().retry_at[0] = 0;
    rmq_state().retry_at[1] = 0;
    kwaf_test_log_clear();
    EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -1);
    EXPECT_EQ(waf_http_api_send(mcf, &msg), -1);
    std::string log = kwaf_test_log();
    EXPECT_EQ(count(log, lost), 4u) << log;
    EXPECT_NE(log.find("[kwaf error rabbitmq] Kestrova WAF: 5 messages for the RabbitMQ kwaf "
                       "queue have been lost (not published)"), std::string::npos) << log;
    EXPECT_NE(log.find("Kestrova WAF: 3 messages for the RabbitMQ stats queue have been lost"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Kestrova WAF: 5 messages for the RabbitMQ api queue have been lost"),
              std::string::npos) << log;
    // the "log" queue's own trouble stays out of the WAF's log lines
    size_t at = log.find("Kestrova WAF: 1 messages for the RabbitMQ log queue have been lost");
    ASSERT_NE(at, std::string::npos) << log;
    size_t bol = log.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    std::string line = log.substr(bol, at - bol);
    EXPECT_EQ(line.find("[kwaf "), std::string::npos) << line;

    // what the reporting tries lost starts the next count
    rmq_state().retry_at[0] = 0;
    rmq_state().retry_at[1] = 0;
    kwaf_test_log_clear();
    EXPECT_EQ(rmq_send(mcf, "kwaf", &msg), -1);
    EXPECT_EQ(waf_http_api_send(mcf, &msg), -1);
    log = kwaf_test_log();
    EXPECT_EQ(count(log, lost), 2u) << log;
    EXPECT_NE(log.find("Kestrova WAF: 1 messages for the RabbitMQ kwaf queue"), std::string::npos);
    EXPECT_NE(log.find("Kestrova WAF: 1 messages for the RabbitMQ api queue"), std::string::npos);
    kwaf_rmq_close_all(mcf);
    kwaf_test_free_host_settings(mcf);
}

}  // namespace
