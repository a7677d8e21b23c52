/*
 * The FTP gateway: fetches "ftp" (and "file") URLs for HTTP clients over an
 * FTP control connection that forwarding opened, stores files as HTTP
 * objects and directories as HTML listing pages, and uploads the bodies of
 * PUT requests. Forwarding calls ftpStart; the error pages call
 * ftpUrlWith2f. The control connection lives in origins/ftp.cc, the data
 * transfers in origins/ftp_data.cc, the listing pages in origins/ftp_list.cc.
 */
#pragma once

struct FwdState;
struct request_t;

/*
 * Starts the fetch (or upload) of fwd->request into fwd->entry on the
 * connected control connection fwd->server_fd and returns at once. From
 * then on this module owns the descriptor and closes it when the request
 * ends; the outcome reaches forwarding through fwdComplete (a complete
 * object or the 401 page), fwdFail (a time-out before any data), or an
 * error page stored into the entry. Nothing is sent to the server when the
 * URL's login needs credentials the request lacks, or when a decoded user
 * name, password or path holds CR, LF or NUL.
 * REQUIRES: fwd->request->protocol is PROTO_FTP; the entry is pending and
 * holds no data.
 */
void ftpStart(FwdState *fwd);

/*
 * The URL of an FTP request with the path from the server's root ("/%2f"),
 * as shown on FTP error pages: scheme, login name without its password,
 * host, the port unless 21, "/%2f" and the URL path, cut at its first "?".
 * A static text valid until the next call; NULL when the request's protocol
 * is not FTP. REQUIRES: request.
 */
const char *ftpUrlWith2f(const request_t *request);
