// The files of a transfer and how one is shown: for comlink send and
// receive, and for a transfer started from inside a session.
#include "proto/transfer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/quote.h"

namespace tool {

// ---- files ----

bool file_source::add(const std::string& path, std::string& error) {
    // Type and size are asked of the open descriptor, so they describe the very file read() will
    // use, even if the path is renamed meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error =
            "cannot send " + path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::size_t slash = path.rfind('/');
    // The entry takes over fd, which stays open until the destructor. The receiver is told the
    // last part of the path alone: "logs/a.bin" goes out as "a.bin".
    files_.push_back({fd, slash == std::string::npos ? path : path.substr(slash + 1),
                      static_cast<unsigned long long>(st.st_size), st.st_mtime});
    return true;
}

file_source::~file_source() {
    for (const entry& f : files_) ::close(f.fd);
}

long file_source::read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
                       std::string& why) {
    // pread takes its offset with each call and leaves no position behind, so a block can be read
    // again in any order. A read at or past the end gives 0, and a failed one gives -1 with why
    // set.
    ssize_t r = ::pread(files_[i].fd, p, n, static_cast<off_t>(off));
    if (r < 0) why = "reading " + files_[i].name + ": " + std::strerror(errno);
    return static_cast<long>(r);
}

file_sink::file_sink(std::string target, bool is_dir, bool overwrite, bool keep_partial)
    : target_(std::move(target)),
      is_dir_(is_dir),
      overwrite_(overwrite),
      keep_partial_(keep_partial) {}

file_sink::~file_sink() {
    // An open fd_ here means begin() succeeded and end() was not called: the unfinished part is
    // removed, even with keep_partial.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(part_.c_str());
    }
}

bool file_sink::begin(const std::string& name, long long size, std::string& why) {
    (void)size;
    if (is_dir_) {
        // The name is the sender's: it may name no file here but one in the
        // directory, and none that is there already unless asked.
        std::string safe = transfer::safe_name(name);
        if (safe.empty()) {
            why = "the sender's file name " + quoted(name) + " is no name of a file here";
            return false;
        }
        path_ = target_ + "/" + safe;
    } else {
        path_ = target_;
    }
    struct stat st {};
    // lstat does not follow a link, so a symbolic link pointing nowhere also counts as a file that
    // is there.
    if (!overwrite_ && lstat(path_.c_str(), &st) == 0) {
        why = path_ + " is there already (--overwrite replaces it)";
        return false;
    }
    // Written beside it under a name of its own, and put in place once whole.
    std::size_t slash = path_.rfind('/');
    // The part stays in the directory of its target, because rename cannot cross file systems.
    // "out/a.bin" is written as "out/.a.bin.comlink-part"; for "/a.bin" dir is empty and the part
    // is "/.a.bin.comlink-part".
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    part_ = dir + "/." + base + ".comlink-part";
    // O_EXCL refuses a part that exists already, so two transfers to one target cannot write into
    // the same file.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why = "cannot write " + part_ + ": " + std::strerror(errno);
        return false;
    }
    written_ = 0;
    return true;
}

bool file_sink::write(const unsigned char* p, std::size_t n, std::string& why) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; written_
    // counts what was really taken. A result of 0 sets no errno and is reported as a full disk.
    while (n) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = "writing " + path_ + ": " + std::strerror(w < 0 ? errno : ENOSPC);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<unsigned long long>(w);
    }
    return true;
}

bool file_sink::end(bool whole, std::string& why) {
    int fd = fd_;
    // Cleared first, so that the destructor does not close the descriptor a second time or unlink
    // the part.
    fd_ = -1;
    // The data is flushed before the rename, so that the final name does not come to stand for
    // contents not yet on disk. A failing close also counts against the file.
    bool ok = whole && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(part_.c_str(), path_.c_str()) == 0) {
        received_.push_back(path_);
        return true;
    }
    // A part with no bytes is not kept.
    if (!whole && keep_partial_ && written_ && ::rename(part_.c_str(), path_.c_str()) == 0) {
        kept_.push_back(path_ + " (" + std::to_string(written_) + " bytes)");
        return true;
    }
    if (whole) why = "putting " + path_ + " in place: " + std::strerror(errno);
    ::unlink(part_.c_str());
    // Dropping an incomplete file is the expected outcome and returns true; false means that a
    // whole file could not be put in place.
    return !whole;
}

// ---- the show ----

std::string size_text(unsigned long long n) {
    char buf[32];
    // Each unit is used up to ten of the next: 10239 gives "10239 B" and 10240 gives "10.0 KiB".
    if (n < 10 * 1024)
        std::snprintf(buf, sizeof buf, "%llu B", n);
    else if (n < 10ull * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
    return buf;
}

std::string progress_line(const transfer::engine& e, transfer::protocol p, long long ms) {
    const transfer::progress& s = e.state();
    char pct[16] = "";
    // With a total of 0 the percentage is left out, which also avoids dividing by zero. The
    // division rounds down: 2 of 3 shows 66%.
    if (s.total) std::snprintf(pct, sizeof pct, " %3llu%%", s.done * 100 / s.total);
    // Bytes per millisecond times 1000 is bytes per second; 0 is shown until a millisecond has
    // passed.
    double rate = ms > 0 ? s.bytes * 1000.0 / ms : 0;
    return std::string(transfer::name_of(p)) + " " + (s.file.empty() ? "-" : s.file) + pct + " " +
           size_text(s.done) + " " + size_text(static_cast<unsigned long long>(rate)) + "/s " +
           std::to_string(s.retries) + " retries";
}

std::string end_line(const transfer::engine& e, bool sending, long long ms) {
    const transfer::progress& s = e.state();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f s", ms / 1000.0);
    double rate = ms > 0 ? s.bytes * 1000.0 / ms : 0;
    std::string what = e.ok() ? (sending ? "sent " : "received ") + std::to_string(s.files) +
                                    (s.files == 1 ? " file" : " files")
                              : (sending ? "send failed: " : "receive failed: ") + e.why();
    return what + ": " + std::to_string(s.bytes) + " bytes in " + secs + " (" +
           size_text(static_cast<unsigned long long>(rate)) + "/s), " + std::to_string(s.retries) +
           " retries";
}

}  // namespace tool
