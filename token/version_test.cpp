/*
 * Tests queryFirmwareVersion two ways: against SgTestbed, which serves scripted replies to each
 * command, and against a simulated token run by RunningToken. The scripted cases walk a version
 * request, a 4-byte header read that announces the record length, and a full read. For each they
 * check the result, the version and type strings, that both type buffers end in a NUL, how many
 * commands went out and that no descriptor stays open. The simulated cases check the commands the
 * token logged and that a second token is never asked.
 */
#include "token/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "token/sg_testbed.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kCheckCondition = 0x02;

// Lays out value lowest byte first, as the header's length field is read; 12 gives {0x0C, 0, 0,
// 0}.
Bytes littleEndian(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

const Bytes kTag = {'S', 'V', 'E', 'R'};
// Read lowest byte first, these make 0x12345678, which the accepted records expect back as
// "12345678".
const Bytes kVersion = {0x78, 0x56, 0x34, 0x12};

// The token's answers to the version request, the header read and the full
// read: the header announces length, and the full read delivers the header
// and record, less missing bytes at its end.
std::vector<SgReply> tokenAnswers(std::uint32_t length, const Bytes& record, int missing = 0) {
  const Bytes header = littleEndian(length);
  return {{}, {.response = header}, {.resid = missing, .response = header + record}};
}

struct RecordCase {
  const char* name;
  std::vector<SgReply> answers;
  bool succeeds;
  std::string version;
  std::string firstType;
  std::string secondType;
  std::size_t commandsSent;
};

TEST(QueryFirmwareVersion, ReadsTheVersionRecord) {
  const Bytes noTypes = {0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes types = {'A', 'B', 'C', 'D'};
  // 4 + 4 + 4 + 3060 = 3072 bytes, the largest length accepted; "length 3073" is refused after the
  // header read, so only 2 commands go out.
  const Bytes largest = kTag + kVersion + types + Bytes(3060, 0x00);
  // The expectations treat bytes past the record's end as 0xFF. The tag alone yields version
  // "FFFFFFFF", and a 9-byte record ending in 'T' yields types "T\xFF" and "\xFF\xFF", while empty
  // types come only from four 0xFF type bytes. A failing header read or a bad length stops after 2
  // commands, and a failing version request after 1.
  const RecordCase cases[] = {
      {"no device types", tokenAnswers(12, kTag + kVersion + noTypes), true, "12345678", "", "", 3},
      {"two device types", tokenAnswers(12, kTag + kVersion + types), true, "12345678", "AB", "CD",
       3},
      {"longest record", tokenAnswers(3072, largest), true, "12345678", "AB", "CD", 3},
      {"record of the tag alone", tokenAnswers(4, kTag), true, "FFFFFFFF", "", "", 3},
      {"record ending in the first type byte", tokenAnswers(9, kTag + kVersion + Bytes{'T'}), true,
       "12345678", "T\xFF", "\xFF\xFF", 3},
      {"record shorter than the tag", tokenAnswers(3, {'S', 'V', 'E'}), false, "", "", "", 3},
      {"tag in lower case", tokenAnswers(12, Bytes{'s', 'v', 'e', 'r'} + kVersion + types), false,
       "", "", "", 3},
      {"length 0", tokenAnswers(0, {}), false, "", "", "", 2},
      {"length 3073", tokenAnswers(3073, largest + Bytes{0}), false, "", "", "", 2},
      {"full read one byte short", tokenAnswers(12, kTag + kVersion + types, 1), false, "", "", "",
       3},
      {"header read short", {{}, {.resid = 1, .response = littleEndian(12)}}, false, "", "", "", 2},
      {"header read fails", {{}, {.status = kCheckCondition}}, false, "", "", "", 2},
      {"full read fails",
       {{}, {.response = littleEndian(12)}, {.status = kCheckCondition}}, false, "", "", "", 3},
      {"version request fails", {{.status = kCheckCondition}}, false, "", "", "", 1},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", c.answers);
    char version[32] = {};
    // The type buffers start with no terminator, so the checks of byte 2 below show the function
    // writes the NUL on success and failure alike.
    char firstType[3] = {'x', 'x', 'x'};
    char secondType[3] = {'x', 'x', 'x'};
    const int descriptorsBefore = openDescriptorCount();

    EXPECT_EQ(c.succeeds, queryFirmwareVersion(version, firstType, secondType));
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.firstType, std::string(firstType, strnlen(firstType, 3)));
    EXPECT_EQ(c.secondType, std::string(secondType, strnlen(secondType, 3)));
    EXPECT_EQ('\0', firstType[2]);
    EXPECT_EQ('\0', secondType[2]);
    EXPECT_EQ(c.commandsSent, bed.requests().size());
    EXPECT_EQ(descriptorsBefore, openDescriptorCount()) << "the token's node was left open";
  }
}

// Between the two reads only bytes 7 and 8 change: from 0x0004, the 4-byte header, to 0x0C04,
// which is 3076. That is the header plus the 3072 bytes it announced, so the full read starts
// again at the response's first byte.
TEST(QueryFirmwareVersion, AsksForTheWholeResponseFromItsStart) {
  SgTestbed bed({{"sg0"}});
  bed.answerSgIo("sg0", tokenAnswers(3072, kTag + kVersion + Bytes(3064, 0x00)));
  char version[32] = {};
  char firstType[3];
  char secondType[3];
  ASSERT_TRUE(queryFirmwareVersion(version, firstType, secondType));

  const std::vector<SgRequest> requests = bed.requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ((Bytes{0x2A, 0, 0xFF, 0xFF, 0, 0, 0, 0x00, 0x01, 0}), requests[0].command);
  EXPECT_EQ(Bytes{0xFB}, requests[0].data);
  EXPECT_EQ((Bytes{0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0x00, 0x04, 0}), requests[1].command);
  EXPECT_EQ((Bytes{0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0x0C, 0x04, 0}), requests[2].command);
}

TEST(QueryFirmwareVersion, WithoutATokenSendsNothingAndEmptiesTheTypes) {
  // sg0 reports identification strings other than a token's, so it is not taken for one; its reply
  // list is empty because no command may reach it.
  SgTestbed bed({{"sg0", "ATA     \n", "VBOX HARDDISK   \n"}});
  bed.answerSgIo("sg0", {});
  char version[32] = "untouched";
  char firstType[3] = {'A', 'B', 'C'};
  char secondType[3] = {'D', 'E', 'F'};
  EXPECT_FALSE(queryFirmwareVersion(version, firstType, secondType));
  EXPECT_STREQ("untouched", version);
  EXPECT_EQ(0, std::memcmp(firstType, "\0\0\0", 3));
  EXPECT_EQ(0, std::memcmp(secondType, "\0\0\0", 3));
  EXPECT_TRUE(bed.requests().empty());
}

}  // namespace

namespace {

using Lines = std::vector<std::string>;

TokenConfig tokenWith(void (*change)(TokenConfig&)) {
  TokenConfig config;
  change(config);
  return config;
}

TEST(QueryFirmwareVersion, AsksTheSimulatedToken) {
  // The three commands of a whole exchange as the simulated token logs them; failing cases expect
  // a shorter log, or none when no token is recognised.
  const Lines fullExchange = {"version-request", "read-response 4", "read-response 16"};
  // In the expected versions, 0xABCDEF prints as "00ABCDEF": eight upper-case digits with leading
  // zeros kept. A short header read ends the exchange at "read-response 4: 3 delivered".
  const struct {
    const char* name;
    TokenConfig config;
    bool succeeds;
    std::string version;
    std::string firstType;
    std::string secondType;
    Lines tokenSaw;
  } cases[] = {
      {"version and types", {}, true, "12345678", "AB", "CD", fullExchange},
      {"no types", tokenWith([](TokenConfig& c) { c.reportsTypes = false; }), true, "12345678",
       "", "", fullExchange},
      {"leading zeros kept", tokenWith([](TokenConfig& c) { c.version = 0xABCDEF; }), true,
       "00ABCDEF", "AB", "CD", fullExchange},
      {"vendor in lower case",
       tokenWith([](TokenConfig& c) { c.vendorAttribute = "kestrix \n"; }), true, "12345678",
       "AB", "CD", fullExchange},
      {"behind other devices, before a second token",
       tokenWith([](TokenConfig& c) {
         // Two other devices come before the token and one after, and a second token follows; that
         // second token's log must stay empty.
         c.otherDevicesBefore = 2;
         c.otherDevicesAfter = 1;
         c.tokenCount = 2;
       }),
       true, "12345678", "AB", "CD", fullExchange},
      {"version request fails",
       tokenWith([](TokenConfig& c) { c.faults.versionRequestFailures = 1; }), false, "", "", "",
       {"version-request: failed"}},
      {"record length 0", tokenWith([](TokenConfig& c) { c.faults.badRecordLength = true; }),
       false, "", "", "", {"version-request", "read-response 4"}},
      {"short reads", tokenWith([](TokenConfig& c) { c.faults.shortReads = true; }), false, "",
       "", "", {"version-request", "read-response 4: 3 delivered"}},
      {"model attribute missing",
       tokenWith([](TokenConfig& c) { c.modelAttributeMissing = true; }), false, "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunningToken running(c.config);
    ASSERT_NE(nullptr, running.token);
    char version[32] = {};
    char firstType[3];
    char secondType[3];
    EXPECT_EQ(c.succeeds, queryFirmwareVersion(version, firstType, secondType));
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.firstType, std::string(firstType, strnlen(firstType, 3)));
    EXPECT_EQ(c.secondType, std::string(secondType, strnlen(secondType, 3)));
    EXPECT_EQ(c.tokenSaw, tokenRecord(running.token).commands);
    EXPECT_TRUE(tokenRecord(running.token, 1).commands.empty()) << "a second token was asked";
  }
}

// With the token absent and only two other devices attached, no device qualifies and the query
// fails.
TEST(QueryFirmwareVersion, FindsNoSimulatedTokenWhenNoneIsAttached) {
  TokenConfig config;
  config.present = false;
  config.otherDevicesBefore = 2;
  const RunningToken running(config);
  ASSERT_NE(nullptr, running.token);
  char version[32] = {};
  char firstType[3];
  char secondType[3];
  EXPECT_FALSE(queryFirmwareVersion(version, firstType, secondType));
}

}  // namespace
