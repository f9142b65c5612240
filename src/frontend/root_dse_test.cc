// Tests of the root entry: the naming contexts of every database in table order and
// the fixed attributes.
#include "frontend/root_dse.h"

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "model/attr.h"
#include "model/entry.h"

namespace quarvel {
namespace {

TEST(RootDseTest, ListsEverySuffixAndTheVersions) {
  backend_table.clear();
  backend_table.emplace_back().suffixes = {"o=a", "o=b"};
  backend_table.emplace_back();  // a definition without suffixes adds nothing
  backend_table.emplace_back().suffixes = {"o=c"};
  std::unique_ptr<Entry> e = root_dse_build();
  backend_table.clear();

  EXPECT_EQ(e->dn, "");
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Attribute* a = e->attrs.get(); a != nullptr; a = a->next.get()) {
    got.emplace_back(a->type, std::vector<std::string>(a->values.begin(), a->values.end()));
  }
  using Values = std::vector<std::string>;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Values>>{
                     {"objectclass", {"top"}},
                     {"namingcontexts", {"o=a", "o=b", "o=c"}},
                     {"supportedldapversion", {"2", "3"}},
                     {"supportedcontrol", {"1.2.840.113556.1.4.319", "1.2.840.113556.1.4.473"}},
                     {"vendorname", {"quarvel"}},
                     {"vendorversion", {"Kovara quarvel 3.4"}},
                 }));
}

}  // namespace
}  // namespace quarvel
