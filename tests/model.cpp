/* The plain models of the programs' computations, point by point (model.h). */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace model {

namespace {

// Recomputes images, resampled fields and strips directly, one point at a time, to give the bytes
// and values a test expects. slope supplies the differences that grey and pixel shade, and level
// turns greys into bytes. For a strip, strip_shape fixes the sizes, strip_row samples the circles
// and strip_line shades each row against the one before. Fields are stored by column but images
// are built by row, so the loop orders differ.
const double pi = 3.141592653589793;
const double ln2 = 0.6931471805599453;

int clamp(int k, int n)
{
	return k < 0 ? 0 : k > n - 1 ? n - 1 : k;
}

} // namespace

int level(float g)
{
	// fmax drops a NaN in favour of 0, so the cast below never meets one; 0.5 gives 127.5 and so
	// 127.
	float v = std::fmin(std::fmax(255 * g, 0.0f), 255.0f);
	return static_cast<int>(v);
}

float hue(double zx, double zy)
{
	// The sign of a zero counts: a flat point with zx of -0.0 and zy of 0 gets half a turn, one
	// with zx of 0 gets none.
	double zz = 1;
	double z = std::sqrt(zx * zx + zy * zy + zz * zz);
	return static_cast<float>(std::atan2(zy / z, zx / z) / (2 * pi));
}

void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue)
{
	float r, g, b;
	if (s == 0) {
		r = g = b = v;
	} else {
		// A hue such as -1e-10 wraps to 1 in single precision, so h can reach 6, one past the
		// sectors 0 to 5.
		h = 6 * (h - std::floor(h));
		float i = std::floor(h);
		float f = h - i;
		float p = v * (1 - s);
		float q = v * (1 - s * f);
		float t = v * (1 - s * (1 - f));
		// A NaN fails both comparisons and takes sector 6, which avoids an undefined cast.
		int ii = i >= 0 && i <= 6 ? static_cast<int>(i) : 6;
		switch (ii) {
		case 0: r = v; g = t; b = p; break;
		case 1: r = q; g = v; b = p; break;
		case 2: r = p; g = v; b = t; break;
		case 3: r = p; g = q; b = v; break;
		case 4: r = t; g = p; b = v; break;
		default: r = v; g = p; b = q; break;
		}
	}
	*red = r;
	*green = g;
	*blue = b;
}

int grey(double n0, double zx, double zy, double maxiter)
{
	float g = 1;
	if (n0 != maxiter) {
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		g = static_cast<float>(zz / z);
	}
	return level(g);
}

void pixel(double n0, double zx, double zy, double maxiter, int rgb[3])
{
	float r = 1, g = 1, b = 1;
	if (n0 != maxiter) {
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		hsv2rgb(hue(zx, zy), static_cast<float>(0.5 * (zz / z)), static_cast<float>(zz / z), &r, &g, &b);
	}
	rgb[0] = level(r);
	rgb[1] = level(g);
	rgb[2] = level(b);
}

double value(int32_t count, float term, int32_t maxiter)
{
	// An interior count gives exactly maxiter whatever its term holds, even a NaN; otherwise count
	// 5 with term 0.25 gives 5.75.
	if (count == maxiter)
		return maxiter;
	return count + (1 - static_cast<double>(term));
}

std::vector<unsigned char> stretch(const values &f)
{
	double least = INFINITY, greatest = -INFINITY;
	for (double v : f.v)
		if (v != f.maxiter && !std::isnan(v)) {
			least = std::fmin(least, v);
			greatest = std::fmax(greatest, v);
		}
	std::vector<unsigned char> image;
	for (int j = 0; j < f.height; j++)
		for (int i = 0; i < f.width; i++) {
			double v = f.at(i, j);
			// When all escaped values are equal this is 0 / 0, a NaN that level turns into 0, as
			// it does for a NaN value.
			float g = v != f.maxiter ? static_cast<float>((v - least) / (greatest - least)) : 0.0f;
			image.push_back(static_cast<unsigned char>(level(g)));
		}
	return image;
}

namespace {

/* The differences of point (i, j) of f by the slope colourings' neighbour rule. */
double slope(const values &f, int i, int j, double *zx, double *zy)
{
	double n0 = f.at(i, j);
	int ix = i + 1 < f.width ? i + 1 : i > 0 ? i - 1 : i;
	int jy = j + 1 < f.height ? j + 1 : j > 0 ? j - 1 : j;
	// Multiplying by -1 turns a zero difference into -0.0, which hue tells from 0; swapping the
	// operands of the subtraction would lose that.
	double sx = i + 1 < f.width ? 1 : -1;
	double sy = j + 1 < f.height ? 1 : -1;
	*zx = sx * (f.at(ix, j) - n0);
	*zy = sy * (f.at(i, jy) - n0);
	return n0;
}

} // namespace

std::vector<unsigned char> pseudo_de(const values &f)
{
	std::vector<unsigned char> image;
	for (int j = 0; j < f.height; j++)
		for (int i = 0; i < f.width; i++) {
			double zx, zy;
			double n0 = slope(f, i, j, &zx, &zy);
			image.push_back(static_cast<unsigned char>(grey(n0, zx, zy, f.maxiter)));
		}
	return image;
}

std::vector<unsigned char> histogram(const values &f, double density)
{
	/* The rank of a value is the number of values below maxiter that are less than it: a search of them sorted. */
	std::vector<double> table;
	// The comparison also keeps NaNs out, which would break the ordering that sort and lower_bound
	// rely on.
	for (double v : f.v)
		if (v < f.maxiter)
			table.push_back(v);
	std::sort(table.begin(), table.end());
	double n = static_cast<double>(table.size());
	std::vector<unsigned char> image;
	for (int j = 0; j < f.height; j++)
		for (int i = 0; i < f.width; i++) {
			double v = f.at(i, j);
			double fraction;
			if (v < f.maxiter) {
				double below = static_cast<double>(std::lower_bound(table.begin(), table.end(), v) - table.begin());
				fraction = below / n;
			} else if (v > f.maxiter) {
				fraction = 1;
			} else {
				image.push_back(0);
				continue;
			}
			// With density 2 a fraction of 0.5 gives 1 - sqrt(0.5), about 0.293, and level 74.
			float g = static_cast<float>(1 - std::pow(1 - fraction, 1 / density));
			image.push_back(static_cast<unsigned char>(level(g)));
		}
	return image;
}

std::vector<unsigned char> rainbow(const values &f)
{
	std::vector<unsigned char> image;
	for (int j = 0; j < f.height; j++)
		for (int i = 0; i < f.width; i++) {
			double zx, zy;
			double n0 = slope(f, i, j, &zx, &zy);
			int rgb[3];
			pixel(n0, zx, zy, f.maxiter, rgb);
			for (int c : rgb)
				image.push_back(static_cast<unsigned char>(c));
		}
	return image;
}

void stretch_range(const std::vector<double> &v, double maxiter, double *least, double *greatest)
{
	*least = std::numeric_limits<double>::infinity();
	*greatest = -*least;
	for (double x : v)
		if (x != maxiter && !std::isnan(x)) {
			*least = std::fmin(*least, x);
			*greatest = std::fmax(*greatest, x);
		}
}

std::vector<unsigned char> stretch(const std::vector<double> &v, double maxiter, double least, double greatest)
{
	std::vector<unsigned char> out;
	for (double x : v)
		out.push_back(static_cast<unsigned char>(
			x == maxiter ? 0 : level(static_cast<float>((x - least) / (greatest - least)))));
	return out;
}

double cubic(double t, double a, double b, double c, double d)
{
	// Row k holds twice the coefficients of t to the power k, so t = 0 gives b and t = 1 gives c.
	// Zero entries are multiplied too, so an infinite point makes the result NaN.
	static const double m[4][4] = {
		{ 0, 2, 0, 0 },
		{ -1, 0, 1, 0 },
		{ 2, -5, 4, -1 },
		{ -1, 3, -3, 1 },
	};
	const double w[4] = { 1, t, t * t, (t * t) * t };
	const double p[4] = { a, b, c, d };
	double r = 0;
	for (int k = 0; k < 4; k++) {
		double s = 0;
		for (int q = 0; q < 4; q++)
			s += m[k][q] * p[q];
		r = r + s * w[k];
	}
	return r * 0.5;
}

double cubic_sample(const values &f, double x, double y)
{
	// x = 2.25 uses columns 1 to 4 with t = 0.25; at x = 0 column -1 is clamped to 0.
	int i1 = static_cast<int>(std::floor(x));
	int j1 = static_cast<int>(std::floor(y));
	double column[4];
	for (int a = 0; a < 4; a++) {
		int i = clamp(i1 - 1 + a, f.width);
		double p[4];
		for (int b = 0; b < 4; b++)
			p[b] = f.at(i, clamp(j1 - 1 + b, f.height));
		column[a] = cubic(y - j1, p[0], p[1], p[2], p[3]);
	}
	return cubic(x - i1, column[0], column[1], column[2], column[3]);
}

values resize(const values &f, int width, int height)
{
	values out;
	out.width = width;
	out.height = height;
	out.maxiter = f.maxiter;
	double sx = static_cast<double>(f.width) / width;
	double sy = static_cast<double>(f.height) / height;
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++)
			out.v.push_back(cubic_sample(f, i * sx, j * sy));
	return out;
}

void split(double n, int32_t maxiter, int32_t *count, float *term)
{
	// This also takes +infinity; whatever passes is below maxiter or NaN, so the floor further
	// down cannot be too large for int32_t.
	if (n >= maxiter) {
		*count = maxiter;
		*term = 1.0f;
		return;
	}
	if (std::isnan(n)) {
		*count = 0;
		*term = std::numeric_limits<float>::quiet_NaN();
		return;
	}
	// The lower bound keeps the cast defined; 5.75 is split into 5 and 0.25, which value puts
	// together again.
	double c = n < INT32_MIN ? INT32_MIN : std::floor(n);
	*count = static_cast<int32_t>(c);
	*term = static_cast<float>(1 - (n - c));
}

bool strip_shape(int height, int *circumference, int *radius)
{
	double c = height * pi * 0.5;
	if (!(c >= 1 && c < 2147483648.0))
		return false;
	int n = static_cast<int>(c);
	double t = 2 * pi / n;
	double dx = 0.5 - 0.5 * std::cos(t);
	double dy = 0.5 * std::sin(t);
	double d = std::sqrt(dx * dx + dy * dy);
	// d is the distance between neighbouring samples on a circle of radius 0.5, and steps is how
	// many rows double the radius when each adds that spacing in proportion. Height 100 gives 157
	// samples and 17 rows.
	double steps = 1 / (std::log(0.5 + d) / ln2 + 1);
	if (!(steps >= 1 && steps < 2147483648.0))
		return false;
	*circumference = n;
	*radius = static_cast<int>(steps);
	return true;
}

std::vector<double> strip_row(const values &f, int circumference, int radius, int n)
{
	std::vector<double> row;
	// r goes from 0.5 in row 0 to just below 1 in the last row; 1 here is the circle that 0.5
	// gives in a field of twice the extent.
	double r = std::pow(0.5, 1 - static_cast<double>(n) / radius);
	for (int k = 0; k < circumference; k++) {
		double t = (k * (2 * pi)) / circumference;
		double x = ((r * std::cos(t)) * f.height) * 0.5 + f.width * 0.5;
		double y = ((r * std::sin(t)) * f.height) * 0.5 + f.height * 0.5;
		// Rounding can land one past the edge, as 99.6 does with 100 points, so the indices are
		// clamped.
		row.push_back(f.at(clamp(static_cast<int>(std::round(x)), f.width), clamp(static_cast<int>(std::round(y)), f.height)));
	}
	return row;
}

std::vector<unsigned char> strip_line(const std::vector<double> &row0, const std::vector<double> &row1, double maxiter)
{
	size_t n = row1.size();
	std::vector<unsigned char> line;
	for (size_t k = 0; k < n; k++) {
		double n0 = row1[k];
		// The remainder closes the circle: the last sample takes the first as its neighbour.
		// Values above maxiter are white here, unlike in grey.
		int g = n0 >= maxiter ? 255 : grey(n0, row1[(k + 1) % n] - n0, row0[k] - n0, maxiter);
		line.push_back(static_cast<unsigned char>(g));
	}
	return line;
}

std::vector<unsigned char> strip(const std::vector<values> &fields)
{
	int circumference, radius;
	std::vector<unsigned char> image;
	if (fields.empty() || !strip_shape(fields[0].height, &circumference, &radius))
		return image;
	// Kept across fields, so a field's first row is shaded against the last of the one before;
	// only the very first row gives no line: 2 fields of 17 rows give 33 lines.
	std::vector<double> previous;
	for (const values &v : fields)
		for (int row = 0; row < radius; row++) {
			std::vector<double> current = strip_row(v, circumference, radius, row);
			if (!previous.empty()) {
				std::vector<unsigned char> line = strip_line(previous, current, v.maxiter);
				image.insert(image.end(), line.begin(), line.end());
			}
			previous = current;
		}
	return image;
}

std::vector<std::string> frame_list(const std::string &bytes)
{
	std::vector<std::string> paths;
	size_t at = 0;
	while (at < bytes.size()) {
		size_t end = at;
		// Without end == at the test would see the line feed of the previous piece, and the list
		// would stop after its first path.
		while (end < bytes.size() && end - at < 3999 && (end == at || bytes[end - 1] != '\n'))
			end++;
		std::string piece = bytes.substr(at, end - at);
		at = end;
		std::string path = piece.substr(0, piece.find('\0'));
		if (!path.empty() && path.back() == '\n')
			path.pop_back();
		if (!path.empty() && path.back() == '\r')
			path.pop_back();
		if (path.empty())
			break;
		paths.push_back(path);
	}
	return paths;
}

} // namespace model
