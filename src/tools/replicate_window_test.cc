// Tests of the order rules of the changes in flight to one replica.
#include "tools/replicate_window.h"

#include <gtest/gtest.h>

#include "backend/replog.h"

namespace quarvel {
namespace {

ReplogRecord change(const char* changetype, const char* dn, const char* new_rdn = "",
                    const char* new_superior = nullptr) {
  ReplogRecord rec;
  rec.changetype = changetype;
  rec.dn = dn;
  rec.new_rdn = new_rdn;
  if (new_superior != nullptr) rec.new_superior = new_superior;
  return rec;
}

TEST(ReplicateWindow, ChangesWaitOnlyForThoseThatTouchWhatTheyTouch) {
  struct Case {
    ReplogRecord earlier;
    ReplogRecord later;
    bool conflict;
  } cases[] = {
      // The same entry, in whatever form its DN was written.
      {change("modify", "cn=a,o=t"), change("modify", "CN=A, O=T"), true},
      // Siblings, and entries in different places, go side by side.
      {change("modify", "cn=a,o=t"), change("modify", "cn=b,o=t"), false},
      {change("add", "cn=a,o=t"), change("modify", "cn=b,o=t"), false},
      // Adds among themselves, so that a replica numbers its entries as the master did.
      {change("add", "cn=a,o=t"), change("add", "cn=b,o=t"), true},
      {change("add", "cn=a,o=t"), change("add", "cn=b,ou=x,o=t"), true},
      {change("delete", "cn=a,o=t"), change("add", "cn=b,o=t"), false},
      {change("modify", "cn=x,ou=p,o=t"), change("modify", "o=t"), false},
      // An entry and its parent.
      {change("add", "ou=p,o=t"), change("add", "cn=x,ou=p,o=t"), true},
      {change("add", "cn=x,ou=p,o=t"), change("delete", "ou=p,o=t"), true},
      {change("modify", "ou=p,o=t"), change("modify", "cn=x,ou=p,o=t"), true},
      // What a delete or a rename takes away, below it too.
      {change("delete", "ou=p,o=t"), change("add", "cn=y,cn=x,ou=p,o=t"), true},
      {change("modrdn", "ou=p,o=t", "ou=q"), change("modify", "cn=y,cn=x,ou=p,o=t"), true},
      // A rename's new name, and the new parent of a move.
      {change("modrdn", "cn=a,o=t", "cn=b"), change("add", "cn=b,o=t"), true},
      {change("modrdn", "cn=a,o=t", "cn=b"), change("modify", "cn=z,cn=b,o=t"), true},
      {change("modrdn", "cn=a,o=t", "cn=b", "ou=n,o=t"), change("delete", "ou=n,o=t"), true},
      {change("modrdn", "cn=a,o=t", "cn=b", "ou=n,o=t"), change("add", "cn=b,ou=n,o=t"), true},
      {change("modrdn", "cn=a,o=t", "cn=b", "ou=n,o=t"), change("add", "cn=b,o=t"), false},
  };
  for (const Case& c : cases) {
    ChangeScope a = change_scope(c.earlier);
    ChangeScope b = change_scope(c.later);
    EXPECT_EQ(changes_conflict(a, b), c.conflict)
        << c.earlier.changetype << " " << c.earlier.dn << " / " << c.later.changetype << " "
        << c.later.dn;
    EXPECT_EQ(changes_conflict(b, a), c.conflict) << "the rule is symmetric";
  }
}

}  // namespace
}  // namespace quarvel
