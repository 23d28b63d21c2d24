/*
 * Parses minisign keys and signatures from text and checks a file against them. Both parsers
 * unwrap the text, split it into lines and cut the decoded bytes at fixed offsets: algorithm at 0,
 * key id at 2, key or signature at 10. verify_minisign_file compares the key ids, reads the file,
 * checks its signature and then the global one. trusted_comment_version does no checking of its
 * own, so its answer carries weight only for a signature that has been verified.
 */
#include "shell/plugins/minisign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shell/plugins/durable_file.h"

namespace morvid::shell::plugins {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Empty lines at the end are dropped so that a final newline does not change the line count the
// parsers test; empty lines in between are kept and do count.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    std::string line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// base64 of a text file, or the text itself.
std::string unwrapped(std::string_view text) {
  std::string trimmed(text);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.pop_back();
  if (trimmed.starts_with(kUntrusted)) return trimmed;
  if (auto decoded = crypto::base64_decode(trimmed)) {
    std::string inner(decoded->begin(), decoded->end());
    // A bare key line is valid base64 too. Without this test it would be replaced by its raw bytes
    // and no longer parse.
    if (inner.starts_with(kUntrusted)) return inner;
  }
  return trimmed;
}

// Does no bounds check: the caller must have made sure that in holds at least from + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t from) {
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(from + N), out.begin());
}

}  // namespace

// Example: "timestamp:1767225600\tfile:morvid-0.3.32" splits at ':', tab and '-'. "1767225600" is
// a single number and fails, "morvid" has no digits, and "0.3.32" is returned.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Letters and dots belong to a word, so "0.3.32.tar" is tested as a whole and fails instead of
  // yielding its first three numbers.
  const auto in_word = [&](char c) { return is_digit(c) || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_version = [&](std::string_view word) {
    int numbers = 0;
    std::size_t at = 0;
    while (at < word.size()) {
      const std::size_t start = at;
      while (at < word.size() && is_digit(word[at])) ++at;
      if (at == start) return false;
      ++numbers;
      if (at == word.size()) break;
      if (word[at] != '.') return false;
      ++at;
      if (at == word.size()) return false;
    }
    return numbers == 3;
  };
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && !in_word(comment[at])) ++at;
    const std::size_t start = at;
    while (at < comment.size() && in_word(comment[at])) ++at;
    std::string_view word = comment.substr(start, at - start);
    while (!word.empty() && word.back() == '.') word.remove_suffix(1);  // the end of a sentence
    if (word.size() > 1 && (word[0] == 'v' || word[0] == 'V') && is_digit(word[1])) word.remove_prefix(1);
    if (is_version(word)) return std::string(word);
  }
  return std::nullopt;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const std::string file = unwrapped(text);
  const auto lines = lines_of(file);
  std::string key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return make_error("the update key is not a minisign public key");
  auto bytes = crypto::base64_decode(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The exact size is what
  // makes the copies below stay in bounds.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return make_error("the update key is not a minisign public key");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(unwrapped(text));
  const Error malformed = make_error("the update's signature is not a minisign signature");
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed;
  auto sig = crypto::base64_decode(lines[1]);
  auto global = crypto::base64_decode(lines[3]);
  // 74 bytes are 2 + 8 + 64; the global signature is a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed;
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else return make_error("the update's signature uses an unknown algorithm");
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // The prefix is cut off because the global signature covers only the text after it.
  out.trusted_comment = lines[2].substr(kTrusted.size());
  copy_into(out.global_signature, *global, 0);
  return out;
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file, std::uint64_t max_legacy_bytes) {
  // The id is only a label that tells a wrong key from a damaged file; the signature checks below
  // are what prove the origin.
  if (signature.key_id != key.key_id) return make_error("the update is signed with another key");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("failed to read the update: " + os_error(errno));
  crypto::Blake2b512 hash;
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> buffer(1 << 20);
  // Read errors leave the loop through this status instead of returning, so that the descriptor is
  // closed first.
  Status read_status;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_status = make_error("failed to read the update: " + os_error(errno));
      break;
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (signature.prehashed) {
      hash.update(piece);
    } else {
      // Tested before the piece is added, so the payload held in memory never exceeds the limit.
      // The prehashed form keeps only the hash state and has no limit.
      if (whole.size() + piece.size() > max_legacy_bytes) {
        read_status = make_error("the update is too large for its signature form");
        break;
      }
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
  }
  ::close(fd);
  if (!read_status) return read_status;
  bool valid;
  if (signature.prehashed) {
    const auto digest = hash.finish();
    valid = crypto::ed25519_verify_strict(key.key, digest, signature.signature);
  } else {
    valid = crypto::ed25519_verify_strict(key.key, whole, signature.signature);
  }
  if (!valid) return make_error(std::string(kBadSignature));
  // The signed message is the 64 signature bytes followed by the comment, so a 20-byte comment
  // gives 84 bytes. This ties the comment to this payload: without it, the comment of one release
  // could stand beside the signature of another.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!crypto::ed25519_verify_strict(key.key, global, signature.global_signature)) {
    return make_error("the update's trusted comment does not verify");
  }
  return {};
}

}  // namespace morvid::shell::plugins
