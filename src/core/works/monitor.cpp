#include "works/monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "app/aside.h"
#include "net/download.h"
#include "net/http.h"
#include "net/service.h"
#include "text/charset.h"
#include "text/strings.h"
#include "text/timefmt.h"
#include "works/accountfile.h"
#include "works/engine.h"
#include "works/names.h"
#include "works/sidecars.h"

namespace vigilo {
std::string anchorTarget(const std::string& page) {
    const std::string href = textBetween(page, "<a href=\"", "\">Found</a>.");
    // "&amp;" last, so an escaped escape is undone once only.
    return replacePairs(
        href, {{"&#34;", "\""}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}});
}

namespace {

// "已忽略无法使用的 <file>（<why>）", and where the file went: it is kept for the user, never
// overwritten.
std::string unusableFileLine(const std::string& name, const std::string& why, const std::string& movedTo) {
    std::string line = "已忽略无法使用的 " + name + "（" + why + "）";
    line += movedTo.empty() ? "，且无法移走" : "，原文件已改名为 " + movedTo;
    return line;
}

int downloadLimitFromEnvironment() {
    const char* text = std::getenv("VIGILO_MAX_DOWNLOADS");
    if (text == nullptr || *text == '\0') return 4;
    const double value = textToNumber(text);
    return value >= 1 ? static_cast<int>(std::min(value, 64.0)) : 4;
}

}  // namespace

WorksEngine::WorksEngine(AppContext& ctx)
    : ctx_(ctx),
      pending_(ctx.paths.pendingDownloadsFile()),
      seenPosts_(ctx.paths.seenPostsFile()),
      sidecars_(sidecarsFromEnvironment()) {
    maxDownloads_ = downloadLimitFromEnvironment();
    const PendingDownloads::LoadResult loaded = pending_.load(wallMs());
    if (!loaded.problem.empty()) logLine(unusableFileLine("pending-downloads.json", loaded.problem, loaded.movedTo));
    givingUp(loaded.givenUp, "待下载列表已满");
    const std::string ignored = seenPosts_.load();
    if (!ignored.empty()) logLine(unusableFileLine("seen-posts.json", ignored, moveAside(ctx.paths.seenPostsFile())));
}

void WorksEngine::saveSeenPosts(bool whole) {
    // A post is listed as pending before the record of seen posts takes it; so the pending list
    // goes to disk first, after the changes to write are taken: whatever a kill leaves, no post
    // is seen and missing from the list.
    seenPosts_.save([this] { return pending_.ensureWritten(); }, whole);
}

Millis WorksEngine::cycleLength() const {
    return std::max(Millis{1}, ctx_.pacing.countdownTick * std::max(1, ctx_.pacing.countdownTicks));
}

Millis WorksEngine::retryGap(int failures) const {
    const int doublings = std::clamp(failures - 1, 0, 20);
    const Millis gap = std::min<Millis>(cycleLength() * (1LL << doublings), ctx_.pacing.retryGapCap);
    // Spread, so accounts that failed together (an outage) are not asked again together.
    return gap +
           randomShare(Millis(static_cast<long long>(static_cast<double>(gap.count()) * ctx_.pacing.retrySpread)));
}

// ---------------------------------------------------------------------------------------------
// The row cells, and the commands that edit rows

void WorksEngine::adoptNewRows(int below) {
    TableStore& table = ctx_.accountTable;
    const int count = std::min(table.rowCount(), below);
    // Rows leave the table only through this engine (deleteRow, clearRows, a multi-mode
    // registration), so the order can only lag behind by rows added at the end.
    if (count < static_cast<int>(rows_.size())) rows_.resize(static_cast<std::size_t>(count));
    for (int row = static_cast<int>(rows_.size()); row < count; ++row) {
        // A row this engine did not add: the account file or the user filled it before the
        // engine knew it. Its cells are all there is to know of it, so this is the one place
        // cells are read; from here on the record decides and the cells only show it.
        AccountRow key{table.cell(row, acol::Link), table.cell(row, acol::Uid), table.cell(row, acol::SecUid)};
        if (!key.secUid.empty()) {
            auto known = accounts_.find(key.secUid);
            if (known != accounts_.end()) {
                known->second.shared = true;
            } else if (!table.cell(row, acol::Counter).empty()) {
                // It holds a counter: it was queried, and is taken as it stands. A row without
                // one is still to be queried (retryFirstQuery).
                AccountState state;
                state.generation = nextGeneration_++;
                state.query = AccountState::Query::Done;
                state.link = key.link;
                state.uid = key.uid;
                state.secUid = key.secUid;
                state.shortId = table.cell(row, acol::ShortId);
                state.nickname = table.cell(row, acol::Nickname);
                state.followerText = table.cell(row, acol::Followers);
                state.postCount = table.cell(row, acol::PostCount);
                state.newestDesc = table.cell(row, acol::NewestDesc);
                state.newestId = table.cell(row, acol::NewestId);
                state.playAddress = table.cell(row, acol::PlayAddress);
                state.counter = static_cast<std::int64_t>(textToNumber(table.cell(row, acol::Counter)));
                if (!state.newestId.empty()) state.seen.insert(state.newestId);
                accounts_[key.secUid] = std::move(state);
            }
        }
        rows_.push_back(std::move(key));
    }
}

std::optional<AccountRow> WorksEngine::rowAt(int row) {
    std::lock_guard<TableLock> lock(ctx_.tableLock);
    adoptNewRows();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return std::nullopt;
    return rows_[static_cast<std::size_t>(row)];
}

void WorksEngine::deleteRow(int row) {
    std::lock_guard<TableLock> lock(ctx_.tableLock);
    adoptNewRows();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    const std::string secUid = rows_[static_cast<std::size_t>(row)].secUid;
    ctx_.accountTable.deleteRow(row);
    rows_.erase(rows_.begin() + row);
    if (!secUid.empty() && findRow(secUid, -1) < 0) accounts_.erase(secUid);
}

void WorksEngine::clearRows() {
    std::lock_guard<TableLock> lock(ctx_.tableLock);
    ctx_.accountTable.deleteAll();
    rows_.clear();
    accounts_.clear();
}

void WorksEngine::testCommand(int row, const std::string& postCount) {
    std::lock_guard<TableLock> lock(ctx_.tableLock);
    adoptNewRows();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    const std::string secUid = rows_[static_cast<std::size_t>(row)].secUid;
    auto it = secUid.empty() ? accounts_.end() : accounts_.find(secUid);
    if (it == accounts_.end()) {
        // No record yet (a link not resolved, an account not yet queried): the row shows the
        // values until its first query fills it.
        AccountState shown;
        shown.postCount = postCount;
        showRow(row, shown, kTestColumns);
        return;
    }
    AccountState& state = it->second;
    state.postCount = postCount;
    state.newestDesc.clear();
    state.newestId.clear();
    // Only the cells the command changes: the others keep what they show.
    writeRows(state, row, kTestColumns);
}

int WorksEngine::findRow(const std::string& secUid, int rowHint) const {
    const int rows = static_cast<int>(rows_.size());
    if (rowHint >= 0 && rowHint < rows && rows_[static_cast<std::size_t>(rowHint)].secUid == secUid) return rowHint;
    for (int row = 0; row < rows; ++row)
        if (rows_[static_cast<std::size_t>(row)].secUid == secUid) return row;
    return -1;
}

void WorksEngine::showRow(int row, const AccountState& state, std::span<const int> columns) {
    TableStore& table = ctx_.accountTable;
    for (const int column : columns) {
        switch (column) {
            case acol::ShortId: table.updateCell(row, column, state.shortId); break;
            case acol::Nickname: table.updateCell(row, column, state.nickname); break;
            case acol::Followers: table.updateCell(row, column, state.followerText); break;
            case acol::PostCount: table.updateCell(row, column, state.postCount); break;
            case acol::NewestDesc: table.updateCell(row, column, state.newestDesc); break;
            case acol::Counter: table.updateCell(row, column, numberText(static_cast<double>(state.counter))); break;
            case acol::NewestId: table.updateCell(row, column, state.newestId); break;
            case acol::PlayAddress: table.updateCell(row, column, state.playAddress); break;
            default: break;
        }
    }
}

void WorksEngine::writeRows(const AccountState& state, int rowHint, std::span<const int> columns) {
    adoptNewRows();
    if (!state.shared) {
        const int row = findRow(state.secUid, rowHint);
        if (row >= 0) showRow(row, state, columns);
        return;
    }
    // The same account stands in several rows; each shows the same record.
    const int rows = static_cast<int>(rows_.size());
    for (int row = 0; row < rows; ++row)
        if (rows_[static_cast<std::size_t>(row)].secUid == state.secUid) showRow(row, state, columns);
}

// ---------------------------------------------------------------------------------------------
// The public face

WorksMonitor::WorksMonitor(AppContext& ctx) : ctx_(ctx), engine_(std::make_shared<WorksEngine>(ctx)) {
    retry_ = std::jthread([engine = engine_](std::stop_token stop) { engine->retryLoop(stop); });
}

WorksMonitor::~WorksMonitor() {
    // A monitor thread must not outlive its owner's wish to stop it; everything else it
    // started runs to its end on the shared engine.
    if (engine_->monitorThreads() > 0) {
        ctx_.worksRunning = false;
        ctx_.worksStop = true;
    }
    retry_.request_stop();
    engine_->wakeRetries();
    if (retry_.joinable()) retry_.join();
}

void WorksMonitor::registerAccounts(const std::string& linkText, bool multiMode) {
    engine_->registerAccounts(linkText, multiMode);
}
void WorksMonitor::queryNewAccount(const std::string& link, const std::string& uid, const std::string& secUid) {
    engine_->queryNewAccount(link, uid, secUid);
}
void WorksMonitor::runWorksMonitor() { engine_->runWorksMonitor(); }
void WorksMonitor::pollAccount(int rowNumber) { engine_->pollAccount(rowNumber); }
void WorksMonitor::downloadNewestVideo(const std::string& playAddress, const std::string& newestDesc,
                                       const std::string& newestId, const std::string& nickname) {
    engine_->downloadVideo(playAddress, newestDesc, newestId, nickname);
}
void WorksMonitor::saveAccountEntry(const AccountEntry& entry) { engine_->saveAccountEntry(entry); }
void WorksMonitor::deleteRow(int row) { engine_->deleteRow(row); }
void WorksMonitor::clearRows() { engine_->clearRows(); }
void WorksMonitor::testCommand(int row, const std::string& postCount) { engine_->testCommand(row, postCount); }
void WorksMonitor::setDownloadLimit(int limit) { engine_->setDownloadLimit(limit); }
int WorksMonitor::downloadsRunning() const { return engine_->downloadsRunning(); }
std::uint64_t WorksMonitor::pendingWrites() const { return engine_->pendingWrites(); }
void WorksMonitor::startMonitorThread() { engine_->startMonitorThread(); }
int WorksMonitor::monitorThreads() const { return engine_->monitorThreads(); }
int WorksMonitor::queriesInFlight() const { return engine_->queriesInFlight(); }
std::vector<PendingDownload> WorksMonitor::pendingDownloads() const { return engine_->pendingDownloads(); }

}  // namespace vigilo
