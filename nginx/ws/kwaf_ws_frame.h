// RFC 6455 frame readers over raw relay buffers. Pure functions: a pointer to
// the first byte of a frame and the count of bytes available from there; none
// keeps state, logs, or reads past `len`.
#ifndef KWAF_WS_FRAME_H
#define KWAF_WS_FRAME_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

// The bits of a frame's first two bytes (RFC 6455 5.2, RFC 7692 6).
namespace kwaf_ws_bits {
constexpr u_char FIN = 0x80;
constexpr u_char RSV1 = 0x40;
constexpr u_char RSV23 = 0x30;
constexpr u_char OPCODE = 0x0f;
constexpr u_char CONTROL = 0x08;
constexpr u_char MASK = 0x80;
constexpr u_char LEN7 = 0x7f;
constexpr u_char OP_CLOSE = 0x08;
}  // namespace kwaf_ws_bits

extern "C" {

// Largest frame (header + payload) the size readers report. A length field
// above it -- including the 64-bit lengths with the top bit set, which RFC
// 6455 forbids -- reads as KWAF_WS_FRAME_INVALID, so no caller ever adds to,
// allocates for or waits for such a frame.
extern int64_t kwaf_ws_frame_max;

#define KWAF_WS_FRAME_INVALID  (-1)

int64_t kwaf_check_last_frame(const u_char *data, size_t len);
int64_t kwaf_check_control(const u_char *data, size_t len);
int64_t kwaf_check_close(const u_char *data, size_t len);
int kwaf_check_content(const u_char *data, size_t len);
int64_t kwaf_check_masked(const u_char *data, size_t len);
int64_t kwaf_check_compressed(const u_char *data, size_t len);
uint64_t kwaf_ntohll(uint64_t v);

// Frame size (header + payload). 0 when len < 2; the bytes the header needs
// when the length field or masking key is cut short (always more than len,
// so the caller waits for more); KWAF_WS_FRAME_INVALID above kwaf_ws_frame_max.
int64_t kwaf_get_frame_size(size_t len, const u_char *data);
// Payload length; same conventions, except that a cut-short length field
// gives 0.
int64_t kwaf_get_payload_len(size_t len, const u_char *data);

// Copies the payload present in `len` bytes into a NUL-terminated block of
// r->pool and unmasks it; the input is never changed. −1 with an empty
// payload when the header is incomplete or the allocation fails.
int64_t kwaf_parse_frame(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_http_request_t *r);
// the same into `pool`
int64_t kwaf_ws_parse_frame_in(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_pool_t *pool);

// the same into room, a block of the caller's (ngx_alloc'ed; grown when
// too small, start and end kept), where it stays until the next call
int64_t kwaf_ws_parse_frame_to(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room);
// the same, setting *escape as kwaf_ws_unmask_scan tells of the payload
int64_t kwaf_ws_parse_frame_scan(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room, int *escape);
// What kwaf_ws_parse_frame_clean is asked and tells: a payload of at most
// `limit` bytes may come out cleaned as the engine cleans a message
// (kwaf_clean_keyed); done then, with the length kept, and no_u16 when the
// text kept holds no \u00XX escape.
typedef struct {
    size_t limit;
    size_t len;
    unsigned done:1;
    unsigned no_u16:1;
} kwaf_ws_clean_t;
// kwaf_ws_parse_frame_scan for a frame that is a whole message, its
// payload cleaned in the same walk where the engine can (and it holds no
// URL escape); escape and clean may be NULL
int64_t kwaf_ws_parse_frame_clean(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room, int *escape, kwaf_ws_clean_t *clean);
// The same where the frame lies, for a frame of the caller's own: the
// payload is unmasked in place and NUL-terminated (data holds len + 1
// bytes); the header is left as it was. Payload bytes from masked_to on
// are taken as unmasked already (kwaf_ws_held_append put them in so).
int64_t kwaf_ws_unmask_frame(u_char *data, size_t len, size_t masked_to, ngx_str_t *payload);
// A whole message's payload that is unmasked already (a held frame's),
// cleaned into room as kwaf_ws_parse_frame_clean cleans one: true when
// done (payload then points at the cleaned text, its length as it was, and
// clean tells the rest). False when the payload holds a URL escape or the
// pass does not run: payload is left as it was.
bool kwaf_ws_clean_payload(ngx_str_t *payload, ngx_buf_t *room, kwaf_ws_clean_t *clean);

// The header's size once the len bytes at data hold it whole, else 0.
size_t kwaf_ws_header_size(const u_char *data, size_t len);

// Appends n bytes to a frame gathered in a block of its own, of which
// `have` bytes are there: the header's bytes as they are, the payload's
// unmasked. Returns how many of the n went in as they are.
size_t kwaf_ws_held_append(u_char *frame, size_t have, const u_char *src, size_t n);

// dst = src (n bytes) unmasked with the four bytes of key; dst may be src.
// wide: sixty-four bytes at a time where the CPU can (the same result).
void kwaf_ws_unmask(u_char *dst, const u_char *src, size_t n, const u_char *key, int wide);
// The same, telling as well whether dst now holds a URL escape (1 when
// kwaf_url_escape_in would find one there, else 0): learnt in the same walk
// where the CPU can.
int kwaf_ws_unmask_scan(u_char *dst, const u_char *src, size_t n, const u_char *key, int wide);

int64_t kwaf_buf_add(ngx_str_t *s, ngx_buf_t *b);
int64_t kwaf_shift_buf(ngx_buf_t *b, size_t n);
int64_t kwaf_clear_buf(ngx_buf_t *b);

}

#endif
