/*
 * Input files, and whether they changed while a program used them.
 *
 * An output is made from its inputs as they were when they were opened, so
 * a regular file opened here is watched: its identity and the times of its
 * last changes (device, inode, size, modification and status-change times,
 * to the nanosecond) are taken when it is opened and taken again, through a
 * descriptor of its own, whenever it is asked after.  A file rewritten in
 * place (even at the same size), cut, extended, removed or renamed over
 * (which changes its status time) no longer matches.  A file that is not
 * regular (a pipe, a terminal) cannot change under its reader and is not
 * watched.  out_close publishes nothing while a watched input differs.
 * Internal: not installed.
 */
#ifndef VARNEL_IN_H
#define VARNEL_IN_H

#include <stdio.h>
#include <sys/types.h>

/*
 * Opens path for reading, untranslated, where "-" names standard input (read
 * through a duplicate of the descriptor, so that closing it closes only
 * that), and watches it.  Null, with errno set, when it cannot be opened or
 * watched.
 */
FILE *in_open(const char *path);

/*
 * Closes a stream of in_open (or any other, which is only closed) and ends
 * its watch.  1 when it closed and its file is as it was when opened, 0
 * when it changed meanwhile or the stream failed to close.
 */
int in_close(FILE *in);

/*
 * Hands the watch of a stream of in_open to a handle that outlives
 * in_close, for a file whose mapping is read after the stream is closed.
 * -1 when the stream is not watched.
 */
int in_keep(FILE *in);

/* Ends the watch of a handle of in_keep; -1 is ignored. */
void in_release(int handle);

/* Whether a file still watched differs from what it was when opened. */
bool in_any_changed(void);

/*
 * Tells that the file of device dev and inode ino was just replaced by an
 * output of this program: the rename changed its status time, not what a
 * watch of it reads, so such watches take its state afresh.
 */
void in_replaced(dev_t dev, ino_t ino);

#endif
