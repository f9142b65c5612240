// Tests of the update and compare request handlers against a recording database: what
// the database receives (DN forms, last-modification items, hashed passwords), which
// requests never reach it, the log lines, and the replication records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/replog.h"
#include "ber/ber.h"
#include "ber/ber_test_util.h"
#include "filter/filter.h"
#include "frontend/connection.h"
#include "frontend/handlers.h"
#include "frontend/lastmod.h"
#include "frontend/operation.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "model/modification.h"
#include "model/password.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "model/test_log_capture.h"
#include "platform/clock.h"

namespace quarvel {
namespace {

// BER building blocks for requests.
using test_support::tlv;
// Tag 0x04 is the BER OCTET STRING, which LDAP uses for DNs, type names and values alike.
std::string str(const std::string& s) { return tlv(0x04, s); }
std::string seq(const std::string& s) { return tlv(0x30, s); }
// An empty vector gives a set with no content, which is how the tests send an attribute or item
// without values.
std::string set(const std::vector<std::string>& values) {
  std::string c;
  for (const std::string& v : values) c += str(v);
  return tlv(0x31, c);
}
// The value is sent as one content octet, enough for the operation numbers 0 to 3 used here.
std::string enumerated(int v) { return tlv(0x0a, std::string(1, static_cast<char>(v))); }

struct Attr {
  std::string type;
  std::vector<std::string> values;
};
// The body is the DN followed by one sequence of members, each a type and its value set. Tag 0x68
// is the constructed application tag 8 of an LDAP add.
std::string add_request(const std::string& dn, const std::vector<Attr>& attrs) {
  std::string list;
  for (const Attr& a : attrs) list += seq(str(a.type) + set(a.values));
  return tlv(0x68, str(dn) + seq(list));
}
// The op numbers are those of the protocol: 0 adds, 1 deletes, 2 replaces. Nothing here checks the
// range, so a test can send 3 to see it refused.
struct Item {
  int op;
  std::string type;
  std::vector<std::string> values;
};
std::string modify_request(const std::string& dn, const std::vector<Item>& items) {
  std::string list;
  for (const Item& i : items) list += seq(enumerated(i.op) + seq(str(i.type) + set(i.values)));
  return tlv(0x66, str(dn) + seq(list));
}
// Tag 0x4a is primitive, so the DN is the content itself. Wrapping it in str() as the other
// builders do would put the inner tag and length into the DN.
std::string delete_request(const std::string& dn) { return tlv(0x4a, dn); }
// The flag becomes the single content octet of a BOOLEAN. Callers pass 0, 1 or 0xff, since BER
// takes a nonzero octet as true.
std::string modrdn_request(const std::string& dn, const std::string& rdn, int flag) {
  return tlv(0x6c, str(dn) + str(rdn) + tlv(0x01, std::string(1, static_cast<char>(flag))));
}
std::string compare_request(const std::string& dn, const std::string& type,
                            const std::string& value) {
  return tlv(0x6e, str(dn) + seq(str(type) + str(value)));
}

// What the recording database was handed.
struct Calls {
  // Assigning Calls() puts the count back to 0. Without that, the count runs on over several
  // requests, which some tests use to check a total.
  int count = 0;
  std::string dn;
  std::string entry_text;  // stored text of an added entry, without id
  // A copy of the list as it was handed over, so that stamps and hashed passwords can be examined
  // after the request is gone.
  std::vector<Modification> mods;
  std::string new_rdn;
  // Starts at -1 so that a modrdn that never arrived differs from one that arrived with the flag
  // 0.
  int flag = -1;
  AttributeAssertion ava;
  int rc = 0;  // what the operations return
};
// The fakes are free functions with no object of their own, so what they record has to live at
// namespace level. SetUp clears it before each test.
Calls calls;

// Takes ownership of the entry. The text is made before the entry is destroyed, and because it is
// gone on return, a handler that used it afterwards, for instance to write the replication record,
// would be reading freed memory.
int fake_add(Backend*, Responder&, std::unique_ptr<Entry> e) {
  ++calls.count;
  calls.dn = e->dn;
  calls.entry_text = entry_to_text(*e, false);
  e.reset();  // as the cache may, at any time after a successful add
  return calls.rc;
}
int fake_delete(Backend*, Responder&, const std::string& dn) {
  ++calls.count;
  calls.dn = dn;
  return calls.rc;
}
int fake_modify(Backend*, Responder&, const std::string& dn, std::vector<Modification>& mods) {
  ++calls.count;
  calls.dn = dn;
  calls.mods = mods;
  return calls.rc;
}
// The last parameter is not recorded; the tests of a new superior look at whether this function is
// reached at all.
int fake_modrdn(Backend*, Responder&, const std::string& dn, const std::string& rdn, int flag,
                const std::string*) {
  ++calls.count;
  calls.dn = dn;
  calls.new_rdn = rdn;
  calls.flag = flag;
  return calls.rc;
}
// Copies the assertion, because the pointer belongs to the handler and need not outlive the call.
int fake_compare(Backend*, Responder&, const std::string& dn, AttributeAssertion* ava) {
  ++calls.count;
  calls.dn = dn;
  calls.ava = *ava;
  return calls.rc;
}

// A file that cannot be opened gives an empty string, the same as an empty file. A test that needs
// to know whether the file exists must use stat instead.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Handler = void (*)(Connection*, Operation*);

// Each test gets a table with one fake database for o=sample, a fixed clock and its own directory.
// The server's settings are globals, so they are reset both before and after a test to keep one
// test from changing the next.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone so that the expected stamps do not depend on the machine. The clock value
    // below is 27 July 1997, 10:40:00 UTC, written as yymmddhhmmss and Z.
    setenv("TZ", "UTC", 1);
    tzset();
    current_time = 870000000;  // 970727104000Z
    calls = Calls();
    backend_table_clear();
    // The pointer refers to the element inside the table, so it must not be used once
    // backend_table_clear() has run.
    be = &backend_table.emplace_back();
    be->type = "fake";
    be->suffixes = {"o=sample"};
    be->add = fake_add;
    be->del = fake_delete;
    be->modify = fake_modify;
    be->modrdn = fake_modrdn;
    be->compare = fake_compare;
    // This must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/handlers_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    global_lastmod = 0;
    global_replog_file.reset();
    default_referral.reset();
    conn.connid = 3;
  }
  void TearDown() override {
    backend_table_clear();
    global_lastmod = 0;
    global_replog_file.reset();
    default_referral.reset();
    // One test registers a telephone syntax for a type. Left in the table, it would change how
    // later tests canonicalise values of that type.
    attr_syntax_table_clear();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Runs the handler on the request as the given requester; returns the log of the
  // levels in mask.
  std::string run(Handler h, const std::string& request, const std::string& requester = "",
                  int mask = 0) {
    // The operation is new for each request, while the connection is shared by the whole test. The
    // handlers return nothing, so their effect is seen in the returned log, in calls and in the
    // replication file. The ids 3 and 4 produce the "conn=3 op=4" prefix the tests look for.
    Operation op;
    op.request = ber_alloc();
    ber_init_read(op.request.get(), request);
    op.dn = requester;
    op.connid = conn.connid;
    op.opid = 4;
    return capture_log(mask, [&] { h(&conn, &op); });
  }
  // Recording is set per database and is off unless a test calls this, so the other tests leave no
  // file behind.
  void log_to_file() { be->replog_file = dir + "/replog"; }
  std::string replog() { return read_file(dir + "/replog"); }

  Backend* be = nullptr;
  Connection conn;
  std::string dir;
};

// Covers both requests whose BER cannot be read and well-formed ones that make no sense, such as
// an unknown modify operation or an add item without values.
TEST_F(HandlersTest, UndecodableRequestsNeverReachTheDatabase) {
  struct Case {
    const char* name;
    Handler handler;
    std::string request;
    std::string message;  // what the operator is told before the result, if anything
  } cases[] = {
      {"add, not a sequence", do_add, tlv(0x04, "x"), "ber_scanf failed\n"},
      {"add, value set empty", do_add, add_request("o=sample", {{"o", {"sample"}}, {"cn", {}}}),
       "no values for type cn\n"},
      {"add, attribute without a value set", do_add,
       tlv(0x68, str("o=sample") + seq(seq(str("cn")))), "no values for type cn\n"},
      {"delete, constructed garbage", do_delete, std::string("\x4a\x05\x04", 3),
       "ber_scanf failed\n"},
      {"modify, not a sequence", do_modify, tlv(0x04, ""), "ber_scanf failed\n"},
      {"modify, op 3", do_modify, modify_request("o=sample", {{3, "cn", {"x"}}}), ""},
      {"modify, add without values", do_modify, modify_request("o=sample", {{0, "cn", {}}}), ""},
      {"modify, replace without values", do_modify,
       modify_request("o=sample", {{1, "cn", {"a"}}, {2, "cn", {}}}), ""},
      {"modify, cut item", do_modify, tlv(0x66, str("o=sample") + seq(seq(enumerated(0)))), ""},
      {"modrdn, no flag", do_modrdn, tlv(0x6c, str("cn=a,o=sample") + str("cn=b")),
       "ber_scanf failed\n"},
      {"compare, no assertion", do_compare, tlv(0x6e, str("o=sample")), "ber_scanf failed\n"},
  };
  for (const Case& c : cases) {
    calls = Calls();
    // The operator's message (if any), then straight away the protocolError result: no
    // statistics line of the update, no database chosen or called.
    std::string log = run(c.handler, c.request, "", LOG_STATS);
    EXPECT_EQ(log.substr(0, c.message.size()), c.message) << c.name;
    // The position is checked, not just the presence. "ber_scanf failed" with its line feed is 17
    // characters, so the result line has to start at offset 17, or at 0 when no message is
    // expected; a line logged in between would shift it.
    EXPECT_EQ(log.find("conn=3 op=4 RESULT err=2 "), c.message.size()) << c.name << log;
    EXPECT_EQ(calls.count, 0) << c.name;
  }
}

// Requests an attacker would send: each is answered by the handler with the code
// below and never reaches the database.
TEST_F(HandlersTest, HostileRequestsAreRefusedBeforeTheDatabase) {
  using Bytes = std::string;
  // The outer sequence announces five octets of content but only four follow. The request around
  // it gets a correct length from tlv, so the error shows only when the nested length is held
  // against the end of the request.
  const Bytes overlong_list = Bytes("\x30\x05\x30\x03\x04\x01", 6);
  struct Case {
    const char* name;
    Handler handler;
    std::string request;
    // The LDAP result code: 2 is protocolError, 17 undefinedAttributeType, 19 constraintViolation
    // and 34 invalidDNSyntax.
    int code;
    // Rows that leave this out are sent anonymously.
    const char* requester = "";
  } cases[] = {
      {"add, line feed in a type", do_add,
       add_request("cn=a,o=sample", {{"cn", {"a"}}, {"x\nmember", {"cn=b"}}}), 17},
      {"add, vertical tab first", do_add, add_request("cn=a,o=sample", {{"\vcn", {"x"}}}), 17},
      {"add, NUL in the DN", do_add,
       add_request(std::string("cn=a,o=sample\0x", 15), {{"cn", {"a"}}}), 34},
      {"add, a dn attribute", do_add, add_request("cn=a,o=sample", {{"dn", {"o=x"}}}), 17},
      {"add, type with a space", do_add, add_request("cn=a,o=sample", {{"c n", {"x"}}}), 17},
      {"modify, line feed in a type", do_modify,
       modify_request("cn=a,o=sample", {{0, "x\nmember", {"cn=b"}}}), 17},
      {"modify, delete of a bad type", do_modify, modify_request("cn=a,o=sample", {{1, "x:y", {}}}),
       17},
      {"modrdn, line feed in the new type", do_modrdn,
       modrdn_request("cn=a,o=sample", "x\nmember=cn=b", 0), 17},
      {"modrdn, two RDNs", do_modrdn, modrdn_request("cn=a,o=sample", "cn=b,ou=ghost", 0), 34},
      {"modrdn, trailing separator", do_modrdn, modrdn_request("cn=a,o=sample", "cn=b;", 0), 34},
      {"compare, bad type", do_compare, compare_request("cn=a,o=sample", "c\nn", "a"), 17},
      {"add, attribute list longer than the request", do_add,
       tlv(0x68, str("cn=a,o=sample") + overlong_list), 2},
      {"add, member longer than the list", do_add,
       tlv(0x68, str("cn=a,o=sample") + Bytes("\x30\x03\x30\x09\x04\x02", 6) + "cn" + set({"a"})),
       2},
      {"add, value set longer than the member", do_add,
       tlv(0x68, str("cn=a,o=sample") + seq(seq(str("cn") + Bytes("\x31\x09\x04\x01x", 5)))), 2},
      {"modify, item list longer than the request", do_modify,
       tlv(0x66, str("cn=a,o=sample") + overlong_list), 2},
      {"add, creatorsname by a user", do_add,
       add_request("cn=a,o=sample", {{"cn", {"a"}}, {"CreatorsName", {"cn=manager,o=sample"}}}), 19,
       "cn=a,o=sample"},
      {"add, createtimestamp anonymously", do_add,
       add_request("cn=a,o=sample", {{"createtimestamp", {"0"}}}), 19},
      {"modify, replace of creatorsname", do_modify,
       modify_request("cn=a,o=sample", {{2, "creatorsname", {"cn=manager,o=sample"}}}), 19,
       "cn=a,o=sample"},
      {"modify, delete of modifytimestamp", do_modify,
       modify_request("cn=a,o=sample", {{1, "modifyTimestamp", {}}}), 19, "cn=a,o=sample"},
      {"modify, add of modifiersname", do_modify,
       modify_request("cn=a,o=sample", {{0, "modifiersname", {"x"}}}), 19, "cn=a,o=sample"},
  };
  // With a root DN set that none of the requesters has, the rows expecting 19 show that ordinary
  // users and anonymous clients may not send these attributes.
  be->root_dn = "cn=manager,o=sample";
  // Every row runs with stamping off and on, because the answer must not depend on whether the
  // server would write its own stamps.
  for (int lastmod : {0, 1}) {
    global_lastmod = lastmod;
    for (const Case& c : cases) {
      calls = Calls();
      std::string log = run(c.handler, c.request, c.requester, LOG_STATS);
      // The space after the code ends the number, so that a search for 2 does not also accept 20
      // or 21.
      EXPECT_NE(log.find("RESULT err=" + std::to_string(c.code) + " "), std::string::npos)
          << c.name << ": " << log;
      EXPECT_EQ(calls.count, 0) << c.name;
    }
  }
}

TEST_F(HandlersTest, RootAndUpdateDnMaySendLastModificationAttributes) {
  be->root_dn = "cn=manager,o=sample";
  const std::string add = add_request("cn=a,o=sample", {{"cn", {"a"}}, {"creatorsname", {"x"}}});
  const std::string mod = modify_request("cn=a,o=sample", {{2, "modifytimestamp", {"0"}}});
  run(do_add, add, "cn=manager,o=sample");
  // The root DN is matched without regard to case: "CN=Manager" passes for the configured
  // "cn=manager".
  run(do_modify, mod, "CN=Manager,o=sample");
  EXPECT_EQ(calls.count, 2);
  // Stamping is off here, so the value x sent by the root DN is stored unchanged.
  EXPECT_EQ(calls.entry_text, "dn: cn=a,o=sample\ncn: a\ncreatorsname: x\n");
  be->update_dn = "cn=updater,o=sample";  // a replica: its master's stamps come through
  run(do_add, add, "cn=updater,o=sample");
  run(do_modify, mod, "cn=updater,o=sample");
  EXPECT_EQ(calls.count, 4);
  // The replica hands on just the one item from its master and adds no stamps of its own.
  EXPECT_EQ(calls.mods.size(), 1u);
}

TEST_F(HandlersTest, EachRequestReachesItsDatabaseWithTheRightDnForm) {
  log_to_file();
  // The spaces around the separators and the mixed case tell the two forms apart: normalising
  // drops the spaces but keeps the case.
  const std::string raw = "CN=One ,  O=Sample";
  const std::string norm = "CN=One,O=Sample";

  run(do_add, add_request(raw, {{"objectClass", {"person"}}, {"cn", {"One"}}}));
  // Add and modify hand the database the DN as sent, while delete and modrdn hand over the
  // normalised one. A change to either choice has to be made with the database functions in mind.
  EXPECT_EQ(calls.dn, raw);
  EXPECT_EQ(calls.entry_text, "dn: " + raw + "\nobjectclass: person\ncn: One\n");
  run(do_delete, delete_request(raw));
  EXPECT_EQ(calls.dn, norm);
  run(do_modify, modify_request(raw, {{0, "Description", {"d"}}, {1, "seeAlso", {}}}));
  EXPECT_EQ(calls.dn, raw);
  ASSERT_EQ(calls.mods.size(), 2u);
  EXPECT_EQ(calls.mods[0].type, "description");
  EXPECT_FALSE(calls.mods[1].values.has_value());  // the whole attribute
  EXPECT_FALSE(calls.mods[0].server_added);
  run(do_modrdn, modrdn_request(raw, "CN=Two ", 0xff));
  EXPECT_EQ(calls.dn, norm);
  EXPECT_EQ(calls.new_rdn, "CN=Two ");  // as received
  // Only nonzero is asked for, since the octet sent was 0xff. The replication record below
  // nevertheless writes the flag as 1.
  EXPECT_NE(calls.flag, 0);
  EXPECT_EQ(calls.count, 4);

  // Records of add, delete and modrdn carry the DN as sent, that of modify the
  // normalised one.
  EXPECT_EQ(
      replog(),
      "time: 870000000\ndn: " + raw + "\nchangetype: add\nobjectclass: person\ncn: One\n\n" +
          "time: 870000000\ndn: " + raw + "\nchangetype: delete\n\n" +
          "time: 870000000\ndn: " + norm +
          "\nchangetype: modify\nadd: description\ndescription: d\n-\ndelete: seealso\n-\n\n" +
          "time: 870000000\ndn: " + raw +
          "\nchangetype: modrdn\nnewrdn: CN=Two \ndeleteoldrdn: 1\n\n");
}

TEST_F(HandlersTest, ModrdnWithANewSuperiorIsRefused) {
  log_to_file();
  // The three fields of a modrdn without a new superior. LDAP version 3 adds the new superior as
  // an optional fourth field with context tag 0x80.
  const std::string fields = str("cn=a,o=sample") + str("cn=b") + tlv(0x01, "\xff");
  struct Case {
    const char* name;
    std::string request;
    // In the last row the extra element lies behind the end of the request, so it is not a fourth
    // field and the rename must go ahead.
    int reached;  // calls of the database's modrdn
  } cases[] = {
      {"new superior", tlv(0x6c, fields + tlv(0x80, "o=other")), 0},
      {"version-3.0 form", tlv(0x30, fields + tlv(0x80, "o=other")), 0},
      {"no new superior, something after the request", tlv(0x6c, fields) + tlv(0x80, "x"), 1},
  };
  for (const Case& c : cases) {
    calls = Calls();
    std::string log = run(do_modrdn, c.request, "", LOG_TRACE);
    EXPECT_EQ(calls.count, c.reached) << c.name;
    bool refused =
        log.find("send_ldap_result 53::moving entries is not supported\n") != std::string::npos;
    // Checks both directions: a request that is held back must be answered with 53, and one that
    // reaches the database must not be refused as well.
    EXPECT_EQ(refused, c.reached == 0) << c.name << "\n" << log;
  }
  // Only the rename that was carried out is recorded.
  EXPECT_EQ(replog(),
            "time: 870000000\ndn: cn=a,o=sample\nchangetype: modrdn\nnewrdn: cn=b\n"
            "deleteoldrdn: 1\n\n");
}

TEST_F(HandlersTest, FailedUpdatesWriteNoRecord) {
  log_to_file();
  // The fakes now report failure. They still count the calls, so the total of 4 below shows that
  // the missing record comes from the failure and not from a request refused earlier.
  calls.rc = -1;
  run(do_add, add_request("cn=a,o=sample", {{"cn", {"a"}}}));
  run(do_delete, delete_request("cn=a,o=sample"));
  run(do_modify, modify_request("cn=a,o=sample", {{0, "cn", {"b"}}}));
  run(do_modrdn, modrdn_request("cn=a,o=sample", "cn=b", 1));
  EXPECT_EQ(calls.count, 4);
  struct stat st;
  // Asks for the absence of the file itself, because read_file cannot tell a missing file from an
  // empty one.
  EXPECT_NE(stat((dir + "/replog").c_str(), &st), 0);
}

TEST_F(HandlersTest, StatisticsAndArgumentLines) {
  std::string log =
      run(do_add, add_request("CN=A, o=sample", {{"cn", {"A"}}}), "", LOG_STATS | LOG_ARGS);
  // The log shows the normalised DN, although the database receives the DN of an add as sent. The
  // argument line comes before the statistics line.
  EXPECT_EQ(log, "    do_add: dn (CN=A,o=sample)\nconn=3 op=4 ADD dn=\"CN=A,o=sample\"\n");
  log = run(do_delete, delete_request("CN=A, o=sample"), "", LOG_STATS | LOG_ARGS);
  EXPECT_EQ(log, "do_delete: dn (CN=A,o=sample)\nconn=3 op=4 DEL dn=\"CN=A,o=sample\"\n");
  // The types are logged in canonical form: "CN" appears as cn, and "surname" becomes sn, the same
  // type as the item before it.
  log = run(
      do_modify,
      modify_request("CN=A, o=sample", {{0, "CN", {"b"}}, {1, "sn", {}}, {2, "surname", {"c"}}}),
      "", LOG_STATS | LOG_ARGS);
  EXPECT_EQ(
      log,
      "do_modify: dn (CN=A,o=sample)\nmodifications:\n\tadd: cn\n\tdelete: sn\n\treplace: sn\n"
      "conn=3 op=4 MOD dn=\"CN=A,o=sample\"\n");
  log = run(do_modrdn, modrdn_request("CN=A, o=sample", "cn=b", 1), "", LOG_STATS | LOG_ARGS);
  EXPECT_EQ(log,
            "do_modrdn: dn (CN=A,o=sample) newrdn (cn=b) deloldrdn (1)\n"
            "conn=3 op=4 MODRDN dn=\"CN=A,o=sample\"\n");
  // Compare logs the type as received but the value in canonical form. No syntax is configured for
  // CN, so the value is folded and ab appears as AB.
  log = run(do_compare, compare_request("CN=A, o=sample", "CN", "ab"), "", LOG_STATS | LOG_ARGS);
  EXPECT_EQ(log,
            "do_compare: dn (CN=A,o=sample) attr (CN) value (AB)\n"
            "conn=3 op=4 CMP dn=\"CN=A,o=sample\" attr=\"CN\"\n");
  // An add with an empty attribute list is accepted. A refusal would also have traced a
  // send_ldap_result line, which the exact match rules out.
  log = run(do_add, add_request("o=sample", {}), "", LOG_TRACE);
  EXPECT_EQ(log, "do_add\n");
}

TEST_F(HandlersTest, ComparedPasswordsStayOutOfTheLogAndKeepTheirCase) {
  std::string log =
      run(do_compare, compare_request("cn=a,o=sample", "userPassword", "s3cret"), "", LOG_ARGS);
  EXPECT_EQ(log, "do_compare: dn (cn=a,o=sample) attr (userPassword) value (***)\n");
  // Handed over as sent, not case-folded: the database verifies it against a hash.
  EXPECT_EQ(calls.ava.value, "s3cret");
}

TEST_F(HandlersTest, CompareValueIsCanonicalisedBySyntaxOfItsType) {
  // Gives the type the telephone syntax, under which spaces and hyphens do not count: "555-12 12"
  // becomes "5551212".
  parse_attribute_line("test", 0, std::vector<std::string>{"telephoneNumber", "tel"});
  run(do_compare, compare_request("cn=a, o=sample", "telephoneNumber", "555-12 12"));
  EXPECT_EQ(calls.dn, "cn=a,o=sample");
  EXPECT_EQ(calls.ava.type, "telephoneNumber");  // the type stays as received
  EXPECT_EQ(calls.ava.value, "5551212");
}

TEST_F(HandlersTest, RefusedRequestsNeverReachADatabase) {
  // Sends the four updates. Compare is left out because replicas and read-only databases treat it
  // differently, so each step below sends it separately.
  auto all_requests = [&](const std::string& dn, const std::string& requester) {
    run(do_add, add_request(dn, {{"cn", {"a"}}}), requester);
    run(do_delete, delete_request(dn), requester);
    run(do_modify, modify_request(dn, {{0, "cn", {"a"}}}), requester);
    run(do_modrdn, modrdn_request(dn, "cn=b", 0), requester);
  };
  // No database holds the DN.
  all_requests("cn=a,o=elsewhere", "");
  run(do_compare, compare_request("cn=a,o=elsewhere", "cn", "a"));
  EXPECT_EQ(calls.count, 0);
  // The database lacks the operations.
  Backend saved = *be;
  // An operation left null is one the database does not offer; the handler has to notice that
  // before calling through it.
  be->add = nullptr;
  be->del = nullptr;
  be->modify = nullptr;
  be->modrdn = nullptr;
  be->compare = nullptr;
  all_requests("cn=a,o=sample", "");
  run(do_compare, compare_request("cn=a,o=sample", "cn", "a"));
  EXPECT_EQ(calls.count, 0);
  *be = saved;
  // A replica takes updates only from its update DN (compared ignoring case); compare
  // is served to anyone.
  be->update_dn = "cn=updater,o=sample";
  all_requests("cn=a,o=sample", "");
  // On a replica no other DN will do, so the manager is turned away like an anonymous client.
  all_requests("cn=a,o=sample", "cn=manager,o=sample");
  EXPECT_EQ(calls.count, 0);
  run(do_compare, compare_request("cn=a,o=sample", "cn", "a"), "cn=someone");
  EXPECT_EQ(calls.count, 1);
  all_requests("cn=a,o=sample", "CN=Updater,O=Sample");
  // The one compare from before plus the four updates now accepted make 5.
  EXPECT_EQ(calls.count, 5);
  // A read-only database refuses every update, even from its root DN, with
  // unwillingToPerform; compare is still served.
  be->update_dn.reset();
  be->read_only = 1;
  calls = Calls();
  for (const std::string& request :
       {add_request("cn=a,o=sample", {{"cn", {"a"}}}), delete_request("cn=a,o=sample"),
        modify_request("cn=a,o=sample", {{0, "cn", {"a"}}}),
        modrdn_request("cn=a,o=sample", "cn=b", 0)}) {
    // The first octet of a request is its tag, which picks the handler that belongs to it.
    Handler h = request[0] == '\x68'   ? do_add
                : request[0] == '\x4a' ? do_delete
                : request[0] == '\x66' ? do_modify
                                       : do_modrdn;
    EXPECT_NE(run(h, request, "cn=manager,o=sample", LOG_STATS).find("RESULT err=53 "),
              std::string::npos);
  }
  EXPECT_EQ(calls.count, 0);
  run(do_compare, compare_request("cn=a,o=sample", "cn", "a"));
  EXPECT_EQ(calls.count, 1);
}

TEST_F(HandlersTest, LastmodAttributesOnAdd) {
  global_lastmod = 1;
  be->root_dn = "cn=manager,o=sample";  // the one requester who may send them
  // The client's createTimestamp and CreatorsName are dropped, whatever the case of their names,
  // and the server's own pair is put after the remaining attributes.
  run(do_add,
      add_request("cn=a,o=sample",
                  {{"createTimestamp", {"1"}}, {"cn", {"a"}}, {"CreatorsName", {"x"}}}),
      "cn=manager,o=sample");
  EXPECT_EQ(calls.entry_text,
            "dn: cn=a,o=sample\ncn: a\ncreatorsname: cn=manager,o=sample\n"
            "createtimestamp: 970727104000Z\n");
  // An anonymous requester has an empty DN, which is stored as the word NULLDN.
  run(do_add, add_request("cn=b,o=sample", {{"cn", {"b"}}}));
  EXPECT_EQ(calls.entry_text,
            "dn: cn=b,o=sample\ncn: b\ncreatorsname: NULLDN\ncreatetimestamp: 970727104000Z\n");
}

TEST_F(HandlersTest, LastmodItemsLeadTheModifyList) {
  global_lastmod = 1;
  be->root_dn = "cn=manager,o=sample";
  run(do_modify,
      modify_request(
          "cn=a,o=sample",
          {{0, "description", {"d"}}, {2, "modifiersName", {"me"}}, {2, "ModifyTimestamp", {"0"}}}),
      "cn=manager,o=sample");
  // Three items came in and three go out, but not the same ones: the client's two stamps are
  // removed and the server's two are put in front of the description.
  ASSERT_EQ(calls.mods.size(), 3u);
  EXPECT_EQ(calls.mods[0].type, "modifytimestamp");
  EXPECT_EQ(calls.mods[0].op, MOD_REPLACE);
  EXPECT_EQ(calls.mods[0].values, ValueArray{"970727104000Z"});
  // The flag is what tells the database which items come from the server and which the client
  // asked for.
  EXPECT_TRUE(calls.mods[0].server_added);
  EXPECT_EQ(calls.mods[1].type, "modifiersname");
  EXPECT_EQ(calls.mods[1].values, ValueArray{"cn=manager,o=sample"});
  EXPECT_TRUE(calls.mods[1].server_added);
  EXPECT_EQ(calls.mods[2].type, "description");
  EXPECT_FALSE(calls.mods[2].server_added);
}

TEST_F(HandlersTest, WhenLastmodApplies) {
  struct Case {
    // Both settings take 1 for on, -1 for off and 0 for not set. The database's own setting wins
    // when it is set: global -1 with own 1 stamps, global 1 with own -1 does not. A replica does
    // not stamp in either of its rows, even with both at 1.
    int global;
    int own;
    bool replica;
    bool expected;
  } cases[] = {
      {0, 0, false, false}, {1, 0, false, true}, {-1, 0, false, false}, {1, -1, false, false},
      {-1, 1, false, true}, {0, 1, false, true}, {1, 1, true, false},   {1, 0, true, false},
  };
  for (const Case& c : cases) {
    global_lastmod = c.global;
    be->lastmod = c.own;
    if (c.replica)
      be->update_dn = "cn=updater";
    else
      be->update_dn.reset();
    // A replica accepts updates from its update DN alone. With another requester the modify would
    // be refused and the list would stay empty instead of holding one item.
    std::string requester = c.replica ? "cn=updater" : "";
    calls = Calls();
    run(do_modify, modify_request("cn=a,o=sample", {{0, "cn", {"b"}}}), requester);
    // Two stamps and the client's item make 3; without stamping the client's item stands alone.
    EXPECT_EQ(calls.mods.size(), c.expected ? 3u : 1u)
        << c.global << " " << c.own << " " << c.replica;
    run(do_add, add_request("cn=a,o=sample", {{"cn", {"b"}}}), requester);
    EXPECT_EQ(calls.entry_text.find("creatorsname") != std::string::npos, c.expected);
  }
}

TEST_F(HandlersTest, ClearPasswordsAreStoredHashed) {
  log_to_file();
  run(do_add, add_request("cn=a,o=sample",
                          {{"cn", {"a"}},
                           {"userPassword", {"s3cret", "{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M="}}}));
  // The stored text is parsed back into an entry, so the passwords are checked as they would be
  // read from storage.
  std::unique_ptr<Entry> stored = str2entry(calls.entry_text);
  ASSERT_NE(stored, nullptr);
  const Attribute* pw = attr_lookup(stored->attrs.get(), "userpassword");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(pw->values.size(), 2u);
  EXPECT_EQ(pw->values[0].rfind("{SSHA512}", 0), 0u);
  // The scheme is salted, so the stored text differs from run to run. The test checks the prefix
  // and then verifies the password instead of comparing strings.
  EXPECT_TRUE(password_verify(pw->values[0], "s3cret"));
  EXPECT_EQ(pw->values[1], "{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=");  // already hashed: kept

  // Replace and add carry new passwords and are hashed. The delete must keep its value as sent,
  // since a freshly salted hash would equal no stored value.
  run(do_modify, modify_request("cn=a,o=sample", {{2, "userpassword", {"n3w"}},
                                                  {0, "userPassword", {"other"}},
                                                  {1, "userpassword", {"old"}}}));
  ASSERT_EQ(calls.mods.size(), 3u);
  EXPECT_TRUE(password_verify((*calls.mods[0].values)[0], "n3w"));
  EXPECT_TRUE(password_verify((*calls.mods[1].values)[0], "other"));
  EXPECT_EQ((*calls.mods[2].values)[0], "old");  // a delete names the value to remove

  // The clear texts given on add and replace never reach the replication log.
  std::string log = replog();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("n3w"), std::string::npos);
  EXPECT_EQ(log.find("other"), std::string::npos);
  // Makes the three searches above meaningful: the passwords were recorded, in hashed form, and
  // not simply left out.
  EXPECT_NE(log.find("userpassword: {SSHA512}"), std::string::npos);
}

TEST(LastmodHelpers, AddLastmodsReplacesTheClientsItemsWherheverTheyStand) {
  // This test does not use the fixture, so it has to set the zone and the clock itself.
  setenv("TZ", "UTC", 1);
  tzset();
  current_time = 870000000;
  std::vector<Modification> mods(3);
  mods[0].type = "modifiersname";
  mods[1].type = "cn";
  mods[1].values = ValueArray{"x"};
  mods[2].type = "ModifyTimeStamp";
  // The operation's DN is left empty, so the modifier is written as NULLDN.
  Operation op;
  std::string log = capture_log(LOG_TRACE, [&] { add_lastmods(&op, &mods); });
  EXPECT_EQ(log, "add_lastmods\n");
  // The client's stamps at positions 0 and 2 are both removed and the server's two put in front,
  // which leaves 3 items with cn last. Removal must also work at both ends of the list and with
  // "ModifyTimeStamp" in mixed case.
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].type, "modifytimestamp");
  EXPECT_EQ(mods[0].values, ValueArray{"970727104000Z"});
  EXPECT_EQ(mods[1].type, "modifiersname");
  EXPECT_EQ(mods[1].values, ValueArray{"NULLDN"});
  EXPECT_EQ(mods[2].type, "cn");
}

}  // namespace
}  // namespace quarvel
