// Rule loaders: directive rules, the rule list file (wl.db) and the binary
// rule file. All run at configuration time.
#include "kwaf_engine.h"
#include "rules_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared body of the rl, wl and lm directives: the flags mark the kind of rule, with rl passing
// (0,0), wl (1,0) and lm (0,1). The whole argument array, directive name included, goes to
// parse_rule with its count. The rule is stored only when both parsing and ngx_rules_sort succeed.
// Any failure rejects the configuration.
char *read_directive(ngx_conf_t *cf, void *conf, int64_t wl, int64_t lm)
{
    if (cf == NULL || conf == NULL || cf->args == NULL) {
        return (char *) NGX_CONF_ERROR;
    }
    auto *mcf = (kwaf_main_conf_t *) conf;

    kwaf_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));
    rule.from_conf = 1;
    rule.wl = wl;
    rule.lm = lm;

    if (parse_rule(cf, mcf, (ngx_str_t *) cf->args->elts, &rule,
                   cf->args->nelts) != 0
        || ngx_rules_sort(cf, mcf, &rule.zone_mask, &rule) != 0)
    {
        return (char *) NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

// Reports a failed system call on an API rule list file at info level; `call` names the call shown
// in the message.
void file_error(ngx_conf_t *cf, kwaf_main_conf_t *mcf, const char *path, const char *call)
{
    kwaf_log_error("info", "os", mcf, 0, NGX_LOG_INFO, cf->log, 0,
                   "Kestrova WAF Management API: an error occurred while "
                   "processing file %s (%s)", path, call);
}

// Reads an unsigned 32-bit little-endian value from four bytes at p with no bounds check, so the
// caller must know that four bytes remain. For example, bytes 01 02 00 00 give 0x0201 = 513.
uint32_t le32(const u_char *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16
           | (uint32_t) p[3] << 24;
}

void bin_error(ngx_conf_t *cf, kwaf_main_conf_t *mcf, const char *fmt, uint32_t id)
{
    kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_ERR, cf->log,
                   0, fmt, (ngx_uint_t) id);
}

// Copies len bytes with a NUL and unscrambles them with the record's key.
u_char *bin_text(ngx_conf_t *cf, kwaf_main_conf_t *mcf, const u_char *src, size_t len,
    u_char key, const char *site)
{
    u_char err = 0;
    auto *p = (u_char *) kwaf_pcalloc(len + 1, &err, kwaf_rules::mcf_pool(cf, mcf));
    if (p == NULL) {
        kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          len + 1, site);
        return NULL;
    }
    for (size_t i = 0; i < len; i++) {
        p[i] = src[i] ^ key;
    }
    return p;
}

}  // namespace

extern "C" {

char *ngx_http_waf_read_rl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    return read_directive(cf, conf, 0, 0);
}

char *ngx_http_waf_read_wl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    return read_directive(cf, conf, 1, 0);
}

char *ngx_http_waf_read_lm(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    return read_directive(cf, conf, 0, 1);
}

// Splits the buffer into lines, each counted with its trailing newline, so the last line may lack
// one. Only lines starting with "wl", "lm" or "rl" (any case) are parsed; all other lines are
// skipped. A buffer of zero or one byte holds nothing to parse.
void kwaf_load_api_rules_buf(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    u_char *buf, size_t len)
{
    if (len <= 1) {
        return;
    }

    u_char *p = buf;
    u_char *end = buf + len;

    while (p < end) {
        u_char *nl = (u_char *) ngx_strlchr(p, end, '\n');
        // A line with no newline runs to the end of the buffer, so p always reaches end and the
        // loop stops.
        u_char *le = nl ? nl + 1 : end;
        size_t ll = (size_t) (le - p);

        int64_t wl = 0, lm = 0;
        bool rule_line = false;
        // The prefix is only inspected, not stripped; parse_api_rule gets the whole line, newline
        // included.
        if (ll >= 2) {
            u_char a = kwaf_rules::lower(p[0]), b = kwaf_rules::lower(p[1]);
            if (a == 'w' && b == 'l') {
                wl = 1;
                rule_line = true;
            } else if (a == 'l' && b == 'm') {
                lm = 1;
                rule_line = true;
            } else if (a == 'r' && b == 'l') {
                rule_line = true;
            }
        }

        if (rule_line) {
            u_char err = 0;
            // Each rule line gets its own zeroed copy (ll + 1 bytes, so it is NUL-terminated).
            // This lets the caller free the whole file buffer once loading is done.
            auto *copy = (u_char *) kwaf_pcalloc(ll + 1, &err,
                                                 kwaf_rules::mcf_pool(cf, conf));
            if (copy == NULL) {
                kwaf_rules::alloc_failed("info", "os", conf, NGX_LOG_INFO,
                                  cf->log, ll + 1, "rc34");
                // An allocation failure stops the loading here, and any lines after this one are
                // not read.
                return;
            }
            ngx_memcpy(copy, p, ll);

            kwaf_rule_t rule;
            ngx_memzero(&rule, sizeof(rule));
            rule.from_conf = 1;
            rule.from_api = 1;
            rule.wl = wl;
            rule.lm = lm;

            ngx_str_t line = { ll, copy };
            // On failure only the copy is freed and the next line is tried; one bad line does not
            // stop the rest. Successful rl lines are not counted.
            if (parse_api_rule(cf, conf, &line, &rule) != 0
                || ngx_rules_sort(cf, conf, &rule.zone_mask, &rule) != 0)
            {
                kwaf_pfree(copy, &err, *kwaf_rules::mcf_pool(cf, conf));
            } else if (lm) {
                conf->api_lm_count++;
            } else if (wl) {
                conf->api_wl_count++;
            }
        }

        p = le;
    }
}

// Returns 0 both when it creates an empty file and when the file already exists. Returns -1 on any
// other open error, a close error or a failed chown.
ngx_int_t kwaf_create_api_rules_file(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    const char *path)
{
    // Only a missing list is created: O_EXCL never truncates a file that
    // exists (the management side writes it, maybe right now).
    int wfd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (wfd == -1) {
        if (errno == EEXIST) {
            return 0;
        }
        file_error(cf, conf, path, "open()");
        return -1;
    }
    if (close(wfd) == -1) {
        file_error(cf, conf, path, "open()");
        return -1;
    }
    ngx_core_conf_t *ccf = NULL;
    // The core module's configuration supplies the user and group that a newly created file is
    // given. Without a cycle or a configuration context, the chown is skipped.
    if (cf->cycle && cf->cycle->conf_ctx) {
        ccf = (ngx_core_conf_t *) ngx_get_conf(cf->cycle->conf_ctx,
                                               ngx_core_module);
    }
    if (ccf && chown(path, ccf->user, ccf->group) == -1) {
        return -1;
    }
    return 0;
}

ngx_int_t kwaf_read_api_rules_file(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    const char *path)
{
    // A list that cannot be opened is created empty and opened again. A list created just now
    // therefore loads no rules, but the call still returns 0.
    int fd = open(path, O_RDONLY);
    if (fd == -1) {
        if (kwaf_create_api_rules_file(cf, conf, path) != 0) {
            return -1;
        }
        fd = open(path, O_RDONLY);
        if (fd == -1) {
            file_error(cf, conf, path, "open()");
            return -1;
        }
    }

    struct stat st;
    if (fstat(fd, &st) == -1) {
        file_error(cf, conf, path, "fstat()");
        close(fd);
        return -1;
    }

    // Files larger than KWAF_API_RULES_MAX are refused outright rather than read in part.
    if (st.st_size > KWAF_API_RULES_MAX) {
        file_error(cf, conf, path, "fstat()");
        close(fd);
        return -1;
    }

    // the limit stays; the buffer only needs the file's own size
    size_t size = (size_t) st.st_size;
    u_char err = 0;
    // The extra zeroed byte keeps the buffer NUL-terminated after the file's contents.
    auto *buf = (u_char *) kwaf_pcalloc(size + 1, &err, kwaf_rules::mcf_pool(cf, conf));
    if (buf == NULL) {
        kwaf_rules::alloc_failed("info", "os", conf, NGX_LOG_INFO, cf->log,
                          size + 1, "rc33");
        close(fd);
        return -1;
    }

    size_t got = 0;
    // EINTR retries the read, while end of file or an error ends the loop early. The check below
    // then treats any short read as a failure.
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t) n;
    }
    if (got != size) {
        file_error(cf, conf, path, "fstat()");
        kwaf_pfree(buf, &err, *kwaf_rules::mcf_pool(cf, conf));
        close(fd);
        return -1;
    }
    if (close(fd) == -1) {
        file_error(cf, conf, path, "fstat()");
        kwaf_pfree(buf, &err, *kwaf_rules::mcf_pool(cf, conf));
        return -1;
    }

    // Each rule line has been copied by the time this call returns, so the buffer can be freed
    // right after.
    kwaf_load_api_rules_buf(cf, conf, buf, size);

    kwaf_pfree(buf, &err, *kwaf_rules::mcf_pool(cf, conf));
    return 0;
}

ngx_int_t ngx_http_waf_read_api_rules(ngx_conf_t *cf, kwaf_main_conf_t *conf)
{
    if (cf == NULL || conf == NULL) {
        return -1;
    }

    ngx_str_t rel = ngx_string(KWAF_API_RULES_PATH);
    ngx_str_t full = ngx_null_string;
    // The full path comes back in memory that is released with free(). A missing or empty result
    // fails without reading anything.
    kwaf_make_full_path(&rel, &full);
    if (full.data == NULL || full.len == 0) {
        free(full.data);
        return -1;
    }

    // a NUL-terminated copy for the system calls
    char *path = (char *) malloc(full.len + 1);
    if (path == NULL) {
        free(full.data);
        return -1;
    }
    ngx_memcpy(path, full.data, full.len);
    path[full.len] = '\0';
    free(full.data);

    ngx_int_t rc = kwaf_read_api_rules_file(cf, conf, path);
    free(path);
    return rc;
}

// Parses one record and moves the cursor past it. A record is a key byte, then little-endian
// 32-bit id and flags, then pattern length and pattern, tag length and tag, score, and zone length
// and zone. The text fields are scrambled with the key. Flag bit 1 marks a whitelist rule, and bit
// 2 selects a regex pattern over a plain string.
ngx_int_t parse_bin_rule(ngx_conf_t *cf, kwaf_main_conf_t *conf,
    kwaf_bin_cursor_t *cursor)
{
    u_char *p = cursor->current;
    u_char *end = cursor->end;

    // A remainder shorter than the minimum record is logged and skipped by jumping the cursor to
    // the end. It returns 0, so loading ends without failing.
    if (end - p < KWAF_BIN_RECORD_MIN) {
        kwaf_log_error("error", "settings", conf, 0, cf->log->log_level,
                       cf->log, 0,
                       "Kestrova WAF: an error occurred while parsing rules");
        cursor->current = end;
        return 0;
    }

    kwaf_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));

    u_char key = *p++;
    // The id, flags and pattern length are read with no bounds test of their own; they rely on the
    // minimum-record check above.
    uint32_t id = le32(p);
    p += 4;
    uint32_t flags = le32(p);
    p += 4;
    rule.id = (int64_t) id;
    rule.wl = flags & 1;

    auto left = [&]() { return (size_t) (end - p); };

    uint32_t plen = le32(p);
    p += 4;
    if (plen > left()) {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui", id);
        return -1;
    }
    u_char *pat = bin_text(cf, conf, p, plen, key, "rc14");
    p += plen;
    ngx_str_t pv = { plen, pat };
    if (pat == NULL
        || ((flags & 2) ? rule_rx(cf, conf, &pv, &rule)
                        : rule_str(cf, conf, &pv, &rule)) != 0)
    {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui (tag)", id);
        return -1;
    }

    // tag length, tag, score and zone length must lie inside the file
    if (left() < 4) {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui (tag)", id);
        return -1;
    }
    uint32_t tlen = le32(p);
    p += 4;
    // The second test leaves room for the score and zone length, eight bytes, after the tag. For
    // example, with 20 bytes left, a tlen of 12 passes and a tlen of 13 fails.
    if (tlen > left() || left() - tlen < 8) {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui (tag)", id);
        return -1;
    }
    u_char *tag = bin_text(cf, conf, p, tlen, key, "rc15");
    if (tag == NULL) {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui (tag)", id);
        return -1;
    }
    p += tlen;
    rule.score_tag.data = tag;
    rule.score_tag.len = tlen;

    rule.score = (int64_t) le32(p);
    p += 4;
    uint32_t zlen = le32(p);
    p += 4;
    // The zone may end exactly at the file's end, and the caller's loop then stops.
    if (zlen > left()) {
        bin_error(cf, conf, "Kestrova WAF: an error occurred while parsing Rule "
                  "ID %ui (zone)", id);
        return -1;
    }
    u_char *zone = bin_text(cf, conf, p, zlen, key, "rc16");
    if (zone == NULL) {
        return -1;
    }
    p += zlen;
    // The cursor moves only once all the record's bytes have been read. Any failure above leaves
    // it in place, but the caller stops at the first nonzero return anyway.
    cursor->current = p;

    ngx_str_t zv = { zlen, zone };
    if (rule_zone(cf, conf, &zv, &rule) != 0) {
        kwaf_log_error("error", "settings", conf, 0, NGX_LOG_ERR,
                       cf->log, 0,
                       "Kestrova WAF: an error occurred while parsing rules");
        return -1;
    }

    if (rule.wl) {
        conf->bin_wl_count++;
    } else {
        conf->bin_rl_count++;
    }

    if (ngx_rules_sort(cf, conf, &rule.zone_mask, &rule) != 0) {
        kwaf_log_error("error", "settings", conf, 0, NGX_LOG_ERR,
                       cf->log, 0,
                       "Kestrova WAF: an error occurred while sorting rules");
        return -1;
    }
    return 0;
}

char *ngx_http_waf_read_bin_rules(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    // The file path is the directive's first argument, so at least two arguments are required.
    if (cf == NULL || conf == NULL || cf->args == NULL
        || cf->args->nelts < 2)
    {
        return (char *) NGX_CONF_ERROR;
    }
    auto *mcf = (kwaf_main_conf_t *) conf;
    ngx_str_t *arg = &((ngx_str_t *) cf->args->elts)[1];

    u_char err = 0;
    // The zeroed extra byte NUL-terminates the path for ngx_open_file and for the log messages.
    u_char *path = (u_char *) kwaf_pcalloc(arg->len + 1, &err,
                                           kwaf_rules::mcf_pool(cf, mcf));
    if (path == NULL) {
        kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log,
                          arg->len + 1, "rc17");
        return (char *) NGX_CONF_ERROR;
    }
    ngx_memcpy(path, arg->data, arg->len);

    ngx_fd_t fd = ngx_open_file(path, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);
    if (fd == NGX_INVALID_FILE) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_EMERG, cf->log, ngx_errno,
                       "open()Kestrova WAF: \"%s\" failed", path);
        return (char *) NGX_CONF_ERROR;
    }

    ngx_file_info_t fi;
    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_EMERG, cf->log, ngx_errno,
                       "fstat()Kestrova WAF: \"%s\" failed", path);
        ngx_close_file(fd);
        return (char *) NGX_CONF_ERROR;
    }

    size_t size = (size_t) ngx_file_size(&fi);

    // Messages of this load name line 1; the line count of the
    // configuration file is restored afterwards for later directives.
    ngx_uint_t saved_line = 0;
    if (cf->conf_file) {
        saved_line = cf->conf_file->line;
        cf->conf_file->line = 1;
    }
    auto restore = [&]() {
        if (cf->conf_file) {
            cf->conf_file->line = saved_line;
        }
    };

    // An empty file still gets a one-byte buffer, so it is not mistaken for an allocation failure.
    // The read and the parse loop then do nothing, and the directive succeeds.
    auto *buf = (u_char *) kwaf_palloc(size ? size : 1, &err,
                                       kwaf_rules::mcf_pool(cf, mcf));
    if (buf == NULL) {
        kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, cf->log, size,
                          "rc18");
        ngx_close_file(fd);
        restore();
        return (char *) NGX_CONF_ERROR;
    }

    ngx_file_t file;
    ngx_memzero(&file, sizeof(file));
    file.fd = fd;
    file.name.data = path;
    file.name.len = arg->len;
    file.log = cf->log;

    // Anything other than the full size counts as a read failure, a short read included.
    if (size > 0 && ngx_read_file(&file, buf, size, 0) != (ssize_t) size) {
        kwaf_log_error("error", "settings", mcf, 0, NGX_LOG_ERR, cf->log, 0,
                       "Kestrova WAF: an error occurred while loading "
                       "rules.bin file");
        ngx_close_file(fd);
        kwaf_pfree(buf, &err, *kwaf_rules::mcf_pool(cf, mcf));
        restore();
        return (char *) NGX_CONF_ERROR;
    }
    ngx_close_file(fd);

    // Only current and end are used by parse_bin_rule. Records are parsed back to back until the
    // end is reached or a record fails.
    kwaf_bin_cursor_t cursor = { buf, buf, buf + size };
    char *rc = NGX_CONF_OK;
    while (cursor.current < cursor.end) {
        if (parse_bin_rule(cf, mcf, &cursor) != 0) {
            rc = (char *) NGX_CONF_ERROR;
            break;
        }
    }

    // The buffer is freed whether or not parsing succeeded. The configuration line counter is
    // restored on every path that changed it.
    kwaf_pfree(buf, &err, *kwaf_rules::mcf_pool(cf, mcf));
    restore();
    return rc;
}

}  // extern "C"
