/* What the fuzz targets share: field files, the scratch folder, runs of a program and checks of its output. */
#include "program.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "field_file.h"

namespace fs = std::filesystem;

namespace fuzz {

// abort runs no atexit handlers, so the scratch folder and the files of the failing input stay on
// disk for inspection.
void fail(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fprintf(stderr, "model mismatch: ");
	vfprintf(stderr, format, args);
	fprintf(stderr, "\n");
	va_end(args);
	abort();
}

// Only the pointer is kept, so the bytes must outlive this object. Every byte is mixed into state,
// so two inputs with a common beginning still go on differently once they are used up.
choices::choices(const uint8_t *bytes, size_t n) : data(bytes), size(n), state(0xcbf29ce484222325u)
{
	for (size_t k = 0; k < n; k++)
		state = (state ^ bytes[k]) * 0x100000001b3u;
}

uint8_t choices::byte()
{
	if (at < size)
		return data[at++];
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return static_cast<uint8_t>(state >> 32);
}

// The bytes 01 02 00 00 give 0x201, or 513. The cast comes before the shift so that a high top
// byte does not land in the sign bit of an int.
uint32_t choices::word()
{
	uint32_t w = 0;
	for (int b = 0; b < 4; b++)
		w |= static_cast<uint32_t>(byte()) << (8 * b);
	return w;
}

// Takes one byte for a span of up to 256 numbers, else four. For pick(-5, 0) the span is 6, and a
// byte of 200 gives 200 % 6 = 2, so -3. lo must not exceed hi, and the range must be short of all
// 2^32 ints, as a span of 0 cannot divide.
int choices::pick(int lo, int hi)
{
	uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
	uint32_t b = span <= 256 ? byte() : word();
	return static_cast<int>(lo + static_cast<int64_t>(b % span));
}

namespace {

// Clamps instead of wrapping: with a limit of INT32_MIN, a count of five less stays INT32_MIN.
int32_t near(int64_t v)
{
	return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

/* Smoothing terms that make many points share a value. */
const float common_terms[] = { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.1f, 1e-7f, 0.99999994f };

} // namespace

std::string field::bytes() const
{
	return testfile::field_bytes(width, height, iterdiv, keys, maxiter, counts, terms);
}

// terms must be at least as long as counts, whose length alone drives the loop.
model::values field::values() const
{
	model::values v;
	v.width = width;
	v.height = height;
	v.maxiter = maxiter;
	for (size_t k = 0; k < counts.size(); k++)
		v.v.push_back(model::value(counts[k], terms[k], maxiter));
	return v;
}

void make_shape(choices &in, int *width, int *height)
{
	switch (in.byte() % 8) {
	case 0:
		*width = in.pick(1, 3);
		*height = in.pick(250, 270);
		break;
	case 1:
		*width = in.pick(30, 40);
		*height = in.pick(1, 3);
		break;
	default:
		*width = in.pick(1, 9);
		*height = in.pick(1, 9);
		break;
	}
}

int32_t make_maxiter(choices &in)
{
	switch (in.byte() % 8) {
	case 0:
		return in.pick(1, 10);
	case 6:
		return in.pick(-5, 0);
	case 7:
		return in.byte() % 2 ? INT32_MAX : INT32_MIN;
	default:
		return in.pick(20, 100);
	}
}

// A count, a term and a kind are drawn for every point before the kind may replace them; an
// ordinary point keeps a count 1 to 20 below the limit.
field make_field(choices &in, int w, int h, int32_t maxiter)
{
	field f;
	f.width = w;
	f.height = h;
	f.maxiter = maxiter;
	f.iterdiv = static_cast<int32_t>(in.word());
	int parts = in.pick(1, 3);
	f.keys.clear();
	for (int k = 0; k < 3 * parts; k++)
		f.keys.push_back(in.byte());
	// In 64 bits, m - 20 and m + 3 cannot overflow even when the limit is an extreme.
	int64_t m = maxiter;
	for (int k = 0; k < w * h; k++) {
		int32_t count = near(m - in.pick(1, 20));
		float term = common_terms[in.byte() % 8];
		switch (in.byte() % 16) {
		case 0:
			count = maxiter;
			break;
		case 1:
			/* Escaped, but with a value of exactly maxiter. */
			count = near(m - 1);
			term = 0;
			break;
		case 2:
			count = near(m + in.pick(0, 3));
			break;
		case 3:
			term = std::numeric_limits<float>::quiet_NaN();
			break;
		case 4:
			term = in.byte() % 2 ? INFINITY : -INFINITY;
			break;
		case 5:
			count = in.byte() % 2 ? INT32_MAX : INT32_MIN;
			break;
		case 6: {
			// Any bit pattern may come up here, so subnormals, negative zero and NaNs with odd
			// payloads are reached too.
			uint32_t bits = in.word();
			memcpy(&term, &bits, 4);
			break;
		}
		case 7:
			count = in.pick(-3, 3);
			break;
		case 8:
		case 9:
			/* A run: the point before once more. */
			if (k > 0) {
				// The current point is pushed only after the switch, so back() is the one before
				// it. Point 0 has none and keeps what was drawn.
				count = f.counts.back();
				term = f.terms.back();
			}
			break;
		default:
			break;
		}
		f.counts.push_back(count);
		f.terms.push_back(term);
	}
	return f;
}

field make_any_field(choices &in)
{
	int w, h;
	make_shape(in, &w, &h);
	int32_t maxiter = make_maxiter(in);
	return make_field(in, w, h, maxiter);
}

// The folder is emptied at the start of each input, not at its end. Paths made for an earlier
// input are therefore stale after this call.
std::string scratch()
{
	static std::string dir;
	if (dir.empty()) {
		char name[] = "/tmp/varnel-fuzz-XXXXXX";
		if (mkdtemp(name) == nullptr)
			fail("cannot make a scratch folder");
		dir = name;
		// Registered after dir was constructed, so it runs before dir is destroyed.
		atexit([] {
			std::error_code ec;
			fs::remove_all(dir, ec);
		});
	}
	std::error_code ec;
	for (const auto &e : fs::directory_iterator(dir))
		fs::remove_all(e.path(), ec);
	return dir;
}

// A file that cannot be opened reads as an empty string; only exists tells it from an empty file.
std::string slurp(const std::string &path, bool *exists)
{
	std::ifstream in(path, std::ios::binary);
	if (exists != nullptr)
		*exists = in.is_open();
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		fail("cannot write %s", path.c_str());
}

namespace {

// The offset is left behind the bytes, so whatever is written next through this descriptor or a
// duplicate of it follows them.
int memory_file(const std::string &bytes)
{
	int fd = memfd_create("varnel-fuzz", 0);
	if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
		fail("cannot make a memory file");
	return fd;
}

// pread leaves the offset alone, which duplicates of the descriptor share.
std::string contents(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		fail("cannot read a memory file");
	std::string s(static_cast<size_t>(st.st_size), '\0');
	if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
		fail("cannot read a memory file");
	return s;
}

/* Where two strings first differ, for the report of a mismatch. */
size_t first_difference(const std::string &a, const std::string &b)
{
	// When one string begins the other, this is the shorter length: "abc" and "abcd" give 3.
	size_t k = 0;
	while (k < a.size() && k < b.size() && a[k] == b[k])
		k++;
	return k;
}

// Indexed by output::kind, so the order must follow that enum.
const char *const kind_names[] = { "a new file", "an existing file", "a descriptor", "standard output",
	                           "the input file" };

} // namespace

input_file make_input(choices &in, const std::string &dir, const field &f)
{
	input_file input;
	std::string bytes = f.bytes();
	input.path = dir + "/in.zel";
	// 0 to 3 is a plain file, 4 has bytes appended and must still load, 5 is standard input, 6 is
	// cut short and 7 is never written. The last relies on dir having been emptied.
	int how = in.byte() % 8;
	input.loads = how < 6;
	if (how == 4)
		bytes += "bytes after the field";
	// At least one byte is always cut off.
	if (how == 6)
		bytes.resize(static_cast<size_t>(in.pick(0, static_cast<int>(bytes.size()) - 1)));
	if (how == 5) {
		set_stdin(bytes);
		input.path = "-";
	} else if (how != 7) {
		spit(input.path, bytes);
		input.file = input.path;
	}
	return input;
}

void set_stdin(const std::string &bytes)
{
	int fd = memory_file(bytes);
	if (dup2(fd, 0) != 0)
		fail("cannot set the standard input");
	close(fd);
	// The duplicate shares the offset that memory_file left at the end; without the rewind the
	// program would read nothing.
	lseek(0, 0, SEEK_SET);
}

// Construct this after the input file is written and before the run: a named input is read here,
// as the program may replace it.
output::output(choices &in, const std::string &folder, const std::string &input) : dir(folder)
{
	int b = in.byte() % 8;
	k = b < 2 ? fresh : b == 2 ? existing : b < 5 ? descriptor : b == 5 ? standard_output : named_input;
	if (k == named_input && input.empty())
		k = fresh;
	// Drawn for every kind, so that later choices do not shift with the kind.
	bool other_form = in.byte() % 2;
	switch (k) {
	case fresh:
		name = dir + "/out";
		break;
	case existing:
		name = dir + "/out";
		before = "what the target held before\n";
		spit(name, before);
		break;
	case descriptor:
		before = other_form ? "" : "bytes before\n";
		fd = memory_file(before);
		name = (other_form ? "/proc/self/fd/" : "/dev/fd/") + std::to_string(fd);
		break;
	case standard_output:
		before = "bytes before\n";
		fd = memory_file(before);
		name = other_form ? "/dev/stdout" : "-";
		break;
	case named_input:
		name = input;
		before = slurp(input);
		break;
	}
}

output::~output()
{
	if (fd >= 0)
		close(fd);
}

run_result output::run(int (*main)(int, char **), const std::vector<std::string> &args)
{
	std::vector<std::string> strings = args;
	std::vector<char *> argv;
	for (std::string &s : strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	int saved_stdout = -1;
	if (k == standard_output) {
		// Text already buffered must go to the real standard output, not into the target.
		fflush(stdout);
		saved_stdout = dup(1);
		if (saved_stdout < 0 || dup2(fd, 1) != 1)
			fail("cannot redirect the standard output");
	}
	char *err = nullptr;
	size_t err_size = 0;
	FILE *caught = open_memstream(&err, &err_size);
	if (caught == nullptr)
		fail("cannot catch the standard error stream");
	FILE *saved_stderr = stderr;
	// Assigning stderr, which glibc allows, catches what the program prints through the stream,
	// but not writes to descriptor 2.
	stderr = caught;
	run_result r;
	r.status = main(static_cast<int>(strings.size()), argv.data());
	stderr = saved_stderr;
	// The buffer and its size are final only once the stream is closed; the buffer is then ours to
	// free.
	fclose(caught);
	r.err.assign(err, err_size);
	free(err);
	if (saved_stdout >= 0) {
		// Flushed while descriptor 1 is still the target, so that the program's buffered output
		// arrives there before the old one is put back.
		fflush(stdout);
		dup2(saved_stdout, 1);
		close(saved_stdout);
	}
	return r;
}

void output::check(bool ok, const std::string &want, const std::string &cut_short) const
{
	const char *what = kind_names[k];
	bool exists = true;
	std::string got = fd >= 0 ? contents(fd) : slurp(name, &exists);
	if (ok) {
		// A file is replaced whole, while a descriptor keeps its earlier bytes: 13 before and 20
		// wanted make 33.
		std::string full = fd >= 0 ? before + want : want;
		FUZZ_CHECK(exists, "%s: the output %s is missing", what, name.c_str());
		FUZZ_CHECK(got == full, "%s: the output has %zu bytes where %zu are due, first difference at byte %zu",
		           what, got.size(), full.size(), first_difference(got, full));
	} else if (k == fresh) {
		FUZZ_CHECK(!exists, "%s: a failed run left an output", what);
	} else {
		// This also guarantees that the substr below starts within got.
		FUZZ_CHECK(got.compare(0, before.size(), before) == 0 && got.size() >= before.size(),
		           "%s: a failed run changed what the target held", what);
		std::string added = got.substr(before.size());
		// A file may gain nothing. A descriptor may gain "P5" when cut_short begins with "P5", but
		// with the default empty cut_short any added byte fails.
		FUZZ_CHECK(added.empty() || (fd >= 0 && cut_short.compare(0, added.size(), added) == 0),
		           "%s: a failed run wrote %zu bytes that are not the beginning of the output", what,
		           added.size());
	}
	// rfind from position 0 matches only at the start of a name.
	for (const auto &e : fs::directory_iterator(dir))
		FUZZ_CHECK(e.path().filename().string().rfind(".varnel-", 0) != 0,
		           "a temporary file was left behind: %s", e.path().c_str());
}

} // namespace fuzz
