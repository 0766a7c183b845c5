/*
 * The speed-test client's flat interface: three plain functions, two records
 * and three callbacks, usable from C and C++.
 *
 * Calling order: zept_client_init, then zept_client_run (normally once), then
 * zept_client_free exactly once. zept_client_free may also be called from
 * another thread while zept_client_run blocks: it stops the measurement, waits
 * until the run has left the client and only then releases it. The handle is
 * invalid once zept_client_free has returned.
 *
 * Threads: zept_client_run blocks its calling thread for the whole
 * measurement. The progress callback runs on one of the client's worker
 * threads, one record at a time and in order, never after zept_client_run has
 * returned; the result and error callbacks run on the calling thread before
 * zept_client_run returns, and at most one of them is called, at most once.
 * Every pointer handed to a callback is valid only during that call.
 */
#ifndef ZEPT_CLIENT_H
#define ZEPT_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEPT_CLIENT_API __attribute__((visibility("default")))
#else
#define ZEPT_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A flag: any non-zero value means true. */
typedef uint32_t zept_client_flag_t;

/*
 * Settings of one speed test. Every other setting of the client keeps its
 * default (no WebSocket, a UDP receive time-out of 2 s, no overall limit).
 * The record and the texts it points to are read only during
 * zept_client_init; the client keeps copies. Texts are NUL-terminated UTF-8.
 *
 * Zero is no default: a field is taken as it stands. Where zero cannot be
 * met, zept_client_init refuses the record (and logs why); those fields are
 * marked "required" below, for the phases that use them. A phase's fields are
 * read only when the phase is enabled. Start every record zeroed
 * (zept_client_config_t c = {0};) and set what the measurement needs.
 * "recommended" gives the value the measurement library's speed task uses
 * (lib/ffi/README.md lists them all).
 */
typedef struct zept_client_config_t {
    const char* host;   /* required: the server's name or address */
    uint16_t tcp_port;  /* required: the server's TCP port */
    uint16_t udp_port;  /* required with rtt_udp_enabled: the server's UDP port */
    zept_client_flag_t use_tls;                     /* TLS; the chain and the host name are verified */
    zept_client_flag_t skip_certificate_validation; /* with use_tls: accept any certificate (test servers only) */
    uint32_t progress_interval_ms; /* milliseconds between progress records; 0: every record; recommended 200 */
    zept_client_flag_t rtt_tcp_enabled;             /* at least one of the four phases is required */
    zept_client_flag_t rtt_udp_enabled;
    zept_client_flag_t allow_zero_downlink_pretest; /* let downlink_pretest_duration_s be 0 */
    zept_client_flag_t downlink_enabled;
    zept_client_flag_t allow_zero_uplink_pretest;   /* let uplink_pretest_duration_s be 0 */
    zept_client_flag_t uplink_enabled;
    uint32_t rtt_tcp_payload_size; /* required with rtt_tcp_enabled: bytes per TCP ping; recommended 5 */
    uint32_t rtt_tcp_num_pings;    /* required with rtt_tcp_enabled: number of TCP pings; recommended 10 */
    uint32_t rtt_tcp_delay_ms;     /* milliseconds between TCP pings; 0: none; recommended 10 */
    uint32_t rtt_tcp_timeout_s;    /* seconds: time box of the RTT TCP phase, no ping is sent after it;
                                      recommended 10 */
    uint32_t rtt_udp_payload_size; /* required with rtt_udp_enabled: bytes per UDP ping; recommended 32 */
    uint32_t rtt_udp_num_pings;    /* required with rtt_udp_enabled: number of UDP pings; recommended 500 */
    uint32_t rtt_udp_delay_ms;     /* milliseconds between UDP pings; 0: none; recommended 10 */
    uint32_t rtt_udp_timeout_s;    /* seconds: time box of the RTT UDP exchange; recommended 10 */
    uint32_t downlink_pretest_duration_s; /* seconds; required with rtt_tcp_enabled or downlink_enabled,
                                             unless allow_zero_downlink_pretest; recommended 3 */
    uint32_t downlink_duration_s;  /* required with downlink_enabled: seconds of the download test */
    uint8_t downlink_connections;  /* required with rtt_tcp_enabled or downlink_enabled (the downlink
                                      pretest and the TCP pings run over them): parallel connections
                                      (recommended 4); then 3 padding bytes */
    uint32_t uplink_pretest_duration_s; /* seconds; required with uplink_enabled, unless allow_zero_uplink_pretest;
                                           recommended 3 */
    uint32_t uplink_duration_s;    /* required with uplink_enabled: seconds of the upload test */
    uint8_t uplink_connections;    /* required with uplink_enabled: parallel connections (recommended 4);
                                      then 3 padding bytes */
    const char* token;      /* the access token; null: absent. At most one of token and secret_key;
                               with neither, the token is signed with an empty key */
    const char* secret_key; /* the key the client signs its own access token with; null: absent */
    zept_client_flag_t ipv4_only; /* connect over IPv4 only; not together with ipv6_only */
    zept_client_flag_t ipv6_only; /* connect over IPv6 only */
} zept_client_config_t;

/* Phases of a measurement, as zept_client_measurement_status_t.phase carries them. */
enum {
    ZEPT_CLIENT_PHASE_INIT = 0,
    ZEPT_CLIENT_PHASE_DOWNLINK_PRETEST = 1,
    ZEPT_CLIENT_PHASE_RTT_TCP = 2,
    ZEPT_CLIENT_PHASE_RTT_UDP = 3,
    ZEPT_CLIENT_PHASE_DOWNLINK_TEST = 4,
    ZEPT_CLIENT_PHASE_UPLINK_PRETEST = 5,
    ZEPT_CLIENT_PHASE_UPLINK_TEST = 6
};

/*
 * One progress record. Progress is in percent. A record carries a measured
 * value only where its field below says so; everywhere else the field is 0
 * (the record has no presence flags, so a measured 0 reads the same). A value
 * is not repeated in later records: a caller that shows it after its phase
 * keeps it itself. A phase that fails makes no closing record; a run in which
 * a phase failed or was skipped ends with a record of its last phase at 100,
 * total 100, that carries no value. The result document holds every figure.
 */
typedef struct zept_client_measurement_status_t {
    uint32_t phase;        /* one of ZEPT_CLIENT_PHASE_* */
    float phase_progress;  /* percent of the current phase, 0 to 100 */
    float total_progress;  /* percent of the whole measurement, 0 to 100 */
    /* 4 padding bytes */
    /* nanoseconds: mean round-trip time of the TCP pings, only in the record the
       RTT TCP phase makes when it completes (at 100; its ping reports may reach
       100 before it), the result's "rtt_tcp" "rtt_avg_ns"; 0 in every other
       record */
    uint64_t rtt_tcp_avg_ns;
    /* always 0 in this client: the UDP figures are in the result's "rtt_udp" */
    uint64_t rtt_udp_avg_ns;
    /* bits per second, only in records of the downlink test: while it runs, the
       sum of each connection's mean rate since its start (a connection that has
       run less than a second adds 0); in the record that closes the test (at
       100) the result's "dl" "bps"; 0 in its first record (0 %) and in the
       records of every other phase */
    float downlink_bps;
    /* the same for the uplink test ("ul" "bps") */
    float uplink_bps;
} zept_client_measurement_status_t;

/* The opaque client handle. */
typedef struct zept_client_t zept_client_t;

/* May be null: no progress is reported. */
typedef void (*zept_client_progress_callback_t)(const zept_client_measurement_status_t* status);
/*
 * The result document, compact JSON. Must not be null. lib/ffi/README.md
 * shows a whole one (a test holds a real run to it). Its members, each absent
 * when its phase was not enabled, failed or gave no result; every time is in
 * nanoseconds, every count and figure an integer but "packet_loss":
 *   "rtt_tcp"  the TCP pings, their figures directly in the member: phase
 *              start and duration, "num_requested" and "num_sent" (pings
 *              accounted for), "rtt_min_ns" ... "rtt_var_ns" and
 *              "jitter_min_ns" ... "jitter_var_ns" (minimum, maximum, mean,
 *              median, standard deviation, variance), "connection_stream_info"
 *              (the connection's end points as client and server see them)
 *              and "rtts" (each ping's sending time and round-trip time);
 *   "rtt_udp"  the UDP pings: the same figures without end points,
 *              "packet_loss" (a fraction, 0 to 1), "num_lost",
 *              "num_out_of_order" and "rtts" (per ping its times and "i", the
 *              position its answer arrived at; "o": true when out of order; a
 *              lost ping is {"l":true} alone);
 *   "dl", "ul" the download and the upload: phase start and duration,
 *              "pretest_duration_ns", "bytes" over all connections, "bps"
 *              (bits per second), "raw_data" (per connection number, samples
 *              of time and bytes so far) and "connection_stream_info";
 *   "errors"   only when a phase failed: an object from the phase's key
 *              ("dl_pretest", "rtt_tcp", "rtt_udp", "dl", "ul_pretest", "ul")
 *              to its error text; a UDP series that no ping answered is a
 *              failed phase too ("rtt_udp": "no ping answered", and no
 *              "rtt_udp" member), and so is a phase left out after its
 *              pretest failed ("ul": "not run: the upload pretest failed";
 *              "rtt_tcp" and "dl" after the download pretest). Every enabled
 *              phase without its member is named. A failed phase does not fail the run; a
 *              caller that needs every phase checks for its member.
 */
typedef void (*zept_client_result_callback_t)(const char* result_json);
/* The error message of a failed measurement. Must not be null. */
typedef void (*zept_client_error_callback_t)(const char* error_message);

/*
 * Creates a client: 0 and the new handle stored through `out`, or -1 with
 * `*out` untouched (null pointers, a host or text that is not UTF-8, a
 * configuration the client refuses). The reason of a -1 is logged at warning
 * level: through the client's log sink when its owner attached one, else as
 * one line on standard error ("zept_client_init refused the configuration:
 * REASON").
 */
ZEPT_CLIENT_API int32_t zept_client_init(const zept_client_config_t* config, zept_client_t** out);

/*
 * Runs one complete measurement on the calling thread: 0 after the result
 * callback; -1 after the error callback, or without any callback for a null
 * handle or a message or document that cannot be passed as a text.
 */
ZEPT_CLIENT_API int32_t zept_client_run(zept_client_t* client, zept_client_progress_callback_t progress,
                                        zept_client_result_callback_t result, zept_client_error_callback_t error);

/* Stops a running measurement, waits for it to end and releases the client. Null does nothing. */
ZEPT_CLIENT_API void zept_client_free(zept_client_t* client);

#ifdef __cplusplus
}
#endif

/* The record layouts are part of the interface (64-bit platforms: natural alignment, little-endian). */
#ifdef __cplusplus
#define ZEPT_CLIENT_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define ZEPT_CLIENT_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define ZEPT_CLIENT_ASSERT_OFFSET(record, field, offset) \
    ZEPT_CLIENT_STATIC_ASSERT(offsetof(record, field) == (offset), #record "." #field " at " #offset)

ZEPT_CLIENT_STATIC_ASSERT(sizeof(zept_client_config_t) == 128, "zept_client_config_t is 128 bytes");
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, host, 0x00);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, tcp_port, 0x08);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, udp_port, 0x0A);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, use_tls, 0x0C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, skip_certificate_validation, 0x10);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, progress_interval_ms, 0x14);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_tcp_enabled, 0x18);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_udp_enabled, 0x1C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, allow_zero_downlink_pretest, 0x20);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, downlink_enabled, 0x24);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, allow_zero_uplink_pretest, 0x28);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, uplink_enabled, 0x2C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_tcp_payload_size, 0x30);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_tcp_num_pings, 0x34);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_tcp_delay_ms, 0x38);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_tcp_timeout_s, 0x3C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_udp_payload_size, 0x40);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_udp_num_pings, 0x44);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_udp_delay_ms, 0x48);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, rtt_udp_timeout_s, 0x4C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, downlink_pretest_duration_s, 0x50);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, downlink_duration_s, 0x54);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, downlink_connections, 0x58);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, uplink_pretest_duration_s, 0x5C);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, uplink_duration_s, 0x60);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, uplink_connections, 0x64);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, token, 0x68);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, secret_key, 0x70);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, ipv4_only, 0x78);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_config_t, ipv6_only, 0x7C);

ZEPT_CLIENT_STATIC_ASSERT(sizeof(zept_client_measurement_status_t) == 40, "zept_client_measurement_status_t is 40 bytes");
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, phase, 0x00);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, phase_progress, 0x04);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, total_progress, 0x08);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, rtt_tcp_avg_ns, 0x10);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, rtt_udp_avg_ns, 0x18);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, downlink_bps, 0x20);
ZEPT_CLIENT_ASSERT_OFFSET(zept_client_measurement_status_t, uplink_bps, 0x24);

#undef ZEPT_CLIENT_ASSERT_OFFSET
#endif

#undef ZEPT_CLIENT_STATIC_ASSERT

#endif /* ZEPT_CLIENT_H */
