// The operating system's random source, and the 16-byte random identifiers (boot nonce,
// request epoch, client session, pairing session) written as 32 lower-case hex characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace morvid {

void random_fill(std::span<std::uint8_t> out);
std::string random_id_hex();

// Tests replace the source to get fixed bytes; an empty function restores the OS source.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
void set_random_source_for_tests(RandomSource source);

}  // namespace morvid
