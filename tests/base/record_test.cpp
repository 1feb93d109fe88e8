// The attribute record's list operations and value accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "call/call.h"
#include "parse/parse.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// A record whose value buffer holds exactly the given bytes, so a read past
// them is an error the sanitizer build reports.
Attr* valued(const std::string& value) {
    Attr* a = newAttr();
    a->length = static_cast<std::uint32_t>(value.size());
    a->data = static_cast<std::uint8_t*>(heapMalloc(value.size()));
    std::memcpy(a->data, value.data(), value.size());
    return a;
}

}  // namespace

TEST(Record, NoneIsAcceptedEverywhere) {
    Harness h;
    hst::CallResult r = h.run([] {
        freeAttr(nullptr);
        EXPECT_EQ(freeAttrList(nullptr), nullptr);
        EXPECT_EQ(countAttrs(nullptr), 0u);
        EXPECT_EQ(findAttr(nullptr, 0x0010, 0x0010), nullptr);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
}

// findAttr tests its start record first and returns the first match along
// next; countAttrs counts along next only.
TEST(Record, ListOperations) {
    Harness h;
    hst::CallResult r = h.run([] {
        Attr* records[5];
        const std::uint16_t tags[5][2] = {{0x0028, 0x0008}, {0x0028, 0x0010}, {0x0028, 0x0011},
                                          {0x0028, 0x0010}, {0x0028, 0x0100}};
        for (int i = 0; i < 5; ++i) {
            records[i] = newAttr();
            records[i]->group = tags[i][0];
            records[i]->element = tags[i][1];
            if (i > 0) records[i - 1]->next = records[i];
        }
        appendChild(records[0], newAttr());  // children are not counted
        EXPECT_EQ(countAttrs(records[0]), 5u);
        EXPECT_EQ(countAttrs(records[3]), 2u);
        EXPECT_EQ(findAttr(records[0], 0x0028, 0x0010), records[1]);
        EXPECT_EQ(findAttr(records[1], 0x0028, 0x0010), records[1]);
        EXPECT_EQ(findAttr(records[2], 0x0028, 0x0010), records[3]);
        EXPECT_EQ(findAttr(records[2], 0x0028, 0x0008), nullptr);
        EXPECT_EQ(findAttr(records[0], 0x0010, 0x0028), nullptr);

        freeAttrList(records[0]);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
}

// Releasing a record releases its children, their values and nested
// children to any depth.
TEST(Record, FreeAttrReleasesTheWholeTree) {
    Harness h;
    hst::CallResult r = h.run([] {
        const long heapBefore = heapLiveBlocks();
        const std::size_t persistentBefore = hst::memoryCounts().persistent;
        Attr* root = newAttr();
        Attr* level = root;
        for (int depth = 0; depth < 50; ++depth) {
            appendChild(level, valued("ab"));
            Attr* next = newAttr();
            appendChild(level, next);
            level = next;
        }
        freeAttr(root);
        EXPECT_EQ(heapLiveBlocks(), heapBefore);
        EXPECT_EQ(hst::memoryCounts().persistent, persistentBefore);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
}

// Decimal text read the way atol reads it, never past the value.
TEST(Record, ValueAsLong) {
    struct Case {
        std::string text;
        long value;
    };
    const std::vector<Case> cases = {
        {"12", 12}, {"12 ", 12}, {"  34", 34}, {"\t\n5", 5}, {"-5", -5}, {"+6", 6},
        {"7a9", 7}, {"x1", 0},   {"1", 1},     {"0010", 10}, {"-", 0},  {"  ", 0},
    };
    Harness h;
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE("\"" + c.text + "\"");
        hst::CallResult r = h.run([&] {
            Attr* a = valued(c.text);
            EXPECT_EQ(valueAsLong(a), c.value);
            freeAttr(a);
        });
        ASSERT_TRUE(r.ok) << describe(r.error);
        EXPECT_TRUE(h.nothingLeft(r));
    });
}

// The first two value bytes in this machine's order, unswapped.
TEST(Record, ValueAsUint16IsInTheMachinesOrder) {
    Harness h;
    hst::CallResult r = h.run([] {
        Attr* a = valued(std::string("\x01\x02\x03", 3));
        std::uint16_t expected;
        std::memcpy(&expected, a->data, 2);
        EXPECT_EQ(valueAsUint16(a), expected);
        freeAttr(a);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
}
