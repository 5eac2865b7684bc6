/*
 * The writer of zel-resize: the resized field, computed in bands on the
 * pool's threads by the library's resampler (zel_door.h) and written as it
 * is made.
 */

#include "check.h"

#include "resample.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bigmem.h"
#include "le.h"
#include "out.h"
#include "pool.h"
#include "save.h"
#include "size.h"
#include "zel_door.h"

namespace {

/*
 * The output is made in bands that are contiguous in both arrays of the
 * file: a run of whole columns, or for a tall output a piece of one column.
 * A band is about band_points points, so that a thread's band stays in its
 * own cache while it is converted and written.
 */
const int64_t band_points = 1 << 18;
const int band_rows_most = 1 << 16;

/* What one thread needs to compute a band. */
typedef zel_door::band_sampler worker;

struct job {
	const zel *in;
	int width, height;
	int band_columns, band_rows, bands_per_column, nbands;
	size_t band_most; /* the points of the largest band */

	std::atomic<bool> failed{ false };
	std::mutex lock;
	std::vector<worker *> idle; /* workers made and not in use */
	std::vector<worker *> made;
};

/* The band b: its first column and row and its size. */
struct band {
	int c0, c1, r0, r1;
};

band band_of(const job &J, int b)
{
	int cb = b / J.bands_per_column, rb = b % J.bands_per_column;
	band d;
	d.c0 = cb * J.band_columns;
	d.c1 = J.width - d.c0 < J.band_columns ? J.width : d.c0 + J.band_columns;
	d.r0 = rb * J.band_rows;
	d.r1 = J.height - d.r0 < J.band_rows ? J.height : d.r0 + J.band_rows;
	return d;
}

/* The index of the band's first point in the column-major arrays, and its number of points. */
size_t band_start(const job &J, const band &d)
{
	return static_cast<size_t>(d.c0) * static_cast<size_t>(J.height) + static_cast<size_t>(d.r0);
}

size_t band_size(const band &d)
{
	return static_cast<size_t>(d.c1 - d.c0) * static_cast<size_t>(d.r1 - d.r0);
}

/* The counts and terms of band d, column by column. */
void compute_band(const job &J, worker *w, const band &d, int32_t *counts, float *terms)
{
	zel_door::resample_band(w, J.in, J.width, J.height, d.c0, d.c1, d.r0, d.r1, counts, terms);
}

worker *take_worker(job &J)
{
	std::lock_guard<std::mutex> held(J.lock);
	if (!J.idle.empty()) {
		worker *w = J.idle.back();
		J.idle.pop_back();
		return w;
	}
	worker *w = zel_door::band_sampler_create();
	if (w != nullptr)
		J.made.push_back(w);
	return w;
}

void give_worker(job &J, worker *w)
{
	std::lock_guard<std::mutex> held(J.lock);
	J.idle.push_back(w);
}

void free_workers(job &J)
{
	for (worker *w : J.made)
		zel_door::band_sampler_free(w);
	J.made.clear();
	J.idle.clear();
}

/* Runs work(J, w, b) for every band b of [begin, end) with a worker of its own, until a band fails. */
template <class F>
void run_bands(job &J, int begin, int end, F work)
{
	worker *w = take_worker(J);
	if (w == nullptr) {
		J.failed = true;
		return;
	}
	for (int b = begin; b < end && !J.failed; b++)
		if (!work(w, b))
			J.failed = true;
	give_worker(J, w);
}

/* Elements of 4 bytes in the file's byte order, in place. */
void to_little_endian(void *data, size_t n)
{
	if constexpr (std::endian::native != std::endian::little) {
		unsigned char *p = static_cast<unsigned char *>(data);
		for (size_t k = 0; k < n; k++, p += 4) {
			std::swap(p[0], p[3]);
			std::swap(p[1], p[2]);
		}
	} else {
		(void)data;
		(void)n;
	}
}


/*
 * The bands on their way to a file written at any offset.  A thread that
 * has made a band hands it in; if no thread is writing, it writes every band
 * handed in until none is left, else it goes on to its next band.  So the
 * file is written without a pause while bands are ready, and only one
 * thread writes at a time: the kernel lets one write into a file at a time
 * and has the others spin for it.  A band is made in one of a few buffers,
 * which come back when it has been written.
 */
struct band_writer {
	int fd;
	off_t counts_at, terms_at; /* where the two arrays start in the file */
	unsigned char *block;      /* the buffers, each band_most counts and as many terms */
	size_t block_bytes;
	std::mutex lock;
	std::condition_variable freed;
	std::vector<int> spare;                 /* buffers not in use */
	std::deque<std::pair<int, int>> queued; /* bands made and not written, with their buffers */
	bool writing = false;
};

int32_t *buffer_counts(const job &J, const band_writer &W, int k)
{
	return reinterpret_cast<int32_t *>(W.block + static_cast<size_t>(k) * J.band_most * 8);
}

float *buffer_terms(const job &J, const band_writer &W, int k)
{
	return reinterpret_cast<float *>(W.block + static_cast<size_t>(k) * J.band_most * 8 + J.band_most * 4);
}

int take_buffer(band_writer &W)
{
	std::unique_lock<std::mutex> held(W.lock);
	W.freed.wait(held, [&] { return !W.spare.empty(); });
	int k = W.spare.back();
	W.spare.pop_back();
	return k;
}

void hand_in(job &J, band_writer &W, int b, int k)
{
	std::unique_lock<std::mutex> held(W.lock);
	W.queued.emplace_back(b, k);
	if (W.writing)
		return;
	W.writing = true;
	while (!W.queued.empty()) {
		auto [next, buffer] = W.queued.front();
		W.queued.pop_front();
		held.unlock();
		if (!J.failed) {
			band d = band_of(J, next);
			size_t size = band_size(d), first = band_start(J, d);
			int32_t *counts = buffer_counts(J, W, buffer);
			float *terms = buffer_terms(J, W, buffer);
			to_little_endian(counts, size);
			to_little_endian(terms, size);
			if (!out_write_at(W.fd, counts, 4 * size, W.counts_at + static_cast<off_t>(4 * first)) ||
			    !out_write_at(W.fd, terms, 4 * size, W.terms_at + static_cast<off_t>(4 * first)))
				J.failed = true;
		}
		held.lock();
		W.spare.push_back(buffer);
		W.freed.notify_one();
	}
	W.writing = false;
}

/* The file at any offset.  The stream is left at the end of the field, as if it had been written through it. */
bool save_at(job &J, FILE *f, const std::vector<unsigned char> &head, const std::vector<unsigned char> &middle)
{
	band_writer W;
	W.fd = fileno(f);
	off_t start = ftello(f);
	if (start < 0)
		return false;
	size_t n = static_cast<size_t>(J.width) * static_cast<size_t>(J.height);
	W.counts_at = start + static_cast<off_t>(head.size());
	off_t middle_at = W.counts_at + static_cast<off_t>(4 * n);
	W.terms_at = middle_at + static_cast<off_t>(middle.size());
	off_t end = W.terms_at + static_cast<off_t>(4 * n);

	/* A buffer for each thread, and two to hold bands that wait for the writer. */
	int threads = pool_threads();
	int buffers = (threads < J.nbands ? threads : J.nbands) + 2;
	if (!size_array(buffers, static_cast<int64_t>(J.band_most), 8, &W.block_bytes))
		return false;
	W.block = static_cast<unsigned char *>(big_alloc(W.block_bytes));
	if (W.block == nullptr)
		return false;
	for (int k = 0; k < buffers; k++)
		W.spare.push_back(k);

	bool ok = out_write_at(W.fd, head.data(), head.size(), start) &&
	          out_write_at(W.fd, middle.data(), middle.size(), middle_at);
	/*
	 * The bands are taken one at a time, in order, rather than in blocks: the
	 * thread that writes makes fewer bands than the others, and a block of
	 * its own left at the end would be made and written by it alone.
	 */
	std::atomic<int> next{ 0 };
	if (ok)
		pool_for(threads < J.nbands ? threads : J.nbands, [&](int, int) {
			worker *w = take_worker(J);
			if (w == nullptr) {
				J.failed = true;
				return;
			}
			for (int b = next++; b < J.nbands && !J.failed; b = next++) {
				int k = take_buffer(W);
				compute_band(J, w, band_of(J, b), buffer_counts(J, W, k), buffer_terms(J, W, k));
				hand_in(J, W, b, k);
			}
			give_worker(J, w);
		});
	big_free(W.block, W.block_bytes);
	return ok && !J.failed && fseeko(f, end, SEEK_SET) == 0;
}

/*
 * A stream written in order (a pipe): the counts go out a group of bands at
 * a time, and the terms, which follow all of them in the file, are kept
 * until then.
 */
bool save_in_order(job &J, FILE *f, const std::vector<unsigned char> &head, const std::vector<unsigned char> &middle)
{
	size_t n = static_cast<size_t>(J.width) * static_cast<size_t>(J.height);
	size_t bytes;
	if (!size_array(J.width, J.height, 4, &bytes))
		return false;
	float *terms = static_cast<float *>(big_alloc(bytes));
	int group = 4 * pool_threads();
	size_t group_bytes = 0;
	int32_t *counts = size_array(group, static_cast<int64_t>(J.band_most), 4, &group_bytes)
	                          ? static_cast<int32_t *>(big_alloc(group_bytes))
	                          : nullptr;
	bool ok = terms != nullptr && counts != nullptr && fwrite(head.data(), 1, head.size(), f) == head.size();
	for (int g0 = 0; ok && g0 < J.nbands; g0 += group) {
		int g1 = J.nbands - g0 < group ? J.nbands : g0 + group;
		size_t group_start = band_start(J, band_of(J, g0));
		pool_for(g1 - g0, [&](int begin, int stop) {
			run_bands(J, g0 + begin, g0 + stop, [&](worker *w, int b) {
				band d = band_of(J, b);
				size_t first = band_start(J, d);
				compute_band(J, w, d, counts + (first - group_start), terms + first);
				return true;
			});
		});
		band last = band_of(J, g1 - 1);
		size_t group_size = band_start(J, last) + band_size(last) - group_start;
		ok = !J.failed && le_write_block(f, counts, 4, group_size);
	}
	ok = ok && fwrite(middle.data(), 1, middle.size(), f) == middle.size() && le_write_block(f, terms, 4, n);
	big_free(counts, group_bytes);
	big_free(terms, bytes);
	return ok;
}

} // namespace

int resample_save(const zel *in, int width, int height, const char *path)
{
	assert(in);
	size_t bytes;
	if (width < 1 || height < 1 || !size_array(width, height, 8, &bytes))
		return 0;
	job J;
	J.in = in;
	J.width = width;
	J.height = height;
	if (height <= band_rows_most) {
		int64_t columns = band_points / height;
		J.band_columns = static_cast<int>(columns < 1 ? 1 : columns < width ? columns : width);
		J.band_rows = height;
	} else {
		J.band_columns = 1;
		J.band_rows = band_rows_most;
	}
	J.bands_per_column = (height - 1) / J.band_rows + 1;
	/* At most 2^31 - 1 points, each in one band of at least one point. */
	J.nbands = ((width - 1) / J.band_columns + 1) * J.bands_per_column;
	J.band_most = static_cast<size_t>(J.band_columns) * static_cast<size_t>(J.band_rows);

	std::vector<unsigned char> head = zel_door::file_head(width, height), middle = zel_door::file_middle(in);
	int ok = save_output(path, static_cast<long long>(head.size() + middle.size() + bytes), [&](FILE *f) {
		return out_seekable(f) ? save_at(J, f, head, middle) : save_in_order(J, f, head, middle);
	});
	free_workers(J);
	return ok;
}
