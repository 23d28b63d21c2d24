// Reads the text of a server-sent-event stream as it arrives, in pieces cut anywhere (inside a
// line, between "\r" and "\n"), and tells which events each piece completed. Only what the change
// watcher needs is kept: the event's name and whether it carried data. The data itself is never
// stored (a change event carries a whole document, and the watcher uses none of it), so memory
// stays bounded whatever the hub sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::sync_client {

struct SseEvent {
  std::string name;  // the "event" field; empty for an unnamed (data-only) event
  bool has_data = false;
};

class SseReader {
 public:
  // The events completed by this piece, in stream order. Comment lines (the ":" keep-alive) and
  // fields other than "event" and "data" complete nothing.
  std::vector<SseEvent> feed(std::string_view text);

 private:
  void end_line();

  static constexpr std::size_t kKeptValue = 64;  // enough for any event name the hub sends

  std::string field_;      // the line's field name so far (capped)
  std::string value_;      // the "event" value so far (capped)
  bool in_value_ = false;  // past the line's first ":"
  bool skip_space_ = false;
  bool comment_ = false;
  bool line_empty_ = true;
  bool after_cr_ = false;
  SseEvent current_;
  bool current_has_field_ = false;
  std::vector<SseEvent> done_;
};

}  // namespace morvid::sync_client
