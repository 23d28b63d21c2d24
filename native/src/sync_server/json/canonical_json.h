// The canonical text of the JSON values that documents keep without interpreting: exactly what
// the hub's reply writer emits for a value read by the strict reader. Objects have their members
// in byte order of the names (a repeated name keeps its last value), arrays keep their order,
// strings escape only the quotation mark, the backslash and control characters, numbers take
// their fixed forms (5, -5, 1.5, 100.0, 1e16, -0.0). A document is read once, on its way into the
// hub, straight into this text; replies are then written by copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::json {
class Reader;
}

namespace morvid::sync_server {

// Reads one value at the reader's position, with the reader's nesting budget, member paths and
// faults exactly as Reader::read_value reads it, and appends its canonical text to out. Without
// an out the value is only checked, as strictly.
bool read_canonical_value(json::Reader& reader, std::string* out);

// The members of one object as they are read: names and canonical values, in input order. Sorted
// and rid of repeats (the last value of a name wins) when taken.
class CanonicalMembers {
 public:
  void clear();
  // Reads the value of the member just named; false with the reader's fault.
  bool read_member(json::Reader& reader, const std::string& name);
  // ,"name":value for each member in byte order of the names, the last value of a repeated name.
  void append_sorted(std::string& out) {
    append_sorted(out, [](std::string_view, std::size_t, std::size_t) {});
  }
  // The same, telling `visit(name, value_at, value_length)` of each member written: its name as
  // read (decoded) and where its value stands in out.
  template <class Visit>
  void append_sorted(std::string& out, Visit visit) {
    sort();
    if (!all_names_plain_) {
      for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::size_t i = order_[k];
        if (later_value_wins(k)) continue;
        out += ',';
        append_name(out, name_of(i), members_[i].plain_name);
        out += ':';
        const std::size_t at = out.size();
        out.append(values_, members_[i].value_at, members_[i].value_length);
        visit(name_of(i), at, members_[i].value_length);
      }
      return;
    }
    // Names read without an escape stand as they were read: the text's length is known, and it is
    // written in place.
    std::size_t total = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      if (!later_value_wins(k)) total += 4 + members_[order_[k]].name_length + members_[order_[k]].value_length;
    }
    const std::size_t base = out.size();
    out.resize(base + total);
    char* const start = out.data();
    char* p = start + base;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::size_t i = order_[k];
      if (later_value_wins(k)) continue;
      const Member& m = members_[i];
      *p++ = ',';
      *p++ = '"';
      std::memcpy(p, names_.data() + m.name_at, m.name_length);
      p += m.name_length;
      *p++ = '"';
      *p++ = ':';
      std::memcpy(p, values_.data() + m.value_at, m.value_length);
      visit(name_of(i), static_cast<std::size_t>(p - start), m.value_length);
      p += m.value_length;
    }
  }

 private:
  struct Member {
    std::size_t name_at, name_length, value_at, value_length;
    bool plain_name;  // read without an escape
  };
  std::string_view name_of(std::size_t i) const {
    return std::string_view(names_).substr(members_[i].name_at, members_[i].name_length);
  }
  // Whether the k-th member in name order is followed by one of the same name (whose value wins).
  bool later_value_wins(std::size_t k) const {
    return k + 1 < order_.size() && name_of(order_[k + 1]) == name_of(order_[k]);
  }
  // order_ = the members' indexes in byte order of their names, stable.
  void sort();
  static void append_name(std::string& out, std::string_view name, bool plain);
  std::string names_;
  std::string values_;
  std::vector<Member> members_;
  bool all_names_plain_ = true;
  std::vector<std::size_t> order_;
  struct Key {
    std::uint64_t prefix;  // the name's first eight bytes
    std::size_t index;
  };
  std::vector<Key> keys_;  // sort's scratch
};

// One member of a canonical member list (",\"name\":value" repeated): the name as written (with
// its escapes), the value's text, and the whole member with its leading comma.
struct CanonicalMember {
  std::string_view name;
  std::string_view value;
  std::string_view whole;
};
// The member that starts at `at` (a comma), or none at the end of the list.
std::optional<CanonicalMember> next_canonical_member(std::string_view members, std::size_t& at);

// A JSON string's content as the canonical writer escapes it, decoded.
std::string decode_canonical_string(std::string_view escaped);

}  // namespace morvid::sync_server
