// Cmd: one child process of the daemon and everything it prints.
//
// A tool runs on a pseudo-terminal (ktlaunch), so its standard output and
// standard error arrive mixed on one channel in the order written, with line
// ends turned into CR LF by the terminal. Everything read is appended to one
// growable byte buffer; the owner cuts lines and documents out of it later.
//
//   Cmd* cmd = proc_runner_new("/opt/kestrune/Velmora/vlscan", 0);
//   proc_runner_args_reset(cmd);
//   proc_runner_args_add(cmd, "-B");
//   proc_runner_args_add(cmd, bundle);
//   proc_runner_args_finish(cmd);
//   cmd->owner = this;
//   cmd->output_callback = &on_chunk;   // reader thread, after each chunk
//   cmd->exit_callback = &on_exit;      // reader thread, after the reap
//   if (proc_runner_start(cmd) != 0) ...
//   ...
//   proc_runner_free(&cmd);
//
// Children get the fixed minimal environment (KT::minimal_environment) and
// an argument vector, never a shell command line, whoever started the daemon.
//
// The asynchronous form reads on a detached reader thread. The reader owns a
// reference of its own: proc_runner_free while the child still runs detaches
// the owner (no callback is called afterwards) and stops the child (SIGINT,
// then SIGTERM, then SIGKILL, each after the record's grace time), and the
// reader reaps it and frees the record when it is done. A child is never
// left running or unreaped because its owner went away.
#pragma once

#include "daemon/runner/mem_buf.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct Cmd;
using cmd_callback = void (*)(Cmd*);

// Bits of Cmd::flags.
inline constexpr std::uint32_t cmd_abnormal_exit = 1u << 0;
inline constexpr std::uint32_t cmd_line_buffered = 1u << 1;
inline constexpr std::uint32_t cmd_low_priority = 1u << 2;

struct Cmd {
    char path[1024] = {};          // the tool; "" when none was given
    MemBuf args = membuf_make(128);       // packed strings, then the argument vector
    MemBuf output = membuf_make(16384);   // everything read from the channel
    pid_t pid = -1;
    int channel = -1;              // pseudo-terminal master; -1 until a child runs
    int read_error = 0;            // -1 after a failed read
    int exit_status = 0;           // code of a non-zero exit, or the signal of an abnormal end
    std::uint32_t flags = 0;
    cmd_callback output_callback = nullptr;
    cmd_callback exit_callback = nullptr;
    cmd_callback line_callback = nullptr;
    std::mutex lock;               // guards output and the owner's read position and flags
    void* owner = nullptr;

    // The user a child works for (proc_runner_set_user); unset, the child
    // has the daemon's own ids.
    bool as_user = false;
    uid_t user_uid = 0;
    gid_t user_gid = 0;
    std::vector<gid_t> user_groups;

    // How long a child that was asked to stop by proc_runner_stop may take
    // before it gets the next signal (SIGINT -> SIGTERM -> SIGKILL).
    int stop_grace_ms = 2000;

    // Reader-thread state; use the functions below.
    struct reader_state;
    reader_state* reader = nullptr;
};

// Appends the NUL-separated strings of a packed buffer as an argument
// vector: the element size becomes the size of a pointer, the strings move
// behind one slot per string, and each slot points at its string. Nothing
// happens when the buffer already holds pointers.
void proc_runner_argv(MemBuf* buf);

// The text of buf from *index to its end; *index moves to the end. The
// caller holds the record's lock.
void proc_runner_take_output(MemBuf* buf, std::string* text, int* index);

// A new record for the tool at path (null: ""), channel -1. Of flags only
// cmd_line_buffered is kept.
Cmd* proc_runner_new(const char* path, std::uint32_t flags);

// Lets go of the owner's record: no callback runs once this returns; a child
// still running is stopped as proc_runner_stop does and reaped by the
// reader, which frees the record at its end. *cmd becomes null; null is
// ignored. An owner may let go from inside one of its callbacks.
void proc_runner_free(Cmd** cmd);

// Argument vector: the tool's path, then each non-null string added, then a
// null pointer.
void proc_runner_args_reset(Cmd* cmd);
void proc_runner_args_add(Cmd* cmd, const char* arg);
void proc_runner_args_finish(Cmd* cmd);
// The finished vector (null-terminated), or null before proc_runner_args_finish.
char* const* proc_runner_args_vector(const Cmd* cmd);

// The next child runs for the user uid: its real user and group ids and
// its supplementary groups (the account's, else gid alone) are the user's,
// while its effective and saved ids stay the daemon's. A root tool then
// opens the files it is named with the user's rights
// (KT::with_real_user_credentials) and its devices as root, and what it
// creates belongs to the user. A child whose ids cannot be set is not
// started.
void proc_runner_set_user(Cmd* cmd, uid_t uid, gid_t gid);

// Starts the child and its reader thread: 0, or -1 with nothing running.
int proc_runner_start(Cmd* cmd);

// Runs the tool to its end on the calling thread, writing input (when not
// null) to its standard input first; with a line callback every line is
// handed to it. 0 when the output was read to its end, -1 when the launch or
// a read failed.
int proc_runner_run(Cmd* cmd, const char* input);

// Sends sig to the child while it runs and has not been reaped: 0, -1 with
// errno set (ESRCH when there is no child).
int proc_runner_signal(Cmd* cmd, int sig);

// Stops the child for good: SIGINT now, SIGTERM after stop_grace_ms, SIGKILL
// another stop_grace_ms later, as long as it has not ended. The reader
// thread does the waiting; the call returns at once.
void proc_runner_stop(Cmd* cmd);

// The daemon's end: every child of an asynchronous run that has not been
// reaped gets SIGINT, then SIGTERM after grace, then, with every process
// of its group (a tool leads a group of its own, with what it started),
// SIGKILL after another grace; the call returns after that, at most two
// graces later. The number of children it found.
int proc_runner_end_all(std::chrono::milliseconds grace);

// True once the child of an asynchronous run has been reaped (or no child
// ever ran).
bool proc_runner_ended(Cmd* cmd);
