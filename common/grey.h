/*
 * The grey level of a grey value, the one conversion that every image of
 * the programs uses: 255 x g in single precision, held within 0 and 255 with
 * the semantics of fmaxf and fminf (a NaN gives 0), then truncated toward
 * zero.  Inline everywhere, so that loops over many pixels vectorise.  Not
 * installed; pgm_level is its public form.
 */
#ifndef VARNEL_GREY_H
#define VARNEL_GREY_H

__attribute__((always_inline)) inline unsigned char grey_level(float g)
{
	/* fmaxf and fminf, written out so that they compile inline: a NaN becomes 0. */
	float v = g * 255.0f;
	v = v > 0.0f ? v : 0.0f;
	v = v < 255.0f ? v : 255.0f;
	return static_cast<unsigned char>(static_cast<int>(v));
}

#endif
