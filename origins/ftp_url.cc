/*
 * FTP URLs and logins: the user name and password from the URL or the
 * Authorization field, the ";type=" suffix and the path's kind, the checks
 * that no decoded argument can change what a command does, the title URL of
 * listing pages and the "/%2f" URL of error pages.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "lib/rfc1738.h"
#include "origins/ftp.h"
#include "origins/ftp_private.h"

// Returns a pointer into the request's urlpath, so it is valid only while that string is
// unchanged. "/pub/f.txt" gives "f.txt", and a path that ends in "/" gives an empty name.
const char *ftpUrlFileName(const FtpStateData *ftpState)
{
    const char *path = strBuf(ftpState->request->urlpath);
    if (path == nullptr)
        return "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* %-decodes text in place; 0 when the result holds CR, LF or NUL (each
 * would end or split a command) or would not fit one command. */
static int ftpDecodeArg(char *text)
{
    // A decoded NUL shows up as a difference between the two lengths: "p%00w" decodes to 3 bytes,
    // but strlen stops at 1.
    size_t n = rfc1738Unescape(text);
    return n == strlen(text) && strpbrk(text, "\r\n") == nullptr && n <= FTP_ARG_MAX;
}

/* 0 when a text used as it is holds CR or LF or would not fit a command. */
static int ftpArgIsSafe(const char *text)
{
    return strpbrk(text, "\r\n") == nullptr && strlen(text) <= FTP_ARG_MAX;
}

// Tries the sources in a fixed order: the URL's login, then anonymous when that is empty, then the
// Authorization field when a user is named without a password. Both buffers are overwritten on the
// way, so their content counts only together with the result.
FtpAuthResult ftpCheckAuth(FtpStateData *ftpState, const HttpHeader *hdr)
{
    char *user = ftpState->user;
    char *password = ftpState->password;
    xstrncpy(user, ftpState->request->login, FTP_LOGIN_SZ);
    password[0] = '\0';
    // Split before decoding, so that an encoded colon stays part of its field: "j%40e:p%3Aw" gives
    // user "j@e" and password "p:w".
    char *colon = strchr(user, ':');
    if (colon) {
        *colon = '\0';
        xstrncpy(password, colon + 1, FTP_LOGIN_SZ);
        if (!ftpDecodeArg(password))
            return FTP_AUTH_UNSAFE;
    }
    if (!ftpDecodeArg(user))
        return FTP_AUTH_UNSAFE;
    if (user[0] == '\0' && password[0] == '\0') {
        xstrncpy(user, "anonymous", FTP_LOGIN_SZ);
        xstrncpy(password, Config.ftp_user ? Config.ftp_user : "", FTP_LOGIN_SZ);
        return ftpArgIsSafe(password) ? FTP_AUTH_ACCEPTED : FTP_AUTH_UNSAFE;
    }
    if (password[0] != '\0' || user[0] == '\0')
        return FTP_AUTH_ACCEPTED;
    const char *auth = httpHeaderGetAuth(hdr, HDR_AUTHORIZATION, "Basic");
    if (auth == nullptr)
        return FTP_AUTH_REFUSED;
    // Set before the names are compared, so it stays set when the credentials turn out to be for
    // another user.
    ftpState->flags.authenticated = 1;
    // The credentials are about to overwrite user, and the URL's name is needed afterwards for the
    // comparison and to restore it on a refusal.
    std::string url_user = user;
    std::string creds = auth;
    // Only the first colon separates, so a password may contain more of them. Without any colon
    // the whole text is the user name and the password is empty.
    size_t sep = creds.find(':');
    xstrncpy(user, creds.substr(0, sep).c_str(), FTP_LOGIN_SZ);
    xstrncpy(password, sep == std::string::npos ? "" : creds.c_str() + sep + 1, FTP_LOGIN_SZ);
    if (user[0] == '\0' && password[0] == '\0') {
        xstrncpy(user, "anonymous", FTP_LOGIN_SZ);
        xstrncpy(password, Config.ftp_user ? Config.ftp_user : "", FTP_LOGIN_SZ);
    }
    if (url_user != user) {
        xstrncpy(user, url_user.c_str(), FTP_LOGIN_SZ);
        password[0] = '\0';
        return FTP_AUTH_REFUSED;
    }
    // These values are not %-decoded, so a "%0d" in them is ordinary text and only real CR or LF
    // bytes matter.
    if (!ftpArgIsSafe(user) || !ftpArgIsSafe(password))
        return FTP_AUTH_UNSAFE;
    return FTP_AUTH_ACCEPTED;
}

// Has to run before the path is used for titles or commands, since it rewrites the request's
// urlpath.
void ftpCheckUrlpath(FtpStateData *ftpState)
{
    String *urlpath = &ftpState->request->urlpath;
    const char *path = strBuf(*urlpath) ? strBuf(*urlpath) : "";
    const char *semi = strrchr(path, ';');
    if (semi && strncasecmp(semi + 1, "type=", 5) == 0) {
        // Index 6 is the character after ";type=". It is the terminating NUL when nothing follows,
        // which leaves typecode 0.
        char t = semi[6];
        ftpState->typecode = islower((unsigned char)t) ? (char)toupper((unsigned char)t) : t;
        // Copied first, because path points into the very string that stringReset replaces.
        std::string cut(path, (size_t)(semi - path));
        stringReset(urlpath, cut.c_str());
        path = strBuf(*urlpath) ? strBuf(*urlpath) : "";
    }
    ftpState->flags.use_base = 1;
    size_t len = strlen(path);
    if (len == 0) {
        stringReset(urlpath, "/");
        ftpState->flags.isdir = 1;
        // Tested before the general trailing-slash case, which would also match but would not set
        // root_dir, as the length is 5 and not 1.
        ftpState->flags.root_dir = 1;
    } else if (strcmp(path, "/%2f/") == 0) {
        ftpState->flags.use_base = 0;
        ftpState->flags.isdir = 1;
        ftpState->flags.root_dir = 1;
    } else if (path[len - 1] == '/') {
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 0;
        if (len == 1)
            ftpState->flags.root_dir = 1;
    }
}

int ftpUrlPathIsSafe(const char *urlpath)
{
    /* The slash retry sends the whole path; the walk sends each component. */
    std::string whole = urlpath;
    // Decoding works in place, so it is done on a copy and the caller's path stays encoded.
    if (!ftpDecodeArg(whole.data()))
        return 0;
    std::string_view rest = urlpath;
    if (!rest.empty() && rest[0] == '/')
        rest.remove_prefix(1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        // Components are cut at literal slashes before decoding, so a "%2f" stays inside its
        // component.
        std::string comp(rest.substr(0, slash));
        if (!ftpDecodeArg(comp.data()))
            return 0;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return 1;
}

void ftpBuildTitleUrl(FtpStateData *ftpState)
{
    const request_t *request = ftpState->request;
    std::string t = "ftp://";
    if (strcmp(ftpState->user, "anonymous") != 0) {
        t += ftpState->user;
        t += '@';
    }
    t += request->host;
    if (request->port != 21)
        t += ":" + std::to_string(request->port);
    t += strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    xfree(ftpState->title_url);
    // The spare bytes include the terminating NUL, so 63 characters can still be appended.
    ftpState->title_url = (char *)xmalloc(t.size() + FTP_TITLE_SPARE);
    memcpy(ftpState->title_url, t.c_str(), t.size() + 1);
}

const char *ftpUrlWith2f(const request_t *request)
{
    static char buf[MAX_URL];
    if (request->protocol != PROTO_FTP)
        return nullptr;
    std::string login;
    if (request->login[0]) {
        // Stops at the colon, which keeps the password out: "joe:pw" becomes "joe@". The name
        // stays encoded as it was in the URL.
        login.assign(request->login, strcspn(request->login, ":"));
        login += '@';
    }
    char port[16] = "";
    if (request->port != 21)
        snprintf(port, sizeof(port), ":%d", (int)request->port);
    snprintf(buf, sizeof(buf), "%s://%s%s%s%s%s", protocolNames[request->protocol], login.c_str(),
             request->host, port, "/%2f",
             strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
    // A query is cut off, so "/a?q=1" ends as "/%2f/a".
    char *q = strchr(buf, '?');
    if (q)
        *q = '\0';
    return buf;
}

