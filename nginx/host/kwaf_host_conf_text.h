// Directive-argument texts for the stand-in host's rule directives
// (extended rules, response rules): views over nginx strings and copies
// that outlive the configuration pass.
#ifndef KWAF_HOST_CONF_TEXT_H
#define KWAF_HOST_CONF_TEXT_H

#include "kwaf_engine.h"

#include <string_view>

namespace kwaf_host_conf {

inline std::string_view sv(const ngx_str_t &s)
{
    return std::string_view(reinterpret_cast<const char *>(s.data), s.len);
}

// a NUL-terminated copy on the configuration pool; { 0, NULL } when out of
// memory
inline ngx_str_t dup(ngx_conf_t *cf, std::string_view s)
{
    ngx_str_t out = { 0, nullptr };
    auto *p = static_cast<u_char *>(ngx_pnalloc(cf->pool, s.size() + 1));
    if (p) {
        if (!s.empty()) {
            ngx_memcpy(p, s.data(), s.size());
        }
        p[s.size()] = '\0';
        out = { s.size(), p };
    }
    return out;
}

// the comma-separated zone names of a whitelist entry appended to `zones`;
// an empty name is refused unless `empty_ok`
inline bool zone_names(ngx_conf_t *cf, ngx_array_t *zones, std::string_view rest,
    bool empty_ok)
{
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view z = rest.substr(0, comma);
        auto *s = static_cast<ngx_str_t *>(ngx_array_push(zones));
        if (s == nullptr || (!empty_ok && z.empty())) {
            return false;
        }
        *s = dup(cf, z);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
}

}  // namespace kwaf_host_conf

#endif
