// Tests of paged and sorted searches of the ldbm database: page boundaries and the
// resume state, the per-page and whole-search limits, sort orders, and the sort bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_search.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "filter/str2filter.h"
#include "model/result_codes.h"

namespace quarvel {
namespace {

// Records the cn of each entry sent and the code of the result that ends the search.
class SearchRecorder : public Responder {
 public:
  const Requester& requester() const override {
    requester_ = Requester{dn, "127.0.0.1", "", 1};
    return requester_;
  }
  int ldap_version() const override { return 3; }
  time_t request_time() const override { return 0; }
  bool abandoned() const override { return false; }
  void send_result(int err, const char*, const char*) override { code = err; }
  void send_search_result(int err, const char*, const char*, int) override { code = err; }
  int send_entry(Backend*, Entry* e, const std::vector<std::string>*, int) override {
    const std::optional<AttrRef> cn = entry_find_attr(*e, "cn");
    cns.push_back(cn ? std::string(cn->values[0]) : e->dn);
    return 0;
  }
  int send_reference(const ValueArray&) override { return 0; }

  std::string dn;
  std::vector<std::string> cns;
  int code = -1;

 private:
  mutable Requester requester_;
};

class PagedSearchTest : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), 0);
    // sn: e0 "b", e1 "a", e2 none, e3 "C", e4 "b", e5 "a" and "z", e6 .. e9 "q".
    const char* sn[] = {"b", "a", nullptr, "C", "b", "a", "q", "q", "q", "q"};
    for (int i = 0; i < 10; ++i) {
      Attrs attrs = {{"objectclass", {"person"}}, {"cn", {"e" + std::to_string(i)}}};
      if (sn[i] != nullptr) attrs.push_back({"sn", {sn[i]}});
      if (i == 5) attrs.back().second.push_back("z");
      ASSERT_EQ(add("cn=e" + std::to_string(i) + ",o=org", attrs), 0);
    }
    be_.time_limit = -1;
    filter_ = str2filter("(objectclass=PERSON)");  // values in the canonical form
    ASSERT_NE(filter_, nullptr);
  }

  // Runs one page (or an unpaged search) as the requester; returns the cns sent.
  std::vector<std::string> run(SearchPaging* paging, int size_limit = 0,
                               const std::string& who = "cn=e0,o=org") {
    SearchRecorder reply;
    reply.dn = who;
    SearchRequest request;
    request.base = "o=org";
    request.scope = SCOPE_SUBTREE;
    request.size_limit = size_limit;
    request.filter = filter_.get();
    request.requester = reply.requester();
    request.paging = paging;
    ldbm_search(&be_, reply, request);
    code_ = reply.code;
    return reply.cns;
  }

  using Names = std::vector<std::string>;
  std::unique_ptr<Filter> filter_;
  int code_ = -1;
};

TEST_F(PagedSearchTest, PagesResumeWhereTheLastStoppedAndTheLastHoldsNoState) {
  be_.size_limit = 500;
  SearchPaging paging;
  paging.page_size = 4;
  EXPECT_EQ(run(&paging), (Names{"e0", "e1", "e2", "e3"}));
  EXPECT_EQ(code_, LDAP_SUCCESS);
  ASSERT_NE(paging.state, nullptr);
  EXPECT_GT(paging.state->memory_size(), 0u);
  EXPECT_EQ(run(&paging), (Names{"e4", "e5", "e6", "e7"}));
  ASSERT_NE(paging.state, nullptr);
  // The last page ends exactly at the last entry: nothing more is kept.
  EXPECT_EQ(run(&paging), (Names{"e8", "e9"}));
  EXPECT_EQ(code_, LDAP_SUCCESS);
  EXPECT_EQ(paging.state, nullptr);
  EXPECT_EQ(paging.returned, 10);

  // A page that is filled by the last match holds no state either.
  SearchPaging exact;
  exact.page_size = 5;
  run(&exact);
  ASSERT_NE(exact.state, nullptr);
  EXPECT_EQ(run(&exact).size(), 5u);
  EXPECT_EQ(exact.state, nullptr);
}

TEST_F(PagedSearchTest, TheDatabaseSizeLimitAppliesToEachPageAndTheTotalToTheWhole) {
  be_.size_limit = 3;
  SearchPaging paging;
  paging.page_size = 100;
  Names all;
  for (int page = 0; page < 10; ++page) {
    Names got = run(&paging);
    EXPECT_LE(got.size(), 3u);
    all.insert(all.end(), got.begin(), got.end());
    ASSERT_EQ(code_, LDAP_SUCCESS);
    if (paging.state == nullptr) break;
  }
  EXPECT_EQ(all.size(), 10u);
  // Not paged: the size limit ends the search.
  EXPECT_EQ(run(nullptr).size(), 3u);
  EXPECT_EQ(code_, LDAP_SIZELIMIT_EXCEEDED);

  SearchPaging bounded;
  bounded.page_size = 4;
  bounded.total_limit = 6;
  be_.size_limit = 500;
  EXPECT_EQ(run(&bounded).size(), 4u);
  EXPECT_EQ(run(&bounded).size(), 2u);
  EXPECT_EQ(code_, LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(bounded.state, nullptr);

  // A size limit of 0 lets no entry through, paged or not.
  be_.size_limit = 0;
  SearchPaging none;
  none.page_size = 4;
  EXPECT_TRUE(run(&none).empty());
  EXPECT_EQ(code_, LDAP_SIZELIMIT_EXCEEDED);
}

TEST_F(PagedSearchTest, SortOrders) {
  be_.size_limit = 500;
  struct Case {
    const char* name;
    std::vector<SortKey> keys;
    Names want;
  } cases[] = {
      // The least value of each entry forward (e5 has "a" and "z"); case ignored; an
      // entry without the attribute last; equal keys in id order.
      {"sn", {{"sn", false}}, {"e1", "e5", "e0", "e4", "e3", "e6", "e7", "e8", "e9", "e2"}},
      // Reverse: the greatest value of each entry, and the entry without one first.
      {"sn reverse", {{"sn", true}}, {"e2", "e5", "e6", "e7", "e8", "e9", "e3", "e0", "e4", "e1"}},
      {"sn, cn reverse",
       {{"sn", false}, {"cn", true}},
       {"e5", "e1", "e4", "e0", "e3", "e9", "e8", "e7", "e6", "e2"}},
  };
  for (const Case& c : cases) {
    SearchPaging paging;
    paging.sort = c.keys;
    EXPECT_EQ(run(&paging), c.want) << c.name;
    EXPECT_EQ(code_, LDAP_SUCCESS) << c.name;
    EXPECT_EQ(paging.sort_result, LDAP_SUCCESS) << c.name;
    EXPECT_EQ(paging.total_estimate, 10) << c.name;
  }
  // Sorted and paged: the pages follow the sorted order.
  SearchPaging paging;
  paging.sort = {{"sn", false}};
  paging.page_size = 6;
  Names all = run(&paging);
  EXPECT_EQ(all.size(), 6u);
  ASSERT_NE(paging.state, nullptr);
  Names rest = run(&paging);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, cases[0].want);
  EXPECT_EQ(paging.state, nullptr);
}

TEST_F(PagedSearchTest, TimesSortByTheInstantTheyName) {
  be_.size_limit = 500;
  // The stored two-digit form (1999, 2027), the four-digit form (2026) and a value that
  // names no time, which sorts after the times.
  const char* times[] = {"270101000000Z", "991231235959Z", "not a time", "20260101000000Z"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(add("cn=t" + std::to_string(i) + ",o=org", {{"objectclass", {"device"}},
                                                          {"cn", {"t" + std::to_string(i)}},
                                                          {"modifytimestamp", {times[i]}}}),
              0);
  }
  filter_ = str2filter("(objectclass=DEVICE)");
  SearchPaging forward;
  forward.sort = {{"modifytimestamp", false}};
  EXPECT_EQ(run(&forward), (Names{"t1", "t3", "t0", "t2"}));
  SearchPaging reverse;
  reverse.sort = {{"modifytimestamp", true}};
  EXPECT_EQ(run(&reverse), (Names{"t2", "t0", "t3", "t1"}));
}

TEST_F(PagedSearchTest, PastTheSortBoundACriticalSortFailsAndAnotherGoesUnsorted) {
  be_.size_limit = 500;
  SearchPaging critical;
  critical.sort = {{"sn", false}};
  critical.sort_critical = true;
  critical.sort_max_entries = 9;
  EXPECT_TRUE(run(&critical).empty());
  EXPECT_EQ(code_, LDAP_ADMINLIMIT_EXCEEDED);
  EXPECT_EQ(critical.sort_result, LDAP_ADMINLIMIT_EXCEEDED);

  SearchPaging lenient;
  lenient.sort = {{"sn", false}};
  lenient.sort_max_entries = 9;
  EXPECT_EQ(run(&lenient), (Names{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(code_, LDAP_SUCCESS);
  EXPECT_EQ(lenient.sort_result, LDAP_ADMINLIMIT_EXCEEDED);

  // Paged, the pages after the first do not sort what is left: id order throughout.
  SearchPaging pages;
  pages.sort = {{"sn", false}};
  pages.sort_max_entries = 9;
  pages.page_size = 4;
  Names all = run(&pages);
  for (int i = 0; i < 3 && pages.state != nullptr; ++i) {
    Names more = run(&pages);
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all, (Names{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(pages.state, nullptr);

  SearchPaging fits;
  fits.sort = {{"cn", true}};
  fits.sort_critical = true;
  fits.sort_max_entries = 10;
  EXPECT_EQ(run(&fits).front(), "e9");
  EXPECT_EQ(code_, LDAP_SUCCESS);
}

TEST_F(PagedSearchTest, SortKeysComeOnlyFromValuesTheRequesterMaySearch) {
  be_.size_limit = 500;
  access_line("access to attrs=sn by * none");
  access_line("access to * by * read");
  SearchPaging paging;
  paging.sort = {{"sn", false}};
  // Without search access to sn every entry sorts alike: id order.
  EXPECT_EQ(run(&paging), (Names{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
}

}  // namespace
}  // namespace quarvel
