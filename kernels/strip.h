/*
 * The writer of zel-expmap's strip: the rows of a frame list reader
 * (expmap.h) shaded by their slope (slope.h) into one tall greyscale image,
 * streamed: one field, a band of rows and two batches of lines are held at
 * a time, however long the sequence.
 */
#ifndef VARNEL_STRIP_H
#define VARNEL_STRIP_H

#include "expmap.h"

/*
 * The lines of the strip of count fields of the reader: strip row 0 only
 * shades line 0, so one fewer than the rows.  0 when that gives no image
 * (no line) or more lines than an int holds.
 */
int strip_height(const expmap *map, int count);

/*
 * The strip of height lines, each shaded from two rows of the reader, to
 * path through the safe output.  An image cut short by the end of the list
 * or a field that does not fit is a failure, and the output is discarded.
 * 1 when the image is in place.
 */
int strip_save(expmap *map, int height, const char *path);

#endif
