/*
 * Converting what an iPod cannot play into what it can, through FFmpeg's
 * libraries: a lossless source (FLAC, WavPack, Monkey's Audio, or WAV,
 * AIFF and ALAC beyond 48 kHz, 16 bits or 2 channels) becomes ALAC, a lossy
 * one (Ogg Vorbis, Opus, WMA, Musepack) AAC-LC at 256 kbit/s, each in an
 * .m4a written by the ipod muxer.
 *
 * The source is read through the descriptor the import opened, at the size
 * it had then, by the demuxer its extension names (as its tags are read by
 * the reader its extension names), and may open nothing else. The result
 * goes into a temporary file on this machine that has no name (O_TMPFILE,
 * or one unlinked at once), so a conversion that fails, or a run that is
 * killed, leaves nothing anywhere. Each codec runs on one thread: the
 * import converts several files at once on its workers instead.
 */
#include "ipod/ipod_convert.h"

#include "ipod/ipod_loading.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libavutil/macros.h>
}

/*
 * FFmpeg's libraries are loaded when a first file is converted, not with
 * the tool: with what they link they are some 110 libraries, which took the
 * start of every run from 8 to 34 ms. Each function is looked up once, in
 * the library of the version the server was built with.
 */
#define CONVERT_FUNCTIONS(X) \
	X(avutil, av_audio_fifo_alloc) \
	X(avutil, av_audio_fifo_free) \
	X(avutil, av_audio_fifo_read) \
	X(avutil, av_audio_fifo_size) \
	X(avutil, av_audio_fifo_write) \
	X(avutil, av_channel_layout_copy) \
	X(avutil, av_channel_layout_default) \
	X(avutil, av_channel_layout_uninit) \
	X(avutil, av_frame_alloc) \
	X(avutil, av_frame_free) \
	X(avutil, av_frame_get_buffer) \
	X(avutil, av_frame_unref) \
	X(avutil, av_free) \
	X(avutil, av_freep) \
	X(avutil, av_log_set_callback) \
	X(avutil, av_malloc) \
	X(avutil, av_rescale_q) \
	X(avutil, av_samples_alloc_array_and_samples) \
	X(avutil, av_strdup) \
	X(avutil, av_strerror) \
	X(swresample, swr_alloc_set_opts2) \
	X(swresample, swr_convert) \
	X(swresample, swr_free) \
	X(swresample, swr_get_out_samples) \
	X(swresample, swr_init) \
	X(avcodec, av_get_bits_per_sample) \
	X(avcodec, av_packet_alloc) \
	X(avcodec, av_packet_free) \
	X(avcodec, av_packet_rescale_ts) \
	X(avcodec, av_packet_unref) \
	X(avcodec, avcodec_alloc_context3) \
	X(avcodec, avcodec_descriptor_get) \
	X(avcodec, avcodec_find_decoder) \
	X(avcodec, avcodec_find_encoder_by_name) \
	X(avcodec, avcodec_free_context) \
	X(avcodec, avcodec_get_name) \
	X(avcodec, avcodec_open2) \
	X(avcodec, avcodec_parameters_from_context) \
	X(avcodec, avcodec_parameters_to_context) \
	X(avcodec, avcodec_receive_frame) \
	X(avcodec, avcodec_receive_packet) \
	X(avcodec, avcodec_send_frame) \
	X(avcodec, avcodec_send_packet) \
	X(avformat, av_find_best_stream) \
	X(avformat, av_guess_format) \
	X(avformat, av_interleaved_write_frame) \
	X(avformat, av_read_frame) \
	X(avformat, av_write_trailer) \
	X(avformat, avformat_alloc_context) \
	X(avformat, avformat_alloc_output_context2) \
	X(avformat, avformat_close_input) \
	X(avformat, avformat_find_stream_info) \
	X(avformat, avformat_free_context) \
	X(avformat, avformat_new_stream) \
	X(avformat, avformat_open_input) \
	X(avformat, avformat_write_header) \
	X(avformat, avio_alloc_context) \
	X(avformat, avio_context_free) \
	X(avformat, avio_flush)

struct ConvertFunctions {
#define CONVERT_POINTER(library, name) decltype(&::name) name;
	CONVERT_FUNCTIONS(CONVERT_POINTER)
#undef CONVERT_POINTER
};
static ConvertFunctions ff;

static const char *const convertLibraries[] = {
	"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
	"libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
	"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
	"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

/* each function's library, by its place in convertLibraries */
enum { convert_avutil, convert_swresample, convert_avcodec, convert_avformat };

/* FFmpeg's own messages would land on the tool's standard error; each failure is said once, here. */
static void convertQuietLog(void *, int, const char *, va_list) {}

/* Loads the libraries once; false with *whyNot when they cannot be. */
static bool convertLoad(std::string *whyNot)
{
	static IpodLoadOnce load;
	if (ipodLoadOnce(&load, []() -> std::string {
		    const IpodFunctionRow rows[] = {
#define CONVERT_ROW(library, name) IPOD_FUNCTION_ROW(convert_##library, ff, name)
			    CONVERT_FUNCTIONS(CONVERT_ROW)
#undef CONVERT_ROW
		    };
		    IpodLoadFailure why;
		    /* kept loaded: the functions are used to the end of the run */
		    if (!ipodLoadFunctions(convertLibraries, sizeof convertLibraries / sizeof convertLibraries[0],
					   rows, sizeof rows / sizeof rows[0], &why))
			    return why.missing.empty() ? "cannot load FFmpeg's " + why.library + ": " + why.error
						       : "FFmpeg's " + why.library + " has no " + why.missing;
		    ff.av_log_set_callback(convertQuietLog);
		    return std::string();
	    }, whyNot))
		return true;
	*whyNot = "not converted: " + *whyNot;
	return false;
}

/* what the iPod plays: at most this rate, bits and channels */
/* the highest rate recordings are made at */
static const int convertMostSourceRate = 768000;
static const int64_t convertAacBitRate = 256000;
static const int convertIoBytes = 64 * 1024;

/* The format of a file FFmpeg may read, or null. */
static const IpodFormat *convertFormatOf(const char *name)
{
	const IpodFormat *format = ipodFormatOf(name);
	return format && format->demuxers ? format : nullptr;
}

static std::string convertAvError(int error)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = "";
	ff.av_strerror(error, text, sizeof text);
	return text;
}

/* The source as FFmpeg reads it: the descriptor, with pread, up to the size it had when opened. */
struct ConvertInput {
	int fd;
	uint64_t size;
	uint64_t position = 0;
	int error = 0; /* of the first read that failed */
};

static int convertRead(void *opaque, uint8_t *buffer, int length)
{
	ConvertInput *input = static_cast<ConvertInput *>(opaque);
	if (input->position >= input->size)
		return AVERROR_EOF;
	size_t want = (size_t)std::min<uint64_t>((uint64_t)length, input->size - input->position);
	ssize_t n = ipodPreadAll(input->fd, buffer, want, input->position);
	if (n < 0) {
		if (input->error == 0)
			input->error = errno;
		return AVERROR(errno);
	}
	if (n == 0)
		return AVERROR_EOF;
	input->position += (uint64_t)n;
	return (int)n;
}

static int64_t convertSeek(void *opaque, int64_t offset, int whence)
{
	ConvertInput *input = static_cast<ConvertInput *>(opaque);
	int64_t base;
	switch (whence & ~AVSEEK_FORCE) {
	case AVSEEK_SIZE:
		return (int64_t)input->size;
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = (int64_t)input->position;
		break;
	case SEEK_END:
		base = (int64_t)input->size;
		break;
	default:
		return AVERROR(EINVAL);
	}
	if (base + offset < 0)
		return AVERROR(EINVAL);
	input->position = (uint64_t)(base + offset);
	return (int64_t)input->position;
}

/* The conversion as FFmpeg writes it: the temporary file. */
struct ConvertOutput {
	int fd;
	int error = 0; /* of the first write that failed */
};

static int convertWrite(void *opaque, uint8_t *buffer, int length)
{
	ConvertOutput *output = static_cast<ConvertOutput *>(opaque);
	if (!ipodWriteAll(output->fd, buffer, (size_t)length)) {
		if (output->error == 0)
			output->error = errno;
		return AVERROR(errno);
	}
	return length;
}

static int64_t convertOutputSeek(void *opaque, int64_t offset, int whence)
{
	ConvertOutput *output = static_cast<ConvertOutput *>(opaque);
	if (whence == AVSEEK_SIZE) {
		struct stat st;
		return ipodSystem.fstat(output->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
	}
	off_t at = ipodSystem.lseek(output->fd, (off_t)offset, whence & ~AVSEEK_FORCE);
	return at < 0 ? AVERROR(errno) : (int64_t)at;
}

/* No demuxer follows a reference out of the file it was given. */
static int convertRefuseOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
	return AVERROR(EPERM);
}

/* FFmpeg's I/O through our functions, reading when read is given, else writing; null without memory. */
static AVIOContext *convertIo(void *opaque, int (*read)(void *, uint8_t *, int),
			      int (*write)(void *, uint8_t *, int), int64_t (*seek)(void *, int64_t, int))
{
	unsigned char *buffer = static_cast<unsigned char *>(ff.av_malloc(convertIoBytes));
	AVIOContext *io = buffer ? ff.avio_alloc_context(buffer, convertIoBytes, read ? 0 : 1, opaque, read,
							 write, seek)
				 : nullptr;
	if (!io)
		ff.av_free(buffer);
	return io;
}

static void convertFreeIo(AVIOContext **io)
{
	if (!*io)
		return;
	ff.av_freep(&(*io)->buffer);
	ff.avio_context_free(io);
}

/* What one conversion holds; everything goes with it. */
struct ConvertJob {
	ConvertInput input;
	AVIOContext *inputIo = nullptr;
	AVFormatContext *demuxer = nullptr;
	AVCodecContext *decoder = nullptr;
	int stream = -1;
	bool readFailed = false;

	ConvertOutput output{-1};
	AVIOContext *outputIo = nullptr;
	AVFormatContext *muxer = nullptr;
	AVCodecContext *encoder = nullptr;
	SwrContext *resampler = nullptr;
	AVAudioFifo *fifo = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	int64_t decodedSamples = 0; /* at the source's rate */
	int64_t encodedSamples = 0; /* at the result's */
	std::string failure;

	explicit ConvertJob(int fd, uint64_t size) : input{fd, size} {}
	/* Each is freed only where it was made: without FFmpeg's libraries none was, and ff is empty. */
	~ConvertJob()
	{
		if (packet)
			ff.av_packet_free(&packet);
		if (frame)
			ff.av_frame_free(&frame);
		if (fifo)
			ff.av_audio_fifo_free(fifo);
		if (resampler)
			ff.swr_free(&resampler);
		if (encoder)
			ff.avcodec_free_context(&encoder);
		if (muxer)
			ff.avformat_free_context(muxer);
		convertFreeIo(&outputIo);
		if (output.fd >= 0)
			ipodSystem.close(output.fd);
		if (decoder)
			ff.avcodec_free_context(&decoder);
		if (demuxer)
			ff.avformat_close_input(&demuxer);
		convertFreeIo(&inputIo);
	}
	ConvertJob(const ConvertJob &) = delete;
	ConvertJob &operator=(const ConvertJob &) = delete;
};

static bool convertFail(ConvertJob *job, const std::string &why)
{
	if (job->failure.empty())
		job->failure = why;
	return false;
}

/* Why a call on the source failed: the read's own errno when a read failed. */
static bool convertReadFailure(ConvertJob *job, const char *what, int error)
{
	if (job->input.error != 0)
		return convertFail(job, "cannot read it: " + ipodErrorText(job->input.error));
	return convertFail(job, std::string(what) + ": " + convertAvError(error));
}

/* Opens the source with its kind's demuxers and finds its audio stream. */
static bool convertOpenInput(ConvertJob *job, const IpodFormat *kind, bool findInfo)
{
	if (job->input.size == 0)
		return convertFail(job, "an empty file");
	job->inputIo = convertIo(&job->input, convertRead, nullptr, convertSeek);
	if (!job->inputIo)
		return convertFail(job, "cannot read it: " + ipodErrorText(ENOMEM));
	job->demuxer = ff.avformat_alloc_context();
	if (!job->demuxer)
		return convertFail(job, "cannot read it: " + ipodErrorText(ENOMEM));
	job->demuxer->pb = job->inputIo;
	job->demuxer->flags |= AVFMT_FLAG_CUSTOM_IO;
	job->demuxer->io_open = convertRefuseOpen;
	job->demuxer->format_whitelist = ff.av_strdup(kind->demuxers);
	std::string format = kind->extension;
	int error = ff.avformat_open_input(&job->demuxer, nullptr, nullptr, nullptr);
	if (error < 0)
		return convertReadFailure(job, ("FFmpeg cannot read it as ." + format).c_str(), error);
	if (findInfo && (error = ff.avformat_find_stream_info(job->demuxer, nullptr)) < 0)
		return convertReadFailure(job, ("FFmpeg cannot read it as ." + format).c_str(), error);
	job->stream = ff.av_find_best_stream(job->demuxer, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
	if (job->stream < 0)
		return convertFail(job, "no audio stream in it");
	return true;
}

static int convertBits(const AVCodecParameters *codec)
{
	int bits = std::max(codec->bits_per_raw_sample, codec->bits_per_coded_sample);
	int pcmBits = ff.av_get_bits_per_sample(codec->codec_id);
	return codec->codec_id >= AV_CODEC_ID_FIRST_AUDIO && codec->codec_id < AV_CODEC_ID_ADPCM_IMA_QT
		       ? std::max(bits, pcmBits)
		       : bits;
}

/* What the source's stream becomes: for a type the iPod plays, only ALAC or PCM beyond its limits. */
static IpodConversion convertTarget(const AVCodecParameters *codec, const IpodFormat *kind)
{
	const AVCodecDescriptor *descriptor = ff.avcodec_descriptor_get(codec->codec_id);
	bool lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS);
	if (kind->converted == ipodAlwaysConverted)
		return lossless ? ipodConvertAlac : ipodConvertAac;
	const IpodLimits *limits = kind->limits;
	bool pcm = codec->codec_id >= AV_CODEC_ID_FIRST_AUDIO &&
		   codec->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
	if (limits && (pcm || codec->codec_id == AV_CODEC_ID_ALAC) &&
	    (codec->sample_rate > limits->rate || codec->ch_layout.nb_channels > limits->channels ||
	     convertBits(codec) > limits->bits))
		return ipodConvertAlac;
	return ipodConvertNone;
}

/*
 * Opens the source named path in job and tells what it becomes; false with
 * *whyNot when it cannot be read. findInfo: read on into the stream for
 * what its header does not say.
 */
static bool convertProbe(ConvertJob *job, const char *path, bool findInfo, IpodConversion *conversion,
			 std::string *whyNot)
{
	const IpodFormat *kind = convertFormatOf(path);
	*conversion = ipodConvertNone;
	if (!kind)
		return true;
	if (!convertLoad(whyNot))
		return false;
	if (!convertOpenInput(job, kind, findInfo || kind->converted == ipodAlwaysConverted)) {
		*whyNot = job->failure;
		return false;
	}
	*conversion = convertTarget(job->demuxer->streams[job->stream]->codecpar, kind);
	return true;
}

/* The rate the result has: the source's where the iPod plays it, else the nearest of 44.1 and 48 kHz. */
static int convertRate(int source, const AVCodec *encoder)
{
	int rate = source;
	if (rate > ipodPcmLimits.rate)
		rate = rate % 11025 == 0 ? 44100 : 48000;
	if (!encoder->supported_samplerates)
		return rate;
	for (const int *supported = encoder->supported_samplerates; *supported; supported++)
		if (*supported == rate)
			return rate;
	return rate % 11025 == 0 ? 44100 : 48000;
}

static bool convertOpenOutput(ConvertJob *job, IpodConversion conversion, int fd)
{
	job->output.fd = fd;
	AVStream *in = job->demuxer->streams[job->stream];
	const AVCodec *decoderCodec = ff.avcodec_find_decoder(in->codecpar->codec_id);
	if (!decoderCodec)
		return convertFail(job, std::string("FFmpeg has no decoder for its ") +
						ff.avcodec_get_name(in->codecpar->codec_id) + " audio");
	job->decoder = ff.avcodec_alloc_context3(decoderCodec);
	if (!job->decoder || ff.avcodec_parameters_to_context(job->decoder, in->codecpar) < 0)
		return convertFail(job, "cannot read it: " + ipodErrorText(ENOMEM));
	job->decoder->thread_count = 1;
	job->decoder->pkt_timebase = in->time_base;
	/* a lossless copy of a damaged source would be neither: its checksums are held to */
	const AVCodecDescriptor *descriptor = ff.avcodec_descriptor_get(in->codecpar->codec_id);
	if (descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS))
		job->decoder->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
	int error = ff.avcodec_open2(job->decoder, decoderCodec, nullptr);
	if (error < 0)
		return convertFail(job, std::string("FFmpeg cannot decode its ") +
						ff.avcodec_get_name(in->codecpar->codec_id) +
						" audio: " + convertAvError(error));
	if (job->decoder->sample_rate <= 0 || job->decoder->ch_layout.nb_channels <= 0)
		return convertFail(job, "its audio stream gives no sample rate or channels");
	/* a header's rate is outside input: resampling from gigahertz down would take gigabytes */
	if (job->decoder->sample_rate > convertMostSourceRate)
		return convertFail(job, "a sample rate of " + std::to_string(job->decoder->sample_rate) +
						" Hz, beyond any recording's (" +
						std::to_string(convertMostSourceRate) + " Hz)");

	const AVCodec *encoderCodec = ff.avcodec_find_encoder_by_name(conversion == ipodConvertAlac ? "alac" : "aac");
	const AVOutputFormat *ipod = ff.av_guess_format("ipod", nullptr, nullptr);
	if (!encoderCodec || !ipod)
		return convertFail(job, "this FFmpeg has no ALAC or AAC encoder, or no ipod muxer");
	job->encoder = ff.avcodec_alloc_context3(encoderCodec);
	if (!job->encoder)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	job->encoder->thread_count = 1;
	job->encoder->sample_rate = convertRate(job->decoder->sample_rate, encoderCodec);
	ff.av_channel_layout_default(&job->encoder->ch_layout,
				  std::min(job->decoder->ch_layout.nb_channels, ipodPcmLimits.channels));
	job->encoder->time_base = AVRational{1, job->encoder->sample_rate};
	if (conversion == ipodConvertAlac) {
		job->encoder->sample_fmt = AV_SAMPLE_FMT_S16P;
	} else {
		job->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
		job->encoder->bit_rate = convertAacBitRate;
		job->encoder->profile = FF_PROFILE_AAC_LOW;
	}
	if (ipod->flags & AVFMT_GLOBALHEADER)
		job->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	if ((error = ff.avcodec_open2(job->encoder, encoderCodec, nullptr)) < 0)
		return convertFail(job, "FFmpeg cannot start the encoder: " + convertAvError(error));

	/*
	 * the decoder's layout, or the default one of its channels when it
	 * names none; a copy first frees what its target held, so that starts empty
	 */
	AVChannelLayout inLayout = {};
	if (job->decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
		ff.av_channel_layout_default(&inLayout, job->decoder->ch_layout.nb_channels);
	else
		ff.av_channel_layout_copy(&inLayout, &job->decoder->ch_layout);
	error = ff.swr_alloc_set_opts2(&job->resampler, &job->encoder->ch_layout, job->encoder->sample_fmt,
				    job->encoder->sample_rate, &inLayout, job->decoder->sample_fmt,
				    job->decoder->sample_rate, 0, nullptr);
	ff.av_channel_layout_uninit(&inLayout);
	if (error < 0 || (error = ff.swr_init(job->resampler)) < 0)
		return convertFail(job, "FFmpeg cannot resample it: " + convertAvError(error));
	job->fifo = ff.av_audio_fifo_alloc(job->encoder->sample_fmt, job->encoder->ch_layout.nb_channels,
					std::max(job->encoder->frame_size, 1));
	job->frame = ff.av_frame_alloc();
	job->packet = ff.av_packet_alloc();
	if (!job->fifo || !job->frame || !job->packet)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));

	job->outputIo = convertIo(&job->output, nullptr, convertWrite, convertOutputSeek);
	if (!job->outputIo)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	if ((error = ff.avformat_alloc_output_context2(&job->muxer, ipod, nullptr, nullptr)) < 0)
		return convertFail(job, "FFmpeg cannot start the ipod muxer: " + convertAvError(error));
	job->muxer->pb = job->outputIo;
	job->muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
	job->muxer->io_open = convertRefuseOpen;
	AVStream *out = ff.avformat_new_stream(job->muxer, nullptr);
	if (!out || ff.avcodec_parameters_from_context(out->codecpar, job->encoder) < 0)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	out->time_base = job->encoder->time_base;
	if ((error = ff.avformat_write_header(job->muxer, nullptr)) < 0)
		return convertFail(job, job->output.error != 0
						? "cannot write its conversion: " + ipodErrorText(job->output.error)
						: "FFmpeg cannot write the .m4a: " + convertAvError(error));
	return true;
}

static bool convertWriteFailure(ConvertJob *job, int error)
{
	if (job->output.error != 0)
		return convertFail(job, "cannot write its conversion: " + ipodErrorText(job->output.error));
	return convertFail(job, "FFmpeg cannot write the .m4a: " + convertAvError(error));
}

/* Encodes frame (null: the end) and writes what the encoder gives. */
static bool convertEncode(ConvertJob *job, AVFrame *frame)
{
	int error = ff.avcodec_send_frame(job->encoder, frame);
	if (error < 0)
		return convertFail(job, "FFmpeg cannot encode it: " + convertAvError(error));
	for (;;) {
		error = ff.avcodec_receive_packet(job->encoder, job->packet);
		if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
			return true;
		if (error < 0)
			return convertFail(job, "FFmpeg cannot encode it: " + convertAvError(error));
		job->packet->stream_index = 0;
		ff.av_packet_rescale_ts(job->packet, job->encoder->time_base,
				     job->muxer->streams[0]->time_base);
		error = ff.av_interleaved_write_frame(job->muxer, job->packet);
		if (error < 0)
			return convertWriteFailure(job, error);
	}
}

/* Encodes what the fifo holds in the encoder's frames; at the end, the rest as a shorter one. */
static bool convertDrain(ConvertJob *job, bool end)
{
	int frameSize = job->encoder->frame_size > 0 ? job->encoder->frame_size : 4096;
	while (ff.av_audio_fifo_size(job->fifo) >= frameSize || (end && ff.av_audio_fifo_size(job->fifo) > 0)) {
		int samples = std::min(frameSize, ff.av_audio_fifo_size(job->fifo));
		AVFrame *frame = ff.av_frame_alloc();
		if (!frame)
			return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
		frame->nb_samples = samples;
		frame->format = job->encoder->sample_fmt;
		frame->sample_rate = job->encoder->sample_rate;
		bool ready = ff.av_channel_layout_copy(&frame->ch_layout, &job->encoder->ch_layout) == 0 &&
			     ff.av_frame_get_buffer(frame, 0) == 0 &&
			     ff.av_audio_fifo_read(job->fifo, reinterpret_cast<void **>(frame->data), samples) ==
				     samples;
		frame->pts = job->encodedSamples;
		job->encodedSamples += samples;
		bool encoded = ready ? convertEncode(job, frame)
				     : convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
		ff.av_frame_free(&frame);
		if (!encoded)
			return false;
	}
	return true;
}

/* Resamples a decoded frame (null: what the resampler still holds) into the fifo. */
static bool convertResample(ConvertJob *job, const AVFrame *decoded)
{
	int inSamples = decoded ? decoded->nb_samples : 0;
	int most = ff.swr_get_out_samples(job->resampler, inSamples);
	if (most < 0)
		return convertFail(job, "FFmpeg cannot resample it: " + convertAvError(most));
	if (most == 0)
		return true;
	uint8_t **planes = nullptr;
	int error = ff.av_samples_alloc_array_and_samples(&planes, nullptr, job->encoder->ch_layout.nb_channels,
						       most, job->encoder->sample_fmt, 0);
	if (error < 0)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	int made = ff.swr_convert(job->resampler, planes, most,
			       decoded ? const_cast<const uint8_t **>(decoded->extended_data) : nullptr,
			       inSamples);
	bool kept = made >= 0 &&
		    ff.av_audio_fifo_write(job->fifo, reinterpret_cast<void **>(planes), made) == made;
	ff.av_freep(&planes[0]);
	ff.av_freep(&planes);
	if (made < 0)
		return convertFail(job, "FFmpeg cannot resample it: " + convertAvError(made));
	if (!kept)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	return convertDrain(job, false);
}

/* Takes every frame the decoder has ready through the resampler. */
static bool convertDecoded(ConvertJob *job)
{
	for (;;) {
		int error = ff.avcodec_receive_frame(job->decoder, job->frame);
		if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
			return true;
		if (error < 0)
			return convertReadFailure(job, "its audio is damaged", error);
		job->decodedSamples += job->frame->nb_samples;
		bool resampled = convertResample(job, job->frame);
		ff.av_frame_unref(job->frame);
		if (!resampled)
			return false;
	}
}

static bool convertRun(ConvertJob *job)
{
	AVPacket *packet = ff.av_packet_alloc();
	if (!packet)
		return convertFail(job, "cannot convert it: " + ipodErrorText(ENOMEM));
	bool going = true;
	for (;;) {
		int error = ff.av_read_frame(job->demuxer, packet);
		if (error == AVERROR_EOF)
			break;
		if (error < 0) {
			going = convertReadFailure(job, "its audio is damaged", error);
			break;
		}
		if (packet->stream_index == job->stream) {
			error = ff.avcodec_send_packet(job->decoder, packet);
			going = error >= 0 ? convertDecoded(job)
					   : convertReadFailure(job, "its audio is damaged", error);
		}
		ff.av_packet_unref(packet);
		if (!going)
			break;
	}
	ff.av_packet_free(&packet);
	if (!going)
		return false;
	if (job->input.error != 0)
		return convertReadFailure(job, "", 0);
	int error = ff.avcodec_send_packet(job->decoder, nullptr);
	if (error < 0 && error != AVERROR_EOF)
		return convertReadFailure(job, "its audio is damaged", error);
	if (!convertDecoded(job) || !convertResample(job, nullptr) || !convertDrain(job, true) ||
	    !convertEncode(job, nullptr))
		return false;
	/* a few samples at a low rate can come to none at the result's */
	if (job->decodedSamples == 0 || job->encodedSamples == 0)
		return convertFail(job, "no sound in it: its audio stream is empty");
	/* a stream that says how long it is and ends well before: cut short */
	AVStream *in = job->demuxer->streams[job->stream];
	if (in->duration > 0 && in->duration != AV_NOPTS_VALUE) {
		int64_t expected = ff.av_rescale_q(in->duration, in->time_base,
						AVRational{1, job->decoder->sample_rate});
		if (job->decodedSamples + job->decoder->sample_rate / 10 < expected)
			return convertFail(job, "truncated: its audio ends after " +
							std::to_string(job->decodedSamples * 1000 /
								       job->decoder->sample_rate) +
							" of " +
							std::to_string(expected * 1000 /
								       job->decoder->sample_rate) +
							" ms");
	}
	if ((error = ff.av_write_trailer(job->muxer)) < 0)
		return convertWriteFailure(job, error);
	ff.avio_flush(job->outputIo);
	if (job->output.error != 0)
		return convertWriteFailure(job, 0);
	return true;
}

/* A file in the temporary folder with no name, open for reading and writing; -1 with errno. */
static int convertTemporaryFile(std::string *folder)
{
	const char *tmpdir = getenv("TMPDIR");
	*folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
	int fd = ipodSystem.open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
	/* a file system without O_TMPFILE: a name of our own, gone at once */
	for (int attempt = 0; attempt < 100; attempt++) {
		std::string path = *folder + "/mediadrop-convert-" + std::to_string((long)getpid()) +
				   "-" + std::to_string(g_random_int());
		fd = ipodSystem.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				     0600);
		if (fd < 0 && errno == EEXIST)
			continue;
		if (fd >= 0 && ipodSystem.unlinkat(AT_FDCWD, path.c_str(), 0) != 0) {
			int error = errno;
			ipodSystem.close(fd);
			errno = error;
			return -1;
		}
		return fd;
	}
	errno = EEXIST;
	return -1;
}

bool ipodLoadConverter(std::string *whyNot)
{
	return convertLoad(whyNot);
}

int ipodConvertTemporaryFile(std::string *whyNot)
{
	std::string folder;
	int fd = convertTemporaryFile(&folder);
	if (fd < 0)
		*whyNot = "cannot make a temporary file for its conversion in " + ipodShownName(folder) +
			  ": " + ipodErrorText(errno);
	return fd;
}

bool ipodConvertInto(int fd, const char *path, uint64_t size, int out, IpodConverted *converted,
		     std::string *whyNot)
{
	converted->conversion = ipodConvertNone;
	ConvertJob job(fd, size);
	IpodConversion conversion;
	if (!convertProbe(&job, path, true, &conversion, whyNot))
		return false;
	if (conversion == ipodConvertNone)
		return true;
	bool done = convertOpenOutput(&job, conversion, out) && convertRun(&job);
	/* the caller's descriptor */
	job.output.fd = -1;
	if (!done) {
		*whyNot = job.failure;
		return false;
	}
	struct stat result;
	if (ipodSystem.fstat(out, &result) != 0) {
		*whyNot = "cannot read back its conversion: " + ipodErrorText(errno);
		return false;
	}
	converted->conversion = conversion;
	converted->sampleRate = job.encoder->sample_rate;
	int64_t lengthMs = job.encodedSamples * 1000 / job.encoder->sample_rate;
	converted->lengthMs = (int32_t)std::min<int64_t>(lengthMs, INT32_MAX);
	converted->bitrate = lengthMs > 0 ? (int32_t)std::min<int64_t>(
						   (int64_t)result.st_size * 8 / lengthMs, INT32_MAX)
					  : 0;
	return true;
}

bool ipodConvert(int fd, const char *path, uint64_t size, IpodConverted *converted,
		 std::string *whyNot)
{
	converted->conversion = ipodConvertNone;
	IpodSource result;
	result.fd = ipodConvertTemporaryFile(whyNot);
	if (result.fd < 0)
		return false;
	if (!ipodConvertInto(fd, path, size, result.fd, converted, whyNot))
		return false;
	if (converted->conversion == ipodConvertNone)
		return true;
	if (ipodSystem.lseek(result.fd, 0, SEEK_SET) != 0 ||
	    ipodSystem.fstat(result.fd, &result.opened) != 0) {
		*whyNot = "cannot read back its conversion: " + ipodErrorText(errno);
		converted->conversion = ipodConvertNone;
		return false;
	}
	converted->file = std::move(result);
	return true;
}
