// Stored passwords: hashing clear-text userpassword values and checking a clear-text
// credential against a stored value.
//
// Stored forms carry their scheme in braces, as directory servers write them:
// {SSHA512} (salted SHA-512, the form this server writes), {SSHA}, {SHA512}, {SHA}
// and {CRYPT}. A value without a recognised scheme is a legacy clear-text value.
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// The {SSHA512} form of a clear-text password, with a fresh random 16-byte salt:
// "{SSHA512}" + base64(SHA-512(password + salt) + salt). Empty when the system's
// random source fails.
std::string password_hash(std::string_view clear);

// True when the value starts with one of the recognised schemes (ignoring case).
bool password_has_scheme(std::string_view stored);

// The value to store for a userpassword value given by a client: values that
// already carry a scheme are kept as given, clear text is hashed.
std::string password_for_storage(std::string_view value);

// What a stored value is: clear text (no scheme in braces), a value of a known scheme
// that some password matches, a known scheme whose payload no password can match
// (bad base64, a digest of the wrong length, a {CRYPT} value that is no crypt hash), or
// a scheme in braces that is not known (which password_verify compares as clear text).
enum class PasswordForm { kClearText, kHash, kMalformedHash, kUnknownScheme };
PasswordForm password_form(std::string_view stored);

// True when the clear-text credential matches the stored value: by its scheme, or,
// for a legacy value without one, by exact comparison. An empty credential never
// matches.
bool password_verify(std::string_view stored, std::string_view clear);

}  // namespace quarvel
