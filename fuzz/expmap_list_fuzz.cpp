/*
 * Feeds arbitrary bytes as a frame list to the reader of zel-expmap and
 * holds the rows it hands out against the model of the list format: which
 * paths the list names (pieces of at most 3999 bytes, LF and CR LF line
 * ends, NULs, empty lines), what each path names in a folder of fields, and
 * where the strip ends.
 *
 * The folder is the working directory while the reader runs, and holds fields of one size whose
 * names are prefixes and rearrangements of one another (a, b, ab, ba, d/a),
 * names with a blank and a carriage return in them, fields of other sizes,
 * a field too low for a strip and files that are no fields.  Every point of
 * a field has one value and every field its own maxiter, so each row tells
 * which field it came from.  A path can be padded to any length with
 * slashes ("./////a"), so that lines of every length name real fields.  So
 * that the fuzzer reaches the ends of pieces from short inputs, a byte 1
 * followed by a byte x stands for the slashes that make the line so far
 * 3999 - x mod 16 bytes long, or 7998 - x mod 16 for x from 128.
 */
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expmap.h"
#include "fuzz.h"
#include "program.h"

namespace {

struct entry {
	bool directory = false;
	std::map<std::string, entry> children;
	/* A field: its size, the value of every point and its maxiter; or a file that is no field. */
	bool field = false;
	int width = 0, height = 0;
	double value = 0, maxiter = 0;
};

entry root;
std::string folder;

/*
 * The folder as the working directory while it lives, then the fuzzer's own
 * again, which names its inputs and findings relative to it.
 */
class in_folder {
public:
	in_folder() : home(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
	{
		if (home < 0 || chdir(folder.c_str()) != 0)
			fuzz::fail("cannot enter %s", folder.c_str());
	}
	~in_folder()
	{
		if (fchdir(home) != 0)
			fuzz::fail("cannot go back to the working directory");
		close(home);
	}
	in_folder(const in_folder &) = delete;
	in_folder &operator=(const in_folder &) = delete;

private:
	int home;
};

void add_field(const std::string &path, int width, int height, int value)
{
	fuzz::field f;
	f.width = width;
	f.height = height;
	f.maxiter = 10 * value;
	f.counts.assign(static_cast<size_t>(width * height), value);
	f.terms.assign(static_cast<size_t>(width * height), 1.0f);
	fuzz::spit(path, f.bytes());
	entry *e = &root;
	size_t at = 0, slash;
	while ((slash = path.find('/', at)) != std::string::npos) {
		e = &e->children[path.substr(at, slash - at)];
		e->directory = true;
		at = slash + 1;
	}
	entry &file = e->children[path.substr(at)];
	file.field = true;
	file.width = width;
	file.height = height;
	file.value = value;
	file.maxiter = f.maxiter;
}

void set_up()
{
	folder = fuzz::scratch();
	in_folder here;
	/* A path "-" reads standard input, which is empty, so it names no field. */
	fuzz::set_stdin("");
	mkdir("d", 0777);
	root.directory = true;
	root.children["d"].directory = true;
	add_field("a", 12, 16, 10);
	add_field("b", 12, 16, 20);
	add_field("ab", 12, 16, 30);
	add_field("ba", 12, 16, 40);
	add_field("d/a", 12, 16, 50);
	add_field("a b", 12, 16, 60);
	add_field("b\r", 12, 16, 70);
	add_field("c", 13, 16, 80);  /* another width */
	add_field("bb", 12, 15, 90); /* another height */
	add_field("ca", 12, 3, 100); /* too low for a strip */
	fuzz::spit("cc", "no field\n");
	root.children["cc"];
	std::string cut = fuzz::field{}.bytes();
	fuzz::spit("ac", cut.substr(0, cut.size() - 1));
	root.children["ac"];
}

/* What a path names: a field, nothing that loads (null), or a place outside the folder (unknown). */
const entry *resolve(const std::string &path, bool *unknown)
{
	*unknown = false;
	if (path[0] == '/') {
		*unknown = true;
		return nullptr;
	}
	const entry *e = &root;
	size_t at = 0;
	for (;;) {
		size_t slash = path.find('/', at);
		std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		if (!e->directory)
			return nullptr; /* anything after a file, a slash too, names nothing */
		if (name == "..") {
			*unknown = true;
			return nullptr;
		}
		if (name != "" && name != ".") {
			auto child = e->children.find(name);
			if (child == e->children.end())
				return nullptr;
			e = &child->second;
		}
		if (slash == std::string::npos)
			break;
		at = slash + 1;
	}
	return e->field ? e : nullptr;
}

/* The list that the input stands for. */
std::string expand(const uint8_t *data, size_t size)
{
	std::string list;
	for (size_t k = 0; k < size; k++) {
		if (data[k] != 1) {
			list.push_back(static_cast<char>(data[k]));
			continue;
		}
		int x = k + 1 < size ? data[++k] : 0;
		size_t line = list.size() - (list.rfind('\n') == std::string::npos ? 0 : list.rfind('\n') + 1);
		size_t want = static_cast<size_t>((x < 128 ? 3999 : 7998) - x % 16);
		if (line < want)
			list.append(want - line, '/');
	}
	return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = (set_up(), true);
	(void)ready;
	in_folder here;
	static int fd = memfd_create("expmap_list_fuzz", 0);
	std::string bytes = expand(data, size);
	if (fd < 0 || ftruncate(fd, 0) != 0 ||
	    pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
		return 0;
	lseek(fd, 0, SEEK_SET);
	FILE *list = fdopen(dup(fd), "rb");
	if (list == nullptr)
		return 0;

	/* The fields of the strip by the model, and whether it ends at a path it cannot judge. */
	std::vector<const entry *> strip;
	bool unknown = false;
	for (const std::string &path : model::frame_list(bytes)) {
		const entry *e = resolve(path, &unknown);
		if (e == nullptr)
			break;
		if (!strip.empty() && (e->width != strip[0]->width || e->height != strip[0]->height))
			break;
		strip.push_back(e);
	}
	int circumference = 0, radius = 0;
	bool shaped = !strip.empty() && model::strip_shape(strip[0]->height, &circumference, &radius);

	expmap *map = expmap_create(list);
	if (!unknown || !strip.empty())
		FUZZ_CHECK((map != nullptr) == shaped, "the reader %s, where the model has %zu fields",
		           map != nullptr ? "started" : "refused", strip.size());
	if (map != nullptr && shaped) {
		fuzz_accepted();
		FUZZ_CHECK(expmap_get_circumference(map) == circumference && expmap_get_radius(map) == radius,
		           "strip of %d x %d, not %d x %d", expmap_get_circumference(map), expmap_get_radius(map),
		           circumference, radius);
		size_t rows = strip.size() * static_cast<size_t>(radius);
		for (size_t n = 0;; n++) {
			double *row = expmap_get_row(map);
			if (row == nullptr) {
				FUZZ_CHECK(n == rows || (unknown && n > rows),
				           "the strip ended after %zu rows, not %zu", n, rows);
				break;
			}
			if (n < rows) {
				const entry *e = strip[n / static_cast<size_t>(radius)];
				FUZZ_CHECK(expmap_get_maxiter(map) == e->maxiter, "row %zu has maxiter %g, not %g", n,
				           expmap_get_maxiter(map), e->maxiter);
				for (int k = 0; k < circumference; k++)
					FUZZ_CHECK(row[k] == e->value, "row %zu, sample %d is %g, not %g", n, k, row[k],
					           e->value);
			} else {
				FUZZ_CHECK(unknown, "the strip goes on after %zu rows", rows);
			}
			expmap_free_row(row);
		}
	}
	expmap_free(map);
	fclose(list);
	return 0;
}
