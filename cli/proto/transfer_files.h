// Files for the transfer engines, and how a transfer is shown: for comlink
// send and receive, and for a transfer started from inside a session. Beside
// the protocols, below the endpoints and commands that both use them.
#pragma once

#include <string>
#include <vector>

#include "proto/transfer.h"

namespace tool {

// Files to send, opened at once so that a missing one is said before
// anything moves.
class file_source : public transfer::source {
public:
    ~file_source() override;
    bool add(const std::string& path, std::string& error);
    std::size_t count() const override { return files_.size(); }
    std::string name(std::size_t i) const override { return files_[i].name; }
    unsigned long long size(std::size_t i) const override { return files_[i].size; }
    long long mtime(std::size_t i) const override { return files_[i].mtime; }
    long read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
              std::string& why) override;

private:
    struct entry {
        int fd;
        std::string name;
        unsigned long long size;
        long long mtime;
    };
    std::vector<entry> files_;
};

// Files received: into a directory under the sender's names (made safe,
// none replaced unless overwrite), or (XMODEM) into one file. Each is
// written beside its place and put there only once whole; or, with
// keep_partial, a file that did not come whole is put there with what came.
class file_sink : public transfer::sink {
public:
    file_sink(std::string target, bool is_dir, bool overwrite, bool keep_partial = false);
    ~file_sink() override;
    bool begin(const std::string& name, long long size, std::string& why) override;
    bool write(const unsigned char* p, std::size_t n, std::string& why) override;
    bool end(bool whole, std::string& why) override;
    const std::vector<std::string>& received() const { return received_; }
    // Parts kept (keep_partial): "PATH (N bytes)".
    const std::vector<std::string>& kept() const { return kept_; }

private:
    std::string target_;
    bool is_dir_, overwrite_, keep_partial_;
    std::string path_, part_;
    int fd_ = -1;
    unsigned long long written_ = 0;
    std::vector<std::string> received_, kept_;
};

std::string size_text(unsigned long long n);
// "ymodem a.bin  45% 460.0 KiB 11.2 KiB/s 0 retries", ms after the start.
std::string progress_line(const transfer::engine& e, transfer::protocol p, long long ms);
// "sent 1 file: 1048576 bytes in 91.2 s (11.2 KiB/s), 0 retries", or why it failed.
std::string end_line(const transfer::engine& e, bool sending, long long ms);

}  // namespace tool
