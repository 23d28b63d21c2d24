#include "sync_server/json/canonical_json.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/json_reader.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

namespace {

using json::Reader;

// The objects being read, one per level of nesting, kept per thread so that their buffers are
// reused from one document to the next.
struct Frame {
  CanonicalMembers members;
  std::string key;
};
struct FramePool {
  std::vector<std::unique_ptr<Frame>> frames;
  std::size_t depth = 0;
};
thread_local FramePool frame_pool;
thread_local std::string string_scratch;

class FrameLease {
 public:
  FrameLease() {
    if (frame_pool.depth == frame_pool.frames.size()) frame_pool.frames.push_back(std::make_unique<Frame>());
    frame_ = frame_pool.frames[frame_pool.depth++].get();
    frame_->members.clear();
  }
  ~FrameLease() { --frame_pool.depth; }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  Frame& operator*() const { return *frame_; }
  Frame* operator->() const { return frame_; }

 private:
  Frame* frame_;
};

void append_number(std::string& out, const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::Unsigned: write_json_u64(out, n.u); return;
    case json::Number::Kind::Signed: write_json_i64(out, n.i); return;
    case json::Number::Kind::Float: write_json_double(out, n.f); return;
  }
}

bool read_object(Reader& reader, std::string* out) {
  if (!reader.open_object("a map")) return false;
  // The name of each level is the frame's own: the reader's path refers to it while the value
  // is read.
  FrameLease frame;
  if (!out) {
    for (bool first = true;; first = false) {
      const Reader::Step step = reader.next_member(first, frame->key);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::End) return true;
      if (!reader.begin_member_value(frame->key)) return false;
      if (!read_canonical_value(reader, nullptr)) return false;
      reader.end_member_value();
    }
  }
  for (bool first = true;; first = false) {
    const Reader::Step step = reader.next_member(first, frame->key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (!reader.begin_member_value(frame->key)) return false;
    if (!frame->members.read_member(reader, frame->key)) return false;
    reader.end_member_value();
  }
  *out += '{';
  const std::size_t start = out->size();
  frame->members.append_sorted(*out);
  if (out->size() > start) out->erase(start, 1);  // the first member's comma
  *out += '}';
  return true;
}

bool read_array(Reader& reader, std::string* out) {
  if (!reader.open_array("a sequence")) return false;
  if (out) *out += '[';
  for (std::size_t i = 0;; ++i) {
    const Reader::Step step = reader.next_element(i);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (out && i > 0) *out += ',';
    reader.begin_element(i);
    if (!read_canonical_value(reader, out)) return false;
    reader.end_element();
  }
  if (out) *out += ']';
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past one string starting at its opening quote.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Past one value (the text is canonical, so well formed).
std::size_t skip_value(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      if (depth == 0) return i;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return text.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

bool read_canonical_value(Reader& reader, std::string* out) {
  const std::optional<char> c = reader.peek();
  if (!c) return reader.fail_invalid_type("a value");  // the end of the text, as the reader reports it
  switch (*c) {
    case 'n': {
      bool was_null = false;
      if (!reader.read_null(was_null)) return false;
      if (out) *out += "null";
      return true;
    }
    case 't':
    case 'f': {
      bool value = false;
      if (!reader.read_bool(value)) return false;
      if (out) *out += value ? "true" : "false";
      return true;
    }
    case '"': {
      const std::size_t start = reader.offset();  // at the opening quote
      std::string_view text;
      bool escaped = false;
      if (!reader.read_string_view(string_scratch, text, escaped)) return false;
      if (!out) return true;
      // A string written without an escape holds nothing the writer escapes: it is its own
      // canonical text.
      if (!escaped) {
        out->append(reader.text().substr(start, reader.offset() - start));
      } else {
        write_json_string(*out, text);
      }
      return true;
    }
    case '[':
      return read_array(reader, out);
    case '{':
      return read_object(reader, out);
    default:
      break;
  }
  if (*c != '-' && !is_digit(*c)) return reader.fail_invalid_type("a value");  // "expected value"
  const std::size_t start = reader.offset();
  json::Number number;
  if (!reader.read_number(number)) return false;
  if (!out) return true;
  // An integer of 0 or more stands in its canonical form already (JSON allows no leading zero
  // or sign before one).
  if (number.kind == json::Number::Kind::Unsigned) {
    out->append(reader.text().substr(start, reader.offset() - start));
  } else {
    append_number(*out, number);
  }
  return true;
}

void CanonicalMembers::clear() {
  names_.clear();
  values_.clear();
  members_.clear();
  all_names_plain_ = true;
}

bool CanonicalMembers::read_member(Reader& reader, const std::string& name) {
  Member m{names_.size(), name.size(), values_.size(), 0, !reader.member_name_escaped()};
  all_names_plain_ = all_names_plain_ && m.plain_name;
  names_ += name;
  if (!read_canonical_value(reader, &values_)) return false;
  m.value_length = values_.size() - m.value_at;
  members_.push_back(m);
  return true;
}

void CanonicalMembers::sort() {
  order_.resize(members_.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  bool ascending = true;
  for (std::size_t i = 1; i < members_.size() && ascending; ++i) ascending = name_of(i - 1) < name_of(i);
  if (ascending) return;
  // By name, then by place, so that of two members with one name the later stays later. Names
  // mostly differ within their first eight bytes, which are compared as one number (big-endian,
  // so in byte order; a shorter name is padded with zeros and a tie falls to the whole names).
  keys_.resize(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const std::string_view name = name_of(i);
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, name.data(), std::min<std::size_t>(name.size(), 8));
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    keys_[i] = Key{prefix, i};
  }
  std::sort(keys_.begin(), keys_.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::string_view x = name_of(a.index), y = name_of(b.index);
    if (x != y) return x < y;
    return a.index < b.index;
  });
  for (std::size_t i = 0; i < keys_.size(); ++i) order_[i] = keys_[i].index;
}

void CanonicalMembers::append_name(std::string& out, std::string_view name, bool plain) {
  // A name read without an escape holds nothing the writer escapes.
  if (plain) {
    out += '"';
    out += name;
    out += '"';
  } else {
    write_json_string(out, name);
  }
}

std::optional<CanonicalMember> next_canonical_member(std::string_view members, std::size_t& at) {
  if (at >= members.size()) return std::nullopt;
  const std::size_t start = at;
  const std::size_t name_start = at + 1;  // the opening quote, after the comma
  const std::size_t name_end = skip_string(members, name_start);
  const std::size_t value_start = name_end + 1;  // after the colon
  const std::size_t value_end = skip_value(members, value_start);
  at = value_end;
  return CanonicalMember{members.substr(name_start + 1, name_end - name_start - 2),
                         members.substr(value_start, value_end - value_start), members.substr(start, value_end - start)};
}

std::string decode_canonical_string(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\' || i + 1 >= escaped.size()) {
      out += c;
      continue;
    }
    const char e = escaped[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        // The writer escapes only control characters this way: \u00XX.
        unsigned v = 0;
        for (int k = 0; k < 4 && i + 1 < escaped.size(); ++k) v = (v << 4) | static_cast<unsigned>(hex_digit(escaped[++i]));
        out += static_cast<char>(v);
        break;
      }
      default: out += e;  // the quotation mark, the backslash, the slash
    }
  }
  return out;
}

}  // namespace morvid::sync_server
