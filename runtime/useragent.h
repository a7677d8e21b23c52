/*
 * The user-agent log: one line per client request that carries a
 * User-Agent field, with the client and the time; opened at start-up, kept
 * across reconfiguration, rotated with the other logs. The client side
 * writes to it; the main program opens and rotates it.
 */
#pragma once

/*
 * (Re)opens "useragent_log" for appending, closing a log that is open. Unset
 * or "none" keeps the log off; an open failure is logged and leaves it off
 * (never fatal). Logs "User-Agent logging is disabled." when it ends up off.
 * Also makes logsFlush flush the log.
 */
void useragentOpenLog(void);

/* Rotates the log into "logfile_rotate" numbered copies and reopens it;
 * nothing when it is off by configuration or the path exists and is not a
 * regular file. */
void useragentRotateLog(void);

/* Writes "client [time] "agent"" for one request; nothing while the log is
 * off. client and agent are terminated texts (agent as the client sent it).
 * REQUIRES: client and agent. */
void useragentLogLine(const char *client, const char *agent);

/* Closes the log (shutdown); nothing when it is off. */
void useragentLogClose(void);

/* Writes out what the stream buffers (before a child process is started). */
void useragentLogFlush(void);
