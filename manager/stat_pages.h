/*
 * The statistics report pages that statInit registers besides the counter
 * pages: run-time information, descriptors, the object listings, server
 * read sizes, peer selection and digest statistics, utilization over
 * several periods, the full histograms and the requests in progress.
 * Private to the statistics module (manager/stat.cc registers them; the
 * tests call them).
 */
#pragma once

#include "runtime/quelmar_registry.h"

/* "info": version, times, connection, cache, service-time, resource,
 * memory, descriptor and data-structure figures. */
void statInfo(Packer *p);

/* "filedescriptors": one line per open descriptor, in ascending order. */
void statFiledescriptors(Packer *p);

/*
 * The object listings "objects" (every entry), "vm_objects" (entries with a
 * memory part) and "openfd_objects" (entries with an open swap-out file),
 * written in slices. Each queues the event "statObjects", which prints one
 * hash bucket of the store per run, pauses 0.1 s while the page's reader
 * lags behind, and finishes the page after the last bucket. A page whose
 * reader has gone meanwhile is dropped, not finished. Returns before
 * anything is printed.
 */
void statObjectsStart(QuelmarPage *page);
void statVmObjectsStart(QuelmarPage *page);
void statOpenfdObjectsStart(QuelmarPage *page);

/* "io": read counts and read-size histograms of the HTTP, FTP, gopher and
 * WAIS server connections. */
void statIOStats(Packer *p);

/* "peer_select": the digest guesses over all neighbours, each neighbour's
 * digest report, and how often digests and ICP chose the server. */
void statPeerSelect(Packer *p);

/* "digest_stats": the counters, the 5-minute averages, the histograms, the
 * "peer_select" body and the local digest's report. */
void statDigestBlob(Packer *p);

/* "utilization": the averages of each period that has enough snapshots,
 * then the counters since start-up. */
void statUtilization(Packer *p);

/* "histograms": the service-time, ICP and DNS histograms of the live
 * counters. */
void statHistograms(Packer *p);

/* "active_requests": every client request in progress, most recently served
 * first, with its connection. */
void statClientRequests(Packer *p);
