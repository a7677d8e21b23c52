/*
 * The cache directory cleaner: every 15 seconds it looks at one second-level
 * directory and empties up to 10 swap files that no index entry owns.
 */
#pragma once

/* Files a pass collects at most, and empties at most. */
#define CLEAN_MAX_CANDIDATES 20
#define CLEAN_MAX_FILES 10

/* The timed event "storeDirClean": queues the next pass first, then cleans
 * one second-level directory unless the store is rebuilding. */
void storeDirClean(void *unused);
