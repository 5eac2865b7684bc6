/* Test support: running the built programs, temporary folders and fixtures. */
#ifndef VARNEL_TEST_HARNESS_H
#define VARNEL_TEST_HARNESS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

/* The path of a built program (a tool or the sample renderer). */
std::string program(const std::string &name);

struct result {
	int status = -1;     /* exit status, or 128 + signal number */
	std::string out;     /* standard output */
	std::string err;     /* standard error */
};

struct options {
	std::optional<uint64_t> fsize_limit; /* RLIMIT_FSIZE for the child */
	bool ignore_xfsz = true;             /* with a limit: ignore SIGXFSZ, so writes fail instead */
	std::string cwd;                     /* working directory, if not the current one; may exceed PATH_MAX */
	std::optional<int> umask;            /* umask for the child */
	bool unprivileged = false;           /* run as the unprivileged user (see drop_privileges) */
};

/* Runs argv (argv[0] is the path) and waits for it. */
result run(const std::vector<std::string> &argv, const options &opt = {});

/*
 * Runs body in a forked child of the test program and returns its exit
 * status, or 128 + the signal that ended it.  The child ends with _exit, so
 * nothing of the test program runs after body.
 */
int in_child(const std::function<int()> &body);

/*
 * Makes the calling process unprivileged, so that permission bits bind it: a
 * suite run as root becomes nobody (uid and gid 65534); any other user stays
 * as it is.  For children only; a failure ends the process with status 125.
 */
void drop_privileges();

/* Hands a tree to the unprivileged user, so that a child that dropped its privileges owns it. */
void hand_over(const std::string &path);

/* Changes the working directory one component at a time, so paths beyond PATH_MAX work. */
bool change_dir(const std::string &path);

std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &data);
bool exists(const std::string &path);

/* The kibibytes of the mapping that starts at map resident in the process, or -1 when not told. */
long resident_kib(const void *map);

/* A fresh directory, removed with everything in it at the end of the test. */
class tempdir {
public:
	tempdir();
	~tempdir();
	tempdir(const tempdir &) = delete;
	tempdir &operator=(const tempdir &) = delete;
	const std::string &path() const { return dir; }
	std::string operator/(const std::string &name) const { return dir + "/" + name; }
	/* The names in the directory, sorted. */
	std::vector<std::string> list() const;

private:
	std::string dir;
};

/*
 * Renders a sample field of w x h points (iteration limit 200) into
 * dir/sample.zel and returns its path.
 */
std::string render(const tempdir &dir, int w, int h);

/*
 * A field file to be written byte by byte, so that tests can store any
 * count and smoothing term, including ones the library would never make.
 */
struct field {
	int32_t width = 0, height = 0;
	int32_t iterdiv = 1;
	std::vector<uint8_t> keys = { 10, 20, 30 };
	int32_t maxiter = 100;
	std::vector<int32_t> counts; /* column-major, j + i * height */
	std::vector<float> trans;

	field() = default;
	field(int32_t w, int32_t h, int32_t maxiter = 100);

	/* Raw count and smoothing term of point (i, j). */
	void set(int i, int j, int32_t count, float term);
	/* A continuous value: interior at or above maxiter, else floor and term. */
	void value(int i, int j, double v);
	void interior(int i, int j) { set(i, j, maxiter, 1.0f); }

	std::string bytes() const;
	void save(const std::string &path) const { spit(path, bytes()); }
};

/* A field from rows of continuous values: rows[j][i] is point (i, j). */
field from_rows(const std::vector<std::vector<double>> &rows, int32_t maxiter = 100);

/* A parsed binary PGM (P5) or PPM (P6) file. */
struct image {
	std::string magic;
	int width = 0, height = 0, maxval = 0;
	std::string header;
	std::string pixels;
	/* Grey level (channel 0) or channel c of pixel (i, j). */
	int at(int i, int j, int c = 0) const;
};

/* Parses an image; fails the current test when the bytes are not one. */
image parse_image(const std::string &bytes);

} // namespace testkit

#endif
