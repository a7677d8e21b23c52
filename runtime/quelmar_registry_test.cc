// The cache-manager page registry: registration in order, the first of two
// registrations of a name kept, the flags' lowest bits, and pages written in
// one call beside pages written in slices.
#include "runtime/quelmar_registry.h"

#include <gtest/gtest.h>

namespace {

// Registers small pages and looks them up by name, following next from one entry to another to
// check the order. The page functions do nothing, since only their addresses are compared. Each
// test uses names of its own, because nothing here empties the registry between them.
void pageA(Packer *) {}
void pageB(Packer *) {}

TEST(QuelmarRegister, DuplicateKeepsFirstAndOrderIsKept)
{
    quelmarRegister("test_dup", "First", pageA, 0, 1);
    quelmarRegister("test_dup", "Second", pageB, 1, 0);
    // 2 and 3 differ only in bit 0 (2 & 1 = 0, 3 & 1 = 1), so storing any nonzero value as 1 would
    // fail on pw_req.
    quelmarRegister("test_after", "After", pageB, 2, 3);
    const QuelmarAction *a = quelmarFindAction("test_dup");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("First", a->desc);
    EXPECT_EQ(&pageA, a->producer);
    EXPECT_EQ(0u, a->flags.pw_req);
    const QuelmarAction *b = quelmarFindAction("test_after");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, b->flags.pw_req) << "only the lowest bit counts";
    EXPECT_EQ(1u, b->flags.atomic);
    // Holds only if the refused "Second" left no entry between these two.
    EXPECT_EQ(b, a->next) << "appended in registration order";
    EXPECT_EQ(nullptr, quelmarFindAction("test_missing"));
}

void startA(QuelmarPage *) {}

TEST(QuelmarRegister, SlicedPagesShareTheRegistry)
{
    quelmarRegister("test_report_dup", "Producer first", pageA, 0, 1);
    // The name is already taken by a page of the other kind, so both calls must check the same
    // names. The null start below shows that nothing of the refused page was merged into the
    // first.
    quelmarRegisterSliced("test_report_dup", "Sliced second", startA, 1);
    quelmarRegisterSliced("test_report", "Sliced", startA, 1);
    const QuelmarAction *dup = quelmarFindAction("test_report_dup");
    const QuelmarAction *r = quelmarFindAction("test_report");
    ASSERT_NE(nullptr, dup);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(&pageA, dup->producer);
    EXPECT_EQ(nullptr, dup->start);
    EXPECT_EQ(nullptr, r->producer);
    EXPECT_EQ(&startA, r->start);
    EXPECT_EQ(1u, r->flags.pw_req);
    EXPECT_EQ(0u, r->flags.atomic) << "a page in slices is never atomic";
    EXPECT_EQ(r, dup->next) << "appended in registration order";
}

} // namespace
