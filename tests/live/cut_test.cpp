// A finished recording cut into parts of a size between its fragments: every frame in exactly
// one part, each part a file of the room that plays on its own from time 0, and a disk that
// fills during the cut loses nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "helpers.h"
#include "live/collect.h"
#include "live/cut.h"
#include "reliability/child.h"
#include "sim/live_source.h"
#include "sys/runner.h"

namespace vigilo::livetest {
namespace {

// A stream decoded through: its frames, its duration and the file's start time; `clean` when
// the decoder had nothing to say.
struct Probed {
    int frames = 0;
    double seconds = 0, start = 0;
    bool clean = false;
};
Probed probed(const fs::path& file, const char* stream) {
    const std::string text = probe(file, {"-select_streams", stream, "-count_frames", "-show_entries",
                                          "stream=nb_read_frames,duration:format=start_time"});
    Probed p;
    std::istringstream in(text);
    in >> p.seconds >> p.frames >> p.start;
    p.clean = !in.fail() && std::count(text.begin(), text.end(), '\n') == 3;
    return p;
}

// What the recorder writes: a fragmented MP4 cut at each key frame (one a second), with the
// room's mark; sound alone in fragments of a second.
fs::path makeRecording(const fs::path& dir, bool picture) {
    std::vector<std::string> args = {"-nostdin", "-v", "error"};
    if (picture) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"});
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "6"});
    if (picture)
        args.insert(args.end(),
                    {"-c:v", sim::LiveSource::videoEncoder("ffmpeg", true), "-g", "25", "-pix_fmt", "yuv420p"});
    args.insert(args.end(), {"-c:a", "aac", "-movflags", "+frag_keyframe+default_base_moof"});
    if (!picture) args.insert(args.end(), {"-frag_duration", "1000000"});
    args.insert(args.end(), {"-flush_packets", "1", "-metadata", "comment=" + recorderMark("42"), "show.mp4"});
    const RunResult made = runProgram({"ffmpeg", args, dir, true});
    EXPECT_EQ(made.exitCode, 0) << made.collectedOutput;
    return dir / "show.mp4";
}

fs::path partPath(const fs::path& dir, std::size_t k) { return dir / ("show.part" + std::to_string(k) + ".mp4"); }

TEST(RecordingCut, PartsOfASizeHoldEveryFrameOnceAndEachPlaysFromTheStart) {
    struct Case {
        const char* name;
        bool picture;
        double share;       // of the file's size, the size of a part
        std::size_t parts;  // 0: at least three
    } cases[] = {
        {"picture and sound in parts of a third", true, 0.34, 0},
        {"sound alone", false, 0.4, 0},
        {"parts smaller than a fragment: one fragment each", true, 0.01, 6},
        {"a file within the size is not cut", true, 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = makeRecording(dir.path(), c.picture);
        const std::string whole = readBytes(file);
        const char* stream = c.picture ? "v:0" : "a:0";
        const Probed all = probed(file, stream);
        ASSERT_GT(all.frames, 0);
        const std::uintmax_t maxBytes = static_cast<std::uintmax_t>(static_cast<double>(whole.size()) * c.share);

        const std::vector<std::uintmax_t> points = recordingCutPoints(file, maxBytes);
        if (c.parts != 0) {
            EXPECT_EQ(points.size() + 1, c.parts);
        } else {
            EXPECT_GE(points.size() + 1, 3u);
        }
        const CutOutcome outcome = cutRecording(file, points, [&](std::size_t k) { return partPath(dir.path(), k); });
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.written, points.size());
        // The first part is the file itself, kept up to the first cut.
        if (!points.empty()) {
            EXPECT_EQ(readBytes(file), whole.substr(0, points.front()));
        }

        int summedFrames = 0;
        double summedSeconds = 0;
        for (std::size_t k = 1; k <= points.size() + 1; ++k) {
            const fs::path part = k == 1 ? file : partPath(dir.path(), k);
            SCOPED_TRACE(part.filename().string());
            if (c.share >= 0.1) {
                EXPECT_LE(fs::file_size(part), maxBytes);
            }
            EXPECT_EQ(recordingMarkOf(part), "42");
            const Probed one = probed(part, stream);
            summedFrames += one.frames;
            summedSeconds += one.seconds;
            EXPECT_LT(one.start, 0.05);
            EXPECT_TRUE(one.clean);
        }
        EXPECT_EQ(summedFrames, all.frames);
        EXPECT_NEAR(summedSeconds, all.seconds, 0.05);
    }
}

TEST(RecordingCut, WhatIsNotHeldByAWholePartStaysInTheFile) {
    TempDir dir;
    const fs::path file = makeRecording(dir.path(), true);
    const std::string whole = readBytes(file);
    const int frames = probed(file, "v:0").frames;
    // A part for each fragment after the first: the cuts are taken from there, so that the
    // last part is one fragment and the one before it several.
    const std::vector<std::uintmax_t> each = recordingCutPoints(file, 1);
    ASSERT_GE(each.size(), 4u);
    const std::vector<std::uintmax_t> points = {each.front(), each.back()};

    // A disk that takes the last part and then no more: files cannot grow past its size (and
    // the program is not ended for trying).
    const std::uintmax_t lastPart = whole.size() - points.back() + 4096;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = static_cast<rlim_t>(lastPart);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const CutOutcome outcome = cutRecording(file, points, [&](std::size_t k) { return partPath(dir.path(), k); });
    ::setrlimit(RLIMIT_FSIZE, &before);

    EXPECT_NE(outcome.error, "");
    EXPECT_EQ(outcome.written, 1u);
    // The part that could not be written whole is gone; the file still holds all before the last part.
    const fs::path last = partPath(dir.path(), points.size() + 1);
    EXPECT_TRUE(fs::exists(last));
    EXPECT_FALSE(fs::exists(partPath(dir.path(), points.size())));
    EXPECT_EQ(readBytes(file), whole.substr(0, points.back()));
    EXPECT_EQ(probed(file, "v:0").frames + probed(last, "v:0").frames, frames);

    // A recording whose recorder was killed in the middle of a fragment: the bytes after the
    // last whole box stay at the end of the last part.
    writeBytes(dir.path() / "killed.mp4", whole.substr(0, points.back() + 5000));
    const std::vector<std::uintmax_t> killedPoints = recordingCutPoints(dir.path() / "killed.mp4", whole.size() / 3);
    ASSERT_FALSE(killedPoints.empty());
    const fs::path killedPart = dir.path() / "killed.part.mp4";
    const CutOutcome killed =
        cutRecording(dir.path() / "killed.mp4", {killedPoints.back()}, [&](std::size_t) { return killedPart; });
    EXPECT_EQ(killed.error, "");
    const std::string tail = readBytes(killedPart);
    ASSERT_GE(tail.size(), 5000u);
    // (Its first bytes are the fragment's header, whose decode times the cut moved.)
    EXPECT_EQ(tail.substr(tail.size() - 4000), whole.substr(points.back() + 1000, 4000));
    EXPECT_EQ(readBytes(dir.path() / "killed.mp4"), whole.substr(0, killedPoints.back()));

    // Nothing a cut can read: left alone.
    writeBytes(dir.path() / "text.mp4", std::string(100000, 'x'));
    EXPECT_TRUE(recordingCutPoints(dir.path() / "text.mp4", 1000).empty());
    EXPECT_TRUE(recordingCutPoints(dir.path() / "missing.mp4", 1000).empty());
    // Nor is a link, whatever it points at.
    fs::create_symlink(file, dir.path() / "link.mp4");
    EXPECT_TRUE(recordingCutPoints(dir.path() / "link.mp4", 1000).empty());
    EXPECT_NE(cutRecording(dir.path() / "link.mp4", points, [&](std::size_t k) { return partPath(dir.path(), k + 10); })
                  .error,
              "");
}

// What a kill leaves at each step of a cut, set right by finishInterruptedCut, for a recording
// whose name holds spaces and Chinese as nicknames do. The note beside it is
// "<where the recording ends> <the part's size> <the part's name>".
TEST(RecordingCut, WhatAKillLeftOfACutIsSetRightAtTheNextLook) {
    const std::string stem = "主播 阿 星";
    const std::string whole(10000, 'r');
    const std::string partBytes(4000, 'p');
    struct Case {
        const char* name;
        bool partThere;              // the part had taken its name
        std::size_t notedSize;       // the part's size as noted
        std::size_t recordingAfter;  // what is left of the recording
    } cases[] = {
        {"killed after the part took its name: the recording is shortened", true, partBytes.size(), 6000},
        {"killed before the part took its name: the recording stays whole", false, partBytes.size(), whole.size()},
        {"a part of another size under that name: the recording stays whole", true, 10, whole.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / (stem + ".mp4");
        const std::string partName = stem + ".part2.mp4";
        writeBytes(file, whole);
        if (c.partThere) writeBytes(dir.path() / partName, partBytes);
        writeBytes(dir.path() / ("." + stem + ".mp4.cut"),
                   "6000 " + std::to_string(c.notedSize) + " " + partName + "\n");
        writeBytes(dir.path() / ("." + stem + ".mp4.cutting"), "half a part");
        writeBytes(dir.path() / ("." + stem + ".mp4.cut.tmp"), "half a note");

        finishInterruptedCut(file);
        EXPECT_EQ(readBytes(file), whole.substr(0, c.recordingAfter));
        if (c.partThere) {
            EXPECT_EQ(readBytes(dir.path() / partName), partBytes);
        }
        // Nothing of the cut is left; a second look changes nothing.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
        std::set<std::string> expected = {stem + ".mp4"};
        if (c.partThere) expected.insert(partName);
        EXPECT_EQ(names, expected);
        finishInterruptedCut(file);
        EXPECT_EQ(readBytes(file), whole.substr(0, c.recordingAfter));
    }
}

// A kill at any moment of a cut, then the next collection: every byte of the show is in exactly
// one collected file (the first part or a whole later part, byte for byte as an uninterrupted
// cut makes it), and nothing of the cut is left behind.
TEST(RecordingCut, AKillAtAnyMomentOfACutLeavesEveryStretchInExactlyOneFile) {
    TempDir source;
    const fs::path recording = makeRecording(source.path(), true);
    const std::string whole = readBytes(recording);
    const std::vector<std::uintmax_t> points = recordingCutPoints(recording, whole.size() / 5);
    ASSERT_GE(points.size(), 3u);

    // A nickname as the service gives them: spaces and Chinese in the recording's name and its
    // parts', which the note of a cut has to carry whole.
    const std::string stem = "主播 阿 星";
    const auto part = [&](const fs::path& dir, std::size_t k) {
        return dir / (stem + ".part" + std::to_string(k) + ".mp4");
    };

    // What an uninterrupted cut makes, and how long it takes.
    std::map<std::uintmax_t, std::string> partFrom;  // a part's contents by where it starts
    std::chrono::microseconds took{};
    {
        TempDir dir;
        writeBytes(dir.path() / (stem + ".mp4"), whole);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(cutRecording(dir.path() / (stem + ".mp4"), points, [&](std::size_t k) { return part(dir.path(), k); })
                      .error,
                  "");
        took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        for (std::size_t k = 0; k < points.size(); ++k) partFrom[points[k]] = readBytes(part(dir.path(), k + 2));
    }

    std::mt19937 rng(20240601);
    int killed = 0, halfway = 0;
    for (int round = 0; round < 30; ++round) {
        TempDir dir;
        const fs::path file = dir.path() / (stem + ".mp4");
        writeBytes(file, whole);
        const pid_t pid = reliability::forkWork([&] {
            cutRecording(file, points, [&](std::size_t k) { return part(dir.path(), k); });
            ::pause();
        });
        ASSERT_GT(pid, 0);
        const auto moment = std::uniform_int_distribution<long>(0, took.count() * 5 / 4)(rng);
        killed += reliability::killAfter(pid, std::chrono::microseconds(moment));

        const StopRecordingReport report = collectRecordingFiles(dir.path(), dir.path() / "download", Millis(0));
        EXPECT_TRUE(report.leftOver.empty());
        std::multiset<std::string> collected;
        for (const auto& entry : fs::directory_iterator(dir.path() / "download"))
            collected.insert(readBytes(entry.path()));
        // The first part: the file up to where the cut had come.
        std::uintmax_t end = whole.size();
        for (const std::uintmax_t at : points)
            if (collected.count(whole.substr(0, at))) end = std::min(end, at);
        std::multiset<std::string> expected = {whole.substr(0, end)};
        for (const auto& [at, bytes] : partFrom)
            if (at >= end) expected.insert(bytes);
        EXPECT_EQ(collected.size(), expected.size()) << "round " << round;
        EXPECT_TRUE(collected == expected) << "round " << round << ", the first part ends at " << end;
        halfway += end != whole.size() && end != points.front();
        // Nothing of the cut stays behind in the data directory.
        for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
    std::printf("[cut] %d kills, %d of them half way through the cut\n", killed, halfway);
    EXPECT_GT(killed, 10);
}

}  // namespace
}  // namespace vigilo::livetest
