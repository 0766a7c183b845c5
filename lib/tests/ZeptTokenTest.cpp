#include <gtest/gtest.h>

#include <chrono>

#include "shared/certhelper/CertHelper.h"
#include "shared/tokenhelper/ZeptToken.h"

namespace {

using shared::certhelper::CertHelper;
using shared::tokenhelper::ZeptToken;

const std::string uuidText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::array<std::uint8_t, 16> uuidBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

std::vector<std::uint8_t> hexBytes(const std::string& hex) { return CertHelper::hex_string_to_bytes(hex).value(); }

// Reference values computed outside this code base:
//   printf '%s' '67e55044-10b1-426f-9247-bb680e5fe0c8_1700000000' | openssl dgst -sha3-256 -hmac 'test-key'
//   printf '%s' '00000000-0000-0000-0000-000000000000_0' | openssl mac -digest SHA3-256 -macopt hexkey: HMAC
TEST(ZeptTokenTest, KnownAnswerVectors) {
    const auto token = ZeptToken::create(uuidBytes, ZeptToken::Timestamp{1700000000}, "test-key");
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(token->hmac, hexBytes("77306998b3c2d25b8efb002edff57f4c8b5d2267dac72e330bf01bad4afe119f"));
    const std::string text = token->to_string();
    EXPECT_EQ(text,
              "67e55044-10b1-426f-9247-bb680e5fe0c8_1700000000_"
              "NzczMDY5OThiM2MyZDI1YjhlZmIwMDJlZGZmNTdmNGM4YjVkMjI2N2RhYzcyZTMzMGJmMDFiYWQ0YWZlMTE5Zg==");
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(token->get_hmac(), token->hmac);

    const std::array<std::uint8_t, 16> zero{};
    const auto emptyKey = ZeptToken::create(zero, ZeptToken::Timestamp{0}, "");
    ASSERT_TRUE(emptyKey.has_value()) << emptyKey.error();
    EXPECT_EQ(emptyKey->hmac, hexBytes("e29fea3f9faf0198fb06f654b7f6194b50b9a3bec33b5f0b1eaccc5101536327"));
    EXPECT_EQ(emptyKey->to_string().substr(0, 39), "00000000-0000-0000-0000-000000000000_0_");
}

TEST(ZeptTokenTest, CreateNeedsSixteenUuidBytes) {
    for (const std::size_t size : {0u, 15u, 17u}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> uuid(size, 0x11);
        const auto token = ZeptToken::create(uuid, ZeptToken::Timestamp{1}, "k");
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error(), "uuid must be exactly 16 bytes long");
    }
}

TEST(ZeptTokenTest, FromSecretMakesFreshSignedTokens) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto first = ZeptToken::from_secret("");
    const auto second = ZeptToken::from_secret("");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();

    for (const auto* token : {&*first, &*second}) {
        EXPECT_EQ(token->hmac.size(), 32u);
        EXPECT_EQ(token->uuid[6] >> 4, 4) << "version 4";
        EXPECT_EQ(token->uuid[8] & 0xc0, 0x80) << "RFC 4122 variant";
        EXPECT_GE(token->timestamp.count(), static_cast<std::uint64_t>(before.count()));
        EXPECT_LE(token->timestamp.count(), static_cast<std::uint64_t>(after.count()));
        // The HMAC is the one over this token's own UUID and time.
        const auto recomputed = ZeptToken::create(token->uuid, token->timestamp, "");
        EXPECT_EQ(recomputed->hmac, token->hmac);
    }
    EXPECT_NE(first->uuid, second->uuid);
    EXPECT_NE(first->hmac, second->hmac);

    const auto keyed = ZeptToken::from_secret("secret");
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(ZeptToken::create(keyed->uuid, keyed->timestamp, "secret")->hmac, keyed->hmac);
    EXPECT_NE(ZeptToken::create(keyed->uuid, keyed->timestamp, "other")->hmac, keyed->hmac);
}

TEST(ZeptTokenTest, TextFormRoundTrips) {
    const auto made = ZeptToken::from_secret("round trip");
    ASSERT_TRUE(made.has_value());
    const auto parsed = ZeptToken::from_token(made->to_string());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *made);
}

struct ParseCase {
    const char* name;
    std::string text;
    const char* error;
};

TEST(ZeptTokenTest, MalformedTextsGiveTheirError) {
    const std::string u = uuidText;
    const ParseCase cases[] = {
        {"empty text", "", "token contains invalid UUID"},
        {"not a uuid", "not-a-uuid_1_YWI=", "token contains invalid UUID"},
        {"uuid with a non-hex digit", "67e55044-10b1-426f-9247-bb680e5fe0cg_1_YWI=", "token contains invalid UUID"},
        {"uuid without hyphens", "67e5504410b1426f9247bb680e5fe0c8_1_YWI=", "token contains invalid UUID"},
        {"uuid in braces", "{" + u + "}_1_YWI=", "token contains invalid UUID"},
        {"uuid too short", u.substr(1) + "_1_YWI=", "token contains invalid UUID"},
        {"uuid alone", u, "invalid token: missing timestamp"},
        {"uuid and underscore", u + "_", "token contains invalid timestamp"},
        {"letters as time", u + "_abc_YWI=", "token contains invalid timestamp"},
        {"negative time", u + "_-1_YWI=", "token contains invalid timestamp"},
        {"plus sign", u + "_+5_YWI=", "token contains invalid timestamp"},
        {"blank in time", u + "_ 5_YWI=", "token contains invalid timestamp"},
        {"time beyond 64 bits", u + "_18446744073709551616_YWI=", "token contains invalid timestamp"},
        {"no third part", u + "_1700000000", "invalid token: missing HMAC"},
        {"padding missing", u + "_1_YWI", "token contains invalid base64 HMAC"},
        {"url-safe character", u + "_1_YW-=", "token contains invalid base64 HMAC"},
        {"padding inside", u + "_1_YQ==YWI=", "token contains invalid base64 HMAC"},
        {"padding only", u + "_1_====", "token contains invalid base64 HMAC"},
        {"non-zero trailing bits", u + "_1_YWJ=", "token contains invalid base64 HMAC"},
        {"white space before", u + "_1_    YWI=", "token contains invalid base64 HMAC"},
        {"white space after", u + "_1_YWI=    ", "token contains invalid base64 HMAC"},
        {"line break inside", u + "_1_YWIw\nZw==", "token contains invalid base64 HMAC"},
        {"odd number of hex digits", u + "_1_YWJj", "Odd number of digits"},
        {"invalid first digit", u + "_1_eno=", "Invalid character 'z' at position 0"},
        {"invalid second digit", u + "_1_YXo=", "Invalid character 'z' at position 1"},
        {"invalid digit later", u + "_1_YWIwZw==", "Invalid character 'g' at position 3"},
        {"control character", u + "_1_AQI=", "Invalid character '\\u{1}' at position 0"},
        {"quote character", u + "_1_J2E=", "Invalid character '\\'' at position 0"},
        {"byte beyond ASCII", u + "_1_/2E=", "Invalid character '\\u{ff}' at position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = ZeptToken::from_token(c.text);
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error(), c.error);
    }
}

TEST(ZeptTokenTest, AcceptedTextForms) {
    const struct {
        const char* name;
        std::string text;
        std::uint64_t seconds;
        std::vector<std::uint8_t> hmac;
        std::string written;
    } cases[] = {
        {"empty third part", uuidText + "_1700000000_", 1700000000, {}, uuidText + "_1700000000_"},
        {"fourth part ignored", uuidText + "_5_YWI=_more_parts", 5, {0xab}, uuidText + "_5_YWI="},
        {"upper-case hex written back in lower case", uuidText + "_5_QUI=", 5, {0xab}, uuidText + "_5_YWI="},
        {"leading zeros dropped", uuidText + "_0005_YWI=", 5, {0xab}, uuidText + "_5_YWI="},
        {"upper-case uuid written in lower case", "67E55044-10B1-426F-9247-BB680E5FE0C8_0_", 0, {},
         uuidText + "_0_"},
        {"largest time", uuidText + "_18446744073709551615_", 18446744073709551615u, {},
         uuidText + "_18446744073709551615_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = ZeptToken::from_token(c.text);
        ASSERT_TRUE(token.has_value()) << token.error();
        EXPECT_EQ(token->uuid, uuidBytes);
        EXPECT_EQ(token->timestamp.count(), c.seconds);
        EXPECT_EQ(token->hmac, c.hmac);
        EXPECT_EQ(token->to_string(), c.written);
    }
}

// The server's check takes exactly the tokens signed with its key, whatever part was changed.
TEST(ZeptTokenTest, TheCheckTakesOnlyTokensSignedWithTheKey) {
    const auto made = ZeptToken::create(uuidBytes, ZeptToken::Timestamp{1700000000}, "test-key");
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto emptyKey = ZeptToken::create(uuidBytes, ZeptToken::Timestamp{1700000000}, "");
    ASSERT_TRUE(emptyKey.has_value()) << emptyKey.error();
    const auto changed = [&](auto change) {
        ZeptToken token = *made;
        change(token);
        return token;
    };
    const struct {
        const char* name;
        ZeptToken token;
        std::string key;
        bool taken;
    } cases[] = {
        {"signed with the key", *made, "test-key", true},
        {"the same token read back from its text", ZeptToken::from_token(made->to_string()).value(), "test-key", true},
        {"another key", *made, "test-key2", false},
        {"no key where one signed", *made, "", false},
        {"signed with the empty key, checked with it", *emptyKey, "", true},
        {"signed with the empty key, checked with a key", *emptyKey, "test-key", false},
        {"another UUID", changed([](ZeptToken& t) { t.uuid[15] ^= 1; }), "test-key", false},
        {"another time", changed([](ZeptToken& t) { t.timestamp += ZeptToken::Timestamp{1}; }), "test-key", false},
        {"a changed last HMAC byte", changed([](ZeptToken& t) { t.hmac.back() ^= 0x80; }), "test-key", false},
        {"a shortened HMAC", changed([](ZeptToken& t) { t.hmac.pop_back(); }), "test-key", false},
        {"a longer HMAC", changed([](ZeptToken& t) { t.hmac.push_back(0); }), "test-key", false},
        {"no HMAC", changed([](ZeptToken& t) { t.hmac.clear(); }), "test-key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.token.is_signed_with(c.key), c.taken);
    }
}

TEST(CertHelperTest, HexConversions) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(CertHelper::bytes_to_hex_string(bytes), "00abff10");
    EXPECT_EQ(CertHelper::hex_string_to_bytes("00ABff10"), bytes);
    EXPECT_EQ(CertHelper::hex_string_to_bytes(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(CertHelper::hex_string_to_bytes("abc"), std::nullopt);
    EXPECT_EQ(CertHelper::hex_string_to_bytes("zz"), std::nullopt);
    EXPECT_EQ(CertHelper::hex_string_to_bytes("0x12"), std::nullopt);
}

}  // namespace
