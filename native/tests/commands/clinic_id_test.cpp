/*
 * Checks the form and the byte mapping of generated clinic ids, both by direct call and through
 * the dispatcher. Random bytes come from a process-wide source that a test may replace, so the
 * fixture puts the default back after each test.
 */
#include "commands/clinic_id.h"

#include <array>
#include <regex>
#include <set>

#include "command_runner.h"
#include "common/random.h"

using namespace morvid;
using morvid::testing::CommandTest;

namespace {

const std::regex kClinicId("^mv-[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}$");

class ClinicIdTest : public CommandTest {
 protected:
  void TearDown() override {
    // Without this the fixed bytes would leak into later tests of the same process.
    set_random_source_for_tests(nullptr);
    CommandTest::TearDown();
  }
};

TEST_F(ClinicIdTest, EveryIdentifierHasTheFixedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = commands::generate_clinic_id();
    ASSERT_TRUE(std::regex_match(id, kClinicId)) << id;
    // "mv-" is 3, three groups of 4 are 12, and two hyphens make 17.
    ASSERT_EQ(id.size(), 17u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  auto answer = invoke("generate_clinic_id_command");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(std::regex_match(answer.value.get<std::string>(), kClinicId)) << answer.value;
}

TEST_F(ClinicIdTest, TakesTheLowFiveBitsOfTwelveRandomBytes) {
  set_random_source_for_tests([](std::span<std::uint8_t> out) {
    // Bits above the low five are dropped: 0x20 gives 0, 0x3F and 0xFF both give 31, which is Z.
    const std::uint8_t bytes[] = {0x20, 0x3F, 0xFF, 0x0A, 0x00, 0x12, 0x13, 0x15, 0x16, 0x1B, 0xE1, 0x9F};
    ASSERT_EQ(out.size(), sizeof bytes);
    std::copy(std::begin(bytes), std::end(bytes), out.begin());
  });
  // 0x12 -> J, 0x13 -> K, 0x15 -> N, 0x16 -> P, 0x1B -> V: I, L, O and U never appear.
  EXPECT_EQ(commands::generate_clinic_id(), "mv-0ZZA-0JKN-PV1Z");
  auto answer = invoke("generate_clinic_id_command");
  EXPECT_EQ(answer.value, "mv-0ZZA-0JKN-PV1Z");
  std::array<std::uint8_t, 12> all{};
  for (int b = 0; b < 256; ++b) {
    all.fill(static_cast<std::uint8_t>(b));
    const std::string id = commands::clinic_id_from_bytes(all);
    // id[3] is the first character after "mv-"; b % 32 equals the low five bits.
    EXPECT_EQ(id[3], commands::kClinicIdAlphabet[b % 32]);
    EXPECT_TRUE(std::regex_match(id, kClinicId)) << id;
  }
}

}  // namespace
