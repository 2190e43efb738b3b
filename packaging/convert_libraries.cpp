/*
 * Never run: linked with the FFmpeg libraries that the conversion loads, so
 * that dpkg-shlibdeps can name their packages for the Debian package.
 */
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

int main()
{
	return avutil_version() && swresample_version() && avcodec_version() && avformat_version() ? 0 : 1;
}
