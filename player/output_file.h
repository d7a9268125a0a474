#pragma once
// Where the WAV export puts its bytes. A file named by the user appears under
// its name only when it is complete; anything that is not a regular file (a
// device, a pipe, standard output as "-") is written straight, every write
// error reported. The platform layers supply the full behaviour; the portable
// version here needs nothing beyond the standard library.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ml {

class OutputFile {
public:
    // Without a successful commit, nothing of the output stays on disk: a
    // temporary file is removed and the target is as it was.
    virtual ~OutputFile() = default;

    // Appends `size` bytes. May keep them buffered until commit.
    virtual bool write(const void* bytes, size_t size, std::string& error) = 0;

    // Writes out what is buffered and waits until the bytes are on the disk,
    // so that a commit after it only has the name left to give: outputs that
    // must appear together (both or neither) are each prepared before any is
    // committed, and a full disk shows before any of them replaces its
    // target. False, with `error` saying why, when any byte did not reach its
    // place; the output is then as if never written.
    virtual bool prepare(std::string& error) {
        (void)error;
        return true;
    }

    // Writes out what is buffered and makes the output final: a temporary
    // takes the target's name. False, with `error` saying why, when any byte
    // did not reach its place.
    virtual bool commit(std::string& error) = 0;

    // For outputs that appear together: commits as commit() does, but keeps
    // the target's earlier file beside it, so that takeBack() can put it
    // back (or remove the new file where there was none); settle() then lets
    // the earlier file go. An output written straight (a pipe, a device)
    // cannot be taken back: it only commits.
    virtual bool commitKeepingOld(std::string& error) { return commit(error); }
    // False, with `error` naming where the earlier file is kept, when it
    // could not be put back.
    virtual bool takeBack(std::string& error) {
        (void)error;
        return true;
    }
    virtual void settle() {}
};

// Commits every output or none (each must be prepared or preparable): when
// one fails, the ones committed before it are taken back, and `error` says
// why. `stop`, when given, is asked after each commit whether to give up all
// the same (a signal waits to end the program).
bool commitTogether(const std::vector<OutputFile*>& outputs, std::string& error, bool (*stop)() = nullptr);

// Opens `name` for a new output. On failure returns null and `error` says why
// in words that name the file.
using OutputFileOpener = std::unique_ptr<OutputFile> (*)(const char* name, std::string& error);

// The portable output: a regular file (or a name not yet taken) is written
// under a temporary name beside it and renamed into place, keeping the old
// file's permissions; a symbolic link is followed; a device or other special
// file is written straight; "-" is standard output. Temporaries left by a
// program killed mid-export are not cleaned up here: platform layers do that
// better.
std::unique_ptr<OutputFile> openPortableOutputFile(const char* name, std::string& error);

// A name for the temporary beside `fileName` (a name without folder): a
// hidden name built from it and from `tag`, shortened where needed so that it
// is no longer than `maxLength` bytes whenever `fileName` itself is not.
std::string temporaryNameFor(const std::string& fileName, const std::string& tag, size_t maxLength = 255);

// Six letters and digits that differ from call to call and from process to
// process, for temporary names.
std::string temporaryTag();

}  // namespace ml
