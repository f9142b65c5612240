// The regular-expression compiler and backtracking matcher.
#include "algo/regex.h"

#include <cstring>

#include "platform/debug_log.h"

namespace quarvel {

namespace {

constexpr int kMaxGroups = 10;  // group 0 is the whole match; 1 to 9 come from \( \)
constexpr size_t kBitmapSize = 16;

void class_add(uint8_t* bits, unsigned c) {
  bits[(c >> 3) & 15] |= static_cast<uint8_t>(1u << (c & 7));
}
bool class_has(const uint8_t* bits, unsigned char c) {
  return (bits[(c >> 3) & 15] >> (c & 7)) & 1;
}

// Letters, digits and the underscore; a byte from 128 up counts as the byte 128 below.
bool is_word_byte(unsigned char c) {
  c &= 0x7f;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The per-match state: the subject's start, where each group matched on the current
// path, and the work done so far.
struct MatchState {
  const unsigned char* subject;
  const unsigned char* group_start[kMaxGroups] = {};
  const unsigned char* group_end[kMaxGroups] = {};
  long steps = 0;
  bool gave_up = false;

  // Counts n steps; false once the limit is passed.
  bool spend(long n) {
    steps += n;
    if (steps > REGEX_STEP_LIMIT) gave_up = true;
    return !gave_up;
  }
};

// Matches the program from op at lp. Returns the position after the match, or null.
const unsigned char* match_here(MatchState& st, const unsigned char* lp, const uint8_t* op) {
  for (;;) {
    if (!st.spend(1)) return nullptr;
    switch (*op++) {
      case REGEX_END:
        return lp;
      case REGEX_CHAR:
        if (*lp == 0 || *lp != *op) return nullptr;
        ++lp;
        ++op;
        break;
      case REGEX_ANY:
        if (*lp == 0) return nullptr;
        ++lp;
        break;
      case REGEX_CLASS:
        // The end of the subject is never a member, not even of a negated class.
        if (*lp == 0 || !class_has(op, *lp)) return nullptr;
        ++lp;
        op += kBitmapSize;
        break;
      case REGEX_LINE_START:
        if (lp != st.subject) return nullptr;
        break;
      case REGEX_LINE_END:
        if (*lp != 0) return nullptr;
        break;
      case REGEX_GROUP_OPEN:
        st.group_start[*op++] = lp;
        break;
      case REGEX_GROUP_CLOSE:
        st.group_end[*op++] = lp;
        break;
      case REGEX_WORD_START:
        if ((lp != st.subject && is_word_byte(lp[-1])) || *lp == 0 || !is_word_byte(*lp))
          return nullptr;
        break;
      case REGEX_WORD_END:
        if (lp == st.subject || !is_word_byte(lp[-1]) || (*lp != 0 && is_word_byte(*lp)))
          return nullptr;
        break;
      case REGEX_BACKREF: {
        int n = *op++;
        const unsigned char* bp = st.group_start[n];
        const unsigned char* ep = st.group_end[n];
        if (bp == nullptr || ep == nullptr || ep < bp) break;  // not recorded: empty
        if (!st.spend(ep - bp)) return nullptr;
        for (; bp < ep; ++bp, ++lp)
          if (*lp != *bp) return nullptr;
        break;
      }
      case REGEX_CLOSURE: {
        const unsigned char* base = lp;
        size_t item_size;
        switch (*op) {
          case REGEX_ANY:
            lp += strlen(reinterpret_cast<const char*>(lp));
            item_size = 2;
            break;
          case REGEX_CHAR:
            while (*lp != 0 && *lp == op[1]) ++lp;
            item_size = 3;
            break;
          case REGEX_CLASS:
            while (*lp != 0 && class_has(op + 1, *lp)) ++lp;
            item_size = 2 + kBitmapSize;
            break;
          default:
            return nullptr;
        }
        if (!st.spend(lp - base)) return nullptr;
        op += item_size;
        for (;;) {
          if (const unsigned char* e = match_here(st, lp, op)) return e;
          if (st.gave_up || lp == base) return nullptr;
          --lp;
        }
      }
      default:
        return nullptr;
    }
  }
}

}  // namespace

const char* RegexProgram::fail(const char* message) {
  program_[0] = REGEX_END;
  compiled_ = false;
  return message;
}

const char* RegexProgram::compile(const char* pattern) {
  if (pattern == nullptr || *pattern == '\0')
    return compiled_ ? nullptr : fail("No previous regular expression");
  compiled_ = false;

  const auto* pat = reinterpret_cast<const unsigned char*>(pattern);
  size_t mp = 0;         // next free program byte
  long prev = -1;        // start of the item compiled last
  bool full = false;     // a store did not fit
  int open[kMaxGroups];  // numbers of the open groups, innermost last
  int depth = 0;
  int next_group = 1;
  auto store = [&](unsigned b) {
    if (mp < program_.size())
      program_[mp++] = static_cast<uint8_t>(b);
    else
      full = true;
  };
  auto literal = [&](unsigned char c) {
    store(REGEX_CHAR);
    store(c);
  };
  auto prev_op = [&]() -> int { return prev >= 0 ? program_[prev] : -1; };

  for (const unsigned char* p = pat; *p != 0; ++p) {
    long item = static_cast<long>(mp);
    switch (*p) {
      case '.':
        store(REGEX_ANY);
        break;
      case '^':
        if (p == pat)
          store(REGEX_LINE_START);
        else
          literal(*p);
        break;
      case '$':
        if (p[1] == 0)
          store(REGEX_LINE_END);
        else
          literal(*p);
        break;
      case '[': {
        uint8_t bits[kBitmapSize] = {};
        uint8_t mask = 0;
        store(REGEX_CLASS);
        ++p;
        if (*p == '^') {
          mask = 0xff;
          ++p;
        }
        if (*p == '-') class_add(bits, *p++);
        if (*p == ']') class_add(bits, *p++);
        while (*p != 0 && *p != ']') {
          if (*p == '-' && p[1] != 0 && p[1] != ']') {
            // p[-1] is always a member already added: the first position of the
            // loop never holds a dash that starts a range.
            for (unsigned c = p[-1] + 1u; c <= p[1]; ++c) class_add(bits, c);
            p += 2;
          } else {
            class_add(bits, *p++);
          }
        }
        if (*p == 0) return fail("Missing ]");
        for (uint8_t b : bits) store(mask ^ b);
        break;
      }
      case '*':
      case '+': {
        if (p == pat || prev < 0) return fail("Empty closure");
        switch (prev_op()) {
          case REGEX_CLOSURE:  // a closure of a closure is the same closure
            item = prev;
            break;
          case REGEX_LINE_START:
          case REGEX_GROUP_OPEN:
          case REGEX_GROUP_CLOSE:
          case REGEX_WORD_START:
          case REGEX_WORD_END:
          case REGEX_BACKREF:
            return fail("Illegal closure");
          default: {
            // The item runs from prev to mp. For "+" it is copied once and the copy is
            // put under the closure. Two end opcodes are appended and the item shifted
            // right by one byte to make room for the closure opcode in front of it.
            size_t start = static_cast<size_t>(prev);
            if (*p == '+') {
              size_t size = mp - start;
              for (size_t i = 0; i < size; ++i) store(program_[start + i]);
              start += size;
            }
            store(REGEX_END);
            store(REGEX_END);
            if (full) return fail(REGEX_TOO_LONG);
            memmove(&program_[start + 1], &program_[start], mp - start - 1);
            program_[start] = REGEX_CLOSURE;
            item = static_cast<long>(start);
          }
        }
        break;
      }
      case '\\': {
        if (p[1] == 0) {  // a final backslash stands for itself
          literal('\\');
          break;
        }
        ++p;
        switch (*p) {
          case '(':
            if (next_group >= kMaxGroups) return fail("Too many \\(\\) pairs");
            open[depth++] = next_group;
            store(REGEX_GROUP_OPEN);
            store(next_group++);
            break;
          case ')':
            if (prev_op() == REGEX_GROUP_OPEN) return fail("Null pattern inside \\(\\)");
            if (depth == 0) return fail("Unmatched \\)");
            store(REGEX_GROUP_CLOSE);
            store(open[--depth]);
            break;
          case '<':
            store(REGEX_WORD_START);
            break;
          case '>':
            if (prev_op() == REGEX_WORD_START) return fail("Null pattern inside \\<\\>");
            store(REGEX_WORD_END);
            break;
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9': {
            int n = *p - '0';
            // A group that is still open has no end to repeat, whether it is the
            // innermost one or one around it.
            for (int i = 0; i < depth; ++i)
              if (open[i] == n) return fail("Cyclical reference");
            if (n >= next_group) return fail("Undetermined reference");
            store(REGEX_BACKREF);
            store(n);
            break;
          }
          default:
            literal(*p);
        }
        break;
      }
      default:
        literal(*p);
    }
    if (full) return fail(REGEX_TOO_LONG);
    prev = item;
  }
  if (depth > 0) return fail("Unmatched \\(");
  store(REGEX_END);
  if (full) return fail(REGEX_TOO_LONG);
  compiled_ = true;
  return nullptr;
}

int RegexProgram::exec(const char* subject) const {
  if (subject == nullptr) return 0;
  const uint8_t* prog = program_.data();
  const auto* lp = reinterpret_cast<const unsigned char*>(subject);
  MatchState st{lp};
  const unsigned char* end = nullptr;
  switch (prog[0]) {
    case REGEX_END:
      return 0;
    case REGEX_LINE_START:
      end = match_here(st, lp, prog);
      break;
    case REGEX_CHAR:
      while (*lp != 0 && *lp != prog[1]) ++lp;
      if (*lp == 0) return 0;
      [[fallthrough]];
    default: {
      // A leading ".*" already tries the rest of the program at every later position,
      // so when it fails at one start it fails at all the later ones.
      bool leading_any = prog[0] == REGEX_CLOSURE && prog[1] == REGEX_ANY;
      do {
        end = match_here(st, lp, prog);
        if (end != nullptr || st.gave_up || leading_any) break;
        ++lp;
      } while (*lp != 0);
    }
  }
  if (st.gave_up) {
    debug_log(LOG_ANY, "re_exec: match abandoned after %ld steps\n", REGEX_STEP_LIMIT);
    return 0;
  }
  return end != nullptr ? 1 : 0;
}

}  // namespace quarvel
