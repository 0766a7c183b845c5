#pragma once

// Rules of the test procedures that need no I/O.

#include <chrono>
#include <cstddef>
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
inline bool timed_out(const ArmedDeadline& step) { return runtime::Clock::now() >= step.at; }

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

// How many chunks the uplink hands its connection in one write. Gathered writes of many chunks
// cost the client and the server a fraction of the system calls and wake-ups of a write per
// chunk; but the test decides whether a chunk is the last one, and checks the stop condition,
// only between writes. The batch therefore grows while its writes go out in well under a
// millisecond (the socket takes them at once) and shrinks while they take several: on a slow
// link it stays at one chunk, as if there were no batches.
class ChunkBatch {
public:
    static constexpr std::size_t maxChunks = 16;
    static constexpr runtime::Clock::duration growBelow = std::chrono::milliseconds(1);
    static constexpr runtime::Clock::duration shrinkAbove = std::chrono::milliseconds(4);

    std::size_t size() const { return size_; }
    // After a write of size() chunks that took `took`.
    void written(runtime::Clock::duration took) {
        if (took < growBelow && size_ < maxChunks) {
            size_ *= 2;
        } else if (took > shrinkAbove && size_ > 1) {
            size_ /= 2;
        }
    }

private:
    std::size_t size_ = 1;
};

// The next pretest pass's chunk count; stays at the largest count instead of wrapping to 0.
constexpr std::uint32_t doubled(std::uint32_t count) {
    return count > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                  : count * 2;
}

}  // namespace protocol::detail
