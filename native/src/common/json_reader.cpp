// The reader's walk through aggregates: opening and stepping through arrays and objects with the
// member path, any value read whole into a JSON tree, and any value skipped. Its parts: faults
// (json_reader_faults.cpp), tokens (json_reader_tokens.cpp), typed values (json_reader_typed.cpp).
#include "common/json_reader.h"

#include <utility>
#include <vector>

namespace morvid::json {

// Walks arrays and objects over a caller-owned text that is only viewed, so the text must outlive
// the reader. A caller opens an aggregate, then for each item asks for the next step, enters its
// path segment, reads the value and leaves the segment. The position, nesting budget and path are
// shared by these steps, and `read_any` drives the same steps recursively to build a tree.
// `skip_value` keeps its own bracket stack instead and touches neither budget nor path. After a
// fault the budget and path are not unwound, so reading is not meant to go on.
Reader::Reader(std::string_view text, std::size_t nesting_budget)
    : text_(text), budget_(nesting_budget) {}

// Kind and budget are checked before the bracket is consumed, so a refused opening is reported on
// the bracket itself. With a budget of 128, 127 nested openings succeed and the next one is
// refused.
bool Reader::open(char bracket, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != bracket) return fail_invalid_type(expected);
  if (!enter_nesting()) return false;
  ++pos_;
  return true;
}

bool Reader::open_object(std::string_view expected) { return open('{', expected); }
bool Reader::open_array(std::string_view expected) { return open('[', expected); }

bool Reader::open_record(std::string_view expected, bool allow_array, Shape& shape) {
  // At the end of the text `peek()` is empty and equals no character, so the shape falls to Object
  // and `open` raises the fault.
  shape = allow_array && peek() == '[' ? Shape::Array : Shape::Object;
  return open(shape == Shape::Array ? '[' : '{', expected);
}

// `first` must be true only on the first call after opening: it waives the comma. In `{"a":1,}`
// the second call takes the comma, meets the brace and reports a trailing comma.
Reader::Step Reader::next_member(bool first, std::string& key) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject), Step::Fault;
  if (*c == '}') {
    ++pos_;
    leave_nesting();
    return Step::End;
  }
  if (!first) {
    if (*c != ',') return peek_error(syntax::kExpectedObjectCommaOrEnd), Step::Fault;
    ++pos_;
    c = peek();
    if (!c) return peek_error(syntax::kEofWhileParsingValue), Step::Fault;
    if (*c == '}') return peek_error(syntax::kTrailingComma), Step::Fault;
  }
  if (*c != '"') return peek_error(syntax::kKeyMustBeAString), Step::Fault;
  // `scan_string` appends, so the previous name has to go first.
  key.clear();
  // `scan_string` only ever sets this flag. Reading a string value can change it too, so ask
  // `member_name_escaped` before reading the value.
  string_escaped_ = false;
  if (!scan_string(&key)) return Step::Fault;
  return Step::Item;
}

bool Reader::begin_member_value(const std::string& key) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != ':') return peek_error(syntax::kExpectedColon);
  ++pos_;
  // Pushed only after the colon, so a missing colon is reported with the path of the enclosing
  // object. A reused segment keeps its old contents, hence both fields are set.
  Segment& seg = push_segment();
  seg.is_index = false;
  seg.key = &key;
  return true;
}

Reader::Step Reader::next_element(std::size_t index) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingList), Step::Fault;
  if (*c == ']') {
    ++pos_;
    leave_nesting();
    return Step::End;
  }
  // The first item's byte is not judged here: for `[,` the value reader raises the fault.
  if (index == 0) return Step::Item;
  if (*c != ',') return peek_error(syntax::kExpectedListCommaOrEnd), Step::Fault;
  ++pos_;
  c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue), Step::Fault;
  if (*c == ']') return peek_error(syntax::kTrailingComma), Step::Fault;
  return Step::Item;
}

void Reader::begin_element(std::size_t index) {
  Segment& seg = push_segment();
  seg.is_index = true;
  seg.index = index;
}

bool Reader::close_fixed_array() {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingList);
  if (*c == ']') {
    ++pos_;
    leave_nesting();
    return true;
  }
  if (*c != ',') return peek_error(syntax::kExpectedListCommaOrEnd);
  ++pos_;
  c = peek();
  // The comma has already ruled out success, so only the text of the fault is left to choose. If
  // the text ends here, the result is also "trailing characters".
  if (c == ']') return peek_error(syntax::kTrailingComma);
  return peek_error(syntax::kTrailingCharacters);
}

bool Reader::read_value(nlohmann::json& out) { return read_any(out); }
bool Reader::read_value(nlohmann::ordered_json& out) { return read_any(out); }

// Recurses once per level, with the depth bounded by the nesting budget. When it returns false,
// `out` may hold the part built so far.
template <class Json>
bool Reader::read_any(Json& out) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  switch (*c) {
    case 'n':
      ++pos_;
      if (!scan_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++pos_;
      if (!scan_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++pos_;
      if (!scan_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      std::string s;
      if (!scan_string(&s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter_nesting()) return false;
      ++pos_;
      // Set before the loop, so that `[]` yields an empty array and not null.
      out = Json::array();
      for (std::size_t i = 0;; ++i) {
        Step step = next_element(i);
        if (step == Step::Fault) return false;
        if (step == Step::End) return true;
        begin_element(i);
        Json item;
        if (!read_any(item)) return false;
        // Passed over when the item fails: the fault has already copied the path as text.
        end_element();
        out.push_back(std::move(item));
      }
    }
    case '{': {
      if (!enter_nesting()) return false;
      ++pos_;
      out = Json::object();
      // One string serves all members of this object, and the path segment points at it. Nested
      // objects use the `key` of their own call, so it stays unchanged while the value is read.
      std::string key;
      for (bool first = true;; first = false) {
        Step step = next_member(first, key);
        if (step == Step::Fault) return false;
        if (step == Step::End) return true;
        if (!begin_member_value(key)) return false;
        Json item;
        if (!read_any(item)) return false;
        end_member_value();
        out[key] = std::move(item);
      }
    }
    default:
      break;
  }
  if (starts_number(*c)) {
    Number n;
    if (!scan_number(&n)) return false;
    // The kind is kept in the tree: 7 is stored unsigned, -7 signed, and 7.0 as a double. -0 and
    // integers beyond 64 bits also arrive as Float.
    switch (n.kind) {
      case Number::Kind::Unsigned: out = n.u; break;
      case Number::Kind::Signed: out = n.i; break;
      case Number::Kind::Float: out = n.f; break;
    }
    return true;
  }
  return peek_error(syntax::kExpectedSomeValue);
}

// Adds no path segment, so a fault inside a skipped value carries the path of the skipped value as
// a whole.
bool Reader::skip_string_member_name() {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != '"') return peek_error(syntax::kKeyMustBeAString);
  if (!scan_string(nullptr)) return false;
  c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != ':') return peek_error(syntax::kExpectedColon);
  ++pos_;
  return true;
}

// Iterative, so that depth costs one byte of memory per level instead of a call frame.
bool Reader::skip_value() {
  auto closing = [](char bracket) { return bracket == '[' ? ']' : '}'; };
  std::vector<char> open;  // the enclosing brackets, innermost last
  for (;;) {
    // One scalar, or the opening of an aggregate.
    auto c = peek();
    if (!c) return peek_error(syntax::kEofWhileParsingValue);
    // Tells the loop below that an aggregate has just begun, where a closing bracket or a first
    // item may follow without a comma.
    bool opened = false;
    switch (*c) {
      case 'n': ++pos_; if (!scan_ident("ull")) return false; break;
      case 't': ++pos_; if (!scan_ident("rue")) return false; break;
      case 'f': ++pos_; if (!scan_ident("alse")) return false; break;
      case '"': if (!scan_string(nullptr)) return false; break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(*c);
        opened = true;
        break;
      default:
        if (!starts_number(*c)) return peek_error(syntax::kExpectedSomeValue);
        // Only the grammar is checked, so 1e999 passes here although `read_value` reports it as
        // out of range.
        if (!scan_number(nullptr)) return false;
    }
    // Close what ends here, or step to the next item.
    for (bool first = opened;; first = false) {
      if (open.empty()) return true;
      const char bracket = open.back();
      auto next = peek();
      if (!next) {
        return peek_error(bracket == '[' ? syntax::kEofWhileParsingList
                                         : syntax::kEofWhileParsingObject);
      }
      if (*next == closing(bracket)) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (!first) {
        if (*next != ',') {
          return peek_error(bracket == '[' ? syntax::kExpectedListCommaOrEnd
                                           : syntax::kExpectedObjectCommaOrEnd);
        }
        ++pos_;
        next = peek();
        if (!next) return peek_error(syntax::kEofWhileParsingValue);
        if (*next == closing(bracket)) return peek_error(syntax::kTrailingComma);
      }
      if (bracket == '{' && !skip_string_member_name()) return false;
      // Leaves the inner loop only; the outer one then reads the item or member value at this
      // position.
      break;
    }
  }
}

}  // namespace morvid::json
