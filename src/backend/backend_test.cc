// Tests of the backend table: making definitions, choosing one by DN suffix, the
// root DN checks, and running every definition's close and unbind operations.
#include "backend/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/settings.h"
#include "platform/test_text.h"

namespace quarvel {
namespace {

class BackendTable : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    backend_table.clear();
    settings_reset_defaults();
  }
  // A definition of no type serving the suffixes.
  static Backend* add(std::vector<std::string> suffixes) {
    Backend& be = backend_table.emplace_back();
    be.suffixes = std::move(suffixes);
    return &be;
  }
  static int selected(const std::string& dn) {
    Backend* be = backend_select(dn);
    for (int i = 0; i < backend_count(); ++i) {
      if (&backend_table[i] == be) return i;
    }
    return -1;
  }
};

TEST_F(BackendTable, SelectBySuffixAtAnRdnBoundary) {
  add({});                    // 0: no suffix, never selected
  add({"o=b", "ou=a,o=b"});   // 1
  add({"ou=a,o=b", "c=us"});  // 2: ou=a,o=b is shadowed by 1
  add({"o=x;c=de"});          // 3
  const std::pair<const char*, int> cases[] = {
      {"cn=x,ou=a,o=b", 1},                    // the first definition wins, not the longest suffix
      {"o=b", 1},                              // the base entry itself
      {"O=B", 1},                              // ignoring case
      {"cn=x,o=B", 1},      {"o=abc=us", -1},  // c=us matches characters, not an RDN
      {"cn=x+o=b", -1},                        // inside a multi-valued RDN
      {"cn=a\\,o=b", -1},                      // an escaped comma is part of the value
      {"cn=a\\\\,o=b", 1},                     // an escaped backslash before a real comma
      {"cn=\"q\";o=b", 1},                     // ";" kept after a quoted value
      {"l=x,c=us", 2},      {"xo=b", -1},     {"b", -1}, {"", -1}, {"cn=y,o=x;c=de", 3},
  };
  for (const auto& [dn, index] : cases) EXPECT_EQ(selected(dn), index) << dn;
}

TEST_F(BackendTable, EmptySuffixServesEveryDn) {
  add({"o=b"});
  add({""});
  EXPECT_EQ(selected("cn=x,o=b"), 0);
  EXPECT_EQ(selected("cn=x,o=c"), 1);
  EXPECT_EQ(selected(""), 1);
}

TEST_F(BackendTable, RootDnAndPassword) {
  Backend* be = add({"o=Example,c=US"});
  const std::string root = "CN=Manager,o=example,c=us";
  const std::string other = "cn=other,o=example,c=us";
  EXPECT_EQ(backend_has_suffix(be, "O=EXAMPLE,C=us"), 1);
  EXPECT_EQ(backend_has_suffix(be, "cn=x,o=Example,c=US"), 0);

  EXPECT_EQ(backend_is_root_dn(be, &root), 0);  // no root DN configured
  be->root_dn = "cn=manager,o=Example,c=US";
  EXPECT_EQ(backend_is_root_dn(be, &root), 1);
  EXPECT_EQ(backend_is_root_dn(be, &other), 0);
  EXPECT_EQ(backend_is_root_dn(be, nullptr), 0);

  // Without a root password nothing is accepted, not even an empty one.
  EXPECT_EQ(backend_check_root_password(be, &root, ""), 0);
  EXPECT_EQ(backend_check_root_password(be, &root, "secret"), 0);
  be->root_password = "Secret";
  EXPECT_EQ(backend_check_root_password(be, &root, "Secret"), 1);
  EXPECT_EQ(backend_check_root_password(be, &root, "secret"), 0);  // case counts
  EXPECT_EQ(backend_check_root_password(be, &other, "Secret"), 0);
  EXPECT_EQ(backend_check_root_password(be, nullptr, "Secret"), 0);
}

// A database type of the test's own: its slots and what it frees.
int fake_init(Backend* be) {
  be->private_data = new int(7);
  return 0;
}
int freed = 0;

TEST_F(BackendTable, NewDefinitionOfARegisteredType) {
  global_size_limit = 50;
  global_time_limit = 60;
  BackendType fake;
  fake.name = "fake";
  fake.fill = [](Backend* be) {
    be->init = fake_init;
    be->close = [](Backend*) { return 0; };
  };
  fake.free_private = [](Backend* be) {
    delete static_cast<int*>(be->private_data);
    ++freed;
  };
  backend_register_type(fake);
  Backend* be = backend_new("FAKE");
  EXPECT_EQ(be->type, "fake");  // the registered spelling
  EXPECT_EQ(be->size_limit, 50);
  EXPECT_EQ(be->time_limit, 60);
  ASSERT_NE(be->private_data, nullptr);  // the init operation ran
  EXPECT_EQ(*static_cast<int*>(be->private_data), 7);
  EXPECT_EQ(be->search, nullptr);

  // Records never move when more are made.
  for (int i = 0; i < 25; ++i) backend_new("fake");
  EXPECT_EQ(be, &backend_table[0]);
  EXPECT_EQ(backend_count(), 26);
  freed = 0;
  backend_table_clear();  // each definition's private data goes through its type
  EXPECT_EQ(freed, 26);
  EXPECT_EQ(backend_count(), 0);
}

TEST_F(BackendTable, UnknownTypeEndsTheProcess) {
  EXPECT_EXIT(backend_new("shell"), testing::ExitedWithCode(1),
              regex_literal("Unrecognized database type (shell)\n"));
}

std::vector<std::string> calls;

int record_close(Backend* be) {
  calls.push_back("close " + be->suffixes[0]);
  return 0;
}
int record_unbind(Backend* be, const Requester&) {
  calls.push_back("unbind " + be->suffixes[0]);
  return 0;
}

TEST_F(BackendTable, CloseAndUnbindRunInTableOrder) {
  add({"o=1"})->close = record_close;
  add({"o=2"});  // offers neither
  Backend* third = add({"o=3"});
  third->close = record_close;
  third->unbind = record_unbind;
  add({"o=4"})->unbind = record_unbind;
  calls.clear();
  backend_close_all();
  backend_unbind_all(Requester{});
  EXPECT_EQ(calls,
            (std::vector<std::string>{"close o=1", "close o=3", "unbind o=3", "unbind o=4"}));
}

TEST_F(BackendTable, OpenAllRunsEachTypesOpenInTableOrderUpToTheFirstFailure) {
  BackendType opens;
  opens.name = "opens";
  opens.fill = [](Backend*) {};
  opens.open = [](Backend* be, std::string* error) {
    calls.push_back("open " + be->suffixes[0]);
    if (be->suffixes[0] != "o=bad") return 0;
    *error = "cannot open o=bad";
    return -1;
  };
  backend_register_type(opens);
  for (const char* suffix : {"o=1", "o=2", "o=bad", "o=4"}) {
    backend_new("opens")->suffixes = {suffix};
  }
  add({"o=none"});  // of no registered type: nothing to open
  std::string error;
  calls.clear();
  EXPECT_NE(backend_open_all(&error), 0);
  EXPECT_EQ(error, "cannot open o=bad");
  EXPECT_EQ(calls, (std::vector<std::string>{"open o=1", "open o=2", "open o=bad"}));

  backend_table[2].suffixes = {"o=3"};
  calls.clear();
  error.clear();
  EXPECT_EQ(backend_open_all(&error), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(calls, (std::vector<std::string>{"open o=1", "open o=2", "open o=3", "open o=4"}));
}

}  // namespace
}  // namespace quarvel
