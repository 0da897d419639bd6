// The Windows back-end of crypto.h: libgcrypt for the algorithms, the
// system's own generator (CNG's BCryptGenRandom) for random bytes. HKDF is
// built from HMAC-SHA256 (RFC 5869), which libgcrypt offers directly.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "crypto/crypto.h"

namespace quendo::crypto {
namespace {

// libgcrypt must be initialised once before any other call; every entry
// point below goes through Library().
void Library() {
  // The flag and call_once make concurrent first callers wait until one of them has finished the
  // whole set-up, so no thread reaches libgcrypt half initialised. Later calls cost little more
  // than a check of the flag.
  static std::once_flag once;
  std::call_once(once, [] {
    // The version check is also what initialises libgcrypt's internals, so it has to come before
    // the control calls below. A null answer means the loaded library is older than
    // GCRYPT_VERSION.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      std::fputs("crypto: libgcrypt is older than the headers it was built with\n", stderr);
      std::abort();
    }
    // Secret keys live in ordinary memory here, as with the other back-end;
    // locked pages need privileges an agent does not have.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // This ends the set-up phase, so options such as the one above must be set before it.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Turns a libgcrypt code into an Error of the form "what: reason", where the caller names the
// operation, for example "aes-gcm seal".
Error GcryError(std::string_view what, gcry_error_t code) {
  return Errorf("{}: {}", what, gcry_strerror(code));
}

// A digest that cannot be computed means the library itself is unusable;
// there is no sensible way for a caller to continue.
[[noreturn]] void DigestBroken() {
  // The message goes straight to stderr because abort runs no destructors or exit handlers that
  // could report it later.
  std::fputs("crypto: the digest implementation failed\n", stderr);
  std::abort();
}

// One-shot hash. libgcrypt writes the algorithm's full digest length into the buffer without being
// told its size, so `size` must match `algorithm`: 32 for SHA-256, 20 for SHA-1.
std::string Digest(int algorithm, std::string_view data, std::size_t size) {
  Library();
  std::string out(size, '\0');
  gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
  return out;
}

// Lets a unique_ptr own an S-expression, so the early error returns below release whatever was
// already built.
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Builds an S-expression from a format with one %b placeholder. Each %b consumes two variadic
// arguments, an int length and then a pointer, so the bytes may contain zeros and need no
// terminator. The caller must have run Library() first.
Result<Sexp> BuildSexp(std::string_view what, const char* format, std::string_view a) {
  gcry_sexp_t out = nullptr;
  const int length = static_cast<int>(a.size());
  if (gcry_error_t err = gcry_sexp_build(&out, nullptr, format, length, a.data())) {
    return GcryError(what, err);
  }
  return Sexp(out);
}

// The same for a format with two %b placeholders, filled in order; Ed25519Verify uses it for the
// two halves of a signature.
Result<Sexp> BuildSexp(std::string_view what, const char* format, std::string_view a,
                       std::string_view b) {
  gcry_sexp_t out = nullptr;
  const int la = static_cast<int>(a.size());
  const int lb = static_cast<int>(b.size());
  if (gcry_error_t err = gcry_sexp_build(&out, nullptr, format, la, a.data(), lb, b.data())) {
    return GcryError(what, err);
  }
  return Sexp(out);
}

// The bytes of the value that follows `token` in `list` ("(r <bytes>)").
std::string TokenBytes(gcry_sexp_t list, const char* token) {
  // The search returns a new list that the caller must release, hence the owning wrapper. A
  // missing token yields an empty string, which callers detect by length.
  Sexp found(gcry_sexp_find_token(list, token, 0));
  if (!found) return {};
  std::size_t length = 0;
  // Element 0 is the token itself and element 1 its value. The pointer leads into `found`, so the
  // bytes are copied before that list is released on return.
  const char* data = gcry_sexp_nth_data(found.get(), 1, &length);
  return data != nullptr ? std::string(data, length) : std::string();
}

// Templates for BuildSexp. The private form takes the 32-byte seed and the public form the 32-byte
// encoded point. The message goes in whole rather than as a digest, because Ed25519 applies
// SHA-512 itself as part of the scheme.
constexpr char kEd25519Private[] = "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))";
constexpr char kEd25519Public[] = "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))";
constexpr char kEd25519Data[] = "(data(flags eddsa)(hash-algo sha512)(value %b))";

// HMAC-SHA256 of the pieces, one after the other.
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> pieces) {
  // The HMAC flag turns the digest handle into a keyed one, so the key must be set before the
  // first piece is written. Writing pieces in turn gives the same result as one write of their
  // concatenation, which spares the caller a joined copy.
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) DigestBroken();
  // An empty key is valid HMAC (it is padded with zeros); libgcrypt wants a
  // pointer all the same.
  static constexpr char kNoKey[1] = {0};
  if (gcry_md_setkey(hd, key.empty() ? kNoKey : key.data(), key.size()) != 0) DigestBroken();
  for (std::string_view piece : pieces) gcry_md_write(hd, piece.data(), piece.size());
  // Reading finalises the computation and returns a pointer into the handle's own buffer. The copy
  // must therefore be made before the handle is closed.
  const unsigned char* mac = gcry_md_read(hd, GCRY_MD_SHA256);
  if (mac == nullptr) DigestBroken();
  std::string out(reinterpret_cast<const char*>(mac), kSha256Size);
  gcry_md_close(hd);
  return out;
}

}  // namespace

// --- Random -----------------------------------------------------------------

Error FillRandom(std::span<char> out) {
  while (!out.empty()) {
    // The API takes a 32-bit ULONG length, so large requests are split into pieces of at most 1
    // GiB. A 2.5 GiB span takes three rounds: 1, 1 and 0.5 GiB. An empty span makes no call and
    // succeeds.
    const std::size_t piece = std::min<std::size_t>(out.size(), 1u << 30);
    // The null algorithm handle is valid only together with the system-preferred flag; no provider
    // has to be opened or closed.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(piece),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Errorf("random source: BCryptGenRandom: status {:#x}",
                    static_cast<unsigned long>(status));
    }
    out = out.subspan(piece);
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // On failure the partly filled string is dropped and the caller sees just the error, so random
  // bytes are never returned mixed with leftover zeros.
  if (Error err = FillRandom(out); err) return err;
  return out;
}

// --- Digests ----------------------------------------------------------------

std::string Sha256(std::string_view data) { return Digest(GCRY_MD_SHA256, data, kSha256Size); }

std::string Sha1(std::string_view data) { return Digest(GCRY_MD_SHA1, data, kSha1Size); }

// Owns the running digest handle. Keeping it in State leaves the libgcrypt type out of the header.
struct Sha256Stream::State {
  gcry_md_hd_t hd = nullptr;
  ~State() { gcry_md_close(hd); }
};

// Library() runs before the handle is opened, which lets Update and Final use the handle without
// repeating the initialisation. A failed open aborts, so a constructed stream has a usable handle.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  Library();
  if (gcry_md_open(&state_->hd, GCRY_MD_SHA256, 0) != 0) DigestBroken();
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it, and State is defined just above.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view data) {
  gcry_md_write(state_->hd, data.data(), data.size());
}

std::string Sha256Stream::Final() {
  // The digest pointer refers to memory inside the handle, so it is copied out before the reset
  // below clears that state for the next message.
  const unsigned char* digest = gcry_md_read(state_->hd, GCRY_MD_SHA256);
  if (digest == nullptr) DigestBroken();
  std::string out(reinterpret_cast<const char*>(digest), kSha256Size);
  gcry_md_reset(state_->hd);
  return out;
}

// --- Ed25519 -----------------------------------------------------------------

Result<Ed25519Keys> Ed25519Generate() {
  // An Ed25519 private key is any 32 random bytes, so generation is a random seed followed by the
  // same derivation as for a stored one.
  Result<std::string> seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return seed.error();
  return Ed25519FromSeed(*seed);
}

// Loads the seed as a private key, lets libgcrypt compute the matching public point and returns it
// beside an unchanged copy of the seed. The length is checked first, so a wrong size gets a clear
// error instead of a parser message.
Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("ed25519: private key must be {} bytes", kEd25519SeedSize);
  }
  Library();
  Result<Sexp> key = BuildSexp("ed25519", kEd25519Private, seed);
  if (!key) return key.error();
  gcry_ctx_t ctx = nullptr;
  // The curve name argument is null because the key expression already names the curve.
  if (gcry_error_t err = gcry_mpi_ec_new(&ctx, key->get(), nullptr)) {
    return GcryError("ed25519", err);
  }
  // The public key in its 32-byte encoding, derived from the seed.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  // The last argument of the call above asked for a copy of the value, so it outlives the context
  // and the context can go at once, before the null check.
  gcry_ctx_release(ctx);
  if (q == nullptr) return Error::New("ed25519: public key not derivable");
  unsigned int bits = 0;
  // The encoded point is an opaque value whose length is counted in bits: 32 bytes are 256 bits.
  // The pointer stays valid until the value is released, so the bytes are copied first.
  const void* bytes = gcry_mpi_get_opaque(q, &bits);
  std::string public_key;
  if (bytes != nullptr && bits == kEd25519PublicSize * 8) {
    public_key.assign(static_cast<const char*>(bytes), kEd25519PublicSize);
  }
  gcry_mpi_release(q);
  // An empty string marks an absent or wrongly sized encoding. Testing it after the release gives
  // success and failure one clean-up path.
  if (public_key.empty()) return Error::New("ed25519: public key not derivable");
  return Ed25519Keys{std::string(seed), std::move(public_key)};
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("ed25519 sign: private key must be {} bytes", kEd25519SeedSize);
  }
  Library();
  // Key and message become separate expressions; the seed is expanded again on each signature, so
  // no key state is kept between calls.
  Result<Sexp> key = BuildSexp("ed25519 sign", kEd25519Private, seed);
  if (!key) return key.error();
  Result<Sexp> data = BuildSexp("ed25519 sign", kEd25519Data, message);
  if (!data) return data.error();
  gcry_sexp_t signature = nullptr;
  if (gcry_error_t err = gcry_pk_sign(&signature, data->get(), key->get())) {
    return GcryError("ed25519 sign", err);
  }
  // Takes ownership so that both returns below release the expression; the raw pointer remains
  // usable until then.
  Sexp owned(signature);
  // The raw signature is the two 32-byte halves joined in this order. TokenBytes returns an empty
  // string for a missing half, so the sum would be 32 instead of 64 and the size check rejects it.
  std::string out = TokenBytes(signature, "r") + TokenBytes(signature, "s");
  if (out.size() != kEd25519SignatureSize) return Error::New("ed25519 sign: malformed signature");
  return out;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // The size check must come first: the signature is later split at byte 32, and substr would
  // throw on one shorter than that.
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Library();
  Result<Sexp> key = BuildSexp("ed25519 verify", kEd25519Public, public_key);
  Result<Sexp> data = BuildSexp("ed25519 verify", kEd25519Data, message);
  Result<Sexp> sig = BuildSexp("ed25519 verify", "(sig-val(eddsa(r %b)(s %b)))",
                               signature.substr(0, 32), signature.substr(32));
  if (!key || !data || !sig) return false;
  // Zero means the signature matches. A mismatch and an internal error both give false, so a
  // caller cannot tell them apart here.
  return gcry_pk_verify(sig->get(), data->get(), key->get()) == 0;
}

// --- X25519 ------------------------------------------------------------------

Result<X25519Keys> X25519Generate() {
  Result<std::string> private_key = RandomBytes(kX25519KeySize);
  if (!private_key) return private_key.error();
  return X25519FromPrivate(*private_key);
}

Result<X25519Keys> X25519FromPrivate(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) {
    return Errorf("x25519: private key must be {} bytes", kX25519KeySize);
  }
  Library();
  std::string public_key(kX25519KeySize, '\0');
  // No point: the curve's base point (u = 9); the scalar is clamped inside.
  if (gcry_error_t err = gcry_ecc_mul_point(
          GCRY_ECC_CURVE25519, reinterpret_cast<unsigned char*>(public_key.data()),
          reinterpret_cast<const unsigned char*>(private_key.data()), nullptr)) {
    return GcryError("x25519", err);
  }
  // The private key is returned as given. Clamping happens inside each multiplication and is not
  // written back.
  return X25519Keys{std::string(private_key), std::move(public_key)};
}

Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key) {
  if (peer_public_key.size() != kX25519KeySize) {
    return Errorf("x25519: peer key must be {} bytes", kX25519KeySize);
  }
  if (private_key.size() != kX25519KeySize) {
    return Errorf("x25519: private key must be {} bytes", kX25519KeySize);
  }
  Library();
  std::string secret(kX25519KeySize, '\0');
  // Multiplies the peer's point by our scalar. Both sides reach the same 32 bytes because each
  // multiplies the other's public key by its own private key.
  if (gcry_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, reinterpret_cast<unsigned char*>(secret.data()),
                             reinterpret_cast<const unsigned char*>(private_key.data()),
                             reinterpret_cast<const unsigned char*>(peer_public_key.data()))) {
    return GcryError("x25519: peer key rejected", err);
  }
  // A low-order peer key forces the all-zero result whatever our key is; a
  // secret every attacker knows must never key a channel.
  static constexpr std::array<char, kX25519KeySize> kZero{};
  if (ConstantTimeEqual(secret, std::string_view(kZero.data(), kZero.size()))) {
    return Error::New("x25519: peer key rejected: low-order point");
  }
  return secret;
}

// --- Key derivation --------------------------------------------------------------

Result<std::string> HkdfSha256(std::string_view key_material, std::string_view salt,
                               std::string_view info, std::size_t length) {
  // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160
  // bytes in all, can be produced.
  if (length == 0 || length > 255 * kSha256Size) {
    return Errorf("hkdf: output length {} out of range", length);
  }
  Library();
  // Extract; an absent salt is the hash-length string of zeros, which is
  // what HMAC makes of an empty key anyway.
  const std::string pseudo_random_key = HmacSha256(salt, {key_material});
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  std::string out;
  // The last block may run past the requested length by up to 31 bytes; the extra room avoids a
  // reallocation.
  out.reserve(length + kSha256Size);
  std::string block;
  // For length 42 the loop runs twice, with counters 1 and 2, and collects 64 bytes. At the
  // 8160-byte limit it ends after counter 255, before the wrapped value could be used.
  for (unsigned char counter = 1; out.size() < length; ++counter) {
    const char counter_byte = static_cast<char>(counter);
    // `block` starts empty, so the first round hashes just the info and the counter. The view of
    // the old block stays valid while the HMAC runs, since the assignment follows it.
    block = HmacSha256(pseudo_random_key, {block, info, std::string_view(&counter_byte, 1)});
    out += block;
  }
  // Cuts the surplus of the last block, 22 bytes in the 42-byte case.
  out.resize(length);
  return out;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 std::uint32_t iterations, std::size_t length) {
  // The upper bound is the largest 32-bit signed int, the same limit the OpenSSL back-end applies,
  // so both accept the same iteration counts.
  if (iterations == 0 || iterations > 0x7fffffffu) {
    return Errorf("pbkdf2: iteration count {} out of range", iterations);
  }
  if (length == 0 || length > 0x7fffffffu) return Error::New("pbkdf2: length out of range");
  Library();
  std::string out(length, '\0');
  // libgcrypt wants pointers even for empty inputs.
  static constexpr char kEmpty[1] = {0};
  if (gcry_error_t err =
          gcry_kdf_derive(password.empty() ? kEmpty : password.data(), password.size(),
                          GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt.empty() ? kEmpty : salt.data(),
                          salt.size(), iterations, out.size(), out.data())) {
    return GcryError("pbkdf2", err);
  }
  return out;
}

// --- AES-256-GCM ---------------------------------------------------------------

struct AesGcm::State {
  // Holds the expanded key; each call only sets the nonce.
  gcry_cipher_hd_t hd = nullptr;
  // Runs on the error paths of New as well, so a handle whose key set-up failed is closed there
  // too.
  ~State() { gcry_cipher_close(hd); }
};

namespace {

// Two half-open ranges meet when each starts before the other ends. For [100, 110) and [110, 140)
// the second test is 110 < 110, so adjacent buffers do not overlap. Addresses are compared as
// integers because ordering pointers into unrelated objects is unspecified.
bool Overlaps(std::string_view a, std::span<const char> b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

// Resets the cipher for a new message under `nonce` with `additional_data`.
gcry_error_t Start(gcry_cipher_hd_t hd, std::string_view nonce, std::string_view additional_data) {
  // The reset drops the previous message's state but keeps the key. Nonce and additional data must
  // then go in before any text, since GCM authenticates the additional data first.
  if (gcry_error_t err = gcry_cipher_reset(hd)) return err;
  if (gcry_error_t err = gcry_cipher_setiv(hd, nonce.data(), nonce.size())) return err;
  return gcry_cipher_authenticate(hd, additional_data.data(), additional_data.size());
}

}  // namespace

AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

// The way to obtain an AesGcm, since the constructor is private. The key is expanded once here and
// reused by every later Seal and Open.
Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kAesKeySize) return Errorf("aes-gcm: key must be {} bytes", kAesKeySize);
  Library();
  auto state = std::make_unique<State>();
  if (gcry_error_t err =
          gcry_cipher_open(&state->hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
    return GcryError("aes-gcm", err);
  }
  if (gcry_error_t err = gcry_cipher_setkey(state->hd, key.data(), key.size())) {
    return GcryError("aes-gcm", err);
  }
  return AesGcm(std::move(state));
}

// Checks all its arguments before touching the cipher, so a rejected call writes nothing to `out`.
// The caller must never reuse a nonce with the same key, as GCM loses its protection then; nothing
// here tracks used nonces.
Error AesGcm::SealInto(std::string_view nonce, std::string_view additional_data,
                       std::string_view plaintext, std::span<char> out) {
  if (!state_) return Error::New("aes-gcm: moved-from object");
  if (nonce.size() != kGcmNonceSize)
    return Errorf("aes-gcm: nonce must be {} bytes", kGcmNonceSize);
  if (out.size() < plaintext.size() + kGcmTagSize) {
    return Error::New("aes-gcm: output buffer too small");
  }
  // The whole of `out` is compared, including any spare bytes beyond the tag.
  if (Overlaps(plaintext, out)) return Error::New("aes-gcm: output overlaps the plaintext");
  gcry_cipher_hd_t hd = state_->hd;
  if (gcry_error_t err = Start(hd, nonce, additional_data)) return GcryError("aes-gcm seal", err);
  if (gcry_error_t err = gcry_cipher_encrypt(hd, out.data(), plaintext.size(), plaintext.data(),
                                             plaintext.size())) {
    return GcryError("aes-gcm seal", err);
  }
  // The tag covers everything processed so far, so it is fetched after encryption. For 100 bytes
  // of plaintext it fills bytes 100 to 115.
  if (gcry_error_t err = gcry_cipher_gettag(hd, out.data() + plaintext.size(), kGcmTagSize)) {
    return GcryError("aes-gcm seal", err);
  }
  return {};
}

Result<std::string> AesGcm::Seal(std::string_view nonce, std::string_view additional_data,
                                 std::string_view plaintext) {
  // GCM does not pad, so the size is known beforehand; an empty plaintext gives just the 16-byte
  // tag. SealInto makes the remaining checks.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  if (Error err = SealInto(nonce, additional_data, plaintext, out); err) return err;
  return out;
}

Result<std::string> AesGcm::Open(std::string_view nonce, std::string_view additional_data,
                                 std::string_view sealed) {
  if (!state_) return Error::New("aes-gcm: moved-from object");
  if (nonce.size() != kGcmNonceSize)
    return Errorf("aes-gcm: nonce must be {} bytes", kGcmNonceSize);
  // Too short to hold a tag, which is reported like a forged message. Exactly 16 bytes is a sealed
  // empty plaintext and still has its tag checked.
  if (sealed.size() < kGcmTagSize) return kErrMessageAuthentication;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // The last 16 bytes: a 40-byte input splits into 24 bytes of ciphertext and the tag.
  const std::string_view tag = sealed.substr(ciphertext.size());
  gcry_cipher_hd_t hd = state_->hd;
  std::string plaintext(ciphertext.size(), '\0');
  if (gcry_error_t err = Start(hd, nonce, additional_data)) return GcryError("aes-gcm open", err);
  if (gcry_error_t err = gcry_cipher_decrypt(hd, plaintext.data(), plaintext.size(),
                                             ciphertext.data(), ciphertext.size())) {
    return GcryError("aes-gcm open", err);
  }
  // Decryption ran before authenticity was known, so this check decides whether the plaintext may
  // leave the function. SecureZeroMemory is used because the compiler may not drop it, unlike a
  // plain memset of a buffer about to be freed.
  if (gcry_cipher_checktag(hd, tag.data(), tag.size()) != 0) {
    // Unauthenticated plaintext must not survive in memory we hand back.
    SecureZeroMemory(plaintext.data(), plaintext.size());
    return kErrMessageAuthentication;
  }
  return plaintext;
}

// --- Comparison ----------------------------------------------------------------

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths of what is compared here are public; only contents are not.
  if (a.size() != b.size()) return false;
  // Volatile makes every update an actual read and write, which keeps the compiler from turning
  // the loop into one that exits early.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // XOR gives 0 for equal bytes, and OR keeps any bit once set. Comparing 0x41 with 0x43 leaves
    // 0x02, and no later byte can clear it.
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace quendo::crypto
