#pragma once
// Key lookup for objects being built by a JSON reader (core/records/json.h).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/records/json.h"

namespace tz::json {

// Finds keys among the members of one object as it is being built, in constant time per key
// however many members it holds, so that refusing (or replacing) a key given twice stays linear
// in the size of the document. Small objects are searched directly; from kDirect members on, an
// open-addressed table of member indices is kept, hashed with a key chosen at random for the
// process, so that keys crafted to collide cannot make the table slow. The index holds member
// positions, not pointers, so the members may move (a growing vector, a moved value).
class KeyIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // The position of `key` among `members`, or npos.
  size_t find(const std::vector<Member>& members, std::string_view key) const;
  // Records that `members.back()` was just appended.
  void added(const std::vector<Member>& members);

 private:
  static constexpr size_t kDirect = 16;
  struct Slot {
    uint32_t index_plus_one = 0;  // 0: empty
    uint32_t tag = 0;             // the hash's high bits, to skip most key comparisons
  };
  void insert(const std::vector<Member>& members, size_t index, uint64_t hash);
  void rebuild(const std::vector<Member>& members);
  std::vector<Slot> slots_;
};

}  // namespace tz::json
