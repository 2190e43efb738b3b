/*
 * A temporary folder for one test, made with the standard library so the
 * same fixture serves the POSIX layer and the real Win32 file search.
 * Names and paths are UTF-8 on both, as the tool's 8-bit calls see them
 * (on Windows through the UTF-8 code page of the manifest).
 */
#ifndef MEDIADROP_TEST_FOLDER_H
#define MEDIADROP_TEST_FOLDER_H

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

/*
 * Sets the last write time of a file or folder to the given seconds after
 * a fixed moment a month ago. Each platform has its own (test_folder_*.cpp):
 * MinGW's standard library cannot set the time of a folder.
 */
bool testFolderStampWriteTime(const std::filesystem::path &target, int seconds);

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
		return relative.empty() ? root.u8string() : at(relative).u8string();
	}

	static std::string separator()
	{
		return std::string(1, (char)std::filesystem::path::preferred_separator);
	}

	/* A file or folder whose last write lies the given seconds after a fixed base. */
	void file(const std::string &relative, int seconds) const
	{
		std::ofstream(at(relative)) << relative;
		stamp(relative, seconds);
	}
	void folder(const std::string &relative, int seconds) const
	{
		std::filesystem::create_directories(at(relative));
		stamp(relative, seconds);
	}
	void stamp(const std::string &relative, int seconds) const
	{
		if (!testFolderStampWriteTime(at(relative), seconds))
			ADD_FAILURE() << "cannot set the write time of " << path(relative);
	}

private:
	/* On Windows, MinGW's library turns a plain std::string into a path byte by byte. */
	std::filesystem::path at(const std::string &relative) const
	{
		return root / std::filesystem::u8path(relative);
	}

	std::filesystem::path root;
};

#endif
