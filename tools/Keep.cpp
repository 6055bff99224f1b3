// rpstore keep: retention policies for image histories. A policy names the
// RPs to keep (the newest N, the newest of each of the last H hours, D days,
// W weeks, M months that hold RPs, those within a duration of the newest
// RP); every other RP is folded, with the library's range merge, into the
// next kept RP after it, and the RPs before the oldest kept one into that
// one. So each kept RP reads exactly as it did, and the folded RPs' journal
// space is given back. prune, snaps and merge delete or merge away older
// data, which suits a replication service (its replica holds the base the
// changes apply to), not a history of images that has no base.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZOZ/RpStore/Status.h"
#include "tools/Commands.h"
#include "tools/Format.h"
#include "tools/Os.h"
#include "tools/Progress.h"
#include "tools/Retention.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace {

// The period an RP's time falls in, for one kind of bucket; times are UTC.
int64_t HourOf(uint64_t time)
{
    return static_cast<int64_t>(time / 3600);
}

int64_t DayOf(uint64_t time)
{
    return static_cast<int64_t>(time / 86400);
}

// Weeks begin on Mondays; 1970-01-01 was a Thursday.
int64_t WeekOf(uint64_t time)
{
    return (DayOf(time) + 3) / 7;
}

// Year and month as the ISO form of the time spells them ("2024-05-...").
int64_t MonthOf(uint64_t time)
{
    const std::string iso = IsoTime(static_cast<int64_t>(time));
    const size_t dash = iso.find('-', 1);
    return std::stoll(iso.substr(0, dash)) * 12 + std::stoll(iso.substr(dash + 1, 2));
}

// One kind of period: how many more periods it keeps, and the period of
// the RP it kept last.
struct SBucket {
    const char* Name;
    uint64_t Count;
    int64_t (*Period)(uint64_t);
    bool HasLast = false;
    int64_t Last = 0;
};

struct SPlan {
    // Per RP, oldest first: the reasons it is kept (empty: folded), and
    // the kept RP it is folded into.
    std::vector<std::vector<std::string>> Reasons;
    std::vector<uint64_t> Into;
    size_t Kept = 0;
};

SPlan MakePlan(const std::vector<CVmRpStore::RP>& rps, const SKeepOptions& options)
{
    SPlan plan;
    plan.Reasons.resize(rps.size());
    plan.Into.resize(rps.size(), 0);
    if (rps.empty())
        return plan;
    // Newest first, as each bucket keeps the newest RP of its period.
    SBucket buckets[] = {{"hourly", options.Hourly, &HourOf},
                         {"daily", options.Daily, &DayOf},
                         {"weekly", options.Weekly, &WeekOf},
                         {"monthly", options.Monthly, &MonthOf}};
    const uint64_t newestTime = rps.back().Time;
    for (size_t n = 0; n < rps.size(); ++n) {
        const size_t i = rps.size() - 1 - n;
        const CVmRpStore::RP& rp = rps[i];
        if (n < options.Last)
            plan.Reasons[i].push_back("last");
        if (options.Within != 0 && rp.Time + options.Within >= newestTime)
            plan.Reasons[i].push_back("within");
        for (SBucket& bucket : buckets) {
            if (bucket.Count == 0)
                continue;
            const int64_t period = bucket.Period(rp.Time);
            if (bucket.HasLast && bucket.Last == period)
                continue;
            bucket.HasLast = true;
            bucket.Last = period;
            --bucket.Count;
            plan.Reasons[i].push_back(bucket.Name);
        }
    }
    // Every RP goes into the next kept one; the newest RP is always kept
    // (it is the first of every policy), so each has one.
    uint64_t into = 0;
    for (size_t n = 0; n < rps.size(); ++n) {
        const size_t i = rps.size() - 1 - n;
        if (!plan.Reasons[i].empty()) {
            into = rps[i].SeqNum;
            ++plan.Kept;
        } else {
            plan.Into[i] = into;
        }
    }
    return plan;
}

uint64_t JournalSize(CVmRpStore* vm)
{
    CVmRpStore::SpaceUsage usage;
    CStatus status = vm->GetSpaceUsage(&usage);
    if (!status.Ok())
        ThrowFailure("reading the VM's space usage: " + std::string(RpsCodeName(status.GetCode())));
    return usage.JournalSize;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

}  // namespace

int RunKeep(const SKeepOptions& options)
{
    if (options.Last == 0 && options.Hourly == 0 && options.Daily == 0 && options.Weekly == 0 &&
        options.Monthly == 0 && options.Within == 0)
        ThrowUsage("keep: give at least one policy: --last, --hourly, --daily, --weekly, --monthly or --within");

    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = options.DryRun ? session.OpenVmReadOnly(options.Vm)
                                                      : session.OpenVm(options.Vm, false);
    const std::list<CVmRpStore::RP> listed = ListRps(vm.get());
    const std::vector<CVmRpStore::RP> rps(listed.begin(), listed.end());
    const SPlan plan = MakePlan(rps, options);
    const uint64_t bytesBefore = JournalSize(vm.get());

    if (!options.DryRun) {
        // Oldest first: each run of folded RPs and the kept RP after it
        // become that kept RP. A run that is only the kept RP is left as it
        // is.
        size_t start = 0;
        CProgress progress("keep: folding RPs of VM " + options.Vm, rps.size(), StderrIsTerminal() && !options.Json,
                           "RPs");
        for (size_t i = 0; i < rps.size(); ++i) {
            progress.Show(i);
            if (plan.Reasons[i].empty())
                continue;
            if (i > start) {
                CStatus status = vm->MergeRange(rps[start].SeqNum, rps[i].SeqNum);
                if (status.GetCode() == RPS_BUSY)
                    ThrowFailure("keep: the VM is busy (a change reader or maintenance call is active)");
                if (!status.Ok())
                    ThrowFailure("keep: cannot fold RPs " + std::to_string(rps[start].SeqNum) + " to " +
                                 std::to_string(rps[i].SeqNum) + " into RP " + std::to_string(rps[i].SeqNum) + ": " +
                                 RpsCodeName(status.GetCode()));
            }
            start = i + 1;
        }
        progress.Done(rps.size());
    }
    const uint64_t bytesAfter = JournalSize(vm.get());
    const std::list<CVmRpStore::RP> after = ListRps(vm.get());

    if (options.Json) {
        nlohmann::json out = {{"vm", options.Vm},
                              {"dry_run", options.DryRun},
                              {"kept", nlohmann::json::array()},
                              {"folded", nlohmann::json::array()},
                              {"journal_bytes_before", bytesBefore},
                              {"journal_bytes_after", bytesAfter},
                              {"rps", nlohmann::json::array()}};
        for (size_t i = 0; i < rps.size(); ++i) {
            if (plan.Reasons[i].empty())
                out["folded"].push_back({{"seq", rps[i].SeqNum}, {"into", plan.Into[i]}});
            else
                out["kept"].push_back({{"seq", rps[i].SeqNum}, {"reasons", plan.Reasons[i]}});
        }
        for (const CVmRpStore::RP& rp : after)
            out["rps"].push_back({{"seq", rp.SeqNum},
                                  {"time", rp.Time},
                                  {"time_iso", IsoTime(static_cast<int64_t>(rp.Time))},
                                  {"size", rp.Size}});
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("%12s  %-20s  %s\n", "SEQ", "TIME", "ACTION");
        for (size_t i = 0; i < rps.size(); ++i) {
            const std::string action = plan.Reasons[i].empty()
                                           ? "fold into " + std::to_string(plan.Into[i])
                                           : "keep (" + Join(plan.Reasons[i]) + ")";
            std::printf("%12" PRIu64 "  %-20s  %s\n", rps[i].SeqNum, IsoTime(static_cast<int64_t>(rps[i].Time)).c_str(),
                        action.c_str());
        }
        if (options.DryRun)
            std::printf("dry run: %zu of %zu RPs would be kept, %zu folded into them; nothing changed\n", plan.Kept,
                        rps.size(), rps.size() - plan.Kept);
        else
            std::printf("%zu of %zu RPs kept, %zu folded into them; journals %s before, %s after\n", plan.Kept,
                        rps.size(), rps.size() - plan.Kept, HumanSize(bytesBefore).c_str(),
                        HumanSize(bytesAfter).c_str());
    }
    session.CloseVm(vm);
    return 0;
}

}  // namespace rpstool
