#pragma once
// Cutting a finished fragmented MP4 recording into parts of at most a size. ffmpeg cuts by time
// only, and the recorder must keep writing one file of its own (it outlives the program), so
// the cut is made afterwards, between whole fragments: each fragment starts on a key frame and
// carries every track, so no frame is lost and each part plays on its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vigilo {

// Where a recording is cut so that each part holds at most maxBytes (a later part counting the
// header it gets): the offsets of the fragments that start the second part, the third, … A
// fragment larger than maxBytes makes a part alone. Empty when the file needs no cut, or when
// it is nothing this reader can cut (it is then left whole).
std::vector<std::uintmax_t> recordingCutPoints(const std::filesystem::path& file, std::uintmax_t maxBytes);

struct CutOutcome {
    std::size_t written = 0;  // later parts made (the last first)
    std::string error;        // why the cut stopped before the end; empty when it did not
};

// Cuts `file` at `points`, the last part first: part k (2 and on) goes to partFile(k), a new
// file (never one that exists), made of the recording's header with its samples left out and
// the part's fragments, their decode times moved to start at 0. Only once a part is whole on
// disk is the file shortened to leave it out, so a failure (a full disk) loses nothing: the
// file keeps whatever no whole part holds, and a part begun is removed. The file ends as the
// first part. A part is written under a hidden name and takes its own once whole, and a note
// beside the file says which part is whole and where the file is to end, so that a kill at
// any moment leaves nothing that finishInterruptedCut cannot set right.
CutOutcome cutRecording(const std::filesystem::path& file, const std::vector<std::uintmax_t>& points,
                        const std::function<std::filesystem::path(std::size_t)>& partFile);

// What a kill in the middle of cutting `file` left, set right: a part being written is removed,
// and a part that was whole in its place is left out of the file, as the cut would have done,
// so that no stretch of the show is in two files. The file's last parts may stay uncut. Nothing
// to do (the usual case) costs two failed lookups.
void finishInterruptedCut(const std::filesystem::path& file);

}  // namespace vigilo
