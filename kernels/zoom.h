/*
 * The frames of zel-zoom: a zoom video made from keyframes that each show
 * twice the extent of the one before, deepest first, around the same
 * centre, as zel-render's sequences and zel-expmap's lists have them.
 *
 * Keyframe k (k = 0 the deepest) has its sample (i, j) at (i - width / 2,
 * j - height / 2) times its step, 2^k times the step of keyframe 0; the
 * centre sample (width / 2, height / 2) stays where it is from keyframe to
 * keyframe.  A frame at zoom t, 0 <= t <= keys - 1, shows the view of a
 * keyframe of step 2^t, scaled to the output so that it fills the frame
 * and is cropped in the other direction where the shapes differ: output
 * pixel (x, y) lies at keyframe coordinates u = (x - W / 2) f + width / 2,
 * v = (y - H / 2) f + height / 2 with f = min(width / W, height / H)
 * 2^(t - k), the keyframe pixels per output pixel.
 *
 * Between whole zooms a frame comes from the two keyframes that bracket
 * it, the inner one k = floor(t) and the outer one k + 1, which covers the
 * whole frame; keyframes deeper still would be shrunk by 2 or more beyond
 * the inner one and could add no detail that the frame shows.
 *
 * Filter: each keyframe is resampled by a separable tent whose radius is
 * max(1, f) keyframe pixels: bilinear where the keyframe is enlarged, a
 * triangle filter one output pixel in radius where it is shrunk, so that
 * detail finer than the output is averaged, not aliased.  Taps beyond the
 * keyframe's edge take its edge pixel; the weights of each output column
 * and row are summed in double and stored normalised to sum 1 as float.
 * Every pixel is a vertical pass (the row taps in increasing order, for
 * every keyframe column the row pass needs) and then a horizontal one, in
 * float, rounded to the nearest level.
 *
 * Blend: the inner keyframe's weight is r(d) T(t - k), the outer's the
 * rest.  d is the distance in inner keyframe pixels of (u, v) from the
 * inner keyframe's border (its coverage: 0 <= u <= width - 1, 0 <= v <=
 * height - 1), and r ramps smoothly (3 s^2 - 2 s^3) from 0 at the border
 * to 1 a distance R inside it, R = min(width, height) / 2 x min(1/4,
 * 2^(t - k) - 1): over the outer quarter of the inner keyframe's
 * half-extent, narrower near the whole zoom, where the border is just
 * coming into the frame, so that at t = k the frame is the inner keyframe
 * alone.  T is 1 through the first half of the doubling and then falls
 * smoothly to 0 at t = k + 1, where the frame is the outer keyframe alone:
 * the inner keyframe shrunk by 2 is a smoother picture than the outer one
 * itself, and without the fade the video would jump from the one to the
 * other where a doubling hands over to the next.
 * At a whole zoom with the output of the keyframes' size, the frame is
 * the keyframe itself.
 */
#ifndef VARNEL_ZOOM_H
#define VARNEL_ZOOM_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "keyframe.h"

/* The frames of a video of keys keyframes, per_doubling a doubling: 0 when that leaves the int range or gives no video. */
int zoom_frame_count(int keys, int per_doubling);

/*
 * Where frame n of that video lies, from the outermost keyframe inwards or
 * with outwards from the deepest out: between keyframes inner and inner + 1,
 * frac of a doubling out from inner (t = inner + frac).
 */
void zoom_frame_place(int keys, int per_doubling, int n, bool outwards, int *inner, double *frac);

/* The layout of a frame: the sampling tables of both keyframes and the blend. */
struct zoom_frame;

/* For keyframes of shape and frames of width x height; null when a size is refused or memory runs out. */
zoom_frame *zoom_frame_create(const keyframe_shape &shape, int width, int height);
void zoom_frame_free(zoom_frame *frame);

/* Lays the frame out at frac of the doubling from the inner keyframe, 0 to 1. */
void zoom_frame_set(zoom_frame *frame, double frac);

/* The floats of scratch memory zoom_rows needs. */
size_t zoom_scratch_floats(const zoom_frame *frame);

/*
 * Makes rows [y0, y1) of the frame from the pixels of the inner and outer
 * keyframe into out, row y0 first, width x channels bytes a row.  scratch
 * holds zoom_scratch_floats.  A keyframe whose weight is 0 in all the rows
 * is not read (it may then be null).
 */
void zoom_rows(const zoom_frame *frame, const unsigned char *inner, const unsigned char *outer, int y0, int y1,
               float *scratch, unsigned char *out);

/* The whole frame, rows on the pool: 1 when made, 0 when scratch memory ran out. */
int zoom_make(const zoom_frame *frame, const unsigned char *inner, const unsigned char *outer, unsigned char *out);

/*
 * Reads a list of keyframes, one path per line, as zel-expmap reads its
 * list: lines end in LF or CR LF, the last may lack its end, and the end of
 * the file or an empty line ends the list.  Then checks that there are at
 * least two and that each is an image of the first one's shape, from the
 * headers alone: 1 when so.
 */
int zoom_read_list(FILE *in, std::vector<std::string> *paths, keyframe_shape *shape);

/*
 * Makes the video of the keyframes at paths, all of shape, and hands each
 * frame in turn to emit, which returns 1 when it took it; frames are made
 * on the pool while the frame before is handed over.  Two keyframes and
 * two frames are held at a time.  1 when every frame was made and taken.
 */
int zoom_video(const std::vector<std::string> &paths, const keyframe_shape &shape, int per_doubling, int width,
               int height, bool outwards, const std::function<int(const unsigned char *pixels)> &emit);

#endif
