/*
 * A cover as the iPod gets it: the image a download holds (JPEG or PNG)
 * decoded in a media worker and drawn anew as plain pixels, at most the
 * size of the largest artwork an iPod shows. The main process hands
 * libgpod those pixels as a picture it makes itself, so no decoder ever
 * reads a download's image there.
 *
 * An image's header may declare any size; the decoder is told to stop at
 * its header (a size of nothing) when it declares more than a cover can
 * be, before it allocates a pixel.
 */
#include "ipod/ipod_cover_image.h"

#include "ipod/ipod_loading.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string.h>

#include <algorithm>

/*
 * GdkPixbuf is loaded at run time, not with the program: a run that finds
 * no iPod decodes no cover, and the libraries it links (libpng, libjpeg,
 * GModule) were part of every start. A media worker loads it before it is
 * confined (ipodCoverImageWarmUp); the main process with libgpod, which
 * links it (ipodLoadCoverImage).
 */
struct CoverFunctions {
#define COVER_POINTER(name) decltype(&::name) name;
	IPOD_COVER_FUNCTIONS(COVER_POINTER)
#undef COVER_POINTER
};
static CoverFunctions gdk;

/* Debian's libgdk-pixbuf-2.0-0, which libgpod links */
static const char coverLibrary[] = "libgdk_pixbuf-2.0.so.0";

bool ipodLoadCoverImage(std::string *whyNot)
{
	static IpodLoadOnce load;
	return ipodLoadOnce(&load, []() -> std::string {
		const IpodFunctionRow rows[] = {
#define COVER_ROW(name) IPOD_FUNCTION_ROW(0, gdk, name)
			IPOD_COVER_FUNCTIONS(COVER_ROW)
#undef COVER_ROW
		};
		const char *const sonames[] = {coverLibrary};
		IpodLoadFailure why;
		/* kept loaded: the functions are used to the end of the run */
		bool loaded = ipodLoadFunctions(sonames, 1, rows, sizeof rows / sizeof rows[0], &why);
		return loaded ? std::string() : ipodLoadFailureText("GdkPixbuf", why);
	}, whyNot);
}

/* Beyond these a header is lying or the image is no cover. */
static const int coverMostSide = 16384;
static const int64_t coverMostPixels = 64 << 20;

struct CoverScale {
	int most;
	int width = 0, height = 0; /* as declared */
	bool refused = false;
};

/* The header is read: the size to decode at, or nothing for an image refused. */
static void coverSizePrepared(GdkPixbufLoader *loader, gint width, gint height, gpointer data)
{
	CoverScale *scale = static_cast<CoverScale *>(data);
	scale->width = width;
	scale->height = height;
	if (width <= 0 || height <= 0 || width > coverMostSide || height > coverMostSide ||
	    (int64_t)width * height > coverMostPixels) {
		scale->refused = true;
		/* the loaders give up on a size of nothing before they allocate */
		gdk.gdk_pixbuf_loader_set_size(loader, 0, 0);
		return;
	}
	if (width <= scale->most && height <= scale->most)
		return;
	int w = scale->most, h = scale->most;
	if (width > height)
		h = (int)std::max<int64_t>(1, (int64_t)height * scale->most / width);
	else
		w = (int)std::max<int64_t>(1, (int64_t)width * scale->most / height);
	gdk.gdk_pixbuf_loader_set_size(loader, w, h);
}

/* The loader for the type the first bytes say; null for neither. */
static GdkPixbufLoader *coverLoader(const unsigned char *data, size_t length)
{
	const char *type = nullptr;
	if (length > 3 && memcmp(data, "\xFF\xD8\xFF", 3) == 0)
		type = "jpeg";
	else if (length > 8 && memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0)
		type = "png";
	return type ? gdk.gdk_pixbuf_loader_new_with_type(type, nullptr) : nullptr;
}

/* Pixels of any layout GdkPixbuf gives as RGB, what has alpha laid on white. */
static void coverPixels(GdkPixbuf *pixbuf, IpodCover *cover)
{
	int width = gdk.gdk_pixbuf_get_width(pixbuf), height = gdk.gdk_pixbuf_get_height(pixbuf);
	int channels = gdk.gdk_pixbuf_get_n_channels(pixbuf), stride = gdk.gdk_pixbuf_get_rowstride(pixbuf);
	bool alpha = gdk.gdk_pixbuf_get_has_alpha(pixbuf);
	const guchar *pixels = gdk.gdk_pixbuf_read_pixels(pixbuf);
	cover->width = width;
	cover->height = height;
	cover->rgb.resize((size_t)width * height * 3);
	unsigned char *out = reinterpret_cast<unsigned char *>(&cover->rgb[0]);
	for (int y = 0; y < height; y++) {
		const guchar *row = pixels + (size_t)y * stride;
		for (int x = 0; x < width; x++, out += 3) {
			const guchar *pixel = row + (size_t)x * channels;
			unsigned a = alpha ? pixel[3] : 255;
			for (int c = 0; c < 3; c++)
				out[c] = (unsigned char)((pixel[c] * a + 255 * (255 - a) + 127) / 255);
		}
	}
}

/*
 * Whether a JPEG ends: its end marker after its last scan's start. A JPEG
 * cut short decodes into a picture whose rest is grey; in a scan's data a
 * 0xFF byte is always followed by 0 or a restart marker, so no end marker
 * is found there by chance.
 */
static bool coverJpegEnds(const unsigned char *data, size_t length)
{
	size_t lastScan = 0, end = 0;
	for (size_t i = 0; i + 1 < length; i++)
		if (data[i] == 0xFF && data[i + 1] == 0xDA)
			lastScan = i + 1;
		else if (data[i] == 0xFF && data[i + 1] == 0xD9)
			end = i + 1;
	return lastScan > 0 && end > lastScan;
}

bool ipodCoverImage(const unsigned char *data, size_t length, int most, IpodCover *cover,
		    std::string *whyNot)
{
	if (!ipodLoadCoverImage(whyNot))
		return false;
	GdkPixbufLoader *loader = coverLoader(data, length);
	if (!loader) {
		*whyNot = "not a JPEG or PNG image";
		return false;
	}
	if (data[0] == 0xFF && !coverJpegEnds(data, length)) {
		gdk.g_object_unref(loader);
		*whyNot = "its image cannot be decoded: the JPEG is cut short";
		return false;
	}
	CoverScale scale;
	scale.most = most;
	gdk.g_signal_connect_data(loader, "size-prepared", G_CALLBACK(coverSizePrepared), &scale, nullptr,
				  (GConnectFlags)0);
	GError *error = nullptr;
	gboolean written = gdk.gdk_pixbuf_loader_write(loader, data, length, &error);
	/* close even after a failed write: the loader says so again, and is done */
	gboolean closed = gdk.gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
	GdkPixbuf *pixbuf = gdk.gdk_pixbuf_loader_get_pixbuf(loader);
	bool ok = false;
	if (scale.refused)
		*whyNot = "its image declares " + std::to_string(scale.width) + " x " +
			  std::to_string(scale.height) + " pixels, more than a cover has";
	else if (!written || !closed || !pixbuf)
		*whyNot = std::string("its image cannot be decoded: ") +
			  (error ? error->message : "the decoder gave no picture");
	else if (gdk.gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
		 gdk.gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
		 gdk.gdk_pixbuf_get_n_channels(pixbuf) < 3 || gdk.gdk_pixbuf_get_width(pixbuf) > most ||
		 gdk.gdk_pixbuf_get_height(pixbuf) > most)
		*whyNot = "its image decodes to pixels of a kind a cover is not";
	else {
		coverPixels(pixbuf, cover);
		ok = true;
	}
	if (error)
		g_error_free(error);
	gdk.g_object_unref(loader);
	return ok;
}

void ipodCoverImageWarmUp(void)
{
	/* a worker that cannot load it says so for each cover */
	std::string whyNot;
	if (!ipodLoadCoverImage(&whyNot))
		return;
	/* GdkPixbuf reads its table of formats, and each codec sets itself up, at first use */
	GdkPixbuf *tiny = gdk.gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
	if (!tiny)
		return;
	gdk.gdk_pixbuf_fill(tiny, 0x808080ff);
	for (const char *type : {"jpeg", "png"}) {
		gchar *bytes = nullptr;
		gsize length = 0;
		if (gdk.gdk_pixbuf_save_to_buffer(tiny, &bytes, &length, type, nullptr, nullptr)) {
			IpodCover cover;
			ipodCoverImage(reinterpret_cast<const unsigned char *>(bytes), length, 2, &cover,
				       &whyNot);
		}
		g_free(bytes);
	}
	gdk.g_object_unref(tiny);
}

bool ipodCoverIsValid(const IpodCover &cover, int most)
{
	return cover.width > 0 && cover.height > 0 && cover.width <= most && cover.height <= most &&
	       cover.rgb.size() == (size_t)cover.width * cover.height * 3;
}

void *ipodCoverPixbuf(const IpodCover &cover)
{
	/* a copy GdkPixbuf owns: the track's picture lives as long as libgpod keeps it */
	GBytes *bytes = g_bytes_new(cover.rgb.data(), cover.rgb.size());
	GdkPixbuf *pixbuf = gdk.gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, FALSE, 8,
							  cover.width, cover.height, cover.width * 3);
	g_bytes_unref(bytes);
	return pixbuf;
}

void ipodCoverPixbufRelease(void *pixbuf)
{
	gdk.g_object_unref(pixbuf);
}
