/*
 * The journal of what a run puts on the iPod before a database names it,
 * and the undoing of what a killed run left. The session keeps it; the
 * copy enters each file before it is made.
 */
#ifndef MEDIADROP_IPOD_JOURNAL_H
#define MEDIADROP_IPOD_JOURNAL_H

#include <mutex>
#include <string>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

struct IpodJournal {
	std::string path;
	std::string mountpoint;
	int fd = -1; /* open for appending once something is entered */
	std::mutex lock; /* for fd and each entry */
};

/* The journal of the iPod at mountpoint, in its iTunes folder; nothing is opened yet. */
void ipodJournalInit(IpodJournal *journal, const std::string &mountpoint, const std::string &itunesFolder);
/* Enters a copy before its file is made; gives 0 or the errno. */
int ipodJournalCopy(IpodJournal *journal, const std::string &file);
/* The name of a copy turned out to be another's file, which must stay. */
void ipodJournalTaken(IpodJournal *journal, const std::string &file);
/* Enters the database write, before libgpod makes its temporary files. */
int ipodJournalWrite(IpodJournal *journal);
/*
 * Enters, durably, that libgpod's finished database at temporary is about
 * to replace the database, the old one going aside as its .previous;
 * gives 0 or the errno.
 */
int ipodJournalReplacing(IpodJournal *journal, const std::string &temporary);
/*
 * Under the lock, before the database is read: a run stopped between the
 * two renames of a replacement left no database at databasePath; the
 * journal says which file was to be put in place, else the previous one
 * goes back.
 */
void ipodJournalFinishReplace(IpodJournal *journal, const std::string &databasePath);
/*
 * Under the lock: undoes what the journal holds, the copies no track of
 * onIpod (the database on the iPod) names and the temporary files of an
 * interrupted write; then the journal goes, unless something stayed.
 */
void ipodJournalRecover(IpodJournal *journal, Itdb_iTunesDB *onIpod);
/* Whether this run has entered anything since the journal last went. */
bool ipodJournalInUse(IpodJournal *journal);
/* Everything entered is named or removed: the journal goes. */
bool ipodJournalEnd(IpodJournal *journal);

#endif
