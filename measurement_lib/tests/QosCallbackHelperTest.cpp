#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "helper/QosCallbackHelper.h"
#include "service/Log.h"

using namespace tervane::measurement_library;
using tervane::vyl::Log;
using tervane::vyl::QosProgressUpdate;

namespace {

class QosCallbackHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::onQosUpdate = [this](std::shared_ptr<QosProgressUpdate> u) { updates.push_back(*u); };
    }
    void TearDown() override { Log::onQosUpdate = &tervane::vyl::SysOutLogger::onQosUpdate; }

    std::vector<QosProgressUpdate> updates;
};

TEST_F(QosCallbackHelperTest, SpeedTestAloneSendsNothing) {
    QosCallbackHelper helper;
    helper.registerTest("NATIVE_VYL");
    helper.logProgressUpdate();
    helper.qosTypeStarted("NATIVE_VYL");
    helper.qosResultIn("NATIVE_VYL");
    helper.qosResultIn("vyl");
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(helper.registeredTestTotal, 0u);
}

TEST_F(QosCallbackHelperTest, CountsThreeTcpAndOneUdp) {
    QosCallbackHelper helper;
    for (const char* name : {"TCP", "TCP", "UDP", "TCP"}) helper.registerTest(name);
    EXPECT_EQ(helper.registeredTestTotal, 4u);
    EXPECT_EQ(helper.startedTypes, (std::vector<std::string>{"TCP", "UDP"}));

    helper.logProgressUpdate();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].qos_test_state, "NOT_STARTED");
    EXPECT_EQ(updates[0].progress, 0.0);

    helper.qosTypeStarted("TCP");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].qos_test_state, "QOS_RUNNING");

    helper.qosResultIn("TCP");
    helper.qosResultIn("tcp");  // letter case does not matter
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_NEAR(updates[3].qos_type_to_progress.at("TCP"), 2.0f / 3.0f, 1e-6);
    EXPECT_EQ(updates[3].progress, 0.5);
    EXPECT_TRUE(updates[3].finished_qos_types.empty());

    helper.qosResultIn("UDP");
    helper.qosResultIn("TCP");
    ASSERT_EQ(updates.size(), 6u);
    // Listed in ascending order, whatever the order of completion.
    EXPECT_EQ(updates[5].finished_qos_types, (std::vector<std::string>{"TCP", "UDP"}));
    EXPECT_EQ(updates[5].progress, 1.0);
    EXPECT_EQ(updates[5].qos_test_state, "QOS_RUNNING");
}

TEST_F(QosCallbackHelperTest, UnregisteredResultIsIgnoredSilently) {
    QosCallbackHelper helper;
    helper.registerTest("DNS");
    helper.qosResultIn("SIP");
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(helper.finishedTestTotal, 0u);
}

TEST_F(QosCallbackHelperTest, StartedTypesKeepSpellingButCountTogether) {
    QosCallbackHelper helper;
    helper.registerTest("Dns");
    helper.registerTest("DNS");
    EXPECT_EQ(helper.startedTypes, (std::vector<std::string>{"Dns", "DNS"}));
    EXPECT_EQ(helper.registeredTestCounts.at("DNS"), 2u);
}

// Counting every result under the producing task's name lets a run of mixed
// tasks reach 1, even where a result's own type is spelled differently.
TEST_F(QosCallbackHelperTest, MixedRunCountedByTaskNameEndsAtOne) {
    struct Finished {
        const char* taskName;
        const char* resultType;
    };
    const Finished run[] = {
        {"TCP", "TCP"}, {"TASK_MKIT_DASH", "MKIT_DASH"}, {"CMD", "CMDLINE"}, {"NATIVE_VYL", "VYL"}, {"DNS", "dns"}};
    QosCallbackHelper byTask;
    QosCallbackHelper byResultType;
    for (const auto& f : run) {
        byTask.registerTest(f.taskName);
        byResultType.registerTest(f.taskName);
    }
    for (const auto& f : run) {
        byTask.qosResultIn(f.taskName);
        byResultType.qosResultIn(f.resultType);
    }
    EXPECT_EQ(byTask.createUpdate()->progress, 1.0);
    EXPECT_LT(byResultType.createUpdate()->progress, 1.0);
}

TEST_F(QosCallbackHelperTest, EmptiedCallbackDeliversNothingAndDoesNotThrow) {
    Log::onQosUpdate = nullptr;
    QosCallbackHelper helper;
    helper.registerTest("TCP");
    EXPECT_NO_THROW(helper.qosTypeStarted("TCP"));
}

}  // namespace
