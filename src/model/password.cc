// Password hashing and verification over libcrypto (digests, salts) and libxcrypt.
#include "model/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "model/base64.h"

namespace quarvel {

namespace {

// Used only for new hashes. Verification takes whatever follows the digest as the salt, so
// changing this leaves stored values valid.
constexpr size_t kSaltBytes = 16;

// A null digest marks {CRYPT}, which goes to crypt_r; the others hold the base64 of a digest,
// followed by the salt when salted.
struct Scheme {
  const char* name;  // with braces
  const EVP_MD* (*digest)();
  bool salted;
};

// Longest names first, so that {SSHA512} is not taken for {SSHA}.
const Scheme kSchemes[] = {
    {"{SSHA512}", EVP_sha512, true}, {"{SHA512}", EVP_sha512, false}, {"{SSHA}", EVP_sha1, true},
    {"{SHA}", EVP_sha1, false},      {"{CRYPT}", nullptr, false},
};

const Scheme* scheme_of(std::string_view stored, size_t* name_len) {
  for (const Scheme& s : kSchemes) {
    size_t n = strlen(s.name);
    // The view may lack a NUL, so the size is checked before n bytes are compared.
    if (stored.size() >= n && strncasecmp(stored.data(), s.name, n) == 0) {
      *name_len = n;
      return &s;
    }
  }
  return nullptr;
}

// The digest of a + b, or empty on failure.
std::string digest2(const EVP_MD* md, std::string_view a, std::string_view b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return {};
  bool ok =
      EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
      EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  // The && chain stops at the first failing step, and the context is freed on either path.
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// The length is compared first because CRYPTO_memcmp reads the same count from both; its time does
// not depend on where the bytes differ.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool decode_base64(std::string_view text, std::string* out) {
  // The decoder overwrites its input and needs a NUL at its end, so it works on a copy.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  size_t len = 0;
  if (base64_decode_in_place(buf.data(), &len) != 0) return false;
  out->assign(buf.data(), len);
  return true;
}

}  // namespace

std::string password_hash(std::string_view clear) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  std::string_view salt_view(reinterpret_cast<char*>(salt), sizeof salt);
  // Password first, then salt, the order password_verify uses; swapping them here alone would make
  // new hashes fail.
  std::string hash = digest2(EVP_sha512(), clear, salt_view);
  if (hash.empty()) return {};
  return "{SSHA512}" + base64_encode(hash + std::string(salt_view));
}

bool password_has_scheme(std::string_view stored) {
  size_t n = 0;
  return scheme_of(stored, &n) != nullptr;
}

std::string password_for_storage(std::string_view value) {
  if (password_has_scheme(value)) return std::string(value);
  return password_hash(value);
}

PasswordForm password_form(std::string_view stored) {
  size_t n = 0;
  const Scheme* scheme = scheme_of(stored, &n);
  if (scheme == nullptr) {
    // "{}" closes at index 1 and counts as clear text; "{MD5}x" closes at 4, so it is an unknown
    // scheme.
    const size_t close = stored.find('}');
    const bool braced =
        stored.size() > 2 && stored[0] == '{' && close != std::string_view::npos && close > 1;
    return braced ? PasswordForm::kUnknownScheme : PasswordForm::kClearText;
  }
  std::string_view rest = stored.substr(n);
  if (scheme->digest == nullptr) {  // {CRYPT}: the hash of any key has the stored length
    if (rest.empty()) return PasswordForm::kMalformedHash;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    std::string setting(rest);
    const char* out = crypt_r("", setting.c_str(), &data);
    // The stored hash served as the setting. A bare setting such as "$6$saltsalt$" gives a longer
    // output, so the lengths differ; "*" begins libxcrypt's failure result. out points into data.
    const bool ok = out != nullptr && out[0] != '*' && strlen(out) == rest.size();
    return ok ? PasswordForm::kHash : PasswordForm::kMalformedHash;
  }
  std::string raw;
  if (!decode_base64(rest, &raw)) return PasswordForm::kMalformedHash;
  const size_t digest_len = static_cast<size_t>(EVP_MD_get_size(scheme->digest()));
  // With SHA-1's 20 bytes, a 24-byte payload is a digest and a 4-byte salt for {SSHA}, but
  // malformed for {SHA}.
  const bool ok = scheme->salted ? raw.size() >= digest_len : raw.size() == digest_len;
  return ok ? PasswordForm::kHash : PasswordForm::kMalformedHash;
}

bool password_verify(std::string_view stored, std::string_view clear) {
  // Refused before any comparison, so an empty stored value can't match either.
  if (clear.empty()) return false;
  size_t n = 0;
  const Scheme* scheme = scheme_of(stored, &n);
  if (scheme == nullptr) return equal_secret(stored, clear);
  std::string_view rest = stored.substr(n);
  if (scheme->digest == nullptr) {  // {CRYPT}
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    std::string setting(rest), key(clear);
    const char* out = crypt_r(key.c_str(), setting.c_str(), &data);
    return out != nullptr && out[0] != '*' && equal_secret(out, rest);
  }
  std::string raw;
  if (!decode_base64(rest, &raw)) return false;
  size_t digest_len = static_cast<size_t>(EVP_MD_get_size(scheme->digest()));
  // Also keeps the substr below within range, as it throws past the end.
  if (raw.size() < digest_len || (!scheme->salted && raw.size() != digest_len)) return false;
  std::string_view salt = std::string_view(raw).substr(digest_len);
  std::string expect = digest2(scheme->digest(), clear, salt);
  return !expect.empty() && equal_secret(expect, std::string_view(raw).substr(0, digest_len));
}

}  // namespace quarvel
