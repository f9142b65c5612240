// The replication feeder (see tools/replicate.h): configuration, record parsing, the
// LDAP version 2 client of one replica, positions, reject files and truncation.
#include "tools/replicate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "ber/ber.h"
#include "config/config_reader.h"
#include "model/result_codes.h"
#include "model/entry_text.h"
#include "backend/replog.h"
#include "platform/debug_log.h"
#include "platform/startup_state.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

constexpr const char* kTool = "quarvel-replicate";

// ------------------------------------------------------------------ configuration

bool starts_with_nocase(const std::string& text, const char* prefix) {
  // Compares just the length of the prefix, so whatever follows it, such as the value after
  // "host=", does not matter.
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// What one "database" section contributes. Sections without replicas, or without any log path, are
// dropped later by replicate_read_config.
struct ConfigDb {
  std::string replog;  // empty: the global one
  std::vector<ReplicaTarget> replicas;
};

// State carried through a file and its includes. An included file continues the section that was
// open at the include line, because in_db and dbs are shared.
struct ConfigState {
  std::string global_replog;
  std::vector<ConfigDb> dbs;
  bool in_db = false;
  // Nesting level of the file being read. It limits includes, so a file that includes itself ends
  // in an error and not in endless recursion.
  int depth = 0;
};

// Splits "host[:port]" at the last colon. "ldap1:1389" gives ldap1 and 1389; "ldap1" has no colon,
// so substr takes the whole text and the port stays 389. The full text is kept as the name, and
// that name must match the replica lines in the log and the names in the state file. An empty
// host, trailing text after the digits, or a port outside 1 to 65535 returns -1; "ldap1:" fails
// too, as its port reads as 0.
int parse_host(const std::string& text, ReplicaTarget* t) {
  t->name = text;
  size_t colon = text.rfind(':');
  t->host = text.substr(0, colon);
  t->port = 389;
  if (colon != std::string::npos) {
    char* end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return -1;
    t->port = static_cast<int>(port);
  }
  return t->host.empty() ? -1 : 0;
}

int read_config_file(const std::string& file, ConfigState* st, std::string* error) {
  // The top file is level 1, so 16 levels are allowed and the 17th is refused.
  if (++st->depth > 16) {
    *error = file + ": include nested too deeply";
    return -1;
  }
  FILE* fp = fopen(file.c_str(), "r");
  if (fp == nullptr) {
    *error = file + ": " + strerror(errno);
    return -1;
  }
  // The reader's buffers are process-wide: take every line of this file before an
  // included file is read.
  std::vector<std::pair<int, std::vector<std::string>>> lines;
  int lineno;
  config_reset_reader(&lineno);
  char* line;
  while ((line = config_next_line(fp, &lineno)) != nullptr) {
    // Skipped lines still count, because lineno comes from the reader; messages therefore match
    // the file.
    if (line[0] == '\0' || line[0] == '#') continue;
    int argc;
    char** argv;
    config_tokenize(line, &argc, &argv);
    if (argc < 1) continue;
    // The words are copied into strings, since argv does not outlast the next line read.
    lines.emplace_back(lineno, std::vector<std::string>(argv, argv + argc));
  }
  fclose(fp);

  for (const auto& [n, args] : lines) {
    // The init capture of n is needed because a structured binding cannot be captured by plain
    // reference in C++17.
    auto where = [&, n = n] { return file + ": line " + std::to_string(n) + ": "; };
    const std::string& kw = args[0];
    if (strcasecmp(kw.c_str(), "database") == 0) {
      // From here on "replogfile" and "replica" lines belong to this section, until the next
      // "database" line. Nothing sets in_db back to false, so a global log name has to come before
      // the first section.
      st->dbs.emplace_back();
      st->in_db = true;
    } else if (strcasecmp(kw.c_str(), "replogfile") == 0 && args.size() >= 2) {
      (st->in_db ? st->dbs.back().replog : st->global_replog) = args[1];
    } else if (strcasecmp(kw.c_str(), "include") == 0 && args.size() >= 2) {
      // The recursion is safe to do inside the loop, as the lines of this file are already held in
      // a local vector.
      if (read_config_file(args[1], st, error) != 0) return -1;
    } else if (strcasecmp(kw.c_str(), "replica") == 0 && st->in_db) {
      ReplicaTarget t;
      bool host = false, dn = false, cred = false;
      // The options may come in any order, and words that match none of them are passed over. If
      // one is repeated, the last value counts.
      for (size_t i = 1; i < args.size(); ++i) {
        if (starts_with_nocase(args[i], "host=")) {
          if (parse_host(args[i].substr(5), &t) != 0) {
            *error = where() + "bad host in \"replica\" line";
            return -1;
          }
          host = true;
        } else if (starts_with_nocase(args[i], "binddn=")) {
          t.bind_dn = args[i].substr(7);
          dn = true;
        } else if (starts_with_nocase(args[i], "credentials=")) {
          t.credentials = args[i].substr(12);
          cred = true;
        }
      }
      if (!host || !dn || !cred) {
        *error = where() + "\"replica\" line needs host=, binddn= and credentials=";
        return -1;
      }
      st->dbs.back().replicas.push_back(std::move(t));
    }
  }
  // Undone on success, so depth measures nesting and not the number of files: many includes side
  // by side do not add up.
  --st->depth;
  return 0;
}

// ------------------------------------------------------------------ small helpers

std::atomic<bool> stop_requested{false};

// Sets a flag and does nothing else, as little else is allowed in a signal handler. Loops and naps
// poll the flag.
void on_stop_signal(int) { stop_requested = true; }

// Uses the steady clock, so retry delays and report intervals are not disturbed when the system
// time is changed.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sleeps up to seconds, waking early when a stop is requested.
void nap(double seconds) {
  // A fixed end time keeps the total right although the sleep is cut into slices of at most 50 ms.
  // The slices bound how long a stop goes unnoticed, even in a retry delay of 30 s.
  double until = now_seconds() + seconds;
  while (!stop_requested) {
    double left = until - now_seconds();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
  }
}

// Makes a newly created file name durable: syncing a file does not by itself guarantee that its
// directory entry survives a crash.
int sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  // The slash is kept, so "/x" yields "/" and not an empty name; a path without a slash means the
  // current folder.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// ------------------------------------------------------------------ LDAP client

constexpr uint32_t kBindRequest = 0x60;
// Tag of a request without content. It and the delete tag are primitive, while the other requests
// wrap a sequence and have the constructed bit 0x20 set.
constexpr uint32_t kUnbindRequest = 0x42;
constexpr uint32_t kModifyRequest = 0x66;
constexpr uint32_t kAddRequest = 0x68;
constexpr uint32_t kDeleteRequest = 0x4a;
constexpr uint32_t kModrdnRequest = 0x6c;
constexpr uint32_t kSimpleAuth = 0x80;
// Limit for a single send or receive on a connected socket. It also bounds how long a thread can
// be stuck on a silent replica before it sees a stop request.
constexpr int kIoTimeoutSeconds = 30;

// One LDAP version 2 connection to a replica, blocking with time limits.
class ReplicaLink {
 public:
  ~ReplicaLink() { close_link(); }

  bool connected() const { return fd_ >= 0; }

  void close_link() {
    if (fd_ >= 0) {
      // Takes leave with an unbind request. There is no answer to an unbind, and the result of the
      // send is ignored because the socket is closed either way.
      auto ber = ber_alloc();
      ber_printf(ber.get(), "{itn}", next_id_++, kUnbindRequest);
      send_all(ber_encoded(*ber));
      close(fd_);
      fd_ = -1;
    }
  }

  // Connects and binds. Returns 0, or -1 with *why set.
  int open_link(const ReplicaTarget& t, std::string* why) {
    // Ends an earlier connection first, so fd_ is never overwritten while it still owns a
    // descriptor.
    close_link();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(t.port);
    if (int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      *why = std::string("cannot resolve: ") + gai_strerror(rc);
      return -1;
    }
    int fd = -1;
    // Tries the addresses of the host in turn until one connects. A failed attempt sets fd back to
    // -1, which is what keeps the loop going.
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
      // Non-blocking during the connect alone, so that poll can limit the wait to 5 seconds and
      // the system's much longer connect timeout does not apply.
      fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        *why = std::string("connect: ") + strerror(errno);
        close(fd);
        fd = -1;
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // Being writable does not mean being connected: a refused connection also ends the poll, and
      // SO_ERROR tells the two apart.
      if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
          err != 0) {
        *why = std::string("connect: ") + (err != 0 ? strerror(err) : "timed out");
        close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(res);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode, which the plain send and receive loops rely on; from here the socket
    // timeouts limit each call.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // Each request waits for its answer before the next one is sent, so delaying small packets
    // would slow down every change.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;

    auto ber = ber_alloc();
    // The password goes out with its length, so it may contain zero bytes. The 2 is the protocol
    // version.
    ber_printf(ber.get(), "{it{isto}}", next_id_++, kBindRequest, 2, t.bind_dn.c_str(), kSimpleAuth,
               t.credentials.data(), static_cast<uint32_t>(t.credentials.size()));
    int code = -1;
    std::string text;
    if (exchange(*ber, &code, &text) != 0) {
      *why = "bind: connection lost";
      // Closed directly and not through close_link, which would try to send an unbind on a
      // connection that has just failed or was never bound.
      close(fd_);
      fd_ = -1;
      return -1;
    }
    // The replica answered but refused the bind. The caller treats this like a failed connection
    // and tries again later, so it recovers once the credentials are accepted.
    if (code != LDAP_SUCCESS) {
      *why = "bind as \"" + t.bind_dn + "\" refused with result " + std::to_string(code) +
             (text.empty() ? "" : " (" + text + ")");
      close(fd_);
      fd_ = -1;
      return -1;
    }
    return 0;
  }

  // Sends the change of rec and reads the replica's answer; while_waiting runs between
  // the two. Returns 0 with *code and *text set, or -1 when the connection failed (it
  // is then closed).
  int send_change(const ReplogRecord& rec, int* code, std::string* text,
                  const std::function<void()>& while_waiting) {
    auto ber = ber_alloc();
    // Message ids grow by one per request and go on across reconnects, as next_id_ is never reset.
    const int32_t id = next_id_++;
    // Collects the results of the encoding calls; a negative one leaves rc negative, so a single
    // check after all branches is enough.
    int rc = 0;
    if (rec.changetype == "add") {
      rc |= ber_printf(ber.get(), "{it{s{", id, kAddRequest, rec.dn.c_str());
      for (const auto& [type, values] : rec.attrs) {
        rc |= ber_printf(ber.get(), "{s[V]}", type.c_str(), &values);
      }
      rc |= ber_printf(ber.get(), "}}}");
    } else if (rec.changetype == "delete") {
      rc |= ber_printf(ber.get(), "{its}", id, kDeleteRequest, rec.dn.c_str());
    } else if (rec.changetype == "modify") {
      rc |= ber_printf(ber.get(), "{it{s{", id, kModifyRequest, rec.dn.c_str());
      // Stands in for a modification without values, such as deleting a whole attribute, which is
      // sent with an empty value set.
      static const ValueArray kNone;
      for (const Modification& m : rec.mods) {
        rc |= ber_printf(ber.get(), "{e{s[V]}}", static_cast<int32_t>(m.op), m.type.c_str(),
                         m.values ? &*m.values : &kNone);
      }
      rc |= ber_printf(ber.get(), "}}}");
    } else {
      // The remaining type is modrdn: replog_parse_record refuses unknown types, and feed does not
      // send a record without a type.
      rc |= ber_printf(ber.get(), "{it{ssb}}", id, kModrdnRequest, rec.dn.c_str(),
                       rec.new_rdn.c_str(), rec.delete_old_rdn ? 1 : 0);
    }
    // Reported as an answer and not as a lost connection. replicate_verdict turns the code into a
    // rejection, so the record goes to the reject file; a -1 would make feed retry the same record
    // forever.
    if (rc < 0) {
      *code = LDAP_ENCODING_ERROR_LOCAL;
      *text = "could not encode the request";
      return 0;
    }
    if (exchange(*ber, code, text, while_waiting) != 0) {
      // Once an exchange has failed, it is unknown how much of the request or answer went through,
      // so the connection cannot be reused. Feed opens a new one and sends the change again.
      close(fd_);
      fd_ = -1;
      return -1;
    }
    return 0;
  }

  // Not an LDAP code: the feeder could not encode the record.
  static constexpr int LDAP_ENCODING_ERROR_LOCAL = 83;

 private:
  bool send_all(std::string_view bytes) {
    // A send may take just part of the data, so the rest is tried again. A timeout shows up as an
    // error and ends the loop with false.
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool recv_all(char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero means that the replica closed the connection. Here that is a failure, because n bytes
      // were still due.
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Reads one whole LDAP message.
  bool read_message(std::string* msg) {
    // The smallest message start is a tag byte and one length byte; how much more to read depends
    // on the second.
    unsigned char head[2];
    if (!recv_all(reinterpret_cast<char*>(head), 2)) return false;
    msg->assign(reinterpret_cast<char*>(head), 2);
    uint32_t len = head[1];
    // Long form: the low 7 bits tell how many length bytes follow. Bytes 82 01 2c mean two length
    // bytes and a length of 0x012c, or 300. Without the high bit the byte is itself the length, up
    // to 127.
    if (head[1] & 0x80) {
      unsigned n = head[1] & 0x7f;
      // Zero would be the indefinite form, which is not accepted, and more than 4 bytes would not
      // fit into len or more.
      if (n == 0 || n > 4) return false;
      char more[4];
      if (!recv_all(more, n)) return false;
      msg->append(more, n);
      len = 0;
      for (unsigned i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(more[i]);
    }
    // Checked before the resize, so a length sent by the other side cannot cause a huge
    // allocation.
    if (len > BER_MAX_ELEMENT_LENGTH) return false;
    size_t start = msg->size();
    msg->resize(start + len);
    return recv_all(msg->data() + start, len);
  }

  // Sends a request and reads its LDAPResult.
  int exchange(const BerBuffer& request, int* code, std::string* text,
               const std::function<void()>& while_waiting = nullptr) {
    if (!send_all(ber_encoded(request))) return -1;
    // Runs once the request is out, so its work overlaps with the replica's and costs little or no
    // extra time. Feed uses this to sync the position of the previous record.
    if (while_waiting) while_waiting();
    std::string msg;
    if (!read_message(&msg)) return -1;
    auto ber = ber_alloc();
    ber_init_read(ber.get(), msg);
    int32_t msgid = 0;
    int32_t result = 0;
    std::string matched;
    // The matched DN is read just to get to the message text behind it.
    if (ber_scanf(ber.get(), "{i{eaa}}", &msgid, &result, &matched, text) == BER_ERROR) {
      return -1;
    }
    *code = result;
    return 0;
  }

  int fd_ = -1;
  int32_t next_id_ = 1;
};

// ------------------------------------------------------------------ one log

struct ReplicaState {
  ReplicaTarget target;
  uint64_t position = 0;  // guarded by FeedLogRunner::mu
  uint64_t sent = 0;
  uint64_t rejected = 0;
  uint64_t behind_records = 0;
  // Set by advance and cleared by sync_state, so an idle replica does not sync on every pass.
  bool unsynced = false;  // position written, not yet synced (only its thread uses it)
  long behind_seconds = 0;
  std::string reject_path;
};

// Feeds one log to its replicas, with one thread and one connection for each. The threads share
// the state file, the log's lock and mu_, which guards the positions. The runner must be joined
// before it is destroyed, because destroying a running std::thread ends the program.
class FeedLogRunner {
 public:
  explicit FeedLogRunner(FeedLog log) : log_(std::move(log)) {
    state_path_ = log_.path + ".state";
    for (const ReplicaTarget& t : log_.replicas) {
      auto r = std::make_unique<ReplicaState>();
      // Each state is allocated on its own and the list is not changed after construction, so
      // threads can hold plain pointers to their state.
      r->target = t;
      r->reject_path = log_.path + "." + t.name + ".rej";
      replicas_.push_back(std::move(r));
    }
  }

  ~FeedLogRunner() {
    if (state_fd_ >= 0) close(state_fd_);
  }

  int start() {
    // Positions are loaded before any thread exists, so every feeder begins at its saved place. On
    // failure no thread is started, and join then has nothing to wait for.
    if (load_state() != 0) return -1;
    for (size_t i = 0; i < replicas_.size(); ++i) {
      threads_.emplace_back([this, i] { feed(replicas_[i].get()); });
    }
    return 0;
  }

  void join() {
    // Feeders leave their loop when a stop is requested, so this blocks until then.
    for (std::thread& t : threads_) t.join();
  }

  // Truncates the log when every replica has everything. Called now and then.
  void maybe_truncate() {
    MutexGuard guard(mu_);
    struct stat st {};
    // An empty log is left alone; otherwise each idle pass would rewrite and sync the state for
    // nothing.
    if (stat(log_.path.c_str(), &st) != 0 || st.st_size == 0) return;
    for (const auto& r : replicas_) {
      // A cheap test before taking the file lock. With a log of 5000 bytes and positions 5000 and
      // 4200, the second replica still needs the end of the log, and nothing is done. Equality
      // also means that no feeder is in the middle of a batch whose offsets a truncation would
      // make wrong.
      if (r->position != static_cast<uint64_t>(st.st_size)) return;
    }
    FILE* lock_file = nullptr;
    FILE* fp = open_locked(log_.path, "r+", &lock_file);
    if (fp == nullptr) return;
    // Under the lock no record can be appended: look again.
    if (fstat(fileno(fp), &st) == 0) {
      bool all = true;
      for (const auto& r : replicas_) all = all && r->position == static_cast<uint64_t>(st.st_size);
      if (all) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // The positions go to disk as 0 before the log is cut. A crash in between means that the
        // whole log is sent again, and replicate_verdict accepts the answers of changes already
        // made. In the other order, old positions could point into new records and skip them.
        for (auto& r : replicas_) r->position = 0;
        if (write_state_locked() == 0 && fdatasync(state_fd_) == 0) {
          if (ftruncate(fileno(fp), 0) == 0) {
            fsync(fileno(fp));
            debug_log(LOG_ANY, "%s: every replica has every record: log truncated (%llu bytes)\n",
                      log_.path.c_str(), static_cast<unsigned long long>(size));
          } else {
            debug_log(LOG_ANY, "%s: truncate failed: %s\n", log_.path.c_str(), strerror(errno));
          }
        } else {
          // The zeros did not reach the disk for certain, so the log stays and the old positions
          // are put back.
          for (auto& r : replicas_) r->position = size;
          write_state_locked();
        }
      }
    }
    close_locked(fp, lock_file);
  }

  void report() {
    MutexGuard guard(mu_);
    for (const auto& r : replicas_) {
      debug_log(LOG_ANY,
                "replica %s: %llu sent, %llu rejected, %llu records behind, %ld seconds behind\n",
                r->target.name.c_str(), static_cast<unsigned long long>(r->sent),
                static_cast<unsigned long long>(r->rejected),
                static_cast<unsigned long long>(r->behind_records), r->behind_seconds);
    }
  }

 private:
  // One fixed-width line per replica: "<position> <name>\n", position in 20 digits.
  std::string state_text() const {
    std::string text;
    for (const auto& r : replicas_) {
      char num[32];
      // 20 digits hold the largest 64-bit value, so the text has the same length whatever the
      // positions are, and a rewrite covers the old text exactly. Position 1234 is written as
      // 00000000000000001234.
      snprintf(num, sizeof num, "%020llu", static_cast<unsigned long long>(r->position));
      text += num;
      text += ' ';
      text += r->target.name;
      text += '\n';
    }
    return text;
  }

  // Writes the lines of all replicas at offset 0 in a single call. The lock keeps a thread from
  // overwriting a newer position of another one with an older copy. The data is not synced here;
  // callers decide when that is needed.
  int write_state_locked() REQUIRES(mu_) {
    std::string text = state_text();
    if (pwrite(state_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      debug_log(LOG_ANY, "%s: write failed: %s\n", state_path_.c_str(), strerror(errno));
      return -1;
    }
    return 0;
  }

  // Restores positions by replica name and then rewrites the file for the current set. A replica
  // that is not in the file starts at 0, and lines of replicas no longer configured are dropped.
  int load_state() {
    state_fd_ = open(state_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state_fd_ < 0) {
      debug_log(LOG_ANY, "could not open \"%s\": %s\n", state_path_.c_str(), strerror(errno));
      return -1;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(state_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    struct stat st {};
    // A missing log counts as empty, so any saved position above 0 is reset.
    uint64_t size = stat(log_.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without its line break is incomplete and is not used.
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      uint64_t value = strtoull(line.c_str(), nullptr, 10);
      std::string name = line.substr(sp + 1);
      for (auto& r : replicas_) {
        if (r->target.name != name) continue;
        if (value > size) {
          // The log is shorter than what was sent: it was cut behind the feeder's back.
          debug_log(LOG_ANY, "replica %s: position %llu past the end of %s; starting at 0\n",
                    name.c_str(), static_cast<unsigned long long>(value), log_.path.c_str());
          value = 0;
        }
        r->position = value;
      }
    }
    // The file is rewritten whole: shrink it when the set of replicas changed.
    MutexGuard guard(mu_);
    std::string now = state_text();
    // Names and their number alone affect the length. Equal lengths mean that the write below
    // covers everything; with a longer old text its tail would stay behind.
    if (now.size() != text.size() && ftruncate(state_fd_, 0) != 0) return -1;
    if (write_state_locked() != 0 || fdatasync(state_fd_) != 0) return -1;
    // The state file may just have been created, so its folder is synced as well.
    sync_parent_dir(state_path_);
    for (const auto& r : replicas_) {
      debug_log(LOG_ANY, "replica %s: starting at position %llu of %s\n", r->target.name.c_str(),
                static_cast<unsigned long long>(r->position), log_.path.c_str());
    }
    return 0;
  }

  // Moves a replica's position to end (the end of a record it has done). The caller
  // syncs it with sync_state before it acts on the replica's next answer (while the
  // replica works on the next change) or before it waits for new records.
  void advance(ReplicaState* r, uint64_t end) {
    // Updates the number and the file in one locked step, so maybe_truncate and the other feeders
    // see them agree.
    MutexGuard guard(mu_);
    r->position = end;
    write_state_locked();
    r->unsynced = true;
  }

  void sync_state(ReplicaState* r) {
    if (!r->unsynced) return;
    // One sync covers every write before it, so it need not hold the lock.
    if (fdatasync(state_fd_) != 0) {
      debug_log(LOG_ANY, "%s: sync failed: %s\n", state_path_.c_str(), strerror(errno));
    }
    r->unsynced = false;
  }

  // Reads the complete records from the replica's position on (at most about 4 MiB
  // at a time). Returns false when there is nothing new. *base is the position read.
  bool read_records(ReplicaState* r, std::string* text, uint64_t* base) {
    {
      // The position is copied under the lock and the size looked up without it, which keeps the
      // frequent "nothing new" case cheap.
      MutexGuard guard(mu_);
      *base = r->position;
    }
    struct stat st {};
    if (stat(log_.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= *base) {
      return false;
    }
    // The companion lock is a record lock of this process: any close of the lock file
    // by one thread would release it for all, so one thread at a time uses it.
    MutexGuard guard(mu_);
    *base = r->position;
    FILE* lock_file = nullptr;
    FILE* fp = open_locked(log_.path, "r", &lock_file);
    if (fp == nullptr) return false;
    text->clear();
    // The window limits memory when a replica is far behind. Whole 64 KiB blocks are read, so the
    // text can end slightly above it and usually stops inside a record; feed reads that part again
    // next time.
    size_t want = 4u << 20;
    if (fseeko(fp, static_cast<off_t>(*base), SEEK_SET) == 0) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        text->append(buf, n);
        // A record longer than the window makes it grow until the record is whole.
        if (text->size() >= want && text->find("\n\n") != std::string::npos) break;
      }
    }
    close_locked(fp, lock_file);
    // True means that there are new bytes, not that there is a whole record. Feed handles the case
    // where no record end is found.
    return !text->empty();
  }

  // Appends a refused change with the code and text of the answer, so that it can be looked at
  // later. Feed calls this before it moves the position, and the data is synced here; a crash in
  // between can therefore repeat the entry but not lose it.
  void write_reject(ReplicaState* r, const std::string& record, int code, const std::string& text) {
    FILE* fp = fopen(r->reject_path.c_str(), "a");
    if (fp == nullptr) {
      debug_log(LOG_ANY, "could not open \"%s\": %s\n", r->reject_path.c_str(), strerror(errno));
      return;
    }
    // The record ends in one line break, since feed cut off its empty line; the one added here
    // restores that empty line between entries.
    fprintf(fp, "ERROR: %d %s\n%s\n", code, text.c_str(), record.c_str());
    fflush(fp);
    fdatasync(fileno(fp));
    fclose(fp);
  }

  // Thread body for one replica: read a batch, send its records strictly in order, and advance
  // past each one when it is done. A record that cannot be delivered now holds up those behind it,
  // because later changes may depend on it.
  void feed(ReplicaState* r) {
    ReplicaLink link;
    // Retry delay in seconds. It doubles after each failure up to 30: 0.25, 0.5, 1, 2, 4, 8, 16,
    // 30.
    double delay = 0.25;
    double last_report = 0;
    std::string text;
    while (!stop_requested) {
      uint64_t base = 0;
      if (!read_records(r, &text, &base)) {
        {
          MutexGuard guard(mu_);
          r->behind_records = 0;
          r->behind_seconds = 0;
        }
        // Nothing is being sent whose waiting time could cover the sync, so the last position is
        // synced now.
        sync_state(r);
        // Caught up: perhaps every other replica is too.
        maybe_truncate();
        nap(0.02);
        continue;
      }
      std::vector<size_t> ends = replog_record_ends(text);
      size_t start = 0;
      for (size_t i = 0; i < ends.size() && !stop_requested; ++i) {
        // For "dn: o=t\n\n" the end is 9 and the text taken is 8 long, so the record keeps the
        // break of its last line but loses the empty line.
        std::string record = text.substr(start, ends[i] - start - 1);  // without the empty line
        ReplogRecord rec;
        bool parsed = replog_parse_record(record, &rec) == 0;
        {
          MutexGuard guard(mu_);
          // Counts the rest of this batch including the current record. Records beyond the read
          // window are not in the number.
          r->behind_records = ends.size() - i;
          // The record's time comes from a wall clock, so a difference below zero is shown as 0.
          r->behind_seconds = parsed ? std::max<long>(0, time(nullptr) - rec.time) : 0;
        }
        if (now_seconds() - last_report >= 10) {
          last_report = now_seconds();
          debug_log(LOG_ANY, "replica %s: %llu sent, %llu records behind, %ld seconds behind\n",
                    r->target.name.c_str(), static_cast<unsigned long long>(r->sent),
                    static_cast<unsigned long long>(r->behind_records), r->behind_seconds);
        }
        // A record lists the replicas it is meant for. One that does not name this replica is not
        // sent, but the position still moves past it.
        bool ours = parsed && std::find(rec.replicas.begin(), rec.replicas.end(), r->target.name) !=
                                  rec.replicas.end();
        // The record is logged and passed over; retrying could not make it readable and would
        // block the replica for good.
        if (!parsed) {
          debug_log(LOG_ANY, "%s: unreadable record at %llu (skipped)\n", log_.path.c_str(),
                    static_cast<unsigned long long>(base + start));
        } else if (ours && !rec.changetype.empty()) {
          // Send until the replica has it, refuses it for good, or a stop is asked for.
          while (!stop_requested) {
            std::string why;
            // Connects on first use and again after each loss, so a replica without changes to
            // receive costs no connection.
            if (!link.connected() && link.open_link(r->target, &why) != 0) {
              debug_log(LOG_ANY, "replica %s: %s; retrying in %.2f s\n", r->target.name.c_str(),
                        why.c_str(), delay);
              nap(delay);
              delay = std::min(delay * 2, 30.0);
              continue;
            }
            int code = 0;
            std::string answer;
            // After a lost connection the change may or may not have been made, so it is sent
            // again. If it had been made, the answer is one that replicate_verdict counts as
            // applied.
            if (link.send_change(rec, &code, &answer, [&] { sync_state(r); }) != 0) {
              debug_log(LOG_ANY, "replica %s: connection lost; retrying in %.2f s\n",
                        r->target.name.c_str(), delay);
              nap(delay);
              delay = std::min(delay * 2, 30.0);
              continue;
            }
            ReplicaVerdict v = replicate_verdict(rec.changetype, code);
            if (v == ReplicaVerdict::kRetry) {
              debug_log(LOG_ANY, "replica %s: %s of \"%s\" answered %d (%s); retrying in %.2f s\n",
                        r->target.name.c_str(), rec.changetype.c_str(), rec.dn.c_str(), code,
                        answer.c_str(), delay);
              // The next attempt then connects and binds afresh, which matters when the answer was
              // caused by the state of this connection.
              link.close_link();
              nap(delay);
              delay = std::min(delay * 2, 30.0);
              continue;
            }
            // Reset after a definite answer and not after a mere connect, so a replica that
            // accepts connections but keeps failing is still asked less and less often.
            delay = 0.25;
            if (v == ReplicaVerdict::kRejected) {
              write_reject(r, record, code, answer);
              ++r->rejected;
              debug_log(LOG_ANY, "replica %s: %s of \"%s\" refused with %d (%s): written to %s\n",
                        r->target.name.c_str(), rec.changetype.c_str(), rec.dn.c_str(), code,
                        answer.c_str(), r->reject_path.c_str());
            } else if (code != LDAP_SUCCESS) {
              debug_log(LOG_ANY, "replica %s: %s of \"%s\" was already done (%d)\n",
                        r->target.name.c_str(), rec.changetype.c_str(), rec.dn.c_str(), code);
            }
            // Counts every record with a final answer, including rejected ones and those that were
            // already done.
            ++r->sent;
            break;
          }
          // Leaves without advancing, because the record may not have been delivered; the next
          // start sends it again. A stop that arrives just after a final answer ends here too, and
          // the repeat is then answered as already done.
          if (stop_requested) break;
        }
        // Offsets in ends are relative to the text, so base turns them into log positions. Skipped
        // and rejected records advance as well.
        advance(r, base + ends[i]);
        start = ends[i];
      }
      if (ends.empty()) nap(0.02);  // a record still being written
    }
    // Saves the last position before the thread ends, so that a normal stop repeats as little as
    // possible.
    sync_state(r);
    link.close_link();
  }

  FeedLog log_;
  std::string state_path_;
  int state_fd_ = -1;
  Mutex mu_;
  std::vector<std::unique_ptr<ReplicaState>> replicas_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Groups the replicas by log path, because databases can share a log and each log must have a
// single runner. A section's own log name goes before the global one. Two databases with the same
// path and the replicas A, B and B, C give one log with A, B, C. *logs is left untouched when the
// file cannot be read.
int replicate_read_config(const std::string& file, std::vector<FeedLog>* logs, std::string* error) {
  ConfigState st;
  if (read_config_file(file, &st, error) != 0) return -1;
  logs->clear();
  for (const ConfigDb& db : st.dbs) {
    if (db.replicas.empty()) continue;
    std::string path = db.replog.empty() ? st.global_replog : db.replog;
    if (path.empty()) continue;
    auto it =
        std::find_if(logs->begin(), logs->end(), [&](const FeedLog& l) { return l.path == path; });
    if (it == logs->end()) {
      logs->push_back(FeedLog{path, {}});
      it = logs->end() - 1;
    }
    for (const ReplicaTarget& t : db.replicas) {
      // Replicas are the same if their names match as written, including the port. The first one
      // stays, with its bind DN and credentials.
      bool known = std::any_of(it->replicas.begin(), it->replicas.end(),
                               [&](const ReplicaTarget& o) { return o.name == t.name; });
      if (!known) it->replicas.push_back(t);
    }
  }
  return 0;
}

// Returns the offset just past the empty line of each complete record. "a: 1\n\nb: 2\n\nc" gives 6
// and 12; the unfinished "c" has no entry and is left for a later read.
std::vector<size_t> replog_record_ends(const std::string& text) {
  std::vector<size_t> ends;
  size_t pos = 0;
  size_t at;
  while ((at = text.find("\n\n", pos)) != std::string::npos) {
    ends.push_back(at + 2);
    pos = at + 2;
  }
  return ends;
}

// Reads a record in three stages: replica, time and dn lines up to the dn; then one changetype
// line; then lines whose meaning depends on that type. A line out of place in the first two stages
// gives -1. A record that ends after its dn is accepted with an empty changetype, and feed passes
// over it without sending.
int replog_parse_record(const std::string& text, ReplogRecord* rec) {
  *rec = ReplogRecord();
  // The line functions work in place on a mutable, zero-terminated buffer, so they get a copy and
  // the caller's text stays usable for the reject file.
  std::string buf = text;
  buf.push_back('\0');
  char* pos = buf.data();
  Modification* mod = nullptr;
  while (char* line = next_text_line(&pos)) {
    if (strcmp(line, "-") == 0) {
      // A "-" line ends the current modification; the next line must then name a new operation.
      mod = nullptr;
      continue;
    }
    char* type = nullptr;
    char* value = nullptr;
    size_t len = 0;
    if (parse_line(line, &type, &value, &len) != 0) return -1;
    std::string t = type;
    // Built with the length, so that a value containing zero bytes stays whole.
    std::string v(value, len);
    if (rec->dn.empty() && rec->changetype.empty()) {
      if (t == "replica") {
        rec->replicas.push_back(v);
      } else if (t == "time") {
        rec->time = strtol(v.c_str(), nullptr, 10);
      } else if (t == "dn") {
        rec->dn = v;
      } else {
        return -1;
      }
      continue;
    }
    if (rec->changetype.empty()) {
      if (t != "changetype") return -1;
      rec->changetype = v;
      continue;
    }
    if (rec->changetype == "add") {
      // Looks at the previous attribute only: values of one type are gathered when their lines
      // follow one another.
      if (!rec->attrs.empty() && rec->attrs.back().first == t) {
        rec->attrs.back().second.push_back(std::move(v));
      } else {
        rec->attrs.emplace_back(t, ValueArray{std::move(v)});
      }
    } else if (rec->changetype == "modify") {
      if (mod == nullptr) {
        // With no modification open, the line's type is the operation and its value the attribute.
        // "replace: cn", "cn: New", "-" gives one replace of cn with the value New.
        int op = t == "add"       ? MOD_ADD
                 : t == "delete"  ? MOD_DELETE
                 : t == "replace" ? MOD_REPLACE
                                  : -1;
        if (op < 0) return -1;
        rec->mods.emplace_back();
        // The pointer stays valid while values are added, because mods does not grow again before
        // mod is set anew.
        mod = &rec->mods.back();
        mod->op = op;
        mod->type = v;
      } else {
        // Values are created with the first value line. A delete without any keeps them unset,
        // which send_change encodes as an empty set.
        if (!mod->values) mod->values.emplace();
        mod->values->push_back(std::move(v));
      }
    } else if (rec->changetype == "modrdn") {
      if (t == "newrdn") {
        rec->new_rdn = v;
      } else if (t == "deleteoldrdn") {
        // Anything but "0" means that the old RDN is to be deleted.
        rec->delete_old_rdn = v != "0";
      }
    }
  }
  // The type is checked here, after the loop, so that send_change can take its last branch to be
  // modrdn.
  if (rec->dn.empty()) return -1;
  if (!rec->changetype.empty() && rec->changetype != "add" && rec->changetype != "delete" &&
      rec->changetype != "modify" && rec->changetype != "modrdn") {
    return -1;
  }
  return 0;
}

// Decides what feed does with an answer: go on, try again, or write the change to the reject file
// and go on. The type matters because the same code can mean success for one change and refusal
// for another: "no such object" is fine for a delete but a rejection for a modify.
ReplicaVerdict replicate_verdict(const std::string& changetype, int code) {
  switch (code) {
    case LDAP_SUCCESS:
      return ReplicaVerdict::kApplied;
    // Not the replica's refusal of the change: it cannot take it now.
    case LDAP_OPERATIONS_ERROR:
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_PARTIAL_RESULTS:  // not bound as its update DN (a referral)
    case LDAP_BUSY:
    case 52:  // unavailable
    case 80:  // other
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_CREDENTIALS:
      // These conditions can pass or be put right on the replica, so the record is kept and tried
      // again instead of being lost to the reject file.
      return ReplicaVerdict::kRetry;
    default:
      break;
  }
  // The answers of a change the replica already has (sent again after a crash).
  if ((changetype == "add" && code == LDAP_ALREADY_EXISTS) ||
      (changetype == "delete" && code == LDAP_NO_SUCH_OBJECT) ||
      (changetype == "modify" &&
       (code == LDAP_TYPE_OR_VALUE_EXISTS || code == LDAP_NO_SUCH_ATTRIBUTE)) ||
      (changetype == "modrdn" && (code == LDAP_NO_SUCH_OBJECT || code == LDAP_ALREADY_EXISTS))) {
    // Changes are sent again after a lost connection or a crash, so the state they ask for may
    // already be there. Treating this as a refusal would fill the reject file with changes that
    // are in place.
    return ReplicaVerdict::kApplied;
  }
  // Covers every other code, including the local one for a record that could not be encoded.
  return ReplicaVerdict::kRejected;
}

int replicate_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONFIG\n", kTool);
    return 2;
  }
  console_mode = true;
  // Made absolute before the chdir below, after which a relative argument would no longer lead to
  // the file.
  char* real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    fprintf(stderr, "%s: %s: %s\n", kTool, argv[1], strerror(errno));
    return 1;
  }
  std::string config = real;
  free(real);
  // "/etc/q/a.conf" gives "/etc/q"; "/a.conf" gives an empty string, which the chdir replaces with
  // "/".
  std::string folder = config.substr(0, config.rfind('/'));
  // Relative names in the configuration are taken as the server takes them, from the
  // folder of its configuration.
  if (chdir(folder.empty() ? "/" : folder.c_str()) != 0) {
    fprintf(stderr, "%s: %s: %s\n", kTool, folder.c_str(), strerror(errno));
    return 1;
  }
  std::vector<FeedLog> logs;
  std::string error;
  if (replicate_read_config(config, &logs, &error) != 0) {
    fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return 1;
  }
  // Checked up front, since without a log there would be nothing to feed and the main loop would
  // just idle.
  if (logs.empty()) {
    fprintf(stderr, "%s: %s: no database has a replication log and replica lines\n", kTool,
            config.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The client's sends already suppress this signal; ignoring it also keeps other writes, such as
  // those to a closed pipe, from ending the process.
  signal(SIGPIPE, SIG_IGN);

  debug_log(LOG_ANY, "%s: feeding %zu log(s) from %s\n", kTool, logs.size(), config.c_str());
  std::vector<std::unique_ptr<FeedLogRunner>> runners;
  for (FeedLog& log : logs) {
    debug_log(LOG_ANY, "%s: %zu replica(s)\n", log.path.c_str(), log.replicas.size());
    runners.push_back(std::make_unique<FeedLogRunner>(std::move(log)));
    // One log that cannot start stops the whole feeder. The flag ends the threads of runners
    // started earlier, and the joins below wait for them.
    if (runners.back()->start() != 0) {
      stop_requested = true;
      break;
    }
  }
  double last_report = now_seconds();
  while (!stop_requested) {
    nap(0.5);
    // Feeders also try this when they have caught up; the call here does not depend on any of them
    // being idle. It is cheap when a replica is behind.
    for (auto& r : runners) r->maybe_truncate();
    if (now_seconds() - last_report >= 60) {
      last_report = now_seconds();
      for (auto& r : runners) r->report();
    }
  }
  // Every runner is joined before the final reports and before the list is destroyed. A feeder
  // waiting for an answer can take up to its I/O timeout to finish.
  for (auto& r : runners) r->join();
  for (auto& r : runners) r->report();
  debug_log(LOG_ANY, "%s: stopped\n", kTool);
  return 0;
}

}  // namespace quarvel
