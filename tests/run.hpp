// Runs a program the way a caller would and captures exactly what it gives back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe_test {

// Where the child's standard output or error goes. reader_gone is a pipe whose
// read end is closed before the child starts, as when `probe | head -c0` has
// finished.
enum class Sink : std::uint8_t { pipe, file, dev_full, closed, reader_gone };

struct Outcome {
    std::string out;  // bytes read from the pipe, or from the file
    std::string err;  // likewise
    int wait_status = -1;

    bool exited_zero() const;
    std::string status_text() const;  // "exit 0", "signal 11", ...
};

struct Options {
    std::vector<std::string> env;  // the child's whole environment
    Sink out = Sink::pipe;
    Sink err = Sink::pipe;
    std::string out_file;  // for Sink::file
    std::string err_file;
    // prlimit(1) options for the child, e.g. "--as=163840"; none by default.
    std::vector<std::string> limits;
};

Outcome run(const std::vector<std::string> &argv, const Options &options);

// The command that starts a program built for the target: the program itself,
// or, when the target is another architecture, the program through the
// emulator the build names.
std::vector<std::string> target_command(const std::string &program);

// True when target programs run under an emulator.
bool emulated();

// An environment holding only PATH, so that nothing the caller inherited
// reaches the program or the library.
std::vector<std::string> clean_env();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);

}  // namespace probe_test
