/*
 * Writes a field, reads it back and prints two of its values, once the
 * library has said that it is the version of the header.
 */
#include <stdio.h>

#include <varnel/pgm.h>
#include <varnel/zel.h>

int main(int argc, char **argv)
{
	const colour keys[1] = { { 255, 128, 0 } };
	zel *field;
	zel *back;

	if (argc < 2 || zel_version() != VARNEL_VERSION_NUMBER)
		return 1;
	field = zel_create(2, 1, 100, 1, 1, keys);
	if (field == NULL)
		return 1;
	zel_set(field, 0, 0, 5.75);
	zel_set(field, 1, 0, 100);
	if (!zel_save(field, argv[1]))
		return 1;
	zel_free(field);

	back = zel_load(argv[1]);
	if (back == NULL)
		return 1;
	printf("%g %g\n", zel_get(back, 0, 0), zel_get(back, 1, 0));
	zel_free(back);
	return 0;
}
