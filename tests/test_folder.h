/*
 * A temporary folder for one test, made with the standard library so the
 * same fixture serves the POSIX layer and the real Win32 file search.
 */
#ifndef MEDIADROP_TEST_FOLDER_H
#define MEDIADROP_TEST_FOLDER_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#ifdef _WIN32
#include <windows.h>
#endif

class TestFolder {
public:
	TestFolder()
	{
		std::random_device random;
		std::filesystem::path base = std::filesystem::temp_directory_path();
		do
			root = base / ("mediadrop-test-" + std::to_string(random()));
		while (!std::filesystem::create_directory(root));
	}
	~TestFolder()
	{
		std::error_code ignored;
		std::filesystem::remove_all(root, ignored);
	}
	TestFolder(const TestFolder &) = delete;
	TestFolder &operator=(const TestFolder &) = delete;

	/* The path of a name below the folder, in the platform's own spelling. */
	std::string path(const std::string &relative = "") const
	{
		return relative.empty() ? root.string() : (root / relative).string();
	}

	static std::string separator()
	{
		return std::string(1, (char)std::filesystem::path::preferred_separator);
	}

	/* A file or folder whose last write lies the given seconds after a fixed base. */
	void file(const std::string &relative, int seconds) const
	{
		std::ofstream(root / relative) << relative;
		stamp(relative, seconds);
	}
	void folder(const std::string &relative, int seconds) const
	{
		std::filesystem::create_directories(root / relative);
		stamp(relative, seconds);
	}
	void stamp(const std::string &relative, int seconds) const
	{
#ifdef _WIN32
		/* MinGW's libstdc++ sets times through _wutime, which cannot open a folder. */
		stampWin32(root / relative, seconds);
#else
		std::filesystem::last_write_time(root / relative, base() + std::chrono::seconds(seconds));
#endif
	}

private:
#ifdef _WIN32
	static void stampWin32(const std::filesystem::path &target, int seconds)
	{
		static const ULONGLONG base = [] {
			FILETIME now;
			GetSystemTimeAsFileTime(&now);
			return ((ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime) -
			       30ULL * 24 * 3600 * 10000000;
		}();
		ULONGLONG ticks = base + (ULONGLONG)seconds * 10000000;
		FILETIME time = {(DWORD)ticks, (DWORD)(ticks >> 32)};
		HANDLE file = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES,
					  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
					  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
		bool stamped = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &time);
		if (file != INVALID_HANDLE_VALUE)
			CloseHandle(file);
		if (!stamped)
			throw std::runtime_error("cannot set the write time of " + target.string());
	}
#endif
	static std::filesystem::file_time_type base()
	{
		static const std::filesystem::file_time_type b =
			std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
		return b;
	}
	std::filesystem::path root;
};

#endif
