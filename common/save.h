/*
 * The whole of a safe output (out.h) in one call: open, reserve the room,
 * write, and then close, or discard whatever failed.  Every writer of the
 * programs and the library goes through it, so that none can forget to
 * discard an output it failed to write.  Internal; not installed.
 */
#ifndef VARNEL_SAVE_H
#define VARNEL_SAVE_H

#include <cstdio>
#include <functional>

/*
 * Opens path as out_open does, tells that the output will be bytes long
 * (nothing when bytes is below 1), and lets write(stream) write all of it:
 * when write returns 1 the output is closed into place, else it is
 * discarded.  1 when the output is in place; 0, with the target as it was
 * (or, written in place, keeping what reached it), when it cannot be
 * opened, write fails or the close fails.
 */
int save_output(const char *path, long long bytes, const std::function<int(FILE *)> &write);

#endif
