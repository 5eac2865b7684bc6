/*
 * Runs a fuzz target over files, without libFuzzer: each file is read whole
 * into memory of exactly its size and handed to LLVMFuzzerTestOneInput once.
 * A directory stands for the files in it.  With -r every input must be
 * refused by the target.  Exits 0 when every input went through.
 *
 * usage: replay [-r] file-or-directory...
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

static int accepted;

extern "C" void fuzz_accepted(void)
{
	accepted++;
}

int main(int argc, char **argv)
{
	bool refuse = argc > 1 && strcmp(argv[1], "-r") == 0;
	std::vector<std::string> inputs;
	for (int a = refuse ? 2 : 1; a < argc; a++) {
		std::error_code ec;
		if (std::filesystem::is_directory(argv[a], ec)) {
			for (const auto &e : std::filesystem::directory_iterator(argv[a]))
				if (e.is_regular_file())
					inputs.push_back(e.path().string());
		} else {
			inputs.push_back(argv[a]);
		}
	}
	std::sort(inputs.begin(), inputs.end());
	if (inputs.empty()) {
		fprintf(stderr, "usage: %s [-r] file-or-directory...\n", argv[0]);
		return 1;
	}

	int failed = 0;
	for (const std::string &path : inputs) {
		std::ifstream in(path, std::ios::binary);
		std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (!in.is_open() || in.bad()) {
			fprintf(stderr, "%s: cannot read\n", path.c_str());
			failed++;
			continue;
		}
		/* Memory of exactly the input's size, so that a sanitizer sees any read past it. */
		uint8_t *data = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
		std::copy(bytes.begin(), bytes.end(), data);
		int before = accepted;
		LLVMFuzzerTestOneInput(data, bytes.size());
		free(data);
		if (refuse && accepted != before) {
			fprintf(stderr, "%s: accepted, but should be refused\n", path.c_str());
			failed++;
		}
	}
	printf("%zu passed, %d failed\n", inputs.size() - static_cast<size_t>(failed), failed);
	return failed == 0 ? 0 : 1;
}
