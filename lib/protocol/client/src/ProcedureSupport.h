#pragma once

// Rules of the test procedures that need no I/O.

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/ClientProtocol.h"
#include "shared/ControlEscape.h"

namespace protocol::detail {

// The text of a refusal: the server's description with its control characters written out (it
// ends up on terminals and in logs), or the status when the server gave no description.
inline std::string refusal_text(const zeptproto::GenericResponse& response) {
    if (response.description().empty()) {
        return "server answered " + zeptproto::status_code_diagnostic_name(response.status_code()) +
               " without a description";
    }
    return shared::escape_control(response.description());
}

// The answer to a test request lets the test go on only as a GenericResponse with OK; any
// other status fails it with the refusal's text.
inline shared::Expected<void> check_answer(const zeptproto::Msg& answer) {
    if (!answer.has_generic_response()) {
        return shared::fail(textUnexpectedResponse);
    }
    if (answer.generic_response().status_code() != zeptproto::OK) {
        return shared::fail(refusal_text(answer.generic_response()));
    }
    return {};
}

// After a failed read or write: whether its deadline had passed.
inline bool timed_out(const Deadline& deadline) { return deadline && runtime::Clock::now() >= *deadline; }

// Whether a chunk of `chunksize` takes its payload from inside the shared random data.
inline shared::Expected<void> payload_fits(const RandomData& data, std::uint32_t chunksize) {
    const std::size_t payload = chunk_payload_length(chunksize);
    if (payload > data.bytes.size()) {
        return shared::fail("chunk payload of " + std::to_string(payload) +
                            " bytes does not fit in the shared random data of " + std::to_string(data.bytes.size()) +
                            " bytes");
    }
    return {};
}

// The next pretest pass's chunk count; stays at the largest count instead of wrapping to 0.
constexpr std::uint32_t doubled(std::uint32_t count) {
    return count > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                  : count * 2;
}

}  // namespace protocol::detail
