/*
 * Covers decoded and drawn anew: what a media worker makes of a
 * download's image, and what the main process hands libgpod.
 */
#ifndef MEDIADROP_IPOD_COVER_IMAGE_H
#define MEDIADROP_IPOD_COVER_IMAGE_H

#include <stddef.h>
#include <string>

/* The largest artwork an iPod shows (the classic's, 320 x 320): no cover is kept larger. */
static const int ipodCoverMostSide = 320;

/* A cover as plain pixels: RGB, 8 bits a channel, rows of width * 3 bytes. */
struct IpodCover {
	int width = 0, height = 0;
	std::string rgb;
};

/*
 * Decodes a JPEG or PNG image and draws it anew at most most x most
 * pixels, keeping its shape; false with *whyNot for anything else, for an
 * image that declares more pixels than a cover has, or one that does not
 * decode whole. For a media worker.
 */
bool ipodCoverImage(const unsigned char *data, size_t length, int most, IpodCover *cover,
		    std::string *whyNot);
/* What ipodCoverImage needs loaded before the worker is confined. */
void ipodCoverImageWarmUp(void);
/*
 * GdkPixbuf, loaded once (it is not linked with the program); false with
 * *whyNot when it cannot be. Thread-safe; after the first call, a look.
 */
bool ipodLoadCoverImage(std::string *whyNot);
/*
 * The functions of GdkPixbuf's that are looked up, each by its name, with
 * GObject's that its objects need (GdkPixbuf links GObject; the program
 * does not).
 */
#define IPOD_COVER_FUNCTIONS(X) \
	X(g_object_unref) \
	X(g_signal_connect_data) \
	X(gdk_pixbuf_fill) \
	X(gdk_pixbuf_get_bits_per_sample) \
	X(gdk_pixbuf_get_colorspace) \
	X(gdk_pixbuf_get_has_alpha) \
	X(gdk_pixbuf_get_height) \
	X(gdk_pixbuf_get_n_channels) \
	X(gdk_pixbuf_get_rowstride) \
	X(gdk_pixbuf_get_width) \
	X(gdk_pixbuf_loader_close) \
	X(gdk_pixbuf_loader_get_pixbuf) \
	X(gdk_pixbuf_loader_new_with_type) \
	X(gdk_pixbuf_loader_set_size) \
	X(gdk_pixbuf_loader_write) \
	X(gdk_pixbuf_new) \
	X(gdk_pixbuf_new_from_bytes) \
	X(gdk_pixbuf_read_pixels) \
	X(gdk_pixbuf_save_to_buffer)

/* Whether pixels a worker sent are a cover's of at most most x most. */
bool ipodCoverIsValid(const IpodCover &cover, int most);
/*
 * A new GdkPixbuf of the cover's pixels (given as a gpointer, as libgpod
 * takes it), for the committing thread: ipodLoadLibgpod has loaded GdkPixbuf.
 */
void *ipodCoverPixbuf(const IpodCover &cover);
/* Drops the caller's reference to a picture ipodCoverPixbuf made. */
void ipodCoverPixbufRelease(void *pixbuf);

#endif
