// The cache-manager registry: registration, password lookup and the
// protection word of each action.
#include "manager/cache_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "manager/cache_manager_test_setup.h"

namespace {

void pageA(StoreEntry *) {}
void pageB(StoreEntry *) {}

TEST(QuelmarPasswd, EarlierLineAndAllDecide)
{
    QuelmarTestPasswords pw(
        QuelmarTestLines{{"secret1", "info", "menu"}, {"everything", "all"}, {"late", "info", "config"}});
    const struct {
        const char *action;
        const char *expect;
    } cases[] = {
        {"info", "secret1"}, {"menu", "secret1"}, {"config", "everything"},
        {"shutdown", "everything"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.expect, quelmarPasswdGet(pw.head(), c.action)) << c.action;
    QuelmarTestPasswords allFirst(QuelmarTestLines{{"early", "all"}, {"info-pass", "info"}});
    EXPECT_STREQ("early", quelmarPasswdGet(allFirst.head(), "info"));
    QuelmarTestPasswords none(QuelmarTestLines{{"p", "menu"}});
    EXPECT_EQ(nullptr, quelmarPasswdGet(none.head(), "info"));
    EXPECT_EQ(nullptr, quelmarPasswdGet(nullptr, "info"));
}

TEST(QuelmarProtection, WordsByPasswordAndFlag)
{
    quelmarRegister("test_open", "Open page", pageA, 0, 1);
    quelmarRegister("test_closed", "Closed page", pageA, 1, 1);
    const QuelmarAction *open = quelmarFindAction("test_open");
    const QuelmarAction *closed = quelmarFindAction("test_closed");
    ASSERT_NE(nullptr, open);
    ASSERT_NE(nullptr, closed);
    const struct {
        const char *password; // nullptr: no line names the actions
        const char *open;
        const char *closed;
    } cases[] = {
        {nullptr, "public", "hidden"},
        {"disable", "disabled", "disabled"},
        {"none", "public", "public"},
        {"Secret", "protected", "protected"},
    };
    for (const auto &c : cases) {
        QuelmarTestPasswords pw(c.password ? QuelmarTestLines{{c.password, "all"}} : QuelmarTestLines{});
        Config.quelmar_passwd = pw.head();
        EXPECT_STREQ(c.open, quelmarActionProtection(open)) << (c.password ? c.password : "none");
        EXPECT_STREQ(c.closed, quelmarActionProtection(closed))
            << (c.password ? c.password : "none");
    }
    Config.quelmar_passwd = nullptr;
}

TEST(QuelmarRegister, DuplicateKeepsFirstAndOrderIsKept)
{
    quelmarRegister("test_dup", "First", pageA, 0, 1);
    quelmarRegister("test_dup", "Second", pageB, 1, 0);
    quelmarRegister("test_after", "After", pageB, 2, 3);
    const QuelmarAction *a = quelmarFindAction("test_dup");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("First", a->desc);
    EXPECT_EQ(&pageA, a->handler);
    EXPECT_EQ(0u, a->flags.pw_req);
    const QuelmarAction *b = quelmarFindAction("test_after");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, b->flags.pw_req) << "only the lowest bit counts";
    EXPECT_EQ(1u, b->flags.atomic);
    EXPECT_EQ(b, a->next) << "appended in registration order";
    EXPECT_EQ(nullptr, quelmarFindAction("test_missing"));
}

void reportA(Packer *) {}

TEST(QuelmarRegister, ReportPagesShareTheRegistry)
{
    quelmarRegister("test_report_dup", "Handler first", pageA, 0, 1);
    quelmarRegisterReport("test_report_dup", "Report second", reportA, 1, 0);
    quelmarRegisterReport("test_report", "Report", reportA, 1, 1);
    const QuelmarAction *dup = quelmarFindAction("test_report_dup");
    const QuelmarAction *r = quelmarFindAction("test_report");
    ASSERT_NE(nullptr, dup);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(&pageA, dup->handler);
    EXPECT_EQ(nullptr, dup->producer);
    EXPECT_EQ(nullptr, r->handler);
    EXPECT_EQ(&reportA, r->producer);
    EXPECT_EQ(1u, r->flags.pw_req);
    EXPECT_EQ(r, dup->next) << "appended in registration order";
}

} // namespace
