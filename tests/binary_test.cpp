// How the installed binary is bound to libcephfs, read from its ELF dynamic section.

#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

using namespace probe_test;

namespace {

const std::string kProbe = CEPHFS_PROBE_PATH;

std::string readelf(const std::string &what, const std::string &file)
{
    Options options;
    options.env = clean_env();
    options.env.push_back("LC_ALL=C");
    const Outcome outcome = run({"/usr/bin/readelf", "-W", what, file}, options);
    if (!outcome.exited_zero() || !outcome.err.empty())
        throw std::runtime_error("readelf " + what + " " + file + ": " + outcome.err);
    return outcome.out;
}

// Lines of `readelf -d` whose tag is e.g. "(NEEDED)", by their bracketed value,
// in the file's order.
std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag)
{
    std::vector<std::string> values;
    std::istringstream lines(readelf("-d", file));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(" + tag + ")") == std::string::npos)
            continue;
        const auto open = line.find('[');
        const auto close = line.rfind(']');
        values.push_back(open != std::string::npos && close > open
                          ? line.substr(open + 1, close - open - 1)
                          : line);
    }
    return values;
}

// Dynamic symbols, without version suffixes, that are undefined (imports) or
// defined (exports) in the file.
std::set<std::string> dynamic_symbols(const std::string &file, bool undefined)
{
    std::set<std::string> names;
    std::istringstream lines(readelf("--dyn-syms", file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
            continue;
        if (num.empty() || num.back() != ':')
            continue;
        if ((ndx == "UND") == undefined)
            names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

}  // namespace

TEST(Binary, NeedsLibcephfsBySonameAndCarriesNoSearchPath)
{
    const std::vector<std::string> needed = dynamic_entries(kProbe, "NEEDED");
    EXPECT_EQ(std::count(needed.begin(), needed.end(), "libcephfs.so.2"), 1);
    EXPECT_EQ(dynamic_entries(kProbe, "RPATH"), std::vector<std::string>{});
    EXPECT_EQ(dynamic_entries(kProbe, "RUNPATH"), std::vector<std::string>{});
}

// The loader searches the program's own libraries, in their order, ahead of
// everything they load. The C++ runtime named there would be searched first for
// each of the library's look-ups, so the probe names libcephfs and libc first,
// as any C program bound to the library does, and the runtime not at all. (On
// arm64 the stack protector's guard also names the loader itself.)
TEST(Binary, NamesLibcephfsThenLibcAndNotTheCxxRuntime)
{
    const std::vector<std::string> needed = dynamic_entries(kProbe, "NEEDED");
    ASSERT_GE(needed.size(), 2U);
    EXPECT_EQ(needed[0], "libcephfs.so.2");
    EXPECT_EQ(needed[1], "libc.so.6");
    for (const char *runtime : {"libstdc++.so.6", "libgcc_s.so.1"})
        EXPECT_EQ(std::count(needed.begin(), needed.end(), runtime), 0) << runtime;
}

TEST(Binary, ImportsCephCreateAndNothingElseFromTheLibrary)
{
    const std::set<std::string> imports = dynamic_symbols(kProbe, true);
    const std::set<std::string> exports = dynamic_symbols(CEPHFS_LIBRARY_PATH, false);
    std::set<std::string> from_library;
    for (const std::string &name : imports) {
        if (exports.count(name) != 0)
            from_library.insert(name);
    }
    EXPECT_EQ(from_library, std::set<std::string>{"ceph_create"});
}

TEST(Binary, DoesNotOpenLibrariesAtRunTime)
{
    const std::set<std::string> imports = dynamic_symbols(kProbe, true);
    for (const char *loader_call : {"dlopen", "dlmopen", "dlsym", "dlvsym"})
        EXPECT_EQ(imports.count(loader_call), 0U) << loader_call;
}
