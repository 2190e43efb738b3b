/*
 * Walking an iPod database's chunks as the format is publicly described.
 * Every chunk begins with four letters, the length of its header and, but
 * for the two lists, its total length, children included:
 *
 *   mhbd  the database: header, then its sections; counts them at 0x14
 *   mhsd  a section, its type at 0x0C: 1 tracks, 2 playlists, 3 playlists
 *         with podcast groups, 5 smart playlists, others not walked
 *   mhlt  the track list: its count at 0x08 (no total: it ends with its section)
 *   mhit  a track: counts its records at 0x0C
 *   mhlp  a playlist list: its count at 0x08, ends with its section
 *   mhyp  a playlist: counts its records at 0x0C and its entries at 0x10,
 *         the podcasts flag at 0x2A; records first, then entries
 *   mhip  a playlist entry: counts its records at 0x0C, 0x100 at 0x10 for a
 *         podcast group's heading; an old writer gave it no total of its
 *         own, its records following it
 *   mhod  a record, its type at 0x0C; a text's length at 0x1C, the text
 *         from 0x28
 *
 * A database written on a big-endian device has every four letters
 * reversed and its numbers big-endian. Nothing a header says is believed
 * before the bytes around it are checked: each chunk lies inside its
 * parent, its header inside it, a text inside its record, and each count
 * is what the walk finds.
 */
#include "ipod/ipod_database_shape.h"

#include <string.h>

#include <algorithm>

enum ShapeKind {
	shapeDatabase, /* mhbd */
	shapeSection,  /* mhsd */
	shapeTrackList,
	shapeTrack,
	shapePlaylistList,
	shapePlaylist,
	shapeItem,
	shapeRecord,
	shapeUnknown,
};

static const struct {
	char letters[5];
	const char *what;
	size_t need;      /* bytes of its header the walk reads */
	uint32_t least;   /* the shortest header it may have */
} shapeKinds[] = {
	{"mhbd", "the database's header", 24, 32},
	{"mhsd", "a section", 16, 16},
	{"mhlt", "the track list", 12, 12},
	{"mhit", "a track", 16, 0x9c},
	{"mhlp", "a playlist list", 12, 12},
	{"mhyp", "a playlist", 44, 48},
	{"mhip", "a playlist entry", 20, 36},
	{"mhod", "a record", 16, 0x18},
};

/* the record types that hold a text with its length */
static inline bool shapeIsText(uint32_t type)
{
	return (type >= 1 && type <= 14) || (type >= 18 && type <= 24) || (type >= 27 && type <= 31);
}

static const size_t shapeTextStart = 0x28;

static constexpr uint32_t shapeLetters(const char *letters)
{
	return (uint32_t)(unsigned char)letters[3] << 24 | (uint32_t)(unsigned char)letters[2] << 16 |
	       (uint32_t)(unsigned char)letters[1] << 8 | (unsigned char)letters[0];
}
static const uint32_t shapeGroupHeading = 0x100;

static inline __attribute__((always_inline)) uint32_t shapeNumber(const IpodShapeWalk *walk,
								  const unsigned char *header, size_t offset)
{
	const unsigned char *b = header + offset;
	return walk->bigEndian ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
			       : (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

static inline uint32_t shapeShort(const IpodShapeWalk *walk, const unsigned char *header, size_t offset)
{
	const unsigned char *b = header + offset;
	return walk->bigEndian ? (uint32_t)b[0] << 8 | b[1] : (uint32_t)b[1] << 8 | b[0];
}

static inline __attribute__((always_inline)) ShapeKind shapeKindOf(const IpodShapeWalk *walk,
								   const unsigned char *header)
{
	/* the four letters as one number, read as they stand in a little-endian file */
	uint32_t letters = walk->bigEndian ? (uint32_t)header[0] << 24 | (uint32_t)header[1] << 16 |
						     (uint32_t)header[2] << 8 | header[3]
					   : (uint32_t)header[3] << 24 | (uint32_t)header[2] << 16 |
						     (uint32_t)header[1] << 8 | header[0];
	/* the records first: most chunks are */
	if (letters == shapeLetters("mhod"))
		return shapeRecord;
	for (size_t kind = 0; kind < sizeof shapeKinds / sizeof shapeKinds[0]; kind++)
		if (letters == shapeLetters(shapeKinds[kind].letters))
			return (ShapeKind)kind;
	return shapeUnknown;
}

static void shapeFail(IpodShapeWalk *walk, uint64_t at, const std::string &what)
{
	if (walk->failed)
		return;
	walk->failed = true;
	walk->shape.fault = what + " (at byte " + std::to_string(at) + ")";
}

static std::string shapeCount(uint64_t count, const char *one, const char *many)
{
	return std::to_string(count) + " " + (count == 1 ? one : many);
}

void ipodShapeBegin(IpodShapeWalk *walk)
{
	*walk = IpodShapeWalk();
}

/* A chunk ends where the walk now is: what its header counted must be what it held. */
static void shapeClose(IpodShapeWalk *walk)
{
	IpodShapeWalk::Open &open = walk->open[--walk->depth];
	uint64_t at = open.start;
	switch ((ShapeKind)open.kind) {
	case shapeDatabase:
		if (open.found != open.said)
			shapeFail(walk, at, "the database counts " + shapeCount(open.said, "section", "sections") +
						    " but holds " + std::to_string(open.found));
		walk->ended = true;
		break;
	case shapeSection:
		if (open.found != 1)
			shapeFail(walk, at, "a section of type " + std::to_string(open.said) + " holds no list");
		walk->countingTracks = walk->fillingPlaylists = false;
		walk->listType = 0;
		break;
	case shapeTrackList:
		if (open.found != open.said)
			shapeFail(walk, at, "the track list counts " + shapeCount(open.said, "track", "tracks") +
						    " but holds " + std::to_string(open.found));
		else if (walk->countingTracks)
			walk->shape.tracks = open.found;
		break;
	case shapePlaylistList:
		if (open.found != open.said)
			shapeFail(walk, at, "a playlist list counts " +
						    shapeCount(open.said, "playlist", "playlists") + " but holds " +
						    std::to_string(open.found));
		break;
	case shapeTrack:
		if (open.found != open.said)
			shapeFail(walk, at, "a track counts " + shapeCount(open.said, "record", "records") +
						    " but holds " + std::to_string(open.found));
		break;
	case shapePlaylist:
		if (open.found2 != open.said2)
			shapeFail(walk, at, "a playlist counts " + shapeCount(open.said2, "entry", "entries") +
						    " but holds " + std::to_string(open.found2));
		else if (open.found != open.said || walk->looseRecords > 0)
			shapeFail(walk, at, "a playlist counts " + shapeCount(open.said, "record", "records") +
						    " but holds " + std::to_string(open.found));
		walk->looseRecords = 0;
		break;
	case shapeItem:
		if (open.found != open.said)
			shapeFail(walk, at, "a playlist entry counts " +
						    shapeCount(open.said, "record", "records") + " but holds " +
						    std::to_string(open.found));
		break;
	default:
		break;
	}
}

static void shapePush(IpodShapeWalk *walk, ShapeKind kind, uint64_t start, uint64_t end, uint64_t said)
{
	if (walk->depth == IpodShapeWalk::deepest) {
		shapeFail(walk, start, "its chunks lie too deep");
		return;
	}
	IpodShapeWalk::Open &open = walk->open[walk->depth++];
	open = IpodShapeWalk::Open();
	open.kind = kind;
	open.start = start;
	open.end = end;
	open.said = said;
}

/* What may stand inside a chunk of that kind; shapeUnknown: nothing. */
static bool shapeAllowed(const IpodShapeWalk *walk, ShapeKind child)
{
	if (walk->depth == 0)
		return child == shapeDatabase;
	const IpodShapeWalk::Open &parent = walk->open[walk->depth - 1];
	switch ((ShapeKind)parent.kind) {
	case shapeDatabase:
		return child == shapeSection;
	case shapeSection:
		return child == (walk->listType == 1 ? shapeTrackList : shapePlaylistList);
	case shapeTrackList:
		return child == shapeTrack;
	case shapePlaylistList:
		return child == shapePlaylist;
	case shapeTrack:
	case shapeItem:
		return child == shapeRecord;
	case shapePlaylist:
		return child == shapeRecord || child == shapeItem;
	default:
		return false;
	}
}

/*
 * The first have bytes of the chunk at walk->next (12 at least): asks for
 * more of them (walk->want, above have), or moves the walk on to its first
 * child or past it.
 */
static void shapeTake(IpodShapeWalk *walk, const unsigned char *header, size_t have)
{
	uint64_t start = walk->next;
	if (walk->depth == 0 && start == 0) {
		if (memcmp(header, "dbhm", 4) == 0)
			walk->bigEndian = true;
		else if (memcmp(header, "mhbd", 4) != 0)
			return shapeFail(walk, 0, "it does not begin as a database does");
	}
	ShapeKind kind = shapeKindOf(walk, header);
	IpodShapeWalk::Open *parent = walk->depth ? &walk->open[walk->depth - 1] : nullptr;
	if (kind == shapeUnknown || !shapeAllowed(walk, kind)) {
		std::string letters;
		for (int i = 0; i < 4; i++) {
			unsigned char c = header[walk->bigEndian ? 3 - i : i];
			letters += c >= 0x20 && c < 0x7F ? (char)c : '?';
		}
		return shapeFail(walk, start, "'" + letters + "' stands where " +
						      (parent ? std::string("a chunk of ") +
								shapeKinds[parent->kind].what + " belongs"
							      : std::string("the database begins")));
	}
	uint64_t parentEnd = parent ? parent->end : UINT64_MAX;
	uint32_t headerLength = shapeNumber(walk, header, 4);
	uint32_t third = shapeNumber(walk, header, 8);
	bool isList = kind == shapeTrackList || kind == shapePlaylistList;
	uint64_t end = isList ? parentEnd : start + third;
	const char *what = shapeKinds[kind].what;
	if (headerLength < shapeKinds[kind].least)
		return shapeFail(walk, start, std::string(what) + " has a header of " +
						      std::to_string(headerLength) + " bytes, too short");
	if (!isList && third < headerLength)
		return shapeFail(walk, start, std::string(what) + " is shorter (" + std::to_string(third) +
						      " bytes) than its header (" + std::to_string(headerLength) + ")");
	if (end > parentEnd || start + headerLength > end)
		return shapeFail(walk, start, std::string(what) + " reaches past the end of " +
						      (parent ? shapeKinds[parent->kind].what : "the file"));
	/* a text's length lies past the header of its record */
	size_t need = shapeKinds[kind].need;
	bool text = kind == shapeRecord && have >= 16 && shapeIsText(shapeNumber(walk, header, 12));
	if (text) {
		if (third < shapeTextStart)
			return shapeFail(walk, start, "a text record is too short to hold a text");
		need = 32;
	}
	if (have < need) {
		walk->want = need;
		return;
	}
	walk->gathering = false;

	if (parent)
		parent->found++;
	switch (kind) {
	case shapeDatabase:
		walk->total = third;
		shapePush(walk, kind, start, end, shapeNumber(walk, header, 20));
		walk->next = start + headerLength;
		break;
	case shapeSection: {
		uint32_t type = shapeNumber(walk, header, 12);
		if (type != 1 && type != 2 && type != 3 && type != 5) {
			walk->next = end; /* albums, artists and the rest: not walked */
			break;
		}
		walk->listType = type;
		walk->countingTracks = type == 1 && !walk->sawTracks;
		walk->fillingPlaylists = (type == 2 && !walk->sawPlaylists2) ||
					 (type == 3 && !walk->sawPlaylists3);
		walk->sawTracks = walk->sawTracks || type == 1;
		walk->sawPlaylists2 = walk->sawPlaylists2 || type == 2;
		walk->sawPlaylists3 = walk->sawPlaylists3 || type == 3;
		shapePush(walk, kind, start, end, type);
		walk->next = start + headerLength;
		break;
	}
	case shapeTrackList:
	case shapePlaylistList:
		shapePush(walk, kind, start, end, third);
		walk->next = start + headerLength;
		break;
	case shapeTrack:
		shapePush(walk, kind, start, end, shapeNumber(walk, header, 12));
		walk->next = start + headerLength;
		break;
	case shapePlaylist: {
		std::vector<IpodDatabaseShape::Playlist> &list =
			walk->listType == 3 ? walk->playlists3 : walk->playlists2;
		shapePush(walk, kind, start, end, shapeNumber(walk, header, 12));
		if (walk->failed)
			break;
		IpodShapeWalk::Open &open = walk->open[walk->depth - 1];
		open.said2 = shapeNumber(walk, header, 16);
		if (walk->fillingPlaylists) {
			IpodDatabaseShape::Playlist playlist;
			playlist.podcasts = shapeShort(walk, header, 42) != 0;
			list.push_back(playlist);
			open.playlist = list.size() - 1;
		}
		walk->looseRecords = 0;
		walk->next = start + headerLength;
		break;
	}
	case shapeItem: {
		/* counted among the playlist's entries, not its records */
		parent->found--;
		parent->found2++;
		if (walk->fillingPlaylists) {
			std::vector<IpodDatabaseShape::Playlist> &list =
				walk->listType == 3 ? walk->playlists3 : walk->playlists2;
			IpodDatabaseShape::Playlist &playlist = list[parent->playlist];
			playlist.items++;
			if (shapeNumber(walk, header, 16) == shapeGroupHeading)
				playlist.groupHeaders++;
		}
		uint32_t records = shapeNumber(walk, header, 12);
		if (walk->looseRecords > 0)
			return shapeFail(walk, start, "a playlist entry lacks its records");
		if (third == headerLength && records > 0) {
			walk->looseRecords = records;
			walk->next = end;
		} else {
			shapePush(walk, kind, start, end, records);
			walk->next = start + headerLength;
		}
		break;
	}
	case shapeRecord:
		if (text && shapeTextStart + (uint64_t)shapeNumber(walk, header, 0x1C) > third)
			return shapeFail(walk, start, "a text is longer (" +
							      std::to_string(shapeNumber(walk, header, 0x1C)) +
							      " bytes) than its record holds");
		if ((ShapeKind)parent->kind == shapePlaylist) {
			if (walk->looseRecords > 0) {
				/* the entry's before it, not the playlist's */
				walk->looseRecords--;
				parent->found--;
			} else if (parent->found2 > 0) {
				return shapeFail(walk, start, "a playlist's record follows its entries");
			}
		}
		walk->next = end;
		break;
	default:
		break;
	}
}

/*
 * Most chunks are the records of a track or a playlist entry: one that is whole and sound, read in
 * place, is taken here in a few steps; anything else goes the long way,
 * which says what is wrong.
 */
static inline bool shapeRecordInTrack(IpodShapeWalk *walk, const unsigned char *header)
{
	if (walk->depth == 0)
		return false;
	IpodShapeWalk::Open &parent = walk->open[walk->depth - 1];
	if ((parent.kind != shapeTrack && parent.kind != shapeItem) || shapeKindOf(walk, header) != shapeRecord)
		return false;
	uint32_t headerLength = shapeNumber(walk, header, 4), total = shapeNumber(walk, header, 8);
	uint64_t start = walk->next;
	if (headerLength < 0x18 || total < headerLength || total > parent.end - start)
		return false;
	if (shapeIsText(shapeNumber(walk, header, 12)) &&
	    (total < shapeTextStart || shapeTextStart + (uint64_t)shapeNumber(walk, header, 0x1C) > total))
		return false;
	parent.found++;
	walk->next = start + total;
	return true;
}

void ipodShapeFeed(IpodShapeWalk *walk, const void *bytes, size_t length)
{
	const unsigned char *at = static_cast<const unsigned char *>(bytes);
	while (length > 0 && !walk->failed) {
		if (!walk->gathering) {
			if (walk->at < walk->next) {
				size_t skipped = (size_t)std::min<uint64_t>(walk->next - walk->at, length);
				walk->at += skipped;
				at += skipped;
				length -= skipped;
				continue;
			}
			while (walk->depth > 0 && walk->open[walk->depth - 1].end == walk->at && !walk->failed)
				shapeClose(walk);
			if (walk->failed)
				break;
			if (walk->ended)
				return shapeFail(walk, walk->at, "bytes follow the end of the database");
			uint64_t room = walk->depth ? walk->open[walk->depth - 1].end - walk->at : UINT64_MAX;
			if (room < 12) {
				const char *parent = shapeKinds[walk->open[walk->depth - 1].kind].what;
				return shapeFail(walk, walk->at,
						 std::string("a chunk is cut short by the end of ") + parent);
			}
			/* a header within this piece is read where it is */
			if (length >= IpodShapeWalk::headerBytes && shapeRecordInTrack(walk, at))
				continue;
			if (length >= IpodShapeWalk::headerBytes) {
				walk->gathering = true;
				shapeTake(walk, at, IpodShapeWalk::headerBytes);
				if (!walk->gathering)
					continue;
			}
			walk->gathering = true;
			walk->have = 0;
			walk->want = 12;
		}
		size_t taken = std::min(walk->want - walk->have, length);
		memcpy(walk->header + walk->have, at, taken);
		walk->have += taken;
		walk->at += taken;
		at += taken;
		length -= taken;
		if (walk->have == walk->want)
			shapeTake(walk, walk->header, walk->have);
	}
}

bool ipodShapeEnd(IpodShapeWalk *walk, IpodDatabaseShape *shape)
{
	/* the chunks that end with the file */
	while (!walk->failed && !walk->gathering && walk->at == walk->next && walk->depth > 0 &&
	       walk->open[walk->depth - 1].end == walk->at)
		shapeClose(walk);
	if (!walk->failed && walk->at == 0)
		shapeFail(walk, 0, "it is empty");
	else if (!walk->failed && (!walk->ended || walk->gathering || walk->at < walk->next))
		shapeFail(walk, walk->at, "it ends inside a chunk (cut short)");
	else if (!walk->failed && walk->at != walk->total)
		shapeFail(walk, walk->at, "its header gives it " + std::to_string(walk->total) + " bytes");
	else if (!walk->failed && !walk->sawTracks)
		shapeFail(walk, walk->at, "it has no track list");
	else if (!walk->failed && !walk->sawPlaylists2 && !walk->sawPlaylists3)
		shapeFail(walk, walk->at, "it has no playlist list");
	*shape = std::move(walk->shape);
	if (walk->failed) {
		shape->whole = false;
		shape->tracks = 0;
		shape->playlists.clear();
		return false;
	}
	shape->playlists = std::move(walk->sawPlaylists3 ? walk->playlists3 : walk->playlists2);
	shape->whole = true;
	return true;
}
