// The messages of the SIP test's call: the two requests on the wire, reading
// the answers, and splitting texts.

#include "tasks/SipTask.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tervane::measurement_library {
namespace {

TEST(SipRequest, InviteAndByeOnTheWire) {
    SipRequestMessage invite = SipTaskHelper::generateInviteMessage("alice", "bob", "");
    EXPECT_EQ(invite.type, SipRequestType::INVITE);
    EXPECT_EQ(invite.getDataAsString(), "INVITE bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: alice\nContent-Length: 0\n\n");
    SipRequestMessage bye = SipTaskHelper::generateByeMessage("alice", "bob", "");
    EXPECT_EQ(bye.type, SipRequestType::BYE);
    EXPECT_EQ(bye.getDataAsString(), "BYE bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: alice\nContent-Length: 0\n\n");

    SipRequestMessage relayed = SipTaskHelper::generateByeMessage("alice", "bob", "proxy.example");
    EXPECT_EQ(relayed.headers.at("VIA"), "proxy.example");
    EXPECT_EQ(SipTaskHelper::generateInviteMessage("alice", "bob", "proxy.example").headers.at("VIA"),
              "proxy.example");
    EXPECT_TRUE(relayed.body.empty());
}

TEST(SipRequest, WritesHeadersInByteOrderAndABodyAfterItsLength) {
    SipRequestMessage message(SipRequestType::ACK);
    message.headers["TO"] = "bob";
    message.headers["accept"] = "x";
    message.headers["CALL"] = "1";
    message.body = {'h', 'i', '!'};
    EXPECT_EQ(message.getDataAsString(), "ACK bob SIP/2.0\nCALL: 1\nTO: bob\naccept: x\nContent-Length:3\n\nhi!");

    const SipRequestMessage copy = message;
    EXPECT_EQ(copy.headers, message.headers);
    EXPECT_EQ(copy.body, message.body);
}

TEST(SipRequest, GetToAddsAnEmptyHeaderWhenThereIsNone) {
    SipRequestMessage message(SipRequestType::INVITE);
    EXPECT_EQ(message.getTo(), "");
    EXPECT_EQ(message.headers.count("TO"), 1u);
    EXPECT_EQ(message.getFirstLine(), "INVITE  SIP/2.0");
}

TEST(SipMessageTexts, NameEveryValueOfBothKinds) {
    struct Case {
        const char* name;
        SipMessage* message;
        const char* type;
        const char* code;
        const char* firstLine;
    };
    SipRequestMessage invite(SipRequestType::INVITE), ack(SipRequestType::ACK), bye(SipRequestType::BYE),
        strangeRequest(static_cast<SipRequestType>(9));
    for (SipRequestMessage* request : {&invite, &ack, &bye, &strangeRequest}) {
        request->headers["TO"] = "bob";
    }
    SipResponseMessage trying("TRYING"), ringing("RINGING"), ok("OK"), unknown("BUSY"), strangeResponse("OK");
    strangeResponse.type = static_cast<SipResponseType>(7);
    const Case cases[] = {
        {"INVITE", &invite, "INVITE", " ", "INVITE bob SIP/2.0"},
        {"ACK", &ack, "ACK", " ", "ACK bob SIP/2.0"},
        {"BYE", &bye, "BYE", " ", "BYE bob SIP/2.0"},
        {"request outside the enumeration", &strangeRequest, "UNKNOWN", " ", "UNKNOWN bob SIP/2.0"},
        {"TRYING", &trying, "TRYING", "100", "SIP/2.0 100 TRYING"},
        {"RINGING", &ringing, "RINGING", "180", "SIP/2.0 180 RINGING"},
        {"OK", &ok, "OK", "200", "SIP/2.0 200 OK"},
        {"UNKNOWN", &unknown, "UNKNOWN", "0", "SIP/2.0 0 UNKNOWN"},
        {"response outside the enumeration", &strangeResponse, "UNKNOWN", "0", "SIP/2.0 0 UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message->getType(), c.type);
        EXPECT_EQ(c.message->getCode(), c.code);
        EXPECT_EQ(c.message->getFirstLine(), c.firstLine);
    }
    EXPECT_EQ(SIP_PROTOCOL_LINE, "SIP/2.0");
}

struct AnswerCase {
    const char* name;
    std::string text;
    std::optional<SipResponseType> response;
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out) { *out << answerCase.name; }

const AnswerCase answerCases[] = {
    {"TRYING with further lines", "SIP/2.0 100 TRYING\nFROM: bob\nContent-Length: 0\n\n", SipResponseType::TRYING},
    {"RINGING", "SIP/2.0 180 RINGING\n", SipResponseType::RINGING},
    {"OK without a line end", "SIP/2.0 200 OK", SipResponseType::OK},
    {"only the third word counts", "anything 999 OK more words", SipResponseType::OK},
    {"word in another case", "SIP/2.0 180 Ringing\n", SipResponseType::UNKNOWN},
    {"Ok", "SIP/2.0 200 Ok\n", SipResponseType::UNKNOWN},
    {"refusal", "SIP/2.0 486 BUSY\n", SipResponseType::UNKNOWN},
    {"two blanks between the words", "SIP/2.0  100 TRYING\n", SipResponseType::UNKNOWN},
    {"carriage return kept in the word", "SIP/2.0 100 TRYING\r\n", SipResponseType::UNKNOWN},
    {"later lines are not read", "SIP/2.0 100\nSIP/2.0 180 RINGING\n", std::nullopt},
    {"two words", "SIP/2.0 100", std::nullopt},
    {"empty", "", std::nullopt},
    {"empty first line", "\nSIP/2.0 100 TRYING\n", std::nullopt},
    {"first line at the length limit",
     "SIP/2.0 100 TRYING " + std::string(SIP_MAX_LINE_LENGTH - 19, 'x') + "\n", SipResponseType::TRYING},
    {"first line just over the length limit",
     "SIP/2.0 100 TRYING " + std::string(SIP_MAX_LINE_LENGTH - 18, 'x') + "\n", std::nullopt},
    {"huge block without a line end", "SIP/2.0 100 TRYING " + std::string(1 << 20, 'x'), std::nullopt},
    {"short first line of a huge block", "SIP/2.0 180 RINGING\n" + std::string(1 << 20, '\n'),
     SipResponseType::RINGING},
};

class SipAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(SipAnswer, IsReadFromItsFirstLine) {
    const AnswerCase& c = GetParam();
    const std::optional<SipResponseMessage> response = SipTaskHelper::parseResponseMessage(c.text);
    ASSERT_EQ(response.has_value(), c.response.has_value());
    if (response) {
        EXPECT_EQ(response->type, *c.response);
        EXPECT_TRUE(response->headers.empty());
        EXPECT_TRUE(response->body.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SipAnswer, testing::ValuesIn(answerCases),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(SipSplit, AppendsEveryPieceAndTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string delimiter;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"line end at the end", "a\nb\n", "\n", {"a", "b", ""}},
        {"no delimiter", "abc", "\n", {"abc"}},
        {"empty text", "", "\n", {""}},
        {"consecutive delimiters", "a  b", " ", {"a", "", "b"}},
        {"delimiter first", " a", " ", {"", "a"}},
        {"delimiter of two bytes", "a\r\nb\r\n\r\nc", "\r\n", {"a", "b", "", "c"}},
        {"overlapping delimiter", "aaa", "aa", {"", "a"}},
        {"empty delimiter", "abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces{"kept"};
        SipTaskHelper::split(c.text, pieces, c.delimiter);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected);
    }
}

}  // namespace
}  // namespace tervane::measurement_library
