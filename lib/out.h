/*
 * Safe output files.
 *
 * A regular file (or one that does not exist yet) is written to a new
 * temporary file in the same directory, which replaces the target only when
 * everything has been written, flushed and closed without error.  A failed
 * write leaves the old target as it was and no new file behind.  Anything
 * else (a pipe, a terminal, /dev/stdout, /dev/null) is written in place.
 */
#ifndef VARNEL_OUT_H
#define VARNEL_OUT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct outfile outfile;

/*
 * Opens path for writing, untranslated.  Returns null when the output cannot
 * be created (a missing directory, no permission, a target that is not
 * writable); nothing is created then.
 */
outfile *out_open(const char *path);

/* The stream to write to. */
FILE *out_stream(outfile *out);

/*
 * Finishes the output: flushes and closes the stream and, for a temporary
 * file, gives it its permission bits and renames it over the target.
 * Returns 1 on success.  On any failure the temporary file is removed and 0
 * is returned.  The record is released in both cases; null yields 0.
 */
int out_close(outfile *out);

/*
 * Abandons the output: closes the stream and removes the temporary file (or
 * the file this output created), leaving the target as it was.  A target
 * written in place keeps what reached it.  Accepts null.
 */
void out_discard(outfile *out);

#ifdef __cplusplus
}
#endif

#endif
