// The hub's request verification layer in front of its five collection routes: it admits only a
// device with a certificate of this clinic whose key signed exactly this request (method, target,
// body, hub instance, client session, epoch, counter) with a fresh counter, hands the verified
// device id to the handler, and signs the handler's reply with the clinic signing key. Every
// refusal is one 401 with the hub's instance id and request epoch, so that a client can sign
// again and retry.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/result.h"
#include "sync_server/app_state.h"

namespace morvid::device_auth {

inline constexpr std::size_t kMaxVerifiedRequestBody = 2'097'152;
inline constexpr std::size_t kMaxSignedResponseBody = 67'108'864;
inline constexpr std::size_t kMaxSessionOrEpochBytes = 64;

// Numbered as listed; the first three take the numbers of DeviceCertError.
enum class RefusalCause {
  EmptyDeviceId = 0,
  ClinicMismatch = 1,
  BadCertSignature = 2,
  BadRequestSignature = 3,
  MissingHeaders = 4,
  MalformedHeaders = 5,
  NoClinicPassword = 6,
  ReplayedCounter = 7,
  StaleEpoch = 8,
};
std::string_view refusal_cause_text(RefusalCause cause);

// The device whose certificate and signature passed, attached to the request for its handler.
struct VerifiedDevice {
  std::string device_id;
};

// One optional "+" then at least one ASCII digit, nothing else, within unsigned 64 bits.
std::optional<std::uint64_t> parse_request_counter(std::string_view text);

// The boot nonce of the running hub instance, used as the hub instance id. It is fixed for the
// store's life (a new start makes a new store), so it is read in place, without the store's lock.
const std::string& read_hub_instance_id(const sync_server::SyncAppState& state);

// The 401: logs the refusal line, adds one to the refusal counter, and answers
// {"error":"unauthorized",["hostKeyless":true,]"hubInstanceId":..,"requestEpoch":..}.
http::Response refuse_request(RefusalCause cause, const std::string& hub_instance_id,
                              const sync_server::SyncAppState& state);

// The layer: the request phase, then next, then the response phase (signing).
boost::asio::awaitable<http::Response> device_auth_middleware(
    std::shared_ptr<const sync_server::SyncAppState> state, http::Request& request, const http::Handler& next);
// The layer bound to one hub instance's state, for the router.
http::Middleware make_device_auth_layer(sync_server::SyncAppState state);

// The request's VerifiedDevice. A request that did not pass the layer has none: the error is the
// plain-text body of the 500 that answers it (missing_verified_device_reply).
Result<VerifiedDevice> extract_verified_device(const http::Request& request);
http::Response missing_verified_device_reply(const std::string& text);

}  // namespace morvid::device_auth
