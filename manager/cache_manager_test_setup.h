/*
 * Set-up shared by the cache manager's unit tests: a quelmar_passwd list
 * built from lines of test data, as the configuration parser would build it.
 */
#pragma once

#include <string>
#include <vector>

#include "config/cache_cf.h"

/* Lines of a password list, each {password, actions...}. */
typedef std::vector<std::vector<std::string>> QuelmarTestLines;

/* The quelmar_passwd records of the lines, in their order; the object owns
 * every record, word and text, so the list lives as long as it does. */
struct QuelmarTestPasswords {
    QuelmarTestLines lines;
    std::vector<quelmar_passwd> recs;
    std::vector<std::vector<wordlist>> words;
    explicit QuelmarTestPasswords(QuelmarTestLines l) : lines(std::move(l))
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
    /* The first record, or NULL for no lines. */
    quelmar_passwd *head() { return recs.empty() ? nullptr : &recs[0]; }
};
