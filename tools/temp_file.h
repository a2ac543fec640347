// temp_file.h - the tool's outputs, each complete under its name or not
// there at all, written the safe way (see OutputFile); SIGINT, SIGTERM,
// SIGHUP and SIGPIPE remove an unfinished one.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qxtool {

struct SignalSlot;

// Writes all of it to the descriptor; false, errno set, when a write fails.
bool writeAll(int fd, const char* data, size_t size);

// The process's file mode creation mask, read once; the first call is best
// made before threads start.
mode_t processUmask();

// While it lives, `path` (a temporary file of its owner's, such as a copy
// of standard input) is removed by the signals that remove an unfinished
// OutputFile. The owner removes the file itself otherwise.
class SignalCleanup {
  public:
    explicit SignalCleanup(const std::string& path);
    ~SignalCleanup();
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

  private:
    SignalSlot* slot_ = nullptr;  // its entry in the signal handler's list
};

class TempFile;

// While one lives, the outputs made on any thread share two steps per
// folder: the temporary files that killed commands left there are looked
// for once, at the first output made in it (and those of each output's
// name removed as before), and the folder is synced once, by finish(),
// after the renames of every output committed in it, rather than once per
// output. Each output is still synced before its rename, so that a crash
// or a kill leaves the old file or the whole new one under its name; a
// crash before finish() may forget some renames, as if the command had
// stopped before them. With `anonymous`, a new output is made as a file of
// no name in its folder (O_TMPFILE, where the file system has it) and given
// its name once whole and synced (linkat), rather than written under a
// temporary name and renamed: one change of the folder per output, where a
// folder that many threads write to at once serialises its changes, and
// nothing left behind by a kill. One batch at a time, made before the
// threads start.
class OutputBatch {
  public:
    explicit OutputBatch(bool anonymous = false);
    // Syncs the folders that finish() did not, saying nothing.
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    // Syncs each folder of the outputs committed; throws std::runtime_error
    // naming the first output in the first folder that cannot be synced.
    void finish();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether an output of this name is written through rather than replaced:
// "-", a device, a FIFO, a socket, a name through /dev/fd or /proc/self/fd.
bool writtenThrough(const std::string& name);

// Whether an output of this name is a terminal: "-" or a name of one of the
// process's descriptors (/dev/stdout) that is one. A picture or PCX file is
// not written to a terminal; the commands refuse it as misuse.
bool toTerminal(const std::string& name);

// Every file the tool writes, by one mechanism. An output that is a regular
// file, or none yet, is written under a temporary name beside it, created
// with O_EXCL (never through a link, never a file that stood there), and
// made the output by commit(): given the replaced file's owner (where
// allowed), extended attributes and ACL, and mode, or a new file's mode by
// the umask, all on the descriptor; synced, renamed onto the name, and the
// folder synced (by the OutputBatch, when one lives); nothing is done by
// name after the rename. An output that
// is no regular file ("-" for standard output, a device, a FIFO, a socket,
// a name through /dev/fd or /proc/self/fd) is never replaced: the bytes are
// written in the temporary folder and copied into it by commit(). Without
// commit() the temporary file is removed; signals remove it too, and one
// that a SIGKILL left is removed by the next output of the same name. A
// name that is a symbolic link is the file it names, so the link stays and
// that file is replaced.
class OutputFile {
  public:
    // Throws std::runtime_error naming the output when it cannot be made.
    explicit OutputFile(const std::string& name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The output as given ("-" for standard output).
    const std::string& name() const { return name_; }
    // The name to write it under, for libraries that open files by name:
    // the file's descriptor's (/proc/self/fd/N), so that nothing written by
    // name can go astray when its folder's owner moves names around.
    const std::string& path() const;
    // The file as a stream, opened for writing on the first call; commit()
    // closes it.
    FILE* stream();
    // Closes the stream (a failed write or close throws, with the system's
    // reason), and makes the file the output; throws std::runtime_error.
    void commit();

  private:
    std::string name_;
    std::unique_ptr<TempFile> temp_;
    FILE* stream_ = nullptr;
};

}  // namespace qxtool
