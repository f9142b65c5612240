// Tests of result and entry sending: response tags, the bytes of results and entries
// in both protocol forms, writing to closed or reused connections, and writers that
// wait for a slow client.
#include "frontend/result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ber/ber.h"
#include "backend/backend.h"
#include "frontend/frontend_test_util.h"
#include "frontend/operation.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

using fetest::hex;
using fetest::integer;
using fetest::octets;
using fetest::tlv;
using fetest::tlv84;

// Two requests break the plus-one rule: 0x63 would give 0x64, which is the tag of a search entry,
// and 0x4a would give 0x4b. So 0x4a and 0x6a both end up at 0x6b.
TEST(ResponseTagTest, FollowsTheRequestTag) {
  struct Case {
    uint32_t request, response;
  } cases[] = {{0x4a, 0x6b}, {0x63, 0x65}, {0x60, 0x61}, {0x66, 0x67},
               {0x68, 0x69}, {0x6a, 0x6b}, {0x6c, 0x6d}, {0x6e, 0x6f}};
  for (const Case& c : cases) EXPECT_EQ(response_tag(c.request), c.response) << c.request;
}

// The first argument is the connection's protocol form, not its LDAP version: 30 selects the
// wrapped encoding, and 0 stands here for every other value.
TEST(EncodeResultTest, Version2IsMinimalAndVersion30IsWrapped) {
  auto v2 = encode_result(0, 1, 0x61, 0, nullptr, nullptr);
  ASSERT_TRUE(v2);
  EXPECT_EQ(hex(ber_encoded(*v2)), "30 0C 02 01 01 61 07 0A 01 00 04 00 04 00");

  // The lengths add up from the inside: 3 + 5 + 3 = 11 (0B) for code, matched and text, plus a
  // 6-octet header gives 17 (11), plus another header and the 3 octets of the message id gives 26
  // (1A).
  auto v30 = encode_result(30, 5, 0x65, 32, "o=a", "x");
  ASSERT_TRUE(v30);
  EXPECT_EQ(hex(ber_encoded(*v30)),
            "30 84 00 00 00 1A 02 01 05 65 84 00 00 00 11 30 84 00 00 00 0B "
            "0A 01 20 04 03 6F 3D 61 04 01 78");
}

// encode_result writes the code it is given, so the test passes 10 itself; turning partialResults
// into a referral happens earlier, in send_result_common.
TEST(EncodeResultTest, Version3ReferralAndResponseNameCloseTheResult) {
  const std::vector<std::string> urls = {"ldap://a/", "ldap://b/"};
  auto referral = encode_result(0, 2, 0x65, 10, nullptr, nullptr, &urls);
  ASSERT_TRUE(referral);
  EXPECT_EQ(hex(ber_encoded(*referral)),
            hex(tlv(0x30, integer(2) + tlv(0x65, tlv(0x0a, "\x0a") + octets("") + octets("") +
                                                     tlv(0xa3, octets("ldap://a/") +
                                                                   octets("ldap://b/"))))));
  // The null referral list and the omitted response value leave no element behind, so the name
  // directly follows the text.
  auto extended = encode_result(0, 4, 0x78, 2, nullptr, "t", nullptr, "1.2.3");
  ASSERT_TRUE(extended);
  EXPECT_EQ(hex(ber_encoded(*extended)),
            hex(tlv(0x30, integer(4) + tlv(0x78, tlv(0x0a, "\x02") + octets("") + octets("t") +
                                                     tlv(0x8a, "1.2.3")))));
}

// An operation with tag 0x6e, so its results carry 0x6f, and an entry of two attributes that are
// expected on the wire in the order they were merged.
class ResultTest : public fetest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    op.msgid = 3;
    op.tag = 0x6e;
    op.opid = 4;
    // The ids must match, or the sending functions take the connection for one that has passed to
    // another client and write nothing.
    op.connid = conn->connid;
    entry.dn = "cn=a,o=b";
    attr_merge(&entry, "cn", {"a", "b"});
    attr_merge(&entry, "sn", {"c"});
  }
  // The v2 encoding of `entry` with the given attributes: (type, values) pairs.
  std::string entry_bytes(const std::string& attrs) {
    return tlv(0x30, integer(3) + tlv(0x64, octets("cn=a,o=b") + tlv(0x30, attrs)));
  }
  std::string cn_ab() { return tlv(0x30, octets("cn") + tlv(0x31, octets("a") + octets("b"))); }
  std::string sn_c() { return tlv(0x30, octets("sn") + tlv(0x31, octets("c"))); }

  Operation op;
  Entry entry;
  Backend be;
};

// The byte counter is process-wide and other tests add to it, so only the difference is checked: 2
// octets of header and 12 of contents make 14.
TEST_F(ResultTest, ResultIsWrittenCountedAndLogged) {
  long before = bytes_sent;
  std::string log =
      capture_log(LOG_STATS, [&] { send_ldap_result(conn, &op, 5, nullptr, nullptr); });
  EXPECT_EQ(hex(read_peer()), "30 0C 02 01 03 6F 07 0A 01 05 04 00 04 00");
  EXPECT_EQ(bytes_sent - before, 14);
  EXPECT_EQ(log, "conn=7 op=4 RESULT err=5 tag=111 nentries=0\n");

  op.tag = 0x63;
  log = capture_log(LOG_STATS, [&] { send_search_result(conn, &op, 0, "", "", 12); });
  EXPECT_EQ(log, "conn=7 op=4 RESULT err=0 tag=101 nentries=12\n");
  // Octet 5 is the application tag: it follows the two-octet SEQUENCE header and the three octets
  // of the message id.
  EXPECT_EQ(static_cast<unsigned char>(read_peer()[5]), 0x65);
}

// Code 9 goes in each time. For version 3 the label is cut off and the empty line left after it is
// skipped, so two URLs remain and the code becomes 10; with no URL it becomes 32. Version 2 keeps
// both code and text.
TEST_F(ResultTest, Version3ClientsGetReferralsInTheReferralField) {
  struct Case {
    int version;
    const char* text;
    std::string expected;  // contents of the application element
  } cases[] = {
      {3, "Referral:\nldap://a/\nldap://b/",
       tlv(0x0a, "\x0a") + octets("") + octets("") +
           tlv(0xa3, octets("ldap://a/") + octets("ldap://b/"))},
      {3, "", tlv(0x0a, "\x20") + octets("") + octets("")},  // no URL: not found here
      {2, "Referral:\nldap://a/", tlv(0x0a, "\x09") + octets("") + octets("Referral:\nldap://a/")},
  };
  for (const Case& c : cases) {
    conn->ldap_version = c.version;
    send_ldap_result(conn, &op, 9, nullptr, c.text);
    EXPECT_EQ(hex(read_peer()), hex(tlv(0x30, integer(3) + tlv(0x6f, c.expected))))
        << c.version << " " << c.text;
  }
}

TEST_F(ResultTest, SearchReferenceCarriesTheUrls) {
  ASSERT_EQ(send_search_reference(conn, &op, {"ldap://a/", "ldap://b/"}), 0);
  EXPECT_EQ(hex(read_peer()),
            hex(tlv(0x30, integer(3) + tlv(0x73, octets("ldap://a/") + octets("ldap://b/")))));
  op.connid = 6;  // the slot now holds a later client
  EXPECT_EQ(send_search_reference(conn, &op, {"ldap://a/"}), -1);
  EXPECT_EQ(read_peer(100), "");
}

TEST_F(ResultTest, EntryHonoursRequestedAttributesAndAttributesOnly) {
  long entries_before = entries_sent;
  ASSERT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 0), 0);
  EXPECT_EQ(hex(read_peer()), hex(entry_bytes(cn_ab() + sn_c())));

  // The name lookup is kept in the operation by the address of the list, so changing this vector
  // in place and sending again would still use the old names. The upper-case name also shows that
  // matching ignores case.
  std::vector<std::string> wanted = {"SN"};
  ASSERT_EQ(send_search_entry(&be, conn, &op, &entry, &wanted, 0), 0);
  EXPECT_EQ(hex(read_peer()), hex(entry_bytes(sn_c())));

  ASSERT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 1), 0);
  std::string empty_sets =
      tlv(0x30, octets("cn") + tlv(0x31, "")) + tlv(0x30, octets("sn") + tlv(0x31, ""));
  EXPECT_EQ(hex(read_peer()), hex(entry_bytes(empty_sets)));
  EXPECT_EQ(entries_sent - entries_before, 3);
}

TEST_F(ResultTest, Version30EntryHasTheExtraSequence) {
  conn->protocol = 30;
  ASSERT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 0), 0);
  // Only constructed values get four-octet lengths; the type and the values are plain octet
  // strings and stay short.
  auto attr = [](const std::string& type, const std::string& values) {
    return tlv84(0x30, octets(type) + tlv84(0x31, values));
  };
  std::string attrs = attr("cn", octets("a") + octets("b")) + attr("sn", octets("c"));
  std::string expected =
      tlv84(0x30, integer(3) + tlv84(0x64, tlv84(0x30, octets("cn=a,o=b") + tlv84(0x30, attrs))));
  EXPECT_EQ(hex(read_peer()), hex(expected));
}

// The null check comes before the access check and before any encoding. The return value is 1, not
// -1, because the connection is still usable and the search may go on.
TEST_F(ResultTest, NoBackendMeansNoEntry) {
  std::string log = capture_log(
      LOG_ACL, [&] { EXPECT_EQ(send_search_entry(nullptr, conn, &op, &entry, nullptr, 0), 1); });
  EXPECT_EQ(log, "acl: access to entry not allowed\n");
  EXPECT_EQ(read_peer(100), "");
}

TEST_F(ResultTest, ClosedOrReusedConnectionGetsNothing) {
  op.connid = 6;  // the slot now holds a later client
  std::string log = capture_log(LOG_STATS | LOG_STATS_ENTRIES, [&] {
    EXPECT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 0), -1);
    send_ldap_result(conn, &op, 0, nullptr, nullptr);
  });
  EXPECT_EQ(read_peer(100), "");
  // Only ENTRY is looked for, since that line is logged after the write. The RESULT line is logged
  // before the send and appears even when nothing goes out.
  EXPECT_EQ(log.find("ENTRY"), std::string::npos);

  // With the ids equal again, the -1 below comes from the closed socket and not from the mismatch.
  op.connid = conn->connid;
  connection_close(conn, conn->connid, op.opid);
  EXPECT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 0), -1);
}

TEST_F(ResultTest, PeerGoneClosesTheConnection) {
  close(peer);
  peer = socket(AF_UNIX, SOCK_STREAM, 0);  // something for TearDown to close
  std::string log = capture_log(
      LOG_STATS, [&] { EXPECT_EQ(send_search_entry(&be, conn, &op, &entry, nullptr, 0), -1); });
  EXPECT_EQ(conn->sb.socket, -1);
  EXPECT_NE(log.find("conn=7 op=4 fd="), std::string::npos) << log;
}

// A writer whose client reads slowly waits, is woken when the socket drains, and the
// client gets the whole entry.
class SlowClientTest : public ResultTest {
 protected:
  // The value is far larger than both socket buffers, so the writer has to wait before the entry
  // is through.
  void SetUp() override {
    ResultTest::SetUp();
    int small = 4096;
    setsockopt(conn->sb.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    attr_merge(&entry, "description", {std::string(300000, 'x')});
  }
  // Runs send_search_entry on a thread counted as a request thread.
  void start_writer() {
    // Counted before the thread starts, so the writer cannot begin to wait while it is still
    // uncounted.
    active_threads_enter();
    writer = std::thread([this] {
      rc = send_search_entry(&be, conn, &op, &entry, nullptr, 0);
      active_threads_leave();
    });
  }
  bool waiting() {
    MutexGuard g(active_threads_lock);
    return conn->write_waiter == 1;
  }
  std::thread writer;
  // 99 is never returned by send_search_entry, so it means the writer is still running. It is
  // atomic because the test thread polls it.
  std::atomic<int> rc{99};
};

TEST_F(SlowClientTest, WholeEntryArrivesThroughWakeUps) {
  start_writer();
  std::string got;
  while (true) {
    ASSERT_TRUE(fetest::eventually([&] { return waiting() || rc != 99; }));
    if (rc != 99) break;
    {
      MutexGuard g(active_threads_lock);
      EXPECT_EQ(active_threads, 0);  // a waiting writer is not counted
    }
    // Drained before the wake-up, so the writer finds room when it tries again.
    got += drain_peer();
    MutexGuard g(active_threads_lock);  // what the owner does on POLLOUT
    connection_wake_writer_locked(conn);
  }
  writer.join();
  // Picks up what was written after the last drain in the loop.
  got += drain_peer();
  EXPECT_EQ(rc, 0);
  std::string description =
      tlv(0x30, octets("description") + tlv(0x31, octets(std::string(300000, 'x'))));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 characters.
  EXPECT_TRUE(got == entry_bytes(cn_ab() + sn_c() + description)) << got.size();
}

TEST_F(SlowClientTest, ClosingTheConnectionReleasesAWaitingWriter) {
  start_writer();
  ASSERT_TRUE(fetest::eventually([&] { return waiting(); }));
  connection_close(conn, conn->connid, -1);
  // The join returns only if the close woke the writer; otherwise the test would hang here.
  writer.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(conn->write_waiter, 0);
}

}  // namespace
}  // namespace quarvel
