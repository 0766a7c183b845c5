#pragma once

// The steps of a channel-driver run, one per script line (see README.md):
//   call CHANNEL METHOD [ARGUMENTS-JSON]
//   listen CHANNEL [ARGUMENTS-JSON]
//   cancel CHANNEL [ARGUMENTS-JSON]
//   close
//   send RAW-LINE
//   sleep MILLISECONDS
//   wait reply [ID]          the answer to call/listen/cancel ID (default: the last one)
//   wait event CHANNEL [N]   N more events on CHANNEL (default 1)
//   wait end CHANNEL         the next end of stream on CHANNEL
//   wait closed              the host closing the connection
// Blank lines and lines starting with # are skipped. Pure parsing, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_foundation/Value.h"

namespace tervane::platform::flutter::driver {

struct Step {
    enum class Kind { Call, Listen, Cancel, Close, Send, Sleep, WaitReply, WaitEvent, WaitEnd, WaitClosed };
    Kind kind = Kind::Call;
    std::string channel;
    std::string method;
    foundation::Value arguments;
    std::string raw;
    // Sleep: milliseconds; WaitReply: the id (0: the last one sent);
    // WaitEvent: how many.
    std::int64_t number = 0;
    // Where the step came from, for messages ("script.txt:3", "-e 2").
    std::string origin;

    bool sendsMessage() const { return kind == Kind::Call || kind == Kind::Listen || kind == Kind::Cancel; }
};

// One line; nothing for a blank or comment line. On a refusal returns false
// and says why in `error`.
bool parseStep(std::string_view text, std::optional<Step>& step, std::string& error);

// Every line of a script; errors are prefixed with "<origin>:<line>: ".
bool parseScript(std::string_view text, std::string_view origin, std::vector<Step>& steps, std::string& error);

// A whole run: "wait reply" without an id needs a message step before it,
// and one with an id needs that many message steps before it.
bool checkSteps(const std::vector<Step>& steps, std::string& error);

}  // namespace tervane::platform::flutter::driver
