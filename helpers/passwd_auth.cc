/*
 * passwd_auth: the sample authenticator of brelk. Started as
 * "passwd_auth PASSWORD_FILE" (authenticate_program) on the helper start-up
 * convention; it answers each request line "user password" with exactly
 * "OK" when the file holds the user and the password matches, else "ERR".
 *
 * The password file has one "user:hash" line per user, as "htpasswd -B"
 * writes them: the hash is a crypt(3) hash, bcrypt ("$2y$", "$2b$") or
 * yescrypt ("$y$"), and the password is checked by hashing it with the
 * stored setting (libxcrypt). Plain-text passwords and other hash kinds are
 * never accepted. Blank lines and lines starting with "#" are skipped. The
 * file is read once, at start: the server starts new processes when it is
 * reconfigured.
 */
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "helpers/helper_link.h"

/* Longest request line read; the server's own limit. */
static const size_t PASSWD_AUTH_LINE_MAX = 8192;

/* The hash kinds accepted, by prefix. */
static const char *const passwdAuthHashKinds[] = {"$2y$", "$2b$", "$y$"};

static bool passwdAuthHashKindKnown(const std::string &hash)
{
    for (const char *kind : passwdAuthHashKinds) {
        if (hash.compare(0, strlen(kind), kind) == 0)
            return true;
    }
    return false;
}

/* Reads the users of the password file; false when it cannot be read.
 * Lines that are not "user:hash" with a known hash kind are reported on
 * standard error and left out, so such a user is always refused. */
static bool passwdAuthRead(const char *path, std::map<std::string, std::string> *users)
{
    return helperLinkReadFile("passwd_auth", path, [&](std::string &l, int lineno) {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
            l.pop_back();
        if (l.empty() || l[0] == '#')
            return;
        size_t colon = l.find(':');
        std::string user = colon == std::string::npos ? "" : l.substr(0, colon);
        std::string hash = colon == std::string::npos ? "" : l.substr(colon + 1);
        if (user.empty() || !passwdAuthHashKindKnown(hash)) {
            fprintf(stderr, "passwd_auth: %s line %d: not a user with a bcrypt or yescrypt hash, ignored\n", path,
                    lineno);
            return;
        }
        if (!users->emplace(user, hash).second)
            fprintf(stderr, "passwd_auth: %s line %d: user '%s' again, ignored\n", path, lineno, user.c_str());
    });
}

static bool passwdAuthEqual(const char *a, const char *b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    if (la != lb)
        return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < la; i++)
        diff = diff | (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* "OK" or "ERR" for one request line. */
static std::string passwdAuthAnswer(const std::map<std::string, std::string> &users, struct crypt_data *cd,
                                    const std::string &line, bool too_long)
{
    size_t blank = line.find(' ');
    if (too_long || blank == std::string::npos || blank == 0)
        return "ERR";
    auto u = users.find(line.substr(0, blank));
    if (u == users.end())
        return "ERR";
    const char *passwd = line.c_str() + blank + 1;
    const char *hashed = crypt_rn(passwd, u->second.c_str(), cd, (int)sizeof(*cd));
    bool ok = hashed != nullptr && passwdAuthEqual(hashed, u->second.c_str());
    explicit_bzero(cd, sizeof(*cd));
    return ok ? "OK" : "ERR";
}

int main(int argc, char **argv)
{
    HelperLink link;
    std::vector<std::string> args = helperLinkArgs(argc, argv, &link);
    if (args.size() != 1) {
        fprintf(stderr, "usage: passwd_auth PASSWORD_FILE\n");
        return 1;
    }
    std::map<std::string, std::string> users;
    if (!passwdAuthRead(args[0].c_str(), &users) || !helperLinkOpen("passwd_auth", &link))
        return 1;
    static struct crypt_data cd;
    helperLinkServe(link, PASSWD_AUTH_LINE_MAX, [&](const std::string &line, bool too_long) {
        return passwdAuthAnswer(users, &cd, line, too_long);
    });
    return 0;
}
