#include <gtest/gtest.h>

#include "TaskFactory.h"
#include "support/FakeTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

using namespace tervane::measurement_library;
using tervane::testing::FakeTask;

namespace {

template <class Configuration>
TaskExecutor executorFor(const std::string& taskName) {
    return {[](TaskConfiguration* c) { return dynamic_cast<Configuration*>(c) != nullptr; },
            [taskName](TaskConfiguration* c) {
                auto task = std::make_unique<FakeTask>(taskName);
                task->configure(c);
                return std::unique_ptr<BaseTask>(std::move(task));
            }};
}

// Stands in for the older Java client's task: owns the bundle it is given.
class BundleTask : public FakeTask {
public:
    BundleTask() : FakeTask("MULTI_JAVA") {}
    void configure(TaskConfiguration* c) override {
        owned.reset(c);
        BaseTask::configure(c);
    }
    std::unique_ptr<TaskConfiguration> owned;
};

TaskExecutor bundleExecutor() {
    return {[](TaskConfiguration* c) { return dynamic_cast<JavaTaskConfiguration*>(c) != nullptr; },
            [](TaskConfiguration* c) {
                auto task = std::make_unique<BundleTask>();
                task->configure(c);
                return std::unique_ptr<BaseTask>(std::move(task));
            }};
}

template <class Configuration>
std::unique_ptr<TaskConfiguration> configurationOf(const std::string& taskType) {
    auto configuration = std::make_unique<Configuration>();
    configuration->qostest = taskType;
    return configuration;
}

TEST(TaskFactoryTest, BuiltInTableHasTheRowsOfTheTaskTypesPresentInTheirOrder) {
    // Every configuration class is offered to the process-wide factory; each
    // row makes its class give that task's name, and the rows stand in the
    // factory's order. A configuration no row takes gives no task.
    struct Case {
        const char* name;
        std::unique_ptr<TaskConfiguration> configuration;
        const char* expectedTask;  // nullptr: no row takes it
    };
    Case cases[] = {
        {"command line", std::make_unique<CommandLineTaskConfiguration>(), "CMD"},
        {"bundle", std::make_unique<JavaTaskConfiguration>(), "MULTI_JAVA"},
        {"speed", std::make_unique<VylTaskConfiguration>(), "NATIVE_VYL"},
        {"tcp", std::make_unique<TcpTaskConfiguration>(), "TCP"},
        {"udp", std::make_unique<UdpTaskConfiguration>(), "UDP"},
        {"non-transparent proxy", std::make_unique<NonTransparentProxyTaskConfiguration>(), "NON_TRANSPARENT_PROXY"},
        {"traceroute", std::make_unique<TracerouteTaskConfiguration>(), "TRACEROUTE"},
        {"sip", std::make_unique<SipTaskConfiguration>(), "SIP"},
        {"voip", std::make_unique<VoipTaskConfiguration>(), "VOIP"},
        {"dns", std::make_unique<DnsTaskConfiguration>(), "DNS"},
        {"http proxy", std::make_unique<HttpProxyTaskConfiguration>(), "HTTP_PROXY"},
        {"program", std::make_unique<ProgramTaskConfiguration>(), "PROGRAM"},
        {"speedtest", configurationOf<OoklaSpeedtestCliTaskConfiguration>("OOKLA_SPEEDTEST_CLI"), "OOKLA_SPEEDTEST_CLI"},
        {"speedtest embedded", configurationOf<OoklaSpeedtestCliTaskConfiguration>("OOKLA_SPEEDTEST_EMBEDDED"),
         "OOKLA_SPEEDTEST_CLI"},
        {"dash", configurationOf<MeasurementKitTaskConfiguration>("MKIT_DASH"), "TASK_MKIT_DASH"},
        {"facebook messenger", configurationOf<MeasurementKitTaskConfiguration>("MKIT_FACEBOOK_MESSENGER"),
         "TASK_MKIT_FACEBOOK_MESSENGER"},
        {"ndt", configurationOf<MeasurementKitTaskConfiguration>("MKIT_NDT"), "TASK_MKIT_NDT"},
        {"telegram", configurationOf<MeasurementKitTaskConfiguration>("MKIT_TELEGRAM"), "TASK_MKIT_TELEGRAM"},
        {"whatsapp", configurationOf<MeasurementKitTaskConfiguration>("MKIT_WHATSAPP"), "TASK_MKIT_WHATSAPP"},
        {"web connectivity", configurationOf<MeasurementKitTaskConfiguration>("MKIT_WEB_CONNECTIVITY"),
         "TASK_MKIT_WEB_CONNECTIVITY"},
        {"miniooni test in lower case", configurationOf<MeasurementKitTaskConfiguration>("mkit_dash"), nullptr},
        {"unknown miniooni test", configurationOf<MeasurementKitTaskConfiguration>("MKIT_PSIPHON"), nullptr},
        {"email", std::make_unique<EmailTaskConfiguration>(), nullptr},
    };
    const auto& table = TaskFactory::get().taskExecutors;
    std::size_t previousRow = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = TaskFactory::get().constructTask(c.configuration.get());
        if (c.expectedTask == nullptr) {
            EXPECT_EQ(task, nullptr);
            continue;
        }
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->name(), c.expectedTask);
        EXPECT_EQ(task->configuration, c.configuration.get());
        std::size_t row = 0;
        while (row < table.size() && !table[row].first(c.configuration.get())) ++row;
        EXPECT_GE(row, previousRow);
        previousRow = row;
        // The bundle's task owns it now.
        if (dynamic_cast<JavaTaskConfiguration*>(c.configuration.get()) != nullptr) {
            c.configuration.release();
        }
    }
}

TEST(TaskFactoryTest, ConfigurationsWithoutANativeTaskGoToTheOlderJavaClient) {
    CommandLineTaskConfiguration command;
    EmailTaskConfiguration email;
    TcpTaskConfiguration tcp;
    // Only the older Java client runs this type.
    BrowsertimeTaskConfiguration browsertime;
    auto lowerCaseDash = configurationOf<MeasurementKitTaskConfiguration>("mkit_dash");
    std::vector<TaskConfiguration*> configurations{&email, &command, lowerCaseDash.get(), &browsertime, &tcp};
    auto tasks = TaskFactory::get().createTasksForConfiguration(configurations);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]->name(), "CMD");
    EXPECT_EQ(tasks[1]->name(), "TCP");
    EXPECT_EQ(tasks[2]->name(), "MULTI_JAVA");
    auto* bundle = dynamic_cast<JavaTaskConfiguration*>(tasks[2]->configuration);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->taskConfigurations,
              (std::vector<TaskConfiguration*>{&email, lowerCaseDash.get(), &browsertime}));
    EXPECT_EQ(bundle->timeout, "360000000000");
    // Destroying the task destroys the bundle (checked by the sanitizer builds).
    tasks.clear();
}

TEST(TaskFactoryTest, FirstAcceptingExecutorWinsAndOrderOfConfigurationsIsKept) {
    TaskFactory factory;
    factory.taskExecutors.clear();
    factory.registerTaskExecutor(executorFor<TcpTaskConfiguration>("TCP"));
    factory.registerTaskExecutor(executorFor<DnsTaskConfiguration>("DNS"));
    factory.registerTaskExecutor(executorFor<TcpTaskConfiguration>("LATE_TCP"));  // shadowed by the first row

    DnsTaskConfiguration dns;
    TcpTaskConfiguration tcp;
    std::vector<TaskConfiguration*> configurations{&tcp, &dns, &tcp};
    auto tasks = factory.createTasksForConfiguration(configurations);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]->name(), "TCP");
    EXPECT_EQ(tasks[1]->name(), "DNS");
    EXPECT_EQ(tasks[2]->name(), "TCP");
    EXPECT_EQ(tasks[1]->configuration, &dns);
}

TEST(TaskFactoryTest, LeftoversFormOneBundleInListOrderRunLast) {
    TaskFactory factory;
    factory.taskExecutors.clear();
    factory.registerTaskExecutor(executorFor<TcpTaskConfiguration>("TCP"));
    factory.registerTaskExecutor(bundleExecutor());

    EmailTaskConfiguration email;
    BrowsertimeTaskConfiguration browsertime;
    TcpTaskConfiguration tcp;
    tcp.concurrency_group = 250;
    std::vector<TaskConfiguration*> configurations{&email, &tcp, &browsertime};
    auto tasks = factory.createTasksForConfiguration(configurations);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->name(), "TCP");
    EXPECT_EQ(tasks[1]->name(), "MULTI_JAVA");
    auto* bundle = dynamic_cast<JavaTaskConfiguration*>(tasks[1]->configuration);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->taskConfigurations, (std::vector<TaskConfiguration*>{&email, &browsertime}));
    EXPECT_EQ(bundle->timeout, "360000000000");
    EXPECT_EQ(bundle->concurrency_group, 0u);
    EXPECT_EQ(bundle->qostest, "");
    EXPECT_EQ(bundle->server_port, "443");
    // The bundle belongs to its task and is released with it.
    EXPECT_EQ(static_cast<BundleTask*>(tasks[1].get())->owned.get(), bundle);
}

TEST(TaskFactoryTest, CreatorGivingNoTaskSendsTheConfigurationToTheBundle) {
    TaskFactory factory;
    factory.taskExecutors.clear();
    factory.registerTaskExecutor([](TaskConfiguration* c) { return dynamic_cast<TcpTaskConfiguration*>(c) != nullptr; },
                                 [](TaskConfiguration*) { return std::unique_ptr<BaseTask>(); });
    factory.registerTaskExecutor(bundleExecutor());
    TcpTaskConfiguration tcp;
    std::vector<TaskConfiguration*> configurations{&tcp};
    auto tasks = factory.createTasksForConfiguration(configurations);
    ASSERT_EQ(tasks.size(), 1u);
    auto* bundle = dynamic_cast<JavaTaskConfiguration*>(tasks[0]->configuration);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->taskConfigurations, (std::vector<TaskConfiguration*>{&tcp}));
}

TEST(TaskFactoryTest, WithoutATakerTheBundleIsDropped) {
    TaskFactory factory;
    factory.taskExecutors.clear();
    factory.registerTaskExecutor(executorFor<TcpTaskConfiguration>("TCP"));
    EmailTaskConfiguration email;
    TcpTaskConfiguration tcp;
    std::vector<TaskConfiguration*> configurations{&email, &tcp};
    auto tasks = factory.createTasksForConfiguration(configurations);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->name(), "TCP");

    std::vector<TaskConfiguration*> none;
    EXPECT_TRUE(factory.createTasksForConfiguration(none).empty());
}

TEST(TaskFactoryTest, EmptyPredicateThrowsToTheCaller) {
    TaskFactory factory;
    factory.taskExecutors.clear();
    factory.registerTaskExecutor(TaskPredicate{}, TaskCreator{});
    TcpTaskConfiguration tcp;
    EXPECT_THROW(factory.constructTask(&tcp), std::bad_function_call);
}

TEST(TaskConfigurationDefaultsTest, ClassesStartWithTheirDocumentedDefaults) {
    VylTaskConfiguration vyl;
    EXPECT_EQ(vyl.qostest, "VYL");
    EXPECT_EQ(vyl.port, 443);
    EXPECT_EQ(vyl.port_udp, 6142);
    EXPECT_TRUE(vyl.use_tls);
    EXPECT_FALSE(vyl.skip_certificate_validation);
    VoipTaskConfiguration voip;
    EXPECT_EQ(voip.delay, "20000000.000000");
    EXPECT_EQ(voip.call_duration_ns, 1000000000u);
    SipTaskConfiguration sip;
    EXPECT_EQ(sip.call_duration, "3000000000");
    EmailTaskConfiguration email;
    EXPECT_EQ(email.imap_mailbox_name, "INBOX");
    VoipPjsipTaskConfiguration pjsip;
    EXPECT_EQ(pjsip.credentials_realm, "*");
    BrowsertimeTaskConfiguration browsertime;
    EXPECT_EQ(browsertime.browsertime.browser, "chrome");
    EXPECT_EQ(browsertime.browsertime.resultDir, "/tmp");
    DnsTaskConfiguration dns;
    EXPECT_EQ(dns.timeout, "10000000000");
    EXPECT_EQ(dns.server_port, "443");
}

}  // namespace
