// The DNS codec: what it writes reads back, names are compressed, and malformed packets are
// refused without reading outside the packet.
#include <gtest/gtest.h>

#include "mdns/dns_message.h"

namespace morvid::mdns::dns {
namespace {

// Dereferences the parse result unchecked, so it is only for text known to be valid; the tests of
// refused names call Name::parse themselves.
Name name(std::string_view text) { return *Name::parse(text); }

// Elements are ints so that numbers and character literals can share one list; each keeps only its
// low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The order of the answers is relied on: the round-trip test reads index 0 as PTR, 1 as SRV and 2
// as TXT. The PTR goes without the cache-flush bit because several hosts may answer for one
// service type, and a flush would evict their records. The full name recurs as PTR data, SRV owner
// and target, and TXT and A owner, which gives the compression test its repeats.
Message hub_response() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  const Name type = name("_morvid._tcp.local.");
  const Name full = name("morvid-hub._morvid._tcp.local.");
  m.answers.push_back(make_ptr(type, full, 4500));
  m.answers.push_back(make_srv(full, 4242, full, 120, true));
  m.answers.push_back(make_txt(full, {"clinicId=mv-1", "v=1", "heartbeat=100"}, 4500, true));
  m.additionals.push_back(make_a(full, {10, 77, 0, 1}, 120, true));
  return m;
}

TEST(DnsMessage, WrittenMessageReadsBack) {
  const Message m = hub_response();
  auto parsed = parse_message(serialize_message(m));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->is_response());
  // The counts are asserted first because the indexing below would run out of bounds on a shorter
  // list.
  ASSERT_EQ(parsed->answers.size(), 3u);
  ASSERT_EQ(parsed->additionals.size(), 1u);
  // std::get throws when the data holds another alternative, so each of these reads also checks
  // that the record was decoded as its own type.
  EXPECT_EQ(std::get<Name>(parsed->answers[0].data), name("morvid-hub._morvid._tcp.local."));
  EXPECT_FALSE(parsed->answers[0].cache_flush);
  EXPECT_EQ(parsed->answers[0].ttl, 4500u);
  const auto& srv = std::get<Srv>(parsed->answers[1].data);
  EXPECT_EQ(srv.port, 4242);
  EXPECT_EQ(srv.target.text(), "morvid-hub._morvid._tcp.local.");
  EXPECT_TRUE(parsed->answers[1].cache_flush);
  EXPECT_EQ(parsed->answers[1].ttl, 120u);
  EXPECT_EQ(std::get<std::vector<std::string>>(parsed->answers[2].data),
            (std::vector<std::string>{"clinicId=mv-1", "v=1", "heartbeat=100"}));
  const std::array<std::uint8_t, 4> want{10, 77, 0, 1};
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((std::get<std::array<std::uint8_t, 4>>(parsed->additionals[0].data)), want);
}

TEST(DnsMessage, NamesAreCompressedAndCompareWithoutCase) {
  const auto wire = serialize_message(hub_response());
  // The full name appears once in full; later owners and targets are two-byte pointers.
  const std::string text(wire.begin(), wire.end());
  // Labels lie in the packet as plain bytes, so a text search finds each uncompressed copy. The
  // name is used five times; a count of one means the other four were written as pointers.
  std::size_t count = 0;
  for (std::size_t at = text.find("morvid-hub"); at != std::string::npos; at = text.find("morvid-hub", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
  // Fully compressed, the message takes 135 bytes. One more full copy of the 31-byte name in place
  // of a two-byte pointer would make it 164 and break the limit.
  EXPECT_LT(wire.size(), 160u);
  // The left side also lacks the final dot, so the root dot is optional in the text form.
  EXPECT_EQ(name("Morvid-HUB._MORVID._tcp.LOCAL"), name("morvid-hub._morvid._tcp.local."));
  // An escaped dot belongs to its label, giving two labels rather than three, and text() restores
  // the escape so that the result can be parsed again.
  EXPECT_EQ(name(R"(a\.b.local.)").labels, (std::vector<std::string>{"a.b", "local"}));
  EXPECT_EQ(name(R"(a\.b.local.)").text(), R"(a\.b.local.)");
}

TEST(DnsMessage, QuestionsKeepTheirUnicastBit) {
  Message q;
  q.questions.push_back(Question{name("_morvid._tcp.local."), kTypePtr, kClassIn, true});
  auto parsed = parse_message(serialize_message(q));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_TRUE(parsed->questions[0].unicast_response);
  // On the wire the unicast bit is the top bit of the class field, so the parser has to strip it
  // before the class compares equal.
  EXPECT_EQ(parsed->questions[0].klass, kClassIn);
  EXPECT_FALSE(parsed->is_response());
}

TEST(DnsMessage, NameRulesOfTheTextForm) {
  EXPECT_FALSE(Name::parse(""));
  EXPECT_FALSE(Name::parse("a..local."));
  // A label may hold 63 bytes at most, since the two top bits of its length byte mark pointers; 64
  // and 63 test both sides of that limit.
  EXPECT_FALSE(Name::parse(std::string(64, 'a') + ".local."));
  EXPECT_TRUE(Name::parse(std::string(63, 'a') + ".local."));
  std::string long_name;
  // Each label is legal by itself, but five of 61 characters with their dots make 305, over the
  // 255-byte limit for a whole name.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  EXPECT_FALSE(Name::parse(long_name));
}

// A header of one answer record, then the given record bytes.
std::vector<std::uint8_t> one_answer(std::vector<std::uint8_t> record) {
  // The flags 0x8400 mark an authoritative response, and the fourth counter pair aside, only the
  // answer count is set. The header is 12 bytes long, so the record begins at offset 12, the
  // offset that the pointer rows of the table below aim at.
  auto out = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

struct Malformed {
  const char* what;
  std::vector<std::uint8_t> packet;
};

TEST(DnsMessage, MalformedPacketsAreRefused) {
  // After the owner name come type, class, a four-byte TTL, the data length and the data. In "SRV
  // target past its rdata" the length 7 covers six fixed bytes and one byte of the target, though
  // the packet holds the whole name: names must be bounded by their record, not just by the
  // packet. In "pointer loop through a label" the pointer at offset 14 goes back to 12, so
  // pointing backwards does not by itself rule out a loop.
  const std::vector<Malformed> table = {
      {"empty", {}},
      {"short header", bytes({0, 0, 0x84, 0, 0, 1})},
      {"question count without questions", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"answer count beyond the packet", bytes({0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0})},
      {"label past the end", one_answer(bytes({5, 'a', 'b'}))},
      {"name without its root byte", one_answer(bytes({1, 'a'}))},
      {"pointer to itself", one_answer(bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"pointer forwards", one_answer(bytes({0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"pointer loop through a label", one_answer(bytes({1, 'a', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"truncated pointer", one_answer(bytes({0xC0}))},
      {"reserved label type 0x40", one_answer(bytes({0x41, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"reserved label type 0x80", one_answer(bytes({0x81, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"record header cut", one_answer(bytes({0, 0, 1, 0, 1, 0, 0}))},
      {"rdata longer than the packet", one_answer(bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4}))},
      {"A record of 3 bytes", one_answer(bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}))},
      {"AAAA record of 4 bytes", one_answer(bytes({0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}))},
      {"SRV too short", one_answer(bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0x10, 0x92}))},
      {"SRV target past its rdata", one_answer(bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0x10, 0x92, 1, 'a', 0}))},
      {"SRV rdata with bytes after the target",
       one_answer(bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 9, 0, 0, 0, 0, 0x10, 0x92, 0, 7, 7}))},
      {"PTR name shorter than its rdata", one_answer(bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 9, 9}))},
      {"TXT string over its record", one_answer(bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'}))},
      {"bytes after the last record", one_answer(bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4, 0xAA}))},
  };
  for (const Malformed& m : table) {
    auto parsed = parse_message(m.packet);
    // A row that parses is reported by its label, and the remaining rows still run.
    EXPECT_FALSE(parsed) << m.what;
  }
}

TEST(DnsMessage, OverlongNamesThroughPointersAreRefused) {
  // A chain of 63-byte labels, each pointing back to the previous, grows past 255 bytes.
  auto packet = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  std::vector<std::size_t> starts;
  packet.push_back(0);  // a root at offset 12
  std::size_t prev = 12;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(packet.size());
    packet.push_back(63);
    packet.insert(packet.end(), 63, 'x');
    packet.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
    packet.push_back(static_cast<std::uint8_t>(prev & 0xFF));
    prev = starts.back();
  }
  // The record's owner points at the last link; the header's answer count covers one record.
  packet.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
  packet.push_back(static_cast<std::uint8_t>(prev & 0xFF));
  auto tail = bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  packet.insert(packet.end(), tail.begin(), tail.end());
  EXPECT_FALSE(parse_message(packet));
}

// n A records whose owners are all the same one-hop pointer to the name at offset 12.
std::vector<std::uint8_t> records_through_pointers(std::uint16_t n) {
  // The answer count is big-endian and split over two bytes, so n may exceed 255.
  auto packet = bytes({0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, 0});
  // The first record spells out its owner and the other n - 1 point to it, so n records cost n - 1
  // hops. It is written whatever n is, so n must be at least 1.
  const auto first = bytes({1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  packet.insert(packet.end(), first.begin(), first.end());
  for (std::uint16_t i = 1; i < n; ++i) {
    const auto rec = bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
    packet.insert(packet.end(), rec.begin(), rec.end());
  }
  return packet;
}

TEST(DnsMessage, CompressionPointersPerPacketAreBounded) {
  // Each pointer alone is valid; the packet as a whole may follow kMaxPointerHops of them.
  auto at_limit = parse_message(records_through_pointers(kMaxPointerHops + 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->answers.size(), kMaxPointerHops + 1);
  // One record more than above means kMaxPointerHops + 1 hops, the first number refused.
  auto over = parse_message(records_through_pointers(kMaxPointerHops + 2));
  ASSERT_FALSE(over);
  // Matching the message makes sure the hop limit refused the packet, not some other check.
  EXPECT_NE(over.error().find("too many compression pointers"), std::string::npos) << over.error();
}

TEST(DnsMessage, UnknownTypesAndEmptyTxtAreKept) {
  auto packet = one_answer(bytes({0, 0, 47, 0, 1, 0, 0, 0, 1, 0, 2, 0xAB, 0xCD}));
  auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed) << parsed.error();
  // Type 47 is not decoded; its data comes back as raw bytes instead of failing the packet.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(parsed->answers[0].data), bytes({0xAB, 0xCD}));
  auto empty_txt = parse_message(one_answer(bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 1, 0})));
  ASSERT_TRUE(empty_txt);
  // The data is a single zero length byte, which reads as a list of one empty string, not as an
  // empty list.
  EXPECT_EQ(std::get<std::vector<std::string>>(empty_txt->answers[0].data), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace morvid::mdns::dns
