// The reader's faults: where reading stopped (line, column and the member path) and the texts of
// the data faults callers raise. Nothing here reads the text: the position is given.
#include <algorithm>
#include <string>

#include "common/json_reader.h"

namespace morvid::json {

// Turns a message and a byte offset into a stored fault, and a stored fault into one line of text.
// The raising calls end in `fault_at`, which copies the path at once, while the names its segments
// point to are still intact. They return false so that a caller can return their result directly.
std::string Fault::detail() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// Segments a, 2 and b give `a[2].b`. Names are written as decoded, without quoting.
std::string Reader::format_path() const {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < depth_; ++i) {
    const Segment& seg = path_[i];
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!first) out += '.';
      out += *seg.key;
    }
    first = false;
  }
  return out;
}

bool Reader::fault_at(FaultKind kind, std::string_view message, std::size_t index) {
  fault_.kind = kind;
  fault_.message = std::string(message);
  fault_.path = format_path();
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  fault_.line = line;
  fault_.column = index - start_of_line;
  return false;
}

bool Reader::peek_error(std::string_view message) {
  // Clamped because at the end of the text there is no byte to count.
  return fault_at(FaultKind::Syntax, message, std::min(text_.size(), pos_ + 1));
}

bool Reader::fail_data(std::string message) {
  return fault_at(FaultKind::Data, message, pos_);
}

bool Reader::fail_missing_field(std::string_view name) {
  return fail_data("missing field `" + std::string(name) + "`");
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expected) {
  return fail_data("invalid length " + std::to_string(length) + ", expected " +
                   std::string(expected));
}

}  // namespace morvid::json
