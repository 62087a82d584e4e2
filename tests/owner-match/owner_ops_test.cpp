// The owner match's operations, built into this test program with a stub
// host (the sanitizer build checks them here, since the plug-in opts out).
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "owner.h"
#include "stub_host.h"

namespace {

// Lays the record directly after the header, as a host's block would. Guard bytes after the record
// show any write past its end.
struct match_block {
  match_header header;
  owner_record record;
  unsigned char guard[16];
};
// Ties the test's layout to the header size the operations assume.
static_assert(offsetof(match_block, record) == MATCH_HEADER_SIZE);

class OwnerOps : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stub_host();
    // Only the header name and the guard get non-zero fill, so tests can tell whether the
    // operations wrote outside the record.
    memset(&block, 0, sizeof block);
    memset(block.header.name, 'H', sizeof block.header.name);
    memset(block.guard, 'G', sizeof block.guard);
    flags = 0;
    result = -1;
  }

  // Parses one option; false when the operation ended the run.
  bool parse(int code, const std::string& text, int invert = 0) {
    // optarg must point at the text, as getopt would leave it. `value` is a member so the pointer
    // stays valid after the call, when tests compare it with what the stub saw.
    value = text;
    optarg = value.data();
    match_header* header = &block.header;
    return completes([&] { result = owner_parse(code, nullptr, invert, &flags, nullptr, nullptr, &header); });
  }

  std::string print(int numeric) {
    return captured_stdout([&] { owner_print(nullptr, &block.header, numeric); });
  }
  std::string save() {
    return captured_stdout([&] { owner_save(nullptr, &block.header); });
  }

  match_block block;
  uint32_t flags = 0;
  int result = -1;
  std::string value;
};

// Process ids are never looked up by name: each text is a number or refused (-).
TEST_F(OwnerOps, ProcessIdsConvertAsStrtoulInBase0CutTo32Bits) {
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"0", 0}, {"0x1F4", 500}, {"0X1f4", 500}, {"0764", 500}, {" 12", 12}, {"\t+7", 7}, {"-0", 0},
      {"-1", 4294967295}, {"-5", 4294967291}, {"4294967295", 4294967295}, {"4294967296", 4294967295},
      {"99999999999", 4294967295}, {"-4294967295", 1}, {"-4294967296", 4294967295},
      {"-18446744073709551615", 4294967295}, {"99999999999999999999999", 4294967295},
      {"500x", -1}, {"12 ", -1}, {"", -1}, {"0x", -1}, {"-", -1}, {"1e3", -1}, {"root", -1},
  };
  for (const auto& c : cases) {
    // The fixture is reset per case so each parse starts from a zeroed block and a fresh stub.
    SetUp();
    bool taken = parse('3', c.text);
    EXPECT_EQ(taken, c.expected >= 0) << c.text << ": " << g_stub.message;
    if (taken) {
      EXPECT_EQ(block.record.pid, c.expected) << c.text;
    } else {
      EXPECT_EQ(g_stub.exit_status, 2) << c.text;
      EXPECT_EQ(block.record.match_flags, 0) << c.text;
    }
  }
}

TEST_F(OwnerOps, AskCheckInverseAboutTheCurrentOptarg) {
  // Codes '1' to '5' are the five owner options. Each asks check_inverse exactly once, passing the
  // current optarg, &optind, a place for the invert flag and a count of 0.
  for (int code = '1'; code <= '5'; ++code) {
    SetUp();
    ASSERT_TRUE(parse(code, "7"));
    EXPECT_EQ(g_stub.check_inverse_calls, 1);
    EXPECT_EQ(g_stub.inverse_text, optarg);
    EXPECT_EQ(g_stub.inverse_index, &optind);
    EXPECT_NE(g_stub.inverse_invert, nullptr);
    EXPECT_EQ(g_stub.inverse_count, 0);
  }
}

TEST_F(OwnerOps, NegationFoundByCheckInverseIsTaken) {
  // The stub reports a "!" in place of the value, so the GID invert bit is set even though the
  // caller passed 0.
  g_stub.negate_in_check_inverse = true;
  ASSERT_TRUE(parse('2', "7", 0));
  EXPECT_EQ(block.record.invert_flags, OWNER_GID);
}

TEST_F(OwnerOps, UnknownCodeReturnsZeroAndChangesNothing) {
  memset(&block.record, 0xa5, sizeof block.record);
  const match_block before = block;
  // 256 + '1' differs from '1' as an int, which shows the code is not cut to a char. Unknown codes
  // return 0 without calling check_inverse and leave the flags and every byte of the block
  // untouched.
  for (int code : {0, int('0'), int('6'), int('a'), -1, 256 + '1'}) {
    flags = 0;
    ASSERT_TRUE(parse(code, "7"));
    EXPECT_EQ(result, 0) << code;
    EXPECT_EQ(flags, 0u) << code;
    EXPECT_EQ(memcmp(&block, &before, sizeof block), 0) << code;
    EXPECT_EQ(g_stub.check_inverse_calls, 0) << code;
  }
}

TEST_F(OwnerOps, ParseSetsItsBitsAndAssignsTheFlagsWordOnly) {
  // Starting from 0xf0 shows the flags word is assigned 1, not ORed.
  flags = 0xf0;
  ASSERT_TRUE(parse('1', "1", 1));
  EXPECT_EQ(flags, 1u);
  ASSERT_TRUE(parse('2', "2"));
  ASSERT_TRUE(parse('3', "3", 1));
  ASSERT_TRUE(parse('4', "4"));
  ASSERT_TRUE(parse('5', "0123456789abcdef", 1));
  // After all five options the header name, block size, reserved bytes and guard are unchanged.
  // match_flags 0x1f holds all five option bits, and only the options parsed with invert 1 are
  // inverted.
  EXPECT_EQ(std::string(block.header.name, sizeof block.header.name), std::string(sizeof block.header.name, 'H'));
  EXPECT_EQ(block.header.block_size, 0u);
  EXPECT_EQ(block.record.reserved[0], 0);
  EXPECT_EQ(block.record.reserved[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.guard), sizeof block.guard), std::string(16, 'G'));
  EXPECT_EQ(block.record.match_flags, 0x1f);
  EXPECT_EQ(block.record.invert_flags, OWNER_UID | OWNER_PID | OWNER_CMD);
  EXPECT_EQ(flags, 1u);
}

TEST_F(OwnerOps, EmptyRecordPrintsAndSavesNothing) {
  // With no match bits set, neither form prints anything, whatever the numeric flag.
  EXPECT_EQ(print(0), "");
  EXPECT_EQ(print(1), "");
  EXPECT_EQ(save(), "");
}

TEST_F(OwnerOps, CommandFieldWithoutZeroByteIsWrittenAs16Bytes) {
  // The field is filled with no zero byte, so print and save must stop at OWNER_COMMAND_SIZE.
  memcpy(block.record.command, "0123456789abcdef", OWNER_COMMAND_SIZE);
  block.record.match_flags = OWNER_CMD;
  EXPECT_EQ(print(0), "OWNER CMD match 0123456789abcdef ");
  EXPECT_EQ(save(), "--cmd-owner 0123456789abcdef ");
}

// The operations, name and record size are seen at work through the stand-in
// host (owner_host_test); these fields only a real host reads, and it refuses a
// match whose version differs from its own.
TEST(OwnerRegistration, DescriptorCarriesTheHostsVersionAndLeavesItsFieldsEmpty) {
  const match_descriptor& d = owner_descriptor;
  // The version is the one the host's help header shows. next and the host words start empty, and
  // the userspace size equals the full size.
  EXPECT_STREQ(d.version, "1.2.9");
  EXPECT_EQ(d.next, nullptr);
  for (uint32_t word : d.host_words) EXPECT_EQ(word, 0u);
  EXPECT_EQ(d.userspace_size, d.size);
}

TEST(OwnerRegistration, OptionTableInOrderEndedByZeroEntry) {
  // The entries follow the struct option layout used by getopt_long. Their val codes '1' to '5'
  // are the codes owner_parse takes, and the table ends with an all-zero entry.
  const char* names[] = {"uid-owner", "gid-owner", "pid-owner", "sid-owner", "cmd-owner"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(owner_options[i].name, names[i]);
    EXPECT_EQ(owner_options[i].has_arg, required_argument);
    EXPECT_EQ(owner_options[i].flag, nullptr);
    EXPECT_EQ(owner_options[i].val, '1' + i);
  }
  EXPECT_EQ(owner_options[5].name, nullptr);
  EXPECT_EQ(owner_options[5].has_arg, 0);
  EXPECT_EQ(owner_options[5].flag, nullptr);
  EXPECT_EQ(owner_options[5].val, 0);
}

}  // namespace
