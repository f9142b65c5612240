// loadgen: closed-loop LDAP version 2 load generator for the benchmarks.
//
// One thread per connection; each connection sends one request, reads its complete answer
// (every search entry and the final result), and only then sends the next. It encodes its
// own BER and needs no library. At the end it prints one line of key=value figures:
// operations per second, latency percentiles in microseconds, errors, and the server's
// resident memory when given --pid.
//
// Only loopback addresses are accepted as targets: this is a tool for this machine.
//
// --tls ldaps|starttls encrypts each connection (the server's certificate is not
// verified: this measures the server's cost, not a client's trust). The workload
// "connect" opens a new connection for every operation: TCP, the handshake (with
// --tls), an anonymous or --bind-dn bind and an unbind.
//
// Build: bench/build.sh (g++ -std=c++20 -O2 -pthread -lssl -lcrypto), not part of the
// main build.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 389;
  int connections = 1;
  double seconds = 5.0;
  double warmup = 0.5;
  long entries = 1000;
  std::string workload = "search-base";
  std::string base = "o=example";
  std::string dn_template = "uid=user%d,ou=people,o=example";
  std::string filter_template = "(uid=user%d)";
  std::string password = "secret";
  std::string bind_dn;  // optional bind before the loop (add/modify need write rights)
  std::string bind_password;
  std::string mod_attr = "description";
  long first = 0;           // index of the first entry: indices run first .. first+entries-1
  bool sequential = false;  // indices in turn across all connections instead of at random
  int pid = 0;
  std::string tls = "none";  // none, ldaps or starttls
};

SSL_CTX* tls_ctx = nullptr;  // made once in main when --tls is given

// One client connection: the socket and, with TLS, its session.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
  long read(void* dst, size_t n) {
    if (ssl == nullptr) return recv(fd, dst, n, 0);
    int got = SSL_read(ssl, dst, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  long write(const void* src, size_t n) {
    if (ssl == nullptr) return send(fd, src, n, MSG_NOSIGNAL);
    int sent = SSL_write(ssl, src, static_cast<int>(n));
    return sent > 0 ? sent : -1;
  }
  void close_link() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// ------------------------------------------------------------------ BER encoding

void put_length(std::string& out, size_t n) {
  // Lengths below 128 take one octet; larger ones take a count octet with the top bit set, then
  // the length with its highest octet first. The loop collects octets lowest first, so they are
  // written out in reverse: 300 (0x12c) is stored as 2c, 01 and comes out as 82 01 2c.
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return;
  }
  unsigned char bytes[8];
  int count = 0;
  while (n > 0) {
    bytes[count++] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | count));
  while (count > 0) out.push_back(static_cast<char>(bytes[--count]));
}

std::string tlv(unsigned char tag, const std::string& content) {
  std::string out;
  // Six spare octets cover the tag and a length field of up to five, enough for content below 4
  // GiB without a second allocation.
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  put_length(out, content.size());
  out += content;
  return out;
}

// Takes the first width whose signed range holds the value, so the top bit keeps its meaning as
// the sign: 127 becomes 02 01 7f, but 128 needs a leading zero octet and becomes 02 02 00 80. The
// tag parameter lets enumerated values (0x0a) share this encoding.
std::string ber_int(long value, unsigned char tag = 0x02) {
  std::string body;
  // Two's complement, fewest octets.
  for (int len = 1; len <= 8; ++len) {
    long lo = -(1L << (8 * len - 1)), hi = (1L << (8 * len - 1)) - 1;
    if (len == 8 || (value >= lo && value <= hi)) {
      for (int i = len - 1; i >= 0; --i)
        body.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
      break;
    }
  }
  return tlv(tag, body);
}

std::string ber_str(const std::string& s, unsigned char tag = 0x04) { return tlv(tag, s); }

// The envelope of every request: a sequence of the message id and the already encoded operation.
// The server repeats the id in its answers, which is how exchange matches them.
std::string message(int msgid, const std::string& op) { return tlv(0x30, ber_int(msgid) + op); }

// Replaces each %d, so "uid=user%d" with index 7 gives "uid=user7". Only this exact pair is
// recognised: a lone % or a width such as %05d is copied as it stands.
std::string expand(const std::string& templ, long index) {
  std::string out;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 'd') {
      out += std::to_string(index);
      ++i;
    } else {
      out.push_back(templ[i]);
    }
  }
  return out;
}

// 0x60 is the bind operation and 0x80 marks the password as simple authentication; the integer 2
// is the protocol version.
std::string bind_request(int msgid, const std::string& dn, const std::string& password) {
  return message(msgid, tlv(0x60, ber_int(2) + ber_str(dn) + ber_str(password, 0x80)));
}

// Filter from "(attr=value)" or "(attr=*)"; anything else is taken as a presence test of
// objectclass.
std::string simple_filter(const std::string& text) {
  std::string t = text;
  // One outer pair of parentheses is dropped, so "(uid=user7)" and "uid=user7" encode alike.
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
  size_t eq = t.find('=');
  if (eq == std::string::npos || eq == 0) return ber_str("objectclass", 0x87);
  // The split is at the first equals sign, so a value may contain more of them. Only a value that
  // is exactly "*" becomes a presence test; an asterisk inside a longer value is sent as a literal
  // character of an equality match.
  std::string attr = t.substr(0, eq), value = t.substr(eq + 1);
  if (value == "*") return ber_str(attr, 0x87);
  return tlv(0xa3, ber_str(attr) + ber_str(value));
}

std::string search_request(int msgid, const std::string& base, int scope,
                           const std::string& filter) {
  // After base and scope come: never dereference aliases, no size limit, no time limit, and
  // types-only false. The empty sequence after the filter asks for all user attributes, so the
  // server returns whole entries.
  std::string body = ber_str(base) + ber_int(scope, 0x0a) + ber_int(0, 0x0a) + ber_int(0) +
                     ber_int(0) + tlv(0x01, std::string(1, '\0')) + filter + tlv(0x30, "");
  return message(msgid, tlv(0x63, body));
}

std::string attribute(const std::string& type, const std::vector<std::string>& values) {
  std::string set;
  for (const auto& v : values) set += ber_str(v);
  return tlv(0x30, ber_str(type) + tlv(0x31, set));
}

// An entry of the shape bench/import.sh writes: person with cn, sn, uid, mail,
// telephonenumber, description and a stored {SSHA512} password. uid is the value of
// the DN's first RDN when that RDN is a uid, so the entry holds its own RDN.
std::string add_request(int msgid, const std::string& dn, long n) {
  std::string uid = "load" + std::to_string(n);
  // For "uid=user5,ou=people" the separator is at 9, so five characters from position 4 give
  // "user5". Without a separator the count becomes huge and substr stops at the end of the string.
  if (dn.rfind("uid=", 0) == 0) uid = dn.substr(4, dn.find_first_of(",;+") - 4);
  std::string num = std::to_string(n);
  char phone[32];
  // The remainders keep the number's width fixed for non-negative n: 12345 gives "+1 555 345
  // 2345". Different entries can therefore share a phone number.
  std::snprintf(phone, sizeof phone, "+1 555 %03ld %04ld", n % 1000, n % 10000);
  std::string attrs =
      attribute("objectclass", {"top", "person"}) + attribute("cn", {"Load Person " + num}) +
      attribute("sn", {"Person"}) + attribute("uid", {uid}) +
      attribute("mail", {uid + "@bench.example.org"}) + attribute("telephonenumber", {phone}) +
      attribute("description", {"Person number " + num + " added by the load generator"}) +
      attribute("userpassword",
                {"{SSHA512}x0usJsxwzrV6bQLrznAFmzyAMjNwdorbT7UVSS+MKDEWo4vml/eKLfAoSVWtZiGEikmHapm"
                 "EcnJ1WUK8cTKIyOe1Ir0W1vZyMs0S+Gsza3k="});
  return message(msgid, tlv(0x68, ber_str(dn) + tlv(0x30, attrs)));
}

// Operation 2 is replace, so repeated modifies of one entry overwrite the value instead of piling
// up values. The change list holds this single change.
std::string modify_request(int msgid, const std::string& dn, const std::string& attr, long n) {
  std::string change = tlv(0x30, ber_int(2, 0x0a) + attribute(attr, {"v" + std::to_string(n)}));
  return message(msgid, tlv(0x66, ber_str(dn) + tlv(0x30, change)));
}

// ------------------------------------------------------------------ socket reading

// Reads whole BER messages from a socket through a buffer.
class Reader {
 public:
  explicit Reader(Link* link) : link_(link) {}

  // Reads one message; returns false on EOF, error or timeout. msg gets the whole element.
  bool next(std::string& msg) {
    size_t header = 0, length = 0;
    for (;;) {
      if (parse_header(header, length) && buf_.size() - pos_ >= header + length) {
        msg.assign(buf_, pos_, header + length);
        pos_ += header + length;
        return true;
      }
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[16384];
      long n = link_->read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // Returns false when the header itself is still incomplete, which next takes as a reason to read
  // more. The tag is not examined; it is taken to be one octet long.
  bool parse_header(size_t& header, size_t& length) const {
    size_t avail = buf_.size() - pos_;
    if (avail < 2) return false;
    unsigned char first = static_cast<unsigned char>(buf_[pos_ + 1]);
    if (first < 0x80) {
      header = 2;
      length = first;
      return true;
    }
    size_t count = first & 0x7f;
    // The length octets can be split across two reads, so all of them must be present before any
    // is used.
    if (avail < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(buf_[pos_ + 2 + i]);
    header = 2 + count;
    return true;
  }

  Link* link_;
  std::string buf_;
  // Start of the first byte not yet handed out; everything before it in buf_ is already consumed.
  size_t pos_ = 0;
};

// Decodes one TLV header at p; returns false when malformed.
bool read_tlv(const std::string& s, size_t& p, unsigned char& tag, size_t& len) {
  if (p + 2 > s.size()) return false;
  tag = static_cast<unsigned char>(s[p++]);
  unsigned char first = static_cast<unsigned char>(s[p++]);
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first & 0x7f;
    if (p + count > s.size()) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<unsigned char>(s[p++]);
  }
  return p + len <= s.size();
}

// Splits an LDAP message into message id, op tag and the result code (-1 when the op has
// none, such as a search entry). Returns false when malformed.
bool parse_response(const std::string& msg, long& msgid, unsigned char& op, long& code) {
  size_t p = 0, len;
  unsigned char tag;
  // p is not moved past the content here, so the next read_tlv reads the first element inside the
  // sequence.
  if (!read_tlv(msg, p, tag, len) || tag != 0x30) return false;
  if (!read_tlv(msg, p, tag, len) || tag != 0x02) return false;
  msgid = 0;
  // Octets are joined without sign handling, which suits the ids this program sends, as they count
  // up from 1.
  for (size_t i = 0; i < len; ++i) msgid = (msgid << 8) | static_cast<unsigned char>(msg[p + i]);
  p += len;
  if (!read_tlv(msg, p, op, len)) return false;
  code = -1;
  // A search entry has no result code, so its content is left unread and code stays -1.
  if (op == 0x64) return true;
  if (!read_tlv(msg, p, tag, len)) return false;
  // In the wrapped form a sequence surrounds the result; stepping into it once puts the enumerated
  // result code next, as in the plain form.
  if (tag == 0x30 && !read_tlv(msg, p, tag, len)) return false;  // the wrapped ("3.0") form
  if (tag != 0x0a) return false;
  code = 0;
  for (size_t i = 0; i < len; ++i) code = (code << 8) | static_cast<unsigned char>(msg[p + i]);
  return true;
}

// ------------------------------------------------------------------ the run

struct ThreadResult {
  // One thread writes its ThreadResult and main reads it only after the join, so no lock is
  // needed. 32 bits hold about 71 minutes in microseconds.
  std::vector<uint32_t> latencies_us;  // measured window only
  // Counts every complete answer in the window, including those counted in errors, so errors is a
  // subset of ops.
  long ops = 0;
  long errors = 0;      // answers with a result code other than success
  long entries = 0;     // search entries received
  std::string failure;  // why the connection ended early, if it did
};

// Shared by all connections so that no two adds in a run get the same number. It also advances
// during warm-up.
std::atomic<long> add_counter{0};
std::atomic<long> sequence_counter{0};  // --sequential 1: the next index, shared

// Returns a connected descriptor that the caller must close, or -1 with why set and nothing left
// open.
int connect_to(const Options& o, std::string& why) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    why = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  // The result needs no check, since parse_args has already parsed the same text successfully.
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = std::string("connect: ") + strerror(errno);
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this, small requests could be held back to be merged with later data, and that delay
  // would show up as server latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The ten seconds apply to each single recv or send, not to a whole answer. They keep a silent
  // server from blocking a thread, and with it main's join, forever.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(Link& link, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    long n = link.write(data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Sends request and reads up to its final result. Returns the result code, or -1 with
// why set when the connection failed.
long exchange(Link& link, Reader& reader, int msgid, const std::string& request, long& entries,
              std::string& why) {
  if (!send_all(link, request)) {
    why = std::string("send: ") + strerror(errno);
    return -1;
  }
  std::string msg;
  for (;;) {
    if (!reader.next(msg)) {
      why = errno == EAGAIN ? "timeout waiting for an answer" : "connection closed by server";
      return -1;
    }
    long id, code;
    unsigned char op;
    if (!parse_response(msg, id, op, code)) {
      why = "malformed answer";
      return -1;
    }
    if (id != msgid) continue;
    if (op == 0x64) {
      ++entries;
      continue;
    }
    return code;
  }
}

// Opens the connection the options ask for: TCP, then with --tls ldaps the handshake,
// with --tls starttls the StartTLS request and the handshake. False with why set.
bool open_link(const Options& o, Link& link, int& msgid, std::string& why) {
  link.fd = connect_to(o, why);
  if (link.fd < 0) return false;
  if (o.tls == "none") return true;
  if (o.tls == "starttls") {
    Reader reader(&link);
    long ignored = 0;
    std::string req = message(msgid, tlv(0x77, tlv(0x80, "1.3.6.1.4.1.1466.20037")));
    long code = exchange(link, reader, msgid, req, ignored, why);
    ++msgid;
    if (code != 0) {
      if (code > 0) why = "StartTLS refused with code " + std::to_string(code);
      link.close_link();
      return false;
    }
  }
  link.ssl = SSL_new(tls_ctx);
  SSL_set_fd(link.ssl, link.fd);
  if (SSL_connect(link.ssl) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    why = std::string("TLS handshake: ") + text;
    link.close_link();
    return false;
  }
  return true;
}

// The "connect" workload: a new connection per operation (handshake, bind, unbind).
void run_connects(const Options& o, Clock::time_point measure_from, Clock::time_point end,
                  ThreadResult& r) {
  r.latencies_us.reserve(1 << 14);
  for (;;) {
    auto start = Clock::now();
    if (start >= end) break;
    Link link;
    int msgid = 1;
    if (!open_link(o, link, msgid, r.failure)) return;
    Reader reader(&link);
    long ignored = 0;
    long code = exchange(link, reader, msgid, bind_request(msgid, o.bind_dn, o.bind_password),
                         ignored, r.failure);
    ++msgid;
    send_all(link, message(msgid, tlv(0x42, "")));
    link.close_link();
    if (code < 0) return;
    auto stop = Clock::now();
    if (start >= measure_from) {
      ++r.ops;
      if (code != 0) ++r.errors;
      r.latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count()));
    }
  }
}

void run_connection(const Options& o, unsigned seed, Clock::time_point measure_from,
                    Clock::time_point end, ThreadResult& r) {
  if (o.workload == "connect") {
    run_connects(o, measure_from, end, r);
    return;
  }
  Link link;
  int msgid = 1;
  if (!open_link(o, link, msgid, r.failure)) return;
  Reader reader(&link);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> pick(o.first, o.first + std::max(1L, o.entries) - 1);
  std::string filter_base = o.filter_template;
  long ignored = 0;
  if (!o.bind_dn.empty()) {
    long code = exchange(link, reader, msgid, bind_request(msgid, o.bind_dn, o.bind_password),
                         ignored, r.failure);
    ++msgid;
    if (code != 0) {
      if (code > 0) r.failure = "initial bind failed with code " + std::to_string(code);
      link.close_link();
      return;
    }
  }
  r.latencies_us.reserve(1 << 16);
  for (;;) {
    auto start = Clock::now();
    if (start >= end) break;
    long i = o.sequential ? o.first + sequence_counter.fetch_add(1) % std::max(1L, o.entries)
                          : pick(rng);
    std::string req;
    if (o.workload == "search-base") {
      req = search_request(msgid, expand(o.dn_template, i), 0, ber_str("objectclass", 0x87));
    } else if (o.workload == "search-sub-eq") {
      req = search_request(msgid, o.base, 2, simple_filter(expand(filter_base, i)));
    } else if (o.workload == "bind") {
      req = bind_request(msgid, expand(o.dn_template, i), expand(o.password, i));
    } else if (o.workload == "add") {
      long n = o.first + o.entries + add_counter.fetch_add(1);
      req = add_request(msgid, expand(o.dn_template, n), n);
    } else {  // modify
      req = modify_request(msgid, expand(o.dn_template, i), o.mod_attr, msgid);
    }
    long entries = 0;
    long code = exchange(link, reader, msgid, req, entries, r.failure);
    ++msgid;
    if (code < 0) break;
    auto stop = Clock::now();
    if (start >= measure_from) {
      ++r.ops;
      r.entries += entries;
      if (code != 0) ++r.errors;
      r.latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count()));
    }
  }
  send_all(link, message(msgid, tlv(0x42, "")));  // unbind
  link.close_link();
}

// Returns the figure in kB, or -1 when the process is gone or the line is absent. The prefix is
// six characters long, and atol skips the blanks after it and stops at the unit.
long rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void usage() {
  std::fprintf(stderr,
               "usage: loadgen [--host 127.0.0.1] [--port 389] [--connections N] [--seconds S]\n"
               "               [--warmup S] [--entries N] [--first I] [--sequential 1]\n"
               "               [--workload search-base|search-sub-eq|bind|add|modify]\n"
               "               [--base DN] [--dn-template T] [--filter-template T] [--password P]\n"
               "               [--bind-dn DN --bind-password P] [--mod-attr A] [--pid PID]\n"
               "               [--tls none|ldaps|starttls] (workload connect: a new connection\n"
               "               per operation: handshake, bind, unbind)\n"
               "  %%d in a template is replaced by an entry index in first .. first+entries-1\n"
               "  (add: by fresh numbers from first+entries on); --sequential 1 takes the\n"
               "  indices in turn across all connections instead of at random.\n");
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "loadgen: %s needs a value\n", a.c_str());
      return false;
    }
    std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "--connections")
      o.connections = std::atoi(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--warmup")
      o.warmup = std::atof(v.c_str());
    else if (a == "--entries")
      o.entries = std::atol(v.c_str());
    else if (a == "--first")
      o.first = std::atol(v.c_str());
    else if (a == "--sequential")
      o.sequential = v == "1";
    else if (a == "--workload")
      o.workload = v;
    else if (a == "--base")
      o.base = v;
    else if (a == "--dn-template")
      o.dn_template = v;
    else if (a == "--filter-template")
      o.filter_template = v;
    else if (a == "--password")
      o.password = v;
    else if (a == "--bind-dn")
      o.bind_dn = v;
    else if (a == "--bind-password")
      o.bind_password = v;
    else if (a == "--mod-attr")
      o.mod_attr = v;
    else if (a == "--tls")
      o.tls = v;
    else if (a == "--pid")
      o.pid = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "loadgen: unknown option %s\n", a.c_str());
      return false;
    }
  }
  static const char* kinds[] = {"search-base", "search-sub-eq", "bind", "add", "modify", "connect"};
  if (o.tls != "none" && o.tls != "ldaps" && o.tls != "starttls") {
    std::fprintf(stderr, "loadgen: --tls none, ldaps or starttls\n");
    return false;
  }
  if (std::find(std::begin(kinds), std::end(kinds), o.workload) == std::end(kinds)) {
    std::fprintf(stderr, "loadgen: unknown workload %s\n", o.workload.c_str());
    return false;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, o.host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "loadgen: --host must be an IPv4 loopback address (127.x.x.x)\n");
    return false;
  }
  if (o.connections < 1 || o.connections > 1000 || o.seconds <= 0 || o.seconds > 3600 ||
      o.warmup < 0 || o.port <= 0 || o.port > 65535) {
    std::fprintf(stderr, "loadgen: connections 1..1000, seconds (0, 3600], port 1..65535\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    usage();
    return 2;
  }
  if (o.tls != "none") {
    tls_ctx = SSL_CTX_new(TLS_client_method());
    if (tls_ctx == nullptr) {
      std::fprintf(stderr, "loadgen: no TLS context\n");
      return 1;
    }
    SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_NONE, nullptr);
  }
  auto t0 = Clock::now();
  auto measure_from = t0 + std::chrono::microseconds(static_cast<long>(o.warmup * 1e6));
  auto end = measure_from + std::chrono::microseconds(static_cast<long>(o.seconds * 1e6));
  std::vector<ThreadResult> results(static_cast<size_t>(o.connections));
  std::vector<std::thread> threads;
  std::random_device rd;
  for (int c = 0; c < o.connections; ++c)
    threads.emplace_back(run_connection, std::cref(o), rd() + static_cast<unsigned>(c),
                         measure_from, end, std::ref(results[static_cast<size_t>(c)]));
  long rss_peak = -1;
  while (Clock::now() < end) {
    if (o.pid > 0) rss_peak = std::max(rss_peak, rss_kb(o.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : threads) t.join();
  long rss_end = o.pid > 0 ? rss_kb(o.pid) : -1;

  std::vector<uint32_t> all;
  long ops = 0, errors = 0, entries = 0, failed = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    ops += r.ops;
    errors += r.errors;
    entries += r.entries;
    if (!r.failure.empty()) {
      ++failed;
      std::fprintf(stderr, "loadgen: a connection ended early: %s\n", r.failure.c_str());
    }
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) -> long {
    if (all.empty()) return -1;
    size_t idx = static_cast<size_t>(q * static_cast<double>(all.size() - 1) + 0.5);
    return all[idx];
  };
  std::printf(
      "workload=%s tls=%s connections=%d seconds=%.1f ops=%ld ops_per_sec=%.0f p50_us=%ld "
      "p99_us=%ld "
      "max_us=%ld "
      "errors=%ld entries=%ld failed_connections=%ld",
      o.workload.c_str(), o.tls.c_str(), o.connections, o.seconds, ops,
      static_cast<double>(ops) / o.seconds, pct(0.50), pct(0.99),
      all.empty() ? -1L : static_cast<long>(all.back()), errors, entries, failed);
  if (o.pid > 0) std::printf(" rss_kb=%ld rss_peak_kb=%ld", rss_end, std::max(rss_peak, rss_end));
  std::printf("\n");
  return failed == o.connections ? 1 : 0;
}
