// The OpenSSL 3 backend of crypto.h. Only EVP-level calls are used so that
// the provider's implementations (and their hardware paths) do the work.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"

namespace quendo::crypto {
namespace {

// OpenSSL's length parameters are int; larger inputs are fed in pieces
// (GCM pieces of any size join seamlessly).
constexpr std::size_t kPieceSize = std::size_t{1} << 28;

// OpenSSL takes unsigned char pointers while this interface carries char. The cast changes no
// bytes, and the result lives no longer than the viewed data.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The writable form, for output strings. They must already have their full size, because OpenSSL
// writes through the pointer and cannot grow them.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// "<what>: <reason of the newest OpenSSL error>"; clears the error queue so
// a later failure does not report a stale reason.
Error OpenSslError(std::string_view what) {
  // Peeking at the last entry picks the newest reason; the ordinary getters return the oldest
  // first. The code is 0 when a call succeeded but the caller rejected its result, such as an
  // unexpected length, and the default text is used then.
  const unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown failure";
  if (code != 0) {
    std::array<char, 256> text{};
    // Writes at most the given size and terminates the text, so a long reason is cut rather than
    // overrunning the array.
    ERR_error_string_n(code, text.data(), text.size());
    reason = text.data();
  }
  ERR_clear_error();
  return Errorf("{}: {}", what, reason);
}

// A digest that cannot be computed means the library itself is unusable;
// there is no sensible way for a caller to continue.
[[noreturn]] void DigestBroken() {
  std::fputs("crypto: the digest implementation failed\n", stderr);
  std::abort();
}

// These deleters let unique_ptr own the OpenSSL objects, so every early return below frees what
// was created so far.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// One-shot hash through a temporary context. `size` must be the digest length of `md`, 32 for
// SHA-256 and 20 for SHA-1; a differing count from OpenSSL aborts instead of returning a digest
// with wrong bytes.
std::string Digest(std::string_view data, const EVP_MD* md, std::size_t size) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) DigestBroken();
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) DigestBroken();
  std::string out(size, '\0');
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx.get(), Bytes(out), &written) != 1 || written != size) DigestBroken();
  return out;
}

// Shared by the Ed25519 and X25519 functions, whose private keys are both raw 32-byte strings;
// `type` selects the algorithm and `what` prefixes the error. The explicit size check gives a
// clear message before OpenSSL sees the key.
Result<PkeyPtr> RawPrivateKey(int type, std::string_view key, std::size_t size,
                              std::string_view what) {
  if (key.size() != size) return Errorf("{}: private key must be {} bytes", what, size);
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(type, nullptr, Bytes(key), key.size()));
  if (!pkey) return OpenSslError(what);
  return pkey;
}

// Reads the public half, which OpenSSL derives when it loads a raw private key. The fixed 32 bytes
// fit both key types used here.
Result<std::string> RawPublicKey(EVP_PKEY* pkey, std::string_view what) {
  std::string out(32, '\0');
  // In and out parameter: the buffer's capacity on entry, the number of bytes written on return.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, Bytes(out), &length) != 1 || length != out.size()) {
    return OpenSslError(what);
  }
  return out;
}

}  // namespace

// --- Random -----------------------------------------------------------------

Error FillRandom(std::span<char> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, and a piece of 2^28 bytes fits one. A request for 600 MiB
    // runs as 256, 256 and 88 MiB; an empty span makes no call and succeeds.
    const std::size_t piece = std::min(out.size(), kPieceSize);
    // Just 1 means success. Failures may be 0 or negative, so testing for non-zero would accept
    // some of them.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(piece)) != 1) {
      return OpenSslError("random source");
    }
    out = out.subspan(piece);
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A failed fill discards the string, so the caller never receives its zero bytes as if they were
  // random.
  if (Error err = FillRandom(out); err) return err;
  return out;
}

// --- Digests ----------------------------------------------------------------

std::string Sha256(std::string_view data) { return Digest(data, EVP_sha256(), kSha256Size); }

std::string Sha1(std::string_view data) { return Digest(data, EVP_sha1(), kSha1Size); }

// Wraps the context so that the header needs no OpenSSL type; MdCtxPtr frees it with the stream.
struct Sha256Stream::State {
  MdCtxPtr ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  // Allocation and initialisation failures both abort, so a constructed stream can take Update or
  // Final at once.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DigestBroken();
  }
}

// Defaulted in this file because unique_ptr must see the complete State to destroy it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) DigestBroken();
}

std::string Sha256Stream::Final() {
  std::string out(kSha256Size, '\0');
  unsigned int written = 0;
  // The conditions run left to right: finish the digest, check its length, then initialise again.
  // A finalised context accepts no more data until it is initialised, so the last step is what
  // makes the stream reusable, starting from an empty message.
  if (EVP_DigestFinal_ex(state_->ctx.get(), Bytes(out), &written) != 1 || written != kSha256Size ||
      EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DigestBroken();
  }
  return out;
}

// --- Ed25519 -----------------------------------------------------------------

Result<Ed25519Keys> Ed25519Generate() {
  // Any 32 random bytes form a valid Ed25519 seed, so a new key takes the same path as a stored
  // one.
  Result<std::string> seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return seed.error();
  return Ed25519FromSeed(*seed);
}

Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed) {
  Result<PkeyPtr> pkey = RawPrivateKey(EVP_PKEY_ED25519, seed, kEd25519SeedSize, "ed25519");
  if (!pkey) return pkey.error();
  Result<std::string> public_key = RawPublicKey(pkey->get(), "ed25519");
  if (!public_key) return public_key.error();
  // Returns the seed next to the public key derived from it; the temporary OpenSSL key is freed on
  // return.
  return Ed25519Keys{std::string(seed), std::move(*public_key)};
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  Result<PkeyPtr> pkey = RawPrivateKey(EVP_PKEY_ED25519, seed, kEd25519SeedSize, "ed25519 sign");
  if (!pkey) return pkey.error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 fixes its own hash; naming one makes the
  // initialisation fail.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    return OpenSslError("ed25519 sign");
  }
  std::string signature(kEd25519SignatureSize, '\0');
  std::size_t length = signature.size();
  // Ed25519 needs the whole message at once, so the one-shot call replaces the usual update and
  // final pair. `length` enters as the buffer size of 64 and must come back as 64.
  if (EVP_DigestSign(ctx.get(), Bytes(signature), &length, Bytes(message), message.size()) != 1 ||
      length != kEd25519SignatureSize) {
    return OpenSslError("ed25519 sign");
  }
  return signature;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  // A null key, when OpenSSL does not accept the bytes, is not reported here but makes the chain
  // below false.
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Short-circuiting keeps null pointers away from the calls that follow. Each result is compared
  // with 1, because OpenSSL returns 0 for a mismatch and may return a negative value for other
  // failures.
  const bool valid = pkey && ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                                      message.size()) == 1;
  // A rejected signature leaves reasons in the queue; they are expected.
  ERR_clear_error();
  return valid;
}

// --- X25519 ------------------------------------------------------------------

Result<X25519Keys> X25519Generate() {
  Result<std::string> private_key = RandomBytes(kX25519KeySize);
  if (!private_key) return private_key.error();
  return X25519FromPrivate(*private_key);
}

Result<X25519Keys> X25519FromPrivate(std::string_view private_key) {
  Result<PkeyPtr> pkey = RawPrivateKey(EVP_PKEY_X25519, private_key, kX25519KeySize, "x25519");
  if (!pkey) return pkey.error();
  Result<std::string> public_key = RawPublicKey(pkey->get(), "x25519");
  if (!public_key) return public_key.error();
  // The private key is kept exactly as passed in; the clamping that X25519 requires is applied
  // during the computation, not to this copy.
  return X25519Keys{std::string(private_key), std::move(*public_key)};
}

Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key) {
  // The peer key comes from outside, so its length is checked with its own message; RawPrivateKey
  // then checks ours.
  if (peer_public_key.size() != kX25519KeySize) {
    return Errorf("x25519: peer key must be {} bytes", kX25519KeySize);
  }
  Result<PkeyPtr> own = RawPrivateKey(EVP_PKEY_X25519, private_key, kX25519KeySize, "x25519");
  if (!own) return own.error();
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public_key),
                                           peer_public_key.size()));
  if (!peer) return OpenSslError("x25519 peer key");
  // The context is created from our own key, and the peer's is attached afterwards. Swapping the
  // two would fail, as the peer key has no private half.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own->get(), nullptr));
  std::string secret(kX25519KeySize, '\0');
  std::size_t length = secret.size();
  // The order is fixed: initialise, set the peer, derive. `length` holds the buffer size on entry
  // and must still be 32 afterwards.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), Bytes(secret), &length) != 1 || length != kX25519KeySize) {
    return OpenSslError("x25519: peer key rejected");
  }
  // A low-order peer key forces the all-zero result whatever our key is; a
  // secret every attacker knows must never key a channel.
  static constexpr std::array<unsigned char, kX25519KeySize> kZero{};
  // CRYPTO_memcmp takes the same time wherever the first difference is, so the comparison reveals
  // nothing about the secret's leading bytes.
  if (CRYPTO_memcmp(secret.data(), kZero.data(), kZero.size()) == 0) {
    return Error::New("x25519: peer key rejected: low-order point");
  }
  return secret;
}

// --- Key derivation --------------------------------------------------------------

Result<std::string> HkdfSha256(std::string_view key_material, std::string_view salt,
                               std::string_view info, std::size_t length) {
  // HKDF numbers its 32-byte blocks with one byte starting at 1, so 255 * 32 = 8160 bytes is the
  // most it can give.
  if (length == 0 || length > 255 * kSha256Size) {
    return Errorf("hkdf: output length {} out of range", length);
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return OpenSslError("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can be dropped right away,
  // before the null check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return OpenSslError("hkdf");

  // Room for digest, key, salt, info and the end marker. `n` counts the entries in use, so leaving
  // out salt or info leaves no gap before the marker.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  // A writable array because the constructor takes a non-const char pointer. The length 0 passed
  // below tells OpenSSL to measure the string itself.
  char digest_name[] = "SHA256";
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  // The parameters store pointers, not copies, so the caller's key, salt and info must stay in
  // place until the derivation has run. The const_cast is needed for the constructor's signature;
  // the derivation just reads these inputs.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(key_material.data()), key_material.size());
  // An absent salt is the hash-length string of zeros by definition, which
  // is what HMAC makes of an empty key; an absent info is empty.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  std::string out(length, '\0');
  // No mode is set, so OpenSSL uses its default of extract followed by expand. The result is saved
  // first so that the context is freed on both outcomes.
  const int ok = EVP_KDF_derive(ctx, Bytes(out), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return OpenSslError("hkdf");
  return out;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 std::uint32_t iterations, std::size_t length) {
  // The count is passed as an int below, and zero iterations would derive nothing.
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX)) {
    return Errorf("pbkdf2: iteration count {} out of range", iterations);
  }
  // Every size passed to the call below is cast to int, so each is bounded here first. A larger
  // one would turn negative or be cut short.
  if (length == 0 || length > static_cast<std::size_t>(INT_MAX) ||
      password.size() > static_cast<std::size_t>(INT_MAX) ||
      salt.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error::New("pbkdf2: length out of range");
  }
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), Bytes(out)) != 1) {
    return OpenSslError("pbkdf2");
  }
  return out;
}

// --- AES-256-GCM ---------------------------------------------------------------

struct AesGcm::State {
  // Frees the cipher context together with the State that owns it.
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  };
  // Holds the expanded key; each call only sets direction and nonce.
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx;
};

namespace {

// Feeds `in` through the cipher into `out` (same length), in int-sized
// pieces. `out` null means `in` is additional data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // Empty input makes no call at all, so absent additional data or an empty plaintext simply adds
  // nothing to the message.
  while (!in.empty()) {
    const std::size_t piece = std::min(in.size(), kPieceSize);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, Bytes(in), static_cast<int>(piece)) != 1) {
      return false;
    }
    // For additional data `out` has to stay null through all the pieces. Advancing it would make
    // it non-null, and OpenSSL would treat the next piece as text to encrypt.
    if (out != nullptr) {
      // GCM works as a stream cipher, so each piece yields exactly as many bytes as it consumed. A
      // different count would put the following pieces at the wrong place.
      if (static_cast<std::size_t>(written) != piece) return false;
      out += piece;
    }
    in.remove_prefix(piece);
  }
  return true;
}

// Tests whether two half-open address ranges intersect. With a at [200, 216) and b at [208, 240),
// both 200 < 240 and 208 < 216 hold, so they overlap. Empty ranges never do.
bool Overlaps(std::string_view a, std::span<const char> b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

}  // namespace

AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

// Expands the key once into a context that every later call reuses. No nonce is given yet, and its
// length needs no setting because OpenSSL's default for GCM is the 12 bytes this interface
// requires. The direction given here is replaced on each call.
Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kAesKeySize) return Errorf("aes-gcm: key must be {} bytes", kAesKeySize);
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx || EVP_CipherInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key),
                                       nullptr, 1) != 1) {
    return OpenSslError("aes-gcm");
  }
  return AesGcm(std::move(state));
}

// All argument checks come before the cipher is touched. A nonce must never serve two messages
// under one key; nothing here remembers earlier nonces, so that duty is the caller's.
Error AesGcm::SealInto(std::string_view nonce, std::string_view additional_data,
                       std::string_view plaintext, std::span<char> out) {
  if (!state_) return Error::New("aes-gcm: moved-from object");
  if (nonce.size() != kGcmNonceSize)
    return Errorf("aes-gcm: nonce must be {} bytes", kGcmNonceSize);
  // A 100-byte plaintext needs at least 116 bytes; any beyond that are left untouched.
  if (out.size() < plaintext.size() + kGcmTagSize) {
    return Error::New("aes-gcm: output buffer too small");
  }
  if (Overlaps(plaintext, out)) return Error::New("aes-gcm: output overlaps the plaintext");
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int final_length = 0;
  // The null cipher and key keep what New set up, so this just starts a new message with its
  // nonce. Additional data must precede the text, and the tag exists only after the final step.
  // That step produces no bytes in GCM, so the tag can be written where its output would have
  // gone.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, Bytes(nonce), 1) != 1 ||
      !CipherUpdate(ctx, additional_data, nullptr) || !CipherUpdate(ctx, plaintext, dest) ||
      EVP_CipherFinal_ex(ctx, dest + plaintext.size(), &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          dest + plaintext.size()) != 1) {
    return OpenSslError("aes-gcm seal");
  }
  return {};
}

Result<std::string> AesGcm::Seal(std::string_view nonce, std::string_view additional_data,
                                 std::string_view plaintext) {
  // Ciphertext is as long as plaintext, so the exact size is known in advance; an empty plaintext
  // yields 16 bytes of tag.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  if (Error err = SealInto(nonce, additional_data, plaintext, out); err) return err;
  return out;
}

Result<std::string> AesGcm::Open(std::string_view nonce, std::string_view additional_data,
                                 std::string_view sealed) {
  if (!state_) return Error::New("aes-gcm: moved-from object");
  if (nonce.size() != kGcmNonceSize)
    return Errorf("aes-gcm: nonce must be {} bytes", kGcmNonceSize);
  // An input without room for a tag gets the same answer as a forged one. At exactly 16 bytes the
  // ciphertext is empty, and the tag is still verified below.
  if (sealed.size() < kGcmTagSize) return kErrMessageAuthentication;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied into a string because the control call takes a non-const pointer. For a 40-byte input
  // the tag is bytes 24 to 39.
  std::string tag(sealed.substr(ciphertext.size()));
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  std::string plaintext(ciphertext.size(), '\0');
  // The 0 switches the shared context to decryption. The expected tag is handed over before the
  // final step, which is where it gets compared.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, Bytes(nonce), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), Bytes(tag)) !=
          1 ||
      !CipherUpdate(ctx, additional_data, nullptr) ||
      !CipherUpdate(ctx, ciphertext, Bytes(plaintext))) {
    // A failure partway may leave decrypted pieces in the buffer, so it is wiped here too.
    // OPENSSL_cleanse is not optimised away as a plain memset might be.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return OpenSslError("aes-gcm open");
  }
  int final_length = 0;
  // The final step compares the computed tag with the expected one, so until it returns 1 the
  // decrypted bytes are unproven. The queue is cleared because a mismatch is an ordinary outcome
  // reported by its own error.
  if (EVP_CipherFinal_ex(ctx, Bytes(plaintext) + plaintext.size(), &final_length) != 1) {
    // Unauthenticated plaintext must not survive in memory we hand back.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return kErrMessageAuthentication;
  }
  return plaintext;
}

// --- Comparison ----------------------------------------------------------------

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths of what is compared here are public; only contents are not.
  if (a.size() != b.size()) return false;
  // The running time depends on the length alone, not on where the contents differ. The sizes are
  // already known to be equal, so neither view is read past its end.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quendo::crypto
