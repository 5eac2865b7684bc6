/*
 * A program with names of its own that the library's insides also use:
 * they must neither clash when it links nor take the library's place when
 * it runs.  Writes a field, reads it back and prints a value, then what its
 * own functions return.
 */
#include <stddef.h>
#include <stdio.h>

#include <varnel/zel.h>

int out_open(const char *path)
{
	return path != NULL;
}

void *big_alloc(size_t bytes)
{
	(void)bytes;
	return NULL;
}

int pool_for(int count)
{
	return count + 1;
}

int main(int argc, char **argv)
{
	const colour keys[1] = { { 255, 128, 0 } };
	zel *field;

	if (argc < 2)
		return 1;
	/* The library's loads and saves go through its own out_open and big_alloc. */
	field = zel_create(300, 200, 100, 1, 1, keys);
	if (field == NULL)
		return 1;
	zel_set(field, 299, 199, 5.75);
	if (!zel_save(field, argv[1]))
		return 1;
	zel_free(field);
	field = zel_load(argv[1]);
	if (field == NULL)
		return 1;
	printf("%g %d %d %d\n", zel_get(field, 299, 199), out_open(argv[1]), big_alloc(8) == NULL,
	       pool_for(1));
	zel_free(field);
	return 0;
}
