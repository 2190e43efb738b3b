/*
 * What the iPod shows of a file: the tags beyond title and artist, the
 * kind of track it files it under, Sound Check, and the cover, embedded
 * or beside the file. Tags are written with TagLib onto mp3s made with
 * lame, and read back through libgpod.
 */
#include "ipod_fixture.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <glib-object.h>
#include <sys/stat.h>

#include <functional>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/podcastframe.h>
#include <taglib/textidentificationframe.h>

// Writes ID3v2 tags and covers into generated mp3s, runs mediadrop on their folder against a
// simulated iPod, and compares what libgpod then reads back. The add helpers each build one frame;
// makeTagged calls them through a callback, between making the mp3 and saving its tag. It sets the
// title to the file name, the same string the tests later hand to withTrack, so the two must
// agree. Each test works in its own ScratchFolder and shares no state with the others.
static void addText(TagLib::ID3v2::Tag *tag, const char *id, const char *text)
{
	auto *frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
	frame->setText(TagLib::String(text, TagLib::String::UTF8));
	// The tag takes ownership of the frame and frees it, so nothing here deletes it.
	tag->addFrame(frame);
}

// The description is the key of a user text frame, so one tag can hold track gain and album gain
// side by side. Both strings are converted as Latin-1, TagLib's default; keep them to ASCII.
static void addUserText(TagLib::ID3v2::Tag *tag, const char *description, const char *text)
{
	auto *frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
	frame->setDescription(description);
	frame->setText(text);
	tag->addFrame(frame);
}

// The description tells one comment from another: "iTunNORM" marks the Sound Check values, which
// are stored as an ordinary comment.
static void addComment(TagLib::ID3v2::Tag *tag, const char *description, const char *text)
{
	auto *frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::Latin1);
	frame->setLanguage("eng");
	frame->setDescription(description);
	frame->setText(text);
	tag->addFrame(frame);
}

static void addPicture(TagLib::ID3v2::Tag *tag, const std::string &image,
		       TagLib::ID3v2::AttachedPictureFrame::Type type)
{
	auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
	// The type stays image/png whatever the bytes are. BadCoverCostsItsTrackOnlyTheCover passes
	// JPEG data through here and still expects Large.mp3 to show its cover.
	frame->setMimeType("image/png");
	frame->setType(type);
	// The length is passed explicitly because image data holds zero bytes, at which a plain C
	// string would end.
	frame->setPicture(TagLib::ByteVector(image.data(), (unsigned int)image.size()));
	tag->addFrame(frame);
}

/* An mp3 made with lame whose ID3v2 tag the test then writes. */
static void makeTagged(const std::string &path, unsigned seed,
		       const std::function<void(TagLib::ID3v2::Tag *)> &tagging)
{
	makeMp3(path, seed);
	TagLib::MPEG::File file(path.c_str());
	ASSERT_TRUE(file.isValid()) << path;
	// With true, TagLib creates the ID3v2 tag if the mp3 has none, so the pointer can be used
	// without a check.
	TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
	// For ".../music/iTunNORM.mp3" the title becomes "iTunNORM.mp3". A path without a slash is
	// used whole, since npos + 1 is 0.
	tag->setTitle(TagLib::String(path.substr(path.rfind('/') + 1), TagLib::String::UTF8));
	tagging(tag);
	ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2)) << path;
}

static std::string text(const gchar *value)
{
	// An unset libgpod string is null, from which std::string must not be built; it compares as
	// "".
	return value ? value : "";
}

// The name serves as file name, as title and as trace in a failure, so it must be unique in the
// table and hold no slash.
struct TagCase {
	const char *name;
	std::function<void(TagLib::ID3v2::Tag *)> tagging;
	std::function<void(Itdb_Track *)> expect;
};

TEST(IpodTags, EachTagArrivesInItsField)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	const TagCase cases[] = {
		{"album artist and sorting",
		 [](TagLib::ID3v2::Tag *tag) {
			 addText(tag, "TPE2", "The Band");
			 addText(tag, "TSOT", "Song, A");
			 addText(tag, "TSOP", "Singer, The");
			 addText(tag, "TSOA", "Album, An");
			 addText(tag, "TSO2", "Band, The");
			 addText(tag, "TSOC", "Writer, The");
		 },
		 [](Itdb_Track *t) {
			 EXPECT_EQ(text(t->albumartist), "The Band");
			 EXPECT_EQ(text(t->sort_title), "Song, A");
			 EXPECT_EQ(text(t->sort_artist), "Singer, The");
			 EXPECT_EQ(text(t->sort_album), "Album, An");
			 EXPECT_EQ(text(t->sort_albumartist), "Band, The");
			 EXPECT_EQ(text(t->sort_composer), "Writer, The");
			 // This case sets no TCMP, genre, podcast frame or gain, so these three lines pin the
			 // defaults: no compilation, plain audio, no Sound Check value.
			 EXPECT_EQ(t->compilation, 0);
			 EXPECT_EQ(t->mediatype, (guint32)ITDB_MEDIATYPE_AUDIO);
			 EXPECT_EQ(t->soundcheck, 0u);
		 }},
		{"compilation, tempo and counts",
		 [](TagLib::ID3v2::Tag *tag) {
			 addText(tag, "TCMP", "1");
			 addText(tag, "TBPM", "128");
			 addText(tag, "TRCK", "3/12");
			 addText(tag, "TPOS", "2/3");
		 },
		 [](Itdb_Track *t) {
			 /* lame's delay of 576 samples and a decoder's 529; half a second of music */
			 EXPECT_EQ(t->gapless_track_flag, 1);
			 EXPECT_EQ(t->pregap, 1105u);
			 EXPECT_EQ(t->samplecount, 22050u);
			 // The three parts must fill whole MPEG-1 Layer III frames of 1152 samples. 1105 +
			 // 22050 is 23155, so 21 frames (24192 samples) would leave a postgap of 1037.
			 EXPECT_EQ((t->pregap + t->samplecount + t->postgap) % 1152, 0u);
			 EXPECT_GT(t->gapless_data, 0u);
			 EXPECT_LT(t->gapless_data, t->size);
			 EXPECT_EQ(t->compilation, 1);
			 EXPECT_EQ(t->BPM, 128);
			 // "3/12" and "2/3" are each split at the slash into a number and a total.
			 EXPECT_EQ(t->track_nr, 3);
			 EXPECT_EQ(t->tracks, 12);
			 EXPECT_EQ(t->cd_nr, 2);
			 EXPECT_EQ(t->cds, 3);
		 }},
		/* iTunes' own measure wins over ReplayGain */
		{"iTunNORM",
		 [](TagLib::ID3v2::Tag *tag) {
			 // The first two hex values are 1000 and 4000, and the larger is expected. The gain
			 // added below would give 3981 instead, so the result shows which source was used.
			 addComment(tag, "iTunNORM",
				    " 000003E8 00000FA0 00000000 00000000 00000000 00000000 "
				    "00000000 00000000 00000000 00000000");
			 addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "-6.00 dB");
		 },
		 [](Itdb_Track *t) { EXPECT_EQ(t->soundcheck, 4000u); }},
		/* 1000 * 10^(6/10) */
		{"track gain",
		 [](TagLib::ID3v2::Tag *tag) {
			 // Track gain is preferred when both are there. The album gain alone, in the next
			 // case, gives 1000 * 10^(-3/10), cut to 501.
			 addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "-6.00 dB");
			 addUserText(tag, "REPLAYGAIN_ALBUM_GAIN", "+3.00 dB");
		 },
		 [](Itdb_Track *t) { EXPECT_EQ(t->soundcheck, 3981u); }},
		{"album gain",
		 [](TagLib::ID3v2::Tag *tag) { addUserText(tag, "REPLAYGAIN_ALBUM_GAIN", "+3.00 dB"); },
		 [](Itdb_Track *t) { EXPECT_EQ(t->soundcheck, 501u); }},
		{"a gain that is no number", [](TagLib::ID3v2::Tag *tag) {
			 // An unreadable gain counts as none: the value stays 0, and the run must still print
			 // no error.
			 addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "loud");
		 },
		 [](Itdb_Track *t) { EXPECT_EQ(t->soundcheck, 0u); }},
		{"audiobook by its genre",
		 [](TagLib::ID3v2::Tag *tag) { tag->setGenre("Audiobook"); },
		 [](Itdb_Track *t) {
			 EXPECT_EQ(t->mediatype, (guint32)ITDB_MEDIATYPE_AUDIOBOOK);
			 EXPECT_EQ(t->remember_playback_position, 1);
			 EXPECT_EQ(t->skip_when_shuffling, 1);
		 }},
		{"podcast by its flag",
		 [](TagLib::ID3v2::Tag *tag) { tag->addFrame(new TagLib::ID3v2::PodcastFrame); },
		 [](Itdb_Track *t) {
			 // The podcast frame carries no text; its presence alone makes the track a podcast.
			 EXPECT_EQ(t->mediatype, (guint32)ITDB_MEDIATYPE_PODCAST);
			 EXPECT_EQ(t->remember_playback_position, 1);
			 EXPECT_EQ(t->mark_unplayed, 2);
		 }},
	};
	// Each file gets a seed of its own, so that no two cases are made from the same input.
	int seed = 40;
	for (const TagCase &c : cases)
		makeTagged(scratch.path("music/") + c.name + ".mp3", (unsigned)seed++, c.tagging);
	// One run imports all cases together, so a message about any of them fails the check on err.
	RunResult run = runMediadrop(scratch.path("music"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	for (const TagCase &c : cases) {
		// The expect callbacks do not know their case, so the trace adds its name to their
		// failures.
		SCOPED_TRACE(c.name);
		withTrack(ipod, std::string(c.name) + ".mp3",
			  [&](Itdb_iTunesDB *, Itdb_Track *track) { c.expect(track); });
	}
}

/* The size of the largest picture libgpod made of the track's cover, 0 for none. */
static int coverWidth(Itdb_Track *track)
{
	if (!itdb_track_has_thumbnails(track))
		return 0;
	// Passing -1 for both sides asks libgpod for the largest picture it holds, unscaled. The
	// caller owns the returned reference and drops it below.
	gpointer pixbuf = itdb_track_get_thumbnail(track, -1, -1);
	if (!pixbuf)
		return 0;
	int width = 0, height = 0;
	g_object_get(pixbuf, "width", &width, "height", &height, nullptr);
	g_object_unref(pixbuf);
	// A picture that is not square gives -1, which matches no expected width, so a distorted cover
	// fails as well.
	return width == height ? width : -1;
}

TEST(IpodArtwork, EmbeddedAndFolderCoversBecomeTheModelsPictures)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	makeTagged(scratch.path("embedded/Embedded.mp3"), 50, [&](TagLib::ID3v2::Tag *tag) {
		addPicture(tag, redPng, TagLib::ID3v2::AttachedPictureFrame::FrontCover);
	});
	// Bare.mp3 lies beside a track with an embedded cover and has none itself; its width of 0
	// below shows that a cover is not passed on to its neighbour.
	makeTagged(scratch.path("embedded/Bare.mp3"), 51, [](TagLib::ID3v2::Tag *) {});
	makeTagged(scratch.path("folder/Beside.mp3"), 52, [](TagLib::ID3v2::Tag *) {});
	// The name is in mixed case and must still be found. The broken front.png next to it must not
	// cost the track its good cover.
	writeFile(scratch.path("folder/Cover.PNG"), redPng);
	writeFile(scratch.path("folder/front.png"), "not an image");
	for (const char *folder : {"embedded", "folder"})
		ASSERT_EQ(runMediadrop(scratch.path(folder), ipod).status, 0);

	/* the video shows covers at 100 and 200 pixels */
	withTrack(ipod, "Embedded.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 200); });
	withTrack(ipod, "Beside.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 200); });
	withTrack(ipod, "Bare.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 0); });

	/* added again, a duplicate keeps the picture it has */
	ASSERT_EQ(runMediadrop(scratch.path("embedded"), ipod).status, 0);
	withTrack(ipod, "Embedded.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 200); });
}

/*
 * A cover that is no image, declares more pixels than any cover has, or is
 * cut short costs its track the cover and nothing more; a picture is
 * drawn anew at the largest size an iPod shows.
 */
TEST(IpodArtwork, BadCoverCostsItsTrackOnlyTheCover)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	// One JPEG serves two cases: whole, it is scaled from 1000 down to 200; cut to half its bytes,
	// it must give no cover. NotAnImage.mp3 begins with the JPEG start bytes, so a look at the
	// signature alone would accept it. Declared.mp3 claims 30000 x 30000, which is 900 million
	// pixels.
	std::string jpeg = makeImage("jpeg", 1000, 1000);
	struct Case {
		const char *title;
		std::string image;
		int width; /* of the largest picture libgpod made of it */
	} cases[] = {
		{"Large.mp3", jpeg, 200},
		{"NotAnImage.mp3", "\xFF\xD8\xFF" + std::string(500, 'x'), 0},
		{"Declared.mp3", declaredPng(30000, 30000), 0},
		{"CutShort.mp3", jpeg.substr(0, jpeg.size() / 2), 0},
	};
	unsigned seed = 70;
	for (const Case &c : cases)
		makeTagged(scratch.path("music/") + c.title, seed++, [&](TagLib::ID3v2::Tag *tag) {
			addPicture(tag, c.image, TagLib::ID3v2::AttachedPictureFrame::FrontCover);
		});
	makeTagged(scratch.path("folder/Beside.mp3"), seed++, [](TagLib::ID3v2::Tag *) {});
	// The same oversized claim arrives by the other route, as a file beside the track instead of a
	// frame in its tag.
	writeFile(scratch.path("folder/cover.png"), declaredPng(30000, 30000));
	RunResult run = runMediadrop(scratch.path("music"), ipod);
	EXPECT_EQ(run.status, 0);
	// Bad covers are dropped silently: the run succeeds and prints no error.
	EXPECT_EQ(run.err, "");
	/* the folder's picture is no file to add, and says so; its track lands */
	ASSERT_EQ(runMediadrop(scratch.path("folder"), ipod).status, 0);
	for (const Case &c : cases)
		withTrack(ipod, c.title, [&](Itdb_iTunesDB *, Itdb_Track *track) {
			EXPECT_EQ(coverWidth(track), c.width) << c.title;
		});
	withTrack(ipod, "Beside.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 0); });
}

TEST(IpodArtwork, ModelWithoutArtworkGetsNoneAndNoError)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	GError *error = nullptr;
	/* a shuffle of the second generation shows no pictures */
	ASSERT_TRUE(itdb_init_ipod(ipod.c_str(), "MA546", "shuffle", &error))
		<< (error ? error->message : "");
	makeTagged(scratch.path("music/Embedded.mp3"), 60, [&](TagLib::ID3v2::Tag *tag) {
		addPicture(tag, redPng, TagLib::ID3v2::AttachedPictureFrame::FrontCover);
	});
	RunResult run = runMediadrop(scratch.path("music"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	withTrack(ipod, "Embedded.mp3",
		  [](Itdb_iTunesDB *, Itdb_Track *track) { EXPECT_EQ(coverWidth(track), 0); });
	// A width of 0 only tells what the database says; this also checks that no picture files were
	// left on the iPod.
	EXPECT_TRUE(filesBelow(ipod + "/iPod_Control/Artwork").empty());
}
