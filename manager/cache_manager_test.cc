// The cache manager's password lookup and the protection word of each
// registered action.
#include "manager/cache_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"

namespace {

typedef std::vector<std::vector<std::string>> Lines;

/* quelmar_passwd lines built from stack nodes: {password, actions...}. */
struct Passwords {
    std::vector<std::vector<std::string>> lines;
    std::vector<quelmar_passwd> recs;
    std::vector<std::vector<wordlist>> words;
    explicit Passwords(std::vector<std::vector<std::string>> l) : lines(std::move(l))
    {
        recs.resize(lines.size());
        words.resize(lines.size());
        for (size_t i = 0; i < lines.size(); i++) {
            recs[i].passwd = lines[i][0].data();
            words[i].resize(lines[i].size() - 1);
            for (size_t j = 1; j < lines[i].size(); j++) {
                words[i][j - 1].key = lines[i][j].data();
                words[i][j - 1].next = j + 1 < lines[i].size() ? &words[i][j] : nullptr;
            }
            recs[i].actions = words[i].empty() ? nullptr : &words[i][0];
            recs[i].next = i + 1 < lines.size() ? &recs[i + 1] : nullptr;
        }
    }
    quelmar_passwd *head() { return recs.empty() ? nullptr : &recs[0]; }
};

void pageA(Packer *) {}

TEST(QuelmarPasswd, EarlierLineAndAllDecide)
{
    Passwords pw(Lines{{"secret1", "info", "menu"}, {"everything", "all"}, {"late", "info", "config"}});
    const struct {
        const char *action;
        const char *expect;
    } cases[] = {
        {"info", "secret1"}, {"menu", "secret1"}, {"config", "everything"},
        {"shutdown", "everything"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.expect, quelmarPasswdGet(pw.head(), c.action)) << c.action;
    Passwords allFirst(Lines{{"early", "all"}, {"info-pass", "info"}});
    EXPECT_STREQ("early", quelmarPasswdGet(allFirst.head(), "info"));
    Passwords none(Lines{{"p", "menu"}});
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
        Passwords pw(c.password ? Lines{{c.password, "all"}} : Lines{});
        Config.quelmar_passwd = pw.head();
        EXPECT_STREQ(c.open, quelmarActionProtection(open)) << (c.password ? c.password : "none");
        EXPECT_STREQ(c.closed, quelmarActionProtection(closed))
            << (c.password ? c.password : "none");
    }
    Config.quelmar_passwd = nullptr;
}

} // namespace
