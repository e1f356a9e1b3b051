// RabbitMQ publishing: the module connection (notes to "kwaf" and the other
// management queues) and the event connection (records to "api"), one pair
// per worker, kept in the main configuration.
//
// librabbitmq is synchronous. So that a broker that is slow or gone cannot
// stall the worker, a connect polls for at most KWAF_RMQ_CONNECT_MS, every
// RPC is bounded by KWAF_RMQ_RPC_MS, and after a failed connect the next one
// waits KWAF_RMQ_RETRY_MS (publications meanwhile fail at once). A
// connection that failed in any way is destroyed, never reused, so the next
// publication builds a fresh one and no socket is left behind. A publication
// refused for want of room in the socket wrote nothing: it is lost and said
// as a timeout, and its connection is kept (a rebuild would only stall the
// worker on a broker already behind).
//
// Publications are not written one by one: each is encoded as the frames
// librabbitmq would send and appended to its connection's batch, and the
// batch goes out in one non-blocking write at the end of the event-loop turn
// (a posted event), or, when the connection was written less than
// KWAF_RMQ_GATHER_MS before, at the end of that time (a timer), together with
// what later turns add, or sooner once KWAF_RMQ_GATHER_BYTES wait. What the
// socket does not take is kept for a short timer; what a failed write leaves
// unsent is lost and counted as a failed publication is. Whether the broker
// closed a connection is asked of its socket only after the event loop saw
// something arrive on it.
#include "kwaf_event.h"
#include "kwaf_private.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <dlfcn.h>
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

// publish(): refused for want of room, nothing written (librabbitmq's own
// codes are 0 or negative)
constexpr int KWAF_RMQ_NO_ROOM = 1;

const char *const module_queues[] = { "kwaf", "log", "zek", "stats" };

// Wall time moves while librabbitmq blocks, and nginx's cached time does
// not: the throttle and the retry gap read the clock themselves.
ngx_msec_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ngx_msec_t) ts.tv_sec * 1000 + (ngx_msec_t) (ts.tv_nsec / 1000000);
}

// A name in the process's global symbols, in load order. Not dlsym()
// with RTLD_DEFAULT: that searches the calling module first when it is
// linked -Bsymbolic, so each gate would find its own copy.
void *global_symbol(const char *name)
{
    void *all = dlopen(NULL, RTLD_NOW);
    void *sym = all != NULL ? dlsym(all, name) : NULL;
    if (all != NULL) {
        dlclose(all);
    }
    return sym;
}

// The worker's state of its two connections (module, event). The
// connections are the main configuration's, shared by every engine copy in
// the worker, so their state is one record too: the first loaded copy's,
// answered by kwaf_rmq_worker. Each copy keeps where it found it.
kwaf_rmq_worker_t *worker()
{
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    if (ec == NULL) {
        return NULL;
    }
    if (ec->rmq_worker == NULL) {
        auto first = reinterpret_cast<void *(*)(void)>(global_symbol("kwaf_rmq_worker"));
        void *w = first != NULL ? first() : NULL;
        ec->rmq_worker = w != NULL ? static_cast<kwaf_rmq_worker_t *>(w) : &ec->rmq;
    }
    return ec->rmq_worker;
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

void unwatch(amqp_connection_state_t conn);

// Closes a connection that may still talk (polite close) or drops one that
// cannot (destroy only: its socket goes with it).
void drop(amqp_connection_state_t conn, bool polite)
{
    if (conn == NULL) {
        return;
    }
    unwatch(conn);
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

kwaf_rmq_batches_t *shared_batches(kwaf_rmq_worker_t *w);
void end_watch(kwaf_rmq_batch_t *b, bool closing = false);

void watch_handler(ngx_event_t *ev)
{
    // nothing to do here: the event's ready flag tells the next publication
    // to look at the socket
}

// The socket of `conn` watched by the event loop for what the broker sends:
// a publication then looks at it only when something came. Without an event
// loop (or a free connection) every look is a poll.
ngx_connection_t *watch_of(kwaf_rmq_batch_t *b, amqp_connection_state_t conn)
{
    if (b->watched == conn) {
        return b->watch;
    }
    end_watch(b);
    int fd = amqp_get_sockfd(conn);
    if (fd < 0 || ngx_event_actions.add == NULL || ngx_cycle->free_connections == NULL) {
        return NULL;
    }
    ngx_connection_t *c = ngx_get_connection(fd, ngx_cycle->log);
    if (c == NULL) {
        return NULL;
    }
    c->data = b;
    c->read->handler = watch_handler;
    c->read->log = c->write->log = ngx_cycle->log;
    // edge-triggered: an event only when bytes arrive, never for those the
    // library reads itself before the loop looks
    if (ngx_add_event(c->read, NGX_READ_EVENT, NGX_CLEAR_EVENT) != NGX_OK) {
        ngx_free_connection(c);
        c->fd = (ngx_socket_t) -1;
        return NULL;
    }
    // what arrived before the watch began is looked for once
    c->read->ready = 1;
    b->watch = c;
    b->watched = conn;
    return c;
}

// The end of a batch's watch. `closing`: the library closes the socket next,
// which takes it out of the loop; otherwise it stays open for the library
// and is taken out here.
void end_watch(kwaf_rmq_batch_t *b, bool closing)
{
    ngx_connection_t *c = b->watch;
    if (c == NULL) {
        return;
    }
    if (c->read->active) {
        ngx_del_event(c->read, NGX_READ_EVENT, closing ? NGX_CLOSE_EVENT : 0);
    }
    if (c->read->posted) {
        ngx_delete_posted_event(c->read);
    }
    ngx_free_connection(c);
    c->fd = (ngx_socket_t) -1;
    b->watch = NULL;
    b->watched = NULL;
}

// The watch of a connection ends before the library closes its socket.
void unwatch(amqp_connection_state_t conn)
{
    kwaf_rmq_batches_t *all = shared_batches(NULL);
    for (int i = 0; all != NULL && conn != NULL && i < 2; i++) {
        if (all->b[i].watched == conn) {
            end_watch(&all->b[i], true);
        }
    }
}

// socket_alive(), skipped while the event loop has seen nothing arrive on a
// watched socket since it was last found quiet.
bool socket_quiet(amqp_connection_state_t conn, int which)
{
    kwaf_rmq_batches_t *all = shared_batches(NULL);
    ngx_connection_t *c = all != NULL ? watch_of(&all->b[which], conn) : NULL;
    if (c != NULL && !c->read->ready) {
        return true;
    }
    bool alive = socket_alive(conn);
    if (alive && c != NULL) {
        // what woke the watch was read since (a reply the library took)
        c->read->ready = 0;
    }
    return alive;
}

// Whether `len` more bytes fit beside `queued` in a send buffer of `sndbuf`:
// the buffer's size counts the kernel's own overhead too, so half of it is
// taken as room for data.
inline bool fits_beside(size_t queued, size_t sndbuf, size_t len)
{
    return queued + len + 1024 <= sndbuf / 2;
}

// Whether a message of `len` bytes can be handed to the kernel without
// waiting for the broker to read: librabbitmq writes a publication until it
// is all sent, so a broker that stops reading (a memory or disk alarm blocks
// publishers that way) would hold the worker. A message that fits in the
// room left in the send buffer goes. A larger one goes only on an idle
// socket, and not while the broker is suspected of not reading: from a
// message that did not fit until the broker is seen to have read all that
// was sent on a connection.
bool room_for(kwaf_rmq_worker_t *w, size_t queued, size_t sndbuf, size_t len, int which)
{
    if (queued == 0 && w->published[which]) {
        w->suspect[which] = false;
    }
    if (fits_beside(queued, sndbuf, len) || (queued == 0 && !w->suspect[which])) {
        w->published[which] = true;
        return true;
    }
    w->suspect[which] = true;
    return false;
}

bool socket_has_room(kwaf_rmq_worker_t *w, amqp_connection_state_t conn, size_t len, int which,
    kwaf_rmq_batch_t *b)
{
    int fd = amqp_get_sockfd(conn);
    if (b != NULL && !b->measured && b->sndbuf > 0 && !w->suspect[which]) {
        // the last reading and all written since bound what the kernel
        // holds now (its queue only shrinks meanwhile): a message that fits
        // beside that needs no new reading
        size_t bound = (size_t) b->queued + b->written + (b->len - b->sent);
        if (fits_beside(bound, (size_t) b->sndbuf, len)) {
            w->published[which] = true;
            return true;
        }
    }
    // one reading of the socket per turn: what the turn adds is counted as
    // queued too, and the kernel's queue only shrinks meanwhile
    if (b == NULL || !b->measured) {
        int queued = 0;
        int sndbuf = 0;
        socklen_t sl = sizeof(sndbuf);
        if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0
            || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) != 0)
        {
            return true;
        }
        if (b == NULL) {
            return room_for(w, (size_t) std::max(queued, 0), (size_t) sndbuf, len, which);
        }
        b->queued = std::max(queued, 0);
        b->sndbuf = sndbuf;
        b->written = 0;
        b->measured = true;
    }
    return room_for(w, (size_t) b->queued + (b->len - b->sent), (size_t) b->sndbuf, len, which);
}

// The reading of a batch's socket no longer bounds what it holds: another
// connection, or bytes written past the batch (a librabbitmq call).
void forget_reading(kwaf_rmq_batch_t *b)
{
    b->measured = false;
    b->sndbuf = 0;
    b->written = 0;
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

// The line of a publication that failed; the "log" queue's own trouble stays
// out of the WAF's log lines.
void publish_failed(kwaf_main_conf_t *mcf, const char *queue, int rc)
{
    if (rc == KWAF_RMQ_NO_ROOM) {
        rc = AMQP_STATUS_TIMEOUT;        // a publication that would have had to wait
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
}

// ---- batches ---------------------------------------------------------------

constexpr size_t KWAF_AMQP_FRAME_OVERHEAD = 8;   // type, channel, size; frame end
constexpr size_t KWAF_AMQP_CLOSE_BYTES = 64;     // a channel.close and a connection.close
constexpr ngx_msec_t KWAF_RMQ_REMAINDER_MS = 5;   // a remainder is tried again after

void batches_cleanup(void *data)
{
    auto *all = static_cast<kwaf_rmq_batches_t *>(data);
    for (kwaf_rmq_batch_t &b : all->b) {
        end_watch(&b);
        if (b.ev.posted) {
            ngx_delete_posted_event(&b.ev);
        }
        if (b.ev.timer_set) {
            ngx_del_timer(&b.ev);
        }
        ngx_free(b.buf);
        ngx_free(b.pubs);
        b.buf = NULL;
        b.pubs = NULL;
    }
}

void batch_handler(ngx_event_t *ev);

kwaf_rmq_batches_t *own_batches()
{
    ngx_pool_t *pool = ngx_cycle ? ngx_cycle->pool : NULL;
    if (pool == NULL) {
        return NULL;
    }
    for (ngx_pool_cleanup_t *c = pool->cleanup; c; c = c->next) {
        if (c->handler == batches_cleanup) {
            return static_cast<kwaf_rmq_batches_t *>(c->data);
        }
    }
    ngx_pool_cleanup_t *c = ngx_pool_cleanup_add(pool, sizeof(kwaf_rmq_batches_t));
    if (c == NULL) {
        return NULL;
    }
    auto *all = static_cast<kwaf_rmq_batches_t *>(c->data);
    ngx_memzero(all, sizeof(*all));
    for (int i = 0; i < 2; i++) {
        all->b[i].which = i;
        all->b[i].ev.handler = batch_handler;
        all->b[i].ev.data = &all->b[i];
        all->b[i].ev.log = ngx_cycle->log;
        all->b[i].ev.cancelable = 1;     // a remainder's timer never holds a closing worker
    }
    c->handler = batches_cleanup;
    return all;
}

// The worker's batches (`w` keeps them once made; NULL: the worker's state)
kwaf_rmq_batches_t *shared_batches(kwaf_rmq_worker_t *w)
{
    if (w == NULL) {
        w = worker();
    }
    if (w == NULL) {
        return NULL;
    }
    if (w->batches == NULL) {
        w->batches = own_batches();
    }
    return w->batches;
}

kwaf_rmq_batch_t *batch_of(kwaf_rmq_worker_t *w, int which)
{
    kwaf_rmq_batches_t *all = w != NULL ? shared_batches(w) : NULL;
    return all ? &all->b[which] : NULL;
}

bool pending(const kwaf_rmq_batch_t *b)
{
    return b != NULL && b->sent < b->len;
}

void batch_reset(kwaf_rmq_batch_t *b)
{
    b->len = b->sent = 0;
    b->npubs = b->done = 0;
    b->checked = b->measured = false;
    if (b->ev.timer_set) {
        ngx_del_timer(&b->ev);
    }
    if (b->ev.posted) {
        ngx_delete_posted_event(&b->ev);
    }
}

// The publications not written whole are lost: each is said and counted
// as a failed publication.
void batch_lose(kwaf_rmq_batch_t *b, int rc)
{
    for (size_t i = b->done; i < b->npubs; i++) {
        publish_failed(b->mcf, b->pubs[i].queue, rc);
        count_dropped(worker(), b->which, b->pubs[i].queue);
    }
    batch_reset(b);
}

// One non-blocking write of what is waiting. false: the socket failed (the
// unsent publications are lost and the connection is not used again).
bool batch_write(kwaf_rmq_batch_t *b)
{
    if (!pending(b)) {
        return true;
    }
    auto conn = static_cast<amqp_connection_state_t>(b->conn);
    int fd = conn ? amqp_get_sockfd(conn) : -1;
    int rc = AMQP_STATUS_SOCKET_ERROR;
    while (fd >= 0 && b->sent < b->len) {
        ssize_t n = send(fd, b->buf + b->sent, b->len - b->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            b->sent += (size_t) n;
            b->written += (size_t) n;
            b->written_at = ngx_current_msec;
            b->wrote = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            rc = AMQP_STATUS_OK;
        }
        break;
    }
    while (b->done < b->npubs && b->pubs[b->done].end <= b->sent) {
        b->done++;
    }
    if (b->sent == b->len) {
        batch_reset(b);
        return true;
    }
    if (rc != AMQP_STATUS_OK) {
        batch_lose(b, rc);
        return false;
    }
    // the socket is full: what was written goes, the rest waits
    size_t cut = b->sent;
    ngx_memmove(b->buf, b->buf + cut, b->len - cut);
    b->len -= cut;
    b->sent = 0;
    size_t k = 0;
    for (size_t i = b->done; i < b->npubs; i++) {
        b->pubs[k] = b->pubs[i];
        b->pubs[k++].end -= cut;
    }
    b->npubs = k;
    b->done = 0;
    b->checked = b->measured = false;
    if (!b->ev.timer_set) {
        ngx_add_timer(&b->ev, KWAF_RMQ_REMAINDER_MS);
    }
    return true;
}

// A connection whose write failed is not used again, as after a failed
// publication: the module connection is dropped, the event connection
// rebuilt by its next publication.
void batch_failed(kwaf_rmq_batch_t *b, void *conn)
{
    kwaf_main_conf_t *mcf = b->mcf;
    b->conn = NULL;
    forget_reading(b);
    if (mcf == NULL || conn == NULL) {
        return;
    }
    if (b->which == 0 && mcf->rmq_conn == conn) {
        drop(static_cast<amqp_connection_state_t>(conn), false);
        mcf->rmq_conn = NULL;
    } else if (b->which == 1 && mcf->api_conn == conn) {
        mcf->api_reconnect = 1;
    }
}

// kwaf_rmq_flush() of a batch
ngx_int_t batch_flush(kwaf_rmq_batch_t *b)
{
    if (!pending(b)) {
        return NGX_OK;
    }
    void *conn = b->conn;
    if (!batch_write(b)) {
        batch_failed(b, conn);
        return NGX_ERROR;
    }
    return pending(b) ? NGX_AGAIN : NGX_OK;
}

void batch_handler(ngx_event_t *ev)
{
    auto *b = static_cast<kwaf_rmq_batch_t *>(ev->data);
    // the end of a turn within the gathering time of the last write: the
    // publications wait for its end, and the next turn's first one checks
    // the connection again as any turn's does
    ngx_msec_int_t wait = b->wrote && !ev->timedout && b->len - b->sent < KWAF_RMQ_GATHER_BYTES
                          ? (ngx_msec_int_t) (b->written_at + KWAF_RMQ_GATHER_MS - ngx_current_msec)
                          : 0;
    if (wait > 0) {
        b->checked = b->measured = false;
        if (!ev->timer_set) {
            ngx_add_timer(ev, (ngx_msec_t) wait);
        }
        return;
    }
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
    ev->timedout = 0;
    if (b->mcf != NULL) {
        batch_flush(b);
    }
}

// Before a connection is given up: what is waiting for it is written if the
// socket takes it now, the rest is lost.
void batch_settle(kwaf_rmq_worker_t *w, int which, void *conn)
{
    kwaf_rmq_batch_t *b = batch_of(w, which);
    if (b == NULL || conn == NULL || b->conn != conn) {
        return;
    }
    if (batch_write(b) && pending(b)) {
        batch_lose(b, AMQP_STATUS_TIMEOUT);
    }
    b->conn = NULL;
    b->checked = false;
    forget_reading(b);
}

bool grow(void **p, size_t *cap, size_t need, size_t size)
{
    if (need <= *cap) {
        return true;
    }
    size_t n = std::max(need, *cap * 2);
    void *q = realloc(*p, n * size);
    if (q == NULL) {
        return false;
    }
    *p = q;
    *cap = n;
    return true;
}

ssize_t encode_publish(kwaf_rmq_head_t *h, u_char *out, size_t cap, uint16_t channel,
    amqp_bytes_t exchange, amqp_bytes_t routing_key, amqp_basic_properties_t *props,
    amqp_bytes_t body, size_t frame_max);

// Appends one publication to the connection's batch, the turn's write
// posted: AMQP_STATUS_OK, or why it was not taken (KWAF_RMQ_NO_ROOM).
int batch_add(kwaf_rmq_worker_t *w, kwaf_rmq_batch_t *b, kwaf_main_conf_t *mcf,
    amqp_connection_state_t conn, const char *exchange, const char *queue,
    amqp_basic_properties_t *props, amqp_bytes_t body)
{
    if (b->conn != conn) {
        batch_settle(w, b->which, b->conn);
        b->conn = conn;
        forget_reading(b);
    }
    b->mcf = mcf;
    if (!socket_has_room(w, conn, body.len, b->which, b)) {
        // the connection stays: the next publication reads the socket anew,
        // as no write of this turn may come to end the reading
        forget_reading(b);
        return KWAF_RMQ_NO_ROOM;
    }
    size_t frame_max = (size_t) std::max(amqp_get_frame_max(conn), 4096);
    size_t body_frames = (body.len + frame_max - KWAF_AMQP_FRAME_OVERHEAD - 1)
                         / (frame_max - KWAF_AMQP_FRAME_OVERHEAD);
    amqp_bytes_t ex = amqp_cstring_bytes(exchange);
    amqp_bytes_t rk = amqp_cstring_bytes(queue);
    size_t need = body.len + body_frames * KWAF_AMQP_FRAME_OVERHEAD + ex.len + rk.len + 512;
    ssize_t n = -1;
    for (int tries = 0; n < 0 && tries < 4; tries++, need *= 2) {
        void *buf = b->buf;
        if (!grow(&buf, &b->cap, b->len + need, 1)) {
            return AMQP_STATUS_NO_MEMORY;
        }
        b->buf = static_cast<u_char *>(buf);
        n = encode_publish(&b->head, b->buf + b->len, b->cap - b->len, KWAF_RMQ_CHANNEL,
                           ex, rk, props, body, frame_max);
    }
    void *pubs = b->pubs;
    if (n < 0 || !grow(&pubs, &b->pubs_cap, b->npubs + 1, sizeof(kwaf_rmq_pub_t))) {
        return n < 0 ? AMQP_STATUS_BAD_AMQP_DATA : AMQP_STATUS_NO_MEMORY;
    }
    b->pubs = static_cast<kwaf_rmq_pub_t *>(pubs);
    b->len += (size_t) n;
    kwaf_rmq_pub_t &p = b->pubs[b->npubs++];
    p.end = b->len;
    ngx_cpystrn((u_char *) p.queue, (u_char *) queue, sizeof(p.queue));
    b->checked = true;
    if (ngx_posted_events.next == NULL) {
        batch_write(b);                      // no event loop: written at once
    } else if (!b->ev.posted) {
        ngx_post_event(&b->ev, &ngx_posted_events);
    }
    return AMQP_STATUS_OK;
}

// A publication of a connection found usable this turn needs no new check.
bool checked_this_turn(kwaf_rmq_worker_t *w, int which, void *conn)
{
    kwaf_rmq_batch_t *b = conn ? batch_of(w, which) : NULL;
    return b != NULL && b->checked && b->conn == conn;
}

void put_frame_head(u_char *p, uint8_t type, uint16_t channel, uint32_t size)
{
    p[0] = type;
    p[1] = (u_char) (channel >> 8);
    p[2] = (u_char) channel;
    p[3] = (u_char) (size >> 24);
    p[4] = (u_char) (size >> 16);
    p[5] = (u_char) (size >> 8);
    p[6] = (u_char) size;
}

void put_be(u_char *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = (u_char) v;
        v >>= 8;
    }
}

// The body in frames of at most frame_max bytes: their length, or -1 when
// they do not fit in cap.
ssize_t put_body_frames(u_char *out, size_t cap, uint16_t channel, amqp_bytes_t body,
    size_t frame_max)
{
    const size_t head = 7;
    size_t at = 0;
    size_t part = frame_max - KWAF_AMQP_FRAME_OVERHEAD;
    for (size_t off = 0; off < body.len; off += part) {
        size_t n = std::min(part, body.len - off);
        if (cap - at < n + KWAF_AMQP_FRAME_OVERHEAD) {
            return -1;
        }
        put_frame_head(out + at, AMQP_FRAME_BODY, channel, (uint32_t) n);
        ngx_memcpy(out + at + head, static_cast<const u_char *>(body.bytes) + off, n);
        at += head + n;
        out[at++] = AMQP_FRAME_END;
    }
    return (ssize_t) at;
}

bool same_head(const kwaf_rmq_head_t &h, uint16_t channel, amqp_bytes_t exchange,
    amqp_bytes_t routing_key, const amqp_basic_properties_t *props, size_t frame_max)
{
    // the properties as the caller holds them, compared field by field as
    // bytes: what they point to is the configuration's and does not change
    return h.len != 0 && h.channel == channel && h.frame_max == frame_max
           && h.ex_len == exchange.len && h.rk_len == routing_key.len
           && std::memcmp(h.ex, exchange.bytes, exchange.len) == 0
           && std::memcmp(h.rk, routing_key.bytes, routing_key.len) == 0
           && std::memcmp(&h.props, props, sizeof(*props)) == 0;
}

// kwaf_rmq_encode_publish(), the head frames copied from the batch's last
// publication when it had the same ones but for the body size, and kept
// from this one otherwise.
ssize_t encode_publish(kwaf_rmq_head_t *h, u_char *out, size_t cap, uint16_t channel,
    amqp_bytes_t exchange, amqp_bytes_t routing_key, amqp_basic_properties_t *props,
    amqp_bytes_t body, size_t frame_max)
{
    if (same_head(*h, channel, exchange, routing_key, props, frame_max)) {
        if (cap < h->len) {
            return -1;
        }
        ngx_memcpy(out, h->bytes, h->len);
        put_be(out + h->size_at, body.len, 8);
        ssize_t n = put_body_frames(out + h->len, cap - h->len, channel, body, frame_max);
        return n < 0 ? -1 : (ssize_t) h->len + n;
    }
    ssize_t n = kwaf_rmq_encode_publish(out, cap, channel, exchange, routing_key, props, body,
                                        frame_max);
    h->len = 0;
    size_t part = frame_max - KWAF_AMQP_FRAME_OVERHEAD;
    size_t body_bytes = body.len + (body.len + part - 1) / part * KWAF_AMQP_FRAME_OVERHEAD;
    if (n < 0 || exchange.len > sizeof(h->ex) || routing_key.len > sizeof(h->rk)
        || (size_t) n - body_bytes > sizeof(h->bytes))
    {
        return n;
    }
    // the content header follows the method frame; its body size follows
    // the frame's own head, class and weight
    size_t method = 7 + ((size_t) out[3] << 24 | (size_t) out[4] << 16 | (size_t) out[5] << 8
                         | (size_t) out[6]) + 1;
    h->size_at = method + 7 + 4;
    h->channel = channel;
    h->frame_max = frame_max;
    h->ex_len = (uint8_t) exchange.len;
    h->rk_len = (uint8_t) routing_key.len;
    ngx_memcpy(h->ex, exchange.bytes, exchange.len);
    ngx_memcpy(h->rk, routing_key.bytes, routing_key.len);
    ngx_memcpy(&h->props, props, sizeof(*props));
    ngx_memcpy(h->bytes, out, (size_t) n - body_bytes);
    h->len = (size_t) n - body_bytes;
    return n;
}

}  // namespace

extern "C" {

void *kwaf_rmq_worker(void)
{
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    if (ec == NULL) {
        return NULL;
    }
    if (ec->rmq.batches == NULL) {
        ec->rmq.batches = own_batches();
    }
    return &ec->rmq;
}

ssize_t kwaf_rmq_encode_publish(u_char *out, size_t cap, uint16_t channel,
    amqp_bytes_t exchange, amqp_bytes_t routing_key, amqp_basic_properties_t *props,
    amqp_bytes_t body, size_t frame_max)
{
    const size_t head = 7;
    if (frame_max <= KWAF_AMQP_FRAME_OVERHEAD || cap < 2 * KWAF_AMQP_FRAME_OVERHEAD + 16) {
        return -1;
    }
    size_t at = 0;

    // basic.publish: the method's number, then its arguments
    amqp_basic_publish_t m;
    ngx_memzero(&m, sizeof(m));
    m.exchange = exchange;
    m.routing_key = routing_key;
    amqp_bytes_t enc;
    enc.bytes = out + at + head + 4;
    enc.len = std::min(cap - at - KWAF_AMQP_FRAME_OVERHEAD - 4, frame_max - KWAF_AMQP_FRAME_OVERHEAD - 4);
    int r = amqp_encode_method(AMQP_BASIC_PUBLISH_METHOD, &m, enc);
    if (r < 0) {
        return -1;
    }
    put_be(out + at + head, AMQP_BASIC_PUBLISH_METHOD, 4);
    put_frame_head(out + at, AMQP_FRAME_METHOD, channel, (uint32_t) r + 4);
    at += head + (size_t) r + 4;
    out[at++] = AMQP_FRAME_END;

    // the content header: class, weight, body size, properties
    if (cap - at < KWAF_AMQP_FRAME_OVERHEAD + 12) {
        return -1;
    }
    enc.bytes = out + at + head + 12;
    enc.len = std::min(cap - at - KWAF_AMQP_FRAME_OVERHEAD - 12, frame_max - KWAF_AMQP_FRAME_OVERHEAD - 12);
    r = amqp_encode_properties(AMQP_BASIC_CLASS, props, enc);
    if (r < 0) {
        return -1;
    }
    put_be(out + at + head, AMQP_BASIC_CLASS, 2);
    put_be(out + at + head + 2, 0, 2);
    put_be(out + at + head + 4, body.len, 8);
    put_frame_head(out + at, AMQP_FRAME_HEADER, channel, (uint32_t) r + 12);
    at += head + (size_t) r + 12;
    out[at++] = AMQP_FRAME_END;

    ssize_t n = put_body_frames(out + at, cap - at, channel, body, frame_max);
    return n < 0 ? -1 : (ssize_t) at + n;
}

ngx_int_t kwaf_rmq_flush(kwaf_main_conf_t *mcf, ngx_uint_t which)
{
    kwaf_rmq_batch_t *b = mcf ? batch_of(worker(), (int) which) : NULL;
    if (b == NULL) {
        return NGX_OK;
    }
    // an RPC may follow: its bytes go past the batch
    forget_reading(b);
    return batch_flush(b);
}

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

namespace {

// rmq_connection_state() of the connection `which` (-1: not a publishing
// one, always polled)
ngx_int_t connection_state(amqp_connection_state_t conn, int which)
{
    if (conn == NULL || amqp_get_socket(conn) == NULL) {
        return -1;
    }
    if (rmq_error_rpc(NULL, amqp_get_rpc_reply(conn)) != 0) {
        return -1;
    }
    return (which < 0 ? socket_alive(conn) : socket_quiet(conn, which)) ? 0 : -1;
}

}  // namespace

ngx_int_t rmq_connection_state(amqp_connection_state_t conn)
{
    return connection_state(conn, -1);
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
    batch_settle(worker(), 0, mcf->rmq_conn);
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
    batch_settle(worker(), 1, mcf->api_conn);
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

namespace {

// One publication on a usable connection: into the turn's batch, or, for
// a message big enough to have its connection closed after it, written at
// once behind what is waiting. AMQP_STATUS_OK, KWAF_RMQ_NO_ROOM or why it
// failed.
int publish(kwaf_main_conf_t *mcf, kwaf_rmq_worker_t *w, int which,
    amqp_connection_state_t conn, const char *exchange, const char *queue,
    amqp_basic_properties_t *props, amqp_bytes_t body)
{
    kwaf_rmq_batch_t *b = batch_of(w, which);
    if (b == NULL) {
        return AMQP_STATUS_TIMEOUT;
    }
    if (body.len <= KWAF_RMQ_BIG_MSG) {
        return batch_add(w, b, mcf, conn, exchange, queue, props, body);
    }
    batch_settle(w, which, conn);
    if (!socket_has_room(w, conn, body.len, which, NULL)) {
        return KWAF_RMQ_NO_ROOM;
    }
    int rc = amqp_basic_publish(conn, KWAF_RMQ_CHANNEL, amqp_cstring_bytes(exchange),
                                amqp_cstring_bytes(queue), 0, 0, props, body);
    if (rc == AMQP_STATUS_OK) {
        amqp_maybe_release_buffers(conn);
        drop(conn, true);
    }
    return rc;
}

}  // namespace

ngx_int_t rmq_send(kwaf_main_conf_t *mcf, const char *queue, ngx_str_t *msg)
{
    if (mcf == NULL || mcf->rmq_settings == NULL) {
        return -5;
    }
    kwaf_rmq_worker_t *w = worker();
    if (!checked_this_turn(w, 0, mcf->rmq_conn)
        && connection_state(static_cast<amqp_connection_state_t>(mcf->rmq_conn), 0) != 0
        && rmq_connect(mcf) != 0)
    {
        count_dropped(w, 0, queue);
        return -1;
    }

    auto conn = static_cast<amqp_connection_state_t>(mcf->rmq_conn);
    amqp_bytes_t body = body_of(msg);
    auto *props = mcf->rmq_props ? static_cast<amqp_basic_properties_t *>(mcf->rmq_props)
                                 : default_props();
    int rc = publish(mcf, w, 0, conn, mcf->rmq_exchange ? mcf->rmq_exchange : "", queue,
                     props, body);
    if (rc == AMQP_STATUS_OK) {
        if (body.len > KWAF_RMQ_BIG_MSG) {
            mcf->rmq_conn = NULL;           // closed behind the message
        }
        return 0;
    }

    publish_failed(mcf, queue, rc);
    count_dropped(w, 0, queue);
    if (rc == KWAF_RMQ_NO_ROOM) {
        return -1;
    }
    // a failed publication leaves the socket in an unknown state: rebuild
    // on the next send rather than losing every later message
    batch_settle(w, 0, conn);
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
    bool checked = conn != NULL && mcf->api_reconnect == 0 && checked_this_turn(w, 1, conn);
    if (conn != NULL && !checked) {
        bool usable = amqp_get_socket(conn) != NULL
                      && rmq_error_rpc(NULL, amqp_get_rpc_reply(conn)) == 0
                      && mcf->api_reconnect == 0
                      && socket_quiet(conn, 1);
        if (!usable) {
            batch_settle(w, 1, conn);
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

    if (!checked) {
        // what the library kept of replies, once a turn: publications add nothing to it
        amqp_maybe_release_buffers(conn);
    }
    amqp_bytes_t body = body_of(record);
    auto *props = mcf->api_props ? static_cast<amqp_basic_properties_t *>(mcf->api_props)
                                 : default_props();
    int rc = publish(mcf, w, 1, conn, mcf->api_exchange ? mcf->api_exchange : "", "api",
                     props, body);
    if (rc != AMQP_STATUS_OK) {
        publish_failed(mcf, "api", rc);
        count_dropped(w, 1, "api");
        if (rc != KWAF_RMQ_NO_ROOM) {
            mcf->api_reconnect = 1;
        }
        return -1;
    }
    if (body.len > KWAF_RMQ_BIG_MSG) {
        mcf->api_conn = NULL;               // closed behind the record
    }
    return 0;
}

ngx_int_t rmq_purge(amqp_connection_state_t conn, const char *queue)
{
    if (conn == NULL) {
        return -1;
    }
    // an RPC never goes in behind part of a waiting publication
    for (int which = 0; which < 2; which++) {
        kwaf_rmq_batch_t *b = batch_of(worker(), which);
        if (b != NULL && b->conn == conn && kwaf_rmq_flush(b->mcf, which) != NGX_OK) {
            return -1;
        }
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
    kwaf_rmq_worker_t *w = worker();
    void **conns[2] = { &mcf->rmq_conn, &mcf->api_conn };
    for (int which = 0; which < 2; which++) {
        // the worker ends: what is waiting gets the time of a close to be
        // written, what is left after it is lost
        auto conn = static_cast<amqp_connection_state_t>(*conns[which]);
        kwaf_rmq_batch_t *b = batch_of(w, which);
        bool ok = true;
        ngx_msec_t until = now_ms() + KWAF_RMQ_RPC_MS;
        while (b != NULL && conn != NULL && b->conn == conn && (ok = batch_write(b))
               && pending(b) && (ngx_msec_int_t) (until - now_ms()) > 0)
        {
            struct pollfd pfd;
            pfd.fd = amqp_get_sockfd(conn);
            pfd.events = POLLOUT;
            pfd.revents = 0;
            (void) poll(&pfd, 1, (int) (until - now_ms()));
        }
        batch_settle(w, which, conn);
        report_dropped(mcf, w, which);
        // a broker that left the socket full would not read the close either
        bool polite = ok && rmq_connection_state(conn) == 0 && w != NULL
                      && socket_has_room(w, conn, KWAF_AMQP_CLOSE_BYTES, which, NULL);
        drop(conn, polite);
        *conns[which] = NULL;
    }
}

}  // extern "C"
