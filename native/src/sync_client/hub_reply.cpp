#include "sync_client/hub_reply.h"

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/json_reader.h"
#include "common/json_utf8.h"
#include "device_auth/response_verification.h"
#include "sync_client/reason_phrase.h"

namespace morvid::sync_client {

namespace {

std::string failed_prefix(HubOperation op) { return "Hub " + std::string(operation_word(op)) + " failed: "; }

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

ReplyJudgement verified_or_rejected(const http::ClientResponse& reply, const crypto::Ed25519Signature& signature) {
  const std::string* header = reply.headers.find(device_auth::kResponseSignatureHeader);
  std::optional<std::string_view> value;
  if (header != nullptr) value = *header;
  auto checked = device_auth::verify_hub_response(static_cast<std::uint16_t>(reply.status), value, reply.body, signature);
  const bool ok = checked.ok();
  return ReplyJudgement{std::move(checked), ok};
}

}  // namespace

std::string_view operation_word(HubOperation op) {
  switch (op) {
    case HubOperation::Get: return "GET";
    case HubOperation::Digest: return "digest";
    case HubOperation::Pull: return "pull";
    case HubOperation::BackfillPull: return "backfill pull";
    case HubOperation::Push: return "push";
  }
  return "GET";
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const json::Utf8Step step = json::next_utf8_sequence(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

std::string declined_refusal_text(HubOperation op, std::string_view refusal_body) {
  return failed_prefix(op) + "401 " + lossy_utf8(refusal_body);
}

std::string failing_status_text(HubOperation op, unsigned status, std::string_view body) {
  return failed_prefix(op) + std::to_string(status) + " " + std::string(standard_reason_phrase(status)) + " " +
         lossy_utf8(body);
}

std::string unbound_reply_text(HubOperation op) {
  if (op == HubOperation::Push) return std::string(kPushUnboundReplyText);
  return "Hub response rejected (" + std::string(device_auth::kResponseSignatureInvalid) + "): reply to an unsigned " +
         std::string(operation_word(op)) + " request cannot be bound to a request signature";
}

ReplyJudgement judge_reply(HubOperation op, bool status_path,
                           const std::optional<crypto::Ed25519Signature>& request_signature,
                           const http::ClientResponse& reply) {
  if (!is_success(reply.status)) {
    // The hub's refusal is never signed: it is shown as it came (the web UI reads only the
    // refusal's identity from it). Nor is a 429 of the hub's per-address limit, which answers
    // before any signature is checked (signing there would undo what the limit saves); it carries
    // no data, only "ask again later". Any other failing reply to a signed request must verify.
    if (reply.status == 401 || reply.status == 429 || !request_signature) {
      return ReplyJudgement{make_error(failing_status_text(op, reply.status, reply.body)), false};
    }
    ReplyJudgement checked = verified_or_rejected(reply, *request_signature);
    if (!checked.verified) return checked;
    return ReplyJudgement{make_error(failing_status_text(op, reply.status, reply.body)), true};
  }
  if (request_signature) return verified_or_rejected(reply, *request_signature);
  if (status_path) return ReplyJudgement{reply.body, false};
  return ReplyJudgement{make_error(unbound_reply_text(op)), false};
}

Result<nlohmann::ordered_json> parse_reply_json(std::string_view body) {
  json::Reader reader(body);
  nlohmann::ordered_json value;
  if (!reader.read_value(value)) return make_error(reader.fault().detail());
  if (reader.peek()) {
    reader.fail_data(std::string(json::syntax::kTrailingCharacters));
    json::Fault fault = reader.fault();
    fault.column += 1;  // the offending byte counts, as for every fault raised on a byte
    return make_error(fault.detail());
  }
  return value;
}

}  // namespace morvid::sync_client
