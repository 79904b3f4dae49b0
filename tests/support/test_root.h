// A fresh temporary test root per test: made with mkdtemp, exported as $KVP_TEST_ROOT so the
// test variant's sysPath() puts every system path below it, and removed again at the end.
#pragma once

#include <string>

class TestRoot {
public:
    // Makes the root and the directories "tmp", "var/run" and "dev" below it, and sets
    // KVP_TEST_ROOT in this process's environment (children started afterwards inherit it).
    TestRoot();
    // Removes the whole tree and unsets KVP_TEST_ROOT.
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &path() const { return root_; }
    // The test root's place for the absolute system path `sys_path`, as the test variant's
    // sysPath() gives it.
    std::string at(const char *sys_path) const;
    // Creates the directory `sys_path` (and its parents) below the root.
    void makeDir(const std::string &sys_path) const;

private:
    std::string root_;
};
