// Fixtures for the zone, list and rate-limit tests: nginx slab pools laid on
// page-aligned memory (as nginx lays a shared zone), shm zone records that
// the init callbacks run on, and a request with a client address.
#ifndef KWAF_TEST_ZONES_FIXTURE_H
#define KWAF_TEST_ZONES_FIXTURE_H

#include "test_rules_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// One slab pool on its own aligned block, set up the way nginx sets up a
// shared zone (ngx_init_zone_pool): end, min_shift, mutex, slab init.
struct TestSlab {
    // The block is page-aligned so the slab allocator's page arithmetic lines up as it does in a
    // real shared zone; any failure aborts, since no test can run without the pool.
    explicit TestSlab(size_t size) : size(size)
    {
        if (posix_memalign(&mem, ngx_pagesize, size) != 0) {
            std::abort();
        }
        std::memset(mem, 0, size);
        auto *sp = pool();
        sp->end = static_cast<u_char *>(mem) + size;
        // Chunks start at 2^3 = 8 bytes, which is the smallest size exhaust() asks for.
        sp->min_shift = 3;
        sp->addr = mem;
        // The mutex uses the lock word inside the pool header, as a shared zone's does. It has to
        // exist before exhaust() or any code that locks pool()->mutex.
        if (ngx_shmtx_create(&sp->mutex, &sp->lock, nullptr) != NGX_OK) {
            std::abort();
        }
        ngx_slab_init(sp);
        // The zone record points at the same block, so init callbacks that read zone.shm.addr find
        // this pool.
        std::memset(&zone, 0, sizeof(zone));
        zone.shm.addr = static_cast<u_char *>(mem);
        zone.shm.size = size;
        zone.shm.log = kwaf_test_log_object();
    }
    // The mutex is destroyed before the block that holds it is freed.
    ~TestSlab()
    {
        ngx_shmtx_destroy(&pool()->mutex);
        free(mem);
    }
    // A copy would free the same block twice.
    TestSlab(const TestSlab &) = delete;
    TestSlab &operator=(const TestSlab &) = delete;

    ngx_slab_pool_t *pool() { return static_cast<ngx_slab_pool_t *>(mem); }

    // takes every free page and small chunk so the next allocation fails
    void exhaust()
    {
        ngx_shmtx_lock(&pool()->mutex);
        // Sizes run from 64 pages down by halves to 8 bytes, and each size is taken until it
        // fails, so large runs go before the small chunks that could be carved from them; with
        // 4096-byte pages the first size is 262144.
        for (size_t s = ngx_pagesize * 64; s >= 8; s /= 2) {
            while (ngx_slab_alloc_locked(pool(), s) != nullptr) { /* take it */ }
        }
        ngx_shmtx_unlock(&pool()->mutex);
    }

    void *mem = nullptr;
    size_t size;
    ngx_shm_zone_t zone;
};

// A request with a client address (IPv4 or IPv6 text), server name and local
// port, on the rule fixtures' request.
class ZoneTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        client("192.0.2.10");
        local(8080);
    }

    // Both address forms share one cleared sockaddr_storage, and IPv4 text is tried before IPv6.
    // Text that is neither records a failure, but the test goes on with a zeroed address and
    // socklen left as it was.
    void client(const std::string &text)
    {
        std::memset(&peer, 0, sizeof(peer));
        auto *s4 = reinterpret_cast<struct sockaddr_in *>(&peer);
        auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&peer);
        if (inet_pton(AF_INET, text.c_str(), &s4->sin_addr) == 1) {
            s4->sin_family = AF_INET;
            conn.socklen = sizeof(*s4);
        } else if (inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) == 1) {
            s6->sin6_family = AF_INET6;
            conn.socklen = sizeof(*s6);
        } else {
            ADD_FAILURE() << "bad address " << text;
        }
        // The connection points into this fixture, so the address lives as long as the test.
        conn.sockaddr = reinterpret_cast<struct sockaddr *>(&peer);
        conn.addr_text = str(text);
    }

    void local(unsigned port)
    {
        std::memset(&self, 0, sizeof(self));
        self.sin_family = AF_INET;
        self.sin_port = htons(port);
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conn.local_sockaddr = reinterpret_cast<struct sockaddr *>(&self);
    }

    // The header comes from the test pool and is set only as headers_in.host; it is not added to
    // the header list.
    void host_header(const std::string &v)
    {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_pcalloc(pool, sizeof(ngx_table_elt_t)));
        h->key = str("Host");
        h->value = str(v);
        r.headers_in.host = h;
    }

    static std::vector<u_char> bytes(const std::string &text)
    {
        u_char b[16];
        if (inet_pton(AF_INET, text.c_str(), b) == 1) {
            return std::vector<u_char>(b, b + 4);
        }
        if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
            return std::vector<u_char>(b, b + 16);
        }
        ADD_FAILURE() << "bad address " << text;
        return {};
    }

    static uint32_t v4(const std::string &text)
    {
        uint32_t a = 0;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
        return a;
    }

    // A zero prefix is handled apart because shifting a 32-bit value by 32 is undefined. A prefix
    // of 24 gives 0xffffff00, returned in network order.
    static uint32_t mask4(int bits)
    {
        return htonl(bits == 0 ? 0 : 0xffffffffu << (32 - bits));
    }

    // b is the number of prefix bits left for byte i. For 20 bits, byte 0 has 20 (0xff), byte 1
    // has 12 (0xff), byte 2 has 4 (0xf0), and the rest have 0.
    static void mask6(u_char *m, int bits)
    {
        for (int i = 0; i < 16; i++) {
            int b = bits - i * 8;
            m[i] = b >= 8 ? 0xff : (b <= 0 ? 0 : (u_char) (0xff << (8 - b)));
        }
    }

    // "a.b.c.d/n" or "v6/n" as a network entry (optionally a range to `end`)
    kwaf_ip_entry_t entry(const std::string &cidr, const std::string &host = "",
        uint64_t flag = 0, const std::string &end = "")
    {
        kwaf_ip_entry_t e;
        std::memset(&e, 0, sizeof(e));
        auto slash = cidr.find('/');
        std::string a = cidr.substr(0, slash);
        std::vector<u_char> b = bytes(a);
        // Without a slash the prefix covers the whole address, 32 or 128 bits.
        int bits = slash == std::string::npos ? (int) b.size() * 8 : std::stoi(cidr.substr(slash + 1));
        if (b.size() == 4) {
            e.family = AF_INET;
            e.v4_mask = mask4(bits);
            std::memcpy(&e.v4_addr, b.data(), 4);
            e.v4_addr &= e.v4_mask;
            if (!end.empty()) {
                e.is_range = 1;
                e.v4_end = v4(end);
                e.v4_end_mask = mask4(32);
            }
        } else {
            e.family = AF_INET6;
            mask6(e.v6_mask, bits);
            for (int i = 0; i < 16; i++) {
                e.v6_addr[i] = b[i] & e.v6_mask[i];
            }
            if (!end.empty()) {
                e.is_range = 1;
                std::vector<u_char> eb = bytes(end);
                std::memcpy(e.v6_end, eb.data(), 16);
                mask6(e.v6_end_mask, 128);
            }
        }
        if (!host.empty()) {
            e.has_host = 1;
            e.host = str(host);
        }
        e.flag = flag;
        return e;
    }

    // Entries are copied by value into an array from the test pool; it starts with room for 4 and
    // grows as needed.
    ngx_array_t *ip_list(std::initializer_list<kwaf_ip_entry_t> entries)
    {
        ngx_array_t *a = ngx_array_create(pool, 4, sizeof(kwaf_ip_entry_t));
        for (const auto &e : entries) {
            *static_cast<kwaf_ip_entry_t *>(ngx_array_push(a)) = e;
        }
        return a;
    }

    struct sockaddr_storage peer;
    struct sockaddr_in self;
};

#endif
