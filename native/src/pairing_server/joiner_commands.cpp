#include "pairing_server/joiner_commands.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "pairing_server/handover.h"
#include "pairing_server/pairing_log.h"

namespace morvid::pairing_server {

using nlohmann::json;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Code point starting at text[i] and its length in bytes; a stray byte counts as itself (and is
// never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {0xfffd, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) return {0xfffd, 1};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, len};
}

bool is_six_ascii_digits(std::string_view pin) {
  if (pin.size() != 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // Code point boundaries first, so trailing characters can be looked at from the end.
  std::vector<std::pair<std::size_t, bool>> points;  // start offset, is white space
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    points.emplace_back(i, is_white_space(c));
    i += len;
  }
  std::size_t first = 0;
  while (first < points.size() && points[first].second) ++first;
  std::size_t last = points.size();
  while (last > first && points[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  const std::size_t end = last == points.size() ? text.size() : points[last].first;
  return text.substr(begin, end - begin);
}

Result<json> pairing_start_join(shell::Locked<JoinerInner>& joiner, std::string_view pin) {
  const std::string_view trimmed = trim_unicode_white_space(pin);
  if (!is_six_ascii_digits(trimmed)) return make_error(std::string(kPinFormatText));

  Spake2Start start = spake2_start(trimmed);
  const std::string token = random_id_hex();
  {
    std::lock_guard lock(joiner.mutex);
    JoinerSession session;
    session.spake2.emplace(std::move(start.state));
    joiner.value.sessions.insert_or_assign(token, std::move(session));
  }
  log_pairing_success("joiner_start", "session_token", token);

  json out = json::object();
  out["msg_a_hex"] = hex_encode(start.message);
  out["session_token"] = token;
  return out;
}

Result<json> pairing_derive_session(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                    std::string_view msg_b_hex) {
  std::optional<std::vector<std::uint8_t>> msg_b = hex_decode(msg_b_hex);
  if (!msg_b) return make_error(std::string(kMsgBHexText));

  std::lock_guard lock(joiner.mutex);
  auto it = joiner.value.sessions.find(std::string(session_token));
  if (it == joiner.value.sessions.end()) return make_error(session_not_found_text(session_token));
  JoinerSession& session = it->second;
  if (!session.spake2) return make_error(std::string(kStateConsumedText));
  Spake2State state = std::move(*session.spake2);
  session.spake2.reset();

  Result<SecretBytes> key = spake2_finish(std::move(state), *msg_b);
  if (!key) return make_error(std::string(kFinishFailedPrefix) + key.error());
  session.session_key = std::move(*key);
  log_pairing_success("joiner_derive_session", "session_token", session_token);
  return json(nullptr);
}

Result<json> pairing_decrypt_key(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                 std::string_view encrypted_key_hex) {
  const std::string token(session_token);
  SecretBytes key;
  {
    std::lock_guard lock(joiner.mutex);
    auto it = joiner.value.sessions.find(token);
    if (it == joiner.value.sessions.end()) return make_error(session_not_found_text(session_token));
    if (!it->second.session_key) return make_error(std::string(kKeyNotAvailableText));
    key = std::move(*it->second.session_key);
    it->second.session_key.reset();
  }

  Result<std::vector<std::uint8_t>> plaintext =
      open_sealed_blob(std::span<const std::uint8_t>(key.data(), key.size()), encrypted_key_hex);
  if (!plaintext) return std::move(plaintext).take_error();
  Result<HostHandover> handover = parse_host_handover(*plaintext);
  secure_wipe(plaintext->data(), plaintext->size());
  if (!handover) return std::move(handover).take_error();

  {
    std::lock_guard lock(joiner.mutex);
    joiner.value.sessions.erase(token);
  }
  log_pairing_success("joiner_decrypt_key_ok", "session_token", session_token);
  json out = build_decrypt_key_result(handover->db_password, handover->certificate);
  secure_wipe(handover->db_password.data(), handover->db_password.size());
  return out;
}

}  // namespace morvid::pairing_server
