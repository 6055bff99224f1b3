// rpstore repair: fixes what can be fixed in a damaged VM store without
// guessing, and says what it could not fix.
//
//   1. The database's indexes are rebuilt from its tables (REINDEX) when
//      SQLite's integrity check finds damage in indexes only: an index holds
//      nothing its table does not. Damage to a table's own pages is left
//      alone (which rows were lost cannot be known from the database).
//   2. Entries of the level folders that are not journal files (stray files,
//      FIFOs or directories under a journal file's name) are moved out, into
//      the VM directory's "Unrecognised" folder, where nothing reads them.
//   3. The VM store is opened for writing: the open's own checks run, and
//      what no committed RP vouches for (the writes of an active RP after its
//      last checkpoint, an RP whose cut was interrupted) is dropped. An open
//      that refuses the store is reported with its reason; its data is left
//      as it is.
//
// Before anything is changed the database files are copied beside
// themselves ("VmRpStore.Db.before-repair"), and the VM's writer lock is
// held, so that no replication service writes meanwhile.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "tools/Commands.h"
#include "tools/Format.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace fs = std::filesystem;

namespace {

const char* const kDatabase = "VmRpStore.Db";
const char* const kUnrecognised = "Unrecognised";

// The integrity check's messages, up to 100.
bool IntegrityCheck(sqlite3* db, std::vector<std::string>* pProblems, std::string* pError)
{
    pProblems->clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(100)", -1, &statement, nullptr) != SQLITE_OK) {
        *pError = sqlite3_errmsg(db);
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        const std::string line = text ? reinterpret_cast<const char*>(text) : "";
        if (line != "ok")
            pProblems->push_back(line);
    }
    if (rc != SQLITE_DONE)
        *pError = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// Whether each problem is about an index only: a row missing from an index,
// an index with entries its table does not have, or a duplicate in one.
bool OnlyIndexes(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems) {
        const bool index = (problem.rfind("row ", 0) == 0 && problem.find(" missing from index ") != std::string::npos) ||
                           problem.rfind("wrong # of entries in index ", 0) == 0 ||
                           problem.rfind("non-unique entry in index ", 0) == 0;
        if (!index)
            return false;
    }
    return true;
}

// Copies the database and its log beside themselves: what repair changes
// can be put back.
bool BackUp(const fs::path& vmDir, std::vector<std::string>* pCopies, std::string* pError)
{
    for (const char* suffix : {"", "-wal"}) {
        const fs::path from = vmDir / (std::string(kDatabase) + suffix);
        std::error_code ec;
        if (!fs::exists(from, ec))
            continue;
        const fs::path to = vmDir / (std::string(kDatabase) + ".before-repair" + suffix);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *pError = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
            return false;
        }
        pCopies->push_back(to.string());
    }
    return true;
}

}  // namespace

int RunRepair(const SVmOptions& options)
{
    nlohmann::json out = {{"vm", options.Vm}, {"fixed", nlohmann::json::array()}, {"left", nlohmann::json::array()}};
    auto fixed = [&](const std::string& what) {
        out["fixed"].push_back(what);
        if (!options.Json)
            std::printf("fixed: %s\n", what.c_str());
    };
    auto left = [&](const std::string& what) {
        out["left"].push_back(what);
        if (!options.Json)
            std::printf("not fixed: %s\n", what.c_str());
    };

    const fs::path vmDir = fs::path(options.Store) / options.Vm;
    std::error_code ec;
    if (!fs::is_directory(vmDir, ec))
        ThrowFailure("--vm: no VM '" + options.Vm + "' in the store at " + options.Store);

    {
        // The service's writer lock, for the changes below; the library
        // takes it again for the open at the end.
        CLmFileLock lock;
        bool busy = false;
        int64_t holder = 0;
        CLmError locked = lock.TryLock(CVmRpStore::GetLockPath(vmDir.string()), &busy, &holder);
        if (busy)
            ThrowInUse("--vm: VM '" + options.Vm + "' is in use by another process (process " +
                       std::to_string(holder) + "): nothing was changed; repair works once that process lets it go");
        if (locked.IsError())
            ThrowFailure("--vm: cannot take the lock of VM '" + options.Vm + "': " + locked.AsString());

        // 1. The database.
        const fs::path dbPath = vmDir / kDatabase;
        if (!fs::exists(dbPath, ec)) {
            left("the VM has no database (" + dbPath.string() + "); nothing can be read without it");
        } else {
            sqlite3* db = nullptr;
            const int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
            std::string error;
            std::vector<std::string> problems;
            if (rc != SQLITE_OK) {
                left("the database cannot be opened: " + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
            } else if (!IntegrityCheck(db, &problems, &error)) {
                left("the database's integrity check cannot run: " + error);
            } else if (!problems.empty()) {
                std::vector<std::string> copies;
                const size_t found = problems.size();
                if (!OnlyIndexes(problems)) {
                    left("the database's tables are damaged (" + problems.front() +
                         (problems.size() > 1 ? ", and " + std::to_string(problems.size() - 1) + " more" : "") +
                         "): which rows were lost cannot be known from the database itself; restore it from a copy");
                } else if (!BackUp(vmDir, &copies, &error)) {
                    left("the database's indexes are damaged, but " + error);
                } else if (sqlite3_exec(db, "REINDEX", nullptr, nullptr, nullptr) != SQLITE_OK) {
                    left("rebuilding the database's indexes failed: " + std::string(sqlite3_errmsg(db)) +
                         " (a copy of the database as it was: " + copies.front() + ")");
                } else if (!IntegrityCheck(db, &problems, &error) || !problems.empty()) {
                    left("the database's indexes were rebuilt, and its integrity check still finds: " +
                         (problems.empty() ? error : problems.front()) + " (a copy of the database as it was: " +
                         copies.front() + ")");
                } else {
                    fixed("the database's indexes were rebuilt from its tables (" + std::to_string(found) +
                          (found == 100 ? " or more" : "") + " problems before; a copy of the database as it was: " +
                          copies.front() + ")");
                }
            }
            sqlite3_close(db);
        }

        // 2. The level folders.
        for (fs::directory_iterator level(vmDir, ec), end; !ec && level != end; level.increment(ec)) {
            const std::string name = level->path().filename().string();
            if (name.rfind("Level_", 0) != 0 || !level->is_directory(ec))
                continue;
            for (fs::directory_iterator entry(level->path(), ec), last; !ec && entry != last; entry.increment(ec)) {
                const std::string file = entry->path().filename().string();
                uint64_t id = 0;
                const bool journalName = file.rfind("Journal.", 0) == 0 && ParseUnsigned(file.substr(8), &id) &&
                                         id != 0 && std::to_string(id) == file.substr(8);
                std::error_code kind;
                if (journalName && entry->is_regular_file(kind))
                    continue;
                const fs::path aside = vmDir / kUnrecognised / name;
                std::error_code moved;
                fs::create_directories(aside, moved);
                if (!moved)
                    fs::rename(entry->path(), aside / file, moved);
                if (moved)
                    left("cannot move " + entry->path().string() + " out of the level folder: " + moved.message());
                else
                    fixed(name + "/" + file + " is no journal file: moved to " + (aside / file).string());
            }
        }
    }

    // 3. The open for writing, with its own checks.
    {
        CSession session(options.Store, false, options.CacheMiB << 20);
        try {
            boost::shared_ptr<CVmRpStore> vm = session.OpenVm(options.Vm, false);
            const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
            session.CloseVm(vm);
            if (!options.Json)
                std::printf("opened for writing: its checks passed, %zu RPs\n", rps.size());
            out["rps"] = rps.size();
        } catch (const CToolError& error) {
            left(std::string("the VM does not open for writing: ") + error.what() +
                 " (repair does not rebuild the database's records from the journal; the journal was not changed)");
        }
    }

    const bool clean = out["left"].empty();
    out["ok"] = clean;
    if (options.Json)
        std::printf("%s\n", out.dump(2).c_str());
    else
        std::printf("VM %s: %zu fixed, %zu not fixed%s\n", options.Vm.c_str(), out["fixed"].size(),
                    out["left"].size(), clean ? "; run 'rpstore verify' to check every RP" : "");
    return clean ? 0 : kExitFailure;
}

}  // namespace rpstool
