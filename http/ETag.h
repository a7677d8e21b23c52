/*
 * Entity tags as the ETag and If-Range fields carry them: reading one from a
 * field value and the strong comparison that conditional range requests use.
 */
#pragma once

/* A tag borrowed from the field value it was read from. */
struct ETag {
    const char *str; /* the tag with its quotes, or NULL when there is none */
    int weak;        /* 1 when it had the "W/" prefix */
};

/* Reads a tag from str ("W/" prefix, then a quoted text); returns 1 and
 * sets etag->str (pointing into str) when the text is a tag, else 0 with
 * etag->str NULL. REQUIRES: etag && str. */
int etagParse(ETag *etag, const char *str);

/* 1 when the two strong tags are equal, case included.
 * REQUIRES: both present and strong. */
int etagStrongEqual(const ETag *tag1, const ETag *tag2);
