#include "peers/ControllerPeer.h"
#include "peers/ControllerPeerRoutes.h"
#include "peers/ListenFailure.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/TimeFactor.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/UUIDGenerator.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef VYL_PEER_FIXTURE_DIR
#error "VYL_PEER_FIXTURE_DIR must name testing/fixtures"
#endif

namespace tervane::testing {

namespace {

// What the peer keeps of a request body; the rest is read and dropped.
constexpr std::size_t maxRecordedBodyBytes = 64u << 20;

// The server's wait for a request's headers, so that a client that connects
// and sends nothing cannot hold stop() for long.
constexpr int requestReadTimeoutSeconds = 3;

// A document in the controller's wire form without tasks.
constexpr const char* emptyControlDocument =
    R"({"capabilities":{"version":"1.0.0","tag":[],"tasks":[]},"agent":{"agent-id":"{{AGENT_UUID}}","group-id":"probe_runner"},)"
    R"("tasks":[],"events":[],"schedules":[],"additional-request-info":{},"additional-response-info":{}})";

constexpr const char* htmlErrorPage =
    "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
    "<body><h1>Internal Server Error</h1><p>The server met an unexpected condition.</p></body></html>\n";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string freshUuid() { return Poco::UUIDGenerator::defaultGenerator().createRandom().toString(); }

// The served text with a fresh token in every SPEED task; a text that is no
// JSON document stays as it is.
std::string withSignedSpeedTokens(const std::string& text, const std::string& key) {
    auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("tasks") || !document["tasks"].is_array()) {
        return text;
    }
    for (auto& task : document["tasks"]) {
        if (!task.is_object() || task.value("name", "") != "SPEED") continue;
        if (!task.contains("option") || !task["option"].is_array()) task["option"] = nlohmann::ordered_json::array();
        bool found = false;
        for (auto& option : task["option"]) {
            if (option.is_object() && option.value("name", "") == "auth_token") {
                option["value"] = ControllerPeer::speedToken(key);
                found = true;
            }
        }
        if (!found) {
            task["option"].push_back(
                {{"name", "auth_token"}, {"value", ControllerPeer::speedToken(key)}, {"measurement-parameters", nullptr}});
        }
    }
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void send(Poco::Net::HTTPServerResponse& response, int status, const std::string& contentType,
          const std::string& body) {
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType(contentType);
    response.sendBuffer(body.data(), body.size());
}

std::string wrongTypesBody(ControllerPeer::Resource resource) {
    switch (resource) {
        case ControllerPeer::Resource::Registration:
            return R"({"data":{"agent_uuid":42,"settings":"none"}})";
        case ControllerPeer::Resource::ControlDocument:
            return R"({"capabilities":"none","tasks":{"name":7},"schedules":3})";
        case ControllerPeer::Resource::IpEcho:
            return R"({"data":{"ip_address":42,"ip_version":["IPv4"]}})";
        case ControllerPeer::Resource::Collector:
            return R"({"data":{"uuid":42,"open_data_uuid":null,"certified_measurement_uuid":false}})";
        case ControllerPeer::Resource::History:
        case ControllerPeer::Resource::News:
            return R"({"data":{"content":"none","total_elements":"two"}})";
        case ControllerPeer::Resource::Map:
            return R"({"data":{"map_types":7,"measurements":{"lat":"north"}}})";
        case ControllerPeer::Resource::MeasurementCount:
            return R"({"data":{"counts":{"year":"2024"}}})";
        case ControllerPeer::Resource::CertifiedMeasurement:
            return R"({"data":{"uuid":42,"state":[],"can_perform":"yes"}})";
        case ControllerPeer::Resource::Other:
            break;
    }
    return R"({"data":"none"})";
}

std::string readBody(std::istream& in) {
    std::string body;
    std::array<char, 65536> block{};
    while (in) {
        in.read(block.data(), block.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        if (body.size() < maxRecordedBodyBytes) {
            body.append(block.data(), std::min(got, maxRecordedBodyBytes - body.size()));
        }
    }
    return body;
}

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------

class ControllerPeer::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(ControllerPeer& peer) : peer_(peer) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        try {
            peer_.handle(request, response);
        } catch (const std::exception&) {
            // A client that went away mid-answer; nothing to tell it.
        }
    }

private:
    ControllerPeer& peer_;
};

class ControllerPeer::HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(ControllerPeer& peer) : peer_(peer) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(peer_);
    }

private:
    ControllerPeer& peer_;
};

// ---------------------------------------------------------------------------

std::optional<std::string> ControllerPeer::RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ControllerPeer::RecordedRequest::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

std::string ControllerPeer::RecordedRequest::path() const {
    std::string_view rest = target;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
        const auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find('?')));
}

std::string ControllerPeer::RecordedRequest::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// ---------------------------------------------------------------------------

ControllerPeer::ControllerPeer() : ControllerPeer(Options{}) {}

ControllerPeer::ControllerPeer(Options options) : options_(std::move(options)) {
    Poco::Net::IPAddress listenIp;
    if (!Poco::Net::IPAddress::tryParse(options_.listenAddress, listenIp) || !listenIp.isLoopback()) {
        throw std::invalid_argument("the peer listens on loopback addresses only, not '" + options_.listenAddress +
                                    "'");
    }
    controlDocument_ = options_.controlDocumentFile.empty() ? std::string(emptyControlDocument)
                                                            : readFile(options_.controlDocumentFile);
    for (const auto& name : controller_peer::restFixtureFiles()) {
        restFixtures_[name] = readFile(fixture("rest/" + name));
    }
    std::signal(SIGPIPE, SIG_IGN);

    const Poco::Net::SocketAddress address(listenIp, options_.port);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    if (options_.tls) {
        Poco::Net::Context::Params params;
        params.certificateFile = options_.tls->certificateFile;
        params.privateKeyFile = options_.tls->privateKeyFile;
        params.verificationMode = Poco::Net::Context::VERIFY_NONE;  // no client certificates
        params.loadDefaultCAs = false;
        Poco::Net::Context::Ptr context;
        try {
            context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
        } catch (const Poco::Exception& error) {
            // what() is only the exception's kind; the file and the reason are in displayText().
            throw std::runtime_error(error.displayText());
        }
        socket = std::make_unique<Poco::Net::SecureServerSocket>(context);
    } else {
        socket = std::make_unique<Poco::Net::ServerSocket>();
    }
    // Poco's binding constructors set SO_REUSEPORT, under which a second peer
    // on the same port would share it and take half the requests.
    try {
        socket->bind(address, true, false);
        socket->listen(64);
    } catch (const Poco::Exception& error) {
        throw ListenFailure("TCP", listenIp.toString(), options_.port,
                            error.code() > 0 ? std::system_category().message(error.code()) : error.message());
    }
    port_ = socket->address().port();

    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);  // one request per connection: nothing idles when stop() comes
    params->setMaxThreads(32);
    params->setMaxQueued(64);
    params->setTimeout(Poco::Timespan(requestReadTimeoutSeconds, 0));
    pool_ = std::make_unique<Poco::ThreadPool>(2, 40, 5);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), *pool_, *socket, params);
    server_->start();
}

ControllerPeer::~ControllerPeer() { stop(); }

void ControllerPeer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    changed_.notify_all();
    // Plain sockets are shut down under running handlers to end them at once;
    // a TLS session must not be touched from a second thread, and its
    // handlers end by themselves once the slow waits are woken.
    server_->stopAll(!tls());
    pool_->joinAll();
    server_.reset();
}

std::string ControllerPeer::baseUrl() const {
    std::string host = options_.urlHost.empty() ? options_.listenAddress : options_.urlHost;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void ControllerPeer::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    globalFault_ = fault;
}

void ControllerPeer::setFault(Resource resource, Fault fault) {
    std::lock_guard lock(mutex_);
    resourceFaults_[resource] = fault;
}

void ControllerPeer::clearFaults() {
    std::lock_guard lock(mutex_);
    globalFault_.reset();
    resourceFaults_.clear();
}

void ControllerPeer::setSlowDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    options_.slowDelay = delay;
}

void ControllerPeer::setControlDocumentFile(const std::filesystem::path& file) {
    std::string text = readFile(file);
    std::lock_guard lock(mutex_);
    controlDocument_ = std::move(text);
}

void ControllerPeer::setControlDocumentText(std::string text) {
    std::lock_guard lock(mutex_);
    controlDocument_ = std::move(text);
}

void ControllerPeer::setReportedIpAddress(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    reportedIp_ = std::move(address);
}

void ControllerPeer::setConfirmKnownAgents(bool confirm) {
    std::lock_guard lock(mutex_);
    confirmKnownAgents_ = confirm;
}

void ControllerPeer::setAnswer(const std::string& method, const std::string& path, int status, std::string body,
                               std::string contentType) {
    std::lock_guard lock(mutex_);
    answers_[{method, path}] = CannedAnswer{status, std::move(body), std::move(contentType)};
}

std::vector<ControllerPeer::RecordedRequest> ControllerPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ControllerPeer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ControllerPeer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return requests_.size() >= count; });
}

void ControllerPeer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<std::string> ControllerPeer::issuedAgentUuids() const {
    std::lock_guard lock(mutex_);
    return issuedAgentUuids_;
}

std::map<std::string, std::string> ControllerPeer::lastCollectorAnswer() const {
    std::lock_guard lock(mutex_);
    return lastCollectorAnswer_;
}

void ControllerPeer::setObserver(std::function<void(const RecordedRequest&, const Answer&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::filesystem::path ControllerPeer::fixture(const std::string& name) {
    return std::filesystem::path(VYL_PEER_FIXTURE_DIR) / name;
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::array<std::pair<ControllerPeer::Fault, const char*>, 14> faultNames = {{
    {ControllerPeer::Fault::None, "none"},
    {ControllerPeer::Fault::ServerErrorHtml, "server-error-html"},
    {ControllerPeer::Fault::MalformedJson, "malformed-json"},
    {ControllerPeer::Fault::WrongTypes, "wrong-types"},
    {ControllerPeer::Fault::JsonArray, "json-array"},
    {ControllerPeer::Fault::Slow, "slow"},
    {ControllerPeer::Fault::DropConnection, "drop"},
    {ControllerPeer::Fault::Reset, "reset"},
    {ControllerPeer::Fault::NotFoundJson, "not-found-json"},
    {ControllerPeer::Fault::HugeBody, "huge-body"},
    {ControllerPeer::Fault::HugeLength, "huge-length"},
    {ControllerPeer::Fault::Truncated, "truncated"},
    {ControllerPeer::Fault::StallBody, "stall-body"},
    {ControllerPeer::Fault::Drip, "drip"},
}};

constexpr std::array<std::pair<ControllerPeer::Resource, const char*>, 10> resourceNames = {{
    {ControllerPeer::Resource::Registration, "registration"},
    {ControllerPeer::Resource::ControlDocument, "measurements"},
    {ControllerPeer::Resource::IpEcho, "ip"},
    {ControllerPeer::Resource::Collector, "collector"},
    {ControllerPeer::Resource::History, "history"},
    {ControllerPeer::Resource::Map, "map"},
    {ControllerPeer::Resource::MeasurementCount, "measurement-count"},
    {ControllerPeer::Resource::News, "news"},
    {ControllerPeer::Resource::CertifiedMeasurement, "certified-measurement"},
    {ControllerPeer::Resource::Other, "other"},
}};

}  // namespace

std::optional<ControllerPeer::Fault> ControllerPeer::faultFromName(std::string_view name) {
    for (const auto& [fault, text] : faultNames) {
        if (name == text) {
            return fault;
        }
    }
    return std::nullopt;
}

std::string ControllerPeer::faultName(Fault fault) {
    for (const auto& [known, text] : faultNames) {
        if (known == fault) {
            return text;
        }
    }
    return "none";
}

std::optional<ControllerPeer::Resource> ControllerPeer::resourceFromName(std::string_view name) {
    for (const auto& [resource, text] : resourceNames) {
        if (name == text) {
            return resource;
        }
    }
    return std::nullopt;
}

std::string ControllerPeer::resourceName(Resource resource) {
    for (const auto& [known, text] : resourceNames) {
        if (known == resource) {
            return text;
        }
    }
    return "other";
}

ControllerPeer::Resource ControllerPeer::classify(const std::string& method, const std::string& path) {
    std::string_view trimmed = path;
    if (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    if (const auto route = controller_peer::restRoute(method, trimmed)) {
        return route->resource;
    }
    // The resource alone, or under "/api/v" and a version number.
    auto isApiResource = [&](std::string_view resource) {
        return controller_peer::withoutApiPrefix(trimmed) == resource;
    };
    if (method == "POST" && isApiResource("/measurement-agents")) {
        return Resource::Registration;
    }
    if (method == "POST" && isApiResource("/measurements")) {
        return Resource::ControlDocument;
    }
    constexpr std::string_view ip = "/ip";
    if (method == "GET" && trimmed.size() >= ip.size() && trimmed.substr(trimmed.size() - ip.size()) == ip) {
        return Resource::IpEcho;
    }
    if (method == "POST" && trimmed == "/collector") {
        return Resource::Collector;
    }
    return Resource::Other;
}

ControllerPeer::Fault ControllerPeer::faultFor(Resource resource) const {
    std::lock_guard lock(mutex_);
    if (const auto own = resourceFaults_.find(resource); own != resourceFaults_.end()) {
        return own->second;
    }
    return globalFault_.value_or(Fault::None);
}

bool ControllerPeer::waitSlowDelay() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, options_.slowDelay, [&] { return stopping_.load(); });
}

std::string ControllerPeer::readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------

void ControllerPeer::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    RecordedRequest record;
    record.method = request.getMethod();
    record.target = request.getURI();
    record.version = request.getVersion();
    for (const auto& [name, value] : request) {
        record.headers.emplace_back(name, value);
    }
    record.clientAddress = request.clientAddress().host().toString();
    record.resource = classify(record.method, record.path());

    const Fault fault = faultFor(record.resource);
    // Without a length or chunking a request has no body (RFC 9112 6.3);
    // Poco's server would otherwise read until the client closes.
    if (fault != Fault::Reset && (request.getChunkedTransferEncoding() || request.hasContentLength())) {
        record.body = readBody(request.stream());
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
    }
    changed_.notify_all();

    Answer answer{0, fault};
    auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    switch (fault) {
        case Fault::Reset:
            socket.setLinger(true, 0);
            socket.close();
            break;
        case Fault::DropConnection:
            socket.shutdown();
            break;
        case Fault::ServerErrorHtml:
            answer.status = 500;
            send(response, 500, "text/html; charset=utf-8", htmlErrorPage);
            break;
        case Fault::MalformedJson:
            answer.status = 200;
            send(response, 200, "application/json", R"({"data": {"ip_address": "127.0.0.1", "agent_uuid": ")");
            break;
        case Fault::WrongTypes:
            answer.status = 200;
            send(response, 200, "application/json", wrongTypesBody(record.resource));
            break;
        case Fault::JsonArray:
            answer.status = 200;
            send(response, 200, "application/json", R"([{"data":{"ip_address":"127.0.0.1"}}])");
            break;
        case Fault::NotFoundJson:
            answer.status = 404;
            send(response, 404, "application/json", R"({"errors":[{"code":404,"message":"not found"}]})");
            break;
        case Fault::HugeBody:
        case Fault::HugeLength: {
            std::size_t total = 0;
            {
                std::lock_guard lock(mutex_);
                total = options_.hugeBodyBytes;
            }
            const std::string prefix = R"({"data":{"ip_address":")";
            const std::string suffix = R"("}})";
            total = std::max(total, prefix.size() + suffix.size());
            answer.status = 200;
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
            response.setContentType("application/json");
            if (fault == Fault::HugeLength) {
                response.setContentLength64(static_cast<Poco::Int64>(total));
            } else {
                response.setChunkedTransferEncoding(true);
            }
            std::ostream& out = response.send();
            out << prefix;
            const std::string block(65536, 'a');
            std::size_t remaining = total - prefix.size() - suffix.size();
            while (remaining > 0 && out && !stopping_) {
                const std::size_t now = std::min(remaining, block.size());
                out.write(block.data(), static_cast<std::streamsize>(now));
                remaining -= now;
            }
            out << suffix;
            out.flush();
            break;
        }
        case Fault::Truncated: {
            const std::string part = R"({"data":{"ip_address":"127.0.0.1","ip_version":)";
            answer.status = 200;
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
            response.setContentType("application/json");
            response.setContentLength64(static_cast<Poco::Int64>(part.size() * 2));
            response.send().write(part.data(), static_cast<std::streamsize>(part.size())).flush();
            socket.shutdown();
            break;
        }
        case Fault::StallBody: {
            answer.status = 200;
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
            response.setContentType("application/json");
            response.setChunkedTransferEncoding(true);
            std::ostream& out = response.send();
            out << R"({"data":{"ip_address":"127.0.0.1",)" << std::flush;
            if (waitSlowDelay()) {
                out << R"("ip_version":"IPv4"}})" << std::flush;
            }
            break;
        }
        case Fault::Drip: {
            // Every single receive of the client ends well within its
            // time-out; only a deadline for the whole exchange cuts it off.
            const std::string body = R"({"data":{"ip_address":"127.0.0.1","ip_version":"IPv4"}})";
            answer.status = 200;
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
            response.setContentType("application/json");
            response.setContentLength64(static_cast<Poco::Int64>(body.size()));
            std::ostream& out = response.send();
            out.flush();
            for (const char byte : body) {
                if (!waitSlowDelay() || !out.put(byte).flush()) {
                    break;
                }
            }
            break;
        }
        case Fault::Slow:
            if (!waitSlowDelay()) {
                break;  // stopped: no answer
            }
            [[fallthrough]];
        case Fault::None: {
            std::optional<CannedAnswer> canned;
            {
                std::lock_guard lock(mutex_);
                if (const auto found = answers_.find({record.method, record.path()}); found != answers_.end()) {
                    canned = found->second;
                }
            }
            if (canned) {
                answer.status = canned->status;
                send(response, canned->status, canned->contentType, canned->body);
                break;
            }
            switch (record.resource) {
                case Resource::Registration:
                    answer.status = 200;
                    send(response, 200, "application/json", registrationAnswer(record));
                    break;
                case Resource::ControlDocument:
                    answer.status = 200;
                    send(response, 200, "application/json", controlDocumentFor(record));
                    break;
                case Resource::IpEcho:
                    answer.status = 200;
                    send(response, 200, "application/json", ipEchoAnswer(record));
                    break;
                case Resource::Collector:
                    answer.status = 200;
                    send(response, 200, "application/json", collectorAnswer());
                    break;
                case Resource::History:
                case Resource::Map:
                case Resource::MeasurementCount:
                case Resource::News:
                case Resource::CertifiedMeasurement: {
                    const RestAnswer rest = restAnswer(record);
                    answer.status = rest.status;
                    send(response, rest.status, "application/json", rest.body);
                    break;
                }
                case Resource::Other:
                    answer.status = 404;
                    send(response, 404, "application/json",
                         jsonText({{"errors", {{{"code", 404}, {"message", "no resource at " + record.path()}}}}}));
                    break;
            }
            break;
        }
    }

    std::function<void(const RecordedRequest&, const Answer&)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        observer(record, answer);
    }
}

std::string ControllerPeer::controlDocumentFor(const RecordedRequest& request) const {
    std::string agentId;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("agent") && body["agent"].is_object()) {
        for (const char* key : {"agent-id", "agent_id"}) {
            if (body["agent"].contains(key) && body["agent"][key].is_string()) {
                agentId = body["agent"][key].get<std::string>();
                break;
            }
        }
    }
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = controlDocument_;
    }
    replaceAll(text, "{{COLLECTOR_URL}}", collectorUrl());
    replaceAll(text, "{{PEER_URL}}", baseUrl());
    replaceAll(text, "{{AGENT_UUID}}", agentId);
    replaceAll(text, "{{SPEED_SERVER_ADDRESS}}", options_.speedServerAddress);
    replaceAll(text, "{{SPEED_SERVER_PORT}}", std::to_string(options_.speedServerPort));
    replaceAll(text, "{{SPEED_SERVER_UDP_PORT}}", std::to_string(options_.speedServerUdpPort));
    if (text.find("{{SPEED_TOKEN}}") != std::string::npos) {
        replaceAll(text, "{{SPEED_TOKEN}}", speedToken(options_.speedSecret.value_or("")));
    }
    if (options_.speedSecret) {
        text = withSignedSpeedTokens(text, *options_.speedSecret);
    }
    return text;
}

std::string ControllerPeer::speedToken(const std::string& key) {
    const auto token = shared::tokenhelper::ZeptToken::from_secret(key);
    if (!token) {
        throw std::runtime_error("cannot sign the speed test's token: " + token.error());
    }
    return token->to_string();
}

std::string ControllerPeer::registrationAnswer(const RecordedRequest& request) {
    std::optional<std::string> named;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("request_info") && body["request_info"].is_object()) {
        const auto& info = body["request_info"];
        if (info.contains("agent_uuid") && info["agent_uuid"].is_string() &&
            !info["agent_uuid"].get<std::string>().empty()) {
            named = info["agent_uuid"].get<std::string>();
        }
    }
    std::string agentUuid;
    {
        std::lock_guard lock(mutex_);
        if (named && confirmKnownAgents_) {
            agentUuid = *named;
        } else {
            agentUuid = options_.agentUuid.empty() ? freshUuid() : options_.agentUuid;
        }
        issuedAgentUuids_.push_back(agentUuid);
    }
    const std::string base = baseUrl();
    nlohmann::json urls = {{"controller_service", base},        {"controller_service_ipv4", base},
                           {"controller_service_ipv6", base},   {"collector_service", collectorUrl()},
                           {"map_service", base},               {"statistic_service", base},
                           {"result_service", base},            {"load_balancing_service", base},
                           {"website", base}};
    return jsonText({{"data", {{"agent_uuid", agentUuid}, {"settings", {{"urls", urls}}}}}});
}

std::string ControllerPeer::ipEchoAnswer(const RecordedRequest& request) const {
    std::string address;
    {
        std::lock_guard lock(mutex_);
        address = reportedIp_.value_or(request.clientAddress);
    }
    Poco::Net::IPAddress parsed;
    const bool v6 = Poco::Net::IPAddress::tryParse(address, parsed)
                        ? parsed.family() == Poco::Net::IPAddress::IPv6
                        : address.find(':') != std::string::npos;
    return jsonText({{"data", {{"ip_address", address}, {"ip_version", v6 ? "IPv6" : "IPv4"}}}});
}

std::string ControllerPeer::collectorAnswer() {
    std::map<std::string, std::string> ids = {
        {"uuid", freshUuid()}, {"open_data_uuid", freshUuid()}, {"certified_measurement_uuid", freshUuid()}};
    {
        std::lock_guard lock(mutex_);
        lastCollectorAnswer_ = ids;
    }
    return jsonText({{"data",
                      {{"uuid", ids["uuid"]},
                       {"open_data_uuid", ids["open_data_uuid"]},
                       {"certified_measurement_uuid", ids["certified_measurement_uuid"]}}}});
}

}  // namespace tervane::testing
