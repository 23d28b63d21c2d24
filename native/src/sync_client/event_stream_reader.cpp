#include "sync_client/event_stream_reader.h"

namespace morvid::sync_client {

namespace {
constexpr std::size_t kKeptField = 16;  // "event" and "data" are all that is looked at
}  // namespace

void SseReader::end_line() {
  if (line_empty_) {
    // An empty line ends the event that its fields built, if any.
    if (current_has_field_) done_.push_back(std::move(current_));
    current_ = SseEvent{};
    current_has_field_ = false;
  } else if (!comment_) {
    if (field_ == "event") {
      current_.name = value_;
      current_has_field_ = true;
    } else if (field_ == "data") {
      current_.has_data = true;
      current_has_field_ = true;
    }
  }
  field_.clear();
  value_.clear();
  in_value_ = false;
  skip_space_ = false;
  comment_ = false;
  line_empty_ = true;
}

std::vector<SseEvent> SseReader::feed(std::string_view text) {
  done_.clear();
  for (char c : text) {
    // A line ends at "\n", "\r" or "\r\n"; the "\n" of a "\r\n" cut between two pieces ends nothing.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      end_line();
      continue;
    }
    if (line_empty_) {
      line_empty_ = false;
      if (c == ':') {
        comment_ = true;
        continue;
      }
    }
    if (comment_) continue;
    if (!in_value_) {
      if (c == ':') {
        in_value_ = true;
        skip_space_ = true;
      } else if (field_.size() < kKeptField) {
        field_.push_back(c);
      }
      continue;
    }
    if (skip_space_) {
      skip_space_ = false;
      if (c == ' ') continue;
    }
    if (field_ == "event" && value_.size() < kKeptValue) value_.push_back(c);
  }
  return std::move(done_);
}

}  // namespace morvid::sync_client
