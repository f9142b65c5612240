// Fuzz target of the replication log's records: whatever bytes a request carries, the
// record the server writes for it reads back, in the feeder, as exactly the change
// that was made, and as one record only.
//
// Input: one byte choosing the change (add, delete, modify, modify RDN), its flag and
// (bit 3) a move, then NUL-separated pieces: the DN, then for modify RDN the new RDN
// and, for a move, the new superior, then type and
// value pairs (add: attributes; modify: the pair's first byte of type chooses the
// item's operation). The record is written between two fixed records, and the three
// are split and read back as the feeder reads a log.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "backend/replog.h"
#include "fuzz_support.h"
#include "model/attr.h"
#include "model/attr_desc.h"
#include "model/entry.h"

using namespace quarvel;

namespace {

[[noreturn]] void fail(const char* what, const std::string& log) {
  fprintf(stderr, "replication record does not read back as the change: %s\nlog:\n%s\n", what,
          fuzz::printable(log).c_str());
  abort();
}

const std::string kBefore = "replica: r1\ntime: 1\ndn: cn=before\nchangetype: delete\n\n";
const std::string kAfter = "replica: r1\ntime: 3\ndn: cn=after\nchangetype: delete\n\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  if (size < 1) return 0;
  const int kind = data[0] & 3;
  const bool flag = (data[0] & 4) != 0;
  const bool move = (data[0] & 8) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = fuzz::split(input, '\0', 33);
  const std::string dn(pieces[0]);
  size_t next = 1;
  std::string new_rdn;
  if (kind == 3 && next < pieces.size()) new_rdn = pieces[next++];
  std::optional<std::string> new_superior;
  if (kind == 3 && move) new_superior = next < pieces.size() ? std::string(pieces[next++]) : "";

  std::string lines;
  Entry entry;
  std::vector<Modification> mods;
  bool representable = !dn.empty();
  switch (kind) {
    case 0: {
      entry.dn = dn;
      for (size_t i = next; i + 1 < pieces.size(); i += 2) {
        std::string type(pieces[i]);
        // The handlers refuse types that cannot be stored and empty values.
        if (!attr_type_storable(type) || pieces[i + 1].empty()) continue;
        attr_merge(&entry, type, {std::string(pieces[i + 1])});
      }
      if (entry.attrs == nullptr || dn.find('\0') != std::string::npos) return 0;
      lines = replog_add_lines(entry);
      break;
    }
    case 1:
      lines = replog_delete_lines();
      break;
    case 2:
      for (size_t i = next; i + 1 < pieces.size(); i += 2) {
        if (pieces[i].empty()) continue;
        Modification m;
        m.op = static_cast<unsigned char>(pieces[i][0]) % 3;
        m.type = std::string(pieces[i].substr(1));
        if (!attr_type_storable(m.type)) continue;
        if (!pieces[i + 1].empty()) m.values = ValueArray{std::string(pieces[i + 1])};
        if (m.op != MOD_DELETE && !m.values) continue;  // refused by the handler
        mods.push_back(std::move(m));
      }
      if (mods.empty()) return 0;
      lines = replog_modify_lines(mods);
      break;
    default:
      lines = replog_modrdn_lines(new_rdn, flag ? 1 : 0, new_superior ? &*new_superior : nullptr);
      representable =
          representable && !new_rdn.empty() && (!new_superior || !new_superior->empty());
      break;
  }

  std::string why;
  const int check = replog_check_change(dn, lines, &why);
  const std::string log = kBefore + replog_record_text({"r1"}, 2, dn, lines) + kAfter;
  std::vector<size_t> ends = replog_record_ends(log);
  if (ends.size() != 3 || ends[0] != kBefore.size() || ends[2] != log.size()) {
    fail("not three records", log);
  }
  ReplogRecord rec;
  const std::string middle = log.substr(ends[0], ends[1] - ends[0] - 1);
  const bool parsed = replog_parse_record(middle, &rec, &why) == 0;
  // The server refuses exactly what does not read back (or would not fit one request).
  if (parsed != (check == 0) && why.find("too large") == std::string::npos) {
    fail(parsed ? "refused although it reads back" : "accepted although it does not read back",
         log);
  }
  if (!parsed) {
    if (representable) fail(("unreadable: " + why).c_str(), log);
    return 0;
  }
  if (rec.dn != dn || rec.time != 2 || rec.replicas != std::vector<std::string>{"r1"}) {
    fail("header", log);
  }
  switch (kind) {
    case 0: {
      size_t i = 0;
      for (const Attribute* a = entry.attrs.get(); a != nullptr; a = a->next.get(), ++i) {
        if (i >= rec.attrs.size() || rec.attrs[i].first != a->type ||
            rec.attrs[i].second != a->values) {
          fail("add attributes", log);
        }
      }
      if (i != rec.attrs.size()) fail("add attributes", log);
      break;
    }
    case 1:
      if (rec.changetype != "delete") fail("delete", log);
      break;
    case 2:
      if (rec.changetype != "modify" || rec.mods.size() != mods.size()) fail("modify", log);
      for (size_t i = 0; i < mods.size(); ++i) {
        if (rec.mods[i].op != mods[i].op || rec.mods[i].type != mods[i].type ||
            rec.mods[i].values != mods[i].values) {
          fail("modify item", log);
        }
      }
      break;
    default:
      if (rec.changetype != "modrdn" || rec.new_rdn != new_rdn || rec.delete_old_rdn != flag ||
          rec.new_superior != new_superior) {
        fail("modrdn", log);
      }
      break;
  }
  for (size_t k : {size_t{0}, size_t{2}}) {
    size_t from = k == 0 ? 0 : ends[1];
    ReplogRecord other;
    if (replog_parse_record(log.substr(from, ends[k] - from - 1), &other) != 0 ||
        other.dn != (k == 0 ? "cn=before" : "cn=after")) {
      fail("a neighbouring record changed", log);
    }
  }
  return 0;
}
