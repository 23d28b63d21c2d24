// Judging a hub's reply: the failure texts that the web UI reads ("Hub <op> failed: ..."), the
// reply-binding rule (a reply counts only through the response signature of the request it
// answers, the unsigned "/status" and "/health" replies excepted) and the JSON reading of an
// accepted body.
//
// Beyond a success reply, every non-2xx reply to a signed request other than the 401 refusal is
// passed on only when its response signature verifies too: an unverified 409 "demoted" hint, a
// forged 403 or a 500 page never reaches the web UI as the hub's word.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"

namespace morvid::http {
struct ClientResponse;
}

namespace morvid::sync_client {

enum class HubOperation { Get, Digest, Pull, BackfillPull, Push };

// The word between "Hub " and " failed: ": GET, digest, pull, backfill pull, push.
std::string_view operation_word(HubOperation op);

// Bytes as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// "Hub <op> failed: 401 " + the refusal body: a signed request refused and not sent again.
std::string declined_refusal_text(HubOperation op, std::string_view refusal_body);
// "Hub <op> failed: <code> <standard phrase> <body>".
std::string failing_status_text(HubOperation op, unsigned status, std::string_view body);
// A reply that no request signature binds (the request went unsigned); contains the code
// morvid_response_signature_invalid. The push has its own wording.
std::string unbound_reply_text(HubOperation op);

inline constexpr std::string_view kPushUnboundReplyText =
    "lan_sync_push_inner: no request signature to bind the hub's ACK to (morvid_response_signature_invalid)"
    " \u2014 refusing to treat an unverifiable push response as success";

struct ReplyJudgement {
  Result<std::string> outcome;  // the accepted body bytes, or the command's failure text
  bool verified = false;        // the reply passed the response check
};

// Judges a reply that goes to no recovery. request_signature is the 64-byte signature of the
// request this reply answers, none when it went unsigned; status_path marks the unsigned
// "/status" and "/health" reads of the signed hub GET.
ReplyJudgement judge_reply(HubOperation op, bool status_path,
                           const std::optional<crypto::Ed25519Signature>& request_signature,
                           const http::ClientResponse& reply);

// The accepted body as one JSON value, its members in the order they were written; a fault is the
// reader's message with line and column.
Result<nlohmann::ordered_json> parse_reply_json(std::string_view body);

}  // namespace morvid::sync_client
