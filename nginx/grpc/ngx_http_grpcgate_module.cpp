// gRPC gate: `kwaf_grpc_pass` proxies a location through nginx's own gRPC
// module. A call the inspection does not cover is the stock module's alone.
// A covered call first meets the checks that need no message (before any
// upstream exists); then its connection preface and HEADERS go upstream and
// its DATA is held until the first message is decided (or the whole call is
// held, preface and HEADERS included, when the call has no body or those
// checks left a verdict that the verdict step may still turn).
//
// The stock module keeps its directives, settings, HTTP/2 encoding and
// response parsing; this module configures it through its own "grpc_pass"
// handler, runs its content handler, and puts itself in front of two of its
// upstream callbacks: create_request (to install the hold as the upstream's
// output filter) and reinit_request (to forget a collection when nginx
// retries another server).
#include "kwaf_grpc.h"

#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_window.h"
#include "kwaf_gate.h"

extern "C" {
extern ngx_module_t ngx_http_grpc_module;
}

namespace {

struct ngx_http_grpcgate_loc_conf_t {
    ngx_flag_t  pass;       // the location (or its limit_except/if) uses kwaf_grpc_pass
};

// The stock module's content handler, saved when the configuration is read
// (the upstream callbacks it installs are kept with each call).
ngx_http_handler_pt        stock_handler;

ngx_command_t *
stock_command(const char *name)
{
    for (ngx_command_t *cmd = ngx_http_grpc_module.commands; cmd->name.len; cmd++) {
        if (cmd->name.len == ngx_strlen(name)
            && ngx_strncmp(cmd->name.data, name, cmd->name.len) == 0)
        {
            return cmd;
        }
    }
    return NULL;
}

}  // namespace

extern "C" {

static char *ngx_http_grpcgate_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_grpcgate_init(ngx_conf_t *cf);
static void *ngx_http_grpcgate_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_grpcgate_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);

static ngx_command_t ngx_http_grpcgate_commands[] = {
    { ngx_string("kwaf_grpc_pass"),
      NGX_HTTP_LOC_CONF | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
      ngx_http_grpcgate_pass,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },
    ngx_null_command
};

static ngx_http_module_t ngx_http_grpcgate_module_ctx = {
    NULL,                                  // preconfiguration
    ngx_http_grpcgate_init,                // postconfiguration
    NULL,                                  // create main configuration
    NULL,                                  // init main configuration
    NULL,                                  // create server configuration
    NULL,                                  // merge server configuration
    ngx_http_grpcgate_create_loc_conf,     // create location configuration
    ngx_http_grpcgate_merge_loc_conf       // merge location configuration
};

// the worker ends: this engine copy's publications and lost counts
static void
ngx_http_grpcgate_exit_process(ngx_cycle_t *)
{
    kwaf_rmq_close_all(kwaf_get_mcf(nullptr));
}

ngx_module_t ngx_http_grpcgate_module = {
    NGX_MODULE_V1,
    &ngx_http_grpcgate_module_ctx,
    ngx_http_grpcgate_commands,
    NGX_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL,          // master, module, process, thread
    ngx_http_grpcgate_exit_process,
    NULL,                                  // exit master
    NGX_MODULE_V1_PADDING
};


// ---------------------------------------------------------- configuration --

static char *
ngx_http_grpcgate_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_grpcgate_loc_conf_t *>(conf);

    ngx_command_t *grpc_pass = stock_command("grpc_pass");
    if (grpc_pass == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the nginx gRPC module has no \"grpc_pass\"");
        return (char *) NGX_CONF_ERROR;
    }

    // The stock handler checks for a duplicate, parses the URL (or compiles
    // its variables), registers the upstream, sets the authority, TLS and
    // the content handler; its messages name our directive (cf->args[0]).
    void *glcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_grpc_module);
    char *rv = grpc_pass->set(cf, grpc_pass, glcf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));

    if (clcf->handler != ngx_http_grpcgate_handler) {
        stock_handler = clcf->handler;
        clcf->handler = ngx_http_grpcgate_handler;
    }

    lcf->pass = 1;

    return NGX_CONF_OK;
}


static void *
ngx_http_grpcgate_create_loc_conf(ngx_conf_t *cf)
{
    auto *lcf = static_cast<ngx_http_grpcgate_loc_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_grpcgate_loc_conf_t)));
    if (lcf == NULL) {
        return NULL;
    }
    lcf->pass = NGX_CONF_UNSET;
    return lcf;
}


static char *
ngx_http_grpcgate_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    auto *prev = static_cast<ngx_http_grpcgate_loc_conf_t *>(parent);
    auto *conf = static_cast<ngx_http_grpcgate_loc_conf_t *>(child);

    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));

    // limit_except and if blocks proxy to their location's upstream, and so
    // they pass through the gate too; named nested locations do not inherit.
    if (conf->pass == NGX_CONF_UNSET) {
        conf->pass = (clcf->noname && prev->pass == 1) ? 1 : 0;
    }

    // The stock merge (it runs first: the stock module precedes us) gives a
    // limit_except block of a gRPC location the stock content handler, which
    // would send those calls upstream uninspected.
    if (conf->pass == 1 && clcf->lmt_excpt
        && (clcf->handler == NULL || clcf->handler == stock_handler))
    {
        clcf->handler = ngx_http_grpcgate_handler;
    }

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_grpcgate_init(ngx_conf_t *cf)
{
    auto *mcf = static_cast<kwaf_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_waf_module));
    if (mcf == NULL) {
        return NGX_OK;
    }
    mcf->grpc_module = 1;
    // the host has its rules complete by now: this module's engine compiles
    // its matchers for them
    return kwaf_engine_configure(cf->pool, mcf);
}


// -------------------------------------------------------- content handler --

static void kwaf_grpc_verdict_handler(ngx_event_t *ev);

static kwaf_grpc_ctx_t *
kwaf_grpc_ctx_create(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_pcalloc(r->pool, sizeof(kwaf_grpc_ctx_t)));
    if (ctx == NULL) {
        return NULL;
    }

    if (kwaf_gate_request_event(r, &ctx->verdict_ev, kwaf_grpc_verdict_handler, ctx) != NGX_OK) {
        return NULL;
    }
    ctx->request = r;
    ctx->flags = 0;

    ngx_http_set_ctx(r, ctx, ngx_http_grpcgate_module);
    return ctx;
}


ngx_int_t
ngx_http_grpcgate_handler(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));

    if (ctx != NULL && (ctx->flags & KWAF_GRPC_STARTED)) {
        // The phase handlers ran again for a call whose upstream is already
        // running: creating another upstream would end this one (and drop
        // the reference it holds on the request) and send a second HEADERS
        // block. Keep the call; the extra reference balances the NGX_DONE
        // the content phase finalizes with.
        r->main->count++;
        return NGX_DONE;
    }

    if (ctx == NULL) {
        ctx = kwaf_grpc_ctx_create(r);
        if (ctx == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // Coverage first: a call that is not inspected (or that an allow rule
    // lets pass) is the stock module's, frame for frame and moment for
    // moment. Otherwise a call blocked on its address, rate limit, URL or
    // headers is answered before any upstream exists.
    ngx_int_t head = kwaf_grpc_check_flags(r) == NGX_DECLINED ? NGX_DECLINED
                                                              : kwaf_grpc_inspect_head(r);
    if (head == NGX_DECLINED) {
        ctx->flags |= KWAF_GRPC_STARTED | KWAF_GRPC_RELEASED;
        return stock_handler(r);
    }
    if (head != NGX_OK) {
        return head == NGX_ERROR ? NGX_HTTP_INTERNAL_SERVER_ERROR : head;
    }

    // The stock handler creates the upstream and its context, evaluates the
    // URL and starts the body read, whose completion handler is the upstream
    // init. nginx's upstream init does nothing for a request with aio in
    // flight, so it is held off here until the hold is in place.
    unsigned aio = r->aio;
    r->aio = 1;
    ngx_int_t rc = stock_handler(r);
    r->aio = aio;

    ngx_http_upstream_t *u = r->upstream;

    if (rc != NGX_DONE || u == NULL || u->create_request == NULL) {
        return rc;
    }

    // the stock callbacks this upstream was given, kept with the call
    if (u->create_request != ngx_http_grpcgate_create_request) {
        ctx->stock_create_request = u->create_request;
        u->create_request = ngx_http_grpcgate_create_request;
    }
    if (u->reinit_request != ngx_http_grpcgate_reinit_request) {
        ctx->stock_reinit_request = u->reinit_request;
        u->reinit_request = ngx_http_grpcgate_reinit_request;
    }

    ctx->flags |= KWAF_GRPC_STARTED;

    // The body reader has called its completion handler (which did nothing
    // yet) when the body is complete or is being read unbuffered; it puts
    // back nginx's blocking read handler before it does. A body that came
    // whole before the content phase (the call was held up earlier, say by
    // limit_req) may still be read buffered: the reader's own read handler
    // is then in place and it starts the upstream itself once the body is
    // complete.
    if (r->read_event_handler == ngx_http_block_reading) {
        ngx_http_upstream_init(r);
    }

    return NGX_DONE;
}


ngx_int_t
ngx_http_grpcgate_create_request(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));
    ngx_int_t rc = ctx->stock_create_request(r);
    if (rc != NGX_OK) {
        return rc;
    }

    ngx_http_upstream_t *u = r->upstream;

    if (u->output.output_filter != ngx_http_grpcgate_body_output_filter) {
        ctx->stock_send_body = u->output.output_filter;
        u->output.output_filter = ngx_http_grpcgate_body_output_filter;
    }
    u->output.filter_ctx = r;

    return NGX_OK;
}


ngx_int_t
ngx_http_grpcgate_reinit_request(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));

    // nginx rewinds the request buffers and sends them again from the
    // start: a held collection would otherwise carry the HEADERS twice.
    if (ctx != NULL && !(ctx->flags & KWAF_GRPC_RELEASED)) {
        ctx->chain = NULL;
        ctx->flags &= ~(KWAF_GRPC_HEADERS_TAKEN | KWAF_GRPC_HEADERS_SENT);
    }

    return ctx->stock_reinit_request(r);
}


// -------------------------------------------------------------- the hold --

ngx_int_t
ngx_http_grpcgate_send_body(ngx_http_request_t *r, ngx_chain_t *in)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));
    return ctx->stock_send_body(r, in);
}


// The held body links: behind the preface + HEADERS link until that went
// upstream on its own.
static ngx_chain_t *
kwaf_grpc_body_links(kwaf_grpc_ctx_t *ctx)
{
    if (ctx->flags & KWAF_GRPC_HEADERS_SENT) {
        return ctx->chain;
    }
    return ctx->chain ? ctx->chain->next : NULL;
}


size_t
kwaf_grpc_hold_cap(ngx_http_request_t *r)
{
    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_get_module_loc_conf(r, ngx_http_core_module));
    size_t cap = clcf->client_body_buffer_size;

    // a held body is never consumed: the body reader cannot hand over more
    // than its own buffer (nginx sizes it from the same setting, or from the
    // declared length when that is smaller)
    if (r->request_body != NULL && r->request_body->buf != NULL) {
        size_t size = r->request_body->buf->end - r->request_body->buf->start;
        if (size != 0 && size < cap) {
            cap = size;
        }
    }
    return cap ? cap : 1;
}


ngx_int_t
ngx_http_grpcgate_body_output_filter(void *data, ngx_chain_t *in)
{
    auto *r = static_cast<ngx_http_request_t *>(data);
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));

    if (ctx == NULL) {
        return NGX_ERROR;
    }

    if (ctx->flags & KWAF_GRPC_RELEASED) {
        if (ctx->chain != NULL) {
            // released from outside (kwaf_grpc_settle): the collection first
            if (in != NULL && ngx_chain_add_copy(r->pool, &ctx->chain, in) != NGX_OK) {
                return NGX_ERROR;
            }
            kwaf_chain_remove_empty_buf(ctx);
            in = ctx->chain;
            ctx->chain = NULL;
        }
        return ngx_http_grpcgate_send_body(r, in);
    }

    if (ctx->flags & KWAF_GRPC_BLOCKED) {
        // the verdict is on its way; nothing more goes anywhere
        return NGX_AGAIN;
    }

    // An empty, non-special first buffer carries nothing worth keeping.
    if (in != NULL && (ngx_buf_size(in->buf) != 0 || ngx_buf_special(in->buf))) {
        if (ngx_chain_add_copy(r->pool, &ctx->chain, in) != NGX_OK) {
            return NGX_ERROR;
        }
    }

    // What the stock sender answers for what went ahead of the verdict:
    // NGX_OK when it has nothing left to write.
    ngx_int_t sent = NGX_OK;

    if ((ctx->flags & KWAF_GRPC_HEAD_CLEAN) && !(ctx->flags & KWAF_GRPC_HEADERS_SENT)
        && ctx->chain != NULL && !ctx->chain->buf->last_buf)
    {
        // The checks that need no message passed and a body follows: the
        // preface and HEADERS go now, so a stream whose server speaks first
        // starts; DATA stays held.
        ngx_chain_t *headers = ctx->chain;
        ctx->chain = headers->next;
        headers->next = NULL;
        ctx->flags |= KWAF_GRPC_HEADERS_TAKEN | KWAF_GRPC_HEADERS_SENT;
        sent = ngx_http_grpcgate_send_body(r, headers);

    } else if (ctx->flags & KWAF_GRPC_HEADERS_SENT) {
        // control frames the response parser queued (SETTINGS and PING
        // acknowledgements, WINDOW_UPDATE)
        sent = ngx_http_grpcgate_send_body(r, NULL);
    }
    if (sent == NGX_ERROR) {
        return NGX_ERROR;
    }

    if (ctx->chain == NULL && !(ctx->flags & KWAF_GRPC_HEADERS_SENT)) {
        return NGX_AGAIN;
    }
    ctx->flags |= KWAF_GRPC_HEADERS_TAKEN;

    if (r->reading_body && kwaf_grpc_body_ready(ctx, kwaf_grpc_hold_cap(r)) == NGX_AGAIN) {
        // Waiting for client data, as the stock sender does when it has
        // nothing to send (no send timeout while the client is quiet).
        return sent;
    }

    ngx_int_t verdict = kwaf_grpc_hold_verdict(r, ctx);

    if (verdict == NGX_AGAIN) {
        ctx->flags |= KWAF_GRPC_WAITING;      // kwaf_grpc_resume decides later
        return NGX_AGAIN;
    }
    ctx->flags &= ~KWAF_GRPC_WAITING;

    if (verdict == NGX_OK) {
        ctx->flags |= KWAF_GRPC_RELEASED;
        kwaf_chain_remove_empty_buf(ctx);
        ngx_chain_t *out = ctx->chain;
        ctx->chain = NULL;
        return ngx_http_grpcgate_send_body(r, out);
    }

    // Ending the call from here would happen inside nginx's upstream send
    // path, which drops a status returned to it while it still reads the
    // body: settle it from the event loop instead.
    ctx->flags |= KWAF_GRPC_BLOCKED;
    ctx->chain = NULL;
    ctx->verdict = verdict;
    ngx_post_event(&ctx->verdict_ev, &ngx_posted_events);

    return NGX_AGAIN;
}


// The collected body bytes in one buffer, from the first on (a first
// message split over DATA frames is inspected whole), at most the window.
// nginx's output chain hands a body kept in a file over in memory; should a
// file buffer come as it is, its bytes are read, never skipped. `size` is
// every body byte held; `ended` whether the body's end came.
static ngx_buf_t *
kwaf_grpc_collected_body(ngx_http_request_t *r, kwaf_grpc_ctx_t *ctx, size_t window,
    off_t *size, bool *ended)
{
    *size = 0;
    *ended = false;

    for (ngx_chain_t *cl = kwaf_grpc_body_links(ctx); cl; cl = cl->next) {
        *size += ngx_buf_size(cl->buf);
        *ended = *ended || cl->buf->last_buf;
    }

    size_t len = (size_t) ngx_min(*size, (off_t) window);

    ngx_buf_t *b = ngx_create_temp_buf(r->pool, len ? len : 1);
    if (b == NULL) {
        return NULL;
    }
    for (ngx_chain_t *cl = kwaf_grpc_body_links(ctx); cl && b->last < b->pos + len;
         cl = cl->next)
    {
        size_t room = b->pos + len - b->last;
        ngx_buf_t *in = cl->buf;

        if (in->in_file) {
            size_t n = ngx_min((size_t) (in->file_last - in->file_pos), room);
            if (n && ngx_read_file(in->file, b->last, n, in->file_pos) != (ssize_t) n) {
                return NULL;
            }
            b->last += n;

        } else if (ngx_buf_in_memory(in)) {
            size_t n = ngx_min((size_t) (in->last - in->pos), room);
            b->last = ngx_cpymem(b->last, in->pos, n);
        }
    }
    return b;
}


// The first message is larger than the inspected bytes, and not because
// the client ended its body early: the rest of it goes upstream unread.
static void
kwaf_grpc_log_window(ngx_http_request_t *r, kwaf_request_ctx_t *rctx, ngx_buf_t *b,
    off_t size, bool ended, size_t window)
{
    size_t have = b->last - b->pos;
    if (have < 5) {
        return;
    }
    u_char *p = b->pos;
    off_t first = 5 + (((off_t) p[1] << 24) | ((off_t) p[2] << 16) | ((off_t) p[3] << 8) | p[4]);
    if (first > (off_t) have && (!ended || size > (off_t) have)) {
        kwaf_log_window(kwaf_get_mcf(r), rctx, r, "a gRPC message", first, window);
    }
}


ngx_int_t
kwaf_grpc_hold_verdict(ngx_http_request_t *r, kwaf_grpc_ctx_t *ctx)
{
    kwaf_request_ctx_t *rctx = kwaf_get_ctx(r);

    if (rctx == NULL) {
        // The host creates the request context before the content phase of
        // every inspected location; a call without one cannot be inspected.
        kwaf_log_error("error", "nginx", kwaf_get_mcf(r), 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: gRPC call without a WAF request context");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (rctx->pending != 0 || rctx->pending_clam != 0 || rctx->pending_icap != 0) {
        return NGX_AGAIN;
    }

    if (ctx->stage == 2) {
        // an exchange being repeated: its retry timer carries the call on
        if (rctx->zeq_sending || rctx->clam_retry || rctx->icap_retry) {
            if (rctx->state == KWAF_STATE_ANALYZER_FAIL && !rctx->lm) {
                ctx->stage = 1;
                return NGX_HTTP_FORBIDDEN;
            }
            return NGX_AGAIN;
        }
        if ((rctx->state == KWAF_STATE_ZEQ || rctx->state == KWAF_STATE_AV) && !rctx->lm) {
            ctx->stage = 1;
            return NGX_HTTP_FORBIDDEN;
        }
    }

    if (ctx->stage != 1 && kwaf_grpc_check_flags(r) == NGX_DECLINED) {
        ctx->stage = 1;                 // not inspected: nothing to collect
    }

    if (ctx->stage != 1) {
        // a call back from its analyzers is only finished: its body was
        // inspected before they were asked
        ngx_buf_t *b = NULL;
        if (ctx->stage == 0) {
            size_t window = kwaf_grpc_hold_cap(r);
            off_t size;
            bool ended;
            b = kwaf_grpc_collected_body(r, ctx, window, &size, &ended);
            if (b == NULL) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            kwaf_grpc_log_window(r, rctx, b, size, ended, window);
        }
        ngx_int_t rc = kwaf_grpc_process_request(b, r);

        if (rc == NGX_AGAIN) {
            return NGX_AGAIN;
        }
        ctx->stage = 1;
        if (rc != NGX_OK && rc != NGX_DECLINED) {
            return NGX_HTTP_FORBIDDEN;
        }
        // Whatever verdict the inspection recorded stands, as for any other
        // request: a total-score block or a ban from the rate limit too
        // (learning mode has turned what it only reports into a pass).
        if (rc == NGX_OK && rctx->state != KWAF_STATE_PASS) {
            return NGX_HTTP_FORBIDDEN;
        }
    }

    switch (rctx->state) {
    case KWAF_STATE_RULE:
    case KWAF_STATE_ZEQ:
    case KWAF_STATE_AV:
    case KWAF_STATE_ANALYZER_FAIL:
        if (rctx->lm == 0) {
            return NGX_HTTP_FORBIDDEN;
        }
        break;
    default:
        break;
    }

    return NGX_OK;
}


void
kwaf_grpc_block(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));

    if (ctx == NULL || (ctx->flags & KWAF_GRPC_RELEASED) || ctx->verdict_ev.posted) {
        return;
    }
    ctx->flags &= ~KWAF_GRPC_WAITING;
    ctx->flags |= KWAF_GRPC_BLOCKED;
    ctx->stage = 1;
    ctx->verdict = NGX_HTTP_FORBIDDEN;
    ngx_post_event(&ctx->verdict_ev, &ngx_posted_events);
}


void
kwaf_grpc_settle(ngx_http_request_t *r, ngx_int_t verdict)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));
    ngx_http_upstream_t *u = r->upstream;

    if (ctx == NULL || (ctx->flags & KWAF_GRPC_RELEASED)) {
        return;
    }

    if (verdict == NGX_OK) {
        ctx->flags |= KWAF_GRPC_RELEASED;
        ctx->flags &= ~KWAF_GRPC_BLOCKED;
        // the upstream's write handler hands the collection to the filter
        if (u != NULL && u->peer.connection != NULL) {
            ngx_post_event(u->peer.connection->write, &ngx_posted_events);
        }
        return;
    }

    ctx->flags |= KWAF_GRPC_BLOCKED;
    ctx->chain = NULL;

    if (u == NULL || u->cleanup == NULL) {
        // the upstream already ended the request
        return;
    }

    // End the upstream side (its finalization drops one reference, balanced
    // here): closing the upstream connection resets a stream whose HEADERS
    // went ahead. Then answer the client: together one reference, as nginx's
    // own upstream finalization with a status. A stream whose response has
    // begun (its server spoke first) cannot get a status any more: it is
    // reset.
    if (u->state != NULL && u->state->status == 0) {
        u->state->status = NGX_HTTP_CLIENT_CLOSED_REQUEST;      // $upstream_status 499
    }
    if (kwaf_gate_end_upstream(r, u)) {
        ngx_http_finalize_request(r, r->header_sent ? NGX_ERROR : verdict);
    }
}


void
kwaf_grpc_resume(ngx_http_request_t *r)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));

    if (ctx == NULL || !(ctx->flags & KWAF_GRPC_WAITING)
        || (ctx->flags & (KWAF_GRPC_RELEASED | KWAF_GRPC_BLOCKED)) || ctx->verdict_ev.posted)
    {
        return;
    }

    ngx_int_t verdict = kwaf_grpc_hold_verdict(r, ctx);
    if (verdict == NGX_AGAIN) {
        return;
    }

    // the caller may sit anywhere (an analyzer's read handler, a timer):
    // the call is settled from the event loop
    ctx->flags &= ~KWAF_GRPC_WAITING;
    ctx->verdict = verdict;
    ngx_post_event(&ctx->verdict_ev, &ngx_posted_events);
}


static void
kwaf_grpc_verdict_handler(ngx_event_t *ev)
{
    auto *ctx = static_cast<kwaf_grpc_ctx_t *>(ev->data);
    ngx_http_request_t *r = ctx->request;
    ngx_connection_t *c = r->connection;

    ctx->flags &= ~KWAF_GRPC_BLOCKED;
    kwaf_grpc_settle(r, ctx->verdict);
    ngx_http_run_posted_requests(c);
}


// ------------------------------------------------------------ chain tools --

ngx_int_t
kwaf_grpc_body_ready(kwaf_grpc_ctx_t *ctx, size_t cap)
{
    if (!(ctx->flags & KWAF_GRPC_HEADERS_SENT)) {
        if (ctx->chain == NULL) {
            return NGX_AGAIN;
        }
        if (ctx->chain->buf->last_buf) {
            return NGX_OK;      // a call without a body
        }
    }

    // The first gRPC message: 1 flag byte, 4 length bytes (big-endian), then
    // the message; the prefix may straddle DATA frames.
    u_char   prefix[5];
    size_t   have = 0;
    bool     readable = true;
    off_t    body = 0;

    for (ngx_chain_t *cl = kwaf_grpc_body_links(ctx); cl; cl = cl->next) {
        ngx_buf_t *b = cl->buf;

        if (b->last_buf) {
            return NGX_OK;
        }
        if (b->in_file) {
            readable = readable && have == sizeof(prefix);
        } else {
            for (u_char *p = b->pos; p < b->last && have < sizeof(prefix); p++) {
                prefix[have++] = *p;
            }
        }
        body += ngx_buf_size(b);
    }

    if (readable && have == sizeof(prefix)) {
        uint64_t need = sizeof(prefix) + ((uint64_t) prefix[1] << 24)
                        + ((uint64_t) prefix[2] << 16) + ((uint64_t) prefix[3] << 8) + prefix[4];
        if ((uint64_t) body >= need) {
            return NGX_OK;
        }
    }

    return (size_t) body >= cap ? NGX_OK : NGX_AGAIN;
}


ngx_int_t
kwaf_chain_remove_empty_buf(kwaf_grpc_ctx_t *ctx)
{
    ngx_chain_t *cl = ctx->chain;

    if (cl == NULL) {
        return 0;
    }

    if (ngx_buf_size(cl->buf) == 0 && !ngx_buf_special(cl->buf) && cl->buf->start) {
        cl->buf->pos = cl->buf->start;
    }

    for (ngx_chain_t **ll = &cl->next; *ll; ) {
        ngx_buf_t *b = (*ll)->buf;

        if (ngx_buf_size(b) != 0 || ngx_buf_special(b)) {
            ll = &(*ll)->next;
            continue;
        }

        if (b->start != b->end && b->start != NULL && !b->in_file) {
            // data marked consumed before it was sent: send it after all
            b->pos = b->start;
            ll = &(*ll)->next;
            continue;
        }

        *ll = (*ll)->next;
    }

    return 0;
}


void
kwaf_grpc_add_timer(ngx_event_t *ev, ngx_msec_t ms)
{
    ngx_add_timer(ev, ms);
}

}  // extern "C"
