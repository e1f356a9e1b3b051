// Stand-in host: directives of the IP lists, the blacklist, the proxy, Tor,
// crawler and country networks (shared zones filled by the host) and the
// management rate-limit text (see lists_conf.cpp and README.md).
#ifndef KWAF_HOST_LISTS_H
#define KWAF_HOST_LISTS_H

#include "kwaf_engine.h"

#include <cstddef>

extern "C" {

// IP list into the main-configuration array at cmd->offset
char *kwaf_host_ip_list(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// IP blacklist: single addresses to the tree, networks and ranges to the queue
char *kwaf_host_ip_blacklist(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// networks of a shared zone; cmd->offset: 0 proxy, 1 Tor, 2 crawler
char *kwaf_host_networks(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// country table file: lines "network code"
char *kwaf_host_country_table(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// management rate-limit text handed to the engine
char *kwaf_host_api_limits(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

}

#define KWAF_HOST_IP_LIST(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, kwaf_host_ip_list, \
     NGX_HTTP_MAIN_CONF_OFFSET, offsetof(kwaf_main_conf_t, field), NULL}

#define KWAF_HOST_LIST_COMMANDS \
    KWAF_HOST_IP_LIST("kwaf_lm_ips", lm_ips), \
    KWAF_HOST_IP_LIST("kwaf_geo_exempt_ips", geo_exempt_ips), \
    KWAF_HOST_IP_LIST("kwaf_af_skip_ips", af_skip_ips), \
    KWAF_HOST_IP_LIST("kwaf_af_lm_ips", af_lm_ips), \
    KWAF_HOST_IP_LIST("kwaf_av_skip_ips", av_skip_ips), \
    KWAF_HOST_IP_LIST("kwaf_av_lm_ips", av_lm_ips), \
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
     kwaf_host_api_limits, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}

#endif
