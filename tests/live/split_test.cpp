// A long show cut into parts by the one running recorder: no frame lost between two parts,
// each part a playable file of the room, each collected under the owner's next free name.
#include <cstdlib>

#include "live/collect.h"
#include "live_fixture.h"
#include "net/http.h"
#include "sim/live_source.h"
#include "text/strings.h"

namespace vigilo::livetest {
namespace {

std::vector<std::string> splitText(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = std::min(text.find(separator, from), text.size());
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return pieces;
}

int videoFrames(const fs::path& file) {
    return std::atoi(
        probe(file, {"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets"}).c_str());
}

// A whole show of 150 frames (6 s, a key frame every second), sent at once from /replay/show.flv.
void serveShow(sim::Simulator& sim, const fs::path& dir) {
    const RunResult made = runProgram({"ffmpeg",
                                       {"-nostdin",
                                        "-v",
                                        "error",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc=size=160x120:rate=25",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=sample_rate=44100",
                                        "-t",
                                        "6",
                                        "-c:v",
                                        sim::LiveSource::videoEncoder("ffmpeg", true),
                                        "-g",
                                        "25",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-c:a",
                                        "aac",
                                        "-f",
                                        "flv",
                                        "show.flv"},
                                       dir,
                                       true});
    ASSERT_EQ(made.exitCode, 0) << made.collectedOutput;
    ASSERT_EQ(videoFrames(dir / "show.flv"), 150);
    sim.setResponse("/replay/show.flv", {200, "", {{"Content-Type", "video/x-flv"}}, readBytes(dir / "show.flv")});
    fs::remove(dir / "show.flv");
}

// Once its recorder is done with it, the room goes off air and is polled (again, when a poll
// got no answer in time): the show's report, as show_ended gives it.
Event showReport(sim::Simulator& sim, LiveMonitor& live, const EventLog& events, const std::string& roomId) {
    EXPECT_TRUE(eventually([&] { return live.runningRecorders() == 0; }, 30s));
    sim.endShow(roomId);
    EXPECT_TRUE(eventually(
        [&] {
            live.pollRoom(1);
            return !events.of(EventType::ShowEnded).empty();
        },
        30s));
    const std::vector<Event> ended = events.of(EventType::ShowEnded);
    EXPECT_EQ(ended.size(), 1u);
    return ended.empty() ? Event{} : ended.front();
}

TEST_F(LiveTest, ASplitShowBecomesWholePartsThatAddUpToItAndAreEachCollected) {
    serveShow(sim, dir.path());
    if (HasFatalFailure()) return;
    const std::string id = "7320000000000000001";
    sim.addRoom(makeRoom(id, "分%段"));
    sim.goLive(id, sim.baseUrl() + "/replay/show.flv");
    // An earlier collection holds a recording of the same name: the parts come after it.
    fs::create_directories(ctx->paths.collectionDir());
    writeBytes(ctx->paths.collectionDir() / "分%段.mp4", "earlier");
    EventLog events(ctx->events);
    live->setSplitSeconds(2);
    live->registerRoom(sim.roomShareLink(id));

    ASSERT_TRUE(eventually([&] { return !events.of(EventType::RecordingEnded).empty(); }, 30s)) << ctx->log.text();
    const Event ended = events.of(EventType::RecordingEnded).front();
    const std::vector<std::string> parts = splitText(ended.field("files"), '\n');
    ASSERT_EQ(parts.size(), 3u) << ended.field("files");
    EXPECT_EQ(ended.field("file"), parts.front());
    EXPECT_EQ(ended.field("reason"), "ended");
    // The name's reservation is gone once the parts hold the show.
    EXPECT_FALSE(fs::exists(dir.path() / "分%段.mp4"));

    // Every frame is in one part or the next, and the parts add up to the show.
    int frames = 0;
    double seconds = 0;
    for (const std::string& part : parts) {
        EXPECT_EQ(recordingMarkOf(dir.path() / part), id) << part;
        frames += videoFrames(dir.path() / part);
        seconds +=
            std::atof(probe(dir.path() / part, {"-select_streams", "v:0", "-show_entries", "stream=duration"}).c_str());
    }
    EXPECT_EQ(frames, 150);
    EXPECT_NEAR(seconds, 6.0, 0.081);
    // The show's report counts every part.
    const Event show = showReport(sim, *live, events, id);
    EXPECT_EQ(show.field("recordedSeconds"), "6");
    EXPECT_EQ(show.field("files"), parts[0] + "、" + parts[1] + "、" + parts[2]);

    const StopRecordingReport report = live->stopRecording();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < parts.size(); ++i) expected.push_back("分%段-" + std::to_string(i + 2) + ".mp4");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> moved = report.moved;
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, expected);
    EXPECT_TRUE(report.leftOver.empty());
    EXPECT_EQ(readBytes(ctx->paths.collectionDir() / "分%段.mp4"), "earlier");
    // In their order: the second part of the show is the "-3" one, and each plays on its own.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path file = ctx->paths.collectionDir() / ("分%段-" + std::to_string(i + 2) + ".mp4");
        EXPECT_NEAR(probeDuration(file), 2, 0.2) << file;
        const RunResult decoded =
            runProgram({"ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, {}, true});
        EXPECT_EQ(decoded.exitCode, 0) << file << decoded.collectedOutput;
    }
}

// Cut by size once it has ended, and by time first when both are asked for: the parts follow
// each other in their numbers, each within the size, every frame in one of them, each
// announced, reported and collected in its order.
TEST_F(LiveTest, AShowCutBySizeBecomesWholePartsEachAnnouncedReportedAndCollected) {
    serveShow(sim, dir.path());
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        int splitSeconds;
        std::uintmax_t splitBytes;
        std::size_t atLeast;
    } cases[] = {
        {"by size alone", 0, 40 << 10, 2},
        {"by time, then each time part by size", 2, 20 << 10, 4},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string id = "73300000000000000" + std::to_string(10 + n);
        const std::string nickname = "大小" + std::to_string(n);
        sim.addRoom(makeRoom(id, nickname));
        sim.goLive(id, sim.baseUrl() + "/replay/show.flv");
        if (n > 0) usePacing(Pacing{}.scaled(0.001));  // a monitor of its own
        EventLog events(ctx->events);
        live->setSplitSeconds(c.splitSeconds);
        live->setSplitBytes(c.splitBytes);
        live->registerRoom(sim.roomShareLink(id));

        ASSERT_TRUE(eventually([&] { return !events.of(EventType::RecordingEnded).empty(); }, 30s)) << ctx->log.text();
        const Event ended = events.of(EventType::RecordingEnded).front();
        EXPECT_EQ(ended.field("reason"), "ended");
        const std::vector<std::string> parts = splitText(ended.field("files"), '\n');
        ASSERT_GE(parts.size(), c.atLeast) << ended.field("files");
        int frames = 0;
        double seconds = 0;
        std::vector<std::uintmax_t> sizes;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            SCOPED_TRACE(parts[k]);
            EXPECT_EQ(parts[k], recordingPartName(nickname + ".mp4", k + 1));
            EXPECT_LE(fileSize(dir.path() / parts[k]), c.splitBytes);
            EXPECT_EQ(recordingMarkOf(dir.path() / parts[k]), id);
            frames += videoFrames(dir.path() / parts[k]);
            seconds += std::atof(
                probe(dir.path() / parts[k], {"-select_streams", "v:0", "-show_entries", "stream=duration"}).c_str());
            sizes.push_back(fileSize(dir.path() / parts[k]));
        }
        EXPECT_EQ(frames, 150);
        EXPECT_NEAR(seconds, 6.0, 0.081);
        EXPECT_FALSE(fs::exists(dir.path() / (nickname + ".mp4")));

        const Event report = showReport(sim, *live, events, id);
        EXPECT_EQ(report.field("recordedSeconds"), "6");
        std::string files;
        for (const std::string& part : parts) files += (files.empty() ? "" : "、") + part;
        EXPECT_EQ(report.field("files"), files);

        // Collected in their order: the k-th part becomes the k-th free name of the owner.
        const StopRecordingReport collected = live->stopRecording();
        EXPECT_EQ(collected.moved.size(), parts.size());
        EXPECT_TRUE(collected.leftOver.empty());
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::string name = nickname + (k == 0 ? "" : "-" + std::to_string(k + 1)) + ".mp4";
            EXPECT_EQ(fileSize(ctx->paths.collectionDir() / name), sizes[k]) << name;
        }
    }

    // No room on the disk for a part beside the recording: it stays whole, under its own name.
    // That name is not one whose parts an earlier recording left in the data directory: the
    // new recording's parts would have replaced them.
    usePacing(Pacing{}.scaled(0.001));
    const std::string id = "7330000000000000019", nickname = "大小满";
    writeBytes(dir.path() / (nickname + ".part001.mp4"), "an earlier part");
    sim.addRoom(makeRoom(id, nickname));
    sim.goLive(id, sim.baseUrl() + "/replay/show.flv");
    EventLog events(ctx->events);
    live->setFreeSpace([](const fs::path&) { return netConfig().minFreeBytes + std::int64_t{20 << 10}; });
    live->setSplitBytes(40 << 10);
    live->registerRoom(sim.roomShareLink(id));
    ASSERT_TRUE(eventually([&] { return !events.of(EventType::RecordingEnded).empty(); }, 30s)) << ctx->log.text();
    const Event ended = events.of(EventType::RecordingEnded).front();
    EXPECT_EQ(ended.field("file"), nickname + "-2.mp4");
    EXPECT_EQ(ended.field("files"), "");
    EXPECT_EQ(videoFrames(dir.path() / (nickname + "-2.mp4")), 150);
    EXPECT_GT(fileSize(dir.path() / (nickname + "-2.mp4")), std::uintmax_t{40 << 10});
    EXPECT_NE(ctx->log.text().find("磁盘空间不足，录像未按大小分段：" + nickname + "-2.mp4"), std::string::npos)
        << ctx->log.text();
    EXPECT_EQ(readBytes(dir.path() / (nickname + ".part001.mp4")), "an earlier part");
}

}  // namespace
}  // namespace vigilo::livetest
