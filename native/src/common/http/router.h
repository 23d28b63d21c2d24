// Route table of an HTTP application: a path pattern of literal and ":name" segments, one
// handler per method, and layers that wrap every method of chosen paths (their 405 answer
// included). Routing answers of its own: 404 for an unknown path and 405 with "allow" for a
// known path and another method, both with empty bodies; HEAD runs a GET route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"

namespace morvid::http {

class Router {
 public:
  // Adds method on pattern ("/health", "/:collection/pull"). A second handler for the same method
  // and pattern, or a pattern not starting with "/", is a programming error (throws).
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  // Wraps every path added so far, each of its methods and its 405 answer, in layer. Layers
  // added later sit outside those added earlier.
  Router& route_layer(Middleware layer);
  // Takes over the other router's paths. A path both routers have is a programming error.
  Router& merge(Router other);
  bool has_path(std::string_view pattern) const;

  // The dispatching handler. A path matches a pattern segment by segment on the raw path (a
  // parameter matches any one segment, the empty one included); where several patterns match,
  // the one with the most literal segments wins.
  Handler build() &&;

 private:
  struct Segment {
    bool param = false;
    std::string text;  // the literal, or the parameter's name
  };
  struct MethodRoute {
    std::string method;
    Handler handler;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
    std::vector<Middleware> layers;  // innermost first
  };
  std::vector<PathEntry> paths_;
};

}  // namespace morvid::http
