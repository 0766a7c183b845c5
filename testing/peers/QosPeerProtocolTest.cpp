// The QoS peer's rules without sockets: how it splits and reads what the
// client sends, what it builds, and the figures it reports of a received
// RTP stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "peers/QosPeerProtocol.h"

namespace qp = tervane::testing::qos_peer;

namespace {

TEST(QosPeerProtocolTest, SplitsTheRequestIdAtTheLastTag) {
    struct Case {
        const char* line;
        bool tagged;
        const char* command;
        const char* id;
    };
    const Case cases[] = {
        {"TCPTEST OUT 5000 +ID42", true, "TCPTEST OUT 5000", "42"},
        {"TCPTEST OUT 5000 +ID42\r", true, "TCPTEST OUT 5000", "42"},
        {"A +ID1 B +ID2", true, "A +ID1 B", "2"},
        {"NTPTEST 80 \t +ID7", true, "NTPTEST 80", "7"},
        {"SIPTEST 5060 +ID", true, "SIPTEST 5060", ""},
        {"OK+ID42", false, "", ""},
        {"+ID42", false, "", ""},
        {"TCPTEST OUT 5000 +ID42x", false, "", ""},
        {"TCPTEST OUT 5000", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto split = qp::splitRequestId(c.line);
        ASSERT_EQ(split.has_value(), c.tagged);
        if (c.tagged) {
            EXPECT_EQ(split->command, c.command);
            EXPECT_EQ(split->id, c.id);
        }
    }
    EXPECT_EQ(qp::taggedAnswer("OK 1001", "9"), "OK 1001 +ID9");
}

TEST(QosPeerProtocolTest, ReadsEveryCommandAndNamesWhatIsWrong) {
    struct Case {
        const char* text;
        qp::CommandKind kind;
        bool good;
        std::uint16_t port;
    };
    using K = qp::CommandKind;
    const Case cases[] = {
        {"TCPTEST OUT 5000", K::TcpTestOut, true, 5000},
        {"TCPTEST OUT 0", K::TcpTestOut, false, 0},
        {"TCPTEST OUT 65536", K::TcpTestOut, false, 0},
        {"TCPTEST OUT 50 00", K::TcpTestOut, false, 0},
        {"TCPTEST IN 5000", K::Unknown, false, 0},
        {"NTPTEST 8080", K::NtpTest, true, 8080},
        {"NTPTEST  8080", K::NtpTest, false, 0},
        {"UDPTEST OUT 5001 300", K::UdpTestOut, true, 5001},
        {"UDPTEST OUT 5001 -3", K::UdpTestOut, false, 5001},
        {"GET UDPRESULT OUT 5001", K::UdpResultOut, true, 5001},
        {"SIPTEST 5060", K::SipTest, true, 5060},
        {"SIPTEST abc", K::SipTest, false, 0},
        {"VOIPTEST 5004 0 8000 8 20 1000 0 8 100000000", K::VoipTest, true, 5004},
        {"VOIPTEST 5004 0 8000 8 0 1000 0 8 100000000", K::VoipTest, false, 5004},
        {"VOIPTEST 5004 0 8000 8 20 1000 0 128 100000000", K::VoipTest, false, 5004},
        {"VOIPTEST 5004 0 8000 8 20", K::VoipTest, false, 0},
        {"GET VOIPRESULT 1001", K::VoipResult, true, 0},
        {"GET VOIPRESULT x", K::VoipResult, false, 0},
        {"", K::Unknown, false, 0},
        {"HELLO", K::Unknown, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const qp::Command command = qp::parseCommand(c.text);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.problem.empty(), c.good || c.kind == K::Unknown) << command.problem;
        if (c.good) {
            EXPECT_EQ(command.port, c.port);
        }
    }

    const auto udp = qp::parseCommand("UDPTEST OUT 5001 300");
    EXPECT_EQ(udp.count, 300u);
    const auto result = qp::parseCommand("GET VOIPRESULT 123456");
    EXPECT_EQ(result.callNumber, 123456u);
    // The client writes the two millisecond fields in a stream's default form.
    const auto voip = qp::parseCommand("VOIPTEST 5004 0 16000 16 0.5 1e+06 0 0 20000000");
    ASSERT_TRUE(voip.problem.empty()) << voip.problem;
    EXPECT_EQ(voip.voip.sampleRate, 16000u);
    EXPECT_EQ(voip.voip.bitsPerSample, 16u);
    EXPECT_DOUBLE_EQ(voip.voip.delayMs, 0.5);
    EXPECT_DOUBLE_EQ(voip.voip.callDurationMs, 1e6);
    EXPECT_EQ(voip.voip.payloadType, 0);
    EXPECT_EQ(voip.voip.bufferNs, 20000000u);
}

TEST(QosPeerProtocolTest, ChecksTheShapeOfTheTokenLine) {
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    const std::string good = qp::makeTokenLine(uuid);
    EXPECT_TRUE(qp::tokenLineWellFormed(good)) << good;
    EXPECT_EQ(good.size(), std::string("TOKEN ").size() + 36 + 45);

    const std::string bad[] = {
        "",
        "TOKEN",
        good.substr(0, good.size() - 1),                                  // signature one short
        good + "x",                                                       // one long
        "token " + good.substr(6),                                        // lower-case word
        "TOKEN 123e4567e89b-12d3-a456-4266141740000" + good.substr(42),  // dash moved
        "TOKEN " + uuid + "_170000000x" + good.substr(53),               // time not digits
        "TOKEN " + uuid + "_1700000000_" + std::string(32, 'a') + " ",   // blank in the signature
    };
    for (const auto& line : bad) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(qp::tokenLineWellFormed(line));
    }
    EXPECT_EQ(qp::parseConnTimeout("REQUEST CONN TIMEOUT 600000"), std::chrono::milliseconds(600000));
    EXPECT_EQ(qp::parseConnTimeout("REQUEST CONN TIMEOUT 600000\r"), std::chrono::milliseconds(600000));
    EXPECT_FALSE(qp::parseConnTimeout("REQUEST CONN TIMEOUT -1"));
    EXPECT_FALSE(qp::parseConnTimeout("REQUEST CONN TIMEOUT 9999999999"));
}

TEST(QosPeerProtocolTest, ReadsIndexListsAndRequestSelectors) {
    EXPECT_EQ(qp::parseIndexList("0-2,7"), (qp::IndexSet{0, 1, 2, 7}));
    EXPECT_EQ(qp::parseIndexList(""), qp::IndexSet{});
    for (const char* bad : {"1,", "a", "3-1", "1-2-3", "0-1000000", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qp::parseIndexList(bad));
    }
    EXPECT_EQ(qp::indexListText({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");

    const auto every = qp::parseRequestSelector("42");
    ASSERT_TRUE(every);
    EXPECT_TRUE(every->matches("42", 1));
    EXPECT_TRUE(every->matches("42", 9));
    EXPECT_FALSE(every->matches("4", 1));
    const auto second = qp::parseRequestSelector("42#2");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->matches("42", 1));
    EXPECT_TRUE(second->matches("42", 2));
    EXPECT_EQ(qp::requestSelectorText(*second), "42#2");
    EXPECT_FALSE(qp::parseRequestSelector("42#0"));
    EXPECT_FALSE(qp::parseRequestSelector("4x"));

    qp::DatagramImpairment impairment;
    impairment.drop = {1};
    impairment.duplicate = {1, 2};
    impairment.reorder = {3};
    EXPECT_EQ(qp::planDatagram(impairment, 0).copies, 1u);
    EXPECT_EQ(qp::planDatagram(impairment, 1).copies, 0u) << "a dropped datagram is not duplicated";
    EXPECT_EQ(qp::planDatagram(impairment, 2).copies, 2u);
    EXPECT_TRUE(qp::planDatagram(impairment, 3).holdBack);
}

TEST(QosPeerProtocolTest, AltersTheEchoAsAMeddlingProxyWould) {
    struct Case {
        const char* mode;
        const char* echoed;
    };
    const Case cases[] = {{"none", "Ping me"}, {"upper", "PING ME"}, {"lower", "ping me"},
                          {"cr", "Ping me\r"}, {"replace=PONG", "PONG"}, {"replace=", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto alteration = qp::parseEchoAlteration(c.mode);
        ASSERT_TRUE(alteration);
        EXPECT_EQ(qp::alterEcho(*alteration, "Ping me"), c.echoed);
        EXPECT_EQ(qp::echoAlterationText(*alteration), c.mode);
    }
    EXPECT_FALSE(qp::parseEchoAlteration("swap"));
}

TEST(QosPeerProtocolTest, ReadsSipRequestsAndAnswersInTheBlockForm) {
    const auto invite = qp::parseSipRequestHead(
        {"INVITE bob SIP/2.0", "FROM: alice", "TO: bob", "VIA: alice", "Content-Length: 0"});
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->method, "INVITE");
    EXPECT_EQ(invite->target, "bob");
    EXPECT_EQ(invite->contentLength, 0u);
    EXPECT_EQ(qp::sipResponse(qp::sipTrying, *invite),
              "SIP/2.0 100 TRYING\nFROM: alice\nTO: bob\nVIA: alice\nContent-Length: 0\n\n");

    const auto withBody = qp::parseSipRequestHead({"BYE bob SIP/2.0\r", "Content-Length:12\r"});
    ASSERT_TRUE(withBody);
    EXPECT_EQ(withBody->method, "BYE");
    EXPECT_EQ(withBody->protocol, "SIP/2.0");
    EXPECT_EQ(withBody->contentLength, 12u);

    const std::vector<std::vector<std::string>> bad = {
        {},
        {"INVITE bob"},
        {"INVITE bob HTTP/1.1"},
        {"INVITE bob SIP/2.0", "no colon"},
        {"INVITE bob SIP/2.0", ": value"},
        {"INVITE bob SIP/2.0", "Content-Length: x"},
        {"INVITE bob SIP/2.0", "Content-Length: 65537"},
        std::vector<std::string>(qp::maxSipHeadLines + 1, "INVITE bob SIP/2.0"),
    };
    for (const auto& lines : bad) {
        SCOPED_TRACE(lines.empty() ? std::string("(none)") : lines.back());
        EXPECT_FALSE(qp::parseSipRequestHead(lines));
    }
}

TEST(QosPeerProtocolTest, BuildsAndReadsRtpPacketsWithinTheirBounds) {
    qp::RtpHeader header;
    header.marker = true;
    header.payloadType = 8;
    header.sequence = 0xBEEF;
    header.timestamp = 0x01020304;
    header.ssrc = 0xFFFE1DBF;
    const auto packet = qp::buildRtpPacket(header, 160);
    ASSERT_EQ(packet.size(), 172u);
    EXPECT_EQ(packet[0], 0x80);
    EXPECT_EQ(packet[1], 0x88);
    const auto read = qp::parseRtpPacket(packet.data(), packet.size());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->marker);
    EXPECT_EQ(read->payloadType, 8);
    EXPECT_EQ(read->sequence, 0xBEEF);
    EXPECT_EQ(read->timestamp, 0x01020304u);
    EXPECT_EQ(read->ssrc, 0xFFFE1DBFu);

    auto with = [&](std::vector<std::uint8_t> bytes, std::uint8_t first) {
        bytes[0] = first;
        return bytes;
    };
    const std::vector<std::uint8_t> bare = qp::buildRtpPacket({}, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool good;
    };
    std::vector<Case> cases = {
        {"eleven bytes", std::vector<std::uint8_t>(bare.begin(), bare.end() - 1), false},
        {"version 1", with(bare, 0x40), false},
        {"CSRC list past the end", with(bare, 0x81), false},
        {"extension header past the end", with(bare, 0x90), false},
        {"padding flag, count 0", with(qp::buildRtpPacket({}, 4), 0xA0), false},
        {"padding of the four payload bytes", with(qp::buildRtpPacket({}, 4), 0xA0), true},
    };
    cases[5].bytes.back() = 4;
    std::vector<std::uint8_t> extension = with(qp::buildRtpPacket({}, 4), 0x90);
    extension[15] = 2;  // two extension words announced, none there
    cases.push_back({"extension words past the end", extension, false});
    extension[15] = 0;
    cases.push_back({"empty extension", extension, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qp::parseRtpPacket(c.bytes.data(), c.bytes.size()).has_value(), c.good);
    }

    EXPECT_EQ(qp::rtpTimestampStep(8000, 20), 160u);
    EXPECT_EQ(qp::rtpTimestampStep(8000, 30), 240u) << "the exact step, not one below";
    EXPECT_EQ(qp::voipPacketCount(1000, 30), 33u);
    EXPECT_EQ(qp::voipPacketCount(1000, 20), 50u);
    EXPECT_EQ(qp::voipPacketCount(1000, 0), 0u);
    EXPECT_EQ(qp::rtpPayloadBytes(8000, 8, 20), 160u);
    EXPECT_EQ(qp::rtpPayloadBytes(44100, 16, 20), qp::maxRtpPayloadBytes);
}

// Packets 20 ms apart in sequence and timestamp (160 at 8000 Hz); `order`
// is the order of arrival, `lateNs` adds to each packet's arrival.
std::vector<qp::RtpArrival> stream(const std::vector<std::uint16_t>& order, std::int64_t lateNs = 0,
                                   std::uint32_t firstTimestamp = 0) {
    std::vector<qp::RtpArrival> arrivals;
    for (std::size_t i = 0; i < order.size(); ++i) {
        qp::RtpArrival arrival;
        arrival.header.sequence = order[i];
        arrival.header.timestamp = firstTimestamp + static_cast<std::uint32_t>(order[i]) * 160u;
        arrival.arrivalNs = 1000000000 + static_cast<std::int64_t>(i) * 20000000 + (i == 0 ? 0 : lateNs);
        arrivals.push_back(arrival);
    }
    return arrivals;
}

TEST(QosPeerProtocolTest, FiguresOfAReceivedStream) {
    struct Case {
        const char* name;
        std::vector<qp::RtpArrival> arrivals;
        std::uint16_t first;
        std::int32_t packets, errors, shortest, longest;
    };
    std::vector<std::uint16_t> inOrder;
    for (std::uint16_t i = 0; i < 10; ++i) {
        inOrder.push_back(i);
    }
    std::vector<std::uint16_t> lost = inOrder;
    lost.erase(lost.begin() + 3);
    const Case cases[] = {
        {"none", {}, 0, 0, 0, 0, 0},
        {"one packet", stream({0}), 0, 1, 0, 1, 1},
        {"ten in order", stream(inOrder), 0, 10, 0, 10, 10},
        {"number 3 lost: one gap, then in step again", stream(lost), 0, 9, 1, 3, 6},
        {"0 2 1 3: the swap counts twice", stream({0, 2, 1, 3}), 0, 4, 2, 2, 2},
        {"a copy of 1", stream({0, 1, 1, 2}), 0, 3, 1, 3, 3},
        {"across 65535 -> 0", stream({65534, 65535, 0, 1}), 65534, 4, 0, 4, 4},
        {"the first packet lost", stream({1, 2, 3}), 0, 3, 1, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto figures = qp::computeRtpFigures(c.arrivals, 8000, 100000000, c.first);
        EXPECT_EQ(figures.numPackets, c.packets);
        EXPECT_EQ(figures.sequenceErrors, c.errors);
        EXPECT_EQ(figures.shortSequence, c.shortest);
        EXPECT_EQ(figures.longSequence, c.longest);
    }

    const auto exact = qp::computeRtpFigures(stream(inOrder), 8000, 100000000, 0);
    EXPECT_EQ(exact.maxJitter, 0);
    EXPECT_EQ(exact.meanJitter, 0);
    EXPECT_EQ(exact.maxDelta, 0);
    EXPECT_EQ(exact.skew, 0);
    EXPECT_EQ(exact.intervalsOverBuffer, 0);

    // Every packet after the first 1000 ns late: one delta of 1000, then none.
    const auto late = qp::computeRtpFigures(stream({0, 1, 2}, 1000), 8000, 100000000, 0);
    EXPECT_EQ(late.maxDelta, 1000);
    EXPECT_EQ(late.skew, -1000);
    EXPECT_EQ(late.maxJitter, 62);             // 1000 / 16
    EXPECT_EQ(late.meanJitter, (62 + 58) / 3);  // 62.5, then 62.5 - 62.5/16 = 58.59

    // Timestamps that wrap between two packets still announce 20 ms.
    const auto wrapped = qp::computeRtpFigures(stream({0, 1, 2}, 0, 0xFFFFFF60u), 8000, 100000000, 0);
    EXPECT_EQ(wrapped.maxDelta, 0);
    EXPECT_EQ(wrapped.skew, 0);

    // A 250 ms pause against a 100 ms buffer.
    auto paused = stream(inOrder);
    for (std::size_t i = 5; i < paused.size(); ++i) {
        paused[i].arrivalNs += 230000000;
    }
    const auto overBuffer = qp::computeRtpFigures(paused, 8000, 100000000, 0);
    EXPECT_EQ(overBuffer.intervalsOverBuffer, 1);
    EXPECT_EQ(overBuffer.meanExcessOverBuffer, 150000000);
    EXPECT_EQ(overBuffer.maxDelta, 230000000);

    const auto noRate = qp::computeRtpFigures(stream(inOrder), 0, 100000000, 0);
    EXPECT_EQ(noRate.skew, -9 * 20000000LL) << "a rate of 0 announces no time at all";

    EXPECT_EQ(qp::voipResultText(late), "VOIPRESULT 62 40 1000 -1000 3 0 3 3 0 0");
    EXPECT_EQ(qp::udpResultText(10, 9), "RCV 10 9");
}

}  // namespace
