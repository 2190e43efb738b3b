/*
 * The exe's version resource, read back with the version API as Explorer's
 * properties and installers read it: the project's version in the fixed
 * part and in the strings, with the product's name and description.
 * argv[1] is the exe.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "mediadrop_version.h"

static const char *exePath;

/* The whole resource, empty when the exe carries none. */
static std::vector<char> readVersionInfo()
{
	DWORD handle = 0;
	DWORD size = GetFileVersionInfoSizeA(exePath, &handle);
	std::vector<char> info(size);
	if (size == 0 || !GetFileVersionInfoA(exePath, 0, size, info.data()))
		info.clear();
	return info;
}

static std::string versionString(std::vector<char> &info, const char *name)
{
	std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
	char *value = nullptr;
	UINT length = 0;
	if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) || !value)
		return "(none)";
	return std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
}

TEST(VersionInfo, FixedPartHoldsTheProjectVersion)
{
	std::vector<char> info = readVersionInfo();
	ASSERT_FALSE(info.empty()) << "no version resource in " << exePath << ": error " << GetLastError();
	VS_FIXEDFILEINFO *fixed = nullptr;
	UINT length = 0;
	ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
	ASSERT_GE(length, sizeof *fixed);
	EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
	EXPECT_EQ(fixed->dwFileVersionMS, (DWORD)MAKELONG(MEDIADROP_VERSION_MINOR, MEDIADROP_VERSION_MAJOR));
	EXPECT_EQ(fixed->dwFileVersionLS, (DWORD)MAKELONG(0, MEDIADROP_VERSION_PATCH));
	EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
	EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
	EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_APP);
}

TEST(VersionInfo, StringsNameTheProductAndItsVersion)
{
	std::vector<char> info = readVersionInfo();
	ASSERT_FALSE(info.empty()) << "no version resource in " << exePath;
	struct {
		const char *name, *expected;
	} cases[] = {
		{"ProductName", MEDIADROP_PRODUCT_NAME},
		{"FileDescription", MEDIADROP_FILE_DESCRIPTION},
		{"FileVersion", MEDIADROP_VERSION_TEXT},
		{"ProductVersion", MEDIADROP_VERSION_TEXT},
		{"OriginalFilename", "mediadrop.exe"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(versionString(info, c.name), c.expected) << c.name;
}

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (argc != 2) {
		fprintf(stderr, "usage: version_info_test EXE\n");
		return 2;
	}
	exePath = argv[1];
	return RUN_ALL_TESTS();
}
