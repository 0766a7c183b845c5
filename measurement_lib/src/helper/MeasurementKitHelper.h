#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

// The measurement that miniooni wrote is no JSON text (or nests deeper than
// MeasurementKitHelper::maxMeasurementDepth).
class MeasurementKitSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs one test of miniooni, the command-line client of the open measurement
// project OONI, and tidies the measurement it writes.
//
// miniooni writes its measurement into a file. Each run gets a folder of its
// own, made with mkdtemp (so only this user can reach it and no other program
// can put a file or a link under the name first), which is removed again on
// every way out of the run.
class MeasurementKitHelper {
public:
    // Deepest nesting of a measurement that stripMeasurement takes in; the
    // report's JSON reader takes less, so nothing that reaches the report is lost.
    static constexpr int maxMeasurementDepth = 64;

    // Runs the test that `type` names ("MKIT_WEB_CONNECTIVITY": web_connectivity)
    // with `input` (none when empty) and returns what the command line printed:
    // miniooni's own standard output followed by its measurement, lines joined
    // without line breaks. CommandLineTimeoutException when `timeout` passed,
    // CommandLineException when miniooni failed (its exit status in the text)
    // or anything else went wrong ("some unknown exception"). Blocks the
    // calling thread for at most about `timeout`; any thread.
    template <class Result = std::string>
    static std::optional<Result> executeMeasurementKitTask(const std::string& type, const std::string& uid,
                                                           std::int64_t timeout, const std::string& input);

    // "ooni_result_<uid>.json", every "/" of the uid written as "_", so that
    // the file lies directly in the folder it is joined to.
    static std::string resultFileName(const std::string& uid);

    // The part of `type` after its first "_" (all of it without one), in lower case.
    static std::string testName(const std::string& type);

    // The measurement without what is large or private and of no use to the
    // report: in "test_keys", the "headers_list" of every request and
    // response, the "body" of every response and the "peer_certificates" of
    // every TLS handshake. Written compactly with the members of every object
    // sorted by name. MeasurementKitSyntaxError for a text that is no JSON;
    // std::exception (nlohmann's type_error) when the top level, or an element
    // of "requests" or "tls_handshakes", is no object.
    static std::string stripMeasurement(const std::string& measurement);

    static Poco::Logger& getLogger();
};

extern template std::optional<std::string> MeasurementKitHelper::executeMeasurementKitTask<std::string>(
    const std::string& type, const std::string& uid, std::int64_t timeout, const std::string& input);

}  // namespace tervane::measurement_library
