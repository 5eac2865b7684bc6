/* The version of the library, for a program to compare with the header it was built against. */
#include "zel.h"

int zel_version(void)
{
	return VARNEL_VERSION_NUMBER;
}
