// A whole measurement over real sockets against the loopback controller and
// collector, with command-line tasks as the run's work.

#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "RunnerConfiguration.h"
#include "TaskFactory.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoardIdBasicAuthProvider.h"
#include "helper/FileHelper.h"
#include "peers/ControllerPeer.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "tasks/TaskOutcome.h"
#include "support/FreePort.h"
#include "support/RecordingChannel.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::RecordingChannel;
using tervane::testing::ScopedLogCapture;
using tervane::testing::TempDir;
using Resource = ControllerPeer::Resource;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<RunnerConfiguration> configurationFor(const ControllerPeer& peer) {
    auto configuration = std::make_unique<RunnerConfiguration>();
    configuration->controllerUrl = peer.controllerUrl();
    configuration->useLogPattern = false;
    configuration->logLevel = 6;
    return configuration;
}

std::vector<Resource> resourcesOf(const ControllerPeer& peer) {
    std::vector<Resource> out;
    for (const auto& request : peer.requests()) out.push_back(request.resource);
    return out;
}

std::optional<nlohmann::json> postedReport(const ControllerPeer& peer) {
    for (const auto& request : peer.requests()) {
        if (request.resource == Resource::Collector) return nlohmann::json::parse(request.body);
    }
    return std::nullopt;
}

ControllerPeer::Options withDocument(const std::string& fixture) {
    ControllerPeer::Options options;
    options.controlDocumentFile = ControllerPeer::fixture(fixture);
    return options;
}

TEST(MeasurementExecutor, RegistersFetchesRunsAndPostsTheReport) {
    ControllerPeer peer(withDocument("demo-control.json"));
    TempDir dir;
    auto configuration = configurationFor(peer);
    configuration->agentUuidFile = (dir / "agent").string();

    auto answer = MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true);

    ASSERT_NE(answer, nullptr);
    const auto collector = peer.lastCollectorAnswer();
    EXPECT_EQ(answer->data.uuid, collector.at("uuid"));
    EXPECT_EQ(answer->data.open_data_uuid, collector.at("open_data_uuid"));
    EXPECT_EQ(resourcesOf(peer),
              (std::vector<Resource>{Resource::Registration, Resource::ControlDocument, Resource::Collector}));

    // The identifier the controller handed out is the run's and is stored in its file.
    ASSERT_EQ(peer.issuedAgentUuids().size(), 1u);
    EXPECT_EQ(configuration->agentUuid, peer.issuedAgentUuids().front());
    EXPECT_EQ(FileHelper::readFromFile((dir / "agent").string()), configuration->agentUuid);

    const auto report = postedReport(peer);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->at("agent-id"), configuration->agentUuid);
    // Every command of the document ran and was reported, with its output.
    const std::string text = report->dump();
    for (const char* output : {"slept one second", "\"result_string\""}) {
        EXPECT_NE(text.find(output), std::string::npos) << output;
    }
    int commands = 0;
    for (const auto& entry : report->at("result")) {
        for (const auto& sub : entry.at("results")) {
            if (!sub.contains("results")) continue;
            for (const auto& result : sub.at("results")) {
                if (result.is_object() && result.value("objective_task_type", "") == "CMDLINE") ++commands;
            }
        }
    }
    EXPECT_EQ(commands, 5);
    EXPECT_FALSE(report->at("time_based_result").at("start_time").get<std::string>().empty());
}

TEST(MeasurementExecutor, KnownAgentIsNotRegisteredAgain) {
    ControllerPeer peer(withDocument("demo-control.json"));
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    ASSERT_NE(MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument, Resource::Collector}));
}

TEST(MeasurementExecutor, DocumentFromAFileWithTheControllerDisallowedAsksTheControllerNothing) {
    ControllerPeer peer;
    RunnerConfiguration configuration;
    configuration.agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    configuration.lmapControlDtoFile = ControllerPeer::fixture("control-internal-cmd.json").string();
    configuration.overrideCollectorUrl = peer.collectorUrl();
    configuration.useLogPattern = false;
    auto answer = MeasurementExecutorService::get()->executeFullMeasurement(configuration, true, false, false);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(answer->data.uuid.empty());
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::Collector}));
}

// A document in internal form whose QoS objectives are these commands.
std::string documentOfCommands(const std::vector<std::string>& commands) {
    nlohmann::json objectives = nlohmann::json::array();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        objectives.push_back({{"qostest", "CMDLINE"}, {"qos_test_uid", std::to_string(100 + i)},
                              {"concurrency_group", 1}, {"timeout", "10000000000"}, {"command", commands[i]}});
    }
    const nlohmann::json parameters = {{"deserialize_type", "qos_params"}, {"objectives", {{"CMDLINE", objectives}}}};
    const nlohmann::json document = {
        {"tasks",
         {{{"name", "QOS"}, {"program", ""}, {"option", {{{"name", "qos_objectives"}, {"value", ""},
                                                            {"measurement_parameters", parameters}}}}}}}};
    return document.dump();
}

// A run of the document in `file`, without the controller, its report going
// to `peer`'s collector.
std::unique_ptr<RunnerConfiguration> fileRunFor(const fs::path& file, const ControllerPeer& peer) {
    auto configuration = std::make_unique<RunnerConfiguration>();
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    configuration->lmapControlDtoFile = file.string();
    configuration->overrideCollectorUrl = peer.collectorUrl();
    configuration->useLogPattern = false;
    configuration->logLevel = 6;
    return configuration;
}

TEST(MeasurementExecutor, ADocumentWhoseOnlyTaskFailsSaysNoTaskGaveAResultAndPostsNothing) {
    ControllerPeer peer;
    TempDir dir;
    const auto file = dir / "control.json";
    std::ofstream(file) << documentOfCommands({"exit 3"});
    const auto configuration = fileRunFor(file, peer);
    ScopedLogCapture log("MeasurementExecutorService");
    EXPECT_EQ(MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, false, false), nullptr);
    EXPECT_TRUE(log->has(Poco::Message::PRIO_WARNING,
                         "No task produced a result, nothing is posted; returning nullptr"));
    EXPECT_FALSE(log->containsSubstring("stopped"));
    EXPECT_TRUE(peer.requests().empty());
}

TEST(MeasurementExecutor, StopDuringTheTasksEndsTheRunWithoutAReport) {
    ControllerPeer peer(withDocument("control-slow-cmd.json"));
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    auto* executor = MeasurementExecutorService::get();
    auto run = std::async(std::launch::async,
                          [&] { return executor->executeFullMeasurement(*configuration, true, true, true); });
    ASSERT_TRUE(peer.waitForRequests(1, 10s));
    std::this_thread::sleep_for(500ms);  // the first group's command is running now

    // A second measurement while this one runs is refused at once.
    RunnerConfiguration second;
    second.controllerUrl = peer.controllerUrl();
    EXPECT_EQ(executor->executeFullMeasurement(second, false, true, true), nullptr);

    executor->stop();
    EXPECT_EQ(run.wait_for(tervane::testing::scaled(15s)), std::future_status::ready);
    EXPECT_EQ(run.get(), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));

    // The next measurement starts afresh.
    peer.clearRequests();
    peer.setControlDocumentFile(ControllerPeer::fixture("demo-control.json"));
    EXPECT_NE(executor->executeFullMeasurement(*configuration, true, true, true), nullptr);
}

// A stop while the document is still on its way is kept for that run.
TEST(MeasurementExecutor, StopWhileTheDocumentLoadsStartsNoTaskAndPostsNothing) {
    ControllerPeer peer(withDocument("demo-control.json"));
    peer.setSlowDelay(1500ms);
    peer.setFault(Resource::ControlDocument, ControllerPeer::Fault::Slow);
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    ScopedLogCapture taskLog("BaseTask");
    auto* executor = MeasurementExecutorService::get();
    auto run = std::async(std::launch::async,
                          [&] { return executor->executeFullMeasurement(*configuration, true, true, true); });
    ASSERT_TRUE(peer.waitForRequests(1, 10s));
    executor->stop();
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(15s)), std::future_status::ready);
    EXPECT_EQ(run.get(), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
    EXPECT_FALSE(taskLog->containsSubstring("Starting task"));
}

// What every stop that comes before the first task shows: no task started,
// each of the run's `tasks` is told as not started for the stop, and nothing
// is posted.
void expectStoppedBeforeAnyTask(const RecordingChannel& taskLog, const RecordingChannel& executorLog,
                                const std::vector<TaskOutcome>& outcomes, std::size_t tasks,
                                const ControllerPeer& peer) {
    EXPECT_FALSE(taskLog.containsSubstring("Starting task"));
    ASSERT_EQ(outcomes.size(), tasks);
    for (const TaskOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.qosTestUid);
        EXPECT_FALSE(outcome.started);
        EXPECT_EQ(outcome.failure, "not started: the measurement was stopped");
    }
    EXPECT_TRUE(executorLog.has(Poco::Message::PRIO_WARNING, "Measurement was stopped, returning nullptr"));
    EXPECT_TRUE(peer.requests().empty());
}

// The task factory's table with a row in front that calls `onMake` with the
// number of the task it is about to make and then has the table's own rows
// make it; the table as it was once the guard goes.
class TaskMakingHook {
public:
    explicit TaskMakingHook(std::function<void(int)> onMake) : saved_(TaskFactory::get().taskExecutors) {
        auto& table = TaskFactory::get().taskExecutors;
        table.insert(table.begin(), TaskExecutor{[](TaskConfiguration*) { return true; },
                                                 [this, onMake = std::move(onMake)](TaskConfiguration* configuration) {
                                                     onMake(made_++);
                                                     for (const auto& [accepts, make] : saved_) {
                                                         if (accepts(configuration)) return make(configuration);
                                                     }
                                                     return std::unique_ptr<BaseTask>();
                                                 }});
    }
    ~TaskMakingHook() { TaskFactory::get().taskExecutors = saved_; }
    TaskMakingHook(const TaskMakingHook&) = delete;
    TaskMakingHook& operator=(const TaskMakingHook&) = delete;

private:
    const std::vector<TaskExecutor> saved_;
    int made_ = 0;
};

// A stop that comes once the document is loaded, while the run's tasks are
// being made (before the first of them, or between two), holds for that run:
// no task starts, each is told as not started for the stop, and nothing is
// posted.
TEST(MeasurementExecutor, StopWhileTheTasksAreMadeStartsNoTaskAndPostsNothing) {
    for (const int stopBefore : {0, 1}) {
        SCOPED_TRACE("the stop comes as task " + std::to_string(stopBefore) + " is made");
        ControllerPeer peer;
        TempDir dir;
        const auto file = dir / "control.json";
        std::ofstream(file) << documentOfCommands({"touch " + (dir / "first").string(),
                                                   "touch " + (dir / "second").string()});
        const auto configuration = fileRunFor(file, peer);
        std::vector<TaskOutcome> outcomes;
        configuration->onTaskOutcomes = [&outcomes](const std::vector<TaskOutcome>& told) { outcomes = told; };
        auto* executor = MeasurementExecutorService::get();
        int stops = 0;
        const TaskMakingHook hook([&](int task) {
            if (task == stopBefore) {
                ++stops;
                executor->stop();
            }
        });
        ScopedLogCapture taskLog("BaseTask");
        ScopedLogCapture executorLog("MeasurementExecutorService");
        EXPECT_EQ(executor->executeFullMeasurement(*configuration, true, false, false), nullptr);
        EXPECT_EQ(stops, 1);
        expectStoppedBeforeAnyTask(*taskLog, *executorLog, outcomes, 2, peer);
        EXPECT_FALSE(fs::exists(dir / "first"));
        EXPECT_FALSE(fs::exists(dir / "second"));
    }
}

// The speed task's server facts, which the conversion of the document hands
// the app ("info") as it makes that task's configuration, call `onInfo`; the
// app's callback as it was once the guard goes.
class SpeedInfoHook {
public:
    explicit SpeedInfoHook(std::function<void()> onInfo)
        : saved_(tervane::vyl::Log::onIntermediateResult.exchange(
              [onInfo = std::move(onInfo)](const tervane::vyl::IntermediateMeasurementCallback& record) {
                  if (record.currentPhase == "info") onInfo();
              })) {}
    ~SpeedInfoHook() { tervane::vyl::Log::onIntermediateResult = saved_; }
    SpeedInfoHook(const SpeedInfoHook&) = delete;
    SpeedInfoHook& operator=(const SpeedInfoHook&) = delete;

private:
    std::function<void(const tervane::vyl::IntermediateMeasurementCallback&)> saved_;
};

// A stop once the document is loaded and before the run's runner exists,
// while the document's tasks become configurations (the QoS objectives still
// to come) or once the last of them is made, holds for that run as well.
TEST(MeasurementExecutor, StopWhileTheDocumentBecomesConfigurationsStartsNoTaskAndPostsNothing) {
    for (const bool speedFirst : {true, false}) {
        SCOPED_TRACE(speedFirst ? "the stop comes before the QoS objectives are taken"
                                : "the stop comes as the last configuration is made");
        ControllerPeer peer;
        TempDir dir;
        const auto file = dir / "control.json";
        nlohmann::json document = nlohmann::json::parse(documentOfCommands({"touch " + (dir / "command").string()}));
        // No token, and nobody listens on the speed server's port: should the task start after all, it ends at once.
        const std::string speedPort = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
        const nlohmann::json speed = {
            {"name", "SPEED"},
            {"program", ""},
            {"option",
             {{{"name", "server_addr"}, {"value", "127.0.0.1"}, {"measurement_parameters", nullptr}},
              {{"name", "server_port"}, {"value", speedPort}, {"measurement_parameters", nullptr}}}}};
        auto& tasks = document.at("tasks");
        tasks.insert(speedFirst ? tasks.begin() : tasks.end(), speed);
        std::ofstream(file) << document.dump();
        const auto configuration = fileRunFor(file, peer);
        std::vector<TaskOutcome> outcomes;
        configuration->onTaskOutcomes = [&outcomes](const std::vector<TaskOutcome>& told) { outcomes = told; };
        auto* executor = MeasurementExecutorService::get();
        int stops = 0;
        const SpeedInfoHook hook([&] {
            ++stops;
            executor->stop();
        });
        ScopedLogCapture taskLog("BaseTask");
        ScopedLogCapture executorLog("MeasurementExecutorService");
        EXPECT_EQ(executor->executeFullMeasurement(*configuration, true, false, false), nullptr);
        EXPECT_EQ(stops, 1);
        expectStoppedBeforeAnyTask(*taskLog, *executorLog, outcomes, 2, peer);
        EXPECT_FALSE(fs::exists(dir / "command"));
    }
}

TEST(MeasurementExecutor, ControllerFailuresEndTheRunWithTheirErrorsAndPostNothing) {
    struct Case {
        const char* name;
        std::optional<ControllerPeer::Fault> fault;
        const char* fixture;
        const char* error;
    };
    const Case cases[] = {
        {"500 page", ControllerPeer::Fault::ServerErrorHtml, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"malformed JSON", ControllerPeer::Fault::MalformedJson, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"dropped connection", ControllerPeer::Fault::DropConnection, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"no tasks", std::nullopt, "control-no-tasks.json", "No valid tasks found. No measurements executed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer(withDocument(c.fixture));
        if (c.fault) peer.setFault(Resource::ControlDocument, *c.fault);
        auto configuration = configurationFor(peer);
        configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
        try {
            MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
    }
}

TEST(MeasurementExecutor, ControllerTimeOutIsAFailedLoad) {
    ControllerPeer peer(withDocument("demo-control.json"));
    peer.setSlowDelay(12000ms);
    peer.setFault(Resource::ControlDocument, ControllerPeer::Fault::Slow);
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    EXPECT_THROW(MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true),
                 std::runtime_error);
    peer.stop();
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
}

// Every logger of the process at the most verbose level, those made before
// the run into one recording channel, those the run makes into the file of its
// own log set-up; everything is put back afterwards.
class EverythingLogged {
public:
    EverythingLogged() : channel_(new RecordingChannel) {
        std::vector<std::string> names;
        Poco::Logger::names(names);
        for (const auto& name : names) {
            Poco::Logger& logger = Poco::Logger::get(name);
            saved_.push_back({name, logger.getChannel(), logger.getLevel()});
        }
        Poco::Logger::setChannel("", channel_);
        Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    }
    ~EverythingLogged() {
        for (const auto& entry : saved_) {
            Poco::Logger::get(entry.name).setChannel(entry.channel);
            Poco::Logger::get(entry.name).setLevel(entry.level);
        }
        // Loggers the run made take the settings of the root as it was.
        std::vector<std::string> names;
        Poco::Logger::names(names);
        Poco::Logger& root = Poco::Logger::root();
        for (const auto& name : names) {
            Poco::Logger& logger = Poco::Logger::get(name);
            if (logger.getChannel() != root.getChannel() && !isSaved(name)) {
                logger.setChannel(root.getChannel());
                logger.setLevel(root.getLevel());
            }
        }
    }
    std::vector<std::string> texts() const { return channel_->texts(); }

private:
    struct Saved {
        std::string name;
        Poco::Channel::Ptr channel;
        int level;
    };
    bool isSaved(const std::string& name) const {
        return std::any_of(saved_.begin(), saved_.end(), [&](const Saved& s) { return s.name == name; });
    }
    Poco::AutoPtr<RecordingChannel> channel_;
    std::vector<Saved> saved_;
};

// The secrets a control document can carry, in every place it can carry them,
// and those of the run's start, never reach a log line, standard output or
// standard error, whatever the level: the document's option pairs and secret
// members are masked in every body that is logged.
TEST(MeasurementExecutor, NoSecretOfTheDocumentOrTheStartReachesAnyLog) {
    ControllerPeer peer(withDocument("control-secrets.json"));
    TempDir dir;
    const auto logFile = dir / "run.log";
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    configuration->logLevel = Poco::Message::PRIO_TRACE;
    configuration->logReport = true;
    configuration->logChannels = {{"SimpleFileChannel", logFile.string(), ""}};
    configuration->useBasicAuth = true;
    configuration->qosControlTokenSuffix = "_1700000000_c2VjcmV0LXN1ZmZpeC1vZi10aGUtdG9rZW4=";
    auto start = std::make_shared<StartMeasurementParameters>();
    start->controllerUrl = peer.controllerUrl();
    start->agentUuid = configuration->agentUuid;
    start->performQos = true;
    start->performQosType = {{"CMDLINE", true}, {"EMAIL", true}};
    configuration->startMeasurementParameters = start;

    const auto credentials = BoardIdBasicAuthProvider().getCredentials();
    Poco::Net::HTTPRequest withCredentials;
    credentials->authenticate(withCredentials);
    const std::vector<std::string> secrets = {
        "speed-token-5b1f0e", "qos-token-77c2d9", "smtp-pw-a93e61", "imap-pw-41d0b8", "program-key-0c7e3a",
        "schedule-token-e2d45f", "c2VjcmV0LXN1ZmZpeC1vZi10aGUtdG9rZW4", credentials->getPassword(),
        withCredentials.get("Authorization")};

    std::unique_ptr<ApiResponse<MeasurementResultResponse>> answer;
    std::vector<std::string> lines;
    std::string output;
    {
        EverythingLogged everything;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        answer = MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true);
        output = ::testing::internal::GetCapturedStdout();
        output += ::testing::internal::GetCapturedStderr();
        lines = everything.texts();
    }
    ASSERT_NE(answer, nullptr);
    std::ifstream file(logFile);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    lines.push_back(output);

    // The bodies that carry the secrets were logged, masked.
    const auto anyLine = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(anyLine("Got RAW response"));
    EXPECT_TRUE(anyLine("Sending result: "));
    EXPECT_TRUE(anyLine(R"("name":"auth_token","value":"***")"));
    for (const auto& secret : secrets) {
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "secret " << secret << " in: " << line.substr(0, 400);
        }
    }
    // The controller received what it had to.
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("Authorization"), withCredentials.get("Authorization"));
}

TEST(MeasurementExecutor, FormatsTimesWithoutZone) {
    EXPECT_EQ(MeasurementExecutorService::get()->formatDateTimeWithoutTimezone(Poco::DateTime(2024, 5, 1, 12, 0, 0)),
              "2024-05-01T12:00:00");
}

}  // namespace
