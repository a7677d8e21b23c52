/*
 * The server's command line: the options, the "-k" words and the usage text.
 * Called once by main before the configuration is read; fills the option
 * variables of runtime/globals.h.
 */
#pragma once

/* What a "-k" argument selects. */
enum {
    KWORD_NONE = -1,   /* empty, or no word starts with it */
    KWORD_SIGNAL = 0,  /* *sig is the signal to send (0: existence test) */
    KWORD_PARSE = 1    /* parse the configuration and exit */
};

/* Looks the argument up among the "-k" words in their fixed order
 * (reconfigure, rotate, debug, shutdown, interrupt, kill, check, parse); the
 * argument may be any leading part of a word, so "r" is "reconfigure" and
 * "ro" is "rotate". Sets *sig for a signal word. */
int cmdlineKWord(const char *arg, int *sig);

/* Prints the usage text to stderr and exits with status 1. */
[[noreturn]] void usage(void);

/* Parses argv left to right (a later option overrides an earlier one) into
 * the option variables. Exits for "-h", "-v", bad options and bad "-k" words;
 * ends the process through fatal() for "-m". "-X" switches full debugging on
 * at once. */
void parseCommandLine(int argc, char **argv);
