/* What the fuzz targets share with the programs that run them. */
#ifndef VARNEL_FUZZ_H
#define VARNEL_FUZZ_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/*
 * A target calls this when it took its input as valid.  The replay program
 * counts the calls, so that inputs which once made a target fail can be
 * required to be refused; under libFuzzer it does nothing.
 */
extern "C" void fuzz_accepted(void);

#endif
