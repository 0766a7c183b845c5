#pragma once

// A stand-in for the speed-test client behind the flat interface, for tests
// of its callers only. It keeps the interface's rules that callers rely on:
// init refuses what the client refuses (null pointers, an empty host, both
// address families excluded, no phase enabled); progress comes on a thread of
// its own, in order, never after run has returned; result and error callbacks
// come on the calling thread, at most one of them; free from another thread
// stops a blocking run (no further record is delivered) and releases the
// client only after the run has left it.
//
// Tests steer it through a script that holds for every run from then on.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zept_client.h"

namespace zept_client_double {

struct Script {
    // Delivered in this order, with this pause before each one.
    std::vector<zept_client_measurement_status_t> progress;
    std::chrono::milliseconds progressGap{0};
    // After the records, keep running until the client is freed.
    bool runUntilStopped = false;
    // Handed to the result callback of a successful run.
    std::string resultJson;
    // Fails every run with this message, through the error callback.
    std::optional<std::string> errorMessage;
    // A token the server refuses, and the server's description of that.
    std::string refusedToken = "refused-token";
    std::string refusalMessage = "server refused the access token: token not valid for this server";
};

// One progress record per phase (pretest, RTT TCP, RTT UDP, downlink, uplink
// pretest, uplink) and a result document with every part.
Script cannedScript();
const char* cannedResultJson();

// The messages of runs that fail before any measuring.
inline constexpr const char* stoppedMessage = "measurement stopped";
inline constexpr const char* invalidTokenMessage = "token contains invalid UUID";
inline constexpr const char* noCredentialsMessage = "neither token nor secret key given";

void setScript(Script script);

// What the client saw: each accepted configuration (texts copied), and counts.
struct RecordedConfig {
    zept_client_config_t record{};
    std::string host;
    std::optional<std::string> token;
    std::optional<std::string> secretKey;
};

struct Observed {
    std::vector<RecordedConfig> configs;
    int refusedInits = 0;
    int runs = 0;
    int frees = 0;
    int stoppedRuns = 0;
    int recordsDelivered = 0;
    // The most runs that were in progress at one time.
    int mostRunsAtOnce = 0;
};

Observed observed();
// Forgets what was observed and puts the canned script back.
void reset();

}  // namespace zept_client_double
