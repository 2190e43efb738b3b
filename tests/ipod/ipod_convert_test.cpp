/*
 * What an iPod cannot play, converted on the way: FLAC, Ogg Vorbis and Opus
 * made at test time by the flac, oggenc and opusenc commands from generated
 * tones, WAV written here. Each converted file is read back with
 * libavformat and the track through libgpod; a second add converts
 * nothing; what cannot be converted is said and leaves nothing behind.
 */
#include "ipod_fixture.h"
#include "ipod_in_process.h"
#include "ipod/ipod_convert.h"
#include "library/itunes_interfaces.h"
#include "ipod/ipod_system.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

struct Sound {
	int rate = 44100, channels = 2, bits = 16;
	double seconds = 1.0;
	bool noise = false; /* white noise, which compresses least, instead of tones */
	long samples() const { return lround(seconds * rate); }
};

/* Raw little-endian signed samples: a tone of its own for each seed and channel, or noise. */
static std::string rawSamples(const Sound &sound, unsigned seed)
{
	std::string bytes;
	int width = sound.bits / 8;
	uint32_t random = seed * 2654435761u + 1;
	for (long i = 0; i < sound.samples(); i++)
		for (int c = 0; c < sound.channels; c++) {
			double value;
			if (sound.noise) {
				random = random * 1664525u + 1013904223u;
				value = (double)(int32_t)random / 2147483648.0 * 0.9;
			} else {
				value = 0.5 * sin(2 * M_PI * (220.0 + 20 * seed + 55 * c) * (double)i / sound.rate);
			}
			int32_t sample = (int32_t)(value * ((1 << (sound.bits - 1)) - 1));
			for (int b = 0; b < width; b++)
				bytes += (char)((uint32_t)sample >> (8 * b));
		}
	return bytes;
}

struct Tags {
	std::string title, artist;
	bool cover = false;
};

/* Makes path with the command its extension names, from raw samples beside it. */
static void makeEncoded(const std::string &path, const Sound &sound, unsigned seed, const Tags &tags)
{
	std::string raw = path + ".raw", png = path + ".png";
	writeFile(raw, rawSamples(sound, seed));
	writeFile(png, redPng);
	std::string extension = path.substr(path.rfind('.') + 1);
	std::vector<std::string> argv;
	if (extension == "flac") {
		argv = {FLAC_PROGRAM, "--silent", "--force-raw-format", "--endian=little", "--sign=signed",
			"--channels=" + std::to_string(sound.channels), "--bps=" + std::to_string(sound.bits),
			"--sample-rate=" + std::to_string(sound.rate), "-T", "TITLE=" + tags.title, "-T",
			"ARTIST=" + tags.artist, "-o", path, raw};
		if (tags.cover)
			argv.insert(argv.end() - 3, "--picture=" + png);
	} else if (extension == "ogg") {
		argv = {OGGENC_PROGRAM, "-Q", "-r", "-B", std::to_string(sound.bits), "-C",
			std::to_string(sound.channels), "-R", std::to_string(sound.rate), "-t", tags.title,
			"-a", tags.artist, "-o", path, raw};
	} else if (extension == "wav" || extension == "wv" || extension == "wma") {
		/* ffmpeg's own encoders; bit-exact, so that a WAV holds no chunk naming the encoder */
		std::string bits = std::to_string(sound.bits);
		argv = {FFMPEG_PROGRAM, "-nostdin", "-loglevel", "error", "-f", "s" + bits + "le", "-ar",
			std::to_string(sound.rate), "-ac", std::to_string(sound.channels), "-i", raw,
			"-fflags", "+bitexact", "-flags:a", "+bitexact", "-c:a",
			extension == "wav" ? "pcm_s" + bits + "le" : extension == "wv" ? "wavpack" : "wmav2"};
		if (extension != "wav")
			argv.insert(argv.end(), {"-metadata", "title=" + tags.title, "-metadata", "artist=" + tags.artist});
		argv.push_back(path);
	} else {
		argv = {OPUSENC_PROGRAM, "--quiet", "--raw", "--raw-bits", std::to_string(sound.bits),
			"--raw-rate", std::to_string(sound.rate), "--raw-chan", std::to_string(sound.channels),
			"--title", tags.title, "--artist", tags.artist, raw, path};
		if (tags.cover)
			argv.insert(argv.end() - 2, {"--picture", png});
	}
	RunResult made = runProgram(argv);
	ASSERT_EQ(made.status, 0) << path << ": " << made.err;
	unlink(raw.c_str());
	unlink(png.c_str());
}

/* What libavformat reads in a file. */
struct Probed {
	std::string codec;
	int rate = 0, channels = 0;
	double seconds = 0;
};

static bool probe(const std::string &path, Probed *probed, std::string *error)
{
	AVFormatContext *context = nullptr;
	int status = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
	if (status < 0 || (status = avformat_find_stream_info(context, nullptr)) < 0) {
		char text[AV_ERROR_MAX_STRING_SIZE];
		av_strerror(status, text, sizeof text);
		*error = path + ": " + text;
		avformat_close_input(&context);
		return false;
	}
	int index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
	if (index < 0) {
		*error = path + ": no audio stream";
		avformat_close_input(&context);
		return false;
	}
	AVStream *stream = context->streams[index];
	probed->codec = avcodec_get_name(stream->codecpar->codec_id);
	probed->rate = stream->codecpar->sample_rate;
	probed->channels = stream->codecpar->ch_layout.nb_channels;
	probed->seconds = stream->duration != AV_NOPTS_VALUE ? stream->duration * av_q2d(stream->time_base)
							     : context->duration / (double)AV_TIME_BASE;
	avformat_close_input(&context);
	return true;
}

struct ConvertCase {
	const char *name; /* the file, in a folder of every case */
	Sound sound;
	bool cover;
	const char *codec; /* what the iPod gets */
	int rate, channels;
	const char *filetype;
	int frame; /* samples of one frame of the codec the iPod gets */
};

static const ConvertCase convertCases[] = {
	{"cd.flac", {44100, 2, 16, 2.0}, true, "alac", 44100, 2, "Apple Lossless audio file", 4096},
	{"hires.flac", {96000, 6, 24, 1.5}, false, "alac", 48000, 2, "Apple Lossless audio file", 4096},
	{"song.ogg", {44100, 2, 16, 2.0}, false, "aac", 44100, 2, "AAC audio file", 1024},
	{"voice.opus", {48000, 1, 16, 1.0}, true, "aac", 48000, 1, "AAC audio file", 1024},
	{"hires.wav", {88200, 2, 24, 1.0}, false, "alac", 44100, 2, "Apple Lossless audio file", 4096},
	{"packed.wv", {44100, 2, 16, 1.5}, false, "alac", 44100, 2, "Apple Lossless audio file", 4096},
	{"talk.wma", {44100, 2, 16, 2.0}, false, "aac", 44100, 2, "AAC audio file", 1024},
	/* what the iPod plays goes as it is */
	{"plain.wav", {44100, 2, 16, 1.0}, false, "pcm_s16le", 44100, 2, "WAV audio file", 1},
};

static std::string titleOf(const ConvertCase &c)
{
	return std::string("Title of ") + c.name;
}

static void makeCases(const std::string &folder)
{
	unsigned seed = 1;
	for (const ConvertCase &c : convertCases) {
		std::string path = folder + "/" + c.name;
		makeEncoded(path, c.sound, seed++, {titleOf(c), std::string("Artist of ") + c.name, c.cover});
	}
}

/* An empty iPod at ipod, and an empty folder music. */
static void makeIpodAndFolder(const std::string &ipod, const std::string &music)
{
	mkdir(ipod.c_str(), 0755);
	mkdir(music.c_str(), 0755);
	makeIpod(ipod);
}

/* The same with every case in the folder. */
static void makeIpodAndCases(const std::string &ipod, const std::string &music)
{
	makeIpodAndFolder(ipod, music);
	makeCases(music);
}

TEST(IpodConvert, EachTypeArrivesAsWhatAnIpodPlays)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music");
	makeIpodAndCases(ipod, music);
	RunResult run = runMediadrop(music, ipod);
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "") << run.summary;
	EXPECT_NE(run.summary.find(" 8 tracks added to the playlist \"music\" on the iPod \"mediadrop test\", 7 of them converted, 0 already there, 0 skipped"), std::string::npos) << run.summary;

	for (const ConvertCase &c : convertCases) {
		SCOPED_TRACE(c.name);
		bool wav = std::string(c.name).find(".wav") != std::string::npos;
		/* a WAV has no tags: its title is its name */
		std::string title = wav ? std::string(c.name).substr(0, strlen(c.name) - 4) : titleOf(c);
		withTrack(ipod, title, [&](Itdb_iTunesDB *, Itdb_Track *track) {
			EXPECT_STREQ(track->filetype, c.filetype);
			if (!wav) {
				EXPECT_EQ(std::string(track->artist ? track->artist : ""),
					  std::string("Artist of ") + c.name);
			}
			EXPECT_EQ(itdb_track_has_thumbnails(track) != 0, c.cover);
			double frameMs = 1000.0 * c.frame / c.rate + 1;
			EXPECT_NEAR(track->tracklen, c.sound.seconds * 1000, frameMs);
			EXPECT_EQ((int)track->samplerate2, c.rate);

			gchar *file = itdb_filename_on_ipod(track);
			ASSERT_NE(file, nullptr);
			std::string path = file;
			g_free(file);
			EXPECT_EQ(path.substr(path.rfind('.')), wav && c.frame == 1 ? ".wav" : ".m4a");
			Probed probed;
			std::string error;
			ASSERT_TRUE(probe(path, &probed, &error)) << error;
			EXPECT_EQ(probed.codec, c.codec);
			EXPECT_EQ(probed.rate, c.rate);
			EXPECT_EQ(probed.channels, c.channels);
			EXPECT_NEAR(probed.seconds, c.sound.seconds, (double)c.frame / c.rate);
		});
	}
}

/* Every file below folder and its bytes. */
static std::map<std::string, std::string> snapshot(const std::string &folder)
{
	std::map<std::string, std::string> files;
	for (const std::string &file : filesBelow(folder))
		files[file] = readFile(file);
	return files;
}

/* Each line's fields of a sources file, the header first; FILE is the last. */
static std::vector<std::vector<std::string>> sourcesFields(const std::string &bytes)
{
	std::vector<std::vector<std::string>> fields;
	for (const std::string &line : lines(bytes)) {
		std::vector<std::string> row;
		size_t at = 0;
		for (size_t i = 0; i < (fields.empty() ? 1 : 5); i++) {
			size_t space = line.find(' ', at);
			if (space == std::string::npos)
				break;
			row.push_back(line.substr(at, space - at));
			at = space + 1;
		}
		row.push_back(line.substr(at));
		fields.push_back(row);
	}
	return fields;
}

/*
 * The same without where each source was, which a later add may learn
 * (and then writes the file again, its lines in the database's order),
 * the lines in one order.
 */
static std::vector<std::vector<std::string>> sourcesWithoutWhere(const std::string &bytes)
{
	std::vector<std::vector<std::string>> fields = sourcesFields(bytes);
	for (size_t i = 1; i < fields.size(); i++)
		if (fields[i].size() >= 5)
			fields[i].erase(fields[i].begin() + 3);
	if (fields.size() > 1)
		std::sort(fields.begin() + 1, fields.end());
	return fields;
}

TEST(IpodConvert, AddingTheSameFolderAgainConvertsNothing)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music");
	makeIpodAndCases(ipod, music);
	ASSERT_EQ(runMediadrop(music, ipod).status, 0);
	IpodState before, after;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &before, &error)) << error;
	std::map<std::string, std::string> music1 = snapshot(ipod + "/iPod_Control/Music");
	std::string sources = readFile(ipod + "/iPod_Control/iTunes/mediadrop-sources");

	RunResult again = runMediadrop(music, ipod);
	ASSERT_EQ(again.status, 0);
	EXPECT_EQ(again.err, "");
	EXPECT_NE(again.summary.find(" 0 tracks added"), std::string::npos) << again.summary;
	EXPECT_NE(again.summary.find(" 8 already there"), std::string::npos) << again.summary;
	ASSERT_TRUE(readIpod(ipod, &after, &error)) << error;
	EXPECT_EQ(snapshot(ipod + "/iPod_Control/Music"), music1);
	EXPECT_EQ(sourcesWithoutWhere(readFile(ipod + "/iPod_Control/iTunes/mediadrop-sources")),
		  sourcesWithoutWhere(sources));
	ASSERT_EQ(after.tracks.size(), before.tracks.size());
	for (size_t i = 0; i < after.tracks.size(); i++) {
		EXPECT_EQ(after.tracks[i].title, before.tracks[i].title);
		EXPECT_EQ(after.tracks[i].file, before.tracks[i].file);
		EXPECT_EQ(after.tracks[i].size, before.tracks[i].size);
	}
	/* but for the new playlist, of the same tracks */
	ASSERT_EQ(after.playlists.size(), before.playlists.size() + 1);
	EXPECT_EQ(after.playlists.back().titles, before.playlists.back().titles);
}

/* The WHERE the only line of a sources file gives. */
static std::string whereOfOne(const std::string &index)
{
	std::vector<std::vector<std::string>> fields = sourcesFields(readFile(index));
	if (fields.size() != 2 || fields[1].size() != 6)
		return "not one line of six fields";
	return fields[1][3];
}

/*
 * A source is kept with where it is (device, inode, the times of its last
 * write and change) when those were some seconds old as it was hashed, and
 * is then found there again unread: with its line's hash spoiled it is
 * still found, by exactly where it is and by nothing else. One hashed
 * right after a change is kept without, and gets it when a later add finds
 * it by its bytes. A file of the earlier version, without where, is read.
 */
TEST(IpodConvert, ASourceLeftAsItWasIsFoundWithoutReadingIt)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music");
	makeIpodAndFolder(ipod, music);
	std::string source = music + "/one.flac";
	makeEncoded(source, Sound(), 3, {"One", "Someone", false});
	std::string index = ipod + "/iPod_Control/iTunes/mediadrop-sources";
	ASSERT_EQ(runMediadrop(music, ipod).status, 0);
	EXPECT_EQ(whereOfOne(index), "-");

	std::vector<std::vector<std::string>> fields = sourcesFields(readFile(index));
	ASSERT_EQ(fields.size(), 2u);
	replaceFile(index, "mediadrop-sources 1\n" + fields[1][0] + " " + fields[1][1] + " " +
				   fields[1][2] + " " + fields[1][5] + "\n");
	RunResult earlier = runMediadrop(music, ipod);
	EXPECT_EQ(earlier.err, "");
	EXPECT_NE(earlier.summary.find(" 0 tracks added"), std::string::npos) << earlier.summary;

	sleep(4);
	RunResult learnt = runMediadrop(music, ipod);
	EXPECT_EQ(learnt.err, "");
	EXPECT_NE(learnt.summary.find(" 0 tracks added"), std::string::npos) << learnt.summary;
	struct stat st;
	ASSERT_EQ(stat(source.c_str(), &st), 0);
	char where[128];
	snprintf(where, sizeof where, "%llu:%llu:%lld:%lld", (unsigned long long)st.st_dev,
		 (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
		 (long long)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec);
	EXPECT_EQ(whereOfOne(index), where);
	EXPECT_EQ(sourcesFields(readFile(index))[0][1], "3");

	/*
	 * The line with its hash spoiled and where it is as given: only where
	 * the source is exactly finds it, unread; any other is hashed again,
	 * not found, and converted again.
	 */
	fields = sourcesFields(readFile(index));
	unsigned long long parts[4] = {(unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
				       (unsigned long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
				       (unsigned long long)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
	const struct {
		const char *name;
		int changed; /* which of the four is one more, or -1 */
	} whereCases[] = {{"as it is", -1}, {"another device", 0}, {"another inode", 1},
			  {"another write", 2}, {"another change", 3}};
	for (const auto &c : whereCases) {
		SCOPED_TRACE(c.name);
		unsigned long long given[4];
		for (int k = 0; k < 4; k++)
			given[k] = parts[k] + (k == c.changed);
		snprintf(where, sizeof where, "%llu:%llu:%llu:%llu", given[0], given[1], given[2], given[3]);
		replaceFile(index, "mediadrop-sources 2\n" + fields[1][0] + " " + std::string(32, '0') +
					   " " + fields[1][2] + " " + where + " " + fields[1][5] + "\n");
		RunResult run = runMediadrop(music, ipod);
		EXPECT_EQ(run.err, "");
		EXPECT_NE(run.summary.find(c.changed < 0 ? " 0 tracks added" : " 1 track added"),
			  std::string::npos)
			<< run.summary;
	}
}

struct IndexCase {
	const char *name;
	void (*spoil)(const std::string &index, const std::string &scratch);
	const char *said; /* part of the one line the next run says, or "" for none */
};

static const IndexCase indexCases[] = {
	{"missing", [](const std::string &index, const std::string &) { unlink(index.c_str()); }, ""},
	{"not a list of sources",
	 [](const std::string &index, const std::string &) { replaceFile(index, "\x89PNG garbage\n"); },
	 "is not a list of sources"},
	{"a line cut short",
	 [](const std::string &index, const std::string &) {
		 std::string bytes = readFile(index);
		 replaceFile(index, bytes.substr(0, bytes.size() - 5));
	 },
	 "lines that are no source"},
	/* the converted file's size as the line records it no longer matches its track's */
	{"another size",
	 [](const std::string &index, const std::string &) {
		 std::string bytes = readFile(index);
		 size_t line = bytes.find('\n') + 1;
		 size_t third = bytes.find(' ', bytes.find(' ', line) + 1) + 1;
		 bytes.insert(third, "1");
		 replaceFile(index, bytes);
	 },
	 ""},
	/* never followed: the link's target stays as it was */
	{"a link",
	 [](const std::string &index, const std::string &scratch) {
		 std::string target = scratch + "/elsewhere";
		 writeFile(target, readFile(index));
		 unlink(index.c_str());
		 ASSERT_EQ(symlink(target.c_str(), index.c_str()), 0);
	 },
	 "cannot read"},
};

/*
 * The sources file spoiled between two adds: the second says so (or not,
 * for one missing), cannot find the converted track, converts it again
 * and writes the file whole; a third add then converts nothing.
 */
TEST(IpodConvert, ASourcesFileThatCannotBeTrustedIsMadeAgain)
{
	for (const IndexCase &c : indexCases) {
		SCOPED_TRACE(c.name);
		ScratchFolder scratch;
		std::string ipod = scratch.path("ipod"), music = scratch.path("music");
		makeIpodAndFolder(ipod, music);
		makeEncoded(music + "/one.flac", Sound(), 3, {"One", "Someone", false});
		ASSERT_EQ(runMediadrop(music, ipod).status, 0);
		std::string index = ipod + "/iPod_Control/iTunes/mediadrop-sources";
		std::string first = readFile(index);
		c.spoil(index, scratch.path());

		RunResult second = runMediadrop(music, ipod);
		ASSERT_EQ(second.status, 0);
		if (*c.said) {
			EXPECT_NE(second.err.find(c.said), std::string::npos) << second.err;
			EXPECT_EQ(lines(second.err).size(), 1u) << second.err;
		} else {
			EXPECT_EQ(second.err, "");
		}
		EXPECT_NE(second.summary.find(" 1 track added"), std::string::npos) << second.summary;
		struct stat st;
		ASSERT_EQ(lstat(index.c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		if (std::string(c.name) == "a link") {
			EXPECT_EQ(readFile(scratch.path("elsewhere")), first);
		}
		/* the header and the new conversion's line: what was known of the first is lost */
		EXPECT_EQ(lines(readFile(index)).size(), 2u);

		RunResult third = runMediadrop(music, ipod);
		EXPECT_EQ(third.err, "");
		EXPECT_NE(third.summary.find(" 0 tracks added"), std::string::npos) << third.summary;
		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
		EXPECT_EQ(state.tracks.size(), 2u);
		EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 2u);
	}
}

struct BadCase {
	const char *name;
	void (*make)(const std::string &path);
	const char *said; /* part of its one line */
};

static void makeGoodFlac(const std::string &path)
{
	makeEncoded(path, Sound(), 7, {"Good", "Someone", false});
}

static const BadCase badCases[] = {
	{"corrupt.flac",
	 [](const std::string &path) {
		 makeGoodFlac(path);
		 std::string bytes = readFile(path);
		 for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; i++)
			 bytes[i] = (char)(bytes[i] ^ 0x5a);
		 writeFile(path, bytes);
	 },
	 "its audio is damaged"},
	{"truncated.flac",
	 [](const std::string &path) {
		 makeGoodFlac(path);
		 std::string bytes = readFile(path);
		 writeFile(path, bytes.substr(0, bytes.size() / 2));
	 },
	 ""},
	/* an mp3 under a FLAC's name */
	{"mp3.flac",
	 [](const std::string &path) {
		 makeMp3(path + ".mp3", 5);
		 writeFile(path, readFile(path + ".mp3"));
		 unlink((path + ".mp3").c_str());
	 },
	 "FFmpeg cannot read it as .flac"},
	/* FLAC's header, then what no FLAC holds */
	{"header-only.flac",
	 [](const std::string &path) { writeFile(path, "fLaC" + std::string(4000, '\x17')); },
	 "FFmpeg cannot read it as .flac"},
	{"no-samples.flac",
	 [](const std::string &path) {
		 Sound none;
		 none.seconds = 0;
		 makeEncoded(path, none, 1, {"Nothing", "No one", false});
	 },
	 "no sound in it"},
	{"empty.flac", [](const std::string &path) { writeFile(path, ""); }, "an empty file"},
	{"cover.flac", [](const std::string &path) { writeFile(path, redPng); },
	 "FFmpeg cannot read it as .flac"},
};

TEST(IpodConvert, WhatCannotBeConvertedIsSaidAndLeavesNothing)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music"), tmp = scratch.path("tmp");
	mkdir(ipod.c_str(), 0755);
	mkdir(music.c_str(), 0755);
	mkdir(tmp.c_str(), 0755);
	makeIpod(ipod);
	for (const BadCase &c : badCases)
		c.make(music + "/" + c.name);
	makeGoodFlac(music + "/zz-good.flac");

	RunResult run = runProgram({MEDIADROP_BINARY, music}, {"IPOD_MOUNTPOINT=" + ipod, "TMPDIR=" + tmp});
	ASSERT_EQ(run.status, 0);
	std::vector<std::string> said = lines(run.err);
	EXPECT_EQ(said.size(), sizeof badCases / sizeof badCases[0]) << run.err;
	for (const BadCase &c : badCases) {
		std::string prefix = "mediadrop: skipped " + music + "/" + c.name + ": ";
		auto line = std::find_if(said.begin(), said.end(), [&](const std::string &l) {
			return l.compare(0, prefix.size(), prefix) == 0;
		});
		ASSERT_NE(line, said.end()) << c.name << " is not said: " << run.err;
		EXPECT_NE(line->find(c.said), std::string::npos) << *line;
	}
	EXPECT_NE(run.summary.find(" 1 track added"), std::string::npos) << run.summary;
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	ASSERT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(state.tracks[0].title, "Good");
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 1u);
	/* no conversion stays in the temporary folder */
	EXPECT_EQ(filesBelow(tmp), std::vector<std::string>());
}

/* An AAC .m4a made by ffmpeg: its chunks' offsets in stco, its samples' sizes in stsz. */
static void makeAacM4a(const std::string &path, unsigned seed)
{
	std::string raw = path + ".raw";
	writeFile(raw, rawSamples(Sound(), seed));
	RunResult made = runProgram({FFMPEG_PROGRAM, "-nostdin", "-loglevel", "error", "-f", "s16le",
				     "-ar", "44100", "-ac", "2", "-i", raw, "-c:a", "aac", "-b:a", "128k",
				     "-metadata", "title=M4a " + std::to_string(seed), path});
	ASSERT_EQ(made.status, 0) << made.err;
	unlink(raw.c_str());
}

/* A 32-bit number of a table, after its box's name, its version and flags, and skip bytes. */
static void setTableNumber(const std::string &path, const char *box, size_t skip, uint32_t value)
{
	std::string bytes = readFile(path);
	size_t at = bytes.find(box);
	ASSERT_NE(at, std::string::npos) << box << " in " << path;
	at += 4 + 4 + skip;
	for (int i = 0; i < 4; i++)
		bytes[at + i] = (char)(value >> (24 - 8 * i));
	writeFile(path, bytes);
}

/* TagLib reads these as sound .m4a files; what they say of their samples is garbage. */
TEST(IpodMp4, AnM4aWhoseSampleTablesLieOutsideItIsSkippedBeforeItIsCopied)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music");
	makeIpodAndFolder(ipod, music);
	makeAacM4a(music + "/good.m4a", 1);
	makeAacM4a(music + "/offset.m4a", 2);
	/* the first chunk's offset, after the count */
	setTableNumber(music + "/offset.m4a", "stco", 4, 0x7FFFFF00u);
	makeAacM4a(music + "/count.m4a", 3);
	/* stsz: sample size 0 (a table), then the count */
	setTableNumber(music + "/count.m4a", "stsz", 4, 0x3FFFFFFFu);

	RunResult run = runMediadrop(music, ipod);
	ASSERT_EQ(run.status, 0);
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), 2u) << run.err;
	EXPECT_EQ(said[0].compare(0, 19 + music.size() + 12, "mediadrop: skipped " + music + "/count.m4a: "), 0)
		<< said[0];
	EXPECT_NE(said[0].find("its table 'stsz' counts 1073741823 entries, more than its box holds"),
		  std::string::npos)
		<< said[0];
	EXPECT_EQ(said[1].compare(0, 19 + music.size() + 13, "mediadrop: skipped " + music + "/offset.m4a: "),
		  0)
		<< said[1];
	EXPECT_NE(said[1].find("place chunk 1 at byte 2147483392"), std::string::npos) << said[1];
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	ASSERT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(state.tracks[0].title, "M4a 1");
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 1u);
}

/*
 * A header's sample rate is outside input: one of some 1.9 GHz (found by
 * the fuzzer) had the resampler take gigabytes. TagLib stops such a WAV
 * before the conversion in a run; the conversion refuses it by itself.
 */
TEST(IpodConvert, AnAbsurdSampleRateIsRefusedBeforeResampling)
{
	ScratchFolder scratch;
	std::string path = scratch.path("gigahertz.wav");
	Sound sound;
	sound.bits = 24;
	makeEncoded(path, sound, 4, {"", "", false});
	std::string bytes = readFile(path);
	bytes.replace(24, 4, std::string("\0hir", 4));
	writeFile(path, bytes);

	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	IpodConverted converted;
	std::string whyNot;
	EXPECT_FALSE(ipodConvert(fd, path.c_str(), bytes.size(), &converted, &whyNot));
	close(fd);
	EXPECT_NE(whyNot.find("a sample rate of 1919510528 Hz"), std::string::npos) << whyNot;
	EXPECT_EQ(converted.file.fd, -1);
}

/* The iPod a small tmpfs of its own, in a mount namespace of this test's; its files copied out. */
static int fullBody(const std::string &folder)
{
	std::string ipod = folder + "/small";
	mkdir(ipod.c_str(), 0755);
	if (mount("tmpfs", ipod.c_str(), "tmpfs", 0, "size=2m") != 0)
		return 1;
	makeIpod(ipod);
	RunResult result = runMediadrop(folder + "/music", ipod);
	writeFile(folder + "/run.err", result.err);
	if (runProgram({"/bin/cp", "-a", ipod, folder + "/after"}).status != 0)
		return 2;
	return 0;
}

TEST(IpodConvert, AConversionThatDoesNotFitStopsTheCopyingAsAFullIpodDoes)
{
	ScratchFolder scratch;
	std::string music = scratch.path("music");
	mkdir(music.c_str(), 0755);
	makeEncoded(music + "/a-small.flac", Sound(), 1, {"Small", "Someone", false});
	/* noise: its ALAC is as large as the samples, some 3.5 MB */
	Sound noise;
	noise.noise = true;
	noise.seconds = 20;
	makeEncoded(music + "/b-large.flac", noise, 2, {"Large", "Someone", false});
	makeEncoded(music + "/c-after.flac", Sound(), 3, {"After", "Someone", false});
	int result = runWithOwnMounts(fullBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);

	std::string said = readFile(scratch.path("run.err"));
	EXPECT_NE(said.find("the iPod is full: copying stopped at " + music + "/b-large.flac"),
		  std::string::npos)
		<< said;
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("after"), &state, &error)) << error;
	ASSERT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(state.tracks[0].title, "Small");
	/* the partial copy is gone: the iPod holds the one named file */
	std::vector<std::string> files = filesBelow(scratch.path("after/iPod_Control/Music"));
	ASSERT_EQ(files.size(), 1u);
	EXPECT_EQ(files[0], state.tracks[0].file);
}

/* The converted files that exist at once, as the server opens and closes them. */
static std::mutex boundLock;
static std::set<int> boundOpen;
static size_t boundMost;

static int boundOpenCall(const char *path, int flags, mode_t mode)
{
	int fd = ipodSystemDefaults.open(path, flags, mode);
	if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE) {
		std::lock_guard<std::mutex> hold(boundLock);
		boundOpen.insert(fd);
		boundMost = std::max(boundMost, boundOpen.size());
	}
	/* each copy onto the iPod slow, so that the conversions run ahead as far as they may */
	if (fd >= 0 && (flags & O_CREAT) && strstr(path, "/iPod_Control/Music/"))
		usleep(20 * 1000);
	return fd;
}

static int boundClose(int fd)
{
	{
		std::lock_guard<std::mutex> hold(boundLock);
		boundOpen.erase(fd);
	}
	return ipodSystemDefaults.close(fd);
}

static int boundBody(const std::string &folder)
{
	ipodSystem.open = boundOpenCall;
	ipodSystem.close = boundClose;
	InProcessRun run = addInProcess(folder + "/ipod", folder + "/music", u"music");
	ipodSystem = ipodSystemDefaults;
	writeFile(folder + "/run.err", run.err);
	writeFile(folder + "/most", std::to_string(boundMost));
	return 0;
}

/* At most twice as many converted files as workers, the man page's bound, however slow the copies. */
TEST(IpodConvert, FewConvertedFilesWaitAheadOfTheCopy)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), music = scratch.path("music");
	makeIpodAndFolder(ipod, music);
	size_t workers = std::max<size_t>(8, std::thread::hardware_concurrency());
	size_t files = 2 * workers + 16;
	Sound short_;
	short_.seconds = 0.1;
	for (size_t i = 0; i < files; i++) {
		char name[32];
		snprintf(name, sizeof name, "/%03zu.flac", i);
		makeEncoded(music + name, short_, (unsigned)i + 1, {name + 1, "Someone", false});
	}
	RunResult run = runInChild(boundBody, scratch.path());
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(readFile(scratch.path("run.err")), "");
	size_t most = std::stoul(readFile(scratch.path("most")));
	EXPECT_LE(most, 2 * workers);
	/* they were made side by side, not one by one */
	EXPECT_GT(most, 1u);
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), files);
}
