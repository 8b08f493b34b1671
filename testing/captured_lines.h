// Test support: catches the clone tool's output lines (the engine's one
// line writer, clone/backup/output_line.h) in a string for the life of
// the object, with the process-wide verbosity set for that time.
//
//     velmora_test::CapturedLines lines(1);   // verbosity 1
//     KT::system_pre_setup(u8"/mnt/t");
//     EXPECT_EQ(lines.taken(), "INFO,pre system setup: /mnt/t\n");
//
// The test binary links the library that holds the writer.
#pragma once

#include "backupconfig/backup_set.h"
#include "clone/backup/output_line.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace velmora_test {

class CapturedLines {
public:
    explicit CapturedLines(std::int32_t verbosity = 0)
        : previous_(KT::backup::redirect_lines(&out_)), verbosity_(KT::BackupOptions::global().verbosity)
    {
        KT::BackupOptions::global().verbosity = verbosity;
    }
    ~CapturedLines()
    {
        KT::backup::redirect_lines(previous_);
        KT::BackupOptions::global().verbosity = verbosity_;
    }
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    // What was written so far.
    std::string text() const { return out_.str(); }
    // What was written since the last call, which it takes away.
    std::string taken()
    {
        std::string s = out_.str();
        out_.str("");
        return s;
    }

private:
    std::ostringstream out_;
    std::ostream* previous_;
    std::int32_t verbosity_;
};

}  // namespace velmora_test
