// The cache manager's password lookup and the protection word of each
// registered action.
#include "manager/cache_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "manager/cache_manager_test_setup.h"

namespace {

// An empty producer, enough to register an action; these tests look at flags and never run the
// page.
void pageA(Packer *) {}

TEST(QuelmarPasswd, EarlierLineAndAllDecide)
{
    // "info" is on the first and third lines and must get "secret1". "config" is named only on the
    // third, yet the "all" line before it wins.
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
    // An empty list behaves like one without a matching line.
    EXPECT_EQ(nullptr, quelmarPasswdGet(nullptr, "info"));
}

TEST(QuelmarProtection, WordsByPasswordAndFlag)
{
    // The two actions differ only in pw_req, 0 for open and 1 for closed, so only the row without
    // a password line should tell them apart.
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
        // A row without a password builds an empty list, whose head is NULL.
        QuelmarTestPasswords pw(c.password ? QuelmarTestLines{{c.password, "all"}} : QuelmarTestLines{});
        Config.quelmar_passwd = pw.head();
        EXPECT_STREQ(c.open, quelmarActionProtection(open)) << (c.password ? c.password : "none");
        EXPECT_STREQ(c.closed, quelmarActionProtection(closed))
            << (c.password ? c.password : "none");
    }
    // The list dies with each loop pass, so the configuration must not keep pointing at the last
    // one.
    Config.quelmar_passwd = nullptr;
}

} // namespace
