#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "dto/ApiRequest.h"
#include "dto/RegistrationRequest.h"
#include "dto/RegistrationResponse.h"
#include "helper/BoardIdBasicAuthProvider.h"
#include "helper/BoostJsonHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/SentryHelper.h"
#include "helper/UuidVerificationHelper.h"
#include "json/IdentityJson.h"
#include "peers/ControllerPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/HttpConnectionService.h"
#include "service/RequestCreationService.h"
#include "support/RecordingChannel.h"
#include "support/TempDir.h"

namespace tervane::measurement_library {
namespace {

using testing::ControllerPeer;
using testing::ScopedLogCapture;
using testing::TempDir;

const auto* const trustedCertificates = ::testing::AddGlobalTestEnvironment(new testing::TrustedTestCertificates);

using RegistrationAnswer = std::unique_ptr<ApiResponse<RegistrationResponse>>;

constexpr const char* knownUuid = "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";
constexpr const char* otherUuid = "9A8B7C6D-5E4F-4321-8765-0FEDCBA98765";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) {
        keys.emplace_back(member.key());
    }
    return keys;
}

// Points the process-wide controller client at a peer for one test and leaves
// it without credentials afterwards.
class ControllerClientFor {
public:
    explicit ControllerClientFor(const ControllerPeer& peer,
                                 std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials = nullptr) {
        HttpConnectionService::get().configure(peer.controllerUrl(), peer.collectorUrl(), std::move(credentials));
    }
    ~ControllerClientFor() { HttpConnectionService::get().configure("", "", nullptr); }
    ControllerClientFor(const ControllerClientFor&) = delete;
    ControllerClientFor& operator=(const ControllerClientFor&) = delete;
};

// ---------------------------------------------------------------------------
// Registration request and answer

TEST(RegistrationJson, RequestAcceptsTheTermsAndNeverCarriesTheGroupName) {
    RequestCreationService& service = RequestCreationService::get();
    const std::vector<std::optional<std::string>> agentUuids = {std::nullopt, knownUuid};
    for (const std::optional<std::string>& agentUuid : agentUuids) {
        SCOPED_TRACE(agentUuid.value_or("no agent uuid"));
        auto request = service.createRegistrationRequest({agentUuid, std::nullopt});
        request->data.groupName = "lab-group";
        const std::string text = BoostJsonHelper::print(*request);
        const boost::json::value json = BoostJsonHelper::parse(text);

        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(keysOf(json.as_object()), (std::vector<std::string>{"data", "request_info"}));
        const boost::json::object& data = json.at("data").as_object();
        EXPECT_EQ(keysOf(data), (std::vector<std::string>{"deserialize_type", "terms_and_conditions_accepted",
                                                          "terms_and_conditions_accepted_version"}));
        EXPECT_EQ(data.at("deserialize_type"),
                  "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.registration.RegistrationRequest");
        EXPECT_EQ(data.at("terms_and_conditions_accepted"), true);
        EXPECT_NE(text.find(R"("terms_and_conditions_accepted_version":1})"), std::string::npos);

        const boost::json::object& info = json.at("request_info").as_object();
        EXPECT_EQ(info.at("agent_type"), "DESKTOP");
        EXPECT_EQ(info.at("boardid"), ProbeHelper::getBoardId().c_str());
        if (agentUuid) {
            EXPECT_EQ(info.at("agent_uuid"), knownUuid);
        } else {
            EXPECT_FALSE(info.contains("agent_uuid"));
        }
    }
}

TEST(RegistrationJson, ANewRequestHasAcceptedNothing) {
    const ApiRequest<RegistrationRequest> request{};
    EXPECT_EQ(BoostJsonHelper::print(request),
              R"({"data":{"deserialize_type":"tervane.varlo.shared.vorka.collector.api.v1.dto.agent.registration.)"
              R"(RegistrationRequest","terms_and_conditions_accepted":false,)"
              R"("terms_and_conditions_accepted_version":0},"request_info":{"anonymous_mode":false}})");
}

struct AnswerCase {
    const char* name;
    std::string answer;
    std::string agentUuid;
    std::optional<std::string> collector;
    std::optional<std::string> website;
};

TEST(RegistrationJson, AnswersAreReadFromDataOnly) {
    const std::vector<AnswerCase> cases = {
        {"full answer",
         R"({"data":{"agent_uuid":"a-1","settings":{"urls":{"controller_service":"https://c",)"
         R"("collector_service":"https://c/result","website":"https://w"}}},"errors":[]})",
         "a-1", "https://c/result", "https://w"},
        {"no data", R"({"errors":[{"message":"nope"}]})", "", std::nullopt, std::nullopt},
        {"no settings", R"({"data":{"agent_uuid":"a-2"}})", "a-2", std::nullopt, std::nullopt},
        {"settings without urls", R"({"data":{"agent_uuid":"a-3","settings":{}}})", "a-3", std::nullopt, std::nullopt},
        {"addresses that are null or no text",
         R"({"data":{"settings":{"urls":{"collector_service":null,"website":7}}}})", "", std::nullopt, std::nullopt},
        {"unknown members", R"({"data":{"agent_uuid":"a-4","extra":{"x":1}},"meta":true})", "a-4", std::nullopt,
         std::nullopt},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = BoostJsonHelper::parseToStruct<RegistrationAnswer>(c.answer);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->data.agent_uuid, c.agentUuid);
        EXPECT_EQ(response->data.settings.urls.collector_service, c.collector);
        EXPECT_EQ(response->data.settings.urls.website, c.website);
        EXPECT_FALSE(response->data.settings.urls.map_service);
    }
}

TEST(RegistrationJson, AnswersOfTheWrongShapeAreErrors) {
    for (const char* answer : {R"([{"data":{}}])", R"({"data":[]})", R"({"data":{"agent_uuid":5}})",
                               R"({"data":{"settings":"none"}})", R"({"data":{"settings":{"urls":[]}}})"}) {
        SCOPED_TRACE(answer);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<RegistrationAnswer>(answer), boost::system::system_error);
    }
}

// ---------------------------------------------------------------------------
// Agent identifiers from outside

TEST(AgentUuid, OnlyUuidTextIsAnAgentIdentifier) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"lower case", knownUuid, knownUuid},
        {"upper case kept as it is", otherUuid, otherUuid},
        {"file with a line break", std::string(knownUuid) + "\n", knownUuid},
        {"file with CRLF and blanks", std::string("  \t") + knownUuid + " \r\n", knownUuid},
        {"empty", "", std::nullopt},
        {"only white space", " \n\t", std::nullopt},
        {"one digit short", "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f6", std::nullopt},
        {"one digit too many", "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f600", std::nullopt},
        {"no dashes", "2f1c4e0a7b3d4c599a8e1d2c3b4a5f60", std::nullopt},
        {"dash in the wrong place", "2f1c4e0a7-b3d-4c59-9a8e-1d2c3b4a5f60", std::nullopt},
        {"not hexadecimal", "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5fzz", std::nullopt},
        {"two identifiers", std::string(knownUuid) + "\n" + knownUuid, std::nullopt},
        {"white space inside", "2f1c4e0a-7b3d-4c59 9a8e-1d2c3b4a5f60", std::nullopt},
        {"path", "../../etc/passwd", std::nullopt},
        {"URL pieces", std::string(knownUuid) + "/../x?y=1", std::nullopt},
        {"JSON breaking quote", std::string(knownUuid) + "\"", std::nullopt},
        {"NUL inside", std::string(knownUuid).insert(8, 1, '\0'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UuidVerificationHelper::normalizeAgentUuid(c.text), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Registration and verification against the controller peer

TEST(AgentVerification, AConfirmedIdentifierIsAskedForOnlyOnce) {
    ControllerPeer peer;
    ControllerClientFor client(peer);
    ScopedLogCapture log("UuidVerificationHelper");
    const std::string uuid = "3c0e9a56-1111-4aaa-8bbb-000000000001";

    EXPECT_TRUE(UuidVerificationHelper::get().isKnownAgentUuid(uuid));
    EXPECT_TRUE(UuidVerificationHelper::get().isKnownAgentUuid(uuid));

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path(), "/api/v1/measurement-agents");
    const boost::json::value body = BoostJsonHelper::parse(requests[0].body);
    EXPECT_EQ(body.at("request_info").at("agent_uuid"), uuid.c_str());
    EXPECT_EQ(body.at("data").at("terms_and_conditions_accepted"), true);
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "agent uuid: " + uuid + " is valid."));
    EXPECT_TRUE(
        log->has(Poco::Message::PRIO_INFORMATION, "agent uuid: " + uuid + " found in previously verified set."));
}

TEST(AgentVerification, AnIdentifierTheControllerDoesNotKnowStaysUnverified) {
    ControllerPeer peer;
    peer.setConfirmKnownAgents(false);
    ControllerClientFor client(peer);
    ScopedLogCapture log("UuidVerificationHelper");
    const std::string uuid = "3c0e9a56-1111-4aaa-8bbb-000000000002";

    EXPECT_FALSE(UuidVerificationHelper::get().isKnownAgentUuid(uuid));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "agent uuid: " + uuid + " is invalid."));
    // Not remembered: the next check asks again.
    EXPECT_FALSE(UuidVerificationHelper::get().isKnownAgentUuid(uuid));
    EXPECT_EQ(peer.requestCount(), 2u);
}

TEST(AgentVerification, AnIdentifierThatIsNoUuidIsNeverSent) {
    ControllerPeer peer;
    ControllerClientFor client(peer);
    for (const char* text : {"", "not-a-uuid", "../agent"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UuidVerificationHelper::get().isKnownAgentUuid(text));
    }
    EXPECT_EQ(peer.requestCount(), 0u);
}

TEST(AgentVerification, FaultyAnswersVerifyNothingAndHandOutNothing) {
    const std::vector<ControllerPeer::Fault> faults = {
        ControllerPeer::Fault::ServerErrorHtml, ControllerPeer::Fault::MalformedJson,
        ControllerPeer::Fault::WrongTypes,      ControllerPeer::Fault::JsonArray,
        ControllerPeer::Fault::DropConnection,  ControllerPeer::Fault::Reset,
        ControllerPeer::Fault::NotFoundJson,
    };
    ControllerPeer peer;
    ControllerClientFor client(peer);
    for (const ControllerPeer::Fault fault : faults) {
        SCOPED_TRACE(ControllerPeer::faultName(fault));
        peer.setFault(ControllerPeer::Resource::Registration, fault);
        EXPECT_FALSE(UuidVerificationHelper::get().isKnownAgentUuid("3c0e9a56-1111-4aaa-8bbb-000000000003"));
        EXPECT_EQ(UuidVerificationHelper::get().fetchNewAgentUuid(), "");
    }
}

TEST(AgentVerification, WithoutAControllerNothingIsKnownOrStored) {
    std::uint16_t unusedPort = 0;
    {
        ControllerPeer closed;
        unusedPort = closed.port();
    }
    HttpConnectionService::get().configure("http://127.0.0.1:" + std::to_string(unusedPort), "", nullptr);
    RunnerConfiguration configuration;
    const auto started = std::chrono::steady_clock::now();

    EXPECT_FALSE(UuidVerificationHelper::get().isKnownAgentUuid("3c0e9a56-1111-4aaa-8bbb-000000000004"));
    const std::string fetched = UuidVerificationHelper::get().fetchNewAgentUuid();
    EXPECT_EQ(fetched, "");
    EXPECT_FALSE(UuidVerificationHelper::get().storeAgentUuid(fetched, configuration, ""));
    EXPECT_EQ(configuration.agentUuid, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    HttpConnectionService::get().configure("", "", nullptr);
}

TEST(AgentRegistration, ANewIdentifierIsAskedForWithAnEmptyOne) {
    ControllerPeer::Options options;
    options.agentUuid = "7d5e3f10-2222-4bbb-9ccc-000000000005";
    ControllerPeer peer(options);
    ControllerClientFor client(peer);

    EXPECT_EQ(UuidVerificationHelper::get().fetchNewAgentUuid(), options.agentUuid);

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const boost::json::value body = BoostJsonHelper::parse(requests[0].body);
    // Present and empty, not left out.
    EXPECT_EQ(body.at("request_info").at("agent_uuid"), "");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(AgentRegistration, WorksOverTls) {
    ControllerPeer::Options options;
    options.tls = testing::TrustedTestCertificates::certificates().server();
    options.urlHost = "localhost";
    ControllerPeer peer(options);
    ControllerClientFor client(peer);

    const std::string fetched = UuidVerificationHelper::get().fetchNewAgentUuid();
    EXPECT_EQ(std::vector<std::string>{fetched}, peer.issuedAgentUuids());
    EXPECT_TRUE(UuidVerificationHelper::normalizeAgentUuid(fetched));
}

TEST(AgentRegistration, AnIdentifierFromTheControllerThatIsNoUuidIsRefused) {
    const std::vector<std::string> handedOut = {"../../etc/agent", "abc", "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60/x",
                                                "a\nb"};
    ControllerPeer peer;
    ControllerClientFor client(peer);
    ScopedLogCapture log("UuidVerificationHelper");
    for (const std::string& agentUuid : handedOut) {
        SCOPED_TRACE(agentUuid);
        boost::json::object answer;
        answer["data"] = {{"agent_uuid", agentUuid}};
        peer.setAnswer("POST", "/api/v1/measurement-agents", 200, boost::json::serialize(answer));
        EXPECT_EQ(UuidVerificationHelper::get().fetchNewAgentUuid(), "");
    }
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "refused the agent uuid from the controller: it is no UUID."));

    // A trimmed UUID is taken.
    peer.setAnswer("POST", "/api/v1/measurement-agents", 200,
                   std::string(R"({"data":{"agent_uuid":" )") + knownUuid + R"(\n"}})");
    EXPECT_EQ(UuidVerificationHelper::get().fetchNewAgentUuid(), knownUuid);
}

// ---------------------------------------------------------------------------
// Storing the identifier

TEST(AgentUuidStore, TheIdentifierGoesWhereTheRunKeepsIt) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.agentUuidFile = (dir / "agent_uuid").string();
    configuration.lmapControlDtoFile = (dir / "control.json").string();
    const auto runnerFile = dir / "runner.yaml";
    writeFile(configuration.agentUuidFile, "old\n");
    writeFile(runnerFile, "controllerUrl: https://c\nagentUuid: old-id_1\nlogReport: true\n");
    writeFile(configuration.lmapControlDtoFile,
              R"({"agent":{"agent_id":"old-1","group_id":"g"},"other":{"agent_id": "old-2"}})");

    EXPECT_TRUE(UuidVerificationHelper::get().storeAgentUuid(knownUuid, configuration, runnerFile.string()));

    EXPECT_EQ(configuration.agentUuid, knownUuid);
    EXPECT_EQ(SentryHelper::context().agentUuid, knownUuid);
    EXPECT_FALSE(SentryHelper::context().options);
    EXPECT_EQ(readFile(configuration.agentUuidFile), knownUuid);
    EXPECT_EQ(readFile(runnerFile),
              std::string("controllerUrl: https://c\nagentUuid: ") + knownUuid + "\nlogReport: true\n");
    EXPECT_EQ(readFile(configuration.lmapControlDtoFile),
              std::string(R"({"agent":{"agent_id":")") + knownUuid + R"(","group_id":"g"},"other":{"agent_id":")" +
                  knownUuid + R"("}})");
}

TEST(AgentUuidStore, TheRunConfigurationFileIsEditedAsText) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // "NEW" stands for the stored identifier
    };
    const std::vector<Case> cases = {
        {"plain", "agentUuid: old-1\n", "agentUuid: NEW\n"},
        {"a dot ends the old value", "agentUuid: old.rest\n", "agentUuid: NEW.rest\n"},
        {"every line", "agentUuid: a\nx: 1\nagentUuid: b", "agentUuid: NEW\nx: 1\nagentUuid: NEW"},
        {"no blank is no match", "agentUuid:old\n", "agentUuid:old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunnerConfiguration configuration;
        const auto file = dir / "file";
        writeFile(file, c.before);
        UuidVerificationHelper::get().storeAgentUuid(otherUuid, configuration, file.string());
        std::string expected = c.after;
        for (auto at = expected.find("NEW"); at != std::string::npos; at = expected.find("NEW", at)) {
            expected.replace(at, 3, otherUuid);
        }
        EXPECT_EQ(readFile(file), expected);
    }
}

// The control-document file is JSON: read and written as such, whatever its
// spacing, with every other member keeping its value.
TEST(AgentUuidStore, TheControlDocumentFileIsRewrittenAsJson) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // "NEW" stands for the stored identifier
        bool written;
    };
    const std::vector<Case> cases = {
        {"no blank", R"({"agent_id":"old"})", R"({"agent_id":"NEW"})", true},
        {"the controller's wire form", R"({"agent":{"agent-id":"old","group-id":"g"}})",
         R"({"agent":{"agent-id":"NEW","group-id":"g"}})", true},
        {"two blanks", R"({"agent_id":  "old"})", R"({"agent_id":"NEW"})", true},
        {"line break and a dot in the old value", "{\"agent_id\":\n\"old.1\"}", R"({"agent_id":"NEW"})", true},
        {"empty old value", R"({"agent_id":""})", R"({"agent_id":"NEW"})", true},
        {"every other member kept",
         R"({"capabilities":{"version":"1.0.0","tasks":[]},"agent":{"agent_id":"old","group_id":"g"},)"
         R"("tasks":[{"name":"SPEED","option":[{"name":"server_port","value":"443"}]}],"n":-3,"flag":false,"x":null})",
         R"({"capabilities":{"version":"1.0.0","tasks":[]},"agent":{"agent_id":"NEW","group_id":"g"},)"
         R"("tasks":[{"name":"SPEED","option":[{"name":"server_port","value":"443"}]}],"n":-3,"flag":false,"x":null})",
         true},
        {"comments and trailing commas", "{\"agent_id\": \"old\", /* a comment */ \"list\": [1, 2,],}",
         R"({"agent_id":"NEW","list":[1,2]})", true},
        {"the member's text inside a value stays", R"({"note":"\"agent_id\": \"old\"","agent_id":"old"})",
         R"({"note":"\"agent_id\": \"old\"","agent_id":"NEW"})", true},
        {"a member that holds no text stays", R"({"agent_id": 5})", R"({"agent_id": 5})", false},
        {"no such member: left byte for byte", "{ \"agent\" : {} }\n", "{ \"agent\" : {} }\n", false},
        {"no JSON: left as it is", "agent_id: old\n", "agent_id: old\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunnerConfiguration configuration;
        configuration.lmapControlDtoFile = (dir / "control.json").string();
        writeFile(configuration.lmapControlDtoFile, c.before);
        EXPECT_EQ(UuidVerificationHelper::get().storeAgentUuid(otherUuid, configuration, ""), c.written);
        std::string expected = c.after;
        for (auto at = expected.find("NEW"); at != std::string::npos; at = expected.find("NEW", at)) {
            expected.replace(at, 3, otherUuid);
        }
        EXPECT_EQ(readFile(configuration.lmapControlDtoFile), expected);
    }
}

TEST(AgentUuidStore, RefusesWhatIsNoIdentifierAndLeavesEverythingAlone) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.agentUuid = "previous";
    configuration.agentUuidFile = (dir / "agent_uuid").string();
    writeFile(configuration.agentUuidFile, "previous");
    for (const char* text : {"", "x\"}", "$0", "../x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UuidVerificationHelper::get().storeAgentUuid(text, configuration, ""));
        EXPECT_EQ(configuration.agentUuid, "previous");
        EXPECT_EQ(readFile(configuration.agentUuidFile), "previous");
    }
}

TEST(AgentUuidStore, AFileThatReadsAsEmptyIsNotWritten) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.lmapControlDtoFile = (dir / "missing.json").string();
    const auto runnerFile = dir / "missing.yaml";

    EXPECT_FALSE(UuidVerificationHelper::get().storeAgentUuid(knownUuid, configuration, runnerFile.string()));
    EXPECT_EQ(configuration.agentUuid, knownUuid);
    EXPECT_FALSE(std::filesystem::exists(configuration.lmapControlDtoFile));
    EXPECT_FALSE(std::filesystem::exists(runnerFile));
}

TEST(AgentUuidStore, AnAgentUuidFileInAMissingDirectoryReportsNothingWritten) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.agentUuidFile = (dir / "no-such-dir" / "agent_uuid").string();
    EXPECT_FALSE(UuidVerificationHelper::get().storeAgentUuid(knownUuid, configuration, ""));
    EXPECT_EQ(configuration.agentUuid, knownUuid);
}

// ---------------------------------------------------------------------------
// Basic credentials

std::string sha512HexWithOpenSsl(const std::string& text) {
    Poco::Crypto::DigestEngine engine("SHA512");
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST(BoardIdCredentials, UserIsTheBoardIdAndPasswordItsSha512) {
    struct Case {
        const char* name;
        std::string boardId;
        std::string knownPassword;  // published test vectors; empty: only the independent digest
    };
    const std::vector<Case> cases = {
        {"empty", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd474"
         "17a81a538327af927da3e"},
        {"abc", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
         "ce80e2a9ac94fa54ca49f"},
        {"no board id", "000000000000000", ""},
        {"platform UUID", "564D4A2C-1B27-5E8E-9C33-0F8D5B2A7C11", ""},
        {"blanks and non-ASCII", " Mac mini \xc3\xa9 ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto credentials = BoardIdBasicAuthProvider::credentialsForBoardId(c.boardId);
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->getUsername(), c.boardId);
        EXPECT_EQ(credentials->getPassword(), sha512HexWithOpenSsl(c.boardId));
        if (!c.knownPassword.empty()) {
            EXPECT_EQ(credentials->getPassword(), c.knownPassword);
        }
    }
}

TEST(BoardIdCredentials, TheDevicesCredentialsAreTheSameOnEveryCall) {
    const BoardIdBasicAuthProvider provider;
    const BasicAuthProvider& asBase = provider;
    const auto first = asBase.getCredentials();
    const auto second = asBase.getCredentials();
    EXPECT_EQ(first->getUsername(), ProbeHelper::getBoardId());
    EXPECT_EQ(first->getPassword(), second->getPassword());
    ASSERT_EQ(first->getPassword().size(), 128u);
    EXPECT_EQ(first->getPassword().find_first_not_of("0123456789abcdef"), std::string::npos);
}

std::string base64(const std::string& text) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    encoder.close();
    return out.str();
}

// Every logger that exists after a first exchange, the root logger included,
// records into its own channel for the second one.
class CaptureAllLoggers {
public:
    CaptureAllLoggers() {
        std::vector<std::string> names;
        Poco::Logger::names(names);
        names.emplace_back("");
        for (const std::string& name : names) {
            captures_.push_back(std::make_unique<ScopedLogCapture>(name));
        }
    }
    bool anyContains(const std::string& text) const {
        for (const auto& capture : captures_) {
            if ((*capture)->containsSubstring(text)) {
                return true;
            }
        }
        return false;
    }
    std::size_t messageCount() const {
        std::size_t count = 0;
        for (const auto& capture : captures_) {
            count += capture->texts().size();
        }
        return count;
    }

private:
    std::vector<std::unique_ptr<ScopedLogCapture>> captures_;
};

TEST(BoardIdCredentials, AreSentAsBasicAuthorizationAndNeverLogged) {
    ControllerPeer peer;
    const auto credentials = BoardIdBasicAuthProvider().getCredentials();
    const std::string password = credentials->getPassword();
    const std::string token = base64(credentials->getUsername() + ":" + password);
    ControllerClientFor client(peer, BoardIdBasicAuthProvider().getCredentials());
    UuidVerificationHelper::get().fetchNewAgentUuid();

    {
        CaptureAllLoggers logs;
        UuidVerificationHelper::get().isKnownAgentUuid("3c0e9a56-1111-4aaa-8bbb-000000000006");
        UuidVerificationHelper::get().fetchNewAgentUuid();
        BoardIdBasicAuthProvider().getCredentials();
        EXPECT_GT(logs.messageCount(), 0u);
        EXPECT_FALSE(logs.anyContains(password));
        EXPECT_FALSE(logs.anyContains(token));
    }

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Basic " + token);
    }
}

TEST(BoardIdCredentials, NoneAreSentWithoutBeingConfigured) {
    ControllerPeer peer;
    ControllerClientFor client(peer);
    UuidVerificationHelper::get().fetchNewAgentUuid();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Authorization"));
}

}  // namespace
}  // namespace tervane::measurement_library
