// The replication feeder (see tools/replicate.h): per log, one thread per replica that
// keeps a window of changes in flight to it; the status files; the program.
// Its pieces: the reader of the log (replicate_log), the client of a replica
// (replicate_link), the order rules of the window (replicate_window), the positions
// and the truncation (replicate_positions), the configuration (replicate_config).
#include "tools/replicate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include "backend/replog.h"
#include "ber/ber.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/program_folders.h"
#include "platform/thread.h"
#include "tools/replicate_link.h"
#include "tools/replicate_log.h"
#include "tools/replicate_positions.h"
#include "tools/replicate_stop.h"
#include "tools/replicate_window.h"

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
// While changes are in flight and more could go, the log is looked at again this often.
constexpr double kLookAgainSeconds = 0.02;

void on_stop_signal(int) { replicate_stop_requested = true; }

struct ReplicaState {
  size_t index = 0;  // in the log's replicas and positions
  ReplicaTarget target;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> rejected{0};
  long oldest_lacking = 0;  // time of the oldest record not yet done, 0 when none (mu)
  bool caught_up = false;   // the replica had every record at the last look (mu)
  bool link_ok = true;      // the last exchange with the replica worked (mu)
  bool in_pool = false;     // what the status file says: may serve reads (mu)
  std::string reject_path;
  std::string status_path;
};

// A record from the replica's position on, on its way to the replica.
struct WindowSlot {
  enum State { kWaiting, kInFlight, kDone };
  FeedRecord record;
  State state = kWaiting;
  int32_t msgid = 0;
  size_t link = 0;  // the connection that carries it
  double sent_at = 0;
  int closes = 0;  // times the replica closed the connection on it
};

class FeedLogRunner {
 public:
  explicit FeedLogRunner(FeedLog log)
      : log_(std::move(log)), positions_(log_.path, replica_names(log_)) {
    for (size_t i = 0; i < log_.replicas.size(); ++i) {
      const ReplicaTarget& t = log_.replicas[i];
      auto r = std::make_unique<ReplicaState>();
      r->index = i;
      r->target = t;
      r->reject_path = log_.path + "." + t.name + ".rej";
      r->status_path = log_.path + "." + t.name + ".status";
      replicas_.push_back(std::move(r));
    }
  }

  int start() {
    if (positions_.load() != 0) return -1;
    for (const auto& r : replicas_) publish(r.get());
    for (size_t i = 0; i < replicas_.size(); ++i) {
      threads_.emplace_back([this, i] { feed(replicas_[i].get()); });
    }
    return 0;
  }

  void join() {
    // Feeders leave their loop when a stop is requested, so this blocks until then.
    for (std::thread& t : threads_) t.join();
  }

  // Writes every replica's status file (see publish). Called at least twice a second.
  void publish_all() {
    for (const auto& r : replicas_) publish(r.get());
  }

  void maybe_truncate(bool force = false) { positions_.maybe_truncate(force); }

  void report() {
    for (const auto& r : replicas_) report_one(r.get());
  }

 private:
  static std::vector<std::string> replica_names(const FeedLog& log) {
    std::vector<std::string> names;
    for (const ReplicaTarget& t : log.replicas) names.push_back(t.name);
    return names;
  }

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
      if (replicate_stop_requested) {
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
    long oldest;
    {
      MutexGuard guard(mu_);
      oldest = r->oldest_lacking;
    }
    *records = feed_log_records_after(log_.path, positions_.position(r->index));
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

  // The records of one replica from its position on: sent in log order, up to
  // kMaxChangesInFlight at once, a change held back while an earlier one in flight
  // touches what it touches (replicate_window.h); the position moves past the records
  // done from the front, in order, whatever order the answers come in.
  class Window {
   public:
    std::deque<WindowSlot> slots;
    size_t next = 0;                        // the first slot not sent (nor decided) yet
    size_t in_flight = 0;                   // slots sent, answer not taken
    size_t on_link[kLinksPerReplica] = {};  // of those, by connection
    int32_t last_id = 0;                    // the highest message id sent
    // After a lost connection or a retry: one change at a time until one is answered,
    // so that a connection closed on a change is known to be closed on that one.
    bool one_at_a_time = false;

    size_t limit() const { return one_at_a_time ? 1 : kMaxChangesInFlight; }

    // The oldest change in flight (on the given connection, or on any).
    WindowSlot* oldest_in_flight(size_t link = kLinksPerReplica) {
      for (size_t i = 0; i < next; ++i) {
        if (slots[i].state == WindowSlot::kInFlight &&
            (link == kLinksPerReplica || slots[i].link == link)) {
          return &slots[i];
        }
      }
      return nullptr;
    }

    WindowSlot* find(size_t link, int32_t msgid) {
      for (size_t i = 0; i < next; ++i) {
        if (slots[i].state == WindowSlot::kInFlight && slots[i].msgid == msgid &&
            slots[i].link == link) {
          return &slots[i];
        }
      }
      return nullptr;
    }

    bool held_back(const WindowSlot& s) const {
      for (size_t i = 0; i < next; ++i) {
        if (slots[i].state == WindowSlot::kInFlight &&
            changes_conflict(s.record.scope, slots[i].record.scope)) {
          return true;
        }
      }
      return false;
    }

    void done(WindowSlot* s) {
      if (s->state == WindowSlot::kInFlight) {
        --in_flight;
        --on_link[s->link];
      }
      s->state = WindowSlot::kDone;
    }

    // A connection is gone (and the others are closed with it): every change in flight
    // is sent again, from the first.
    void send_again() {
      for (WindowSlot& s : slots) {
        if (s.state == WindowSlot::kInFlight) s.state = WindowSlot::kWaiting;
      }
      in_flight = 0;
      for (size_t& n : on_link) n = 0;
      next = 0;
      while (next < slots.size() && slots[next].state == WindowSlot::kDone) ++next;
      one_at_a_time = true;
    }

    // Takes the done records off the front; returns the end of the last one, or 0.
    uint64_t take_done() {
      uint64_t end = 0;
      while (!slots.empty() && slots.front().state == WindowSlot::kDone) {
        end = slots.front().record.end;
        slots.pop_front();
        --next;
      }
      return end;
    }
  };

  void reject_unreadable(ReplicaState* r, const FeedRecord& rec) {
    std::string reason =
        "feeder: unreadable record at " + std::to_string(rec.start) + " (" + rec.why + ")";
    write_reject(r, rec.text, reason);
    debug_log(LOG_ANY, "%s: %s: written to %s\n", log_.path.c_str(), reason.c_str(),
              r->reject_path.c_str());
  }

  // The connections to one replica (kLinksPerReplica), with the message ids they share.
  struct Links {
    int32_t next_id = 1;
    std::vector<std::unique_ptr<ReplicaLink>> all;
    double retry_at[kLinksPerReplica] = {};  // an extra connection that failed: not before

    Links() {
      for (size_t i = 0; i < kLinksPerReplica; ++i) {
        all.push_back(std::make_unique<ReplicaLink>(&next_id));
      }
    }
    void close_all() {
      for (auto& l : all) l->close_link();
    }
  };

  // A connection was lost with changes in flight: the oldest of them on it is the one
  // the replica closed it on, when it closed it (in one-at-a-time mode the only one);
  // after kMaxClosesPerChange closes on one change it goes to the reject file. The
  // other connections are closed too, and every change in flight is sent again after
  // a pause.
  void link_lost(ReplicaState* r, Links* links, size_t lost, Window* w, double* delay) {
    note_link(r, false);
    ReplicaLink* link = links->all[lost].get();
    links->close_all();
    WindowSlot* oldest = w->oldest_in_flight(lost);
    if (oldest != nullptr && link->closed_by_replica() && ++oldest->closes >= kMaxClosesPerChange) {
      const ReplogRecord& rec = oldest->record.rec;
      std::string reason = "feeder: the replica closed the connection on this change " +
                           std::to_string(oldest->closes) + " times";
      write_reject(r, oldest->record.text, reason);
      debug_log(LOG_ANY, "replica %s: %s of \"%s\" not taken (%s): written to %s\n",
                r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(),
                reason.c_str(), r->reject_path.c_str());
      w->done(oldest);
      ++r->sent;
      w->send_again();
      *delay = kFirstRetrySeconds;
      return;
    }
    debug_log(LOG_ANY, "replica %s: connection lost (%s); retrying in %.2f s\n",
              r->target.name.c_str(), link->why_lost().c_str(), *delay);
    w->send_again();
    pause(delay);
  }

  static void pause(double* delay) {
    replicate_nap(*delay);
    *delay = std::min(*delay * 2, kLastRetrySeconds);
  }

  // The connection the next change goes on: the first with room (connected first when
  // it is not), so that a further connection is used only while the others are full.
  // Returns kLinksPerReplica when none can take it now; false when the first
  // connection could not be made (the pause before the next try was taken) or a stop
  // was requested.
  bool choose_link(ReplicaState* r, Links* links, Window* w, double* delay, size_t* chosen) {
    const size_t usable = w->one_at_a_time ? 1 : kLinksPerReplica;
    const size_t room = w->one_at_a_time ? 1 : kMaxChangesPerLink;
    *chosen = kLinksPerReplica;
    for (size_t i = 0; i < usable; ++i) {
      if (w->on_link[i] >= room) continue;
      ReplicaLink* link = links->all[i].get();
      if (!link->connected()) {
        if (i > 0 && replicate_now() < links->retry_at[i]) continue;
        std::string why;
        LinkStatus st = link->open_link(r->target, &why);
        if (st == LinkStatus::kStopped) return false;
        if (st != LinkStatus::kAnswered) {
          debug_log(LOG_ANY, "replica %s: %s; retrying in %.2f s\n", r->target.name.c_str(),
                    why.c_str(), i == 0 ? *delay : kLastRetrySeconds);
          if (i > 0) {
            // The changes go on over the connections there are.
            links->retry_at[i] = replicate_now() + kLastRetrySeconds;
            continue;
          }
          note_link(r, false);
          pause(delay);
          return false;
        }
      }
      *chosen = i;
      return true;
    }
    return true;
  }

  // Sends what may go now. Returns false when the replica could not be reached (the
  // pause before the next try was taken) or a stop was requested.
  bool send_what_may_go(ReplicaState* r, Links* links, Window* w, double* delay) {
    while (w->next < w->slots.size() && w->next < kMaxRecordsAhead && w->in_flight < w->limit()) {
      if (replicate_stop_requested) return false;
      WindowSlot& s = w->slots[w->next];
      const ReplogRecord& rec = s.record.rec;
      if (!s.record.parsed) {
        reject_unreadable(r, s.record);
        s.state = WindowSlot::kDone;
        ++w->next;
        continue;
      }
      if (std::find(rec.replicas.begin(), rec.replicas.end(), r->target.name) ==
          rec.replicas.end()) {
        s.state = WindowSlot::kDone;  // not meant for this replica
        ++w->next;
        continue;
      }
      if (w->held_back(s)) return true;
      size_t which = 0;
      if (!choose_link(r, links, w, delay, &which)) return false;
      if (which == kLinksPerReplica) return true;
      ReplicaLink* link = links->all[which].get();
      const int32_t id = link->take_id();
      auto request = ber_alloc();
      if (replog_encode_request(rec, id, request.get()) != 0 ||
          ber_encoded(*request).size() > REPLOG_REQUEST_MAX) {
        std::string reason = "feeder: the request would be longer than " +
                             std::to_string(REPLOG_REQUEST_MAX) + " octets";
        write_reject(r, s.record.text, reason);
        debug_log(LOG_ANY, "replica %s: %s of \"%s\" not sent (%s): written to %s\n",
                  r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(),
                  reason.c_str(), r->reject_path.c_str());
        s.state = WindowSlot::kDone;
        ++r->sent;
        ++w->next;
        continue;
      }
      LinkStatus st = link->send_request(*request);
      if (st == LinkStatus::kStopped) return false;
      if (st == LinkStatus::kLost) {
        link_lost(r, links, which, w, delay);
        return false;
      }
      s.state = WindowSlot::kInFlight;
      s.msgid = id;
      s.link = which;
      s.sent_at = replicate_now();
      w->last_id = id;
      ++w->in_flight;
      ++w->on_link[which];
      ++w->next;
    }
    return true;
  }

  // Takes one answer (or notices that none came in time).
  void take_answer(ReplicaState* r, Links* links, Window* w, double* delay) {
    WindowSlot* oldest = w->oldest_in_flight();
    const double deadline = oldest->sent_at + kReplicaIoTimeoutSeconds;
    // With room in the window, new records in the log are looked for now and then.
    const bool room =
        w->in_flight < w->limit() && w->next == w->slots.size() && w->next < kMaxRecordsAhead;
    const double wait_until =
        room ? std::min(deadline, replicate_now() + kLookAgainSeconds) : deadline;
    std::vector<ReplicaLink*> busy;
    std::vector<size_t> busy_index;
    for (size_t i = 0; i < kLinksPerReplica; ++i) {
      if (w->on_link[i] > 0) {
        busy.push_back(links->all[i].get());
        busy_index.push_back(i);
      }
    }
    size_t k = 0;
    LinkStatus st = ReplicaLink::wait_any(busy.data(), busy.size(), wait_until, &k);
    if (st == LinkStatus::kStopped) return;
    if (st == LinkStatus::kIdle) {
      if (replicate_now() < deadline) return;
      links->all[oldest->link]->drop("no answer in time");
      link_lost(r, links, oldest->link, w, delay);
      return;
    }
    const size_t which = st == LinkStatus::kAnswered ? busy_index[k] : oldest->link;
    ReplicaLink* link = links->all[which].get();
    int32_t msgid = 0;
    int code = 0;
    std::string answer;
    if (st == LinkStatus::kAnswered) {
      st = link->read_answer(replicate_now() + kLookAgainSeconds, &msgid, &code, &answer);
      if (st == LinkStatus::kStopped) return;
      if (st == LinkStatus::kIdle) return;  // woken, nothing to read yet
    } else {
      link->drop(std::string("poll: ") + strerror(errno));
    }
    if (st == LinkStatus::kLost) {
      link_lost(r, links, which, w, delay);
      return;
    }
    WindowSlot* s = w->find(which, msgid);
    if (s == nullptr) {
      WindowSlot* waited = w->oldest_in_flight(which);
      const int32_t waited_id = waited != nullptr ? waited->msgid : oldest->msgid;
      if (msgid <= 0 || msgid > w->last_id) {
        // Not the answer to anything sent on this connection (a notice of disconnection
        // has id 0): nothing more can be trusted here.
        link->drop("an answer with message id " + std::to_string(msgid) + " while waiting for " +
                   std::to_string(waited_id));
        link_lost(r, links, which, w, delay);
        return;
      }
      debug_log(LOG_ANY, "replica answered message %d again while %d was waited for (ignored)\n",
                msgid, waited_id);
      return;
    }
    const ReplogRecord& rec = s->record.rec;
    ReplicaVerdict v = replicate_verdict(rec.changetype, code);
    note_link(r, v != ReplicaVerdict::kRetry);
    if (v == ReplicaVerdict::kRetry) {
      debug_log(LOG_ANY, "replica %s: %s of \"%s\" answered %d (%s); retrying in %.2f s\n",
                r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(), code,
                log_escape(answer).c_str(), *delay);
      links->close_all();
      w->send_again();
      pause(delay);
      return;
    }
    if (v == ReplicaVerdict::kRejected) {
      write_reject(r, s->record.text, std::to_string(code) + " " + answer);
      debug_log(LOG_ANY, "replica %s: %s of \"%s\" refused with %d (%s): written to %s\n",
                r->target.name.c_str(), rec.changetype.c_str(), log_escape(rec.dn).c_str(), code,
                log_escape(answer).c_str(), r->reject_path.c_str());
    } else if (code != LDAP_SUCCESS) {
      debug_log(LOG_ANY, "replica %s: %s of \"%s\" was already done (%d)\n", r->target.name.c_str(),
                rec.changetype.c_str(), log_escape(rec.dn).c_str(), code);
    }
    ++r->sent;
    w->done(s);
    w->one_at_a_time = false;
    *delay = kFirstRetrySeconds;
  }

  void feed(ReplicaState* r) {
    Links links;
    Window w;
    double delay = kFirstRetrySeconds;
    double last_report = 0;
    uint64_t read_to = 0;  // the end of the last record in the window
    std::string text;
    while (!replicate_stop_requested) {
      if (uint64_t end = w.take_done(); end != 0) positions_.advance(r->index, end);
      // More records once every one in the window has gone out.
      bool partial = false;
      if (w.next == w.slots.size() && w.next < kMaxRecordsAhead && w.in_flight < w.limit()) {
        const bool from_position = w.slots.empty();
        uint64_t from = read_to;
        if (positions_.read(r->index, from_position, &from, &text)) {
          std::vector<FeedRecord> records = feed_log_records(text, from);
          partial = records.empty();
          for (FeedRecord& rec : records) w.slots.push_back(WindowSlot{std::move(rec)});
          if (!w.slots.empty()) read_to = w.slots.back().record.end;
        }
      }
      if (w.slots.empty()) {
        if (partial) {
          replicate_nap(0.02);  // a record still being written
          continue;
        }
        bool was_out;
        {
          MutexGuard guard(mu_);
          r->oldest_lacking = 0;
          r->caught_up = true;
          was_out = !r->in_pool;
        }
        if (was_out) publish(r);  // back in the pool as soon as it has everything
        positions_.sync(r->index);
        // Caught up: perhaps every other replica is too.
        maybe_truncate();
        replicate_nap(0.02);
        continue;
      }
      {
        MutexGuard guard(mu_);
        const FeedRecord& first = w.slots.front().record;
        r->caught_up = false;
        // The record at the position is the oldest change the replica lacks.
        r->oldest_lacking = first.parsed && first.rec.time > 0 ? first.rec.time : time(nullptr);
      }
      if (replicate_now() - last_report >= 10) {
        last_report = replicate_now();
        report_one(r);
      }
      if (!send_what_may_go(r, &links, &w, &delay)) continue;
      if (w.in_flight == 0) continue;
      // The replica works on what it has; meanwhile the position done so far is synced.
      positions_.sync(r->index);
      take_answer(r, &links, &w, &delay);
    }
    positions_.sync(r->index);
    links.close_all();
  }

  FeedLog log_;
  FeedPositions positions_;
  Mutex mu_;
  Mutex status_mu_;                                    // one writer of the status files at a time
  bool status_failed_ GUARDED_BY(status_mu_) = false;  // a failure to write one was logged
  std::vector<std::unique_ptr<ReplicaState>> replicas_;
  std::vector<std::thread> threads_;
};

}  // namespace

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
      replicate_stop_requested = true;
      break;
    }
  }
  double last_report = replicate_now();
  while (!replicate_stop_requested) {
    replicate_nap(0.25);
    for (auto& r : runners) r->maybe_truncate();
    for (auto& r : runners) r->publish_all();
    if (replicate_now() - last_report >= 60) {
      last_report = replicate_now();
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
