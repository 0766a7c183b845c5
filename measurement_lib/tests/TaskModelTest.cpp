#include <Poco/TaskNotification.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <typeinfo>

#include "helper/SentryHelper.h"
#include "support/RecordingChannel.h"
#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

using namespace tervane::measurement_library;
using tervane::testing::ScopedLogCapture;

namespace {

class FakeTask : public BaseTask {
public:
    FakeTask(std::function<void(FakeTask&)> work, bool needsControlConnection = false)
        : BaseTask("FAKE"), work_(std::move(work)), needsControlConnection_(needsControlConnection) {}

    void doRunTask() override {
        entered = true;
        work_(*this);
    }
    std::unique_ptr<TaskResult> getResult() override {
        auto result = std::make_unique<TaskResult>();
        fillBaseResult(result.get());
        return result;
    }
    bool hasControlServerConnection() const override { return needsControlConnection_; }

    bool entered = false;

private:
    std::function<void(FakeTask&)> work_;
    bool needsControlConnection_;
};

struct OutcomeCase {
    const char* name;
    std::function<void(FakeTask&)> work;
    const char* expectedStatus;
    bool reported;  // passed to the error-reporting facade
};

TEST(BaseTaskTest, StatusAndReportingFollowWhatTheWorkDid) {
    const OutcomeCase cases[] = {
        {"returns normally", [](FakeTask&) {}, "OK", false},
        {"throws timeout", [](FakeTask&) { throw TaskTimeoutException("too slow"); }, "TIMEOUT", false},
        {"throws task exception", [](FakeTask&) { throw TaskException("broken"); }, "ERROR", true},
        {"throws std exception", [](FakeTask&) { throw std::logic_error("odd"); }, "ERROR", true},
        {"throws non-exception", [](FakeTask&) { throw 42; }, "ERROR", false},
        {"sets timeout itself", [](FakeTask& t) { t.status = TASK_STATUS_TIMEOUT; }, "TIMEOUT", false},
        {"sets error itself", [](FakeTask& t) { t.status = TASK_STATUS_ERROR; }, "ERROR", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture sentry("SentryHelper");
        TaskConfiguration configuration("FAKE");
        configuration.qos_test_uid = "12";
        FakeTask task(c.work);
        task.configure(&configuration);
        task.runTask();
        auto result = task.getResult();
        EXPECT_EQ(result->status, c.expectedStatus);
        EXPECT_EQ(sentry->containsSubstring("Not capturing exception with message"), c.reported);
    }
}

TEST(BaseTaskTest, QosTaskWithoutConnectionFailsBeforeItsWork) {
    ScopedLogCapture sentry("SentryHelper");
    TaskConfiguration configuration("TCP");
    configuration.qos_test_uid = "77";
    FakeTask task([](FakeTask&) {}, /*needsControlConnection=*/true);
    task.configure(&configuration);
    task.runTask();
    EXPECT_FALSE(task.entered);
    EXPECT_EQ(task.status, TASK_STATUS_ERROR);
    EXPECT_TRUE(sentry->contains("Not capturing exception with message 'No QoS control connection set for task FAKE, "
                                 "uid: 77' because sentry is not available"));
}

TEST(BaseTaskTest, TimingCoversTheWorkUpToItsFailureOnTheMonotonicClock) {
    TaskConfiguration configuration("FAKE");
    FakeTask task([](FakeTask&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw TaskException("late failure");
    });
    task.configure(&configuration);
    const auto before = std::chrono::steady_clock::now();
    task.runTask();
    const auto after = std::chrono::steady_clock::now();
    auto result = task.getResult();
    const auto ns = [](auto tp) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
    };
    EXPECT_GE(result->start_time_ns, ns(before));
    EXPECT_LE(result->start_time_ns + result->duration_ns, ns(after));
    EXPECT_GE(result->duration_ns, 30'000'000u);
    EXPECT_EQ(result->status, "ERROR");
}

TEST(BaseTaskTest, StartAndEndLinesNameTaskUidDurationAndStatus) {
    ScopedLogCapture log("BaseTask");
    TaskConfiguration configuration("FAKE");
    configuration.qos_test_uid = "5";
    FakeTask task([](FakeTask&) { std::this_thread::sleep_for(std::chrono::milliseconds(25)); });
    task.configure(&configuration);
    task.runTask();
    auto lines = log->texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Starting task FAKE (id: 5)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Task FAKE \(id: 5\) took (\d+) ms, status/error: OK)")))
        << lines[1];
    EXPECT_EQ(std::stoll(m[1]), task.durationNs / 1'000'000);
    EXPECT_GE(std::stoll(m[1]), 25);
}

TEST(BaseTaskTest, FillBaseResultCopiesTheConfiguration) {
    TaskConfiguration configuration("TCP");
    configuration.concurrency_group = 250;
    configuration.qos_test_uid = "-1";
    FakeTask task([](FakeTask&) {});
    task.configure(&configuration);
    task.runTask();
    auto result = task.getResult();
    EXPECT_EQ(result->objective_id, 4294967295u);
    EXPECT_EQ(result->qos_test_uid, "-1");
    EXPECT_EQ(result->objective_concurrency_group, 250u);
    EXPECT_EQ(result->objective_task_type, "TCP");
    EXPECT_EQ(result->test_type, "TCP");
    EXPECT_EQ(result->objective_timeout, 10'000'000'000);
    EXPECT_FALSE(result->error_message.has_value());
}

TEST(BaseTaskTest, FillBaseResultEdgeCases) {
    TaskConfiguration configuration("DNS");
    FakeTask task([](FakeTask&) {});
    task.configure(&configuration);
    task.runTask();
    {
        auto result = task.getResult();
        EXPECT_EQ(result->objective_id, 0u);
        EXPECT_EQ(result->qos_test_uid, "");
    }
    configuration.qos_test_uid = "abc";
    EXPECT_THROW(task.getResult(), std::invalid_argument);
    configuration.qos_test_uid = "1";
    configuration.timeout = "99999999999999999999999";
    EXPECT_THROW(task.getResult(), std::out_of_range);
    configuration.timeout = "";
    EXPECT_EQ(task.getResult()->objective_timeout, 0);
    task.fillBaseResult(nullptr);  // left alone
}

TEST(BaseTaskTest, StatusTextOfEveryValue) {
    EXPECT_STREQ(taskStatusText(0), "OK");
    EXPECT_STREQ(taskStatusText(1), "ERROR");
    EXPECT_STREQ(taskStatusText(2), "TIMEOUT");
    EXPECT_STREQ(taskStatusText(3), "UNKNOWN");
    EXPECT_STREQ(taskStatusText(-1), "UNKNOWN");
}

// Every run posts its start and end progress as notifications naming the task.
// (Poco's TaskManager is not used: it takes its own lock and the task's in
// opposite orders, and the runner calls runTask directly anyway.)
class NotifyingTask : public FakeTask {
public:
    NotifyingTask() : FakeTask([](FakeTask&) {}) {}
    std::vector<float> values;
    int foreign = 0;

protected:
    void postNotification(Poco::Notification* notification) override {
        auto* progress = dynamic_cast<Poco::TaskCustomNotification<TaskProgressEvent>*>(notification);
        if (progress != nullptr && progress->task() == this) {
            values.push_back(progress->custom().progress);
        } else {
            ++foreign;
        }
        CustomTask::postNotification(notification);
    }
};

TEST(BaseTaskTest, ProgressNotificationsCarryStartAndEnd) {
    TaskConfiguration configuration("FAKE");
    NotifyingTask task;
    task.configure(&configuration);
    task.runTask();
    EXPECT_EQ(task.values, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(task.foreign, 0);
    EXPECT_EQ(task.progress(), 1.0f);
}

// A run works on copies of its configurations: every class copies itself whole.
template <class Configuration>
void expectCopyOfTheSameClass() {
    SCOPED_TRACE(typeid(Configuration).name());
    Configuration original;
    original.qos_test_uid = "9";
    original.concurrency_group = 201;
    original.server_addr = "qos.example";
    const std::unique_ptr<TaskConfiguration> copy = static_cast<const TaskConfiguration&>(original).clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(typeid(*copy), typeid(Configuration));
    EXPECT_EQ(copy->qos_test_uid, "9");
    EXPECT_EQ(copy->concurrency_group, 201u);
    EXPECT_EQ(copy->server_addr, "qos.example");
}

template <class... Configurations>
void expectCopiesOfTheSameClass() {
    (expectCopyOfTheSameClass<Configurations>(), ...);
}

TEST(TaskConfigurationTest, EveryClassCopiesItselfWhole) {
    expectCopiesOfTheSameClass<DnsTaskConfiguration, TcpTaskConfiguration, UdpTaskConfiguration,
                               SipTaskConfiguration, NonTransparentProxyTaskConfiguration, VoipTaskConfiguration,
                               TracerouteTaskConfiguration, HttpProxyTaskConfiguration, VylTaskConfiguration,
                               MeasurementKitTaskConfiguration, CommandLineTaskConfiguration,
                               OoklaSpeedtestCliTaskConfiguration, ProgramTaskConfiguration, KwivTaskConfiguration,
                               BrowsertimeTaskConfiguration, EmailTaskConfiguration, MulticastRtpTaskConfiguration,
                               SeleniumBrowserTaskConfiguration, VoipPjsipTaskConfiguration, JavaTaskConfiguration>();
    DnsTaskConfiguration dns;
    dns.host = "example.org";
    dns.record = "AAAA";
    const auto copy = dns.clone();
    EXPECT_EQ(static_cast<DnsTaskConfiguration&>(*copy).host, "example.org");
    EXPECT_EQ(static_cast<DnsTaskConfiguration&>(*copy).record, "AAAA");

    const TaskConfiguration plain("DNS");
    EXPECT_EQ(plain.clone()->qostest, "DNS");

    // A class that does not say how it is copied is never sliced into its base.
    struct WithoutCopy : TaskConfiguration {
        WithoutCopy() : TaskConfiguration("NEW") {}
    };
    EXPECT_THROW(WithoutCopy().clone(), std::logic_error);
}

}  // namespace
