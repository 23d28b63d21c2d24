// DNS messages as multicast DNS carries them (RFC 1035 wire form, RFC 6762 flags): a reader that
// checks every length and pointer against the packet before it reads, and a writer with name
// compression. Every byte that comes in here is outside input from the LAN.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace morvid::mdns::dns {

enum RrType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeNsec = 47,
  kTypeAny = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a record's class is the cache-flush bit, of a question's class the unicast-response bit.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// Limits of the wire form.
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;
// Compression pointers a reader follows in one packet, all names together.
inline constexpr std::size_t kMaxPointerHops = 128;

// A domain name as its labels, without the root; compared without regard to ASCII case.
struct Name {
  std::vector<std::string> labels;

  // "a.b.c." with "." and "\" inside a label escaped by a backslash.
  std::string text() const;
  // Reads the text form back; refuses empty or over-long labels and names.
  static Result<Name> parse(std::string_view text);
  bool operator==(const Name& other) const;
  // Wire length: one length byte per label plus the label bytes plus the root byte.
  std::size_t wire_length() const;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};

// Record data: decoded for the types discovery uses, raw bytes for every other type.
using RecordData = std::variant<std::vector<std::uint8_t>,  // raw (unknown types, NSEC)
                                std::array<std::uint8_t, 4>,  // A
                                std::array<std::uint8_t, 16>,  // AAAA
                                Name,  // PTR
                                Srv,  // SRV
                                std::vector<std::string>>;  // TXT: the character strings in order

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// The whole packet as one message. Refused: a header or section that runs past the end, a name
// longer than 255 bytes or with a label over 63, a compression pointer that does not point
// strictly backwards (so no loop is possible), more than kMaxPointerHops pointers in the packet,
// reserved label types, record data whose decoded
// form does not fill its declared length exactly, and bytes left over after the last section.
Result<Message> parse_message(std::span<const std::uint8_t> packet);

// The wire form, names compressed against earlier names of the same message.
std::vector<std::uint8_t> serialize_message(const Message& message);

// Record constructors for the writer.
Record make_ptr(const Name& owner, const Name& target, std::uint32_t ttl);
Record make_srv(const Name& owner, std::uint16_t port, const Name& target, std::uint32_t ttl, bool cache_flush);
Record make_txt(const Name& owner, std::vector<std::string> strings, std::uint32_t ttl, bool cache_flush);
Record make_a(const Name& owner, std::array<std::uint8_t, 4> address, std::uint32_t ttl, bool cache_flush);

}  // namespace morvid::mdns::dns
