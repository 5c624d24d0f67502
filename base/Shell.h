// The one way the daemon runs shell commands. Every value placed in a command
// text goes through ShellQuote (or ShellPath for device paths), so no outside
// input can change what a command does.
#pragma once
#include <functional>
#include <string>

// One single-quoted shell word; each ' inside is written as '\''.
// ShellQuote("it's") == "'it'\\''s'"; ShellQuote("") == "''".
std::string ShellQuote(const std::string& value);

// A value as a shell word: bare when the shell takes it literally (letters,
// digits and / . _ - + , : @ %, not starting with '-'), else ShellQuote(value).
std::string ShellWord(const std::string& value);

// A device path as a shell word: DevicePath(absPath), written bare when it
// holds only characters the shell takes literally (so on the device the
// command texts stay exactly as the daemon always wrote them), else quoted.
std::string ShellPath(const std::string& absPath);

// Prepares the result file of a command (absPath goes through DevicePath)
// before the command's redirection writes into it: it may hold a secret, so
// it is made empty and readable by its owner alone (created with mode 0600,
// or brought to 0600 when it is there already; a redirection keeps the
// mode). A symbolic link in its place is removed, never followed. False, with
// a log line, when the file could not be made so.
bool PrepareResultFile(const std::string& absPath);

// Runs the command with /bin/sh -c as system() does, with descriptors 0-2
// alone open in the shell: none of the process's others (sockets, files,
// the libraries' own included) reaches the command or what it leaves running.
// As system() does, it blocks SIGCHLD in the calling thread from before the
// shell starts until it has waited for it, then gives the thread its mask
// back: a SIGCHLD handler of the process that reaps children (waitpid(-1,
// ..., WNOHANG)) does not take the shell's status first, so the command's own
// status is returned (a handler that runs on another thread, one with SIGCHLD
// unblocked, still can, as with system()). The shell starts with the
// caller's signal mask, SIGCHLD blocked in it only when the caller had it
// blocked, and with the caller's signal dispositions (a handled signal back
// to its default, as across any exec). The caller's SIGINT and SIGQUIT stay
// as they are meanwhile. Returns the exit status of the command (0..255), or
// -1 when the shell could not be run or was killed.
int RunShell(const std::string& command);

// Test seam: while set, RunShell hands the command to the hook instead of the
// shell and returns its result. Pass nullptr to restore the real shell.
using ShellHook = std::function<int(const std::string&)>;
void SetShellHook(ShellHook hook);
