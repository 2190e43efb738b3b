/* The scratch iPod of the database fuzzers (fuzz_scratch_ipod.cpp). */
#ifndef MEDIADROP_FUZZ_SCRATCH_IPOD_H
#define MEDIADROP_FUZZ_SCRATCH_IPOD_H

#include <gpod/itdb.h>

#include <stddef.h>
#include <stdint.h>

#include <string>

extern std::string fuzzIpod, fuzzDatabase;

/* libFuzzer keeps the input that led here; the scratch iPod goes. */
[[noreturn]] void fuzzViolation(const char *what, const std::string &detail);
std::string fuzzRead(const std::string &path);
void fuzzWrite(const std::string &path, const void *bytes, size_t length);
/* A track with that file and title, in the master playlist. */
Itdb_Track *fuzzAddTrack(Itdb_iTunesDB *itdb, const std::string &file, const char *title);
/* itdb_write, which must neither fail nor warn. */
void fuzzWriteDatabase(Itdb_iTunesDB *itdb, const char *what);
/* From LLVMFuzzerInitialize: the iPod, its seed, and the seed in the corpus folder of argv. */
void fuzzScratchIpodStart(int *argc, char ***argv, const char *name);
/* Before each input: the iPod as the seed's write left it, the input as its database. */
void fuzzScratchIpodPut(const uint8_t *data, size_t size);

#endif
