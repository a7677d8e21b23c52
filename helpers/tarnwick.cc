/*
 * tarnwick: the resolver helper of the brelk server. It reads one lookup per
 * line (a host name, or a dotted quad for a reverse lookup) and answers each
 * with exactly one line: "$addr TTL addr...", "$name TTL host" or
 * "$fail text". Started by the server on a stream socket ("-s S -p P", the
 * helper start-up convention); without "-s" it speaks on stdin and stdout.
 *
 * Options: "-n addr" (repeatable) names the name servers to ask, on port 53,
 * through the C library's resolver; the TTL of the answer is passed on. As
 * the system's resolver does, the hosts file is read first: a name or an
 * address it holds is answered from it (TTL 0) and never sent to the
 * servers. Without "-n" names resolve through the system's host lookup
 * (hosts file and the configured servers), which gives no TTL, so 0 is
 * sent and the server applies its own. "-D" lets single names be completed with the
 * default domains; without it names are looked up as given.
 */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "runtime/ipc.h"

/* Addresses sent in one "$addr" line at most (the server reads no more). */
#define TARNWICK_MAX_ADDRS 32
/* Longest host name looked up. */
#define TARNWICK_MAX_NAME 253
/* Size of a DNS answer buffer. */
#define TARNWICK_ANSWER_SZ 65536

struct TarnwickState {
    int defnames;                        /* "-D" */
    std::vector<struct in_addr> servers; /* "-n" */
    struct __res_state res;
};

static void usage(void)
{
    fprintf(stderr, "usage: tarnwick [-D] [-n nameserver]... [-s socket -p parentfd]\n");
    exit(1);
}

static int isDottedQuad(const char *s, struct in_addr *out)
{
    unsigned v[4];
    char tail;
    if (sscanf(s, "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        if (v[i] > 255)
            return 0;
    /* sscanf accepts signs and blanks; a dotted quad has digits and dots only */
    if (strspn(s, "0123456789.") != strlen(s))
        return 0;
    out->s_addr = htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
    return 1;
}

static int isHostName(const char *s)
{
    size_t len = strlen(s);
    if (len == 0 || len > TARNWICK_MAX_NAME)
        return 0;
    return strspn(s, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") == len;
}

static std::string resolverErrorText(int herr)
{
    switch (herr) {
    case HOST_NOT_FOUND:
        return "Host not found";
    case NO_DATA:
        return "No DNS records of the requested type";
    case TRY_AGAIN:
        return "Name server temporarily unavailable; try again later";
    default:
        return "Name server query failed";
    }
}

/* The resource records of the answer section of type `type`, class IN:
 * addresses for A, expanded names for PTR; ttl gets their smallest TTL. */
static int parseAnswer(const unsigned char *msg, int len, int type, std::vector<std::string> *out,
                       unsigned *ttl)
{
    if (len < HFIXEDSZ)
        return -1;
    const unsigned char *end = msg + len;
    const unsigned char *p = msg + HFIXEDSZ;
    int qdcount = (msg[4] << 8) | msg[5];
    int ancount = (msg[6] << 8) | msg[7];
    for (int i = 0; i < qdcount; i++) {
        int n = dn_skipname(p, end);
        if (n < 0 || p + n + QFIXEDSZ > end)
            return -1;
        p += n + QFIXEDSZ;
    }
    int found = 0;
    *ttl = UINT_MAX;
    for (int i = 0; i < ancount; i++) {
        int n = dn_skipname(p, end);
        if (n < 0 || p + n + RRFIXEDSZ > end)
            return -1;
        p += n;
        int rtype = (p[0] << 8) | p[1];
        int rclass = (p[2] << 8) | p[3];
        unsigned rttl = ((unsigned)p[4] << 24) | ((unsigned)p[5] << 16) | ((unsigned)p[6] << 8) | p[7];
        int rdlen = (p[8] << 8) | p[9];
        p += RRFIXEDSZ;
        if (p + rdlen > end)
            return -1;
        if (rclass == C_IN && rtype == type) {
            if (type == T_A && rdlen == 4) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, p, text, sizeof(text));
                out->push_back(text);
                found++;
            } else if (type == T_PTR) {
                char name[NS_MAXDNAME];
                if (dn_expand(msg, end, p, name, sizeof(name)) >= 0) {
                    out->push_back(name);
                    found++;
                }
            }
            if (found && rttl < *ttl)
                *ttl = rttl;
        }
        p += rdlen;
    }
    if (!found)
        *ttl = 0;
    return found;
}

/* The hosts file consulted before the name servers given with "-n". */
static const char *const TARNWICK_HOSTS_FILE = "/etc/hosts";

/*
 * The IPv4 entries of the hosts file, read anew for each lookup as the
 * system's resolver does: the addresses of every line that names `name`
 * (without regard to case), or, with `addr` set, the first name of the
 * first line with that address. Returns the number found.
 */
static int hostsFileLookup(const char *name, const struct in_addr *addr, std::vector<std::string> *out)
{
    FILE *f = fopen(TARNWICK_HOSTS_FILE, "r");
    if (f == nullptr)
        return 0;
    char *buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0) {
        buf[strcspn(buf, "#")] = '\0';
        char *save = nullptr;
        char *word = strtok_r(buf, " \t\r\n", &save);
        struct in_addr a;
        if (word == nullptr || inet_pton(AF_INET, word, &a) != 1)
            continue;
        std::string text = word;
        while ((word = strtok_r(nullptr, " \t\r\n", &save)) != nullptr) {
            if (addr) {
                if (a.s_addr == addr->s_addr) {
                    out->push_back(word);
                    break;
                }
            } else if (strcasecmp(word, name) == 0) {
                bool seen = false;
                for (const auto &known : *out)
                    seen = seen || known == text;
                if (!seen)
                    out->push_back(text);
                break;
            }
        }
        if (addr && !out->empty())
            break;
    }
    free(buf);
    fclose(f);
    return (int)out->size();
}

static int query(TarnwickState *st, const char *name, int type, std::vector<std::string> *out,
                 unsigned *ttl, std::string *err)
{
    std::vector<unsigned char> answer(TARNWICK_ANSWER_SZ);
    int n;
    if (st->defnames && type == T_A)
        n = res_nsearch(&st->res, name, C_IN, type, answer.data(), (int)answer.size());
    else
        n = res_nquery(&st->res, name, C_IN, type, answer.data(), (int)answer.size());
    if (n < 0) {
        *err = resolverErrorText(st->res.res_h_errno);
        return -1;
    }
    if (n > (int)answer.size())
        n = (int)answer.size();
    int found = parseAnswer(answer.data(), n, type, out, ttl);
    if (found < 0) {
        *err = "Malformed DNS reply";
        return -1;
    }
    if (found == 0) {
        *err = resolverErrorText(NO_DATA);
        return -1;
    }
    return found;
}

static std::string lookupName(TarnwickState *st, const char *name)
{
    std::vector<std::string> addrs;
    unsigned ttl = 0;
    if (!st->servers.empty()) {
        std::string err;
        if (hostsFileLookup(name, nullptr, &addrs) > 0)
            ttl = 0;
        else if (query(st, name, T_A, &addrs, &ttl, &err) < 0)
            return "$fail " + err;
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        int rc = getaddrinfo(name, nullptr, &hints, &res);
        if (rc != 0)
            return std::string("$fail ") + gai_strerror(rc);
        for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &((struct sockaddr_in *)ai->ai_addr)->sin_addr, text, sizeof(text));
            bool seen = false;
            for (const auto &a : addrs)
                seen = seen || a == text;
            if (!seen)
                addrs.push_back(text);
        }
        freeaddrinfo(res);
        if (addrs.empty())
            return "$fail No address records";
    }
    std::string line = "$addr " + std::to_string(ttl);
    for (size_t i = 0; i < addrs.size() && i < TARNWICK_MAX_ADDRS; i++)
        line += " " + addrs[i];
    return line;
}

static std::string lookupAddr(TarnwickState *st, struct in_addr addr)
{
    std::vector<std::string> names;
    unsigned ttl = 0;
    if (!st->servers.empty()) {
        const unsigned char *b = (const unsigned char *)&addr.s_addr;
        char qname[64];
        snprintf(qname, sizeof(qname), "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
        std::string err;
        if (hostsFileLookup(nullptr, &addr, &names) > 0)
            ttl = 0;
        else if (query(st, qname, T_PTR, &names, &ttl, &err) < 0)
            return "$fail " + err;
    } else {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr = addr;
        char host[NI_MAXHOST];
        int rc = getnameinfo((struct sockaddr *)&sin, sizeof(sin), host, sizeof(host), nullptr, 0,
                             NI_NAMEREQD);
        if (rc != 0)
            return std::string("$fail ") + gai_strerror(rc);
        names.push_back(host);
    }
    return "$name " + std::to_string(ttl) + " " + names[0];
}

static std::string answer(TarnwickState *st, std::string request)
{
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
        request.pop_back();
    struct in_addr addr;
    if (isDottedQuad(request.c_str(), &addr))
        return lookupAddr(st, addr);
    if (!isHostName(request.c_str()))
        return "$fail Invalid hostname";
    return lookupName(st, request.c_str());
}

/* Splits the arguments into words: the start-up convention passes
 * "-s S -p P" as one argument. */
static std::vector<std::string> argumentWords(int argc, char **argv)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        size_t pos = 0;
        while (pos < a.size()) {
            size_t start = a.find_first_not_of(" \t", pos);
            if (start == std::string::npos)
                break;
            size_t stop = a.find_first_of(" \t", start);
            if (stop == std::string::npos)
                stop = a.size();
            words.push_back(a.substr(start, stop - start));
            pos = stop;
        }
    }
    return words;
}

static int parseFd(const std::string &s)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || v < 0 || v > INT_MAX)
        usage();
    return (int)v;
}

int main(int argc, char **argv)
{
    static TarnwickState st;
    int listen_fd = -1;
    std::vector<std::string> words = argumentWords(argc, argv);
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w == "-D") {
            st.defnames = 1;
        } else if (w == "-n" && i + 1 < words.size()) {
            struct in_addr a;
            if (inet_pton(AF_INET, words[++i].c_str(), &a) != 1) {
                fprintf(stderr, "tarnwick: bad name server address '%s'\n", words[i].c_str());
                exit(1);
            }
            st.servers.push_back(a);
        } else if (w == "-s" && i + 1 < words.size()) {
            listen_fd = parseFd(words[++i]);
        } else if (w == "-p" && i + 1 < words.size()) {
            parseFd(words[++i]);
        } else {
            usage();
        }
    }
    if (res_ninit(&st.res) != 0) {
        fprintf(stderr, "tarnwick: cannot initialise the resolver\n");
        exit(1);
    }
    if (!st.servers.empty()) {
        if (st.servers.size() > MAXNS)
            fprintf(stderr, "tarnwick: only the first %d name servers are used\n", MAXNS);
        st.res.nscount = 0;
        for (size_t i = 0; i < st.servers.size() && i < MAXNS; i++) {
            struct sockaddr_in *sin = &st.res.nsaddr_list[i];
            memset(sin, 0, sizeof(*sin));
            sin->sin_family = AF_INET;
            sin->sin_port = htons(NAMESERVER_PORT);
            sin->sin_addr = st.servers[i];
            st.res.nscount++;
        }
    }
    if (st.defnames) {
        st.res.options |= RES_DEFNAMES | RES_DNSRCH;
    } else {
        st.res.options &= ~(RES_DEFNAMES | RES_DNSRCH);
        /* the system lookup of the no-server mode reads the global state */
        res_init();
        _res.options &= ~(RES_DEFNAMES | RES_DNSRCH);
    }

    int in_fd = 0;
    int out_fd = 1;
    if (listen_fd >= 0) {
        int fd;
        do {
            fd = accept(listen_fd, nullptr, nullptr);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            perror("tarnwick: accept");
            exit(1);
        }
        close(listen_fd);
        in_fd = fd;
        out_fd = fd;
        if (write(out_fd, helperGreeting, HELPER_GREETING_LEN) != HELPER_GREETING_LEN) {
            perror("tarnwick: greeting");
            exit(1);
        }
    }
    FILE *in = fdopen(in_fd, "r");
    FILE *out = fdopen(out_fd == in_fd ? dup(out_fd) : out_fd, "w");
    if (in == nullptr || out == nullptr) {
        perror("tarnwick: fdopen");
        exit(1);
    }
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, in) >= 0) {
        std::string reply = answer(&st, line);
        /* one reply line per request, whatever the texts hold */
        for (char &c : reply)
            if (c == '\n' || c == '\r')
                c = ' ';
        fprintf(out, "%s\n", reply.c_str());
        if (fflush(out) != 0)
            break;
    }
    free(line);
    return 0;
}
