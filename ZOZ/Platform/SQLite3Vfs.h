// The SQLite VFS of the access layer: SQLite's default VFS with the file
// layer's test hooks and one durability step of its own around it.
//
// Every database the access layer opens goes through it. Its file
// operations are the default VFS's, plus:
//   - the first sync of a file this VFS created also syncs the directory
//     that holds it, so that a new database file's name (which SQLite never
//     syncs itself) is durable before anything relies on it;
//   - while the crash simulator tracks (CLmCrashSimulator), writes,
//     truncations, syncs, removals and directory syncs are recorded like
//     those of CLmFile, so that one simulated power loss applies to the
//     journal files and to the database, its write-ahead log and its
//     rollback journal alike (the -shm file is left out: SQLite rebuilds it);
//   - a write that meets a full file system (ENOSPC, real or injected)
//     gives up a space reserve on that file system (CLmSpaceReserve) and is
//     tried once more;
//   - faults armed in CLmFaultInjector for database files fail the open,
//     read, write, short write, truncate, sync and delete of a database
//     file, as SQLite's I/O errors (SQLITE_FULL for ENOSPC).
#pragma once

// The name the VFS is registered under.
extern const char* const kSQLite3VfsName;

// Registers the VFS once per process (not as the default one); later calls
// do nothing. False when SQLite has no default VFS to wrap.
bool RegisterSQLite3Vfs();
