#include "platform/checksum.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>
#if defined(__x86_64__)
#include <immintrin.h>
// The AVX2 loop of long inputs is compiled beside the default one and chosen
// at run time: the digest is the same, in about half the instructions.
#define XXH_DISPATCH_AVX2 1
#define XXH_TARGET_AVX2 __attribute__((__target__("avx2")))
#endif
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/panic.h"
#include "platform/sysinfo.h"

namespace zv {

uint32_t crc32c(const void* data, size_t len, uint32_t crc) {
  // isa-l's iSCSI CRC takes and returns the raw register; the standard
  // CRC-32C pre- and post-inverts it.
  return ~crc32_iscsi(static_cast<unsigned char*>(const_cast<void*>(data)),
                      static_cast<int>(len), ~crc);
}

uint64_t xxh3_64(const void* data, size_t len) { return XXH3_64bits(data, len); }

namespace {

#if defined(__x86_64__)
// XXH3-128 of an input longer than XXH3_MIDSIZE_MAX through the AVX2 loop;
// the caller has checked that the processor runs it.
XXH_TARGET_AVX2 XXH128_hash_t xxh3_128_long_avx2(const void* data, size_t len) {
  return XXH3_hashLong_128b_internal(data, len, XXH3_kSecret, sizeof(XXH3_kSecret),
                                     XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2);
}

bool has_avx2() {
  static const bool kAvx2 = detect_cpu_features().avx2;
  return kAvx2;
}
#endif

}  // namespace

Hash128 xxh3_128(const void* data, size_t len) {
#if defined(__x86_64__)
  // A table block is checked whole when it is read: most of its hash is the
  // long loop. Short inputs keep the inlined path, which has no loop.
  if (len > XXH3_MIDSIZE_MAX && has_avx2()) {
    XXH128_hash_t h = xxh3_128_long_avx2(data, len);
    return Hash128{h.low64, h.high64};
  }
#endif
  XXH128_hash_t h = XXH3_128bits(data, len);
  return Hash128{h.low64, h.high64};
}

struct Xxh3Hasher128::State {
  XXH3_state_t st;
};

Xxh3Hasher128::Xxh3Hasher128() : state_(std::make_unique<State>()) { reset(); }
Xxh3Hasher128::~Xxh3Hasher128() = default;
Xxh3Hasher128::Xxh3Hasher128(Xxh3Hasher128&&) noexcept = default;
Xxh3Hasher128& Xxh3Hasher128::operator=(Xxh3Hasher128&&) noexcept = default;

void Xxh3Hasher128::reset() { XXH3_128bits_reset(&state_->st); }
void Xxh3Hasher128::update(const void* data, size_t len) {
  XXH3_128bits_update(&state_->st, data, len);
}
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

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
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
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

}  // namespace zv
