// Named crash points: test-only places in the middle of durable steps (a
// journal roll, a flush, an RP commit, a merge, a deletion, a truncation, a
// database commit) where an armed point ends the process with _exit, as a
// crash there would, without running destructors or flushing anything.
//
// KX_CRASH_POINT(KXCP_...) costs one relaxed atomic load while nothing is
// armed, and compiles to nothing unless the library is built with
// RPSTORE_CRASH_POINTS (the CMake option of that name: on for debug and
// sanitizer builds, off for release builds).
//
// A point is armed by the environment variable RPSTORE_CRASH_POINT
// ("name" or "name:hit", read once when the library is loaded) or by
// CKxCrashPoint::Arm. At most one point is armed at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Every point, with its name. The names are what tests and the environment
// variable use; the list is the one place that knows them all.
#define KX_CRASH_POINT_LIST(X)                                                                  \
    X(KXCP_JOURNAL_ROLL_AFTER_END_MARKER, "journal.roll.after-end-marker")                      \
    X(KXCP_JOURNAL_ROLL_AFTER_NEW_FILE, "journal.roll.after-new-file")                          \
    X(KXCP_JOURNAL_CREATE_FILE_AFTER_HEADER, "journal.create-file.after-header")                \
    X(KXCP_JOURNAL_FLUSH_FILE_BEFORE_SYNC, "journal.flush-file.before-sync")                    \
    X(KXCP_JOURNAL_FLUSH_FILE_AFTER_SYNC, "journal.flush-file.after-sync")                      \
    X(KXCP_JOURNAL_FLUSH_AFTER_START, "journal.flush.after-start")                              \
    X(KXCP_JOURNAL_FLUSH_AFTER_WAIT, "journal.flush.after-wait")                                \
    X(KXCP_JOURNAL_TRUNCATE_LEFT_BETWEEN_DELETIONS, "journal.truncate-left.between-deletions")  \
    X(KXCP_JOURNAL_TRUNCATE_LEFT_AFTER_NEW_FILE, "journal.truncate-left.after-new-file")        \
    X(KXCP_JOURNAL_TRUNCATE_RIGHT_BETWEEN_DELETIONS, "journal.truncate-right.between-deletions") \
    X(KXCP_JOURNAL_TRUNCATE_RIGHT_BEFORE_CUT, "journal.truncate-right.before-cut")              \
    X(KXCP_DB_COMMIT_BEFORE, "db.commit.before")                                                \
    X(KXCP_DB_COMMIT_AFTER, "db.commit.after")                                                  \
    X(KXCP_RP_CREATE_AFTER_BEGIN_MARKER, "rp.create.after-begin-marker")                        \
    X(KXCP_RP_SAVE_AFTER_APPEND, "rp.save.after-append")                                        \
    X(KXCP_RP_CUT_AFTER_SAVES, "rp.cut.after-saves")                                            \
    X(KXCP_RP_CUT_AFTER_END_MARKER, "rp.cut.after-end-marker")                                  \
    X(KXCP_RP_CUT_AFTER_FLUSH, "rp.cut.after-flush")                                            \
    X(KXCP_RP_CUT_AFTER_RECORD, "rp.cut.after-record")                                          \
    X(KXCP_RP_CHECKPOINT_AFTER_END_MARKER, "rp.checkpoint.after-end-marker")                    \
    X(KXCP_RP_CHECKPOINT_AFTER_FLUSH, "rp.checkpoint.after-flush")                              \
    X(KXCP_RP_CHECKPOINT_AFTER_RECORD, "rp.checkpoint.after-record")                            \
    X(KXCP_RP_DELETE_AFTER_RECORDS, "rp.delete.after-records")                                  \
    X(KXCP_RP_DELETE_AFTER_JOURNAL_CUT, "rp.delete.after-journal-cut")                          \
    X(KXCP_MERGE_AFTER_SOURCES_COPIED, "merge.after-sources-copied")                            \
    X(KXCP_MERGE_AFTER_END_MARKER, "merge.after-end-marker")                                    \
    X(KXCP_MERGE_AFTER_COMMIT, "merge.after-commit")                                            \
    X(KXCP_MERGE_BETWEEN_SOURCE_DELETIONS, "merge.between-source-deletions")                    \
    X(KXCP_MERGE_RANGE_AFTER_MOVE_UP, "merge-range.after-move-up")                              \
    X(KXCP_MERGE_RANGE_AFTER_SOURCES_MERGED, "merge-range.after-sources-merged")                \
    X(KXCP_MERGE_RANGE_AFTER_COMMIT, "merge-range.after-commit")                                \
    X(KXCP_MERGE_RANGE_BETWEEN_SOURCE_DELETIONS, "merge-range.between-source-deletions")        \
    X(KXCP_DELETE_AFTER_CHAIN_END_SAVED, "delete.after-chain-end-saved")                        \
    X(KXCP_SNAP_BETWEEN_DELETIONS, "snap.between-deletions")                                    \
    X(KXCP_PRUNE_BETWEEN_DELETIONS, "prune.between-deletions")                                  \
    X(KXCP_OPEN_BEFORE_JOURNAL_CUTS, "open.before-journal-cuts")

enum KxCrashPointId {
#define KX_CRASH_POINT_ENUM(id, name) id,
    KX_CRASH_POINT_LIST(KX_CRASH_POINT_ENUM)
#undef KX_CRASH_POINT_ENUM
    KXCP_COUNT
};

class CKxCrashPoint {
public:
    // The exit code of a process that an armed point ended.
    static const int EXIT_CODE = 86;

    // True when the library was built with crash points; without them Arm
    // refuses and no point is ever reached.
    static bool Compiled();
    // Every point's name, in the order of the ids.
    static std::vector<std::string> Names();
    static const char* Name(KxCrashPointId id);
    // The id of the named point; false when no point has that name.
    static bool Find(const std::string& name, KxCrashPointId* pId);

    // Arms the point: its `hit`-th pass (1 = the next) from now on ends the
    // process with EXIT_CODE. Replaces whatever was armed; resets the pass
    // count. False when crash points are not compiled in or hit is 0.
    static bool Arm(KxCrashPointId id, uint32_t hit = 1);
    // Parses "name" or "name:hit" and arms that point; false when the text
    // names no point.
    static bool Arm(const std::string& setting);
    static void Disarm();
    // How often the armed point was passed since it was armed.
    static uint32_t Passes();
    // A function the armed point calls, on the thread that reached it, just
    // before it ends the process (a test simulating a power loss there);
    // nullptr for none.
    typedef void (*BeforeExitFn)();
    static void SetBeforeExit(BeforeExitFn fn);

    // Called by KX_CRASH_POINT when the point is the armed one: counts the
    // pass and ends the process at the armed hit.
    static void Reached(KxCrashPointId id);

    // The armed point's id + 1, or 0: the one load a disarmed point costs.
    static std::atomic<int> s_Armed;
};

#ifdef RPSTORE_CRASH_POINTS
#define KX_CRASH_POINT(id)                                                         \
    do {                                                                           \
        const KxCrashPointId kxCrashPointId = (id);                                \
        const int kxCrashPointArmed = static_cast<int>(kxCrashPointId) + 1;        \
        if (CKxCrashPoint::s_Armed.load(std::memory_order_relaxed) == kxCrashPointArmed) \
            CKxCrashPoint::Reached(kxCrashPointId);                                \
    } while (false)
#else
#define KX_CRASH_POINT(id) \
    do {                   \
    } while (false)
#endif
