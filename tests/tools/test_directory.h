// A test with a fresh temporary directory of its own that reaps whatever it
// starts: afterwards every child is killed and reaped and the directory
// removed, a failed test included.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "child_processes.h"
#include "pty_run.h"

class TestDirectory : public ::testing::Test {
public:
    void SetUp() override {
        become_subreaper();
        directory = make_temp_directory();
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override {
        stop_all_children();
        remove_tree(directory);
    }

    std::string directory;
};
