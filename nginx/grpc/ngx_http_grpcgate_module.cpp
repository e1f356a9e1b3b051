// Placeholder gRPC gate module: an empty module object so the build and
// the loader work before the real module lands here.
extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

static ngx_http_module_t ngx_http_grpcgate_module_ctx = {
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL
};

extern "C" {
ngx_module_t ngx_http_grpcgate_module = {
    NGX_MODULE_V1,
    &ngx_http_grpcgate_module_ctx,
    NULL,
    NGX_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    NGX_MODULE_V1_PADDING
};
}
