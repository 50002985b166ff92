/*
 * Puts CRC-32C, XXH3 and SHA-256 from isa-l, xxHash and OpenSSL behind the project's own types.
 * The one-shot XXH3 functions send long inputs to xxh3_wide and the others to the library. The
 * streaming hashers keep the library's state behind a pointer and take any number of updates
 * before the result is read. Reading an XXH3 digest leaves the stream open, while finishing a
 * SHA-256 starts a new one.
 */
#include "platform/checksum.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/panic.h"
#include "platform/xxh3_wide.h"

namespace zv {

// Passing the result for one block as crc continues over the next, since the inversion on return
// and the one on entry cancel out. A crc of 0 starts the register at 0xFFFFFFFF.
uint32_t crc32c(const void* data, size_t len, uint32_t crc) {
  // isa-l's iSCSI CRC takes and returns the raw register; the standard
  // CRC-32C pre- and post-inverts it.
  return ~crc32_iscsi(static_cast<unsigned char*>(const_cast<void*>(data)),
                      static_cast<int>(len), ~crc);
}

uint64_t xxh3_64(const void* data, size_t len) {
  // An input of exactly kLongInputBytes still goes to the library; one byte more takes the wide
  // path.
  if (len > xxh3_wide::kLongInputBytes) return xxh3_wide::hash64(data, len);
  return XXH3_64bits(data, len);
}

Hash128 xxh3_128(const void* data, size_t len) {
  if (len > xxh3_wide::kLongInputBytes) return xxh3_wide::hash128(data, len);
  XXH128_hash_t h = XXH3_128bits(data, len);
  return Hash128{h.low64, h.high64};
}

struct Xxh3Hasher128::State {
  XXH3_state_t st;
};

// reset() is needed even though make_unique zeroes the state: XXH3 starts from non-zero
// accumulators.
Xxh3Hasher128::Xxh3Hasher128() : state_(std::make_unique<State>()) { reset(); }
// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it.
Xxh3Hasher128::~Xxh3Hasher128() = default;
// The source is left with a null state and must be assigned to before it is used again.
Xxh3Hasher128::Xxh3Hasher128(Xxh3Hasher128&&) noexcept = default;
Xxh3Hasher128& Xxh3Hasher128::operator=(Xxh3Hasher128&&) noexcept = default;

void Xxh3Hasher128::reset() { XXH3_128bits_reset(&state_->st); }
void Xxh3Hasher128::update(const void* data, size_t len) {
  XXH3_128bits_update(&state_->st, data, len);
}
// Leaves the state as it is, so hashing can go on: update(a), digest, update(b), digest gives the
// hash of a and then of a followed by b.
Hash128 Xxh3Hasher128::digest() const {
  XXH128_hash_t h = XXH3_128bits_digest(&state_->st);
  return Hash128{h.low64, h.high64};
}

struct Xxh3Hasher64::State {
  XXH3_state_t st;
};

Xxh3Hasher64::Xxh3Hasher64() : state_(std::make_unique<State>()) { reset(); }
Xxh3Hasher64::~Xxh3Hasher64() = default;
Xxh3Hasher64::Xxh3Hasher64(Xxh3Hasher64&&) noexcept = default;
Xxh3Hasher64& Xxh3Hasher64::operator=(Xxh3Hasher64&&) noexcept = default;

void Xxh3Hasher64::reset() { XXH3_64bits_reset(&state_->st); }
void Xxh3Hasher64::update(const void* data, size_t len) {
  XXH3_64bits_update(&state_->st, data, len);
}
uint64_t Xxh3Hasher64::digest() const { return XXH3_64bits_digest(&state_->st); }

Sha256Digest sha256(const void* data, size_t len) {
  Sha256Hasher h;
  h.update(data, len);
  return h.finish();
}

namespace {

// The digest's implementation, fetched from the library once per process:
// naming it by EVP_sha256() at each start made the library look it up
// again, under its own locks, for every record hashed.
const EVP_MD* sha256_md() {
  // Kept for the life of the process and never freed. The static is initialised once even when
  // several threads arrive together, and a failed fetch falls back to EVP_sha256().
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // state_ is already constructed here, so a panic that unwinds still frees the context through
  // ~State.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1)
    panic("SHA-256 initialisation failed");
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, size_t len) {
  EVP_DigestUpdate(state_->ctx, data, len);
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
  // A finalised context takes no more data until it is initialised again. Doing so here makes the
  // hasher reusable; a second finish() right away gives the digest of empty input.
  EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
  return out;
}

}  // namespace zv
