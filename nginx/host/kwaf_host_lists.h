// Stand-in host: directives of the IP blacklist, the proxy, Tor,
// crawler and country networks (shared zones filled by the host), the
// bot-check and statistics zones and the management rate-limit text (see lists_conf.cpp and README.md).
#ifndef KWAF_HOST_LISTS_H
#define KWAF_HOST_LISTS_H

#include "kwaf_engine.h"

#include <cstddef>

extern "C" {

// IP blacklist: single addresses to the tree, networks and ranges to the queue
char *kwaf_host_ip_blacklist(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// networks of a shared zone; cmd->offset: 0 proxy, 1 Tor, 2 crawler
char *kwaf_host_networks(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// country table file: lines "network code"
char *kwaf_host_country_table(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// management rate-limit text handed to the engine
char *kwaf_host_api_limits(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// bot-check (cmd->offset 0) or statistics (1) zone of the given size
char *kwaf_host_engine_zone(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

}

#define KWAF_HOST_LIST_COMMANDS \
    {ngx_string("kwaf_ip_blacklist"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_ip_blacklist, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_proxy_networks"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_networks, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_tor_networks"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_networks, NGX_HTTP_MAIN_CONF_OFFSET, 1, NULL}, \
    {ngx_string("kwaf_crawler_networks"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_networks, NGX_HTTP_MAIN_CONF_OFFSET, 2, NULL}, \
    {ngx_string("kwaf_country_table"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_country_table, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_api_limit_setting"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_api_limits, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_botgate_zone"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_engine_zone, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_stat_zone"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_engine_zone, NGX_HTTP_MAIN_CONF_OFFSET, 1, NULL}

#endif
