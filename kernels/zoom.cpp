/* zel-zoom: the frames between keyframes, resampled and blended a range of rows at a time. */
#include "zoom.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "bigmem.h"
#include "pool.h"
#include "size.h"

namespace {

/* The ramp's widest, as a fraction of the inner keyframe's half-extent. */
const double ramp_fraction = 0.25;

/* The taps of every output column (or row) of one keyframe. */
struct taps {
	std::vector<int> start;     /* the first keyframe column (row) */
	std::vector<int> count;     /* of taps */
	std::vector<size_t> offset; /* of the first weight */
	std::vector<float> weight;
	std::vector<double> scratch;

	/* Room for outputs columns of up to most taps each. */
	void reserve(int outputs, size_t most)
	{
		start.resize(static_cast<size_t>(outputs));
		count.resize(static_cast<size_t>(outputs));
		offset.resize(static_cast<size_t>(outputs));
		weight.resize(static_cast<size_t>(outputs) * most);
		scratch.resize(most);
	}
};

/*
 * The taps of output column x = 0 ... outputs - 1 at keyframe coordinate
 * (x - outputs / 2) f + sources / 2, for a keyframe of sources columns.
 */
void lay_taps(taps &t, int outputs, int sources, double f)
{
	double r = f > 1 ? f : 1;
	size_t at = 0;
	for (int x = 0; x < outputs; x++) {
		double u = (x - outputs * 0.5) * f + sources * 0.5;
		int64_t lo = static_cast<int64_t>(std::floor(u - r));
		int64_t hi = static_cast<int64_t>(std::ceil(u + r));
		int first = -1;
		size_t n = 0;
		double sum = 0;
		for (int64_t j = lo; j <= hi; j++) {
			double w = 1 - std::fabs(static_cast<double>(j) - u) / r;
			if (!(w > 0))
				continue;
			/* Beyond the edge, the edge pixel; clamped indices never fall, so equal ones are neighbours. */
			int c = static_cast<int>(std::clamp<int64_t>(j, 0, sources - 1));
			if (first < 0)
				first = c;
			size_t k = static_cast<size_t>(c - first);
			if (k == n)
				t.scratch[n++] = 0;
			t.scratch[k] += w;
			sum += w;
		}
		size_t ux = static_cast<size_t>(x);
		t.start[ux] = first;
		t.count[ux] = static_cast<int>(n);
		t.offset[ux] = at;
		for (size_t k = 0; k < n; k++)
			t.weight[at + k] = static_cast<float>(t.scratch[k] / sum);
		at += n;
	}
}

/* The ramp 3 s^2 - 2 s^3 of s clamped to [0, 1]. */
double smooth(double s)
{
	s = std::clamp(s, 0.0, 1.0);
	return s * s * (3 - 2 * s);
}

/* The inner keyframe's ramp r(d) at distances d = min(c, sources - 1 - c) of every output column from its border. */
void lay_ramp(std::vector<float> &ramp, int outputs, int sources, double f, double width)
{
	for (int x = 0; x < outputs; x++) {
		double u = (x - outputs * 0.5) * f + sources * 0.5;
		double d = std::min(u, (sources - 1) - u);
		double r = 0;
		if (d >= 0)
			r = width > 0 ? smooth(d / width) : 1;
		ramp[static_cast<size_t>(x)] = static_cast<float>(r);
	}
}

} // namespace

struct zoom_frame {
	keyframe_shape shape;
	int width, height;        /* of the frames */
	double fit;               /* keyframe pixels per output pixel at a whole zoom */
	taps columns[2], rows[2]; /* of the inner [0] and the outer keyframe [1] */
	std::vector<float> column_ramp, row_ramp;
	float fade; /* T */
};

int zoom_frame_count(int keys, int per_doubling)
{
	if (keys < 2 || per_doubling < 1)
		return 0;
	int64_t n = static_cast<int64_t>(keys - 1) * per_doubling + 1;
	return n > INT_MAX ? 0 : static_cast<int>(n);
}

void zoom_frame_place(int keys, int per_doubling, int n, bool outwards, int *inner, double *frac)
{
	if (outwards)
		n = zoom_frame_count(keys, per_doubling) - 1 - n;
	int q = n / per_doubling;
	int r = n % per_doubling;
	if (q >= keys - 1) {
		*inner = 0;
		*frac = 0;
	} else {
		*inner = keys - 2 - q;
		*frac = static_cast<double>(per_doubling - r) / per_doubling;
	}
}

zoom_frame *zoom_frame_create(const keyframe_shape &shape, int width, int height)
{
	size_t bytes = 0;
	if (shape.bytes() == 0 || !size_array(width, height, static_cast<size_t>(shape.channels), &bytes))
		return nullptr;
	zoom_frame *frame = new (std::nothrow) zoom_frame;
	if (frame == nullptr)
		return nullptr;
	frame->shape = shape;
	frame->width = width;
	frame->height = height;
	frame->fit = std::min(static_cast<double>(shape.width) / width, static_cast<double>(shape.height) / height);
	/* The inner keyframe is shrunk the most, by at most 2 fit: 2 r + 1 taps at radius r. */
	double most = 2 * std::ceil(std::max(1.0, 2 * frame->fit)) + 2;
	try {
		for (int k = 0; k < 2; k++) {
			frame->columns[k].reserve(width, static_cast<size_t>(most));
			frame->rows[k].reserve(height, static_cast<size_t>(most));
		}
		frame->column_ramp.resize(static_cast<size_t>(width));
		frame->row_ramp.resize(static_cast<size_t>(height));
	} catch (const std::bad_alloc &) {
		delete frame;
		return nullptr;
	}
	zoom_frame_set(frame, 0);
	return frame;
}

void zoom_frame_free(zoom_frame *frame)
{
	delete frame;
}

void zoom_frame_set(zoom_frame *frame, double frac)
{
	const keyframe_shape &s = frame->shape;
	for (int k = 0; k < 2; k++) {
		double f = frame->fit * std::exp2(frac - k);
		lay_taps(frame->columns[k], frame->width, s.width, f);
		lay_taps(frame->rows[k], frame->height, s.height, f);
	}
	double f = frame->fit * std::exp2(frac);
	double ramp = std::min(s.width, s.height) * 0.5 * std::min(ramp_fraction, std::exp2(frac) - 1);
	lay_ramp(frame->column_ramp, frame->width, s.width, f, ramp);
	lay_ramp(frame->row_ramp, frame->height, s.height, f, ramp);
	frame->fade = static_cast<float>(frac <= 0.5 ? 1.0 : smooth(2 * (1 - frac)));
}

size_t zoom_scratch_floats(const zoom_frame *frame)
{
	size_t channels = static_cast<size_t>(frame->shape.channels);
	size_t w = static_cast<size_t>(frame->width);
	return static_cast<size_t>(frame->shape.width) * channels + 2 * w * channels + w;
}

namespace {

/*
 * Resamples output columns [x0, x1) of row y from keyframe k's pixels into
 * the floats at into (channels a column, column x0 first): the column
 * pass into line, then the row pass.
 */
void resample(const zoom_frame *frame, int k, const unsigned char *pixels, int y, int x0, int x1, float *line,
              float *into)
{
	const taps &ct = frame->columns[k];
	const taps &rt = frame->rows[k];
	size_t channels = static_cast<size_t>(frame->shape.channels);
	size_t stride = static_cast<size_t>(frame->shape.width) * channels;
	size_t uy = static_cast<size_t>(y);
	size_t c0 = static_cast<size_t>(ct.start[static_cast<size_t>(x0)]);
	size_t last = static_cast<size_t>(x1 - 1);
	size_t c1 = static_cast<size_t>(ct.start[last] + ct.count[last]);
	size_t n = (c1 - c0) * channels;

	const unsigned char *src = pixels + static_cast<size_t>(rt.start[uy]) * stride + c0 * channels;
	const float *wy = rt.weight.data() + rt.offset[uy];
	int taps_y = rt.count[uy];
	float w0 = wy[0];
	for (size_t i = 0; i < n; i++)
		line[i] = w0 * static_cast<float>(src[i]);
	for (int t = 1; t < taps_y; t++) {
		const unsigned char *row = src + static_cast<size_t>(t) * stride;
		float w = wy[t];
		for (size_t i = 0; i < n; i++)
			line[i] = line[i] + w * static_cast<float>(row[i]);
	}

	for (int x = x0; x < x1; x++) {
		size_t ux = static_cast<size_t>(x);
		const float *wx = ct.weight.data() + ct.offset[ux];
		const float *v = line + (static_cast<size_t>(ct.start[ux]) - c0) * channels;
		int taps_x = ct.count[ux];
		float *o = into + (ux - static_cast<size_t>(x0)) * channels;
		if (channels == 3) {
			float r = 0, g = 0, b = 0;
			for (int t = 0; t < taps_x; t++) {
				float w = wx[t];
				r = r + w * v[0];
				g = g + w * v[1];
				b = b + w * v[2];
				v += 3;
			}
			o[0] = r;
			o[1] = g;
			o[2] = b;
		} else {
			float a = 0;
			for (int t = 0; t < taps_x; t++)
				a = a + wx[t] * v[t];
			o[0] = a;
		}
	}
}

/* Runs body(x0, x1) for every run of columns [x0, x1) on which want(x) holds. */
template <class Want, class Body>
void runs(int width, Want want, Body body)
{
	int x = 0;
	while (x < width) {
		while (x < width && !want(x))
			x++;
		int x0 = x;
		while (x < width && want(x))
			x++;
		if (x > x0)
			body(x0, x);
	}
}

unsigned char level(float v)
{
	if (!(v > 0))
		return 0;
	if (v >= 255)
		return 255;
	return static_cast<unsigned char>(static_cast<int>(v + 0.5f));
}

} // namespace

void zoom_rows(const zoom_frame *frame, const unsigned char *inner, const unsigned char *outer, int y0, int y1,
               float *scratch, unsigned char *out)
{
	size_t channels = static_cast<size_t>(frame->shape.channels);
	int width = frame->width;
	size_t w = static_cast<size_t>(width);
	float *line = scratch;
	float *in = line + static_cast<size_t>(frame->shape.width) * channels;
	float *ou = in + w * channels;
	float *weight = ou + w * channels;
	for (int y = y0; y < y1; y++) {
		float rr = frame->row_ramp[static_cast<size_t>(y)];
		for (size_t x = 0; x < w; x++)
			weight[x] = std::min(frame->column_ramp[x], rr) * frame->fade;
		runs(
			width, [&](int x) { return weight[x] > 0; },
			[&](int x0, int x1) {
				resample(frame, 0, inner, y, x0, x1, line, in + static_cast<size_t>(x0) * channels);
			});
		runs(
			width, [&](int x) { return weight[x] < 1; },
			[&](int x0, int x1) {
				resample(frame, 1, outer, y, x0, x1, line, ou + static_cast<size_t>(x0) * channels);
			});
		unsigned char *o = out + static_cast<size_t>(y - y0) * w * channels;
		for (size_t x = 0; x < w; x++) {
			float a = weight[x];
			for (size_t c = 0; c < channels; c++) {
				size_t i = x * channels + c;
				float v;
				if (a >= 1)
					v = in[i];
				else if (a > 0)
					v = a * in[i] + (1 - a) * ou[i];
				else
					v = ou[i];
				o[i] = level(v);
			}
		}
	}
}

int zoom_make(const zoom_frame *frame, const unsigned char *inner, const unsigned char *outer, unsigned char *out)
{
	size_t floats = zoom_scratch_floats(frame);
	size_t row = static_cast<size_t>(frame->width) * static_cast<size_t>(frame->shape.channels);
	std::atomic<bool> ok{ true };
	pool_for(frame->height, [&](int y0, int y1) {
		float *scratch = static_cast<float *>(malloc(floats * sizeof(float)));
		if (scratch == nullptr) {
			ok = false;
			return;
		}
		zoom_rows(frame, inner, outer, y0, y1, scratch, out + static_cast<size_t>(y0) * row);
		free(scratch);
	});
	return ok;
}

int zoom_read_list(FILE *in, std::vector<std::string> *paths, keyframe_shape *shape)
{
	if (in == nullptr)
		return 0;
	try {
		paths->clear();
		std::string line;
		int c;
		for (;;) {
			line.clear();
			while ((c = getc(in)) != EOF && c != '\n')
				line.push_back(static_cast<char>(c));
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			if (line.empty())
				break;
			paths->push_back(line);
			if (c == EOF)
				break;
		}
	} catch (const std::bad_alloc &) {
		return 0;
	}
	if (ferror(in) || paths->size() < 2 || paths->size() > INT_MAX)
		return 0;
	keyframe_shape first;
	for (size_t k = 0; k < paths->size(); k++) {
		keyframe_shape s;
		if (!keyframe_probe((*paths)[k].c_str(), &s) || (k > 0 && !(s == first)))
			return 0;
		if (k == 0)
			first = s;
	}
	*shape = first;
	return 1;
}

int zoom_video(const std::vector<std::string> &paths, const keyframe_shape &shape, int per_doubling, int width,
               int height, bool outwards, const std::function<int(const unsigned char *pixels)> &emit)
{
	int keys = static_cast<int>(paths.size());
	int frames = zoom_frame_count(keys, per_doubling);
	size_t key_bytes = shape.bytes();
	size_t frame_bytes = 0;
	zoom_frame *layout =
		frames > 0 && key_bytes > 0 &&
				size_array(width, height, static_cast<size_t>(shape.channels), &frame_bytes)
			? zoom_frame_create(shape, width, height)
			: nullptr;
	/* Keyframe k lives in slot k % 2, so the keyframe two frames share stays where it is. */
	unsigned char *key[2] = {};
	int held[2] = { -1, -1 };
	unsigned char *made[2] = {};
	bool ok = layout != nullptr;
	for (int s = 0; ok && s < 2; s++) {
		key[s] = static_cast<unsigned char *>(big_alloc(key_bytes));
		made[s] = static_cast<unsigned char *>(big_alloc(frame_bytes));
		ok = key[s] != nullptr && made[s] != nullptr;
	}

	std::thread writer;
	bool overlap = pool_threads() > 1;
	int taken = 1; /* every frame handed to the writer so far */
	for (int n = 0; ok && n < frames; n++) {
		int inner;
		double frac;
		zoom_frame_place(keys, per_doubling, n, outwards, &inner, &frac);
		for (int k = inner; ok && k <= inner + 1; k++) {
			if (held[k % 2] == k)
				continue;
			held[k % 2] = -1;
			ok = keyframe_read(paths[static_cast<size_t>(k)].c_str(), shape, key[k % 2]);
			held[k % 2] = k;
		}
		if (!ok)
			break;
		zoom_frame_set(layout, frac);
		unsigned char *frame = made[n % 2];
		/* The writer is still handing over the frame before, from the other buffer. */
		ok = zoom_make(layout, key[inner % 2], key[(inner + 1) % 2], frame);
		if (writer.joinable())
			writer.join();
		if (!ok || !taken) {
			ok = false;
			break;
		}
		if (overlap) {
			try {
				writer = pool_thread([&emit, &taken, frame] { taken = emit(frame); });
				continue;
			} catch (const std::system_error &) {
				overlap = false;
			}
		}
		taken = emit(frame);
	}
	if (writer.joinable())
		writer.join();
	ok = ok && taken;
	for (int s = 0; s < 2; s++) {
		big_free(key[s], key_bytes);
		big_free(made[s], frame_bytes);
	}
	zoom_frame_free(layout);
	return ok;
}
