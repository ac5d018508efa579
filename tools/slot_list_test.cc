/*
 * Runs parse_slot_list over a table of texts: numbers keep the order written, ranges expand in
 * place, and a repeat is dropped, so "8,2-4,3,8" gives 8, 2, 3, 4.
 */
#include "tools/slot_list.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(SlotList, ReadsListsAndRangesInTheirOrderOnce) {
  struct Case {
    const char *text;
    std::vector<uint32_t> want;  // empty: refused
  } cases[] = {
      {"3", {3}},
      {"1,3,5-8", {1, 3, 5, 6, 7, 8}},
      {"8,2-4,3,8", {8, 2, 3, 4}},
      {"999", {999}},
      {"", {}},
      {"0", {}},
      {"1000", {}},
      {"5-3", {}},
      {"1,,2", {}},
      {"1-", {}},
      {"+3", {}},
      {" 3", {}},
      {"a", {}},
  };
  for (const Case &c : cases) {
    std::vector<uint32_t> got;
    bool ok = parse_slot_list(c.text, &got);
    EXPECT_EQ(ok, !c.want.empty()) << '"' << c.text << '"';
    // What a refused text leaves in got is not checked.
    if (ok) {
      EXPECT_EQ(got, c.want) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace tools
