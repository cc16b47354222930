// The child the storage-fault tests run with the fault library preloaded.
// Each command does real file work and prints what every call answered,
// one line per call, each line in one write so a killed probe leaves whole
// lines only:
//
//   ops PATH                 one write, pwrite, writev, fsync and fdatasync
//                            on PATH, then rename, renameat and renameat2 of
//                            it and back: "<op> ok <bytes>" / "<op> err <errno>"
//   writes PATH COUNT        one-byte writes: "first-failure <i> <errno>" or
//                            "first-failure none"
//   stale ROOTFILE OTHER     opens ROOTFILE, closes it through stdio, opens
//                            OTHER through stdio on the same number and
//                            writes and forces it: "reused <0|1>", "stale ..."
//   spool-write SPOOL N MODE appends records 1..N of one source to the spool
//                            (MODE append) or records each as a gap (gap):
//                            "<mode> <seq> ok" / "<mode> <seq> <error case>"
//   spool-replace SPOOL      replaces the file whole through the storage:
//                            "replace ok" / "replace <error case>"
//   soak SPOOL SEED MAXBYTES [OPERATIONS]
//                            appends, acknowledges, records gaps and
//                            acknowledges them at random
//                            until killed or OPERATIONS are done (see the soak test)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/chaos/faults/ChaosSpoolFiles.h"

using namespace CaptureChaosFaultsTesting;

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

void sayResult(const char* op, long result) {
    say(result < 0 ? std::string(op) + " err " + std::to_string(errno) : std::string(op) + " ok " + std::to_string(result));
}

std::string caseOf(const CaptureSpoolError& error) { return std::string(CaptureSpoolError::caseName(error.errorCase())); }

int ops(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        sayResult("open", -1);
        return 1;
    }
    char bytes[64];
    std::memset(bytes, 'w', sizeof bytes);
    sayResult("write", static_cast<long>(::write(fd, bytes, sizeof bytes)));
    sayResult("pwrite", static_cast<long>(::pwrite(fd, bytes, sizeof bytes, 64)));
    iovec pieces[2] = {{bytes, 32}, {bytes, 32}};
    sayResult("writev", static_cast<long>(::writev(fd, pieces, 2)));
    sayResult("fsync", ::fsync(fd));
    sayResult("fdatasync", ::fdatasync(fd));
    ::close(fd);
    const std::string moved = path + ".moved";
    sayResult("rename", ::rename(path.c_str(), moved.c_str()));
    sayResult("renameat", ::renameat(AT_FDCWD, moved.c_str(), AT_FDCWD, path.c_str()));
    sayResult("renameat2", ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), 0));
    return 0;
}

int writes(const std::string& path, int count) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    for (int i = 0; i < count; ++i) {
        if (::write(fd, "x", 1) != 1) {
            say("first-failure " + std::to_string(i) + " " + std::to_string(errno));
            return 0;
        }
    }
    say("first-failure none");
    return 0;
}

int stale(const std::string& rootFile, const std::string& other) {
    const int fd = ::open(rootFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    std::fclose(::fdopen(fd, "w"));  // the library does not see this close
    std::FILE* reopened = std::fopen(other.c_str(), "w");
    if (!reopened) return 1;
    say(std::string("reused ") + (::fileno(reopened) == fd ? "1" : "0"));
    sayResult("stale-write", static_cast<long>(::write(::fileno(reopened), "abc", 3)));
    sayResult("stale-fsync", ::fsync(::fileno(reopened)));
    std::fclose(reopened);
    return 0;
}

int spoolWrite(const std::string& path, int count, const std::string& mode) {
    try {
        ChaosSpool spool(path, CaptureEncryptedSpool::defaultMaxBytes);
        for (int sequence = 1; sequence <= count; ++sequence) {
            try {
                if (mode == "gap") {
                    spool.spool->recordGap(chaosGap(kSources[0], sequence, sequence));
                } else {
                    spool.spool->append(chaosRecord(kSources[0], sequence));
                }
                say(mode + " " + std::to_string(sequence) + " ok");
            } catch (const CaptureSpoolError& error) {
                say(mode + " " + std::to_string(sequence) + " " + caseOf(error));
            }
        }
    } catch (const CaptureSpoolError& error) {
        say("load " + caseOf(error));
    }
    return 0;
}

int spoolReplace(const std::string& path) {
    FileCaptureSpoolStorage storage(path);
    const std::vector<uint8_t> bytes(4096, 0x42);
    try {
        storage.replace(bytes);
        say("replace ok");
    } catch (const CaptureSpoolError& error) {
        say("replace " + caseOf(error));
    }
    return 0;
}

// ---- the soak child ---------------------------------------------------------------------

// Where each source's numbering goes on after a load: past every pending
// record, the acknowledged sequence and every gap that consumes numbers.
int64_t nextSequence(const CaptureEncryptedSpool::Snapshot& state, const std::string& source) {
    int64_t highest = 0;
    const CaptureSpoolCursor cursor{kSession, source};
    if (auto it = state.acknowledgements.find(cursor); it != state.acknowledgements.end()) highest = it->second;
    for (const auto& [key, record] : state.records) {
        if (key.sourceId == source) highest = std::max(highest, key.sequence);
    }
    if (auto it = state.gapRecords.find(kSession); it != state.gapRecords.end()) {
        for (const auto& gap : it->second) {
            if (gap.sourceId == source && CaptureEncryptedSpool::consumesSequences(gap.reason)) {
                highest = std::max(highest, gap.endSequence);
            }
        }
    }
    return highest + 1;
}

int soak(const std::string& path, uint64_t seed, int64_t maxBytes, int operations) {
    std::mt19937_64 random(seed);
    std::unique_ptr<ChaosSpool> chaos;
    for (int attempt = 0; !chaos; ++attempt) {
        try {
            chaos = std::make_unique<ChaosSpool>(path, maxBytes);
        } catch (const CaptureSpoolError& error) {
            say("load-failed " + caseOf(error));
            // Only a storage fault may keep a load from succeeding; the
            // file itself must always load.
            if (!error.is(CaptureSpoolError::Case::diskFull) && !error.is(CaptureSpoolError::Case::storageUnavailable)) {
                return 5;
            }
            if (attempt == 200) return 4;
        }
    }
    CaptureEncryptedSpool& spool = *chaos->spool;
    spool.setBoundedCapacityEnabled(true);
    spool.setCapacityEvictionMarginBytes(maxBytes / 8);
    // Rewrites staged in pieces, or each one whole in one replacement.
    spool.setRewritePieceBytes(random() % 2 == 0 ? 8192 : CaptureEncryptedSpool::defaultRewritePieceBytes);
    std::map<std::string, int64_t> next;
    const auto state = spool.snapshot();
    for (const auto& source : kSources) next[source] = nextSequence(state, source);
    say("loaded");
    auto gapOf = [&](const std::string& source, int64_t first, int64_t last) {
        say("t G " + source + " " + std::to_string(first) + " " + std::to_string(last));
        try {
            spool.recordGap(chaosGap(source, first, last));
            say("G " + source + " " + std::to_string(first) + " " + std::to_string(last) + " ok");
            next[source] = last + 1;
        } catch (const CaptureSpoolError& error) {
            say("G " + source + " " + std::to_string(first) + " " + std::to_string(last) + " " + caseOf(error));
        }
    };
    // How often this child acknowledges: a slow gateway lets the backlog
    // grow into eviction.
    const uint64_t acknowledgeShare = std::vector<uint64_t>{4, 12, 30}[random() % 3];
    for (int operation = 0; operation < operations; ++operation) {
        const std::string& source = kSources[random() % kSources.size()];
        const uint64_t action = random() % 100;
        if (action < acknowledgeShare) {
            std::vector<CaptureSpoolRecord> pending;
            try {
                pending = spool.pending(kSession, source);
            } catch (const CaptureSpoolError& error) {
                say("P " + source + " 0 " + caseOf(error));
                continue;
            }
            if (pending.empty()) continue;
            const auto& target = pending[random() % std::min<size_t>(pending.size(), 6)];
            say("t K " + source + " " + std::to_string(target.sequence));
            try {
                spool.acknowledge({kSession, source, target.sourceEpoch, target.sequence, target.eventId});
                say("K " + source + " " + std::to_string(target.sequence) + " ok");
            } catch (const CaptureSpoolError& error) {
                say("K " + source + " " + std::to_string(target.sequence) + " " + caseOf(error));
            }
        } else if (action < acknowledgeShare + 6) {
            const int64_t first = next[source];
            gapOf(source, first, first + static_cast<int64_t>(random() % 3));
        } else if (action < acknowledgeShare + 12) {
            // The gateway took the oldest gap, once it has every record
            // before it (it takes a source's frames and gaps in order).
            std::vector<CaptureSessionGap> gaps;
            std::vector<CaptureSpoolRecord> pending;
            try {
                gaps = spool.pendingGaps(kSession, source);
                pending = spool.pending(kSession, source);
            } catch (const CaptureSpoolError& error) {
                say("P " + source + " 0 " + caseOf(error));
                continue;
            }
            if (gaps.empty() || (!pending.empty() && pending.front().sequence < gaps[0].startSequence)) continue;
            const std::string range = std::to_string(gaps[0].startSequence) + " " + std::to_string(gaps[0].endSequence);
            say("t Q " + source + " " + range);
            try {
                spool.acknowledgeGap(gaps[0]);
                say("Q " + source + " " + range + " ok");
            } catch (const CaptureSpoolError& error) {
                say("Q " + source + " " + range + " " + caseOf(error));
            }
        } else {
            const int64_t sequence = next[source];
            say("t A " + source + " " + std::to_string(sequence));
            try {
                spool.append(chaosRecord(source, sequence));
                say("A " + source + " " + std::to_string(sequence) + " ok");
                next[source] = sequence + 1;
            } catch (const CaptureSpoolError& error) {
                say("A " + source + " " + std::to_string(sequence) + " " + caseOf(error));
                // What a full spool refuses is recorded as a gap, as the
                // capture session does; a failed write is tried again.
                if (error.is(CaptureSpoolError::Case::capacityExceeded)) gapOf(source, sequence, sequence);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "ops") return ops(args[1]);
    if (args.size() == 3 && args[0] == "writes") return writes(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 3 && args[0] == "stale") return stale(args[1], args[2]);
    if (args.size() == 4 && args[0] == "spool-write") return spoolWrite(args[1], std::atoi(args[2].c_str()), args[3]);
    if (args.size() == 2 && args[0] == "spool-replace") return spoolReplace(args[1]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "soak") {
        // A parent that forgot to kill it still gets it back.
        const int operations = args.size() == 5 ? std::atoi(args[4].c_str()) : 100000;
        return soak(args[1], std::strtoull(args[2].c_str(), nullptr, 10), std::strtoll(args[3].c_str(), nullptr, 10),
                    operations);
    }
    std::fprintf(stderr, "usage: capture-chaos-faults-probe ops|writes|stale|spool-write|spool-replace|soak ...\n");
    return 2;
}
