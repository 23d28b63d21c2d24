/*
 * Fills buffers with random bytes from libsodium or an installed replacement source, and wipes
 * memory. Both uses of libsodium initialise it first.
 */
#include "common/random.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "common/hex.h"
#include "common/secret_bytes.h"

namespace morvid {

namespace {
std::mutex g_source_mutex;
RandomSource g_source;

void ensure_sodium() {
  // A local static runs this once, even with concurrent first calls; a failed initialisation ends
  // the process.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}
}  // namespace

void secure_wipe(void* data, std::size_t size) {
  ensure_sodium();
  sodium_memzero(data, size);
}

void random_fill(std::span<std::uint8_t> out) {
  {
    std::lock_guard lock(g_source_mutex);
    if (g_source) {
      // Runs with the mutex held, so a source must not call random_fill itself.
      g_source(out);
      return;
    }
  }
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::string random_id_hex() {
  std::uint8_t bytes[16];
  random_fill(bytes);
  return hex_encode(bytes);
}

void set_random_source_for_tests(RandomSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

}  // namespace morvid
