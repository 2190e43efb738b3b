/*
 * Short files through the conversion, under ASan and UBSan: the first byte
 * of an input picks the type its name says (.flac, .ogg, ...), the rest is
 * the file, held in memory (memfd). Whatever the bytes, the conversion
 * either gives an .m4a that FFmpeg reads back as ALAC or AAC, or a reason,
 * and in both cases leaves no file behind in its temporary folder.
 *
 *   fuzz_convert -detect_leaks=0 [libFuzzer flags] CORPUS
 *
 * At start the target puts a seed into CORPUS: a WAV of 24 bits at 96 kHz,
 * which is converted.
 */
#include "ipod/ipod_convert.h"
#include "library/itunes_interfaces.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static const char *const fuzzNames[] = {"in.flac", "in.ogg", "in.opus", "in.wv",  "in.ape",
					"in.wma",  "in.mpc", "in.wav",  "in.aiff", "in.m4a"};
static const size_t fuzzNameCount = sizeof fuzzNames / sizeof fuzzNames[0];
static std::string fuzzTmp;

static void fuzzLittleEndian(std::string *bytes, uint32_t value, int width)
{
	for (int b = 0; b < width; b++)
		*bytes += (char)(value >> (8 * b));
}

/* 64 stereo frames of 24 bits at 96 kHz: beyond what an iPod plays, so converted. */
static std::string fuzzSeed(void)
{
	std::string data;
	for (int i = 0; i < 64 * 2; i++)
		fuzzLittleEndian(&data, (uint32_t)(i * 40000), 3);
	std::string wav = "RIFF";
	fuzzLittleEndian(&wav, (uint32_t)(36 + data.size()), 4);
	wav += "WAVEfmt ";
	fuzzLittleEndian(&wav, 16, 4);
	fuzzLittleEndian(&wav, 1, 2);
	fuzzLittleEndian(&wav, 2, 2);
	fuzzLittleEndian(&wav, 96000, 4);
	fuzzLittleEndian(&wav, 96000 * 6, 4);
	fuzzLittleEndian(&wav, 6, 2);
	fuzzLittleEndian(&wav, 24, 2);
	wav += "data";
	fuzzLittleEndian(&wav, (uint32_t)data.size(), 4);
	return std::string(1, (char)7) + wav + data;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	char folder[] = "/tmp/fuzz_convert.XXXXXX";
	if (!mkdtemp(folder))
		abort();
	fuzzTmp = folder;
	setenv("TMPDIR", folder, 1);
	atexit([] { rmdir(fuzzTmp.c_str()); });
	/* the corpus folder is the first argument that is not a flag; files are inputs to run */
	for (int i = 1; i < *argc; i++) {
		const char *arg = (*argv)[i];
		struct stat st;
		if (arg[0] == '-')
			continue;
		if (stat(arg, &st) != 0 && mkdir(arg, 0755) != 0)
			break;
		if (stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
			std::string seed = fuzzSeed();
			FILE *file = fopen((std::string(arg) + "/seed").c_str(), "wb");
			if (file) {
				fwrite(seed.data(), 1, seed.size(), file);
				fclose(file);
			}
		}
		break;
	}
	return 0;
}

static bool fuzzTmpEmpty(void)
{
	DIR *dir = opendir(fuzzTmp.c_str());
	if (!dir)
		return false;
	bool empty = true;
	while (struct dirent *entry = readdir(dir))
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			empty = false;
	closedir(dir);
	return empty;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const char *name = fuzzNames[data[0] % fuzzNameCount];
	int fd = memfd_create("fuzz_convert", MFD_CLOEXEC);
	if (fd < 0)
		abort();
	for (size_t done = 1; done < size;) {
		ssize_t n = write(fd, data + done, size - done);
		if (n <= 0)
			abort();
		done += (size_t)n;
	}
	IpodConverted converted;
	std::string whyNot;
	bool made = ipodConvert(fd, name, size - 1, &converted, &whyNot);
	if (!made && (whyNot.empty() || whyNot.find('\n') != std::string::npos)) {
		fprintf(stderr, "a failure without one line of reason: '%s'\n", whyNot.c_str());
		abort();
	}
	if (made && converted.conversion != ipodConvertNone) {
		/* what was made is a whole file, read from its start */
		if (converted.file.fd < 0 || lseek(converted.file.fd, 0, SEEK_CUR) != 0 ||
		    converted.file.opened.st_size <= 0)
			abort();
		/* and reads back as what an iPod plays, nothing to convert again */
		IpodConverted again;
		std::string why;
		if (!ipodConvert(converted.file.fd, "out.m4a", (uint64_t)converted.file.opened.st_size,
				 &again, &why) ||
		    again.conversion != ipodConvertNone) {
			fprintf(stderr, "the conversion does not read back: %s\n", why.c_str());
			abort();
		}
	}
	converted = IpodConverted();
	close(fd);
	if (!fuzzTmpEmpty()) {
		fprintf(stderr, "a conversion left a file in %s\n", fuzzTmp.c_str());
		abort();
	}
	return 0;
}
