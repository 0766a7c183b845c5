#pragma once

// A loopback stand-in for the controller, the collector and the IP echo: a
// real HTTP(S) server on 127.0.0.1 (or ::1) that tests start in-process and
// the `controller-peer` program runs standalone.
//
// It answers the wire forms the measurement library sends and expects:
//   POST .../measurement-agents   registration: {"data": {"agent_uuid": ..., "settings": {"urls": {...}}}}
//   POST .../measurements         the control document (kebab-case wire form) from a file
//   GET  .../ip                   {"data": {"ip_address": ..., "ip_version": "IPv4"|"IPv6"}}
//   POST /collector               {"data": {"uuid": ..., "open_data_uuid": ..., "certified_measurement_uuid": ...}}
// and the REST resources the SDK facade calls (history, map, monthly counts,
// news, certified measurements), answered from fixtures under
// testing/fixtures/rest/; the certified measurement of each agent is kept as
// state (open, completed, aborted) from one request to the next.
// Anything else gets a 404 with a JSON body, unless a canned answer is set.
//
// Every request is recorded (method, target as sent, headers in order, body)
// before it is answered, so a test can assert on it even when the answer is
// a fault. Faults are chosen per resource or for all of them.
//
// Threads: the server runs its own pool; every public member may be called
// from any thread. stop() (also run by the destructor) wakes slow answers,
// stops the server and joins its threads; it returns within about a second.
//
// The peer ignores SIGPIPE for the whole process once it starts: on Linux
// Poco and OpenSSL write to sockets without MSG_NOSIGNAL, and a client that
// hangs up in the middle of an answer must not end the test binary.

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/TestCertificates.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace tervane::testing {

class ControllerPeer {
public:
    enum class Resource {
        Registration,
        ControlDocument,
        IpEcho,
        Collector,
        History,               // .../measurement-agents/A/measurements[/M[/details]]
        Map,                   // .../tiles/info, .../tiles/markers
        MeasurementCount,      // .../measurement-agents/A/measurement-count
        News,                  // .../news
        CertifiedMeasurement,  // .../measurement-agents/A/certified-measurement..., past-certified-measurements
        Other
    };

    enum class Fault {
        None,
        ServerErrorHtml,  // 500 with an HTML page
        MalformedJson,    // 200, "application/json", a body cut off in the middle
        WrongTypes,       // 200, valid JSON whose members have the wrong kinds for the resource
        JsonArray,        // 200, a JSON array where an object belongs
        Slow,             // the normal answer after `slowDelay`; cut short by stop()
        DropConnection,   // the request is read, then the connection is closed without an answer
        Reset,            // the connection is reset as soon as the headers are in, the body unread
        NotFoundJson,     // 404 with {"errors": [...]}
        HugeBody,         // 200, a chunked JSON body of `hugeBodyBytes`, no length announced
        HugeLength,       // 200, the same body with its Content-Length announced
        Truncated,        // 200, a Content-Length longer than the body sent, then the connection closed
        StallBody,        // 200, chunked: half the body, a pause of `slowDelay`, then the rest
        Drip,             // 200 with its length announced, then the body one byte per `slowDelay`
    };

    struct Options {
        // Loopback only: "127.0.0.1" (or another 127.x address) or "::1".
        std::string listenAddress = "127.0.0.1";
        std::uint16_t port = 0;  // 0: the system picks one; see port()
        // Set: HTTPS with these files; the client must trust their CA.
        std::optional<TlsIdentity> tls;
        // Host part of the peer's own addresses (baseUrl(), the collector
        // address in documents); empty: the listen address.
        std::string urlHost;
        // Served by POST .../measurements; empty: a document without tasks.
        std::filesystem::path controlDocumentFile;
        // Handed out at registration; empty: a fresh UUID each time.
        std::string agentUuid;
        // The measurement server of the documents' SPEED tasks: what
        // "{{SPEED_SERVER_ADDRESS}}", "{{SPEED_SERVER_PORT}}" and
        // "{{SPEED_SERVER_UDP_PORT}}" are filled in with.
        std::string speedServerAddress = "127.0.0.1";
        std::uint16_t speedServerPort = 0;
        std::uint16_t speedServerUdpPort = 0;
        // The measurement server's key. Set: every SPEED task of a served
        // document gets an access token ("auth_token") signed with it, fresh
        // for each answer. Either way "{{SPEED_TOKEN}}" becomes a fresh token,
        // without a key one signed with an empty key (which only a server
        // without a key takes).
        std::optional<std::string> speedSecret;
        std::chrono::milliseconds slowDelay{3000};
        std::size_t hugeBodyBytes = 40u << 20;
    };

    struct RecordedRequest {
        std::string method;
        std::string target;   // the request target exactly as sent (origin or absolute form)
        std::string version;  // "HTTP/1.1"
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        std::string body;
        std::string clientAddress;  // the peer's view of the client's IP address
        Resource resource = Resource::Other;

        // First value of a header, the name compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
        std::vector<std::string> headerValues(std::string_view name) const;
        // Path and query of the target, also when it was sent in absolute form.
        std::string path() const;
        std::string query() const;
    };

    // What the peer answered; handed to the observer after each answer.
    struct Answer {
        int status = 0;  // 0 when no answer was sent
        Fault fault = Fault::None;
    };

    // Starts serving at once; throws when the socket or the files cannot be had.
    explicit ControllerPeer(Options options);
    ControllerPeer();
    ~ControllerPeer();
    ControllerPeer(const ControllerPeer&) = delete;
    ControllerPeer& operator=(const ControllerPeer&) = delete;

    void stop();

    std::uint16_t port() const { return port_; }
    bool tls() const { return options_.tls.has_value(); }
    // "http://127.0.0.1:PORT", "https://localhost:PORT", "http://[::1]:PORT", ...
    std::string baseUrl() const;
    std::string url(const std::string& path) const { return baseUrl() + path; }
    // The controller address as the library is configured with it.
    std::string controllerUrl() const { return baseUrl(); }
    std::string collectorUrl() const { return baseUrl() + "/collector"; }

    // Faults: a resource's own fault wins over the global one.
    void setFault(Fault fault);
    void setFault(Resource resource, Fault fault);
    void clearFaults();
    void setSlowDelay(std::chrono::milliseconds delay);

    // Replaces the served control document. "{{COLLECTOR_URL}}", "{{PEER_URL}}"
    // and "{{AGENT_UUID}}" (the agent-id of the request) are filled in when it is served.
    void setControlDocumentFile(const std::filesystem::path& file);
    void setControlDocumentText(std::string text);
    // What the IP echo reports in place of the client's address; empty: the client's address.
    void setReportedIpAddress(std::optional<std::string> address);
    // False: a registration that names a known agent gets a new identifier
    // instead of its own back (the controller does not know it).
    void setConfirmKnownAgents(bool confirm);
    // A canned answer for one method and path (path without query), checked
    // before the resources and after the faults.
    void setAnswer(const std::string& method, const std::string& path, int status, std::string body,
                   std::string contentType = "application/json");

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // True once at least `count` requests are recorded; false after `timeout`, which is room for
    // a loaded machine and grows with the tests' time factor (support/TimeFactor.h).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();

    std::vector<std::string> issuedAgentUuids() const;
    // The identifiers of the last collector answer ("uuid", "open_data_uuid",
    // "certified_measurement_uuid"); empty before the first.
    std::map<std::string, std::string> lastCollectorAnswer() const;

    // The certified measurements of one agent (the identifier as it stood in
    // the path), oldest first: the open one last, if one is open.
    struct CertifiedMeasurement {
        std::string uuid;
        std::string state;  // "OPEN", "COMPLETED", "ABORTED"
        int measurementCount = 0;
        bool complaintSent = false;
    };
    std::vector<CertifiedMeasurement> certifiedMeasurements(const std::string& agent) const;

    // Called on the server's thread after each answer (or non-answer).
    void setObserver(std::function<void(const RecordedRequest&, const Answer&)> observer);

    // testing/fixtures/<name> in the source tree.
    static std::filesystem::path fixture(const std::string& name);

    // An access token of the speed-test server in its text form, signed with
    // `key`, for a fresh UUID and the current time (the client library's
    // ZeptToken::from_secret, which the measurement peer checks with).
    static std::string speedToken(const std::string& key);

    static std::optional<Fault> faultFromName(std::string_view name);
    static std::string faultName(Fault fault);
    static std::optional<Resource> resourceFromName(std::string_view name);
    static std::string resourceName(Resource resource);
    static Resource classify(const std::string& method, const std::string& path);

private:
    class Handler;
    class HandlerFactory;
    friend class Handler;

    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    Fault faultFor(Resource resource) const;
    // False when stop() cut the wait short.
    bool waitSlowDelay();
    std::string controlDocumentFor(const RecordedRequest& request) const;
    std::string registrationAnswer(const RecordedRequest& request);
    std::string ipEchoAnswer(const RecordedRequest& request) const;
    std::string collectorAnswer();
    struct RestAnswer {
        int status;
        std::string body;
    };
    // The answer of a resource of the facade (ControllerPeerRest.cpp).
    RestAnswer restAnswer(const RecordedRequest& request);
    RestAnswer certifiedAnswer(const RecordedRequest& request, const std::string& agent, const std::string& operation);
    std::string filledFixture(const std::string& name, const std::map<std::string, std::string>& values) const;
    static std::string readFile(const std::filesystem::path& file);

    Options options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> stopping_{false};
    std::optional<Fault> globalFault_;
    std::map<Resource, Fault> resourceFaults_;
    std::string controlDocument_;
    std::optional<std::string> reportedIp_;
    bool confirmKnownAgents_ = true;
    struct CannedAnswer {
        int status;
        std::string body;
        std::string contentType;
    };
    std::map<std::pair<std::string, std::string>, CannedAnswer> answers_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> issuedAgentUuids_;
    std::map<std::string, std::string> lastCollectorAnswer_;
    std::map<std::string, std::string> restFixtures_;  // read once at start, by file name
    std::map<std::string, std::vector<CertifiedMeasurement>> certified_;
    std::function<void(const RecordedRequest&, const Answer&)> observer_;
};

}  // namespace tervane::testing
