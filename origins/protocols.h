/*
 * The rows of the protocol table (http/protocol_table.h) for the schemes
 * this floor speaks: HTTP, FTP, gopher, WAIS, whois and URN, with the
 * internal URLs; and the HTTP fetch that neighbour caches are asked with.
 */
#pragma once

/* Fills the rows, the neighbour fetch, and the header of HTCP queries
 * (the one a direct HTTP fetch would send). Start-up, after fwdInit. */
void protocolsInit(void);
