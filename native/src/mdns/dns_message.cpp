/*
 * Decodes and encodes DNS packets. Parsing runs one Reader through the header, the questions and
 * the three record sections in wire order, and the first malformed part fails the whole message.
 * Serializing drives one Writer in the same order; its table of name offsets lasts for the whole
 * message, so later names can point back to earlier ones. Name holds the labels both sides share
 * and converts them to and from escaped text. Parse errors travel up as Result values.
 */
#include "mdns/dns_message.h"

#include <algorithm>
#include <map>

namespace morvid::mdns::dns {

namespace {

// Only A to Z change, whatever the locale; bytes above 0x7F compare as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Error malformed(std::string_view what) { return make_error("malformed DNS message: " + std::string(what)); }

// A cursor over the packet; every read checks the remaining length first.
class Reader {
 public:
  // Keeps a view, not a copy, so the packet must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return p_.size(); }
  // The cursor never passes the end, so this subtraction cannot wrap. Reads compare their size
  // with it before they advance.
  std::size_t remaining() const { return p_.size() - pos_; }

  // As in the other fixed-size reads, a failure leaves both the cursor and the output untouched.
  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    // Network order, high byte first: 0x01 0x2C reads as 300.
    out = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    // Widened before shifting, because a byte promotes to signed int and a set top bit shifted by
    // 24 would not fit there.
    out = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) | (std::uint32_t{p_[pos_ + 2]} << 8) |
          std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = p_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A possibly compressed name. Each pointer must lead strictly before the start of the label run
  // that contains it, so the walk always moves backwards and ends; and the packet as a whole may
  // follow only so many pointers, so that a crafted packet of many chained names cannot make
  // the walk quadratic in its size.
  Result<Name> name() {
    Name out;
    // cur walks the labels, possibly far back in the packet, while pos_ must end just past the
    // bytes the name occupies in place.
    std::size_t cur = pos_;
    std::size_t run_start = pos_;
    std::size_t wire = 1;  // the root byte
    bool jumped = false;
    for (;;) {
      if (cur >= p_.size()) return malformed("name runs past the end");
      const std::uint8_t len = p_[cur];
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return malformed("truncated compression pointer");
        // The lower 14 bits are an offset from the start of the packet: C0 0C leads to 12, the
        // first byte after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[cur + 1];
        // For a run that starts at 40 with its pointer at 45, a target of 40 would repeat the run
        // forever; 39 is the highest one accepted.
        if (target >= run_start) return malformed("compression pointer does not point backwards");
        if (++hops_ > kMaxPointerHops) return malformed("too many compression pointers");
        // The name ends in place after its first pointer; later jumps must not move the cursor.
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        cur = target;
        run_start = target;
        continue;
      }
      // Pointers were handled above, so this catches the prefixes 01 and 10. What remains is a
      // length of 0 to 63, so labels need no further limit check.
      if ((len & 0xC0) != 0) return malformed("reserved label type");
      if (len == 0) {
        if (!jumped) pos_ = cur + 1;
        return out;
      }
      if (cur + 1 + len > p_.size()) return malformed("label runs past the end");
      // Counts the expanded name, including labels reached through pointers. Three labels of 63
      // bytes and one of 61 give 1 + 192 + 62 = 255, which just fits.
      wire += std::size_t{len} + 1;
      if (wire > kMaxNameWire) return malformed("name longer than 255 bytes");
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
      cur += std::size_t{len} + 1;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
  std::size_t hops_ = 0;  // compression pointers followed in the whole packet
};

Result<Question> read_question(Reader& r) {
  auto name = r.name();
  if (!name) return std::move(name).take_error();
  Question q;
  q.name = std::move(*name);
  std::uint16_t klass = 0;
  if (!r.u16(q.type) || !r.u16(klass)) return malformed("question runs past the end");
  // The class field carries two values: 0x8001 becomes class 1 with the flag set.
  q.unicast_response = (klass & kClassTopBit) != 0;
  q.klass = klass & ~kClassTopBit;
  return q;
}

Result<Record> read_record(Reader& r) {
  auto name = r.name();
  if (!name) return std::move(name).take_error();
  Record rec;
  rec.name = std::move(*name);
  std::uint16_t klass = 0;
  std::uint16_t rdlength = 0;
  if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) {
    return malformed("record header runs past the end");
  }
  rec.cache_flush = (klass & kClassTopBit) != 0;
  rec.klass = klass & ~kClassTopBit;
  if (r.remaining() < rdlength) return malformed("record data runs past the end");
  // This end lies inside the packet, as just checked. The name reader knows nothing of it, so the
  // branches that read a name compare the cursor with it afterwards.
  const std::size_t end = r.pos() + rdlength;
  switch (rec.type) {
    case kTypeA: {
      std::span<const std::uint8_t> b;
      if (rdlength != 4 || !r.bytes(4, b)) return malformed("A record is not 4 bytes");
      std::array<std::uint8_t, 4> a{};
      std::copy(b.begin(), b.end(), a.begin());
      rec.data = a;
      break;
    }
    case kTypeAaaa: {
      std::span<const std::uint8_t> b;
      if (rdlength != 16 || !r.bytes(16, b)) return malformed("AAAA record is not 16 bytes");
      std::array<std::uint8_t, 16> a{};
      std::copy(b.begin(), b.end(), a.begin());
      rec.data = a;
      break;
    }
    case kTypePtr: {
      // Read from the whole packet, not from a slice of the data, because a compressed target may
      // point to labels before this record.
      auto target = r.name();
      if (!target) return std::move(target).take_error();
      if (r.pos() != end) return malformed("PTR data does not fill its length");
      rec.data = std::move(*target);
      break;
    }
    case kTypeSrv: {
      Srv srv;
      // Three 16-bit fields and at least the one root byte of the target make 7.
      if (rdlength < 7 || !r.u16(srv.priority) || !r.u16(srv.weight) || !r.u16(srv.port)) {
        return malformed("SRV data too short");
      }
      auto target = r.name();
      if (!target) return std::move(target).take_error();
      if (r.pos() != end) return malformed("SRV data does not fill its length");
      srv.target = std::move(*target);
      rec.data = std::move(srv);
      break;
    }
    case kTypeTxt: {
      std::vector<std::string> strings;
      // Data of length 0 gives an empty list, while a zero length byte gives an empty string in
      // it.
      while (r.pos() < end) {
        std::uint8_t len = 0;
        std::span<const std::uint8_t> b;
        // Checked against the record's end as well as the packet's, or a string could swallow the
        // start of the next record.
        if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, b)) return malformed("TXT string overruns its record");
        strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      rec.data = std::move(strings);
      break;
    }
    default: {
      std::span<const std::uint8_t> b;
      if (!r.bytes(rdlength, b)) return malformed("record data runs past the end");
      // Kept undecoded, so a compression pointer inside still refers to offsets in this packet.
      rec.data = std::vector<std::uint8_t>(b.begin(), b.end());
      break;
    }
  }
  return rec;
}

// Appends up to count records; a section header may claim more records than the packet can hold,
// so nothing is reserved from the count.
Status read_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
  // A record takes at least 11 bytes, so a count that is too high fails at the first record that
  // does not fit.
  for (std::uint16_t i = 0; i < count; ++i) {
    auto rec = read_record(r);
    if (!rec) return std::move(rec).take_error();
    out.push_back(std::move(*rec));
  }
  return {};
}

// Builds one message. Pointers are written as indices into out, so the header must start at index
// 0 and a Writer cannot be reused for a second message.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Overwrites two bytes already written; both must exist.
  void patch16(std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Looks up the rest of the name before writing each label, and ends with a pointer on a match.
  // If "a.local" is written at 12, "local" is remembered at 14, so a later "b.local" becomes 01 62
  // C0 0E.
  void name(const Name& n) {
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      const std::string key = suffix_key(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer holds 14 bits, so suffixes that start at 0x4000 or later are written but not
      // remembered.
      if (out.size() < 0x4000) offsets_.emplace(key, static_cast<std::uint16_t>(out.size()));
      const std::string& label = n.labels[i];
      // A longer label is cut, since a length byte above 63 would be read as a pointer or a
      // reserved type.
      const std::size_t len = std::min(label.size(), kMaxLabel);
      u8(static_cast<std::uint8_t>(len));
      out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(len));
    }
    // Reached only when no pointer ended the name; a pointer takes the place of the root byte.
    u8(0);
  }

 private:
  // Labels from i to the end, lower-cased, each with its length so that dots inside labels
  // cannot make two names look alike.
  static std::string suffix_key(const Name& n, std::size_t i) {
    // The single label "a.b" gives 3 a . b as its key, the two labels "a" and "b" give 1 a 1 b.
    std::string key;
    for (; i < n.labels.size(); ++i) {
      key += static_cast<char>(n.labels[i].size());
      for (char c : n.labels[i]) key += ascii_lower(c);
    }
    return key;
  }
  std::map<std::string, std::uint16_t> offsets_;
};

void write_record(Writer& w, const Record& rec) {
  w.name(rec.name);
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kClassTopBit : 0)));
  w.u32(rec.ttl);
  const std::size_t len_at = w.out.size();
  // A placeholder: with compression, the length is known only once the data is written.
  w.u16(0);
  const std::size_t start = w.out.size();
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        // The layout follows the alternative held in data, not rec.type, so the two must agree;
        // the make_ functions set them together.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          w.out.insert(w.out.end(), d.begin(), d.end());
        } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 4>> ||
                             std::is_same_v<T, std::array<std::uint8_t, 16>>) {
          w.out.insert(w.out.end(), d.begin(), d.end());
        } else if constexpr (std::is_same_v<T, Name>) {
          w.name(d);
        } else if constexpr (std::is_same_v<T, Srv>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          w.name(d.target);
        } else {
          if (d.empty()) w.u8(0);  // a TXT record holds at least one (empty) string
          for (const std::string& s : d) {
            // One length byte precedes the string, so anything past 255 bytes is cut.
            const std::size_t len = std::min<std::size_t>(s.size(), 255);
            w.u8(static_cast<std::uint8_t>(len));
            w.out.insert(w.out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
          }
        }
      },
      rec.data);
  // Counts the bytes as written, with compressed names at their short size, and leaves out the
  // length field itself.
  w.patch16(len_at, static_cast<std::uint16_t>(w.out.size() - start));
}

}  // namespace

// The labels "a.b" and "local" give "a\.b.local." and parse reads that back as the same two
// labels. The root, with no labels, is a single dot.
std::string Name::text() const {
  std::string out;
  for (const std::string& label : labels) {
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

Result<Name> Name::parse(std::string_view text) {
  Name n;
  if (text.empty()) return make_error("empty DNS name");
  if (text == ".") return n;
  std::string label;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      // A backslash takes just the next character as it is; decimal escapes are not decoded, so
      // \046 yields the text 046.
      label += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      // Refuses a leading dot and two dots in a row; a trailing dot has already closed its label
      // and passes.
      if (label.empty()) return make_error("empty label in DNS name");
      n.labels.push_back(std::move(label));
      // A moved-from string has no guaranteed content, so it is emptied before the next label.
      label.clear();
    } else {
      label += c;
    }
  }
  if (escaped) return make_error("DNS name ends in an escape");
  // The final dot is optional: "a.b" and "a.b." give the same name.
  if (!label.empty()) n.labels.push_back(std::move(label));
  for (const std::string& l : n.labels) {
    if (l.size() > kMaxLabel) return make_error("DNS label longer than 63 bytes");
  }
  if (n.wire_length() > kMaxNameWire) return make_error("DNS name longer than 255 bytes");
  return n;
}

bool Name::operator==(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!label_equal(labels[i], other.labels[i])) return false;
  }
  return true;
}

// The size without compression: "a.local" takes 1 + 2 + 6 = 9 bytes.
std::size_t Name::wire_length() const {
  std::size_t n = 1;
  for (const std::string& l : labels) n += l.size() + 1;
  return n;
}

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  // The short-circuit chain reads the fields in wire order, so its terms must not be rearranged.
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return malformed("header shorter than 12 bytes");
  }
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto q = read_question(r);
    if (!q) return std::move(q).take_error();
    m.questions.push_back(std::move(*q));
  }
  // Nothing on the wire separates the sections; only the counts and this order tell them apart.
  if (auto s = read_records(r, an, m.answers); !s) return std::move(s).take_error();
  if (auto s = read_records(r, ns, m.authorities); !s) return std::move(s).take_error();
  if (auto s = read_records(r, ar, m.additionals); !s) return std::move(s).take_error();
  if (r.remaining() != 0) return malformed("bytes after the last record");
  return m;
}

std::vector<std::uint8_t> serialize_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // These counts must match what is written below, in the same order, since a reader splits the
  // sections by them.
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const Record& rec : m.answers) write_record(w, rec);
  for (const Record& rec : m.authorities) write_record(w, rec);
  for (const Record& rec : m.additionals) write_record(w, rec);
  // A member of a local object is not moved implicitly on return, so without the move the buffer
  // would be copied.
  return std::move(w.out);
}

// No cache-flush option here: several hosts may hold PTR records for one service name, and the bit
// would tell receivers to drop the others' records.
Record make_ptr(const Name& owner, const Name& target, std::uint32_t ttl) {
  return Record{owner, kTypePtr, kClassIn, false, ttl, target};
}

// Priority and weight are fixed at 0, so these records express no preference among targets.
Record make_srv(const Name& owner, std::uint16_t port, const Name& target, std::uint32_t ttl, bool cache_flush) {
  return Record{owner, kTypeSrv, kClassIn, cache_flush, ttl, Srv{0, 0, port, target}};
}

// An empty list is allowed; the writer then puts out one empty string.
Record make_txt(const Name& owner, std::vector<std::string> strings, std::uint32_t ttl, bool cache_flush) {
  return Record{owner, kTypeTxt, kClassIn, cache_flush, ttl, std::move(strings)};
}

Record make_a(const Name& owner, std::array<std::uint8_t, 4> address, std::uint32_t ttl, bool cache_flush) {
  return Record{owner, kTypeA, kClassIn, cache_flush, ttl, address};
}

}  // namespace morvid::mdns::dns
