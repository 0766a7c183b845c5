/* A C program that uses the library as a user builds against it (installed or
 * in the build tree, through pkg-config or find_package): one speed test
 * against the host and ports of its arguments, the result document on
 * standard output. Exit 0 on success, 1 with the error on standard error. */
#include <stdio.h>
#include <stdlib.h>

#include <zept_client.h>

static unsigned records = 0;
static float last_total = 0.0f;

static void on_progress(const zept_client_measurement_status_t* status) {
    ++records;
    last_total = status->total_progress;
}
static void on_result(const char* json) { printf("%s\n", json); }
static void on_error(const char* message) { fprintf(stderr, "error: %s\n", message); }

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: installed_client HOST TCP_PORT UDP_PORT SECRET\n");
        return 2;
    }
    zept_client_config_t config = {0};
    config.host = argv[1];
    config.tcp_port = (uint16_t)atoi(argv[2]);
    config.udp_port = (uint16_t)atoi(argv[3]);
    config.secret_key = argv[4];
    config.progress_interval_ms = 100;
    config.rtt_tcp_enabled = config.rtt_udp_enabled = config.downlink_enabled = config.uplink_enabled = 1;
    config.rtt_tcp_payload_size = 5;
    config.rtt_tcp_num_pings = 5;
    config.rtt_tcp_delay_ms = 10;
    config.rtt_tcp_timeout_s = 5;
    config.rtt_udp_payload_size = 32;
    config.rtt_udp_num_pings = 20;
    config.rtt_udp_delay_ms = 2;
    config.rtt_udp_timeout_s = 5;
    config.downlink_pretest_duration_s = 1;
    config.downlink_duration_s = 1;
    config.downlink_connections = 4;
    config.uplink_pretest_duration_s = 1;
    config.uplink_duration_s = 1;
    config.uplink_connections = 4;
    zept_client_t* client = NULL;
    if (zept_client_init(&config, &client) != 0) {
        fprintf(stderr, "error: configuration refused\n");
        return 1;
    }
    const int outcome = zept_client_run(client, on_progress, on_result, on_error);
    zept_client_free(client);
    fprintf(stderr, "progress records: %u, last total: %.1f\n", records, last_total);
    return outcome == 0 && records > 0 && last_total == 100.0f ? 0 : 1;
}
