// Tables of cases: each row is checked in a function of its own, so that a
// fatal assertion (ASSERT_*) ends that row only and every failing row of a
// table is reported, not just the first.
//
//   eachRow(cases, [&](const Case& c) {
//       SCOPED_TRACE(c.name);
//       ASSERT_TRUE(call.ok);  // a failure here goes on with the next row
//   });
#pragma once

namespace support {

template <typename Rows, typename Check>
void eachRow(Rows&& rows, Check check) {
    for (auto&& row : rows) check(row);
}

}  // namespace support
