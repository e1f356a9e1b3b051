// The bot-check exchange of the stand-in host with the bot-check server
// (`kwaf_botgate_addr host:port`): one TCP connection per check, driven by
// the worker's event loop. The request JSON {"request_id", "botgate_id",
// "ip", "ua", "data"} is written whole; the server answers one JSON object
// and closes. "status" "success" verifies the client, "fail" does not, and
// anything else (an error reply, a refused connection, no answer in time)
// asks the engine for a repeat. When the answer is in, the request's phases
// run again.
#include "kwaf_host_botgate.h"

#include <new>
#include <string>

namespace {

constexpr ngx_msec_t botgate_timeout_ms = 10000;
constexpr size_t reply_max = 4096;

ngx_url_t *botgate_addr;
kwaf_main_conf_t *botgate_mcf;

struct Exchange {
    kwaf_host_exchange_t x;         // first: the context points here
    ngx_http_request_t *r;
    std::string *payload;           // heap, freed with the exchange
    size_t sent;
    ngx_peer_connection_t peer;
    u_char reply[reply_max];
    size_t got;
    bool busy;
};

void json_escape(std::string &out, const ngx_str_t *s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; s && s->data && i < s->len; i++) {
        u_char c = s->data[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char) c;
        }
    }
    out += '"';
}

void close_peer(Exchange *e)
{
    if (e->peer.connection) {
        ngx_close_connection(e->peer.connection);
        e->peer.connection = NULL;
    }
    e->x.connection = NULL;
    e->busy = false;
}

void cleanup(void *data)
{
    auto *e = static_cast<Exchange *>(data);
    close_peer(e);
    delete e->payload;
    e->payload = NULL;
}

// the answer is in (or the exchange failed): hand it to the engine
void finish(Exchange *e, int outcome)     // 1 verified, 0 not, -1 repeat
{
    ngx_http_request_t *r = e->r;
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    close_peer(e);
    e->x.state = 1;
    e->x.passed = outcome == 1;
    e->x.retry = outcome == -1;
    if (ctx) {
        ctx->botgate_passed = e->x.passed;
        ctx->botgate_pending = 0;
    }
    ngx_connection_t *c = r->connection;
    ngx_http_core_run_phases(r);
    ngx_http_run_posted_requests(c);
}

int outcome_of(Exchange *e)
{
    ngx_str_t reply = { e->got, e->reply };
    ngx_str_t status = { 0, NULL };
    if (get_json(&reply, "status", &status) != 0 || status.data == NULL) {
        free(status.data);
        return -1;
    }
    std::string s((const char *) status.data, status.len);
    free(status.data);
    return s == "success" ? 1 : s == "fail" ? 0 : -1;
}

void on_read(ngx_event_t *ev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(ev->data);
    auto *e = static_cast<Exchange *>(c->data);
    if (ev->timedout) {
        finish(e, -1);
        return;
    }
    for (;;) {
        if (e->got >= reply_max) {
            finish(e, -1);
            return;
        }
        ssize_t n = c->recv(c, e->reply + e->got, reply_max - e->got);
        if (n == NGX_AGAIN) {
            if (ngx_handle_read_event(ev, 0) != NGX_OK) {
                finish(e, -1);
            }
            return;
        }
        if (n == NGX_ERROR) {
            finish(e, -1);
            return;
        }
        if (n == 0) {
            finish(e, outcome_of(e));
            return;
        }
        e->got += (size_t) n;
    }
}

void on_write(ngx_event_t *ev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(ev->data);
    auto *e = static_cast<Exchange *>(c->data);
    if (ev->timedout) {
        finish(e, -1);
        return;
    }
    while (e->sent < e->payload->size()) {
        ssize_t n = c->send(c, (u_char *) e->payload->data() + e->sent, e->payload->size() - e->sent);
        if (n == NGX_AGAIN) {
            if (ngx_handle_write_event(ev, 0) != NGX_OK) {
                finish(e, -1);
            }
            return;
        }
        if (n == NGX_ERROR || n == 0) {
            finish(e, -1);
            return;
        }
        e->sent += (size_t) n;
    }
    ev->handler = [](ngx_event_t *) {};    // nothing more to write
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
    if (ngx_handle_read_event(c->read, 0) != NGX_OK) {
        finish(e, -1);
    }
}

}  // namespace

extern "C" {

char *kwaf_host_botgate_addr(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    auto *u = static_cast<ngx_url_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_url_t)));
    if (u == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    u->url = args[1];
    u->no_resolve = 1;
    if (ngx_parse_url(cf->pool, u) != NGX_OK || u->naddrs == 0 || u->no_port) {
        return (char *) "needs host:port";
    }
    botgate_addr = u;
    botgate_mcf = static_cast<kwaf_main_conf_t *>(conf);
    return NGX_CONF_OK;
}

ngx_int_t kwaf_host_botgate_send(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *ua, ngx_str_t *data, ngx_str_t *hdr)
{
    if (botgate_addr == NULL || botgate_mcf != mcf) {
        return NGX_DECLINED;              // no server configured: the stand-in answers
    }
    auto *e = reinterpret_cast<Exchange *>(ctx->botgate_req);
    if (e == NULL) {
        e = static_cast<Exchange *>(ngx_pcalloc(r->pool, sizeof(Exchange)));
        ngx_pool_cleanup_t *cln = e ? ngx_pool_cleanup_add(r->pool, 0) : NULL;
        if (cln == NULL) {
            return NGX_ERROR;
        }
        cln->handler = cleanup;
        cln->data = e;
        e->r = r;
        ctx->botgate_req = &e->x;
    }
    if (e->busy) {
        return NGX_OK;                    // one exchange at a time
    }
    if (ua || data || hdr || e->payload == NULL) {
        // a repeat (three NULLs) sends the same request again
        auto *p = new (std::nothrow) std::string("{\"request_id\":");
        if (p == NULL) {
            return NGX_ERROR;
        }
        json_escape(*p, &ctx->request_id);
        *p += ",\"botgate_id\":";
        json_escape(*p, hdr);
        *p += ",\"ip\":";
        json_escape(*p, &r->connection->addr_text);
        *p += ",\"ua\":";
        json_escape(*p, ua);
        *p += ",\"data\":";
        json_escape(*p, data);
        *p += "}";
        delete e->payload;
        e->payload = p;
    }
    e->x.tries++;
    e->x.state = 0;
    e->x.passed = 0;
    e->x.retry = 0;
    e->sent = 0;
    e->got = 0;

    ngx_memzero(&e->peer, sizeof(e->peer));
    e->peer.sockaddr = botgate_addr->addrs[0].sockaddr;
    e->peer.socklen = botgate_addr->addrs[0].socklen;
    e->peer.name = &botgate_addr->addrs[0].name;
    e->peer.get = ngx_event_get_peer;
    e->peer.log = r->connection->log;
    e->peer.log_error = NGX_ERROR_ERR;
    ngx_int_t rc = ngx_event_connect_peer(&e->peer);
    if (rc == NGX_ERROR || rc == NGX_BUSY || rc == NGX_DECLINED) {
        // answered at once: the engine pauses and repeats
        close_peer(e);
        e->x.state = 1;
        e->x.retry = 1;
        ctx->botgate_passed = 0;
        ctx->botgate_pending = 0;
        return NGX_OK;
    }
    ngx_connection_t *c = e->peer.connection;
    c->data = e;
    c->pool = r->pool;
    c->read->handler = on_read;
    c->write->handler = on_write;
    e->x.connection = c;
    e->busy = true;
    ctx->botgate_pending = 1;
    ngx_add_timer(c->read, botgate_timeout_ms);
    if (rc == NGX_OK) {
        // connected at once: write from the event loop, never from inside
        // the engine's call
        ngx_post_event(c->write, &ngx_posted_events);
    } else {
        ngx_add_timer(c->write, botgate_timeout_ms);
    }
    return NGX_OK;
}

}
