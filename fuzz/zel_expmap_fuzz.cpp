/*
 * zel-expmap run whole on short lists of small fields that the input
 * describes: fields of one size and sometimes one of another, cut short or
 * missing, lines ending in LF, CR LF or nothing, an empty line, a count
 * written as a user might, the list in a file or on standard input, and an
 * output of a kind it chooses, a field of the list among them.  The report, the exit status and the strip
 * must be the model's; a run that fails must leave the target as it was,
 * or, for a descriptor, holding the beginning of the strip.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"
#include "program.h"

int zel_expmap_main(int argc, char **argv);

namespace {

/* A count argument: mostly a small number, sometimes dressed or refused. */
std::string count_arg(fuzz::choices &in)
{
	std::string n = std::to_string(in.pick(1, 5));
	switch (in.byte() % 16) {
	case 0:
		return n + "x";
	case 1:
		return " " + n;
	case 2:
		return "0";
	case 3:
		return "-3";
	case 4:
		return "frames";
	case 5:
		return "2147483648";
	case 6:
		return "2147483647";
	default:
		return n;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::choices in(data, size);
	std::string dir = fuzz::scratch();
	/* Mostly small fields; fields too low for a strip; some high enough for several bands of rows. */
	int w = in.pick(1, 16), h = in.pick(4, 16);
	int shape = in.byte() % 8;
	if (shape == 0)
		h = in.pick(1, 5);
	if (shape == 1) {
		w = in.pick(1, 120);
		h = in.pick(90, 110);
	}
	std::string count = count_arg(in);

	/* The fields, by the paths that name them; a path missing here does not load. */
	std::map<std::string, fuzz::field> fields;
	int nfields = in.pick(1, 4);
	std::vector<std::string> names;
	for (int k = 0; k < nfields; k++) {
		std::string name = dir + "/f" + std::to_string(k) + ".zel";
		names.push_back(name);
		int kind = in.byte() % 16;
		int fw = kind == 0 ? w + 1 : w, fh = kind == 1 ? h + in.pick(-1, 1) : h;
		fuzz::field f = fuzz::make_field(in, fw, fh < 1 ? 1 : fh, fuzz::make_maxiter(in));
		std::string bytes = f.bytes();
		if (kind == 2)
			bytes.resize(static_cast<size_t>(in.pick(0, static_cast<int>(bytes.size()) - 1)));
		if (kind != 3)
			fuzz::spit(name, bytes);
		if (kind != 2 && kind != 3)
			fields[name] = f;
	}

	/* The list: each line one of the fields, with its own line end. */
	std::string list;
	int lines = in.pick(1, 6);
	for (int l = 0; l < lines; l++) {
		int end = in.byte() % 8;
		if (end == 7) {
			list += "\n"; /* an empty line */
			continue;
		}
		list += names[static_cast<size_t>(in.pick(0, nfields - 1))];
		if (l + 1 < lines || end < 4)
			list += end % 2 ? "\r\n" : "\n";
	}
	std::string list_path = dir + "/list.txt";
	if (in.byte() % 4 == 0) {
		fuzz::set_stdin(list);
		list_path = "-";
	} else {
		fuzz::spit(list_path, list);
	}
	/* The output may name the last field, which the strip must be made from as it was. */
	fuzz::output out(in, dir, names.back());

	std::vector<std::string> args = { "zel-expmap", count, list_path, out.path() };
	fuzz::run_result r = out.run(zel_expmap_main, args);

	/* The model: the fields that load, in order, until the list ends or one does not fit. */
	long long n = strtoll(count.c_str(), nullptr, 10);
	std::vector<const fuzz::field *> strip;
	for (const std::string &path : model::frame_list(list)) {
		if (n < 1 || static_cast<long long>(strip.size()) == n)
			break;
		auto f = fields.find(path);
		if (f == fields.end())
			break;
		if (!strip.empty() && (f->second.width != strip[0]->width || f->second.height != strip[0]->height))
			break;
		strip.push_back(&f->second);
	}
	int circumference = 0, radius = 0;
	bool shaped = n >= 1 && n <= INT_MAX && !strip.empty() &&
	              model::strip_shape(strip[0]->height, &circumference, &radius);
	long long height = shaped ? n * radius - 1 : 0;
	bool started = shaped && height >= 1 && height <= INT_MAX;
	bool ok = started && static_cast<long long>(strip.size()) == n;

	std::string report;
	std::string image;
	if (started) {
		report = "width: " + std::to_string(circumference) + "\nheight: " + std::to_string(radius) +
		         " per zel\nheight: " + std::to_string(height) + " total\n";
		image = "P5\n" + std::to_string(circumference) + " " + std::to_string(height) + "\n255\n";
		std::vector<double> previous;
		for (const fuzz::field *f : strip) {
			model::values v = f->values();
			for (int row = 0; row < radius; row++) {
				std::vector<double> current = model::strip_row(v, circumference, radius, row);
				if (!previous.empty()) {
					std::vector<unsigned char> line =
						model::strip_line(previous, current, v.maxiter);
					image.append(line.begin(), line.end());
				}
				previous = current;
			}
		}
	}
	FUZZ_CHECK(r.status == (ok ? 0 : 1), "exit status %d, count %s, %zu fields", r.status, count.c_str(),
	           strip.size());
	FUZZ_CHECK(r.err == report, "report \"%s\", not \"%s\"", r.err.c_str(), report.c_str());
	if (ok)
		fuzz_accepted();
	out.check(ok, image, image);
	return 0;
}
