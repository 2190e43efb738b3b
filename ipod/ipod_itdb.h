/*
 * libgpod, loaded when a run first finds an iPod: the one header that
 * includes <gpod/itdb.h>, for every file of the server that calls libgpod.
 *
 * The program does not link libgpod. With what libgpod links (ICU,
 * OpenSSL, libxml2, sqlite, libimobiledevice, GdkPixbuf...) it was some
 * twenty libraries that the dynamic loader mapped and relocated at every
 * start, most of the start of a run; a run that finds no iPod, the common
 * case of a download hook, needs none of them.
 *
 * Each libgpod function the server calls is a row of IPOD_ITDB_FUNCTIONS
 * and a macro of its own name below, so that a call site reads as a call
 * of libgpod's and goes through the table, ipodItdb. A function missing
 * from the rows is an undefined reference when the program is linked; one
 * missing from the macros, a call that skips the table, is the same; a
 * macro without its row does not compile.
 *
 * ipodLoadLibgpod fills the table. It is called where the look for an
 * iPod finds a folder that holds one of libgpod's control folders
 * (ipodMayHoldControlFolder, which needs no libgpod): nothing calls
 * libgpod before. libgpod's own calls of the functions the server defines
 * for it (sync, rename, g_file_get_contents, g_list_find, g_list_sort in
 * ipod_libgpod.cpp) still reach the program's, which exports them
 * (libgpod_bindings.list): a library loaded at run time looks a symbol up
 * in the program first.
 */
#ifndef MEDIADROP_IPOD_ITDB_H
#define MEDIADROP_IPOD_ITDB_H

#include <gpod/itdb.h>

#include <string>

/* exported since 0.7.90 (Debian's symbols file), not declared in itdb.h */
extern "C" const Itdb_IpodInfo *itdb_ipod_info_from_serial(const char *serial);

#define IPOD_ITDB_FUNCTIONS(X) \
	X(itdb_cp_finalize) \
	X(itdb_device_get_ipod_info) \
	X(itdb_device_get_sysinfo) \
	X(itdb_device_set_sysinfo) \
	X(itdb_device_supports_artwork) \
	X(itdb_filename_fs2ipod) \
	X(itdb_filename_on_ipod) \
	X(itdb_free) \
	X(itdb_get_artwork_dir) \
	X(itdb_get_control_dir) \
	X(itdb_get_device_dir) \
	X(itdb_get_itunes_dir) \
	X(itdb_get_itunescdb_path) \
	X(itdb_get_itunesdb_path) \
	X(itdb_get_mountpoint) \
	X(itdb_get_music_dir) \
	X(itdb_get_path) \
	X(itdb_info_get_ipod_generation_string) \
	X(itdb_info_get_ipod_info_table) \
	X(itdb_ipod_info_from_serial) \
	X(itdb_musicdirs_number) \
	X(itdb_parse) \
	X(itdb_playlist_add) \
	X(itdb_playlist_add_track) \
	X(itdb_playlist_by_id) \
	X(itdb_playlist_contains_track) \
	X(itdb_playlist_is_mpl) \
	X(itdb_playlist_mpl) \
	X(itdb_playlist_new) \
	X(itdb_playlist_remove_track) \
	X(itdb_resolve_path) \
	X(itdb_track_add) \
	X(itdb_track_duplicate) \
	X(itdb_track_free) \
	X(itdb_track_new) \
	X(itdb_track_remove) \
	X(itdb_track_set_thumbnails_from_pixbuf) \
	X(itdb_write)

struct IpodItdbFunctions {
#define IPOD_ITDB_POINTER(name) decltype(&::name) name;
	IPOD_ITDB_FUNCTIONS(IPOD_ITDB_POINTER)
#undef IPOD_ITDB_POINTER
};
extern IpodItdbFunctions ipodItdb;

/*
 * Loads libgpod once, and GdkPixbuf's functions that the main process
 * hands libgpod its covers with; false with *whyNot (why it cannot be, for
 * a message) when it cannot. Thread-safe; after the first call, a look.
 * In a program that links libgpod itself (the tests', which make their
 * simulated iPods with it) it is loaded from the start.
 */
bool ipodLoadLibgpod(std::string *whyNot);

/* Each call of libgpod's, through the table (but in the file that fills it). */
#ifndef IPOD_ITDB_DIRECT
#define itdb_cp_finalize (ipodItdb.itdb_cp_finalize)
#define itdb_device_get_ipod_info (ipodItdb.itdb_device_get_ipod_info)
#define itdb_device_get_sysinfo (ipodItdb.itdb_device_get_sysinfo)
#define itdb_device_set_sysinfo (ipodItdb.itdb_device_set_sysinfo)
#define itdb_device_supports_artwork (ipodItdb.itdb_device_supports_artwork)
#define itdb_filename_fs2ipod (ipodItdb.itdb_filename_fs2ipod)
#define itdb_filename_on_ipod (ipodItdb.itdb_filename_on_ipod)
#define itdb_free (ipodItdb.itdb_free)
#define itdb_get_artwork_dir (ipodItdb.itdb_get_artwork_dir)
#define itdb_get_control_dir (ipodItdb.itdb_get_control_dir)
#define itdb_get_device_dir (ipodItdb.itdb_get_device_dir)
#define itdb_get_itunes_dir (ipodItdb.itdb_get_itunes_dir)
#define itdb_get_itunescdb_path (ipodItdb.itdb_get_itunescdb_path)
#define itdb_get_itunesdb_path (ipodItdb.itdb_get_itunesdb_path)
#define itdb_get_mountpoint (ipodItdb.itdb_get_mountpoint)
#define itdb_get_music_dir (ipodItdb.itdb_get_music_dir)
#define itdb_get_path (ipodItdb.itdb_get_path)
#define itdb_info_get_ipod_generation_string (ipodItdb.itdb_info_get_ipod_generation_string)
#define itdb_info_get_ipod_info_table (ipodItdb.itdb_info_get_ipod_info_table)
#define itdb_ipod_info_from_serial (ipodItdb.itdb_ipod_info_from_serial)
#define itdb_musicdirs_number (ipodItdb.itdb_musicdirs_number)
#define itdb_parse (ipodItdb.itdb_parse)
#define itdb_playlist_add (ipodItdb.itdb_playlist_add)
#define itdb_playlist_add_track (ipodItdb.itdb_playlist_add_track)
#define itdb_playlist_by_id (ipodItdb.itdb_playlist_by_id)
#define itdb_playlist_contains_track (ipodItdb.itdb_playlist_contains_track)
#define itdb_playlist_is_mpl (ipodItdb.itdb_playlist_is_mpl)
#define itdb_playlist_mpl (ipodItdb.itdb_playlist_mpl)
#define itdb_playlist_new (ipodItdb.itdb_playlist_new)
#define itdb_playlist_remove_track (ipodItdb.itdb_playlist_remove_track)
#define itdb_resolve_path (ipodItdb.itdb_resolve_path)
#define itdb_track_add (ipodItdb.itdb_track_add)
#define itdb_track_duplicate (ipodItdb.itdb_track_duplicate)
#define itdb_track_free (ipodItdb.itdb_track_free)
#define itdb_track_new (ipodItdb.itdb_track_new)
#define itdb_track_remove (ipodItdb.itdb_track_remove)
#define itdb_track_set_thumbnails_from_pixbuf (ipodItdb.itdb_track_set_thumbnails_from_pixbuf)
#define itdb_write (ipodItdb.itdb_write)
#endif

#endif
