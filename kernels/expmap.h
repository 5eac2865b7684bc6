/*
 * The frame list reader of zel-expmap: a zoom sequence of fields, named one
 * per line of a list, unrolled into the rows of one log-polar strip.
 *
 * Every row of the strip is a circle around the frame centre, and the
 * radius grows by the same factor from row to row.  Each field of the list
 * gives the circles from a quarter to just inside half of its height, one
 * doubling of the radius: row n of a field is its circle of radius
 * r x height / 2 points, r = 2^(n / radius - 1), sampled by zel_get_nearest
 * at circumference angles from angle 0 (towards growing i) on towards
 * growing j.  One field, one band of rows and the sample points are held at
 * a time, however long the list.
 */
#ifndef VARNEL_EXPMAP_H
#define VARNEL_EXPMAP_H

#include <cstdio>

struct expmap;

/*
 * A reader of the list in, which the caller opens and closes, holding its
 * first field; null when that field cannot be loaded, its height gives no
 * strip, or memory runs out.
 */
expmap *expmap_create(FILE *in);
void expmap_free(expmap *map);

/* The samples per row, the rows per field, and the maxiter of the current field. */
int expmap_get_circumference(const expmap *map);
int expmap_get_radius(const expmap *map);
double expmap_get_maxiter(const expmap *map);

/*
 * The next row of the strip, circumference values, loading the next field
 * when the current one is used up; null once the list has ended (at its end
 * or an empty line), a field cannot be loaded or has another size, or memory
 * runs out.  The row is the caller's, for expmap_free_row.
 */
double *expmap_get_row(expmap *map);
void expmap_free_row(double *row);

#endif
