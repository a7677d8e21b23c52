/*
 * The configuration reader: reads "brelk.conf" into the configuration record
 * (config/cache_cf.h) through the directive dispatcher that dravel
 * generates, checks the result and derives the values no directive names,
 * and writes the configuration back in its own syntax for the page
 * "config". The main program reads the file at start-up and on every
 * reconfiguration.
 */
#pragma once


/* ---- reading ---- */

/*
 * Reads the whole configuration: releases the old values, applies the
 * built-in defaults, reads path line by line, applies the defaults of lists
 * still empty, checks the result and derives values, and registers the
 * page "config". Returns the number of lines whose keyword is unknown or
 * whose value is followed by words it does not read (not capped: a caller turning it into an exit status must cap it at 255).
 * A file that cannot be opened, a bad value ("Bungled %s line %d: %s") and
 * a failed check end the process through fatal(). Not re-entrant.
 * REQUIRES: cbdataInit and memInit have run.
 */
int parseConfigFile(const char *path);

/* Checks the parsed configuration, clamps counts and derives values; the
 * last step of parseConfigFile. */
void configCheckAndDerive(void);

/* ---- dumping ---- */

/* Every directive's value, in directive order, one line per value in
 * configuration syntax; passwords appear as CONFIG_PASSWORD_MASK. Also the
 * text of the page "config". The caller owns it (xfree). */
char *configDumpText(void);
