#include "common/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace morvid::crypto {

void ensure_initialized() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

namespace {

static_assert(sizeof(crypto_generichash_state) <= 384, "Blake2b512 state buffer too small");

// OpenSSL's SHA-256, fetched once (an implicit fetch on every digest costs as much as hashing a
// short text).
const EVP_MD* sha256_method() {
  static EVP_MD* const method = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) std::abort();
    return md;
  }();
  return method;
}

EVP_MD_CTX* digest_context(void* raw) { return static_cast<EVP_MD_CTX*>(raw); }

// The group order L, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L, compared as little-endian integers.
bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // S == L
}

// RFC 8032 point decoding: y below p, x recoverable, and no "negative zero" x.
bool point_decodes(const std::uint8_t* p) {
  // y >= p = 2^255 - 19 (top bit masked off) is refused.
  bool y_is_large = (p[31] & 0x7f) == 0x7f && p[0] >= 0xed;
  for (int i = 1; y_is_large && i < 31; ++i) y_is_large = p[i] == 0xff;
  if (y_is_large) return false;
  // x = 0 only for y = 1 and y = p - 1; those encodings with the sign bit set do not decode.
  static constexpr std::uint8_t kYOne[32] = {1};
  static constexpr std::uint8_t kYMinusOne[32] = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  if (p[31] & 0x80) {
    std::uint8_t y[32];
    std::memcpy(y, p, 32);
    y[31] &= 0x7f;
    if (std::memcmp(y, kYOne, 32) == 0 || std::memcmp(y, kYMinusOne, 32) == 0) return false;
  }
  // crypto_core_ed25519_add decodes both operands and refuses a y for which no x exists.
  std::uint8_t scratch[32];
  return crypto_core_ed25519_add(scratch, p, p) == 0;
}

// Eight times the point is the neutral element; p must decode.
bool point_has_small_order(const std::uint8_t* p) {
  static constexpr std::uint8_t kNeutral[32] = {1};
  std::uint8_t a[32];
  std::uint8_t b[32];
  if (crypto_core_ed25519_add(a, p, p) != 0) return true;
  if (crypto_core_ed25519_add(b, a, a) != 0) return true;
  if (crypto_core_ed25519_add(a, b, b) != 0) return true;
  return std::memcmp(a, kNeutral, 32) == 0;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

int as_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("AES-GCM input too large");
  return static_cast<int>(n);
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(digest_context(context_), sha256_method(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(digest_context(context_)); }

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(digest_context(context_), data.data(), data.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest_context(context_), out.data(), &length) != 1) std::abort();
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, sha256_method(), nullptr) != 1) std::abort();
  return out;
}

Sha512Digest sha512(ByteView data) {
  ensure_initialized();
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  ensure_initialized();
  // The _init form takes keys of any length (long keys are hashed first, as RFC 2104 says).
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof(st));
  return out;
}

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > 255 * 32) throw std::length_error("HKDF output too long");
  ensure_initialized();
  // Extract: PRK = HMAC(salt, IKM); an absent salt is 32 zero bytes.
  std::array<std::uint8_t, 32> zero_salt{};
  ByteView salt_used = salt.empty() ? ByteView(zero_salt) : salt;
  Sha256Digest prk = hmac_sha256(salt_used, ikm);

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  SecretBytes out(length);
  std::array<std::uint8_t, 32> t{};
  std::size_t t_len = 0;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, t.data(), t_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    sodium_memzero(&st, sizeof(st));
    t_len = t.size();
    std::size_t take = std::min(t.size(), length - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  return out;
}

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  if (expanded_.size() != crypto_sign_SECRETKEYBYTES) throw std::logic_error("Ed25519 key made without its seed");
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

Ed25519SigningKey ed25519_from_seed(ByteView seed32) {
  if (seed32.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  ensure_initialized();
  Ed25519SigningKey key;
  key.seed = SecretBytes(seed32.data(), seed32.size());
  key.expanded_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.public_key_.data(), key.expanded_.data(), key.seed.data());
  return key;
}

Ed25519SigningKey ed25519_generate() {
  ensure_initialized();
  SecretBytes seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  return ed25519_from_seed(ByteView(seed.data(), seed.size()));
}

bool ed25519_point_decodes(const Ed25519PublicKey& point) {
  ensure_initialized();
  return point_decodes(point.data());
}

namespace {

// Signatures that satisfy the group equation but break the strict rule, one per refusal that a
// lax verifier leaves out: S + L, R of small order, A of small order.
bool library_refuses_lax_forgeries() {
  const std::uint8_t message[] = {'s', 't', 'r', 'i', 'c', 't'};
  const Bytes seed(32, 0x5a);
  const Ed25519SigningKey key = ed25519_from_seed(seed);
  Ed25519Signature s_plus_l = key.sign(ByteView(message, sizeof message));
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = s_plus_l[32 + i] + kGroupOrder[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }

  // R the neutral element and S = k * a: [S]B - [k]A is the neutral element, R.
  static constexpr std::uint8_t kNeutral[32] = {1};
  std::uint8_t a[32] = {7};
  std::uint8_t pub[32];
  if (crypto_scalarmult_ed25519_base_noclamp(pub, a) != 0) return false;
  std::uint8_t transcript[32 + 32 + sizeof message];
  std::memcpy(transcript, kNeutral, 32);
  std::memcpy(transcript + 32, pub, 32);
  std::memcpy(transcript + 64, message, sizeof message);
  std::uint8_t hash[64];
  crypto_hash_sha512(hash, transcript, sizeof transcript);
  std::uint8_t k[32];
  crypto_core_ed25519_scalar_reduce(k, hash);
  Ed25519Signature small_r{};
  std::memcpy(small_r.data(), kNeutral, 32);
  crypto_core_ed25519_scalar_mul(small_r.data() + 32, k, a);

  // A and R the neutral element, S = 0: holds for every message.
  Ed25519Signature small_a{};
  std::memcpy(small_a.data(), kNeutral, 32);

  const auto accepts = [&](const std::uint8_t* pk, const Ed25519Signature& sig) {
    return crypto_sign_verify_detached(sig.data(), message, sizeof message, pk) == 0;
  };
  const bool honest = accepts(key.public_key().data(), key.sign(ByteView(message, sizeof message)));
  return honest && !accepts(key.public_key().data(), s_plus_l) && !accepts(pub, small_r) &&
         !accepts(kNeutral, small_a);
}

}  // namespace

bool ed25519_library_is_strict() {
  static const bool strict = [] {
    ensure_initialized();
    return library_refuses_lax_forgeries();
  }();
  return strict;
}

bool ed25519_verify_strict(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& sig) {
  ensure_initialized();
  // libsodium's verification (as Debian builds it) refuses S >= L, R and A of small order by
  // their encodings (every spelling of the eight points), A not canonical or not a point, and
  // compares the cofactorless [S]B - [k]A with R byte for byte, which a non-canonical or
  // undecodable R can never equal: the strict rule, as the edge vectors of the tests show. A
  // library built without those refusals gets the rule's steps made here first.
  if (!ed25519_library_is_strict()) {
    if (!scalar_is_canonical(sig.data() + 32)) return false;
    if (!point_decodes(sig.data()) || !point_decodes(key.data())) return false;
    if (point_has_small_order(sig.data()) || point_has_small_order(key.data())) return false;
  }
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

Bytes aes256gcm_seal(ByteView key32, ByteView nonce12, ByteView plaintext, ByteView aad) {
  if (key32.size() != 32 || nonce12.size() != 12) throw std::invalid_argument("AES-GCM key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bytes out(plaintext.size() + 16);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce12.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) == 1;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1;
    written = len;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM encryption failed");
  return out;
}

std::optional<Bytes> aes256gcm_open(ByteView key32, ByteView nonce12, ByteView ciphertext_and_tag,
                                    ByteView aad) {
  if (key32.size() != 32 || nonce12.size() != 12 || ciphertext_and_tag.size() < 16) return std::nullopt;
  const std::size_t ct_len = ciphertext_and_tag.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bytes out(ct_len);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce12.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) == 1;
  int written = 0;
  if (ok && ct_len > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(), as_int(ct_len)) == 1;
    written = len;
  }
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::uint8_t tag[16];
  std::memcpy(tag, ciphertext_and_tag.data() + ct_len, 16);
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
  if (!ok) {
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_initialized();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Blake2b512::Blake2b512() {
  ensure_initialized();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

Blake2b512::~Blake2b512() { sodium_memzero(state_, sizeof state_); }

void Blake2b512::update(ByteView data) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), data.data(), data.size());
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

std::string base64_encode(ByteView data) {
  ensure_initialized();
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_initialized();
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace morvid::crypto
