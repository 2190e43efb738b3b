/*
 * Drives the server through its COM interfaces inside the test process, with standard output and
 * error pointed at unnamed temporary files while it runs. The descriptors and IPOD_MOUNTPOINT
 * belong to the whole process, so runs must not overlap.
 */
#include "ipod_in_process.h"

#include "ipod_fixture.h"
#include "library/itunes_interfaces.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Reads with pread from offset 0, because writing through the duplicated descriptor leaves the
// shared file offset at the end.
static std::string readWhole(int fd)
{
	std::string bytes;
	char buffer[4096];
	ssize_t n;
	for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
		bytes.append(buffer, (size_t)n);
	return bytes;
}

InProcessRun addInProcess(const std::string &ipod, const std::string &path,
			  const std::u16string &playlistName, void (*afterAdd)(void))
{
	if (ipod.empty())
		unsetenv("IPOD_MOUNTPOINT");
	else
		setenv("IPOD_MOUNTPOINT", ipod.c_str(), 1);
	// Text buffered before the run would otherwise land in the captured output.
	fflush(stdout);
	fflush(stderr);
	char outName[] = "/tmp/mediadrop-in-process-out-XXXXXX";
	char errName[] = "/tmp/mediadrop-in-process-err-XXXXXX";
	/* unnamed at once: a run killed in this process leaves nothing behind */
	int out = mkstemp(outName), err = mkstemp(errName);
	unlink(outName);
	unlink(errName);
	int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
	dup2(out, STDOUT_FILENO);
	dup2(err, STDERR_FILENO);

	CoInitialize(nullptr);
	IiTunes *app = nullptr;
	if (CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
			     reinterpret_cast<void **>(&app)) == S_OK) {
		BSTR name = SysAllocStringLen(playlistName.data(), (UINT)playlistName.size());
		IITPlaylist *playlist = nullptr;
		// When this fails only the add is skipped: afterAdd and UpdateIPod still run.
		if (app->CreatePlaylist(name, &playlist) == S_OK && playlist) {
			IITUserPlaylist *user = nullptr;
			if (playlist->QueryInterface(IID_IITUserPlaylist,
						     reinterpret_cast<void **>(&user)) == S_OK) {
				// Widened byte by byte, so path must be ASCII.
				std::u16string wide(path.begin(), path.end());
				BSTR added = SysAllocStringLen(wide.data(), (UINT)wide.size());
				IITOperationStatus *status = nullptr;
				user->AddFile(added, &status);
				if (status)
					status->Release();
				SysFreeString(added);
				user->Release();
			}
			playlist->Release();
		}
		SysFreeString(name);
		if (afterAdd)
			afterAdd();
		app->UpdateIPod();
		app->Release();
	}
	CoUninitialize();

	// What is still buffered must reach the temporary files before the real descriptors return.
	fflush(stdout);
	fflush(stderr);
	dup2(savedOut, STDOUT_FILENO);
	dup2(savedErr, STDERR_FILENO);
	close(savedOut);
	close(savedErr);
	InProcessRun run{readWhole(out), readWhole(err), ""};
	close(out);
	close(err);
	run.summary = takeSummary(&run.err);
	unsetenv("IPOD_MOUNTPOINT");
	return run;
}
