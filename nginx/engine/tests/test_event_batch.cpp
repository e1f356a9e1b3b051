// Publications batched per event-loop turn: the frames written are those
// librabbitmq would send, one turn's publications go out together and in
// order, a socket that takes only part keeps the rest, a failed write loses
// (and counts) exactly what was not written whole, and a worker's exit
// writes what waits. The broker's side of each connection is a socketpair
// end the test reads.
#include "kwaf_private.h"
#include "test_rules_fixture.h"
#include "kwaf_event.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// everything the peer end can read now
std::string drain(int fd, size_t max = SIZE_MAX)
{
    std::string out;
    char buf[16384];
    while (out.size() < max) {
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), max - out.size()), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        out.append(buf, (size_t) n);
    }
    return out;
}

std::string encode(const char *exchange, const char *queue, amqp_basic_properties_t *props,
                   const std::string &body, size_t frame_max)
{
    std::vector<u_char> out(body.size() * 2 + 4096);
    amqp_bytes_t b = { body.size(), (void *) body.data() };
    ssize_t n = kwaf_rmq_encode_publish(out.data(), out.size(), 1, amqp_cstring_bytes(exchange),
                                        amqp_cstring_bytes(queue), props, b, frame_max);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string((char *) out.data(), (size_t) n) : std::string();
}

amqp_basic_properties_t json_props()
{
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.content_type = amqp_cstring_bytes("application/json");
    p.delivery_mode = 2;
    return p;
}

// text without a zero byte (a publication ends at its first)
std::string body_of_size(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char) (' ' + (seed + i * 7) % 95);
    }
    return s;
}

// A connection of librabbitmq over one end of a socketpair: `peer` is the
// broker's end. The channel is opened against a prepared channel.open-ok,
// so the connection's last reply is a normal one, as after a real login.
struct FakeBroker {
    amqp_connection_state_t conn = nullptr;
    int peer = -1;

    // over a socketpair, or over TCP on loopback (where the kernel counts
    // what waits in the bytes written) with the broker's receive buffer of
    // `rcvbuf` bytes
    explicit FakeBroker(size_t frame_max = 131072, bool tcp = false, int rcvbuf = 0)
    {
        int sv[2];
        if (tcp ? !tcp_pair(sv, rcvbuf) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return;
        }
        peer = sv[1];
        // librabbitmq's own sockets are non-blocking (it waits with poll)
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        conn = amqp_new_connection();
        amqp_socket_t *sock = amqp_tcp_socket_new(conn);
        amqp_tcp_socket_set_sockfd(sock, sv[0]);
        amqp_send_header(conn);                    // the protocol header, as a login starts
        static const u_char open_ok[] = { 1, 0, 1, 0, 0, 0, 8, 0, 0x14, 0, 0x0b,
                                          0, 0, 0, 0, 0xce };
        (void) !write(peer, open_ok, sizeof(open_ok));
        amqp_channel_open(conn, 1);
        amqp_tune_connection(conn, 0, (int) frame_max, 0);
        struct timeval tv = { 0, 50000 };
        amqp_set_rpc_timeout(conn, &tv);
        drain(peer);                               // the channel.open sent
    }
    ~FakeBroker()
    {
        if (peer >= 0) {
            close(peer);
        }
    }
    int fd() const { return amqp_get_sockfd(conn); }

    static bool tcp_pair(int sv[2], int rcvbuf)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        if (rcvbuf) {
            setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        bool ok = l >= 0 && bind(l, (struct sockaddr *) &sa, sizeof(sa)) == 0
                  && listen(l, 1) == 0 && getsockname(l, (struct sockaddr *) &sa, &sl) == 0;
        sv[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
        ok = ok && sv[0] >= 0 && connect(sv[0], (struct sockaddr *) &sa, sizeof(sa)) == 0;
        sv[1] = ok ? accept(l, NULL, NULL) : -1;
        if (l >= 0) {
            close(l);
        }
        return ok && sv[1] >= 0;
    }

    // the socket takes only a few kB at a time from now on
    void shrink()
    {
        int small = 4096;
        setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }

    // fills the connection's socket with bytes of ours: what a publication
    // then writes waits until the peer reads
    size_t fill()
    {
        std::string junk(4096, 'x');
        size_t n = 0;
        for (;;) {
            ssize_t k = send(fd(), junk.data(), junk.size(), MSG_DONTWAIT);
            if (k <= 0) {
                return n;
            }
            n += (size_t) k;
        }
    }
};

TEST(EventBatch, FramesAreThoseLibrabbitmqSends)
{
    kwaf_test_init();
    amqp_basic_properties_t json = json_props();
    amqp_table_entry_t entry;
    entry.key = amqp_cstring_bytes("x-origin");
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = amqp_cstring_bytes("worker-7");
    amqp_basic_properties_t rich = json;
    rich._flags |= AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
    rich.headers.num_entries = 1;
    rich.headers.entries = &entry;
    rich.message_id = amqp_cstring_bytes("m-1");
    amqp_basic_properties_t none{};

    struct Case { const char *exchange; const char *queue; amqp_basic_properties_t *props;
                  size_t body; size_t frame_max; };
    const Case cases[] = {
        { "", "api", &json, 0, 131072 },            // no body frame at all
        { "", "kwaf", &json, 57, 131072 },
        { "kwaf.x", "stats", &rich, 300, 131072 },
        { "", "log", &none, 4096 - 8, 4096 },       // exactly one full body frame
        { "", "api", &json, 4096 - 7, 4096 },       // one byte into a second
        { "", "api", &json, 50000, 4096 },          // many frames
        { "", "zek", &rich, 200000, 131072 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.body) + " bytes, frame_max " + std::to_string(c.frame_max));
        FakeBroker fb(c.frame_max);
        ASSERT_NE(fb.conn, nullptr);
        std::string body = body_of_size(c.body, 'a');
        amqp_bytes_t b = { body.size(), (void *) body.data() };
        std::string sent;
        std::atomic<bool> done(false);
        std::thread reader([&] {
            // the library writes until all is sent: read beside it
            for (int i = 0; i < 4000 && !done; i++) {
                sent += drain(fb.peer);
                usleep(500);
            }
        });
        int rc = amqp_basic_publish(fb.conn, 1, amqp_cstring_bytes(c.exchange),
                                    amqp_cstring_bytes(c.queue), 0, 0, c.props, b);
        done = true;
        reader.join();
        ASSERT_EQ(rc, AMQP_STATUS_OK);
        sent += drain(fb.peer);
        std::string ours = encode(c.exchange, c.queue, c.props, body, c.frame_max);
        EXPECT_EQ(ours.size(), sent.size());
        EXPECT_TRUE(ours == sent);

        // a buffer one byte short is refused, never overrun
        std::vector<u_char> out(ours.size() + 16, 0xAA);
        EXPECT_EQ(kwaf_rmq_encode_publish(out.data(), ours.size() - 1, 1,
                                          amqp_cstring_bytes(c.exchange),
                                          amqp_cstring_bytes(c.queue), c.props, b, c.frame_max),
                  -1);
        for (size_t i = ours.size() - 1; i < out.size(); i++) {
            ASSERT_EQ(out[i], 0xAA) << i;
        }
        amqp_destroy_connection(fb.conn);
    }
}

class BatchTest : public MatchTest {
protected:
    FakeBroker *module = nullptr;
    FakeBroker *event = nullptr;

    void SetUp() override
    {
        MatchTest::SetUp();
        ngx_event_timer_init(kwaf_test_log_object());
        ngx_queue_init(&ngx_posted_events);
        // settings of a broker nobody listens for: a reconnect would fail
        kwaf_test_broker(mcf, "127.0.0.1", 9, true);
        module = new FakeBroker();
        event = new FakeBroker();
        mcf->rmq_conn = module->conn;
        mcf->api_conn = event->conn;
        mcf->api_reconnect = 0;
    }

    void TearDown() override
    {
        kwaf_rmq_close_all(mcf);
        ngx_event_process_posted((ngx_cycle_t *) ngx_cycle, &ngx_posted_events);
        ngx_posted_events.next = ngx_posted_events.prev = nullptr;
        kwaf_test_free_host_settings(mcf);
        delete module;
        delete event;
        MatchTest::TearDown();
    }

    static void end_of_turn()
    {
        ngx_event_process_posted((ngx_cycle_t *) ngx_cycle, &ngx_posted_events);
    }

    ngx_int_t send(const char *queue, const std::string &text)
    {
        ngx_str_t s = { text.size(), (u_char *) text.data() };
        return ngx_strcmp(queue, "api") == 0 ? waf_http_api_send(mcf, &s)
                                             : rmq_send(mcf, queue, &s);
    }

    static std::string frames(const char *queue, const std::string &text)
    {
        amqp_basic_properties_t p = json_props();
        return encode("", queue, &p, text, 131072);
    }

    static size_t count(const std::string &log, const std::string &needle)
    {
        return kwaf_count_of(log, needle);
    }
};

TEST_F(BatchTest, OneTurnsPublicationsGoOutTogetherInOrder)
{
    std::string want_module, want_event;
    for (int i = 0; i < 20; i++) {
        std::string rec = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i * 37, 'p')
                          + "\"}";
        const char *q = i % 3 == 0 ? "stats" : "kwaf";
        ASSERT_EQ(send(q, rec), 0);
        want_module += frames(q, rec);
        ASSERT_EQ(send("api", rec), 0);
        want_event += frames("api", rec);
    }
    // nothing is written before the turn ends
    EXPECT_EQ(drain(module->peer), "");
    EXPECT_EQ(drain(event->peer), "");
    end_of_turn();
    EXPECT_TRUE(drain(module->peer) == want_module);
    EXPECT_TRUE(drain(event->peer) == want_event);

    // the next turn, once the gathering time is over, starts empty and
    // writes only its own
    ngx_current_msec += 10;
    ASSERT_EQ(send("api", "{\"late\":1}"), 0);
    end_of_turn();
    EXPECT_TRUE(drain(event->peer) == frames("api", "{\"late\":1}"));
    EXPECT_EQ(drain(module->peer), "");
}

TEST_F(BatchTest, ReusedHeadFramesAreThoseOfAFreshEncoding)
{
    // publications whose head frames a batch copies from the one before
    // (same queue, exchange and properties) against each encoded on its
    // own: body sizes around the frame size, and a change of queue,
    // exchange or of a property (in place, in the same record) between two
    // publications, which must not reuse the head
    amqp_destroy_connection(module->conn);
    delete module;
    module = new FakeBroker(4096);
    ASSERT_NE(module->conn, nullptr);
    mcf->rmq_conn = module->conn;
    int big = 1 << 20;
    ASSERT_EQ(setsockopt(module->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big)), 0);
    amqp_basic_properties_t props = json_props();
    mcf->rmq_props = &props;
    char ex_a[] = "kwaf.a";
    char ex_b[] = "kwaf.b";

    struct Step { const char *queue; char *exchange; uint8_t delivery; size_t body; };
    const Step steps[] = {
        { "kwaf", nullptr, 2, 57 },
        { "kwaf", nullptr, 2, 1 },
        { "kwaf", nullptr, 2, 4096 - 8 },          // one full body frame
        { "kwaf", nullptr, 2, 4096 - 7 },          // a byte into a second
        { "kwaf", nullptr, 2, 20000 },
        { "kwaf", nullptr, 2, 300 },
        { "stats", nullptr, 2, 300 },              // another queue
        { "kwaf", nullptr, 2, 300 },
        { "kwaf", nullptr, 1, 300 },               // a property changed in place
        { "kwaf", nullptr, 1, 70000 },             // body size past 16 bits
        { "kwaf", ex_a, 1, 300 },                  // another exchange
        { "kwaf", ex_b, 1, 300 },                  // same length, other text
        { "kwaf", ex_b, 1, 299 },
    };
    std::string want;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &st = steps[i];
        props.delivery_mode = st.delivery;
        mcf->rmq_exchange = st.exchange;
        std::string rec = body_of_size(st.body, (char) ('a' + i));
        ASSERT_EQ(send(st.queue, rec), 0) << i;
        want += encode(st.exchange ? st.exchange : "", st.queue, &props, rec, 4096);
    }
    end_of_turn();
    std::string got = drain(module->peer);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    mcf->rmq_props = nullptr;
    mcf->rmq_exchange = nullptr;
}

TEST_F(BatchTest, TurnsWithinTheGatheringTimeShareOneWrite)
{
    ngx_current_msec += 10;
    ASSERT_EQ(send("api", "{\"a\":1}"), 0);
    end_of_turn();
    EXPECT_TRUE(drain(event->peer) == frames("api", "{\"a\":1}"));
    // two more turns before the gathering time has passed: nothing is
    // written at their ends, their publications go out together, in order,
    // when the time is up
    std::string want;
    for (const char *rec : { "{\"b\":2}", "{\"c\":3}" }) {
        ASSERT_EQ(send("api", rec), 0);
        want += frames("api", rec);
        end_of_turn();
        EXPECT_EQ(drain(event->peer), "");
    }
    ngx_current_msec += KWAF_RMQ_GATHER_MS - 1;
    ngx_event_expire_timers();
    EXPECT_EQ(drain(event->peer), "");
    ngx_current_msec += 1;
    ngx_event_expire_timers();
    EXPECT_TRUE(drain(event->peer) == want);
    // a write that took longer to come: the turn's end writes at once
    ngx_current_msec += KWAF_RMQ_GATHER_MS + 1;
    ASSERT_EQ(send("api", "{\"d\":4}"), 0);
    end_of_turn();
    EXPECT_TRUE(drain(event->peer) == frames("api", "{\"d\":4}"));

    // within the gathering time, a turn that leaves the gathering size
    // waiting writes at its end, all that waits
    want.clear();
    std::string rec = body_of_size(KWAF_RMQ_GATHER_BYTES / 4, 'g');
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(send("api", rec), 0);
        want += frames("api", rec);
        end_of_turn();
        EXPECT_EQ(drain(event->peer), "") << i;
    }
    ASSERT_EQ(send("api", rec), 0);
    want += frames("api", rec);
    end_of_turn();
    EXPECT_TRUE(drain(event->peer) == want);
    EXPECT_EQ(kwaf_test_log().find("lost"), std::string::npos) << kwaf_test_log();
}

TEST_F(BatchTest, EachTurnChecksTheConnectionWhileItsPublicationsWait)
{
    // the broker goes while a turn's publication waits for the gathering
    // time: the next turn's publication finds the connection gone (and,
    // with no broker to connect to, is lost and counted)
    ngx_current_msec += 10;
    ASSERT_EQ(send("kwaf", "{\"x\":1}"), 0);
    end_of_turn();
    EXPECT_TRUE(drain(module->peer) == frames("kwaf", "{\"x\":1}"));
    ASSERT_EQ(send("kwaf", "{\"y\":2}"), 0);
    end_of_turn();
    close(module->peer);
    module->peer = -1;
    kwaf_test_log_clear();
    EXPECT_EQ(send("kwaf", "{\"z\":3}"), -1);
    EXPECT_EQ(mcf->rmq_conn, nullptr);
    module->conn = nullptr;
    kwaf_rmq_close_all(mcf);
    EXPECT_NE(kwaf_test_log().find("messages for the RabbitMQ kwaf queue have been lost"),
              std::string::npos) << kwaf_test_log();
}

TEST_F(BatchTest, APartialWriteKeepsTheRestInOrder)
{
    std::string want;
    for (int i = 0; i < 3; i++) {
        std::string rec = body_of_size(20000 + i, 'k');
        ASSERT_EQ(send("kwaf", rec), 0) << i;
        want += frames("kwaf", rec);
    }
    // the socket fills up before the turn ends (room was judged on it as
    // the turn found it) and takes little at a time
    size_t filled = module->fill();
    ASSERT_GT(filled, 0u);
    module->shrink();
    end_of_turn();
    EXPECT_EQ(drain(module->peer, filled), std::string(filled, 'x'));
    std::string got(filled, 'x');
    // the peer reads at its pace; each later write goes on where the last stopped
    for (int i = 0; i < 1000 && got.size() < filled + want.size(); i++) {
        EXPECT_NE(kwaf_rmq_flush(mcf, 0), NGX_ERROR);
        got += drain(module->peer, 5000);
    }
    EXPECT_EQ(kwaf_rmq_flush(mcf, 0), NGX_OK);
    got += drain(module->peer);
    ASSERT_EQ(got.size(), filled + want.size()) << kwaf_test_log();
    EXPECT_EQ(got.substr(0, filled), std::string(filled, 'x'));
    EXPECT_TRUE(got.substr(filled) == want);
    EXPECT_EQ(kwaf_test_log().find("lost"), std::string::npos) << kwaf_test_log();
}

TEST_F(BatchTest, AFailedWriteLosesWhatWasNotWrittenWhole)
{
    int big = 1 << 20;
    ASSERT_EQ(setsockopt(module->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big)), 0);
    std::string want;
    std::vector<size_t> ends;
    for (int i = 0; i < 4; i++) {
        std::string rec = body_of_size(40000, (char) ('a' + i));
        ASSERT_EQ(send("kwaf", rec), 0) << i;
        want += frames("kwaf", rec);
        ends.push_back(want.size());
    }
    module->shrink();
    end_of_turn();
    // the peer reads some, the worker writes on, then the peer goes
    size_t read = 0;
    for (int i = 0; i < 1000 && read < want.size() / 2; i++) {
        read += drain(module->peer, 3000).size();
        ASSERT_EQ(kwaf_rmq_flush(mcf, 0), NGX_AGAIN) << kwaf_test_log();
    }
    int unread = 0;
    ASSERT_EQ(ioctl(module->peer, FIONREAD, &unread), 0);
    size_t written = read + (size_t) unread;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= written) {
        whole++;
    }
    ASSERT_GT(whole, 0u);
    ASSERT_LT(whole, ends.size());
    close(module->peer);
    module->peer = -1;

    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_rmq_flush(mcf, 0), NGX_ERROR);
    std::string log = kwaf_test_log();
    EXPECT_EQ(count(log, "an error occurred while interacting with RabbitMQ kwaf queue"),
              ends.size() - whole) << log;
    // the connection is not used again
    EXPECT_EQ(mcf->rmq_conn, nullptr);
    module->conn = nullptr;
    // the loss is reported with the others (here: at the worker's exit)
    kwaf_rmq_close_all(mcf);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: " + std::to_string(ends.size() - whole)
                                   + " messages for the RabbitMQ kwaf queue have been lost "
                                     "(not published)"),
              std::string::npos) << kwaf_test_log();
}

TEST_F(BatchTest, ARefusalForWantOfRoomKeepsTheConnection)
{
    // a broker behind on reading: a publication that finds no room is lost
    // and said, and its connection, to which nothing was written, is used
    // again once the broker reads (the settings lead nowhere: a rebuilt
    // connection could not publish)
    for (const char *queue : { "kwaf", "api" }) {
        SCOPED_TRACE(queue);
        bool api = ngx_strcmp(queue, "api") == 0;
        FakeBroker &broker = api ? *event : *module;
        void *conn = broker.conn;
        ASSERT_EQ(send(queue, "{\"first\":1}"), 0);
        // written; then the socket fills behind the batch's back, as the
        // library's own writes would (they follow a flush)
        ASSERT_EQ(kwaf_rmq_flush(mcf, api ? 1 : 0), NGX_OK);
        EXPECT_TRUE(drain(broker.peer) == frames(queue, "{\"first\":1}"));
        size_t filled = broker.fill();
        ASSERT_GT(filled, 0u);
        kwaf_test_log_clear();
        EXPECT_EQ(send(queue, "{\"refused\":2}"), -1);
        EXPECT_NE(kwaf_test_log().find(std::string("an error occurred while interacting with "
                                                   "RabbitMQ ") + queue + " queue (request timed out)"),
                  std::string::npos) << kwaf_test_log();
        EXPECT_EQ(api ? mcf->api_conn : mcf->rmq_conn, conn);
        EXPECT_EQ(mcf->api_reconnect, 0);
        end_of_turn();

        EXPECT_EQ(drain(broker.peer, filled), std::string(filled, 'x'));
        ASSERT_EQ(send(queue, "{\"third\":3}"), 0) << kwaf_test_log();
        EXPECT_EQ(kwaf_rmq_flush(mcf, api ? 1 : 0), NGX_OK);
        EXPECT_EQ(api ? mcf->api_conn : mcf->rmq_conn, conn);
        EXPECT_TRUE(drain(broker.peer) == frames(queue, "{\"third\":3}"));
    }
}

TEST_F(BatchTest, ExitWritesWhatWaits)
{
    std::string want_module, want_event;
    for (int i = 0; i < 5; i++) {
        std::string rec = "{\"exit\":" + std::to_string(i) + "}";
        ASSERT_EQ(send("kwaf", rec), 0);
        want_module += frames("kwaf", rec);
        ASSERT_EQ(send("api", rec), 0);
        want_event += frames("api", rec);
    }
    // the event socket is full: its broker reads only after the exit began
    size_t filled = event->fill();
    std::string got_event;
    std::thread reader([&] {
        usleep(50000);
        for (int i = 0; i < 400; i++) {
            got_event += drain(event->peer);
            usleep(1000);
        }
    });
    kwaf_test_log_clear();
    kwaf_rmq_close_all(mcf);
    reader.join();
    got_event += drain(event->peer);
    module->conn = event->conn = nullptr;
    EXPECT_EQ(mcf->rmq_conn, nullptr);
    EXPECT_EQ(mcf->api_conn, nullptr);
    // the publications first, the polite close behind them
    std::string got_module = drain(module->peer);
    EXPECT_TRUE(got_module.compare(0, want_module.size(), want_module) == 0);
    ASSERT_GE(got_event.size(), filled + want_event.size());
    EXPECT_TRUE(got_event.compare(filled, want_event.size(), want_event) == 0);
    EXPECT_EQ(kwaf_test_log().find("lost"), std::string::npos) << kwaf_test_log();
}

// The module connection over TCP on loopback, its send buffer fixed (64 kB
// asked) and its broker's receive buffer small: a broker that never reads
// soon leaves the connection's queue growing with each write.
class TcpBatchTest : public BatchTest {
protected:
    void SetUp() override
    {
        BatchTest::SetUp();
        amqp_destroy_connection(module->conn);
        delete module;
        module = new FakeBroker(131072, true, 4096);
        ASSERT_NE(module->conn, nullptr);
        int sndbuf = 65536;
        ASSERT_EQ(setsockopt(module->fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
        mcf->rmq_conn = module->conn;
    }
};

TEST_F(TcpBatchTest, RoomIsJudgedOnTheSocketAsItIsAcrossTurns)
{
    // a broker that stops reading: publications are taken while they fit
    // in the room the socket has (its queue as the kernel counts it, what
    // waits in the batch, the message, 1 kB: within half the buffer) and
    // refused once they do not, whether the room was read this turn or
    // bounded by an earlier reading and what was written since
    // the connection's socket, looked at through a descriptor of its own
    int fd = dup(module->fd());
    int sndbuf = 0;
    socklen_t sl = sizeof(sndbuf);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl), 0);
    auto *b = &static_cast<kwaf_rmq_worker_t *>(kwaf_rmq_worker())->batches->b[0];
    const std::string rec = body_of_size(3000, 'r');
    auto fits = [&](int queued, size_t waiting) {
        return (size_t) queued + waiting + rec.size() + 1024 <= (size_t) sndbuf / 2;
    };
    bool refused = false;
    int taken = 0;
    for (int turn = 0; turn < 400 && !refused; turn++) {
        int before = 0, after = 0;
        ASSERT_EQ(ioctl(fd, SIOCOUTQ, &before), 0);
        size_t waiting = b->len - b->sent;          // a remainder of earlier turns
        bool fit_before = fits(before, waiting);
        ngx_int_t rc = send("kwaf", rec);
        ASSERT_EQ(ioctl(fd, SIOCOUTQ, &after), 0);
        // the queue only shrinks while the worker writes nothing: a reading
        // before the decision bounds it from above, one after from below
        if (fit_before) {
            EXPECT_EQ(rc, 0) << "turn " << turn << " queued " << before;
        }
        if (rc == 0) {
            taken++;
            EXPECT_TRUE(fits(after, waiting)) << "turn " << turn << " queued " << after;
        }
        refused = rc != 0;
        end_of_turn();
    }
    EXPECT_TRUE(refused) << taken;
    EXPECT_GT(taken, 1);
    close(fd);
    EXPECT_NE(kwaf_test_log().find("an error occurred while interacting with RabbitMQ kwaf "
                                   "queue"), std::string::npos);
}

TEST_F(TcpBatchTest, BytesWrittenPastTheBatchAreNotLeftOutOfTheRoom)
{
    // a reading taken, then a call of the library's own writes (here: the
    // socket filled) after kwaf_rmq_flush: the next publication is judged on
    // the socket as it is now
    FakeBroker &tcp = *module;
    ASSERT_EQ(send("kwaf", "{\"first\":1}"), 0);
    end_of_turn();
    ASSERT_EQ(kwaf_rmq_flush(mcf, 0), NGX_OK);
    ASSERT_GT(tcp.fill(), 0u);
    kwaf_test_log_clear();
    EXPECT_EQ(send("kwaf", "{\"second\":2}"), -1);
    EXPECT_NE(kwaf_test_log().find("an error occurred while interacting with RabbitMQ kwaf "
                                   "queue"), std::string::npos) << kwaf_test_log();
}

}  // namespace
