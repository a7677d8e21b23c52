/*
 * The configuration record's storage: the records, the globals the
 * directives fill, the reader's position in the file, and the masked form of
 * a configuration line for messages.
 */
#include "config/cache_cf.h"

#include <cstring>
#include <string>

#include "lib/util.h"

BrelkConfig Config;
BrelkConfig2 Config2;

int httpd_accel_uses_host_header = 0;
int forwarded_for = 1;
int accel_virtual_host = 0;
char this_cache_text[THIS_CACHE_TEXT_SZ];
char this_cache_text2[THIS_CACHE_TEXT_SZ];
int refresh_reload_override = 0;

const char *cfg_filename = nullptr;
int config_lineno = 0;
char config_input_line[CONFIG_LINE_SZ];
const char *const list_delimiters = ", \t\n\r";

/* ---- passwords in logged lines ---- */

const char *configMaskedLine(const char *line)
{
    static std::string masked;
    masked.clear();
    const char *s = line;
    int kind = 0; /* 1: quelmar_passwd, 2: cache_peer */
    for (int index = 0; *s; index++) {
        size_t gap = strspn(s, w_space);
        masked.append(s, gap);
        s += gap;
        size_t n = strcspn(s, w_space);
        if (n == 0)
            break;
        std::string word(s, n);
        s += n;
        /* Keywords are matched in any case here, so that a mistyped
         * keyword does not show its password in the "unrecognized" line. */
        if (index == 0) {
            if (strcasecmp(word.c_str(), "quelmar_passwd") == 0)
                kind = 1;
            else if (strcasecmp(word.c_str(), "cache_peer") == 0)
                kind = 2;
            masked += word;
        } else if (kind == 1 && index == 1) {
            masked += CONFIG_PASSWORD_MASK;
        } else if (kind == 2 && strncasecmp(word.c_str(), "login=", 6) == 0) {
            masked.append(word, 0, 6);
            masked += CONFIG_PASSWORD_MASK;
        } else {
            masked += word;
        }
    }
    return masked.c_str();
}
