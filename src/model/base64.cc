// Standard base64 encoding and in-place decoding.
#include "model/base64.h"

namespace quarvel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, 64 for "=", -1 for anything else.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned b0 = static_cast<unsigned char>(bytes[i]);
    unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
    unsigned b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned b0 = static_cast<unsigned char>(bytes[i]);
    unsigned b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

int base64_decode_in_place(char* text, size_t* length) {
  const char* in = text;
  char* out = text;
  while (*in != '\0') {
    int s[4];
    for (int k = 0; k < 4; ++k) {
      s[k] = sextet(in[k]);  // -1 also for the NUL that cuts a group short
      if (s[k] < 0) return -1;
    }
    if (s[0] == 64 || s[1] == 64) return -1;
    in += 4;
    // out never passes in: each group of four characters gives at most three bytes.
    *out++ = static_cast<char>((s[0] << 2) | (s[1] >> 4));
    if (s[2] == 64) break;
    *out++ = static_cast<char>(((s[1] & 15) << 4) | (s[2] >> 2));
    if (s[3] == 64) break;
    *out++ = static_cast<char>(((s[2] & 3) << 6) | s[3]);
  }
  *out = '\0';
  *length = static_cast<size_t>(out - text);
  return 0;
}

}  // namespace quarvel
