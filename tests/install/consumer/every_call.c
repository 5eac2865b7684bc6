/*
 * Every public call of zel.h and pgm.h, used as the headers and the manual
 * pages describe them, by a program that knows nothing else of the library:
 * each result they promise is checked, on success and on failure, with the
 * errno of every failed load, who releases what, the unaligned point arrays,
 * the samplers and the resampler, the images, and saves over the file a
 * field was read from.  Prints "every call: N checks passed", or names the
 * first check that failed and exits 1.
 *
 * usage: every_call scratch-path (a folder is made there, and removed)
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varnel/pgm.h>
#include <varnel/zel.h>

static int passed;

#define CHECK(cond, what) \
	do { \
		if (!(cond)) { \
			printf("every call: check %d failed at line %d: %s\n", passed + 1, __LINE__, what); \
			exit(1); \
		} \
		passed++; \
	} while (0)

/* The scratch folder and the files in it. */
static char folder[4000];
static char paths[16][4100];
static int npaths;

static const char *name(const char *leaf)
{
	char *p = paths[npaths++];
	sprintf(p, "%s/%s", folder, leaf);
	return p;
}

/* A field file laid out byte by byte, little-endian, as zel(5) gives it. */
static size_t put32(unsigned char *b, size_t at, uint32_t v)
{
	b[at] = (unsigned char)(v & 0xff);
	b[at + 1] = (unsigned char)(v >> 8 & 0xff);
	b[at + 2] = (unsigned char)(v >> 16 & 0xff);
	b[at + 3] = (unsigned char)(v >> 24 & 0xff);
	return at + 4;
}

static size_t field_bytes(unsigned char *b, int32_t w, int32_t h, int32_t iterdiv, int32_t parts,
                          const colour *keys, int32_t maxiter, const int32_t *counts, const float *terms)
{
	size_t at = 0;
	long k, n = (long)w * h;
	memcpy(b, "ZEL", 3);
	at = put32(b, 3, (uint32_t)w);
	at = put32(b, at, (uint32_t)h);
	for (k = 0; k < n; k++)
		at = put32(b, at, (uint32_t)counts[k]);
	at = put32(b, at, (uint32_t)iterdiv);
	at = put32(b, at, (uint32_t)parts);
	for (k = 0; k < parts; k++) {
		b[at++] = keys[k].r;
		b[at++] = keys[k].g;
		b[at++] = keys[k].b;
	}
	at = put32(b, at, (uint32_t)maxiter);
	for (k = 0; k < n; k++) {
		uint32_t bits;
		memcpy(&bits, &terms[k], 4);
		at = put32(b, at, bits);
	}
	return at;
}

static void write_file(const char *path, const void *bytes, size_t n)
{
	FILE *f = fopen(path, "wb");
	CHECK(f != NULL && fwrite(bytes, 1, n, f) == n && fclose(f) == 0, "a fixture file is written");
}

/* The bytes of a file, or (size_t)-1 when it cannot be read. */
static size_t read_file(const char *path, unsigned char *bytes, size_t cap)
{
	FILE *f = fopen(path, "rb");
	size_t n;
	if (f == NULL)
		return (size_t)-1;
	n = fread(bytes, 1, cap, f);
	fclose(f);
	return n;
}

/* The whole of a stream, from its start. */
static size_t stream_bytes(FILE *f, unsigned char *bytes, size_t cap)
{
	rewind(f);
	return fread(bytes, 1, cap, f);
}

/* The point arrays may be unaligned: read them with memcpy alone. */
static int32_t count_at(const zel *z, long k)
{
	int32_t v;
	memcpy(&v, (const unsigned char *)zel_counts(z) + 4 * k, 4);
	return v;
}

static float term_at(const zel *z, long k)
{
	float v;
	memcpy(&v, (const unsigned char *)zel_terms(z) + 4 * k, 4);
	return v;
}

static int same_bits_f(float a, float b)
{
	return memcmp(&a, &b, sizeof a) == 0;
}

static int near(double a, double b, double tolerance)
{
	double d = a - b;
	return d <= tolerance && -d <= tolerance;
}

/* Whether two fields hold the same settings and the same points, bit for bit. */
static int same_field(const zel *a, const zel *b)
{
	long k, n;
	if (zel_width(a) != zel_width(b) || zel_height(a) != zel_height(b) ||
	    zel_maxiter(a) != zel_maxiter(b) || zel_iterdiv(a) != zel_iterdiv(b) ||
	    zel_parts(a) != zel_parts(b))
		return 0;
	for (k = 0; k < zel_parts(a); k++) {
		colour x = zel_key(a, (int)k), y = zel_key(b, (int)k);
		if (x.r != y.r || x.g != y.g || x.b != y.b)
			return 0;
	}
	n = (long)zel_width(a) * zel_height(a);
	for (k = 0; k < n; k++)
		if (count_at(a, k) != count_at(b, k) || !same_bits_f(term_at(a, k), term_at(b, k)))
			return 0;
	return 1;
}

static int is_folder(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static int missing(const char *path)
{
	struct stat st;
	return stat(path, &st) != 0 && errno == ENOENT;
}

/* The fixture T: 3 x 2 points, every kind of point the file may hold. */
static const colour t_keys[2] = { { 1, 2, 3 }, { 250, 251, 252 } };
static const int32_t t_counts[6] = { 5, 50, 10, 3, -2, 49 };
static float t_terms[6] = { 0.25f, 0.3f, 1.0f, 0, 0.5f, 0.0f };
static unsigned char t_file[256];
static size_t t_size;

static void check_t(const zel *z, const char *what)
{
	long k;
	CHECK(z != NULL, what);
	CHECK(zel_width(z) == 3 && zel_height(z) == 2, "the size of T");
	CHECK(zel_maxiter(z) == 50 && zel_iterdiv(z) == 7 && zel_parts(z) == 2, "the settings of T");
	CHECK(zel_key(z, 0).r == 1 && zel_key(z, 0).g == 2 && zel_key(z, 0).b == 3, "T key 0");
	CHECK(zel_key(z, 1).r == 250 && zel_key(z, 1).g == 251 && zel_key(z, 1).b == 252, "T key 1");
	/* count + (1 - term), or maxiter where the count is maxiter, whatever its term */
	CHECK(zel_get(z, 0, 0) == 5.75, "an escaped point reads count + 1 - term");
	CHECK(zel_get(z, 0, 1) == 50, "an interior point reads maxiter");
	CHECK(zel_get(z, 1, 0) == 10, "a term of 1 reads the count");
	CHECK(isnan(zel_get(z, 1, 1)), "an escaped point with a NaN term reads NaN");
	CHECK(zel_get(z, 2, 0) == -1.5, "a negative count");
	CHECK(zel_get(z, 2, 1) == 50, "count maxiter - 1 with term 0");
	for (k = 0; k < 6; k++)
		CHECK(count_at(z, k) == t_counts[k] && same_bits_f(term_at(z, k), t_terms[k]),
		      "zel_counts and zel_terms hold the file's points, column-major");
}

static void load_fails(const char *path, int reason, const char *what)
{
	zel *z;
	FILE *f;
	errno = 0;
	z = zel_load(path);
	CHECK(z == NULL && errno == reason, what);
	errno = 0;
	z = zel_reload(NULL, path);
	CHECK(z == NULL && errno == reason, what);
	if (reason == ENOENT || reason == EISDIR)
		return;
	f = fopen(path, "rb");
	CHECK(f != NULL, "a fixture opens");
	errno = 0;
	z = zel_read(f);
	CHECK(z == NULL && errno == reason, what);
	CHECK(fclose(f) == 0, "zel_read leaves its stream open");
}

/* Standard output sent to a file for one call. */
static int saved_stdout = -1;

static void stdout_to(const char *path)
{
	int fd;
	fflush(stdout);
	saved_stdout = dup(1);
	fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(saved_stdout >= 0 && fd >= 0 && dup2(fd, 1) == 1, "standard output is redirected");
	close(fd);
}

static void stdout_back(void)
{
	fflush(stdout);
	CHECK(dup2(saved_stdout, 1) == 1, "standard output is put back");
	close(saved_stdout);
}

/* The library's own SIGBUS handler must pass on a SIGBUS that is not its own. */
static volatile sig_atomic_t bus_taken;

static void on_bus(int sig, siginfo_t *info, void *context)
{
	static const char lost[] = "every call: the fault of a cut file reached the program's SIGBUS handler\n";
	(void)sig;
	(void)context;
	/* a fault would come back for ever once this returned */
	if (info->si_code > 0) {
		if (write(1, lost, sizeof lost - 1) < 0)
			_exit(1);
		_exit(1);
	}
	bus_taken = 1;
}

/* A call with a broken precondition, run in a child, ends it on SIGABRT. */
static const zel *child_field;
static zel_resampler *child_resampler;
static pgm *child_image;

static int aborts(int which)
{
	pid_t pid;
	int status;
	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, 2);
		switch (which) {
		case 0:
			(void)zel_get(child_field, zel_width(child_field), 0);
			break;
		case 1:
			(void)zel_get(child_field, 0, -1);
			break;
		case 2:
			(void)zel_key(child_field, zel_parts(child_field));
			break;
		case 3:
			zel_set((zel *)child_field, -1, 0, 1.0);
			break;
		case 4:
			(void)zel_resampler_column(child_resampler, 4);
			break;
		case 5:
			pgm_set(child_image, 0, pgm_height(child_image), 1);
			break;
		default:
			(void)zel_write(child_field, NULL);
			break;
		}
		_exit(0);
	}
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

int main(int argc, char **argv)
{
	static unsigned char buf[1 << 16], other[1 << 16];
	const uint16_t one = 1;
	const int little = *(const unsigned char *)&one == 1;
	const char *t_path, *s_path, *u_path, *m_path, *out_path, *pgm_path, *cut_path, *bad_path, *std_path;
	zel *t, *s, *u, *r, *a, *m;
	FILE *f;
	size_t n;
	long k;
	int i, j;

	if (argc < 2 || strlen(argv[1]) > sizeof folder - 100) {
		fprintf(stderr, "usage: every_call scratch-path\n");
		return 1;
	}
	strcpy(folder, argv[1]);
	strcat(folder, ".every");
	CHECK(mkdir(folder, 0755) == 0, "the scratch folder is made");
	t_path = name("t.zel");
	s_path = name("s.zel");
	u_path = name("u.zel");
	m_path = name("m.zel");
	out_path = name("out.zel");
	pgm_path = name("image.pgm");
	cut_path = name("cut.zel");
	bad_path = name("bad.zel");
	std_path = name("stdout");

	/* A SIGBUS handler of the program's own, in place before any field is loaded. */
	{
		struct sigaction mine;
		memset(&mine, 0, sizeof mine);
		mine.sa_sigaction = on_bus;
		mine.sa_flags = SA_SIGINFO;
		sigemptyset(&mine.sa_mask);
		CHECK(sigaction(SIGBUS, &mine, NULL) == 0, "a SIGBUS handler of the program's own");
	}

	/* Versions: the header's and the library's. */
	CHECK(VARNEL_VERSION_NUMBER == VARNEL_VERSION_MAJOR * 10000 + VARNEL_VERSION_MINOR * 100 + VARNEL_VERSION_PATCH,
	      "VARNEL_VERSION_NUMBER is major * 10000 + minor * 100 + patch");
	CHECK(VARNEL_VERSION_MINOR < 100 && VARNEL_VERSION_PATCH < 100, "minor and patch below 100");
	CHECK(zel_version() == VARNEL_VERSION_NUMBER, "zel_version() is the installed header's version");

	/* Null is accepted by every free function. */
	zel_free(NULL);
	zel_resampler_free(NULL);
	pgm_free(NULL);

	/* Loading a field file made byte by byte. */
	t_terms[3] = NAN;
	t_size = field_bytes(t_file, 3, 2, 7, 2, t_keys, 50, t_counts, t_terms);
	CHECK(t_size == 23 + 8 * 6 + 3 * 2, "a field file is 23 + 8WH + 3P bytes");
	write_file(t_path, t_file, t_size);
	t = zel_load(t_path);
	check_t(t, "zel_load reads a field file");

	/* Bytes after the field are ignored. */
	memcpy(buf, t_file, t_size);
	memcpy(buf + t_size, "trailing", 8);
	write_file(bad_path, buf, t_size + 8);
	a = zel_load(bad_path);
	check_t(a, "zel_load ignores bytes after the field");
	zel_free(a);

	/* zel_write gives the file's bytes back, to a stream it leaves open. */
	f = tmpfile();
	CHECK(f != NULL, "tmpfile");
	CHECK(zel_write(t, f) == 1, "zel_write returns 1");
	CHECK(fputc('x', f) == 'x', "zel_write leaves its stream open");
	n = stream_bytes(f, buf, sizeof buf);
	CHECK(n == t_size + 1 && memcmp(buf, t_file, t_size) == 0, "zel_write writes the field file");
	fclose(f);
	f = fopen(t_path, "rb");
	CHECK(f != NULL && zel_write(t, f) == 0, "zel_write to a stream that cannot be written returns 0");
	fclose(f);

	/* Reading many points at once. */
	{
		const int32_t points[5] = { 5, 0, 2, 4, 0 };
		double values[5], column[2];
		zel_get_points(t, points, 5, values);
		CHECK(values[0] == 50 && values[1] == 5.75 && values[2] == 10 && values[3] == -1.5 && values[4] == 5.75,
		      "zel_get_points reads points by index j + i * height");
		zel_get_points(t, NULL, 0, NULL);
		zel_get_column(t, 2, 0, 2, column);
		CHECK(column[0] == -1.5 && column[1] == 50, "zel_get_column reads down column 2");
		column[0] = -7;
		zel_get_column(t, 1, 1, 1, column);
		CHECK(isnan(column[0]), "zel_get_column from row 1");
		zel_get_column(t, 0, 2, 0, NULL);
	}

	/* The nearest point, halves away from zero, clamped into the field. */
	{
		static const struct {
			double i, j;
			int32_t point;
		} nearest[] = {
			{ 0, 0, 0 }, { 0.4, 0.6, 1 }, { 0.5, 0.5, 3 }, { 1.5, 0.49, 4 }, { -0.5, -0.5, 0 },
			{ -0.49, 1.2, 1 }, { -7, 100, 1 }, { 1e6, -1e6, 4 }, { 2.5, 1.5, 5 }, { 1.0, 1.0, 3 },
		};
		for (k = 0; k < (long)(sizeof nearest / sizeof nearest[0]); k++) {
			int32_t p = zel_nearest_point(t, nearest[k].i, nearest[k].j);
			double v = zel_get_nearest(t, nearest[k].i, nearest[k].j);
			double w = zel_get(t, p / 2, p % 2);
			CHECK(p == nearest[k].point, "zel_nearest_point");
			CHECK(v == w || (isnan(v) && isnan(w)), "zel_get_nearest reads the point zel_nearest_point names");
		}
	}

	/* Creating a field: settings, copied keys, blank points. */
	{
		colour keys[1] = { { 9, 8, 7 } };
		static const int bad[][2] = { { 0, 5 }, { 6, 0 }, { -1, 5 }, { 65536, 32768 }, { 46341, 46341 } };
		for (k = 0; k < (long)(sizeof bad / sizeof bad[0]); k++)
			CHECK(zel_create(bad[k][0], bad[k][1], 1000, 3, 1, keys) == NULL,
			      "zel_create refuses a size below 1 or above 2^31 - 1 points");
		CHECK(zel_create(6, 5, 1000, 3, 0, keys) == NULL, "zel_create refuses parts below 1");
		r = zel_create(6, 5, 1000, 3, 1, keys);
		CHECK(r != NULL, "zel_create");
		keys[0].r = 0;
		CHECK(zel_width(r) == 6 && zel_height(r) == 5 && zel_maxiter(r) == 1000 && zel_iterdiv(r) == 3 &&
		      zel_parts(r) == 1, "the settings of a created field");
		CHECK(zel_key(r, 0).r == 9 && zel_key(r, 0).g == 8 && zel_key(r, 0).b == 7, "zel_create copies the keys");
		for (k = 0; k < 30; k++)
			CHECK(count_at(r, k) == 0 && term_at(r, k) == 0 && zel_get(r, (int)(k / 5), (int)(k % 5)) == 1,
			      "a new point has count 0 and term 0, so reads 1");
	}

	/* zel_set then zel_get, and the arrays showing every zel_set. */
	{
		static const struct {
			double n, back;
			int32_t count;
			float term;
		} sets[] = {
			{ 5.75, 5.75, 5, 0.25f }, { 7.0, 7.0, 7, 1.0f }, { 99.5, 99.5, 99, 0.5f },
			{ 0.0, 0.0, 0, 1.0f }, { -3.25, -3.25, -4, 0.25f }, { 100.0, 100.0, 100, -1 },
			{ 250.25, 100.0, 100, -1 }, { 99.999, 0, 99, 0 },
		};
		colour keys[1] = { { 0, 0, 0 } };
		s = zel_create(4, 2, 100, 1, 1, keys);
		CHECK(s != NULL, "zel_create");
		for (k = 0; k < (long)(sizeof sets / sizeof sets[0]); k++) {
			double back = sets[k].back;
			float term = sets[k].term;
			i = (int)(k / 2);
			j = (int)(k % 2);
			zel_set(s, i, j, sets[k].n);
			if (sets[k].n == 99.999) {
				/* the term is 1 - (n - floor), rounded to single precision */
				term = (float)(1 - (99.999 - 99));
				back = 99 + (1 - (double)term);
			}
			CHECK(zel_get(s, i, j) == back, "zel_get reads back what zel_set stored");
			CHECK(count_at(s, j + i * 2L) == sets[k].count, "zel_set stores the floor, or maxiter inside");
			/* the term of an interior point is not promised */
			CHECK(sets[k].count == 100 || same_bits_f(term_at(s, j + i * 2L), term),
			      "zel_set stores the term 1 - (n - floor)");
		}
		zel_set(s, 3, 1, INFINITY);
		CHECK(zel_get(s, 3, 1) == 100 && count_at(s, 7) == 100, "infinity is above maxiter: interior");
		zel_set(s, 3, 1, NAN);
		CHECK(isnan(zel_get(s, 3, 1)), "a NaN reads back as NaN");
		CHECK(zel_save(s, s_path) == 1, "zel_save returns 1");
		a = zel_load(s_path);
		CHECK(a != NULL && same_field(a, s), "a saved field loads as it was");
		CHECK(isnan(zel_get(a, 3, 1)) && zel_get(a, 1, 1) == 0 && zel_get(a, 1, 0) == 99.5, "the saved values");
		/* zel_save writes what zel_write writes */
		f = tmpfile();
		CHECK(f != NULL && zel_write(s, f) == 1, "zel_write");
		n = stream_bytes(f, buf, sizeof buf);
		CHECK(n == 23 + 8 * 8 + 3 && read_file(s_path, other, sizeof other) == n && memcmp(buf, other, n) == 0,
		      "zel_save writes the bytes zel_write writes");
		fclose(f);
		zel_free(a);
	}

	/* Samplers between points, on a ramp that bilinear and Catmull-Rom keep. */
	for (i = 0; i < 6; i++)
		for (j = 0; j < 5; j++)
			zel_set(r, i, j, 3 + 1.5 * i + 0.25 * j);
	for (i = 0; i < 6; i++)
		for (j = 0; j < 5; j++) {
			double v = 3 + 1.5 * i + 0.25 * j;
			CHECK(zel_get(r, i, j) == v, "quarters round trip exactly");
			CHECK(zel_get_nearest(r, i, j) == v, "zel_get_nearest at a point");
			CHECK(near(zel_get_linear(r, i, j), v, 1e-12), "zel_get_linear at a point");
			CHECK(near(zel_get_cubic(r, i, j), v, 1e-9), "zel_get_cubic at a point");
		}
	CHECK(near(zel_get_linear(r, 2.5, 1.5), 3 + 1.5 * 2.5 + 0.25 * 1.5, 1e-12), "zel_get_linear between points");
	CHECK(near(zel_get_linear(r, 0.25, 3.75), 3 + 1.5 * 0.25 + 0.25 * 3.75, 1e-12), "zel_get_linear off centre");
	CHECK(near(zel_get_cubic(r, 2.3, 1.7), 3 + 1.5 * 2.3 + 0.25 * 1.7, 1e-9), "zel_get_cubic between points");
	CHECK(near(zel_get_cubic(r, 1.5, 2.5), 3 + 1.5 * 1.5 + 0.25 * 2.5, 1e-9), "zel_get_cubic at a centre");
	CHECK(near(zel_get_linear(r, -40, -3), 3, 1e-12) && near(zel_get_cubic(r, -40, -3), 3, 1e-9) &&
	      zel_get_nearest(r, -40, -3) == 3, "the samplers clamp to the first point");
	CHECK(near(zel_get_linear(r, 1e6, 9), 3 + 7.5 + 1, 1e-12) && near(zel_get_cubic(r, 1e6, 9), 11.5, 1e-9) &&
	      zel_get_nearest(r, 1e6, 9) == 11.5, "the samplers clamp to the last point");
	CHECK(near(zel_get_linear(r, 5.5, 2), 3 + 7.5 + 0.5, 1e-12), "zel_get_linear clamps beyond the last column");

	/* The resampler is zel_get_cubic at (i * sx, j * sy), bit for bit, NaNs made one. */
	{
		static const int grids[][2] = { { 4, 7 }, { 12, 10 }, { 1, 1 }, { 6, 5 } };
		const zel *inputs[2];
		uint64_t nan_bits = 0;
		int nans = 0, q, g;
		inputs[0] = r;
		inputs[1] = t;
		CHECK(zel_resampler_create(r, 0, 5) == NULL && zel_resampler_create(r, 5, 0) == NULL &&
		      zel_resampler_create(r, -3, 2) == NULL, "zel_resampler_create refuses a size below 1");
		for (q = 0; q < 2; q++)
			for (g = 0; g < 4; g++) {
				const zel *in = inputs[q];
				int w = grids[g][0], h = grids[g][1];
				double sx = (double)zel_width(in) / w, sy = (double)zel_height(in) / h;
				zel_resampler *rs = zel_resampler_create(in, w, h);
				CHECK(rs != NULL, "zel_resampler_create");
				/* from the right, then the left: any order gives the same columns */
				for (k = 0; k < 2L * w; k++) {
					int col = k < w ? w - 1 - (int)k : (int)k - w;
					const double *values = zel_resampler_column(rs, col);
					CHECK(values != NULL, "zel_resampler_column");
					for (j = 0; j < h; j++) {
						double c = zel_get_cubic(in, col * sx, j * sy);
						if (isnan(c)) {
							uint64_t bits;
							CHECK(isnan(values[j]), "the resampler keeps a NaN");
							memcpy(&bits, &values[j], 8);
							CHECK(nans++ == 0 || bits == nan_bits, "every NaN of the resampler is the same");
							nan_bits = bits;
						} else {
							CHECK(values[j] == c, "the resampler is zel_get_cubic bit for bit");
						}
					}
				}
				zel_resampler_free(rs);
			}
		CHECK(nans > 0, "the NaN of T reaches the resampler");
		CHECK((nan_bits >> 51 & 1) == 1, "the resampler's NaN is quiet");
	}

	/* zel_alloc: the settings of its proto, blank points, a life of its own. */
	CHECK(zel_alloc(t, 0, 3) == NULL && zel_alloc(t, 2, 0) == NULL && zel_alloc(t, 65536, 32768) == NULL,
	      "zel_alloc refuses a size below 1 or above 2^31 - 1 points");
	u = zel_alloc(t, 2, 3);
	CHECK(u != NULL && zel_width(u) == 2 && zel_height(u) == 3, "zel_alloc");
	zel_free(t);
	CHECK(zel_maxiter(u) == 50 && zel_iterdiv(u) == 7 && zel_parts(u) == 2 && zel_key(u, 1).g == 251,
	      "zel_alloc takes its settings from proto, which may go");
	for (k = 0; k < 6; k++)
		CHECK(count_at(u, k) == 0 && term_at(u, k) == 0, "zel_alloc copies no points");
	for (k = 0; k < 6; k++)
		zel_set(u, (int)(k / 3), (int)(k % 3), 10.5 + (double)k);
	CHECK(zel_get(u, 1, 2) == 15.5 && zel_save(u, u_path), "zel_save of an allocated field");

	/* zel_reload: of null, to as many points in another shape, to more, and failing. */
	t = zel_reload(NULL, t_path);
	check_t(t, "zel_reload of null is zel_load");
	t = zel_reload(t, t_path);
	check_t(t, "zel_reload to a field of the same size");
	t = zel_reload(t, u_path);
	CHECK(t != NULL && same_field(t, u), "zel_reload to as many points in another shape");
	zel_free(u);
	t = zel_reload(t, s_path);
	CHECK(t != NULL && same_field(t, s), "zel_reload to more points");
	errno = 0;
	CHECK(zel_reload(t, name("none.zel")) == NULL && errno == ENOENT, "zel_reload fails, releasing old");

	/* zel_read: several fields from one stream, which stays where each ends. */
	f = tmpfile();
	CHECK(f != NULL && fwrite(t_file, 1, t_size, f) == t_size, "a stream of fields");
	CHECK(zel_write(s, f) == 1 && fputs("xyz", f) >= 0, "zel_write appends a field to a stream");
	rewind(f);
	t = zel_read(f);
	check_t(t, "zel_read of the first field of a stream");
	CHECK(ftell(f) == (long)t_size, "zel_read stops just after the first field");
	a = zel_read(f);
	CHECK(a != NULL && same_field(a, s), "zel_read of the second field");
	CHECK(ftell(f) == (long)t_size + 23 + 64 + 3 && fgetc(f) == 'x', "zel_read stops just after the second field");
	zel_free(a);
	fseek(f, 0, SEEK_END);
	errno = 0;
	CHECK(zel_read(f) == NULL && errno == EIO, "zel_read at the end of a stream: EIO");
	CHECK(fclose(f) == 0, "zel_read leaves its stream open");
	/* ... and from a pipe, which is no regular file */
	{
		int fds[2];
		CHECK(pipe(fds) == 0 && write(fds[1], t_file, t_size) == (ssize_t)t_size && close(fds[1]) == 0,
		      "a pipe holds a field");
		f = fdopen(fds[0], "rb");
		CHECK(f != NULL, "fdopen");
		a = zel_read(f);
		check_t(a, "zel_read from a pipe");
		errno = 0;
		CHECK(zel_read(f) == NULL && errno == EIO, "zel_read of an empty pipe: EIO");
		fclose(f);
		zel_free(a);
	}
	/* ... and "-" for the standard input */
	CHECK(freopen(t_path, "rb", stdin) != NULL, "the standard input from a file");
	a = zel_load("-");
	check_t(a, "zel_load(\"-\") reads the standard input");
	zel_free(a);

	/* Every failed load names its reason in errno. */
	load_fails(name("none.zel"), ENOENT, "a missing file: ENOENT");
	load_fails(folder, EISDIR, "a folder: EISDIR");
	write_file(bad_path, "", 0);
	load_fails(bad_path, EIO, "an empty file: EIO");
	write_file(bad_path, t_file, t_size - 1);
	load_fails(bad_path, EIO, "a field cut by one byte: EIO");
	write_file(bad_path, t_file, 7);
	load_fails(bad_path, EIO, "a field cut in its header: EIO");
	memcpy(buf, t_file, t_size);
	buf[2] = 'M';
	write_file(bad_path, buf, t_size);
	load_fails(bad_path, EINVAL, "another magic: EINVAL");
	memcpy(buf, t_file, t_size);
	put32(buf, 3, 0);
	write_file(bad_path, buf, t_size);
	load_fails(bad_path, EINVAL, "a width of 0: EINVAL");
	put32(buf, 3, 3);
	put32(buf, 7, (uint32_t)-1);
	write_file(bad_path, buf, t_size);
	load_fails(bad_path, EINVAL, "a height of -1: EINVAL");
	put32(buf, 3, 1000);
	put32(buf, 7, 1000);
	write_file(bad_path, buf, t_size);
	load_fails(bad_path, EIO, "a header whose arrays the file cannot hold: EIO");
	put32(buf, 3, 65536);
	put32(buf, 7, 32768);
	write_file(bad_path, buf, t_size);
	load_fails(bad_path, EINVAL, "more than 2^31 - 1 points: EINVAL");
	{
		colour key = { 0, 0, 0 };
		int32_t count = 0;
		float term = 0;
		/* with bytes after it, so that it is as long as a field of one key */
		n = field_bytes(buf, 1, 1, 1, 0, &key, 10, &count, &term);
		memset(buf + n, 0, 3);
		write_file(bad_path, buf, n + 3);
		load_fails(bad_path, EINVAL, "no palette key: EINVAL");
		n = field_bytes(buf, 1, 1, 1, 1, &key, 10, &count, &term);
		write_file(bad_path, buf, n);
		a = zel_load(bad_path);
		CHECK(a != NULL && zel_width(a) == 1 && zel_parts(a) == 1, "the smallest field file loads");
		zel_free(a);
	}

	/* A loaded field keeps zel_set to itself: its file is never written. */
	a = zel_load(t_path);
	CHECK(a != NULL, "zel_load");
	zel_set(a, 2, 0, 33.5);
	CHECK(zel_get(a, 2, 0) == 33.5 && count_at(a, 4) == 33 && term_at(a, 4) == 0.5f,
	      "zel_set on a loaded field, seen by zel_counts and zel_terms");
	CHECK(read_file(t_path, buf, sizeof buf) == t_size && memcmp(buf, t_file, t_size) == 0,
	      "zel_set leaves the file as it was");

	/* A save over the file the field was read from. */
	CHECK(zel_save(a, t_path) == 1, "zel_save over the field's own file");
	CHECK(zel_get(a, 2, 0) == 33.5 && zel_get(a, 0, 0) == 5.75 && zel_get(a, 2, 1) == 50,
	      "the field still reads after its file was replaced");
	u = zel_load(t_path);
	CHECK(u != NULL && same_field(u, a), "the saved file holds the changed field");
	zel_free(u);
	zel_free(a);
	write_file(t_path, t_file, t_size);

	/* zel_save to "-" is the standard output. */
	t = zel_reload(t, t_path);
	check_t(t, "zel_reload");
	stdout_to(std_path);
	i = zel_save(t, "-");
	stdout_back();
	CHECK(i == 1 && read_file(std_path, buf, sizeof buf) == t_size && memcmp(buf, t_file, t_size) == 0,
	      "zel_save(\"-\") writes the standard output");

	/* zel_save fails, leaving the target as it was. */
	CHECK(zel_save(t, name("no/such/folder.zel")) == 0 && missing(name("no")), "zel_save into a missing folder");
	CHECK(zel_save(t, folder) == 0 && is_folder(folder), "zel_save over a folder fails and leaves it");

	/* Grey images. */
	{
		static const int bad[][2] = { { 0, 1 }, { 1, 0 }, { -1, 5 }, { 65536, 32768 } };
		static const struct {
			float g;
			unsigned char level;
		} levels[] = {
			{ 0, 0 }, { 1, 255 }, { 0.5f, 127 }, { 0.25f, 63 }, { 0.999f, 254 }, { -1, 0 },
			{ 2, 255 }, { 1e30f, 255 }, { -1e30f, 0 },
		};
		static const unsigned char pixels[6] = { 7, 9, 255, 127, 0, 255 };
		pgm *p;
		for (k = 0; k < (long)(sizeof bad / sizeof bad[0]); k++)
			CHECK(pgm_alloc(bad[k][0], bad[k][1]) == NULL, "pgm_alloc refuses a size below 1 or too many pixels");
		for (k = 0; k < (long)(sizeof levels / sizeof levels[0]); k++)
			CHECK(pgm_level(levels[k].g) == levels[k].level, "pgm_level: 255 x g held within 0 and 255, truncated");
		CHECK(pgm_level(NAN) == 0 && pgm_level(INFINITY) == 255 && pgm_level(-INFINITY) == 0,
		      "pgm_level of NaN and infinities");
		p = pgm_alloc(3, 2);
		CHECK(p != NULL && pgm_width(p) == 3 && pgm_height(p) == 2, "pgm_alloc");
		f = tmpfile();
		CHECK(f != NULL && pgm_write(p, f) == 1 && fputc('x', f) == 'x', "pgm_write of a new image, stream open");
		n = stream_bytes(f, buf, sizeof buf);
		CHECK(n == 11 + 6 + 1 && memcmp(buf, "P5\n3 2\n255\n\0\0\0\0\0\0x", n) == 0, "a new image is black");
		fclose(f);
		pgm_set(p, 0, 0, 7);
		pgm_set(p, 1, 0, 256 + 9);
		pgm_set(p, 2, 0, -1);
		pgm_setf(p, 0, 1, 0.5f);
		pgm_setf(p, 1, 1, NAN);
		pgm_setf(p, 2, 1, 2.0f);
		f = tmpfile();
		CHECK(f != NULL && pgm_write(p, f) == 1, "pgm_write");
		n = stream_bytes(f, buf, sizeof buf);
		CHECK(n == 17 && memcmp(buf, "P5\n3 2\n255\n", 11) == 0 && memcmp(buf + 11, pixels, 6) == 0,
		      "pgm_set keeps the low 8 bits, pgm_setf the level; row 0 first, each from the left");
		fclose(f);
		f = fopen(t_path, "rb");
		CHECK(f != NULL && pgm_write(p, f) == 0, "pgm_write to a stream that cannot be written returns 0");
		fclose(f);
		CHECK(pgm_save(p, pgm_path) == 1, "pgm_save returns 1");
		CHECK(read_file(pgm_path, other, sizeof other) == 17 && memcmp(other, buf, 17) == 0,
		      "pgm_save writes what pgm_write writes");
		stdout_to(std_path);
		i = pgm_save(p, "-");
		stdout_back();
		CHECK(i == 1 && read_file(std_path, other, sizeof other) == 17 && memcmp(other, buf, 17) == 0,
		      "pgm_save(\"-\") writes the standard output");
		CHECK(pgm_save(p, name("no/such/image.pgm")) == 0, "pgm_save into a missing folder");
		CHECK(pgm_save(p, folder) == 0 && is_folder(folder), "pgm_save over a folder fails and leaves it");
		child_image = p;
		child_field = t;
		child_resampler = zel_resampler_create(t, 4, 4);
		CHECK(child_resampler != NULL, "zel_resampler_create");
		/* A broken precondition ends the process on SIGABRT. */
		for (i = 0; i < 7; i++)
			CHECK(aborts(i), "a broken precondition aborts");
		zel_resampler_free(child_resampler);
		pgm_free(p);
	}

	/* The library's SIGBUS handler passes on a SIGBUS not its own, and goes with the last mapped field. */
	{
		struct sigaction now;
		zel_free(t);
		t = NULL;
		a = zel_load(s_path);
		CHECK(a != NULL, "zel_load");
		raise(SIGBUS);
		CHECK(bus_taken, "a SIGBUS not from a cut file reaches the program's handler");
		zel_free(a);
		CHECK(sigaction(SIGBUS, NULL, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bus,
		      "the program's SIGBUS handler is back once no mapped field lives");
	}

	/* While a loaded field's file has changed, saves publish nothing; once it is freed, they do. */
	CHECK(zel_save(s, out_path) == 1, "zel_save");
	write_file(m_path, t_file, t_size);
	m = zel_load(m_path);
	CHECK(m != NULL, "zel_load");
	f = fopen(m_path, "ab");
	CHECK(f != NULL && fputc('!', f) == '!' && fclose(f) == 0, "the file of a loaded field grows");
	CHECK(zel_save(m, out_path) == 0, "zel_save refuses while a loaded field's file has changed");
	CHECK(read_file(out_path, buf, sizeof buf) == 23 + 64 + 3, "and leaves its target as it was");
	{
		pgm *p = pgm_alloc(1, 1);
		CHECK(p != NULL && pgm_save(p, pgm_path) == 0, "pgm_save refuses while a loaded field's file has changed");
		zel_free(m);
		CHECK(zel_save(s, out_path) == 1 && pgm_save(p, pgm_path) == 1,
		      "the saves publish again once that field is freed");
		pgm_free(p);
	}

	/* Last, as a cut file may stop every later save: a field whose file is cut under it. */
	{
		long points = 64L * 512;
		colour key = { 1, 1, 1 };
		zel *big = zel_create(64, 512, 1000, 1, 1, &key), *c;
		CHECK(big != NULL, "zel_create");
		for (k = 0; k < points; k++)
			zel_set(big, (int)(k / 512), (int)(k % 512), 1.5 + (double)(k % 900));
		CHECK(zel_save(big, cut_path) == 1, "zel_save");
		c = zel_load(cut_path);
		CHECK(c != NULL && same_field(c, big), "zel_load");
		CHECK(truncate(cut_path, 11 + 4 * 100) == 0, "the file is cut");
		if (little) {
			/* mapped: the lost points read as zeros */
			CHECK(count_at(c, 99) == 100 && count_at(c, points - 1) == 0 && term_at(c, points - 1) == 0 &&
			      term_at(c, 0) == 0, "the lost points read as zeros");
		}
		CHECK(zel_save(big, out_path) == 0 && read_file(out_path, buf, sizeof buf) == 23 + 64 + 3,
		      "zel_save publishes nothing once a loaded field's file was cut");
		zel_free(c);
		zel_free(big);
	}

	zel_free(s);
	zel_free(r);
	for (i = npaths - 1; i >= 0; i--)
		remove(paths[i]);
	remove(folder);
	printf("every call: %d checks passed\n", passed);
	return 0;
}
