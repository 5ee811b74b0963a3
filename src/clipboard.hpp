// The X11 CLIPBOARD selection: plain reads and writes through xclip, a plain Control+V through
// xdotool, and the words of a paste offered by a holder process of our own that hears which
// window fetches them and then puts back what the user had copied.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace clipboard {

// Puts the text on the CLIPBOARD selection (xclip reads it from standard input and leaves a
// background owner that serves it). Start failures unchanged (FileNotFound without xclip);
// any exit but status 0: ClipboardWriteFailed.
Result<void> setText(std::string_view text);
Result<void> pipeWrite(std::string_view text);

// The CLIPBOARD text, unchanged (possibly empty). xclip is stopped after 2 seconds. Run
// failures unchanged (StdoutStreamTooLong past 51200 bytes); any exit but 0 (no owner,
// timeout): ClipboardReadFailed.
Result<std::string> getText();
Result<std::string> execRead();

// Presses Control+V in the focused window. Run failures unchanged; exit not 0: PasteFailed.
Result<void> paste();

// ---- The words of a paste, handed over by events ----
//
// A holder process (this executable, started detached) reads everything the clipboard's owner
// offers (every target: text in each encoding, HTML, images, ...; up to kPreviousBound bytes),
// takes the clipboard with the words and serves them (UTF8_STRING, text/plain;charset=utf-8,
// STRING, TEXT, TARGETS, TIMESTAMP). Once the keys are on their way, the first fetch of the
// data by the client of a window the keys went to means the window took the words: the holder
// offers again what the user had copied (or keeps the words), and says so. It serves until
// another program takes the clipboard, so what it holds outlives a one-shot mode.
inline constexpr size_t kPreviousBound = size_t{32} << 20;
// How long a window may take to fetch the words after the keys (a busy application, one run
// over ssh -X).
inline constexpr int64_t kTakenBoundMs = 5000;

enum class After {
    previous,  // what the user had copied goes back (the words stay when there was nothing)
    words,     // the words stay on the clipboard
};

class Offer {
public:
    // Starts the holder and waits until it owns the clipboard with the words. Cancelled on a
    // stop signal; ClipboardWriteFailed when the holder could not take the clipboard.
    static Result<Offer> start(std::string_view words, After after);
    Offer(Offer&& other) noexcept;
    Offer& operator=(Offer&&) = delete;
    Offer(const Offer&) = delete;
    ~Offer();

    // The keys go out now, to these windows (the focus, the target, the one under the pointer;
    // 0s are skipped): a fetch by one of their clients from now on counts. Said again after the
    // keys, the windows add to those said before.
    void keysComing(const std::vector<unsigned long>& windows);

    enum class Outcome {
        taken,      // a window fetched the words
        not_taken,  // none did within the bound: the words stay on the clipboard
        lost,       // another program took the clipboard first: nothing was put back over it
    };
    // Waits for the window's fetch, at most bound_ms. Cancelled on a stop signal (the holder
    // keeps the words then).
    Result<Outcome> awaitTaken(int64_t bound_ms);
    // Whether the taken words gave way to what the user had copied.
    bool previousBack() const { return previous_back_; }
    // Not taken: how often other programs (not the window's) fetched the words after the keys.
    int othersFetched() const { return others_; }
    // No keys went out: the words stay on the clipboard.
    void keepWords();
    // The holder's window (for the log and tests).
    unsigned long window() const { return window_; }

private:
    explicit Offer(int fd) : fd_(fd) {}
    // Reads the holder's next line, relaying its log lines; false at the deadline, on a stop
    // signal (cancelled_) or when the holder is gone.
    bool nextLine(std::string& line, int64_t deadline_ms);
    void send(std::string_view line);

    int fd_ = -1;
    std::string in_;
    unsigned long window_ = 0;
    bool previous_back_ = false;
    int others_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
};

// The holder's side: main() runs it when started as `<exe> kHolderArg` with the socket on
// descriptor 3. Returns the exit status.
inline constexpr std::string_view kHolderArg = "--clipboard-holder";
int runHolder();
// For every program that pastes (the executable and its test drivers): runs the holder and
// returns its status when this process was started as one, -1 otherwise.
int holderIfAsked(int argc, char** argv);

}  // namespace clipboard
