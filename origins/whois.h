/*
 * The whois module: answers "whois" URLs (port 43 unless named) on a
 * connection that forwarding opened, by sending the URL path without its
 * leading "/" as one line and storing whatever the server sends back until
 * it closes. Readers get the answer as it arrives, and reading pauses while
 * they lag behind, so a long answer is not held whole. Forwarding calls
 * whoisStart; the AS-number database fetches its routes this way.
 */
#pragma once

struct FwdState;
struct StoreEntry;
struct request_t;

/* Bytes read from the server per readiness. */
#define WHOIS_READ_SZ 4095

/* One whois fetch (xcalloc, callback data). */
struct WhoisState {
    StoreEntry *entry;  /* locked while the record lives */
    request_t *request; /* not linked: forwarding holds it */
    FwdState *fwd;
};

/*
 * Starts the query of fwd->request on fwd->server_fd (open and connected).
 * From then on this module owns the descriptor; the outcome reaches
 * forwarding through fwdComplete or fwdFail. A query holding CR, LF or NUL
 * gets the ERR_INVALID_URL page and nothing is sent.
 */
void whoisStart(FwdState *fwd);
