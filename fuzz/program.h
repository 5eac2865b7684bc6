/*
 * What the fuzz targets of whole programs share: the input read as a
 * sequence of choices, field files made from them, a scratch folder, a
 * program's main run in this process with its messages caught, and output
 * targets of the kinds a user may name, read back and checked against what
 * the model says they must hold.
 *
 * Each target compiles a program's own source with its main renamed, and
 * reaches it only through its arguments and files, as a user would.
 */
#ifndef VARNEL_FUZZ_PROGRAM_H
#define VARNEL_FUZZ_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace fuzz {

/* Reports a difference from the model and aborts, so that the fuzzer or the replay program stops there. */
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(cond, ...) ((cond) ? (void)0 : fuzz::fail(__VA_ARGS__))

/*
 * The input as a sequence of choices.  Once it is used up, the choices go on
 * as a sequence of random bytes that the whole input decides, so that a short
 * input can describe a large field of varied points.
 */
class choices {
public:
	choices(const uint8_t *data, size_t size);
	uint8_t byte();
	/* Four bytes, the first the lowest. */
	uint32_t word();
	/* A number from lo to hi. */
	int pick(int lo, int hi);
	bool empty() const { return at >= size; }

private:
	const uint8_t *data;
	size_t size;
	size_t at = 0;
	uint64_t state;
};

/* A field file as it is stored, so that any count and smoothing term can be written. */
struct field {
	int32_t width = 1, height = 1;
	int32_t iterdiv = 1;
	std::vector<uint8_t> keys = { 1, 2, 3 };
	int32_t maxiter = 100;
	std::vector<int32_t> counts; /* column by column */
	std::vector<float> terms;

	std::string bytes() const;
	model::values values() const;
};

/*
 * A size for a field or an image: mostly a few points each way, sometimes
 * a column or a row long enough to go past the lengths in which the
 * programs take their columns and rows.
 */
void make_shape(choices &in, int *width, int *height);

/* An iteration limit: small, ordinary, zero or negative, or one of the extremes. */
int32_t make_maxiter(choices &in);

/*
 * A field of w x h points with the given limit, each point interior, equal
 * to the limit, above it, a NaN, an infinity, an extreme count, any float
 * term, or a value from a short list, so that equal values are common.
 */
field make_field(choices &in, int w, int h, int32_t maxiter);

/* make_field of a make_shape size and a make_maxiter limit, chosen in that order. */
field make_any_field(choices &in);

/*
 * Where a program reads a field from, as the input chooses: a file in dir,
 * one with bytes after the field, standard input, a file cut short, or a
 * file that does not exist.  path is the argument to name; loads tells
 * whether the field can be read; file is the path when it names a file that
 * exists, else empty.
 */
struct input_file {
	std::string path;
	bool loads = false;
	std::string file;
};
input_file make_input(choices &in, const std::string &dir, const field &f);

/* An empty folder for this input, the same one for every input of the process. */
std::string scratch();

std::string slurp(const std::string &path, bool *exists = nullptr);
void spit(const std::string &path, const std::string &bytes);

/* What bytes the standard input holds for the next run, for an input named "-". */
void set_stdin(const std::string &bytes);

struct run_result {
	int status = -1;
	std::string err; /* what the program wrote to the standard error stream */
};

/* Where a program's output goes, of a kind the input chooses. */
class output {
public:
	enum kind { fresh, existing, descriptor, standard_output, named_input };

	/*
	 * A target in dir: a new file, an existing one, a descriptor path of an
	 * open file with some bytes in it already, standard output in the same
	 * way, or (when input is not empty) the input file itself.
	 */
	output(choices &in, const std::string &dir, const std::string &input);
	~output();
	output(const output &) = delete;
	output &operator=(const output &) = delete;

	/* The path to name as the program's output. */
	const std::string &path() const { return name; }
	kind which() const { return k; }

	/* Runs main with args (args[0] the program's name), standard output going where this target says. */
	run_result run(int (*main)(int, char **), const std::vector<std::string> &args);

	/*
	 * Checks the target after a run: when ok it must hold want (after what
	 * a descriptor held before); otherwise it must be as it was, except
	 * that a descriptor may have received the beginning of cut_short.
	 * Either way no temporary file may be left in the folder.
	 */
	void check(bool ok, const std::string &want, const std::string &cut_short = "") const;

private:
	kind k;
	std::string dir, name;
	std::string before; /* what the target held before the run */
	int fd = -1;        /* the open file of a descriptor or standard output */
};

} // namespace fuzz

#endif
