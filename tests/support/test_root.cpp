/*
 * Builds a private directory tree for a test and publishes it through KVP_TEST_ROOT only once its
 * directories exist; the destructor unsets the variable before it deletes the tree.
 */
#include "test_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sys_paths.h"

TestRoot::TestRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvp-root-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char *dir : {"/tmp", "/var/run", "/dev"}) makeDir(dir);
    setenv("KVP_TEST_ROOT", root_.c_str(), 1);
}

TestRoot::~TestRoot() {
    unsetenv("KVP_TEST_ROOT");
    std::error_code ec;
    // Errors land in ec, so a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

void TestRoot::makeDir(const std::string &sys_path) const {
    std::filesystem::create_directories(root_ + sys_path);
}

std::string TestRoot::at(const char *sys_path) const { return sysPath(sys_path); }
