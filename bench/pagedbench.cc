// Paged search benchmark: one LDAP version 3 client that reads a whole subtree once in
// a single unpaged search and once page by page (the paged results control), in
// alternate rounds, and reports both times and their ratio; then holds paged searches
// open on many connections and reports the server's resident memory per open search
// (from /proc/PID/status). It encodes its own BER and links no LDAP library; it only
// talks to loopback addresses.
//
//   pagedbench --port 389 --base 'ou=people, o=bench' --bind-dn 'cn=manager, o=bench'
//              --bind-password secret [--page 500] [--rounds 5] [--pid PID]
//              [--hold-connections 16] [--hold-per-connection 8] [--attrs 1.1]
//
// --attrs names the one attribute asked for (1.1: none); by default every attribute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Lengths below 128 fit in one byte. Longer ones get a count byte with the top bit set, then the
// length itself: 300 bytes of contents give 82 01 2c after the tag.
std::string tlv(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    // Each lower byte is taken first and later ones are put in front of it, so the result is most
    // significant byte first.
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + contents;
}

// Encodes the low 32 bits of v, so values must fit a signed 32-bit integer. It writes four bytes,
// then strips the needless leading ones: 500 goes from 00 00 01 f4 to 01 f4.
std::string integer(long v, unsigned char tag = 0x02) {
  std::string b;
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  // A leading 00 or ff may go only if the next byte keeps the same sign bit. 128 stays 00 80,
  // because a lone 80 would read as -128.
  while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == '\xff' && (b[1] & 0x80)))) {
    b.erase(b.begin());
  }
  return tlv(tag, b);
}

// Callers pass another tag where the protocol replaces the plain octet string tag, as for the bind
// password (0x80) and the presence filter (0x87).
std::string octets(const std::string& s, unsigned char tag = 0x04) { return tlv(tag, s); }

struct Element {
  unsigned char tag = 0;
  std::string contents;
};

// Splits a concatenation of elements.
std::vector<Element> split(const std::string& data) {
  // Only the top level is taken apart. Contents stay raw, so callers run split again on a
  // constructed element to go one level deeper.
  std::vector<Element> out;
  size_t pos = 0;
  while (pos + 2 <= data.size()) {
    Element e;
    e.tag = static_cast<unsigned char>(data[pos++]);
    size_t len = static_cast<unsigned char>(data[pos++]);
    if (len & 0x80) {
      size_t n = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(data[pos++]);
    }
    if (pos + len > data.size()) throw std::runtime_error("truncated element");
    e.contents = data.substr(pos, len);
    pos += len;
    out.push_back(std::move(e));
  }
  return out;
}

// One blocking connection that owns its socket. recv drops the message id without comparing it, so
// a caller must read an answer up to its final result before sending the next request.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    // Sends each small request at once instead of letting Nagle's algorithm hold it back, which
    // would distort the page times.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  void send(const std::string& op, const std::string& controls = "") {
    // The id is raised before use, so the first request carries 1; LDAP keeps 0 for unsolicited
    // messages from the server.
    std::string msg = tlv(0x30, integer(++msgid_) + op + controls);
    // The kernel may accept only part of a large message, so the rest is sent from where it
    // stopped.
    for (size_t done = 0; done < msg.size();) {
      ssize_t n = ::send(fd_, msg.data() + done, msg.size() - done, 0);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }

  // One whole message: its protocol op tag, the op's contents and what follows it.
  Element recv(std::string* after = nullptr) {
    // Reads exactly the tag and the first length byte, then exactly the rest. Nothing of the next
    // message is consumed, so no buffer has to survive between calls.
    unsigned char head[2];
    fill(head, 2);
    size_t len = head[1];
    if (len & 0x80) {
      unsigned char l[4];
      size_t n = len & 0x7f;
      fill(l, n);
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | l[i];
    }
    std::string body(len, '\0');
    fill(reinterpret_cast<unsigned char*>(body.data()), len);
    std::vector<Element> parts = split(body);
    if (parts.size() < 2) throw std::runtime_error("bad message");
    if (after != nullptr) {
      // Cleared for every message, so the caller sees only what followed the latest one. The
      // elements are encoded again because split removed their headers.
      after->clear();
      for (size_t i = 2; i < parts.size(); ++i) *after += tlv(parts[i].tag, parts[i].contents);
    }
    return parts[1];
  }

  int bind(const std::string& dn, const std::string& pw) {
    send(tlv(0x60, integer(3) + octets(dn) + octets(pw, 0x80)));
    return result_code(recv());
  }

  static int result_code(const Element& op) {
    // The result code is the first element of a result's contents; at(0) throws if there is none.
    std::vector<Element> f = split(op.contents);
    int v = 0;
    for (char c : f.at(0).contents) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }

 private:
  // Loops because a stream socket may return fewer bytes than asked for. A return of 0 means the
  // peer closed the connection, which counts as a failure here.
  void fill(unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) throw std::runtime_error("connection closed");
      p += got;
      n -= static_cast<size_t>(got);
    }
  }
  int fd_ = -1;
  int msgid_ = 0;
};

const char* kPaged = "1.2.840.113556.1.4.319";
const char* kSort = "1.2.840.113556.1.4.473";

std::string search_op(const std::string& base, const std::string& attrs) {
  // Scope 2 is the whole subtree, alias dereferencing is off, and both limits are 0, meaning none
  // asked for by the client. The presence test on objectclass matches every entry.
  return tlv(0x63, octets(base) + integer(2, 0x0a) + integer(0, 0x0a) + integer(0) +
                       integer(0) + tlv(0x01, std::string(1, '\0')) +
                       octets("objectclass", 0x87) +
                       tlv(0x30, attrs.empty() ? "" : octets(attrs)));
}

std::string paged_controls(long size, const std::string& cookie, bool sorted) {
  // The 0xff marks the control critical, so a server without paging must refuse the search rather
  // than return everything. The control's value is itself BER wrapped in an octet string; an empty
  // cookie starts a new search.
  std::string c = tlv(0x30, octets(kPaged) + tlv(0x01, "\xff") +
                                octets(tlv(0x30, integer(size) + octets(cookie))));
  if (sorted) {
    // Sorts by cn. No criticality is given, so it defaults to false and a server may answer
    // without sorting.
    c += tlv(0x30, octets(kSort) + octets(tlv(0x30, tlv(0x30, octets("cn")))));
  }
  return tlv(0xa0, c);
}

// The cookie of the paged results response control among the controls after a result.
std::string cookie_of(const std::string& after) {
  for (const Element& list : split(after)) {
    if (list.tag != 0xa0) continue;
    for (const Element& ctl : split(list.contents)) {
      std::vector<Element> f = split(ctl.contents);
      if (f.size() >= 2 && f[0].contents == kPaged) {
        // The value is the last field, since an optional criticality may stand before it. Two
        // splits open the octet string and its sequence; element 0 is the server's size estimate
        // and element 1 the cookie.
        std::vector<Element> v = split(split(f.back().contents).at(0).contents);
        return v.at(1).contents;
      }
    }
  }
  throw std::runtime_error("no paged results response control");
}

// Reads the answer to one search; returns the entries and stores the result's code.
long read_search(Client& c, int* code, std::string* after) {
  long entries = 0;
  for (;;) {
    Element op = c.recv(after);
    // Any tag other than an entry or the final result, such as a referral, is skipped. As recv
    // refills after each time, it ends up holding the final result's controls.
    if (op.tag == 0x64) {
      ++entries;
    } else if (op.tag == 0x65) {
      *code = Client::result_code(op);
      return entries;
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 6 skips "VmRSS:"; atol then passes over the blanks and stops before the unit. If the
    // process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double median(std::vector<double> v) {
  // Sorts its own copy and needs at least one value. With an even count it takes the upper middle
  // one: the third smallest of four.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Holds the defaults and doubles as the list of accepted names, which is why the loop below
  // checks count before operator[] could insert a new key.
  std::map<std::string, std::string> opt = {{"--port", "389"},   {"--base", "ou=people, o=bench"},
                                            {"--page", "500"},   {"--rounds", "5"},
                                            {"--pid", "0"},      {"--hold-connections", "16"},
                                            {"--hold-per-connection", "8"},
                                            {"--bind-dn", ""},   {"--bind-password", ""},
                                            {"--attrs", ""}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!opt.count(argv[i])) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    opt[argv[i]] = argv[i + 1];
  }
  const int port = std::atoi(opt["--port"].c_str());
  const long page = std::atol(opt["--page"].c_str());
  const int rounds = std::atoi(opt["--rounds"].c_str());
  const int pid = std::atoi(opt["--pid"].c_str());
  try {
    // All timed searches share this connection, so connecting and binding stay out of the figures.
    Client c(port);
    if (c.bind(opt["--bind-dn"], opt["--bind-password"]) != 0) throw std::runtime_error("bind");
    const std::string op = search_op(opt["--base"], opt["--attrs"]);
    std::vector<double> unpaged, paged;
    long n_unpaged = 0, n_paged = 0, pages = 0;
    for (int r = 0; r <= rounds; ++r) {  // round 0 warms the caches and is not counted
      int code = -1;
      std::string after;
      auto t = std::chrono::steady_clock::now();
      c.send(op);
      n_unpaged = read_search(c, &code, &after);
      if (code != 0) throw std::runtime_error("unpaged search failed: " + std::to_string(code));
      if (r > 0) unpaged.push_back(seconds_since(t));

      t = std::chrono::steady_clock::now();
      std::string cookie;
      // Reset in each round, so the printed counts are those of the last round, not sums.
      n_paged = pages = 0;
      do {
        c.send(op, paged_controls(page, cookie, false));
        n_paged += read_search(c, &code, &after);
        if (code != 0) throw std::runtime_error("paged search failed: " + std::to_string(code));
        // The cookie from each answer goes into the next request, and an empty one ends the loop.
        // If each page is filled, 1200 entries at 500 a page take three requests.
        cookie = cookie_of(after);
        ++pages;
      } while (!cookie.empty());
      if (r > 0) paged.push_back(seconds_since(t));
    }
    // The ratio is paged over unpaged: medians of 0.250 s and 0.200 s print 1.25.
    double u = median(unpaged), p = median(paged);
    std::printf(
        "entries=%ld unpaged_s=%.3f paged_entries=%ld pages=%ld page=%ld paged_s=%.3f "
        "ratio=%.2f\n",
        n_unpaged, u, n_paged, pages, page, p, p / u);

    if (pid > 0) {
      const int conns = std::atoi(opt["--hold-connections"].c_str());
      const int per = std::atoi(opt["--hold-per-connection"].c_str());
      // The unsorted pass runs first; each pass takes its own memory reading before opening
      // connections.
      for (bool sorted : {false, true}) {
        long before = rss_kb(pid);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < conns; ++i) {
          held.push_back(std::make_unique<Client>(port));
          Client& h = *held.back();
          if (h.bind(opt["--bind-dn"], opt["--bind-password"]) != 0) throw std::runtime_error("bind");
          for (int k = 0; k < per; ++k) {
            int code = -1;
            std::string after;
            // With a page size of 1 the search stays unfinished after its first entry, so the base
            // must hold more than one match. An empty cookie would mean that nothing is left open
            // to measure.
            h.send(op, paged_controls(1, "", sorted));
            read_search(h, &code, &after);
            if (code != 0 || cookie_of(after).empty()) throw std::runtime_error("not held open");
          }
        }
        // Must be read before held.clear(), which closes the connections and with them the open
        // searches.
        long during = rss_kb(pid);
        held.clear();
        // The growth includes the connections' own cost. With 16 connections of 8 searches, a rise
        // of 1280 kB gives 1280 * 1024 / 128 = 10240 bytes per search.
        std::printf("held=%d sorted=%d rss_before_kb=%ld rss_held_kb=%ld per_search_bytes=%.0f\n",
                    conns * per, sorted ? 1 : 0, before, during,
                    1024.0 * static_cast<double>(during - before) / (conns * per));
      }
    }
  } catch (const std::exception& e) {
    // The helpers report failure by throwing, so connection, protocol and search errors all end
    // here with status 1; an unknown option returns 2.
    std::fprintf(stderr, "pagedbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
