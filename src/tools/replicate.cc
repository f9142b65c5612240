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

#include "backend/replog.h"
#include "ber/ber.h"
#include "config/config_reader.h"
#include "model/entry_text.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/program_folders.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

constexpr const char* kTool = "quarvel-replicate";

// Retries of a change start after this and double up to the last: a replica that
// comes back gets its changes within about a second.
constexpr double kFirstRetrySeconds = 0.1;
constexpr double kLastRetrySeconds = 1.0;
// A change on which the replica closed the connection this many times in a row (after
// it had been sent whole) is one the replica cannot take: it goes to the reject file.
constexpr int kMaxClosesPerChange = 5;
// A replica in the pool whose oldest missing change is older than this leaves it.
constexpr long kPoolMaxLagSeconds = 3;
// The log is truncated (when every replica has everything) once it holds this much or
// has not grown for kTruncateIdleSeconds.
constexpr off_t kTruncateBytes = 64 * 1024;
constexpr time_t kTruncateIdleSeconds = 2;

// ------------------------------------------------------------------ configuration

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

struct ConfigDb {
  std::string replog;  // empty: the global one
  std::vector<ReplicaTarget> replicas;
};

struct ConfigState {
  std::string global_replog;
  std::vector<ConfigDb> dbs;
  bool in_db = false;
  int depth = 0;
};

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
    if (line[0] == '\0' || line[0] == '#') continue;
    int argc;
    char** argv;
    config_tokenize(line, &argc, &argv);
    if (argc < 1) continue;
    lines.emplace_back(lineno, std::vector<std::string>(argv, argv + argc));
  }
  fclose(fp);

  for (const auto& [n, args] : lines) {
    auto where = [&, n = n] { return file + ": line " + std::to_string(n) + ": "; };
    const std::string& kw = args[0];
    if (strcasecmp(kw.c_str(), "database") == 0) {
      st->dbs.emplace_back();
      st->in_db = true;
    } else if (strcasecmp(kw.c_str(), "replogfile") == 0 && args.size() >= 2) {
      (st->in_db ? st->dbs.back().replog : st->global_replog) = args[1];
    } else if (strcasecmp(kw.c_str(), "include") == 0 && args.size() >= 2) {
      if (read_config_file(args[1], st, error) != 0) return -1;
    } else if (strcasecmp(kw.c_str(), "replica") == 0 && st->in_db) {
      ReplicaTarget t;
      bool host = false, dn = false, cred = false;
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
  --st->depth;
  return 0;
}

// ------------------------------------------------------------------ small helpers

std::atomic<bool> stop_requested{false};

void on_stop_signal(int) { stop_requested = true; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sleeps up to seconds, waking early when a stop is requested.
void nap(double seconds) {
  double until = now_seconds() + seconds;
  while (!stop_requested) {
    double left = until - now_seconds();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
  }
}

int sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// ------------------------------------------------------------------ LDAP client

constexpr uint32_t kBindRequest = 0x60;
constexpr uint32_t kUnbindRequest = 0x42;
constexpr uint32_t kSimpleAuth = 0x80;
// How long one send or one answer may take before the connection counts as lost.
constexpr double kIoTimeoutSeconds = 30;
// How long a connect may take.
constexpr double kConnectTimeoutSeconds = 5;
// Waits for the socket are cut into slices of this length, so that a stop request is
// seen within one slice even while a replica says nothing.
constexpr int kWaitSliceMs = 100;
// The longest answer the feeder reads: an LDAPResult with its texts. A replica that
// announces a longer one is taken as broken (the connection is closed, nothing is
// reserved for it).
constexpr uint32_t kMaxAnswerLength = 64 * 1024;

// How an exchange with a replica ended.
enum class LinkStatus {
  kAnswered,  // the answer to the request arrived
  kLost,      // the connection failed, timed out or answered something unreadable
  kStopped,   // a stop was requested while waiting
};

// One LDAP version 2 connection to a replica, non-blocking underneath, every wait
// bounded in time and cut short by a stop request.
class ReplicaLink {
 public:
  ~ReplicaLink() { close_link(); }

  bool connected() const { return fd_ >= 0; }

  // Says goodbye (without waiting for the socket) and closes.
  void close_link() {
    if (fd_ >= 0) {
      auto ber = ber_alloc();
      ber_printf(ber.get(), "{itn}", next_id_++, kUnbindRequest);
      std::string_view bytes = ber_encoded(*ber);
      ssize_t ignored = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd_);
      fd_ = -1;
    }
  }

  // Connects and binds. Returns kAnswered (bound), or kLost / kStopped with *why set.
  LinkStatus open_link(const ReplicaTarget& t, std::string* why) {
    close_link();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(t.port);
    if (int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      *why = std::string("cannot resolve: ") + gai_strerror(rc);
      return LinkStatus::kLost;
    }
    int fd = -1;
    LinkStatus status = LinkStatus::kLost;
    for (addrinfo* a = res; a != nullptr && fd < 0 && !stop_requested; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        *why = std::string("connect: ") + strerror(errno);
        close(fd);
        fd = -1;
        continue;
      }
      status = wait_for(fd, POLLOUT, now_seconds() + kConnectTimeoutSeconds);
      int err = 0;
      socklen_t len = sizeof err;
      if (status != LinkStatus::kAnswered ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        *why = std::string("connect: ") + (status == LinkStatus::kStopped ? "stopped"
                                           : err != 0                     ? strerror(err)
                                                                          : "timed out");
        if (status == LinkStatus::kAnswered) status = LinkStatus::kLost;
        close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(res);
    if (fd < 0) return stop_requested ? LinkStatus::kStopped : status;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;

    auto ber = ber_alloc();
    const int32_t id = next_id_++;
    ber_printf(ber.get(), "{it{isto}}", id, kBindRequest, 2, t.bind_dn.c_str(), kSimpleAuth,
               t.credentials.data(), static_cast<uint32_t>(t.credentials.size()));
    int code = -1;
    std::string text;
    status = exchange(*ber, id, &code, &text);
    if (status != LinkStatus::kAnswered) {
      *why = status == LinkStatus::kStopped ? "bind: stopped" : "bind: " + lost_why_;
      close_link();
      return status;
    }
    if (code != LDAP_SUCCESS) {
      *why = "bind as \"" + t.bind_dn + "\" refused with result " + std::to_string(code) +
             (text.empty() ? "" : " (" + text + ")");
      close_link();
      return LinkStatus::kLost;
    }
    return LinkStatus::kAnswered;
  }

  // Sends the encoded change (a message whose id is id) and reads the replica's
  // answer; while_waiting runs between the two. kAnswered with *code and *text set;
  // otherwise the connection is closed (why_lost() says why).
  LinkStatus send_change(const BerBuffer& request, int32_t id, int* code, std::string* text,
                         const std::function<void()>& while_waiting) {
    LinkStatus status = exchange(request, id, code, text, while_waiting);
    if (status != LinkStatus::kAnswered) close_link();
    return status;
  }

  // The message id the next request must carry.
  int32_t take_id() {
    int32_t id = next_id_++;
    if (next_id_ == INT32_MAX) next_id_ = 1;
    return id;
  }

  const std::string& why_lost() const { return lost_why_; }

 private:
  // Waits until fd is ready for events, the deadline passes or a stop is requested.
  static LinkStatus wait_for(int fd, short events, double deadline) {
    while (!stop_requested) {
      double left = deadline - now_seconds();
      if (left <= 0) return LinkStatus::kLost;
      pollfd p{fd, events, 0};
      int ms = std::min(kWaitSliceMs, static_cast<int>(left * 1000) + 1);
      int n = poll(&p, 1, ms);
      if (n < 0 && errno != EINTR) return LinkStatus::kLost;
      if (n > 0) return LinkStatus::kAnswered;
    }
    return LinkStatus::kStopped;
  }

  LinkStatus lost(const std::string& why) {
    lost_why_ = why;
    return LinkStatus::kLost;
  }

  LinkStatus send_all(std::string_view bytes, double deadline) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        LinkStatus s = wait_for(fd_, POLLOUT, deadline);
        if (s == LinkStatus::kLost) return lost("send timed out");
        if (s == LinkStatus::kStopped) return s;
        continue;
      }
      return lost(std::string("send: ") + (n < 0 ? strerror(errno) : "nothing sent"));
    }
    return LinkStatus::kAnswered;
  }

  LinkStatus recv_all(char* buf, size_t n, double deadline) {
    while (n > 0) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got > 0) {
        buf += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return lost("closed by the replica");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        LinkStatus s = wait_for(fd_, POLLIN, deadline);
        if (s == LinkStatus::kLost) return lost("no answer in time");
        if (s == LinkStatus::kStopped) return s;
        continue;
      }
      return lost(std::string("receive: ") + strerror(errno));
    }
    return LinkStatus::kAnswered;
  }

  // Reads one whole LDAP message of at most kMaxAnswerLength content octets.
  LinkStatus read_message(std::string* msg, double deadline) {
    unsigned char head[2];
    LinkStatus s = recv_all(reinterpret_cast<char*>(head), 2, deadline);
    if (s != LinkStatus::kAnswered) return s;
    if (head[0] != 0x30) return lost("an answer that is not an LDAP message");
    msg->assign(reinterpret_cast<char*>(head), 2);
    uint32_t len = head[1];
    if (head[1] & 0x80) {
      unsigned n = head[1] & 0x7f;
      if (n == 0 || n > 4) return lost("an answer of unreadable length");
      char more[4];
      s = recv_all(more, n, deadline);
      if (s != LinkStatus::kAnswered) return s;
      msg->append(more, n);
      len = 0;
      for (unsigned i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(more[i]);
    }
    if (len > kMaxAnswerLength) {
      return lost("an answer announced as " + std::to_string(len) + " octets (at most " +
                  std::to_string(kMaxAnswerLength) + " taken)");
    }
    size_t start = msg->size();
    msg->resize(start + len);
    return recv_all(msg->data() + start, len, deadline);
  }

  // Sends a request whose message id is id and reads answers until the one carrying
  // that id (answers to earlier requests, sent late or twice, are passed over).
  LinkStatus exchange(const BerBuffer& request, int32_t id, int* code, std::string* text,
                      const std::function<void()>& while_waiting = nullptr) {
    LinkStatus s = send_all(ber_encoded(request), now_seconds() + kIoTimeoutSeconds);
    if (s != LinkStatus::kAnswered) return s;
    if (while_waiting) while_waiting();
    const double deadline = now_seconds() + kIoTimeoutSeconds;
    for (;;) {
      std::string msg;
      s = read_message(&msg, deadline);
      if (s != LinkStatus::kAnswered) return s;
      auto ber = ber_alloc();
      ber_init_read(ber.get(), msg);
      int32_t msgid = 0;
      int32_t result = 0;
      std::string matched;
      if (ber_scanf(ber.get(), "{i{eaa}}", &msgid, &result, &matched, text) == BER_ERROR) {
        return lost("an answer that is not an LDAP result");
      }
      if (msgid == id) {
        *code = result;
        return LinkStatus::kAnswered;
      }
      if (msgid <= 0 || msgid > id) {
        // Not the answer to anything sent on this connection (a notice of disconnection
        // has id 0): nothing more can be trusted here.
        return lost("an answer with message id " + std::to_string(msgid) + " while waiting for " +
                    std::to_string(id));
      }
      debug_log(LOG_ANY, "replica answered message %d again while %d was waited for (ignored)\n",
                msgid, id);
    }
  }

  int fd_ = -1;
  int32_t next_id_ = 1;
  std::string lost_why_;
};

// ------------------------------------------------------------------ one log

struct ReplicaState {
  ReplicaTarget target;
  uint64_t position = 0;  // guarded by FeedLogRunner::mu
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> rejected{0};
  bool unsynced = false;    // position written, not yet synced (only its thread uses it)
  long oldest_lacking = 0;  // time of the oldest record not yet done, 0 when none (mu)
  bool caught_up = false;   // the replica had every record at the last look (mu)
  bool link_ok = true;      // the last exchange with the replica worked (mu)
  bool in_pool = false;     // what the status file says: may serve reads (mu)
  std::string reject_path;
  std::string status_path;
};

class FeedLogRunner {
 public:
  explicit FeedLogRunner(FeedLog log) : log_(std::move(log)) {
    state_path_ = log_.path + ".state";
    for (const ReplicaTarget& t : log_.replicas) {
      auto r = std::make_unique<ReplicaState>();
      r->target = t;
      r->reject_path = log_.path + "." + t.name + ".rej";
      r->status_path = log_.path + "." + t.name + ".status";
      replicas_.push_back(std::move(r));
    }
  }

  ~FeedLogRunner() {
    if (state_fd_ >= 0) close(state_fd_);
  }

  int start() {
    if (load_state() != 0) return -1;
    for (const auto& r : replicas_) publish(r.get());
    for (size_t i = 0; i < replicas_.size(); ++i) {
      threads_.emplace_back([this, i] { feed(replicas_[i].get()); });
    }
    return 0;
  }

  void join() {
    for (std::thread& t : threads_) t.join();
  }

  // Writes every replica's status file (see publish). Called at least twice a second.
  void publish_all() {
    for (const auto& r : replicas_) publish(r.get());
  }

  // Truncates the log when every replica has everything, and the log has grown to
  // kTruncateBytes or has been idle for kTruncateIdleSeconds (or force): records that
  // trickle in are cut off in batches, not one by one. Called now and then.
  void maybe_truncate(bool force = false) {
    MutexGuard guard(mu_);
    struct stat st {};
    if (stat(log_.path.c_str(), &st) != 0 || st.st_size == 0) return;
    if (!force && st.st_size < kTruncateBytes &&
        time(nullptr) - st.st_mtime < kTruncateIdleSeconds) {
      return;
    }
    for (const auto& r : replicas_) {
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
          for (auto& r : replicas_) r->position = size;
          write_state_locked();
        }
      }
    }
    close_locked(fp, lock_file);
  }

  void report() {
    for (const auto& r : replicas_) report_one(r.get());
  }

 private:
  // Decides whether the replica may serve reads and writes its status file, one line
  //   ready <unix time written> 0
  //   out <unix time written> <seconds behind> <why>
  // (through a new file renamed over the old one, so a reader never sees half a line).
  // A replica is taken out as soon as a change cannot be sent to it or the oldest
  // change it lacks is older than kPoolMaxLagSeconds; once out, it comes back only
  // when it has every record of the log. A stopped feeder leaves every replica out:
  // nobody knows what they lack then.
  void publish(ReplicaState* r) {
    const long now = time(nullptr);
    bool in_pool;
    long lag;
    const char* why;
    {
      MutexGuard guard(mu_);
      lag = r->caught_up || r->oldest_lacking == 0 ? 0 : std::max<long>(0, now - r->oldest_lacking);
      if (stop_requested) {
        r->in_pool = false;
        why = "stopped";
      } else if (!r->link_ok) {
        r->in_pool = false;
        why = "unreachable";
      } else if (r->in_pool && lag > kPoolMaxLagSeconds) {
        r->in_pool = false;
        why = "behind";
      } else if (!r->in_pool && r->caught_up) {
        r->in_pool = true;
        why = "";
      } else {
        why = r->in_pool ? "" : "catching-up";
      }
      in_pool = r->in_pool;
    }
    char line[128];
    if (in_pool) {
      snprintf(line, sizeof line, "ready %ld 0\n", now);
    } else {
      snprintf(line, sizeof line, "out %ld %ld %s\n", now, lag, why);
    }
    MutexGuard guard(status_mu_);
    const std::string tmp = r->status_path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const size_t len = strlen(line);
    if (fd < 0 || write(fd, line, len) != static_cast<ssize_t>(len) || close(fd) != 0 ||
        rename(tmp.c_str(), r->status_path.c_str()) != 0) {
      if (!status_failed_) {
        debug_log(LOG_ANY, "could not write \"%s\": %s\n", r->status_path.c_str(), strerror(errno));
      }
      status_failed_ = true;
      if (fd >= 0) unlink(tmp.c_str());
    }
  }

  // Notes how the last exchange with the replica went; a failure takes it out at once.
  void note_link(ReplicaState* r, bool ok) {
    bool changed;
    {
      MutexGuard guard(mu_);
      changed = r->link_ok != ok;
      r->link_ok = ok;
    }
    if (changed && !ok) publish(r);
  }

  // How far behind the replica is: the complete records after its position in the
  // log, and the age of the oldest of them (the oldest change it lacks).
  void behind(ReplicaState* r, uint64_t* records, long* seconds) {
    uint64_t from;
    long oldest;
    {
      MutexGuard guard(mu_);
      from = r->position;
      oldest = r->oldest_lacking;
    }
    *records = 0;
    if (FILE* fp = fopen(log_.path.c_str(), "r")) {
      if (fseeko(fp, static_cast<off_t>(from), SEEK_SET) == 0) {
        char buf[65536];
        size_t n;
        char last = '\0';
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
          for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' && last == '\n') ++*records;
            last = buf[i];
          }
        }
      }
      fclose(fp);
    }
    *seconds = *records == 0 || oldest == 0 ? 0 : std::max<long>(0, time(nullptr) - oldest);
  }

  void report_one(ReplicaState* r) {
    uint64_t records = 0;
    long seconds = 0;
    behind(r, &records, &seconds);
    debug_log(LOG_ANY,
              "replica %s: %llu sent, %llu rejected, %llu records behind, %ld seconds behind\n",
              r->target.name.c_str(), static_cast<unsigned long long>(r->sent.load()),
              static_cast<unsigned long long>(r->rejected.load()),
              static_cast<unsigned long long>(records), seconds);
  }

  // One fixed-width line per replica: "<position> <name>\n", position in 20 digits.
  std::string state_text() const {
    std::string text;
    for (const auto& r : replicas_) {
      char num[32];
      snprintf(num, sizeof num, "%020llu", static_cast<unsigned long long>(r->position));
      text += num;
      text += ' ';
      text += r->target.name;
      text += '\n';
    }
    return text;
  }

  int write_state_locked() REQUIRES(mu_) {
    std::string text = state_text();
    if (pwrite(state_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      debug_log(LOG_ANY, "%s: write failed: %s\n", state_path_.c_str(), strerror(errno));
      return -1;
    }
    return 0;
  }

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
    uint64_t size = stat(log_.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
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
    if (now.size() != text.size() && ftruncate(state_fd_, 0) != 0) return -1;
    if (write_state_locked() != 0 || fdatasync(state_fd_) != 0) return -1;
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
    return !text->empty();
  }

  // Appends the record to the replica's reject file under reason, one line
  // "ERROR: <reason>" before it.
  void write_reject(ReplicaState* r, const std::string& record, const std::string& reason) {
    FILE* fp = fopen(r->reject_path.c_str(), "a");
    if (fp == nullptr) {
      debug_log(LOG_ANY, "could not open \"%s\": %s\n", r->reject_path.c_str(), strerror(errno));
      return;
    }
    fprintf(fp, "ERROR: %s\n%s\n", reason.c_str(), record.c_str());
    fflush(fp);
    fdatasync(fileno(fp));
    fclose(fp);
    ++r->rejected;
  }

  // Sends one change until the replica has it or refuses it for good (then it goes to
  // the reject file). Returns false when a stop was requested first.
  bool deliver(ReplicaState* r, ReplicaLink* link, const ReplogRecord& rec,
               const std::string& record) {
    double delay = kFirstRetrySeconds;
    auto wait_a_little = [&] {
      nap(delay);
      delay = std::min(delay * 2, kLastRetrySeconds);
    };
    int closed_on_it = 0;  // times the replica closed the connection on this change
    while (!stop_requested) {
      std::string why;
      if (!link->connected()) {
        LinkStatus s = link->open_link(r->target, &why);
        if (s == LinkStatus::kStopped) return false;
        if (s != LinkStatus::kAnswered) {
          note_link(r, false);
          debug_log(LOG_ANY, "replica %s: %s; retrying in %.2f s\n", r->target.name.c_str(),
                    why.c_str(), delay);
          wait_a_little();
          continue;
        }
      }
      const int32_t id = link->take_id();
      auto request = ber_alloc();
      if (replog_encode_request(rec, id, request.get()) != 0 ||
          ber_encoded(*request).size() > REPLOG_REQUEST_MAX) {
        std::string reason = "feeder: the request would be longer than " +
                             std::to_string(REPLOG_REQUEST_MAX) + " octets";
        write_reject(r, record, reason);
        debug_log(LOG_ANY, "replica %s: %s of \"%s\" not sent (%s): written to %s\n",
                  r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(),
                  reason.c_str(), r->reject_path.c_str());
        return true;
      }
      int code = 0;
      std::string answer;
      LinkStatus s = link->send_change(*request, id, &code, &answer, [&] { sync_state(r); });
      if (s == LinkStatus::kStopped) return false;
      if (s == LinkStatus::kLost) {
        note_link(r, false);
        if (link->why_lost() == "closed by the replica" && ++closed_on_it >= kMaxClosesPerChange) {
          std::string reason = "feeder: the replica closed the connection on this change " +
                               std::to_string(closed_on_it) + " times";
          write_reject(r, record, reason);
          debug_log(LOG_ANY, "replica %s: %s of \"%s\" not taken (%s): written to %s\n",
                    r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(),
                    reason.c_str(), r->reject_path.c_str());
          return true;
        }
        debug_log(LOG_ANY, "replica %s: connection lost (%s); retrying in %.2f s\n",
                  r->target.name.c_str(), link->why_lost().c_str(), delay);
        wait_a_little();
        continue;
      }
      ReplicaVerdict v = replicate_verdict(rec.changetype, code);
      note_link(r, v != ReplicaVerdict::kRetry);
      if (v == ReplicaVerdict::kRetry) {
        debug_log(LOG_ANY, "replica %s: %s of \"%s\" answered %d (%s); retrying in %.2f s\n",
                  r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(), code,
                  log_escape(answer).c_str(), delay);
        link->close_link();
        wait_a_little();
        continue;
      }
      if (v == ReplicaVerdict::kRejected) {
        write_reject(r, record, std::to_string(code) + " " + answer);
        debug_log(LOG_ANY, "replica %s: %s of \"%s\" refused with %d (%s): written to %s\n",
                  r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(), code,
                  log_escape(answer).c_str(), r->reject_path.c_str());
      } else if (code != LDAP_SUCCESS) {
        debug_log(LOG_ANY, "replica %s: %s of \"%s\" was already done (%d)\n",
                  r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(), code);
      }
      ++r->sent;
      return true;
    }
    return false;
  }

  void feed(ReplicaState* r) {
    ReplicaLink link;
    double last_report = 0;
    std::string text;
    while (!stop_requested) {
      uint64_t base = 0;
      if (!read_records(r, &text, &base)) {
        bool was_out;
        {
          MutexGuard guard(mu_);
          r->oldest_lacking = 0;
          r->caught_up = true;
          was_out = !r->in_pool;
        }
        if (was_out) publish(r);  // back in the pool as soon as it has everything
        sync_state(r);
        // Caught up: perhaps every other replica is too.
        maybe_truncate();
        nap(0.02);
        continue;
      }
      std::vector<size_t> ends = replog_record_ends(text);
      if (!ends.empty()) {
        MutexGuard guard(mu_);
        r->caught_up = false;
      }
      size_t start = 0;
      for (size_t i = 0; i < ends.size() && !stop_requested; ++i) {
        std::string record = text.substr(start, ends[i] - start - 1);  // without the empty line
        ReplogRecord rec;
        std::string why;
        bool parsed = replog_parse_record(record, &rec, &why) == 0;
        {
          MutexGuard guard(mu_);
          // The record at the position is the oldest change the replica lacks.
          r->oldest_lacking = parsed && rec.time > 0 ? rec.time : time(nullptr);
        }
        if (now_seconds() - last_report >= 10) {
          last_report = now_seconds();
          report_one(r);
        }
        if (!parsed) {
          std::string reason =
              "feeder: unreadable record at " + std::to_string(base + start) + " (" + why + ")";
          write_reject(r, record, reason);
          debug_log(LOG_ANY, "%s: %s: written to %s\n", log_.path.c_str(), reason.c_str(),
                    r->reject_path.c_str());
        } else if (std::find(rec.replicas.begin(), rec.replicas.end(), r->target.name) !=
                   rec.replicas.end()) {
          if (!deliver(r, &link, rec, record)) break;  // stopped
        }
        advance(r, base + ends[i]);
        start = ends[i];
      }
      if (ends.empty()) nap(0.02);  // a record still being written
    }
    sync_state(r);
    link.close_link();
  }

  FeedLog log_;
  std::string state_path_;
  int state_fd_ = -1;
  Mutex mu_;
  Mutex status_mu_;                                    // one writer of the status files at a time
  bool status_failed_ GUARDED_BY(status_mu_) = false;  // a failure to write one was logged
  std::vector<std::unique_ptr<ReplicaState>> replicas_;
  std::vector<std::thread> threads_;
};

}  // namespace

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
      bool known = std::any_of(it->replicas.begin(), it->replicas.end(),
                               [&](const ReplicaTarget& o) { return o.name == t.name; });
      if (!known) it->replicas.push_back(t);
    }
  }
  return 0;
}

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
    return ReplicaVerdict::kApplied;
  }
  return ReplicaVerdict::kRejected;
}

int replicate_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONFIG\n", kTool);
    return 2;
  }
  console_mode = true;
  char* real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    fprintf(stderr, "%s: %s: %s\n", kTool, argv[1], strerror(errno));
    return 1;
  }
  std::string config = real;
  free(real);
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
  if (logs.empty()) {
    fprintf(stderr, "%s: %s: no database has a replication log and replica lines\n", kTool,
            config.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  debug_log(LOG_ANY, "%s: feeding %zu log(s) from %s\n", kTool, logs.size(), config.c_str());
  std::vector<std::unique_ptr<FeedLogRunner>> runners;
  for (FeedLog& log : logs) {
    debug_log(LOG_ANY, "%s: %zu replica(s)\n", log.path.c_str(), log.replicas.size());
    runners.push_back(std::make_unique<FeedLogRunner>(std::move(log)));
    if (runners.back()->start() != 0) {
      stop_requested = true;
      break;
    }
  }
  double last_report = now_seconds();
  while (!stop_requested) {
    nap(0.25);
    for (auto& r : runners) r->maybe_truncate();
    for (auto& r : runners) r->publish_all();
    if (now_seconds() - last_report >= 60) {
      last_report = now_seconds();
      for (auto& r : runners) r->report();
    }
  }
  for (auto& r : runners) r->join();
  for (auto& r : runners) {
    r->maybe_truncate(true);
    r->publish_all();  // every replica out: nobody follows the log any more
    r->report();
  }
  debug_log(LOG_ANY, "%s: stopped\n", kTool);
  return 0;
}

}  // namespace quarvel
