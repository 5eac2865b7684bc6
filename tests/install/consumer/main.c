/*
 * Writes a field, reads it back and prints two of its values and its
 * palette key, once the library has said that it is the version of the
 * header; then tries to load the field's name with a suffix that no file
 * has and prints the errno of that failure.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <varnel/pgm.h>
#include <varnel/zel.h>

int main(int argc, char **argv)
{
	const colour keys[1] = { { 255, 128, 0 } };
	zel *field;
	zel *back;
	colour key;
	char missing[4096];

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
	key = zel_key(back, 0);
	printf("%g %g #%02x%02x%02x", zel_get(back, 0, 0), zel_get(back, 1, 0), key.r, key.g, key.b);
	zel_free(back);

	if (strlen(argv[1]) + 9 > sizeof missing)
		return 1;
	strcpy(missing, argv[1]);
	strcat(missing, ".missing");
	if (zel_load(missing) != NULL)
		return 1;
	printf(" %s\n", errno == ENOENT ? "ENOENT" : strerror(errno));
	return 0;
}
