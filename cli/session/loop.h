// The loop that runs sessions: any number of them, on one thread, over one
// epoll set. A session's descriptors are registered once and changed only
// when what it waits for changes; only sessions that have a time of their
// own are in the timer heap; a wake-up steps only the sessions it concerns.
// bridge runs it with one session; each worker of serve with its callers'.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/session.h"

namespace tool {

class loop {
public:
    loop() = default;
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    ~loop();

    // False with a message in error when the system gives no epoll set.
    bool open(std::string& error);
    buffers& pool() { return pool_; }

    // The session is run from here until remove(), which comes before its
    // sides close their descriptors; one that a side closes while it runs
    // leaves the set first (side::closing). It stays the caller's.
    void add(session& s);
    void remove(session& s);

    // A descriptor of the owner's own (a listener, a wake-up), reported by
    // its tag. events are epoll's.
    bool watch(int fd, unsigned events, void* tag);
    void unwatch(int fd);

    // Called when the loop is about to sleep (a log hands on what it
    // gathered then, not per chunk).
    void before_sleep(std::function<void()> f) { before_sleep_ = std::move(f); }

    // Waits once, at most timeout_ms (-1: as long as no session's time
    // comes), then steps every session that a descriptor or its time calls
    // for. own gets the tags of the owner's descriptors that were ready,
    // stepped the sessions stepped. False when the wait failed (errno);
    // a signal only ends the wait early.
    bool run_once(int timeout_ms, std::vector<void*>& own, std::vector<session*>& stepped);

private:
    // A side's own descriptors (many_descriptors), in this loop's one set.
    class side_set : public poll_set {
    public:
        side_set(loop& l, session& s, int side) : l_(l), s_(s), side_(side) {}
        void watch(int fd, short events, void* tag) override;
        void unwatch(int fd) override;
        session& owner() const { return s_; }

    private:
        loop& l_;
        session& s_;
        int side_;
    };

    void update(session& s);
    void forget(session& s, int fd);
    void arm(session& s);

    int ep_ = -1;
    buffers pool_;
    std::function<void()> before_sleep_;
    // Sessions by id: a timer entry whose session was removed finds none.
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, session*> by_id_;
    struct timer {
        long long at;
        std::uint64_t id;
        unsigned gen;
        bool operator>(const timer& o) const { return at > o.at; }
    };
    std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers_;
    // Sessions that moved bytes in their last step and may move more without
    // a wake-up (a channel reads ahead of what its descriptor shows).
    std::vector<session*> hot_;
    std::vector<session*> touched_;
    std::unordered_map<int, session::registration> own_;
    // Sides' own descriptors by number; one unwatched goes to retired_ until
    // the wait's events that may name it are all handled.
    std::unordered_map<int, std::unique_ptr<session::registration>> extra_;
    std::vector<std::unique_ptr<session::registration>> retired_;
    std::vector<std::unique_ptr<side_set>> sets_;
};

}  // namespace tool
