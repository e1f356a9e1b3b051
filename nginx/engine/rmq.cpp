// RabbitMQ publishing: the module connection (notes to "kwaf" and the other
// management queues) and the event connection (records to "api"), one pair
// per worker, kept in the main configuration.
//
// librabbitmq is synchronous. So that a broker that is slow or gone cannot
// stall the worker, a connect polls for at most KWAF_RMQ_CONNECT_MS, every
// RPC is bounded by KWAF_RMQ_RPC_MS, and after a failed connect the next one
// waits KWAF_RMQ_RETRY_MS (publications meanwhile fail at once). A
// connection that failed in any way is destroyed, never reused, so the next
// publication builds a fresh one and no socket is left behind.
#include "kwaf_event.h"
#include "kwaf_private.h"

#include <amqp_tcp_socket.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

constexpr int KWAF_RMQ_CHANNEL = 1;
constexpr int KWAF_RMQ_CHANNEL_MAX = 2047;
constexpr int KWAF_RMQ_FRAME_MAX = 131072;

const char *const module_queues[] = { "kwaf", "log", "zek", "stats" };

// Wall time moves while librabbitmq blocks, and nginx's cached time does
// not: the throttle and the retry gap read the clock themselves.
ngx_msec_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ngx_msec_t) ts.tv_sec * 1000 + (ngx_msec_t) (ts.tv_nsec / 1000000);
}

// The worker's state of its two connections (module, event), kept in the
// engine's record of the configuration.
kwaf_rmq_worker_t *worker()
{
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    return ec ? &ec->rmq : NULL;
}

void connect_failed(kwaf_rmq_worker_t *w, int which)
{
    w->retry_at[which] = now_ms() + w->retry_gap[which];
    w->retry_gap[which] = std::min<ngx_msec_t>(w->retry_gap[which] * 2, KWAF_RMQ_RETRY_MAX_MS);
}

struct timeval ms_tv(ngx_msec_t ms)
{
    struct timeval tv;
    tv.tv_sec = (time_t) (ms / 1000);
    tv.tv_usec = (suseconds_t) ((ms % 1000) * 1000);
    return tv;
}

// Default message properties: JSON text, persistent (the queues are durable).
amqp_basic_properties_t *default_props()
{
    static amqp_basic_properties_t props;
    static bool ready;
    if (!ready) {
        ngx_memzero(&props, sizeof(props));
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.content_type = amqp_cstring_bytes("application/json");
        props.delivery_mode = 2;
        ready = true;
    }
    return &props;
}

// Closes a connection that may still talk (polite close) or drops one that
// cannot (destroy only: its socket goes with it).
void drop(amqp_connection_state_t conn, bool polite)
{
    if (conn == NULL) {
        return;
    }
    if (polite && amqp_get_socket(conn) != NULL && amqp_get_sockfd(conn) >= 0) {
        amqp_channel_close(conn, KWAF_RMQ_CHANNEL, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
}

// An idle AMQP connection (no heartbeat, nothing consumed) has nothing to
// read: readable means the broker closed it or sent a close method. Lets a
// restarted broker be noticed before a publication goes into a dead socket.
bool socket_alive(amqp_connection_state_t conn)
{
    int fd = amqp_get_sockfd(conn);
    if (fd < 0) {
        return false;
    }
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n = poll(&pfd, 1, 0);
    if (n < 0) {
        return errno == EINTR;
    }
    return n == 0;
}

// Whether a message of `len` bytes can be handed to the kernel without
// waiting for the broker to read: librabbitmq writes a publication until it
// is all sent, so a broker that stops reading (a memory or disk alarm blocks
// publishers that way) would hold the worker. A message that fits in the
// room left in the send buffer goes. A larger one goes only on an idle
// socket, and not while the broker is suspected of not reading: from a
// message that did not fit until the broker is seen to have read all that
// was sent on a connection.
bool socket_has_room(kwaf_rmq_worker_t *w, amqp_connection_state_t conn, size_t len, int which)
{
    int fd = amqp_get_sockfd(conn);
    int queued = 0;
    int sndbuf = 0;
    socklen_t sl = sizeof(sndbuf);
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0
        || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) != 0)
    {
        return true;
    }
    if (queued <= 0 && w->published[which]) {
        w->suspect[which] = false;
    }
    // the buffer's size counts the kernel's own overhead too: half of it
    // is taken as room for data
    bool fits = (size_t) std::max(queued, 0) + len + 1024 <= (size_t) sndbuf / 2;
    if (fits || (queued <= 0 && !w->suspect[which])) {
        w->published[which] = true;
        return true;
    }
    w->suspect[which] = true;
    return false;
}

void count_dropped(kwaf_rmq_worker_t *w, int which, const char *queue)
{
    if (w == NULL) {
        return;
    }
    w->dropped_any = true;
    kwaf_rmq_drop_t *d = w->dropped.conn[which];
    size_t len = ngx_strlen(queue);
    for (ngx_uint_t i = 0; i < KWAF_RMQ_DROP_QUEUES; i++) {
        if (d[i].queue[0] == '\0') {
            ngx_cpystrn((u_char *) d[i].queue, (u_char *) queue, sizeof(d[i].queue));
        }
        if (ngx_strncmp(d[i].queue, queue, sizeof(d[i].queue) - 1) == 0
            && (len >= sizeof(d[i].queue) - 1 || d[i].queue[len] == '\0'))
        {
            d[i].n++;
            return;
        }
    }
    // more queue names than slots: the last slot counts the rest
    d[KWAF_RMQ_DROP_QUEUES - 1].n++;
}

void report_dropped(kwaf_main_conf_t *mcf, kwaf_rmq_worker_t *w, int which)
{
    if (w == NULL || !w->dropped_any) {
        return;
    }
    kwaf_rmq_drop_t *d = w->dropped.conn[which];
    for (ngx_uint_t i = 0; i < KWAF_RMQ_DROP_QUEUES; i++) {
        if (d[i].n == 0) {
            continue;
        }
        // failures on "log" stay out of the WAF log, as its publication errors do
        if (ngx_strcmp(d[i].queue, "log") == 0) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "Kestrova WAF: %uL messages for the RabbitMQ %s queue have been "
                          "lost (not published)", d[i].n, d[i].queue);
        } else {
            kwaf_log_error("error", "rabbitmq", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                           "Kestrova WAF: %uL messages for the RabbitMQ %s queue have been "
                           "lost (not published)", d[i].n, d[i].queue);
        }
        d[i].n = 0;
    }
}

// Connect, log in and open the channel: the connection or NULL (logged,
// nothing left open). `fail_ms` throttles the "unable to connect" line; the
// worker's state holds the next time a connect may be tried.
amqp_connection_state_t open_connection(kwaf_main_conf_t *mcf, kwaf_rmq_worker_t *w,
    kwaf_rmq_settings_t *s, ngx_msec_t *fail_ms, int which)
{
    ngx_log_t *log = ngx_cycle->log;
    ngx_msec_t now = now_ms();

    if (w == NULL) {
        return NULL;
    }
    if (w->retry_at[which] && (ngx_msec_int_t) (now - w->retry_at[which]) < 0) {
        return NULL;
    }
    // a back-off period ends: what it lost is reported before the next try
    report_dropped(mcf, w, which);

    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t *sock = conn ? amqp_tcp_socket_new(conn) : NULL;
    if (sock == NULL) {
        kwaf_log_error("error", "network", mcf, 0, NGX_LOG_INFO, log, 0,
                       "Kestrova WAF: unable to create the RabbitMQ");
        if (conn) {
            amqp_destroy_connection(conn);
        }
        return NULL;
    }

    struct timeval rpc = ms_tv(KWAF_RMQ_RPC_MS);
    amqp_set_rpc_timeout(conn, &rpc);
    amqp_set_handshake_timeout(conn, &rpc);

    struct timeval ctv = ms_tv(KWAF_RMQ_CONNECT_MS);
    if (s->host == NULL
        || amqp_socket_open_noblock(sock, s->host, s->port, &ctv) != AMQP_STATUS_OK)
    {
        if (*fail_ms == 0 || now - *fail_ms > KWAF_RMQ_LOG_GAP_MS) {
            kwaf_log_error("error", "network", mcf, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: unable to connect to the RabbitMQ");
            *fail_ms = now;
        }
        connect_failed(w, which);
        amqp_maybe_release_buffers(conn);
        amqp_destroy_connection(conn);
        return NULL;
    }

    amqp_rpc_reply_t reply = amqp_login(conn, s->vhost ? s->vhost : "/",
                                        KWAF_RMQ_CHANNEL_MAX, KWAF_RMQ_FRAME_MAX, 0,
                                        AMQP_SASL_METHOD_PLAIN,
                                        s->user ? s->user : "",
                                        s->password ? s->password : "");
    if (rmq_error_rpc("authentication failed", reply) != 0) {
        connect_failed(w, which);
        drop(conn, false);
        return NULL;
    }

    amqp_channel_open(conn, KWAF_RMQ_CHANNEL);
    if (rmq_error_rpc("Kestrova WAF: unable to open the RabbitMQ channel",
                      amqp_get_rpc_reply(conn)) != 0)
    {
        connect_failed(w, which);
        drop(conn, false);
        return NULL;
    }

    w->retry_at[which] = 0;
    w->retry_gap[which] = KWAF_RMQ_RETRY_MS;
    w->published[which] = false;
    return conn;
}

void declare(amqp_connection_state_t conn, const char *queue)
{
    amqp_queue_declare(conn, KWAF_RMQ_CHANNEL, amqp_cstring_bytes(queue),
                       0, 1, 0, 0, amqp_empty_table);
}

amqp_bytes_t body_of(ngx_str_t *msg)
{
    // the caller's text up to its first zero byte
    size_t n = msg->len;
    if (msg->data) {
        auto *z = static_cast<const u_char *>(memchr(msg->data, '\0', msg->len));
        if (z) {
            n = (size_t) (z - msg->data);
        }
    }
    amqp_bytes_t b;
    b.len = n;
    b.bytes = msg->data;
    return b;
}

}  // namespace

extern "C" {

ngx_int_t rmq_error_rpc(const char *what, amqp_rpc_reply_t reply)
{
    ngx_log_t *log = ngx_cycle->log;

    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return 0;

    case AMQP_RESPONSE_NONE:
        if (what) {
            kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: RabbitMQ %s: missing RPC reply type", what);
        }
        return -1;

    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        if (what) {
            kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: RabbitMQ %s: %s", what,
                           amqp_error_string2(reply.library_error));
        }
        return -1;

    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (what == NULL) {
            return -1;
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD && reply.reply.decoded) {
            auto *m = static_cast<amqp_connection_close_t *>(reply.reply.decoded);
            kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: RabbitMQ %s: server connection error %d, message: %*s",
                           what, (int) m->reply_code, m->reply_text.len,
                           (u_char *) m->reply_text.bytes);
        } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD && reply.reply.decoded) {
            auto *m = static_cast<amqp_channel_close_t *>(reply.reply.decoded);
            kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: RabbitMQ %s: server channel error %d, message: %*s",
                           what, (int) m->reply_code, m->reply_text.len,
                           (u_char *) m->reply_text.bytes);
        } else {
            kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, log, 0,
                           "Kestrova WAF: RabbitMQ %s: unknown server error, method ID 0x%08XD",
                           what, (uint32_t) reply.reply.id);
        }
        return -1;

    default:
        return -1;
    }
}

ngx_int_t rmq_connection_state(amqp_connection_state_t conn)
{
    if (conn == NULL || amqp_get_socket(conn) == NULL) {
        return -1;
    }
    if (rmq_error_rpc(NULL, amqp_get_rpc_reply(conn)) != 0) {
        return -1;
    }
    return socket_alive(conn) ? 0 : -1;
}

void recreate_rmq(kwaf_main_conf_t *mcf)
{
    auto conn = static_cast<amqp_connection_state_t>(mcf->rmq_conn);
    if (conn == NULL) {
        return;
    }
    for (const char *q : module_queues) {
        declare(conn, q);
    }
}

ngx_int_t rmq_connect(kwaf_main_conf_t *mcf)
{
    if (mcf->rmq_settings == NULL) {
        return -1;
    }
    // a connection that failed its state check is never reused
    drop(static_cast<amqp_connection_state_t>(mcf->rmq_conn), false);
    mcf->rmq_conn = NULL;

    amqp_connection_state_t conn = open_connection(mcf, worker(), mcf->rmq_settings,
                                                   &mcf->rmq_fail_ms, 0);
    if (conn == NULL) {
        return -1;
    }
    mcf->rmq_conn = conn;
    recreate_rmq(mcf);
    return 0;
}

ngx_int_t rmq_connect_api(kwaf_main_conf_t *mcf)
{
    if (mcf->api_settings == NULL) {
        return -1;
    }
    drop(static_cast<amqp_connection_state_t>(mcf->api_conn), false);
    mcf->api_conn = NULL;
    amqp_connection_state_t conn = open_connection(mcf, worker(), mcf->api_settings,
                                                   &mcf->api_fail_ms, 1);
    if (conn == NULL) {
        return -1;
    }
    mcf->api_conn = conn;
    return 0;
}

ngx_int_t rmq_send(kwaf_main_conf_t *mcf, const char *queue, ngx_str_t *msg)
{
    if (mcf == NULL || mcf->rmq_settings == NULL) {
        return -5;
    }
    if (rmq_connection_state(static_cast<amqp_connection_state_t>(mcf->rmq_conn)) != 0
        && rmq_connect(mcf) != 0)
    {
        count_dropped(worker(), 0, queue);
        return -1;
    }

    auto conn = static_cast<amqp_connection_state_t>(mcf->rmq_conn);
    amqp_bytes_t body = body_of(msg);
    auto *props = mcf->rmq_props ? static_cast<amqp_basic_properties_t *>(mcf->rmq_props)
                                 : default_props();
    kwaf_rmq_worker_t *w = worker();
    int rc = w && socket_has_room(w, conn, body.len, 0)
             ? amqp_basic_publish(conn, KWAF_RMQ_CHANNEL,
                                  amqp_cstring_bytes(mcf->rmq_exchange ? mcf->rmq_exchange : ""),
                                  amqp_cstring_bytes(queue), 0, 0, props, body)
             : AMQP_STATUS_TIMEOUT;
    if (rc == AMQP_STATUS_OK) {
        amqp_maybe_release_buffers(conn);
        if (body.len > KWAF_RMQ_BIG_MSG) {
            drop(conn, true);
            mcf->rmq_conn = NULL;
        }
        return 0;
    }

    if (ngx_strcmp(queue, "log") != 0) {
        kwaf_log_error("error", "rabbitmq", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while interacting with RabbitMQ %s queue (%s)",
                       queue, amqp_error_string2(rc));
    } else {
        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "Kestrova WAF: an error occurred while interacting with RabbitMQ %s queue (%s)",
                      queue, amqp_error_string2(rc));
    }
    count_dropped(worker(), 0, queue);
    // a failed publication leaves the socket in an unknown state: rebuild
    // on the next send rather than losing every later message
    drop(conn, false);
    mcf->rmq_conn = NULL;
    return -1;
}

ngx_int_t waf_http_api_send(kwaf_main_conf_t *mcf, ngx_str_t *record)
{
    kwaf_rmq_worker_t *w = worker();
    kwaf_event_conf_t *ec = mcf ? mcf->event_conf : NULL;

    if (record == NULL || record->data == NULL || record->len == 0
        || (ec != NULL && ec->send_on == 0))
    {
        if (ec == NULL || (ec->quiet != 1 && ec->events_off != 1)) {
            kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                           "Kestrova WAF: a runtime error occurred while sending data to Kestrova WAF API");
        }
        return -1;
    }
    if (mcf->api_settings == NULL) {
        return -5;
    }

    auto conn = static_cast<amqp_connection_state_t>(mcf->api_conn);
    if (conn != NULL) {
        bool usable = amqp_get_socket(conn) != NULL
                      && rmq_error_rpc(NULL, amqp_get_rpc_reply(conn)) == 0
                      && mcf->api_reconnect == 0
                      && socket_alive(conn);
        if (!usable) {
            // polite close only when the peer may still be listening
            drop(conn, mcf->api_reconnect == 0 && socket_alive(conn));
            mcf->api_conn = NULL;
            conn = NULL;
        }
    }

    if (conn == NULL) {
        conn = open_connection(mcf, w, mcf->api_settings, &mcf->api_fail_ms, 1);
        if (conn == NULL) {
            count_dropped(w, 1, "api");
            return -1;
        }
        mcf->api_conn = conn;
        declare(conn, "api");
        mcf->api_reconnect = 0;
    }

    amqp_maybe_release_buffers(conn);
    amqp_bytes_t body = body_of(record);
    auto *props = mcf->api_props ? static_cast<amqp_basic_properties_t *>(mcf->api_props)
                                 : default_props();
    int rc = w && socket_has_room(w, conn, body.len, 1)
             ? amqp_basic_publish(conn, KWAF_RMQ_CHANNEL,
                                  amqp_cstring_bytes(mcf->api_exchange ? mcf->api_exchange : ""),
                                  amqp_cstring_bytes("api"), 0, 0, props, body)
             : AMQP_STATUS_TIMEOUT;
    if (rc != AMQP_STATUS_OK) {
        kwaf_log_error("error", "rabbitmq", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while interacting with RabbitMQ %s queue (%s)",
                       "api", amqp_error_string2(rc));
        count_dropped(w, 1, "api");
        mcf->api_reconnect = 1;
        return -1;
    }

    amqp_maybe_release_buffers(conn);
    if (body.len > KWAF_RMQ_BIG_MSG) {
        drop(conn, true);
        mcf->api_conn = NULL;
    }
    return 0;
}

ngx_int_t rmq_purge(amqp_connection_state_t conn, const char *queue)
{
    if (conn == NULL) {
        return -1;
    }
    amqp_rpc_reply_t reply = amqp_basic_get(conn, KWAF_RMQ_CHANNEL,
                                            amqp_cstring_bytes(queue), 1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        kwaf_log_error("error", "rabbitmq", NULL, 0, NGX_LOG_INFO, ngx_cycle->log, 0,
                       "Kestrova WAF: incorrect reponse from broker while receiving data "
                       "from the RabbitMQ zek queue");
        return -1;
    }
    if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
        return -1;
    }
    amqp_message_t message;
    if (amqp_read_message(conn, KWAF_RMQ_CHANNEL, &message, 0).reply_type
        != AMQP_RESPONSE_NORMAL)
    {
        return -1;
    }
    size_t n = message.body.len;
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers(conn);
    return n ? -2 : 0;
}

void kwaf_rmq_close_all(kwaf_main_conf_t *mcf)
{
    if (mcf == NULL) {
        return;
    }
    drop(static_cast<amqp_connection_state_t>(mcf->rmq_conn),
         rmq_connection_state(static_cast<amqp_connection_state_t>(mcf->rmq_conn)) == 0);
    mcf->rmq_conn = NULL;
    drop(static_cast<amqp_connection_state_t>(mcf->api_conn),
         rmq_connection_state(static_cast<amqp_connection_state_t>(mcf->api_conn)) == 0);
    mcf->api_conn = NULL;
}

}  // extern "C"
