/* The part of a libFuzzer target that the replay program provides otherwise. */
#include "fuzz.h"

extern "C" void fuzz_accepted(void)
{
}
