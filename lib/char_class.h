/*
 * Character classes of the C locale, whatever the process's locale, for
 * the parsers of protocol text: no table lookup and no sign trouble with
 * bytes above 127.
 */
#pragma once

/* Blank, tab, newline, carriage return, form feed or vertical tab. */
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* '0' to '9'. */
inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
