// Fuzz target of the request reader and every request handler: the input is the byte
// stream one client sends, delivered over a socket pair in chunks whose sizes the
// first two bytes choose. The server side runs as the client's owner thread does: its
// reading pass (the request splitting) until the read-ahead area is empty, then its
// start of the queued requests (on this thread, or on the worker pool), and the harness
// drains the answers (waking a writer that waits for the socket) until no request is
// running or waiting. The database is a real ldbm database in a
// temporary folder with the example instance's schema and access rules, loaded with a
// few entries at start; what the inputs change stays for later inputs.
//
// Checks memory safety and undefined behaviour in the reader, the decoders, every
// handler, the access checks and the backend; a hang shows as a timeout.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/backend.h"
#include "frontend/connection.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/operations.h"
#include "frontend/owner.h"
#include "frontend/request.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/process_locks.h"
#include "platform/sockets.h"

using namespace quarvel;

namespace {

Connection* const conn = &connection_table[0];
int peer = -1;
int next_connid = 1;
// When set, each request is answered before the next is read, as a client that waits
// for every answer sees it (so that a bind is in effect for the requests after it);
// otherwise requests run in parallel as they arrive.
bool serial = true;

// One step of the client's owner, as its thread takes it: the reading pass (request
// splitting, abandons run at once, the other requests queued) and the start of the
// queued requests (those the owner runs itself run here; the others on the pool).
void read_step(Connection* c) {
  if (owner_read_requests(c, c->connid)) owner_run_queued(c, c->connid);
}

// Reads and drops whatever the server has written; wakes a writer that waits.
void drain() {
  char buf[65536];
  while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  mutex_lock(active_threads_lock);
  if (conn->write_waiter) connection_wake_writer_locked(conn);
  mutex_unlock(active_threads_lock);
}

bool running() {
  MutexGuard guard(active_threads_lock);
  return active_threads != 0;
}

// Waits until no request runs or waits its turn, draining the answers meanwhile; the
// queued ones start as the owner would start them, each once the one before ended.
void settle() {
  drain();
  while (running() || !conn->queued.empty()) {
    pollfd p{peer, POLLIN, 0};
    poll(&p, 1, 1);
    drain();
    if (conn->sb.socket == -1) {
      // Closed: as the owner's end, the requests that never started are removed.
      while (running()) poll(nullptr, 0, 1);
      MutexGuard guard(conn->ops_lock);
      for (Operation* op : conn->queued) op_delete(&conn->ops, op);
      conn->queued.clear();
      continue;
    }
    if (!conn->pool_running.load()) owner_run_queued(conn, conn->connid);
  }
  drain();
}

// Puts a new client into slot 0, as accepting one does.
void open_client() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  socket_set_nonblocking(fds[0]);
  // Room for any answer of the small directory: a request the owner runs itself
  // writes on this thread, which drains only between steps.
  int big = 4 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  mutex_lock(connections_lock);
  conn->sb.socket = fds[0];
  conn->sb.ra_pos = conn->sb.ra_end = 0;
  conn->transport = plain_transport(fds[0]);
  conn->sb.io = conn->transport.get();
  conn->protocol = 0;
  conn->write_waiter = 0;
  conn->connid = next_connid++;
  mutex_unlock(connections_lock);
  conn->bound_dn.reset();
  conn->pending.reset();
  conn->held_request.reset();
  conn->transport_changes = 0;
  conn->ops_initiated = conn->ops_completed = 0;
  conn->client_addr = "127.0.0.1";
  conn->client_host = "localhost";
  peer = fds[1];
}

void close_client() {
  settle();
  if (conn->sb.socket != -1) connection_close(conn, conn->connid, -1);
  close(peer);
  peer = -1;
  if (conn->ops != nullptr) abort();  // every request has been removed
}

// Sends bytes as the client and lets the server read all of them.
void deliver(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(peer, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (conn->sb.socket == -1) return;
    do {
      const int read_before = conn->ops_initiated;
      read_step(conn);
      // Serial: each request answered before the next is read. Nothing read: the
      // client has all it may have outstanding, so the handlers catch up first.
      if (conn->ops_initiated == read_before || serial) settle();
    } while (conn->sb.socket != -1 && conn->sb.ra_pos < conn->sb.ra_end);
    drain();
    if (n < 0) settle();  // the socket is full: let the handlers catch up
  }
}

std::string ber_length(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string out;
  for (size_t v = n; v != 0; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(0x80 | out.size()) + out;
}
std::string tlv(int tag, const std::string& contents) {
  return static_cast<char>(tag) + ber_length(contents.size()) + contents;
}
std::string str(const std::string& s) { return tlv(0x04, s); }
std::string message(int id, const std::string& op) {
  return tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(id))) + op);
}
std::string attribute(const std::string& type, std::initializer_list<std::string> values) {
  std::string set;
  for (const std::string& v : values) set += str(v);
  return tlv(0x30, str(type) + tlv(0x31, set));
}

// The entries every run starts from (added by the root DN over the same path).
void load_directory() {
  serial = true;
  open_client();
  std::string stream =
      message(1, tlv(0x60, tlv(0x02, "\x02") + str("cn=manager, o=example") + tlv(0x80, "secret")));
  auto add = [&](int id, const std::string& dn, std::string attrs) {
    stream += message(id, tlv(0x68, str(dn) + tlv(0x30, attrs)));
  };
  add(2, "o=example",
      attribute("objectclass", {"top", "organization"}) + attribute("o", {"example"}));
  add(3, "ou=people, o=example",
      attribute("objectclass", {"top", "organizationalunit"}) + attribute("ou", {"people"}));
  for (int i = 1; i <= 3; ++i) {
    const std::string uid = "user000" + std::to_string(i);
    add(3 + i, "uid=" + uid + ", ou=people, o=example",
        attribute("objectclass", {"top", "person"}) + attribute("cn", {"Person " + uid}) +
            attribute("sn", {"Number" + std::to_string(i)}) + attribute("uid", {uid}) +
            attribute("userpassword", {"password000" + std::to_string(i)}) +
            attribute("description", {"person " + std::to_string(i)}));
  }
  add(7, "cn=staff, o=example",
      attribute("objectclass", {"top", "groupofnames"}) + attribute("cn", {"staff"}) +
          attribute("member", {"uid=user0001, ou=people, o=example"}));
  deliver(stream);
  close_client();
}

// At exit, as the server's shutdown does: the databases are closed and freed.
void close_directory() {
  backend_close_all();
  backend_table_clear();
}

void init() {
  fuzz::init_process();
  atexit(close_directory);
  connection_table_init();
  current_time_refresh();
  const std::string folder = fuzz::make_temp_folder("request");
  std::string conf = fuzz::example_configuration();
  // The database goes into the temporary folder; no replication log grows there.
  auto replace_line = [&conf](const std::string& start, const std::string& with) {
    size_t at = conf.find("\n" + start);
    if (at == std::string::npos) abort();
    size_t end = conf.find('\n', at + 1);
    conf.replace(at + 1, end - at - 1, with);
  };
  replace_line("directory ", "directory " + folder);
  replace_line("replogfile ", "# no replogfile");
  const std::string path = folder + "/quarvel.conf";
  fuzz::write_file(path, conf);
  Backend* current = nullptr;
  if (!fuzz::read_configuration(path, &current)) abort();
  log_mask = fuzz::fuzz_log_mask();
  load_directory();
}

}  // namespace

// Berkeley DB keeps pages of its cache allocated until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (init(), true);
  (void)initialised;
  if (size < 2) return 0;
  // Chunk sizes from 1 to max_chunk, chosen by a small generator the input seeds; the
  // first byte's top bit lets the requests run in parallel.
  serial = (data[0] & 0x80) == 0;
  const size_t max_chunk = 1 + data[0] % 32 * 8;
  uint32_t state = data[1] * 2654435761u + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  current_time_refresh();
  open_client();
  while (!stream.empty() && conn->sb.socket != -1) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % max_chunk;
    if (n > stream.size()) n = stream.size();
    deliver(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  settle();
  // The client goes away, as the last thing it does.
  if (conn->sb.socket != -1) {
    shutdown(peer, SHUT_WR);
    read_step(conn);
  }
  close_client();
  return 0;
}
