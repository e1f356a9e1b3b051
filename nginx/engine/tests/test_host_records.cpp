// The host allocates the request context and the main configuration and
// the engine reads and writes them in place: the two records hold exactly
// the fields host and engine agree on, in the agreed order, with the agreed
// types. Every field is pinned here -- its offset and size -- and the table
// runs without a gap from the first field to the end of the record, so a
// field added, dropped, moved or retyped shows.
#include "kwaf_engine.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Tags each table row with the record it describes, so one table can hold both records and check()
// can pick out either one.
enum Record { CTX, MCF };

// One row of the layout table: where the compiler placed a member, next to where the host expects
// it.
struct Field {
    Record      record;
    const char *name;
    size_t      offset;     // as compiled
    // The member's sizeof as compiled.
    size_t      size;
    // The agreed offset and size, written as literals in the table so that they cannot follow a
    // change to the header.
    size_t      want_offset;
    size_t      want_size;
};

// Builds a request-context row. The stringized member name labels failures, and offsetof and
// sizeof give the compiled values. sizeof on kwaf_request_ctx_t::f needs no object, which C++11
// allows for non-static members.
#define C(f, off, size) \
    { CTX, #f, offsetof(kwaf_request_ctx_t, f), sizeof(kwaf_request_ctx_t::f), off, size }
// Builds a main-configuration row in the same way as C.
#define M(f, off, size) \
    { MCF, #f, offsetof(kwaf_main_conf_t, f), sizeof(kwaf_main_conf_t::f), off, size }

// the request context, then the main configuration
const Field fields[] = {
    C(magic, 0, 4),
    C(pool, 8, 8),
    C(request_id, 16, 16),
    C(state, 32, 8),
    C(lm_state, 40, 8),
    C(rule_blocks, 48, 8),
    C(noban_blocks, 56, 8),
    C(unblocked, 64, 8),
    C(analyzers_skipped, 72, 8),
    C(body_skip_put, 80, 8),
    C(body_skip_post, 88, 8),
    C(body_skip, 96, 8),
    C(body_skip_binary, 104, 8),
    C(block_zones, 112, 16),
    C(lm, 128, 8),
    C(logger_mode, 136, 8),
    C(score_lm, 144, 8),
    C(zeq_lm, 152, 8),
    C(rfc_lm, 160, 8),
    C(rfc_off, 168, 8),
    C(rfc_violation, 176, 8),
    C(af_lm, 184, 8),
    C(af_skip, 192, 8),
    C(av_lm, 200, 8),
    C(av_skip, 208, 8),
    C(allowed, 216, 8),
    C(ip_blacklisted, 224, 8),
    C(crawler, 232, 8),
    C(verified_bot, 240, 8),
    C(zeq_send, 248, 8),
    C(zeq_skip, 256, 8),
    C(zeq_host, 264, 8),
    C(af_on, 272, 8),
    C(clam_send, 280, 8),
    C(icap_send, 288, 8),
    C(step, 296, 8),
    C(pending, 304, 8),
    C(pending_clam, 312, 8),
    C(pending_af, 320, 8),
    C(pending_icap, 328, 8),
    C(geo_pending, 336, 8),
    C(botgate_pending, 344, 8),
    C(hit_list, 352, 8),
    C(body, 360, 16),
    C(zeq_body, 376, 16),
    C(event_body, 392, 16),
    C(erl_body, 408, 16),
    C(af_body, 424, 16),
    C(url_decoded, 440, 16),
    C(args_decoded, 456, 16),
    C(uri_copy, 472, 16),
    C(args_copy, 488, 16),
    C(uri_raw, 504, 16),
    C(args_raw, 520, 16),
    C(url_raw, 536, 16),
    C(cookie, 552, 16),
    C(ua, 568, 16),
    C(referer, 584, 16),
    C(cookie_raw, 600, 16),
    C(ua_raw, 616, 16),
    C(referer_raw, 632, 16),
    C(geo_exempt, 648, 8),
    C(clam_part, 656, 16),
    C(icap_part, 672, 16),
    C(av_parts, 688, 8),
    C(score_url, 696, 64),
    C(score_args, 760, 64),
    C(score_body, 824, 64),
    C(score_headers_n, 888, 8),
    C(score_headers, 896, 8000),
    C(zeq_conn, 8896, 8),
    C(clam_conn, 8904, 8),
    C(af_conn, 8912, 8),
    C(icap_conn, 8920, 8),
    C(scored_hit_count, 8928, 8),
    C(scored_hits, 8936, 40000),
    C(score_nodes, 48936, 8),
    C(score_rows, 48944, 8),
    C(score_marks, 48952, 8),
    C(zeq_zone_n, 48960, 8),
    C(zeq_zone_hits, 48968, 280),
    C(zeq_zones, 49248, 16),
    C(af_hit_count, 49264, 8),
    C(af_hits, 49272, 280),
    C(av_hit_count, 49552, 8),
    C(av_hits, 49560, 248),
    C(av_blocked, 49808, 8),
    C(reason, 49816, 16),
    C(long_reason, 49832, 16),
    C(zeq_attempts, 49848, 8),
    C(zeq_sending, 49856, 8),
    C(zeq_first_send, 49864, 8),
    C(country, 49872, 16),
    C(af_attempts, 49888, 8),
    C(af_sending, 49896, 8),
    C(af_first_send, 49904, 8),
    C(icap_attempts, 49912, 8),
    C(icap_retry, 49920, 8),
    C(icap_ready, 49928, 8),
    C(clam_attempts, 49936, 8),
    C(clam_retry, 49944, 8),
    C(icap_md5, 49952, 16),
    C(clam_md5, 49968, 16),
    C(zeq_done, 49984, 8),
    C(af_done, 49992, 8),
    C(request_type, 50000, 8),
    C(score_url_b64, 50008, 64),
    C(score_args_b64, 50072, 64),
    C(score_body_b64, 50136, 64),
    C(score_headers_b64, 50200, 64),
    C(hits_b64, 50264, 8),
    C(b64_hits_found, 50272, 8),
    C(b64_off, 50280, 8),
    C(score_url_u16, 50288, 64),
    C(score_args_u16, 50352, 64),
    C(score_body_u16, 50416, 64),
    C(score_headers_u16, 50480, 64),
    C(hits_u16, 50544, 8),
    C(u16_hits_found, 50552, 8),
    C(hits_aux, 50560, 8),
    C(erl_wl, 50568, 8),
    C(bt_bruteforce, 50576, 8),
    C(bt_malicious, 50584, 8),
    C(bt_flood, 50592, 8),
    C(bt_ddos, 50600, 8),
    C(erl_hits, 50608, 8),
    C(erl_hit_idx, 50616, 8),
    C(geo_req, 50624, 8),
    C(geo_done, 50632, 8),
    C(no_request_log, 50640, 8),
    C(finished, 50648, 8),
    C(unban_req, 50656, 8),
    C(botgate_passed, 50664, 8),
    C(botgate_data, 50672, 16),
    C(botgate_hdr, 50688, 16),
    C(botgate_req, 50704, 8),
    C(no_body, 50712, 8),
    C(port, 50720, 8),
    C(ct_binary, 50728, 8),
    C(ct_text, 50736, 8),
    C(ct_missing, 50744, 8),
    C(response_body, 50752, 16),
    C(own_reply, 50768, 8),
    C(sig_start, 50776, 8),
    C(sig_end, 50784, 8),
    C(erl_wl_list, 50792, 8),
    C(exclusion_count, 50800, 8),
    C(exclusions, 50808, 8),
    C(erl_geo_match, 50816, 8),
    C(proxy, 50824, 8),
    C(tor, 50832, 8),
    C(af_schema_key, 50840, 16),
    C(body_removed, 50856, 8),
    C(body_removed_mb, 50864, 8),
    C(av_body, 50872, 16),
    C(clam_parts_left, 50888, 8),
    C(icap_parts_left, 50896, 8),
    C(file_parts, 50904, 8),
    C(cut_list, 50912, 8),
    C(parts_inspected, 50920, 8),
    C(other_headers_size, 50928, 8),
    C(limit_zone, 50936, 8),
    C(rprl_body, 50944, 16),
    C(rprl_zone_text, 50960, 16),
    C(rprl_hits, 50976, 8),
    C(rprl_zones, 50984, 8),
    C(rprl_wl, 50992, 8),
    C(resp_headers_extra, 51000, 8),
    C(part_headers, 51008, 8),
    C(af_uri, 51016, 16),
    M(wl_rules, 0, 32),
    M(rl_rules, 32, 32),
    M(lm_rules, 64, 32),
    M(erl_rules, 96, 8),
    M(rule_block_score, 104, 8),
    M(total_block_score, 112, 8),
    M(unset_rules, 120, 8),
    M(protected_hosts, 128, 8),
    M(bt_malicious_hosts, 136, 8),
    M(bt_bf_flood_hosts, 144, 8),
    M(bt_ddos_hosts, 152, 8),
    M(body_skip_put_hosts, 160, 8),
    M(body_skip_post_hosts, 168, 8),
    M(body_skip_list, 176, 8),
    M(body_skip_binary_list, 184, 8),
    M(rfc_lm_urls, 192, 8),
    M(rfc_off_urls, 200, 8),
    M(captcha_hosts, 208, 8),
    M(zeq_lm_hosts, 216, 8),
    M(zeq_lm_urls, 224, 8),
    M(zeq_hosts, 232, 8),
    M(lm_hosts, 240, 8),
    M(lm_all, 248, 8),
    M(bypass_all, 256, 8),
    M(request_id_var, 264, 8),
    M(final_var_block, 272, 8),
    M(final_var, 280, 8),
    M(zeq_addr, 288, 8),
    M(af_addr, 296, 8),
    M(ext_timeout, 304, 8),
    M(zeq_score, 312, 8),
    M(clam_addr, 320, 8),
    M(icap_addr, 328, 8),
    M(log_all_rules, 336, 8),
    M(log_all_host, 344, 16),
    M(af_lm_urls, 360, 8),
    M(af_skip_urls, 368, 8),
    M(openapi_list, 376, 8),
    M(b64_list, 384, 8),
    M(b64_url_on, 392, 8),
    M(b64_args_on, 400, 8),
    M(b64_on, 408, 8),
    M(b64_cookie_on, 416, 8),
    M(b64_headers_on, 424, 8),
    M(geo_skip_hosts, 432, 8),
    M(country, 440, 8),
    M(botgate_on, 448, 8),
    M(botgate_skip_countries, 456, 8),
    M(botgate_skip_urls, 464, 8),
    M(botgate_captcha_urls, 472, 8),
    M(botgate_id_regex, 480, 8),
    M(av_skip_urls, 488, 8),
    M(av_lm_urls, 496, 8),
    M(skip_signatures_on, 504, 8),
    M(api_wl_count, 512, 8),
    M(api_lm_count, 520, 8),
    M(bin_wl_count, 528, 8),
    M(bin_rl_count, 536, 8),
    M(pool, 544, 8),
    M(b64_skip_values, 552, 8),
    M(b64_skip_regex, 560, 8),
    M(lm_ips, 568, 8),
    M(geo_exempt_ips, 576, 8),
    M(bl_ips, 584, 8),
    M(bl_tree, 592, 8),
    M(bl_ranges, 600, 16),
    M(proxy_cidr, 616, 8),
    M(tor_cidr, 624, 8),
    M(cidr_zone, 632, 8),
    M(crawler_cidr, 640, 8),
    M(cc_zone, 648, 8),
    M(af_skip_ips, 656, 8),
    M(af_lm_ips, 664, 8),
    M(logger_hosts, 672, 8),
    M(av_skip_ips, 680, 8),
    M(av_lm_ips, 688, 8),
    M(bot_ua_list, 696, 8),
    M(botgate_zone, 704, 8),
    M(botgate_skip_ips, 712, 8),
    M(botgate_page, 720, 16),
    M(captcha_location, 736, 16),
    M(captcha_url, 752, 16),
    M(captcha_uuid, 768, 16),
    M(unban_token, 784, 16),
    M(unban_token_sha1, 800, 16),
    M(scheme_var, 816, 8),
    M(cl_check, 824, 8),
    M(block_file_body, 832, 8),
    M(clam_binary_only, 840, 8),
    M(icap_binary_only, 848, 8),
    M(multipart_strict, 856, 8),
    M(stat_zone, 864, 8),
    M(limit_zones, 872, 16),
    M(limit_default, 888, 8),
    M(malicious_ban_on, 896, 8),
    M(rprl_rules, 904, 8),
    M(clam_timeout, 912, 8),
    M(cookie_var, 920, 8),
    M(ua_var, 928, 8),
    M(referer_var, 936, 8),
    M(rmq_conn, 944, 8),
    M(rmq_settings, 952, 8),
    M(rmq_exchange, 960, 8),
    M(rmq_props, 968, 8),
    M(rmq_fail_ms, 976, 8),
    M(api_conn, 984, 8),
    M(api_settings, 992, 8),
    M(api_exchange, 1000, 8),
    M(api_props, 1008, 8),
    M(api_fail_ms, 1016, 8),
    M(api_reconnect, 1024, 8),
    M(event_conf, 1032, 8),
    M(icap_service, 1040, 16),
    M(icap_preview, 1056, 16),
    M(icap_skip_md5, 1072, 8),
    M(clam_skip_md5, 1080, 8),
    M(uuid, 1088, 16),
    M(wl_ips, 1104, 8),
    M(bt_malicious_skip_hosts, 1112, 8),
    M(ws_hosts, 1120, 8),
    M(wl_hosts, 1128, 8),
    M(wl_urls, 1136, 8),
    M(rprl_urls, 1144, 8),
    M(rprl_skip_urls, 1152, 8),
    M(rprl_lm_urls, 1160, 8),
    M(grpc_module, 1168, 8),
};

#undef C
#undef M

// Walks one record's rows in table order, which must also be ascending offset order. Each field
// must match its agreed offset and size and start at the first 8-byte boundary after the previous
// field's end. A gap wider than padding, an overlap or a swapped pair therefore fails even when
// the literals were edited to match.
void check(Record record, size_t record_size, size_t want_record_size)
{
    // The byte just past the previous field. Starting at 0 forces the first field of each record
    // to offset 0, because (0 + 7) & ~7 is 0.
    size_t end = 0;
    for (const Field &f : fields) {
        // The table holds context rows before configuration rows, so filtering restarts end at 0
        // for each record.
        if (f.record != record) {
            continue;
        }
        // Every expectation failing in this iteration is reported with the field's name.
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.offset, f.want_offset);
        EXPECT_EQ(f.size, f.want_size);
        // nothing between this field and the one before but alignment
        EXPECT_EQ(f.offset, (end + 7) & ~size_t(7));
        // Worked example: magic ends at 4, and (4 + 7) & ~7 gives 8, where pool is expected. The
        // rule assumes every later field is 8-aligned, so a 4-byte field packed right after magic
        // would be expected at 8, not 4.
        end = f.offset + f.size;
    }
    // and nothing after the last
    EXPECT_EQ(record_size, (end + 7) & ~size_t(7));
    // Pins the total as well, so a change that moves the last field and the struct size together
    // still fails against the literal.
    EXPECT_EQ(record_size, want_record_size);
}

TEST(HostRecords, RequestContextLayout)
{
    // 51032 is af_uri at 51016 plus its 16 bytes, already a multiple of 8, so the context has no
    // tail padding.
    check(CTX, sizeof(kwaf_request_ctx_t), 51032);
}

TEST(HostRecords, MainConfigurationLayout)
{
    // 1176 is grpc_module at 1168 plus 8 bytes.
    check(MCF, sizeof(kwaf_main_conf_t), 1176);
}

// The shared codes of both records.
TEST(HostRecords, StatesTypesZones)
{
    // Pairs each named constant with the number host and engine share. The zone codes are distinct
    // powers of two, so each has a bit of its own.
    struct { int value, want; } codes[] = {
        { KWAF_STATE_PASS, 0 }, { KWAF_STATE_SCORE, 1 }, { KWAF_STATE_RULE, 2 },
        { KWAF_STATE_ZEQ, 3 }, { KWAF_STATE_AV, 4 }, { KWAF_STATE_ANALYZER_FAIL, 5 },
        { KWAF_STATE_BANNED, 6 }, { KWAF_STATE_BRUTEFORCE, 7 }, { KWAF_STATE_MALICIOUS, 8 },
        { KWAF_STATE_FLOOD, 9 }, { KWAF_STATE_DDOS, 10 }, { KWAF_STATE_API_FW, 14 },
        { KWAF_STATE_BODY_ERROR, 15 }, { KWAF_STATE_IP_BL, 16 },
        { KWAF_STATE_RESPONSE_RULE, 17 }, { KWAF_STATE_ERL, 100 },
        { KWAF_REQ_GENERIC, 0 }, { KWAF_REQ_WS, 1 }, { KWAF_REQ_LOGGER, 2 }, { KWAF_REQ_GRPC, 3 },
        { KWAF_ZONE_URL, 1 }, { KWAF_ZONE_ARGS, 2 }, { KWAF_ZONE_HEADERS, 4 },
        { KWAF_ZONE_BODY, 8 }, { KWAF_ZONE_METHOD, 16 },
    };
    for (const auto &c : codes) {
        EXPECT_EQ(c.value, c.want);
    }
    // The magic is compared as an unsigned literal, matching the 4-byte magic field at offset 0 of
    // the context.
    EXPECT_EQ(KWAF_CTX_MAGIC, 0x4B574146u);
}

}  // namespace
