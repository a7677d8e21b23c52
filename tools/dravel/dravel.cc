/*
 * dravel: the build-time configuration generator. Reads the directive
 * description file named on the command line and writes, into the current
 * directory, "cf_parser" (the server's directive defaults, dispatcher, dumper
 * and freer, compiled into the configuration reader) and "brelk.conf" (the
 * commented default configuration file).
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util.h"

/* One read of the description file; longer lines come in several pieces. */
#define DRAVEL_LINE_SZ 1024

static const char *const CfParserName = "cf_parser";
static const char *const ConfName = "brelk.conf";

struct DocLine {
    char *text;
    DocLine *next;
};

/* One directive, or one comment block (name "comment"). */
struct DirectiveEntry {
    char *name;
    char *type;
    char *loc;
    char *default_value;
    char *default_if_none;
    char *comment;
    char *ifdef;
    DocLine *doc;
    DocLine *nocomment;
    DirectiveEntry *next;
};

enum GenState { GEN_NONE, GEN_ENTRY, GEN_DOC, GEN_NOCOMMENT, GEN_EXIT };

/* Entries in file order, and the tail pointers used to append. */
static DirectiveEntry *entries = nullptr;
static DirectiveEntry **entriesTail = &entries;
/* The entry being read, not yet in the list. */
static DirectiveEntry *curr = nullptr;

static void appendLine(DocLine **head, const char *text)
{
    DocLine *d = static_cast<DocLine *>(xcalloc(1, sizeof(DocLine)));
    d->text = xstrdup(text);
    while (*head)
        head = &(*head)->next;
    *head = d;
}

static void addEntry(DirectiveEntry *e)
{
    *entriesTail = e;
    entriesTail = &e->next;
}

/* The keyword ends in ":" and must open the line. */
static bool hasPrefix(const char *line, const char *keyword)
{
    return strncmp(line, keyword, strlen(keyword)) == 0;
}

/* The first run of characters other than blank and tab after the keyword, as
 * a new text; none when there is none. */
static char *takeWord(const char *line, const char *keyword)
{
    const char *s = line + strlen(keyword);
    s += strspn(s, " \t");
    size_t n = strcspn(s, " \t");
    if (n == 0)
        return nullptr;
    return xstrdupMax(s, n + 1);
}

/* Everything after the keyword, leading white space removed; possibly empty. */
static char *takeRest(const char *line, const char *keyword)
{
    const char *s = line + strlen(keyword);
    while (*s && isspace(static_cast<unsigned char>(*s)))
        s++;
    return xstrdup(s);
}

static void replace(char **field, char *value)
{
    xfree(*field);
    *field = value;
}

static bool isSkipped(const char *line)
{
    return line[0] == '\0' || line[0] == '#';
}

/*
 * Reads the description. Returns 0, or 1 after printing a syntax message on
 * the standard output.
 */
static int readDescription(FILE *fp)
{
    char buff[DRAVEL_LINE_SZ];
    GenState state = GEN_NONE;
    int linenum = 0;

    while (state != GEN_EXIT && fgets(buff, sizeof(buff), fp) != nullptr) {
        linenum++;
        char *nl = strchr(buff, '\n');
        if (nl)
            *nl = '\0';
        switch (state) {
        case GEN_NONE:
            if (isSkipped(buff))
                break;
            if (hasPrefix(buff, "NAME:")) {
                char *name = takeWord(buff, "NAME:");
                if (name == nullptr) {
                    printf("Error in input file\n");
                    return 1;
                }
                curr = static_cast<DirectiveEntry *>(xcalloc(1, sizeof(DirectiveEntry)));
                curr->name = name;
                state = GEN_ENTRY;
            } else if (strcmp(buff, "EOF") == 0) {
                state = GEN_EXIT;
            } else if (strcmp(buff, "COMMENT_START") == 0) {
                curr = static_cast<DirectiveEntry *>(xcalloc(1, sizeof(DirectiveEntry)));
                curr->name = xstrdup("comment");
                curr->loc = xstrdup("none");
                state = GEN_DOC;
            } else {
                printf("Error on line %d\n", linenum);
                printf("--> %s\n", buff);
                return 1;
            }
            break;

        case GEN_ENTRY:
            if (isSkipped(buff))
                break;
            if (hasPrefix(buff, "COMMENT:")) {
                replace(&curr->comment, takeRest(buff, "COMMENT:"));
            } else if (hasPrefix(buff, "DEFAULT:")) {
                replace(&curr->default_value, takeRest(buff, "DEFAULT:"));
            } else if (hasPrefix(buff, "DEFAULT_IF_NONE:")) {
                replace(&curr->default_if_none, takeRest(buff, "DEFAULT_IF_NONE:"));
            } else if (hasPrefix(buff, "LOC:") || hasPrefix(buff, "TYPE:") ||
                       hasPrefix(buff, "IFDEF:")) {
                const char *kw = hasPrefix(buff, "LOC:")    ? "LOC:"
                                 : hasPrefix(buff, "TYPE:") ? "TYPE:"
                                                            : "IFDEF:";
                char *word = takeWord(buff, kw);
                if (word == nullptr) {
                    printf("Error on line %d\n", linenum);
                    return 1;
                }
                char **field = kw[0] == 'L' ? &curr->loc : kw[0] == 'T' ? &curr->type : &curr->ifdef;
                replace(field, word);
            } else if (strcmp(buff, "DOC_START") == 0) {
                state = GEN_DOC;
            } else if (strcmp(buff, "DOC_NONE") == 0) {
                addEntry(curr);
                curr = nullptr;
                state = GEN_NONE;
            } else {
                printf("Error on line %d\n", linenum);
                return 1;
            }
            break;

        case GEN_DOC:
            if (strcmp(buff, "DOC_END") == 0 || strcmp(buff, "COMMENT_END") == 0) {
                addEntry(curr);
                curr = nullptr;
                state = GEN_NONE;
            } else if (strcmp(buff, "NOCOMMENT_START") == 0) {
                state = GEN_NOCOMMENT;
            } else {
                appendLine(&curr->doc, buff);
            }
            break;

        case GEN_NOCOMMENT:
            if (strcmp(buff, "NOCOMMENT_END") == 0)
                state = GEN_DOC;
            else
                appendLine(&curr->nocomment, buff);
            break;

        case GEN_EXIT:
            break;
        }
    }
    if (state != GEN_EXIT) {
        printf("Error unexpected EOF\n");
        return 1;
    }
    return 0;
}

/* Writes text as the inside of a C string literal: the description's texts
 * are quoted in the generated source, so a quote or backslash in a default
 * value must not end or bend the literal. */
static void putQuoted(FILE *fp, const char *text)
{
    for (const char *s = text; *s; s++) {
        if (*s == '"' || *s == '\\')
            fputc('\\', fp);
        fputc(*s, fp);
    }
}

static bool isComment(const DirectiveEntry *e)
{
    return strcmp(e->name, "comment") == 0;
}

static bool hasNoLocation(const DirectiveEntry *e)
{
    return e->loc == nullptr || strcmp(e->loc, "none") == 0;
}

/* An entry that can have pieces in the generated routines. */
static bool isUsable(const DirectiveEntry *e)
{
    return !isComment(e) && e->loc != nullptr && e->type != nullptr;
}

static void openIf(FILE *fp, const DirectiveEntry *e)
{
    if (e->ifdef)
        fprintf(fp, "#if %s\n", e->ifdef);
}

static void closeIf(FILE *fp, const DirectiveEntry *e)
{
    if (e->ifdef)
        fprintf(fp, "#endif\n");
}

/* Returns 1 when an entry lacks its location, type or default. */
static int genDefaults(FILE *fp)
{
    int rc = 0;
    /* The work buffers are sized like the reader's line buffer
     * (CONFIG_LINE_SZ of the configuration module), which config_input_line
     * has; the stdio BUFSIZ of this platform is larger than that buffer. */
    fprintf(fp, "static void\n"
                "default_line(const char *s)\n"
                "{\n"
                "\tLOCAL_ARRAY(char, tmp_line, CONFIG_LINE_SZ);\n"
                "\txstrncpy(tmp_line, s, CONFIG_LINE_SZ);\n"
                "\txstrncpy(config_input_line, s, CONFIG_LINE_SZ);\n"
                "\tconfig_lineno++;\n"
                "\tparse_line(tmp_line);\n"
                "}\n");
    fprintf(fp, "static void\n"
                "default_all(void)\n"
                "{\n"
                "\tcfg_filename = \"Default Configuration\";\n"
                "\tconfig_lineno = 0;\n");
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (isComment(e))
            continue;
        if (e->loc == nullptr) {
            fprintf(stderr, "NO LOCATION FOR %s\n", e->name);
            rc = 1;
            continue;
        }
        if (e->type == nullptr) {
            fprintf(stderr, "NO TYPE FOR %s\n", e->name);
            rc = 1;
            continue;
        }
        if (e->default_value == nullptr) {
            fprintf(stderr, "NO DEFAULT FOR %s\n", e->name);
            rc = 1;
            continue;
        }
        openIf(fp, e);
        if (strcmp(e->default_value, "none") == 0) {
            fprintf(fp, "\t/* No default for %s */\n", e->name);
        } else {
            fprintf(fp, "\tdefault_line(\"");
            putQuoted(fp, e->name);
            fputc(' ', fp);
            putQuoted(fp, e->default_value);
            fprintf(fp, "\");\n");
        }
        closeIf(fp, e);
    }
    fprintf(fp, "\tcfg_filename = NULL;\n");
    fprintf(fp, "}\n\n");
    return rc;
}

static void genDefaultsIfNone(FILE *fp)
{
    fprintf(fp, "static void\n"
                "defaults_if_none(void)\n"
                "{\n");
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (!isUsable(e) || e->default_if_none == nullptr)
            continue;
        openIf(fp, e);
        fprintf(fp, "\tif (check_null_%s(%s))\n", e->type, e->loc);
        fprintf(fp, "\t\tdefault_line(\"");
        putQuoted(fp, e->name);
        fputc(' ', fp);
        putQuoted(fp, e->default_if_none);
        fprintf(fp, "\");\n");
        closeIf(fp, e);
    }
    fprintf(fp, "}\n\n");
}

static void genParseLine(FILE *fp)
{
    /* The debug line shows the line with its passwords masked, like every
     * other logged configuration line. */
    fprintf(fp, "static int\n"
                "parse_line(char *buff)\n"
                "{\n"
                "\tint\tresult = 1;\n"
                "\tchar\t*token;\n"
                "\tdebug(0,10)(\"parse_line: %%s\\n\", configMaskedLine(buff));\n"
                "\tif ((token = strtok(buff, w_space)) == NULL)\n"
                "\t\t(void) 0;\t/* ignore empty lines */\n");
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (!isUsable(e))
            continue;
        openIf(fp, e);
        fprintf(fp, "\telse if (!strcmp(token, \"");
        putQuoted(fp, e->name);
        fprintf(fp, "\"))\n");
        if (strcmp(e->loc, "none") == 0)
            fprintf(fp, "\t\tparse_%s();\n", e->type);
        else
            fprintf(fp, "\t\tparse_%s(&%s);\n", e->type, e->loc);
        closeIf(fp, e);
    }
    fprintf(fp, "\telse\n"
                "\t\tresult = 0; /* failure */\n"
                "\treturn(result);\n"
                "}\n\n");
}

static void genDumpConfig(FILE *fp)
{
    fprintf(fp, "static void\n"
                "dump_config(StoreEntry *entry)\n"
                "{\n");
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (!isUsable(e) || hasNoLocation(e))
            continue;
        openIf(fp, e);
        fprintf(fp, "\tdump_%s(entry, \"", e->type);
        putQuoted(fp, e->name);
        fprintf(fp, "\", %s);\n", e->loc);
        closeIf(fp, e);
    }
    fprintf(fp, "}\n\n");
}

static void genFreeAll(FILE *fp)
{
    fprintf(fp, "static void\n"
                "free_all(void)\n"
                "{\n");
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (!isUsable(e) || hasNoLocation(e))
            continue;
        openIf(fp, e);
        fprintf(fp, "\tfree_%s(&%s);\n", e->type, e->loc);
        closeIf(fp, e);
    }
    fprintf(fp, "}\n\n");
}

static void genConf(FILE *fp)
{
    for (DirectiveEntry *e = entries; e; e = e->next) {
        if (!isComment(e))
            fprintf(fp, "#  TAG: %s", e->name);
        if (e->comment)
            fprintf(fp, "\t%s", e->comment);
        fprintf(fp, "\n");
        for (DocLine *d = e->doc; d; d = d->next)
            fprintf(fp, "#%s\n", d->text);
        for (DocLine *d = e->nocomment; d; d = d->next)
            fprintf(fp, "%s\n", d->text);
        if (e->doc)
            fprintf(fp, "\n");
    }
}

/* Closes an output stream; a failed write shows up here. */
static int closeOutput(FILE *fp, const char *name)
{
    if (ferror(fp) || fclose(fp) != 0) {
        perror(name);
        return 1;
    }
    return 0;
}

int main(int argc, char *argv[])
{
    const char *input_filename = argc > 1 ? argv[1] : nullptr;
    FILE *fp;

    if (input_filename == nullptr) {
        errno = EINVAL;
        perror(nullptr);
        return 1;
    }
    if ((fp = fopen(input_filename, "r")) == nullptr) {
        perror(input_filename);
        return 1;
    }
    int rc = readDescription(fp);
    fclose(fp);
    if (rc != 0)
        return 1;

    if ((fp = fopen(CfParserName, "w")) == nullptr) {
        perror(CfParserName);
        return 1;
    }
    fprintf(fp, "/*\n"
                " * Generated automatically from %s by %s\n"
                " *\n"
                " * Abstract: This file contains routines used to configure the\n"
                " *           variables in the brelk server.\n"
                " */\n"
                "\n",
            input_filename, argv[0]);
    rc = genDefaults(fp);
    genDefaultsIfNone(fp);
    genParseLine(fp);
    genDumpConfig(fp);
    genFreeAll(fp);
    if (closeOutput(fp, CfParserName) != 0)
        return 1;

    if ((fp = fopen(ConfName, "w")) == nullptr) {
        perror(ConfName);
        return 1;
    }
    genConf(fp);
    if (closeOutput(fp, ConfName) != 0)
        return 1;
    return rc;
}
