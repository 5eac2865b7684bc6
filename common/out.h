/*
 * Safe output files.
 *
 * A path that names one of the program's open descriptors ("-" for standard
 * output, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, however the
 * kernel lets the path be written, as /dev/fd//N, or a symbolic link to
 * one) is written through that descriptor as it is: its offset and append
 * mode are kept and nothing is truncated, so output appended to a log or
 * gathered by "{ ...; } > file" keeps every byte before it.  N is written
 * as the kernel takes it, in decimal without a sign or a leading zero:
 * /dev/fd/01 names nothing, and fails.
 *
 * A regular file, or one that does not exist yet, is written to a temporary
 * file in its directory, which replaces the target by rename only when
 * everything has been written, flushed and closed without error.  Where the
 * file system allows, the temporary has no name until then, so even a
 * program killed outright leaves nothing behind; otherwise it is a file named
 * ".varnel-" and six characters, removed on failure and on the signals that
 * end a program (SIGHUP, SIGINT, SIGTERM, SIGXFSZ).  When no temporary can be
 * made the output fails and the target stays as it was: a regular file is
 * never written in place.
 *
 * Anything else (a FIFO, a terminal, /dev/null) is opened and written in
 * place.
 */
#ifndef VARNEL_OUT_H
#define VARNEL_OUT_H

#include <signal.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct outfile outfile;

/*
 * Opens path for writing, untranslated.  Returns null when the output cannot
 * be created (a missing directory, no permission, a target that is not
 * writable, a descriptor that is not open for writing, no room for a
 * temporary beside the target); nothing is created or changed then.
 */
outfile *out_open(const char *path);

/* The stream to write to. */
FILE *out_stream(outfile *out);

/*
 * Tells that the output will be bytes long.  A temporary file gets its room
 * on the disc at once, where the file system allows, so that none has to be
 * found for it when it replaces the target (which makes some file systems
 * write it out then and there).  Its length is still what is written to it.
 */
void out_reserve(outfile *out, long long bytes);

/*
 * Writes bytes bytes of data at offset at of fd, the descriptor of an
 * output that is a regular file, whatever the stream's position, for
 * writers that put pieces in place from several threads; a signal does not
 * stop it.  The pieces end on whole MiB of the file: the page cache takes
 * a write into blocks of memory as large as the write and its alignment
 * allow, and clears each before the bytes are copied in, so a block of 2
 * MiB is cleared past the caches and the copy then misses them.  1 when
 * all was written, else 0 with errno set.
 */
int out_write_at(int fd, const void *data, size_t bytes, long long at);

/*
 * Whether the stream f can be written at any offset after its present one
 * with out_write_at: a regular file, not opened for appending, whose
 * position can be read.
 */
int out_seekable(FILE *f);

/*
 * Finishes the output: flushes and closes the stream and, for a temporary
 * file, gives it its name in place of the target.  Returns 1 on success.  On
 * any failure the temporary file is removed and 0 is returned.  It fails,
 * publishing nothing, once a guarded mapping of an input lost pages to a
 * cut file (mapguard.h) or while an input file still watched changed since
 * it was opened (in.h): the output is then made from data that is neither
 * the old file's nor the new one's.  The record is released in all cases;
 * null yields 0.
 */
int out_close(outfile *out);

/*
 * Abandons the output: closes the stream and removes the temporary file,
 * leaving the target as it was.  A target written in place keeps what
 * reached it.  Accepts null.
 */
void out_discard(outfile *out);

/*
 * Adds to set the signals that end a program and that out_open catches to
 * remove its named temporaries (SIGHUP, SIGINT, SIGTERM, SIGXFSZ).  While
 * out_close names and renames the finished file it holds them in the
 * calling thread; a thread that took one meanwhile would end the program
 * with the temporary named, so every other thread the program starts must
 * keep them blocked from its first instruction (start it with them blocked:
 * a thread inherits the mask of the thread that starts it).
 */
void out_caught_signals(sigset_t *set);

/*
 * Whether out_open may use unnamed temporaries where the file system offers
 * them (allow 1, the default) or always names its temporary (0): for tests
 * of the named temporaries on any file system.
 */
void out_allow_unnamed(int allow);

#ifdef __cplusplus
}
#endif

#endif
