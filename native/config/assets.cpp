/*
 * Serves the web UI from the blob of brotli streams compiled into the program. serve_asset turns a
 * request path into a table key, decodes that entry in one call and adds a content type and
 * policy. Both are worked out from the key served, not from the request. Each call decodes afresh.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include "config/app_config.h"

namespace morvid::config {

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    // The length test comes first because the unsigned subtraction would wrap for a path shorter
    // than the extension.
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

std::string csp_for(std::string_view path) {
  std::string policy(kContentSecurityPolicy);
  std::string extra;
  for (const auto& h : script_hashes()) extra += " " + h;
  if (path == "/index.html" && !index_inline_script_hash().empty()) extra += " " + index_inline_script_hash();
  const std::string key = "script-src 'self'";
  auto pos = policy.find(key);
  // The hashes go right after 'self', inside the script-src directive. The key must match the
  // policy's wording exactly; if it is not found, the policy is returned without hashes.
  if (pos != std::string::npos) policy.insert(pos + key.size(), extra);
  return policy;
}

static const AssetEntry* find_entry(std::string_view path) {
  for (const auto& e : asset_entries()) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

std::optional<Asset> serve_asset(std::string_view request_path) {
  std::string_view path = request_path;
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string key(path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path));
  if (key == "/") key = "/index.html";
  const AssetEntry* e = find_entry(key);
  if (e == nullptr) {
    // The key changes along with the entry, so a client route gets the type and policy of the
    // index page.
    key = "/index.html";
    e = find_entry(key);
    if (e == nullptr) return std::nullopt;
  }
  Asset out;
  out.path = key;
  out.bytes.resize(e->uncompressed_size);
  // The decoder takes the buffer's capacity here and writes back the size produced, which must
  // equal the table's figure.
  std::size_t decoded = out.bytes.size();
  if (BrotliDecoderDecompress(e->size, asset_blob() + e->offset, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e->uncompressed_size) {
    return std::nullopt;
  }
  out.content_type = content_type_for(key);
  out.csp = csp_for(key);
  return out;
}

}  // namespace morvid::config
