/*
 * Packers bound to a store entry: one packing routine (a header, a reply, a
 * report page) writes into the cache as it writes into memory. Also the
 * packed reply and request appended to an entry, which the protocol modules,
 * the error pages and the cache manager store. Lives with the store, so that
 * the runtime's Packer and the HTTP model know nothing of entries.
 */
#pragma once

struct HttpReply;
struct Packer;
struct StoreEntry;
struct request_t;

/* Binds p to the store entry (storeAppend, storeAppendVPrintf: a formatted
 * text longer than 4095 characters is cut). The packer does not own the
 * entry. REQUIRES: p, e. */
void packerToStoreInit(Packer *p, StoreEntry *e);

/* Appends the packed reply (httpReplyPackInto) to the entry's data.
 * REQUIRES: rep && e. */
void httpReplySwapOut(const HttpReply *rep, StoreEntry *e);

/* Appends the packed request (httpRequestPackInto: "METHOD urlpath
 * HTTP/1.0\r\n", the fields, "\r\n") to the entry's data.
 * REQUIRES: req && e. */
void httpRequestSwapOut(const request_t *req, StoreEntry *e);
