// Stand-in host: the response-rule directive `kwaf_rprl` (rprl_conf.cpp).
#ifndef KWAF_HOST_RPRL_H
#define KWAF_HOST_RPRL_H

#include "kwaf_engine.h"

extern "C" {

// C linkage lets the command table below point at it; nginx calls it for each kwaf_rprl directive.
char *kwaf_host_rprl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

}

// One command entry for the module's command array: http main level only, at least one argument.
#define KWAF_HOST_RPRL_COMMANDS \
    {ngx_string("kwaf_rprl"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_rprl, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}

#endif
