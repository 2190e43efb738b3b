/*
 * Sets write times through std::filesystem, for files and folders alike.
 */
#include "test_folder.h"

bool testFolderStampWriteTime(const std::filesystem::path &target, int seconds)
{
	// Fixed on the first call, so stamps differ by exactly the seconds given.
	static const std::filesystem::file_time_type base =
		std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
	std::error_code error;
	std::filesystem::last_write_time(target, base + std::chrono::seconds(seconds), error);
	return !error;
}
