#include "live/cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "live/recorder.h"
#include "sys/file_size_signal.h"
#include "sys/files.h"
#include "sys/unique_fd.h"

namespace vigilo {

namespace fs = std::filesystem;

namespace {

// A header larger than this is no recording of ours.
constexpr std::uint64_t kMaxHeaderBytes = 16u << 20;

struct TopBox {
    std::string type;
    std::uint64_t offset = 0, length = 0;
};

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i-- > 0; value >>= 8)
        if (at + i < bytes.size()) bytes[at + i] = static_cast<char>(value & 0xff);
}

bool readAt(int fd, std::uint64_t offset, std::string& out, std::size_t length) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file's top-level boxes up to the first one that runs past its end.
std::vector<TopBox> topBoxes(int fd, std::uint64_t size) {
    std::vector<TopBox> boxes;
    std::uint64_t at = 0;
    std::string header;
    while (at + 8 <= size) {
        if (!readAt(fd, at, header, 8)) break;
        std::uint64_t length = bigEndian(header, 0, 4);
        std::uint64_t headerBytes = 8;
        if (length == 1) {
            std::string wide;
            if (!readAt(fd, at + 8, wide, 8)) break;
            length = bigEndian(wide, 0, 8);
            headerBytes = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < headerBytes || at + length > size) break;
        boxes.push_back({header.substr(4, 4), at, length});
        at += length;
    }
    return boxes;
}

// Calls visit(type, whole box) for each box of `bytes`; false when they do not add up.
template <typename Visit>
bool forEachBox(std::string_view bytes, Visit visit) {
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t length = bigEndian(bytes, at, 4);
        if (length == 1) length = bigEndian(bytes, at + 8, 8);
        if (length < 8 || at + length > bytes.size()) return false;
        visit(std::string(bytes.substr(at + 4, 4)), bytes.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return at == bytes.size();
}

std::size_t headerBytesOf(std::string_view box) { return bigEndian(box, 0, 4) == 1 ? 16 : 8; }

// An empty sample table of the given kind: version and flags, then counts of 0.
std::string emptyTable(std::string_view type) { return mp4Box(type, std::string(type == "stsz" ? 12 : 8, '\0')); }

// The movie header as a later part needs it: every track and its sample description, no
// samples (they lie in the first part), no durations and no edits of the whole.
std::optional<std::string> emptiedMovieHeader(std::string_view box) {
    const std::string type(box.substr(4, 4));
    const std::string_view body = box.substr(headerBytesOf(box));
    const bool container =
        type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "mvex";
    if (!container) {
        std::string leaf(body);
        const bool wide = !leaf.empty() && leaf[0] == 1;
        // The duration of the whole file, of a track, of its media.
        if (type == "mvhd") putBigEndian(leaf, wide ? 24 : 16, wide ? 8 : 4, 0);
        if (type == "tkhd") putBigEndian(leaf, wide ? 28 : 20, wide ? 8 : 4, 0);
        if (type == "mdhd") putBigEndian(leaf, wide ? 24 : 16, wide ? 8 : 4, 0);
        return mp4Box(type, leaf);
    }
    std::string out;
    bool ok = true;
    const bool whole = forEachBox(body, [&](const std::string& child, std::string_view inner) {
        if (type == "stbl") {
            if (child == "stsd") out += std::string(inner);
            if (child == "stts" || child == "stsc" || child == "stsz") out += emptyTable(child);
            if (child == "stco" || child == "co64") out += emptyTable("stco");
            return;  // sync samples, composition offsets, sample groups: of samples left out
        }
        if (child == "edts" || child == "mehd") return;
        const std::optional<std::string> rebuilt = emptiedMovieHeader(inner);
        if (rebuilt)
            out += *rebuilt;
        else
            ok = false;
    });
    if (!whole || !ok) return std::nullopt;
    return mp4Box(type, out);
}

// Each track's first decode time in a fragment.
std::map<std::uint32_t, std::uint64_t> decodeTimes(std::string_view moof) {
    std::map<std::uint32_t, std::uint64_t> times;
    forEachBox(moof.substr(headerBytesOf(moof)), [&](const std::string& type, std::string_view traf) {
        if (type != "traf") return;
        std::optional<std::uint32_t> track;
        std::optional<std::uint64_t> time;
        forEachBox(traf.substr(8), [&](const std::string& t, std::string_view box) {
            if (box.size() < 16) return;
            if (t == "tfhd") track = static_cast<std::uint32_t>(bigEndian(box, 12, 4));
            if (t == "tfdt") time = bigEndian(box, 12, box[8] == 1 ? 8 : 4);
        });
        if (track && time) times.emplace(*track, *time);
    });
    return times;
}

// The fragment with each track's decode times less its shift (a box of the same size).
std::string shiftedFragment(std::string moof, const std::map<std::uint32_t, std::uint64_t>& shift) {
    const std::size_t moofHeader = headerBytesOf(moof);
    std::size_t trafAt = moofHeader;
    forEachBox(std::string_view(moof).substr(moofHeader), [&](const std::string& type, std::string_view traf) {
        const std::size_t here = trafAt;
        trafAt += traf.size();
        if (type != "traf") return;
        std::uint32_t track = 0;
        std::size_t tfdtAt = 0;
        std::size_t childAt = here + 8;
        forEachBox(traf.substr(8), [&](const std::string& t, std::string_view box) {
            if (t == "tfhd" && box.size() >= 16) track = static_cast<std::uint32_t>(bigEndian(box, 12, 4));
            if (t == "tfdt" && box.size() >= 16) tfdtAt = childAt;
            childAt += box.size();
        });
        const auto by = shift.find(track);
        if (tfdtAt == 0 || by == shift.end()) return;
        const bool wide = moof[tfdtAt + 8] == 1;
        const std::size_t width = wide ? 8 : 4;
        const std::uint64_t time = bigEndian(moof, tfdtAt + 12, width);
        putBigEndian(moof, tfdtAt + 12, width, time > by->second ? time - by->second : 0);
    });
    return moof;
}

struct Layout {
    std::vector<TopBox> boxes;
    std::uint64_t fragmentsEnd = 0;  // where the fragments end: the random access index, else the file's end
    std::uint64_t size = 0;
    std::uint64_t headerBytes = 0;  // the file type and the movie header
};

std::optional<Layout> layoutOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    Layout layout;
    layout.size = static_cast<std::uint64_t>(st.st_size);
    layout.boxes = topBoxes(fd, layout.size);
    if (layout.boxes.size() < 2 || layout.boxes[0].type != "ftyp" || layout.boxes[1].type != "moov" ||
        layout.boxes[1].length > kMaxHeaderBytes)
        return std::nullopt;
    layout.headerBytes = layout.boxes[0].length + layout.boxes[1].length;
    // What follows the last whole box (a fragment cut short by a killed recorder) stays with
    // the last part, as it was.
    layout.fragmentsEnd = layout.size;
    for (const TopBox& box : layout.boxes)
        if (box.type == "mfra") layout.fragmentsEnd = std::min(layout.fragmentsEnd, box.offset);
    return layout;
}

// Beside the recording, hidden and never taken for one: the part being written, and the note
// of the last part that is whole ("<where the file ends> <the part's size> <the part's name>").
fs::path cuttingPart(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".cutting");
}
fs::path cutNote(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".cut"); }

// Written through a temporary file of a fixed name rather than writeFileAtomically's unique
// one, so that a kill in the middle leaves a name finishInterruptedCut knows to remove.
bool writeCutNote(const fs::path& file, std::uint64_t end, std::uint64_t partSize, const fs::path& part) {
    const fs::path note = cutNote(file);
    fs::path temp = note;
    temp += ".tmp";
    const std::string text =
        std::to_string(end) + " " + std::to_string(partSize) + " " + part.filename().string() + "\n";
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = out && writeAll(out.get(), text) && ::fsync(out.get()) == 0;
    ok = out.closeChecked() && ok;
    ok = ok && ::rename(temp.c_str(), note.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

}  // namespace

std::vector<std::uintmax_t> recordingCutPoints(const fs::path& file, std::uintmax_t maxBytes) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || maxBytes == 0) return {};
    const std::optional<Layout> layout = layoutOf(fd.get());
    if (!layout || layout->size <= maxBytes) return {};
    std::vector<std::uint64_t> starts;
    for (const TopBox& box : layout->boxes)
        if (box.type == "moof" && box.offset < layout->fragmentsEnd) starts.push_back(box.offset);
    std::vector<std::uintmax_t> points;
    std::uint64_t partStart = 0, partHeader = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : layout->fragmentsEnd;
        // A part holds one fragment at least (the first part, the samples of the movie header).
        if (starts[i] > partStart && end - partStart + partHeader > maxBytes) {
            points.push_back(starts[i]);
            partStart = starts[i];
            partHeader = layout->headerBytes;
        }
    }
    return points;
}

CutOutcome cutRecording(const fs::path& file, const std::vector<std::uintmax_t>& points,
                        const std::function<fs::path(std::size_t)>& partFile) {
    CutOutcome outcome;
    if (points.empty()) return outcome;
    ignoreFileSizeSignal();
    const auto fail = [&](const std::string& what) {
        outcome.error = what + "：" + std::strerror(errno);
        return outcome;
    };
    const UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("无法打开 " + file.filename().string());
    const std::optional<Layout> layout = layoutOf(fd.get());
    if (!layout) {
        errno = EINVAL;
        return fail("不是可分段的录像");
    }
    std::string moov;
    if (!readAt(fd.get(), layout->boxes[1].offset, moov, static_cast<std::size_t>(layout->boxes[1].length))) {
        return fail("无法读取 " + file.filename().string());
    }
    std::string header;
    const std::optional<std::string> emptied = emptiedMovieHeader(moov);
    if (!emptied || !readAt(fd.get(), 0, header, static_cast<std::size_t>(layout->boxes[0].length))) {
        errno = EINVAL;
        return fail("不是可分段的录像");
    }
    header += *emptied;
    FragmentScan scan;
    recordedSeconds(file, scan);
    std::error_code ec;

    std::uint64_t end = layout->fragmentsEnd;
    for (std::size_t k = points.size(); k-- > 0;) {
        const std::uint64_t from = points[k];
        if (from >= end) continue;
        const fs::path target = partFile(k + 2);
        if (fs::exists(fs::symlink_status(target, ec))) {
            errno = EEXIST;
            return fail("无法创建 " + target.filename().string());
        }
        const fs::path writing = cuttingPart(file);
        UniqueFd out(::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) return fail("无法创建 " + target.filename().string());
        bool written = writeAll(out.get(), header);
        std::optional<std::map<std::uint32_t, std::uint64_t>> shift;
        std::string bytes;
        for (const TopBox& box : layout->boxes) {
            if (!written || box.offset < from || box.offset >= end) continue;
            if (box.type == "moof" && box.length <= kMaxHeaderBytes) {
                written = readAt(fd.get(), box.offset, bytes, static_cast<std::size_t>(box.length));
                if (!written) break;
                if (!shift) {
                    // The part starts where its earliest track starts; every track moves by the
                    // same time, so sound and picture stay together.
                    const auto times = decodeTimes(bytes);
                    std::optional<long double> start;
                    for (const auto& [track, time] : times)
                        if (const auto scale = scan.timescales.find(track);
                            scale != scan.timescales.end() && scale->second > 0) {
                            const long double seconds = static_cast<long double>(time) / scale->second;
                            start = start ? std::min(*start, seconds) : seconds;
                        }
                    shift.emplace();
                    for (const auto& [track, scale] : scan.timescales)
                        (*shift)[track] = start ? static_cast<std::uint64_t>(std::floor(*start * scale)) : 0;
                }
                written = writeAll(out.get(), shiftedFragment(std::move(bytes), *shift));
                continue;
            }
            for (std::uint64_t at = box.offset; written && at < box.offset + box.length;) {
                const std::size_t chunk =
                    static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, box.offset + box.length - at));
                written = readAt(fd.get(), at, bytes, chunk) && writeAll(out.get(), bytes);
                at += chunk;
            }
        }
        // Bytes after the last whole box (the end of a fragment a killed recorder was writing).
        const std::uint64_t tail = layout->boxes.back().offset + layout->boxes.back().length;
        for (std::uint64_t at = std::max(tail, from); written && at < end;) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, end - at));
            written = readAt(fd.get(), at, bytes, chunk) && writeAll(out.get(), bytes);
            at += chunk;
        }
        struct stat made {};
        if (written) written = ::fsync(out.get()) == 0 && ::fstat(out.get(), &made) == 0;
        if (!out.closeChecked()) written = false;
        // The note comes before the part takes its name: a kill between the two leaves a note
        // whose part is not there, and the file is then left whole.
        written = written && writeCutNote(file, from, static_cast<std::uint64_t>(made.st_size), target) &&
                  moveWithoutReplace(writing, target);
        if (!written) {
            const int error = errno;
            ::unlink(writing.c_str());
            fs::remove(cutNote(file), ec);
            errno = error;
            return fail("无法写入 " + target.filename().string());
        }
        ++outcome.written;
        if (::ftruncate(fd.get(), static_cast<off_t>(from)) != 0) return fail("无法截短 " + file.filename().string());
        end = from;
    }
    if (::fsync(fd.get()) != 0) return fail("无法写入 " + file.filename().string());
    fs::remove(cutNote(file), ec);
    return outcome;
}

void finishInterruptedCut(const fs::path& file) {
    std::error_code ec;
    fs::remove(cuttingPart(file), ec);
    fs::path noteTemp = cutNote(file);
    noteTemp += ".tmp";
    fs::remove(noteTemp, ec);
    const fs::path note = cutNote(file);
    std::string text;
    {
        const UniqueFd in(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) return;
        char buffer[1024];
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer - 1);
        if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    }
    std::uint64_t end = 0, partSize = 0;
    char name[512] = {};
    // The part's name is the rest of the line (a nickname may hold spaces); never a path.
    if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64 " %511[^/\n]", &end, &partSize, name) == 3) {
        const fs::path part = file.parent_path() / name;
        struct stat partStat {};
        struct stat fileStat {};
        if (::lstat(part.c_str(), &partStat) == 0 && S_ISREG(partStat.st_mode) &&
            static_cast<std::uint64_t>(partStat.st_size) == partSize) {
            const UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (fd && ::fstat(fd.get(), &fileStat) == 0 && static_cast<std::uint64_t>(fileStat.st_size) > end &&
                ::ftruncate(fd.get(), static_cast<off_t>(end)) == 0)
                ::fsync(fd.get());
        }
    }
    fs::remove(note, ec);
}

}  // namespace vigilo
